// CONTAINS over a full-text index that splits at blanks and lower-cases:
// every search, fixed and seeded, finds the records a brute-force search of
// the texts finds; the refusals of an index that is not full-text and of
// a query over several tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LongRun.h"
#include "SqlFulltextSupport.h"
#include "SqlStatementSupport.h"
#include "SqlTestSupport.h"

namespace nx::test {
namespace {

// A search: OR of groups, each an AND of words, each word maybe negated.
struct TContainsWord {
  bool Negated = false;
  std::string Word;
};
using TContainsGroup = std::vector<TContainsWord>;
using TContainsSearch = std::vector<TContainsGroup>;

struct TContainsDoc {
  int32_t Id;
  std::optional<std::string> Body;
};

const std::vector<TContainsDoc> kContainsDocs = {
    {1, "Red car"},          {2, "red"},
    {3, "A blue car"},       {4, "RED Bicycle x-ray"},
    {5, "Automobiles are red"}, {6, "automotive parts"},
    {7, std::nullopt},       {8, ""},
    {9, "green"},            {10, "Red-green  car"},
    {11, "ray of light"},    {12, "Carpet red"},
};

std::string ContainsSql(const TContainsSearch& search) {
  std::string text;
  for (size_t g = 0; g < search.size(); ++g) {
    if (g) text += " OR ";
    for (size_t w = 0; w < search[g].size(); ++w) {
      if (w) text += " AND ";
      if (search[g][w].Negated) text += "NOT ";
      text += "'" + search[g][w].Word + "'";
    }
  }
  return "SELECT Id FROM Docs WHERE CONTAINS(Words, " + text + ")";
}

// The ids, sorted as text, that the search finds by reading every text.
std::vector<std::string> ContainsBruteForce(const TContainsSearch& search) {
  std::vector<std::string> ids;
  for (const TContainsDoc& doc : kContainsDocs) {
    const std::string body = doc.Body.value_or("");
    const bool found = std::any_of(search.begin(), search.end(), [&](const TContainsGroup& group) {
      return std::all_of(group.begin(), group.end(), [&](const TContainsWord& word) {
        return SqlFulltextHolds(body, word.Word) != word.Negated;
      });
    });
    if (found) ids.push_back(std::to_string(doc.Id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

class nxsqlRowBuilderContainsTest : public TSqlEngineWorld {
protected:
  nxsqlRowBuilderContainsTest() {
    EXPECT_EQ(Db->TableCreate(false, "Docs", "", *SqlFulltextDictionary(), 0, false), 0);
    for (const TContainsDoc& doc : kContainsDocs) Insert(doc);
  }
  void Insert(const TContainsDoc& doc) {
    const std::string body = doc.Body ? "'" + *doc.Body + "'" : "NULL";
    const std::string sql =
        "INSERT INTO Docs (Id, Body) VALUES (" + std::to_string(doc.Id) + ", " + body + ")";
    EXPECT_EQ(RunCounted(U16(sql)).Code, 0) << sql;
  }
  std::vector<std::string> Found(const TContainsSearch& search) {
    std::vector<std::string> rows = Query(U16(ContainsSql(search)));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(nxsqlRowBuilderContainsTest, SearchesFindWhatReadingTheTextsFinds) {
  const TContainsSearch searches[] = {
      {{{false, "Red"}}},
      {{{false, "red car"}}},        // both tokens, anywhere in the text
      {{{false, "CAR red"}}},
      {{{false, "Automobile"}}},     // cut to the token size: automotive too
      {{{false, "x-ray"}}},          // split by the token index's own filter
      {{{false, "   "}}},            // no token: nothing
      {{{false, "nothing"}}},
      {{{false, "red"}, {false, "car"}}},
      {{{false, "red"}, {true, "car"}}},
      {{{true, "red"}}},             // texts without red, empty and NULL ones too
      {{{true, "red"}, {true, "car"}}},
      {{{true, "   "}}},             // every record
      {{{false, "green"}}, {{false, "blue"}}},
      {{{false, "red"}, {false, "car"}}, {{true, "red"}}},
      {{{false, "ray"}}, {{false, "x-ray"}, {true, "bicycle"}}},
  };
  for (const TContainsSearch& search : searches) {
    SCOPED_TRACE(ContainsSql(search));
    EXPECT_EQ(Found(search), ContainsBruteForce(search));
  }
}

TEST_F(nxsqlRowBuilderContainsTest, SeededSearchesFindWhatReadingTheTextsFinds) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> vocabulary = {
      "red", "RED", "Red", "car", "blue", "green", "ray", "x-ray", "Automobile",
      "automotive", "parts", "red car", "light ray", "bicycle", "nothing", " ", "carpet"};
  const int queries = nxtest::LongRun() ? 400 : 40;
  for (int q = 0; q < queries; ++q) {
    TContainsSearch search(1 + random() % 3);
    for (TContainsGroup& group : search) {
      group.resize(1 + random() % 3);
      for (TContainsWord& word : group) {
        word.Negated = random() % 3 == 0;
        word.Word = vocabulary[random() % vocabulary.size()];
      }
    }
    SCOPED_TRACE(ContainsSql(search));
    ASSERT_EQ(Found(search), ContainsBruteForce(search));
  }
}

TEST_F(nxsqlRowBuilderContainsTest, FoundRowsAreSortedAndCutAfterTheScan) {
  // The references come in hash order: the SELECT sorts and cuts.
  EXPECT_EQ(Query(u"SELECT TOP 3 Id FROM Docs WHERE CONTAINS(Words, 'red') ORDER BY Id DESC"),
            (std::vector<std::string>{"12", "10", "5"}));
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Docs WHERE CONTAINS(Words, NOT 'red')"),
            (std::vector<std::string>{"6"}));
}

TEST_F(nxsqlRowBuilderContainsTest, APreparedSearchSeesRowsAddedBetweenRuns) {
  const std::vector<std::vector<std::string>> runs = RunPreparedTimes(
      u"SELECT Id FROM Docs WHERE CONTAINS(Words, 'blue')", 2,
      [&](int) { Insert({20, "Blue sky"}); });
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"3"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"20", "3"}));
}

TEST_F(nxsqlRowBuilderContainsTest, OnlyAFulltextIndexOfOneTableIsSearched) {
  ExpectRefused(u"SELECT Id FROM Docs WHERE CONTAINS(ById, 'red')",
                "The index \"ById\" is not a full-text index. Only full-text indices can be used "
                "in a CONTAINS clause");
  ExpectRefused(u"SELECT d.Id FROM Docs d, People p WHERE CONTAINS(Words, 'red')",
                "CONTAINS search on multi-table queries is not currently supported");
}


// The ids of the documents whose ids are not in Gone, sorted as text.
std::vector<std::string> ContainsIdsWithout(const std::vector<std::string>& gone) {
  std::vector<std::string> ids;
  for (const TContainsDoc& doc : kContainsDocs)
    if (std::find(gone.begin(), gone.end(), std::to_string(doc.Id)) == gone.end())
      ids.push_back(std::to_string(doc.Id));
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(nxsqlRowBuilderContainsTest, DeleteAndUpdateChangeTheRowsTheSearchFinds) {
  const auto ids = [&](std::u16string_view text) {
    std::vector<std::string> rows = Query(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const TContainsSearch carNotBlue = {{{false, "car"}, {true, "blue"}}};
  const std::vector<std::string> deletedIds = ContainsBruteForce(carNotBlue);
  ASSERT_EQ(deletedIds, (std::vector<std::string>{"1", "10"}));
  const TSqlRun deleted =
      RunCounted(u"DELETE FROM Docs WHERE CONTAINS(Words, 'car' AND NOT 'blue')");
  ASSERT_EQ(deleted.Code, 0) << deleted.Message;
  EXPECT_EQ(deleted.Affected, 2);
  EXPECT_EQ(ids(u"SELECT Id FROM Docs"), ContainsIdsWithout(deletedIds));

  // Red among the rows left; each changes once although its new text
  // leaves the index entry the scan found.
  std::vector<std::string> redIds = ContainsBruteForce({{{false, "red"}}});
  std::erase_if(redIds, [&](const std::string& id) {
    return std::find(deletedIds.begin(), deletedIds.end(), id) != deletedIds.end();
  });
  const TSqlRun updated =
      RunCounted(u"UPDATE Docs SET Body = 'repainted ' || Body WHERE CONTAINS(Words, 'red')");
  ASSERT_EQ(updated.Code, 0) << updated.Message;
  EXPECT_EQ(updated.Affected, int32_t(redIds.size()));
  EXPECT_EQ(ids(u"SELECT Id FROM Docs WHERE Body LIKE 'repainted %'"), redIds);
  EXPECT_EQ(ids(u"SELECT Id FROM Docs WHERE CONTAINS(Words, 'repainted')"), redIds);

  // NOT of a word without tokens: every row.
  const TSqlRun all = RunCounted(u"DELETE FROM Docs WHERE CONTAINS(Words, NOT '   ')");
  ASSERT_EQ(all.Code, 0) << all.Message;
  EXPECT_EQ(all.Affected, int32_t(kContainsDocs.size() - deletedIds.size()));
  EXPECT_TRUE(Query(u"SELECT Id FROM Docs").empty());
}

// The index holds a transaction's postings until it commits: statements in
// between (each opening and closing its own cursor) see them, a commit keeps
// them and a rollback leaves nothing of them.
TEST_F(nxsqlRowBuilderContainsTest, PostingsOfAnOpenTransactionAreSeenKeptOrDropped) {
  EXPECT_EQ(RunCounted(u"START TRANSACTION; "
                       u"INSERT INTO Docs (Id, Body) VALUES (20, 'violet car'); "
                       u"INSERT INTO Docs (Id, Body) VALUES (21, 'violet ray')").Code,
            0);
  EXPECT_EQ(Found({{{false, "violet"}}}), (std::vector<std::string>{"20", "21"}));
  EXPECT_EQ(RunCounted(u"UPDATE Docs SET Body = 'plain' WHERE Id = 21; COMMIT").Code, 0);
  EXPECT_EQ(Found({{{false, "violet"}}}), (std::vector<std::string>{"20"}));
  EXPECT_EQ(RunCounted(u"START TRANSACTION; "
                       u"INSERT INTO Docs (Id, Body) VALUES (22, 'violet light'); "
                       u"DELETE FROM Docs WHERE Id = 20").Code,
            0);
  EXPECT_EQ(Found({{{false, "violet"}}}), (std::vector<std::string>{"22"}));
  EXPECT_EQ(RunCounted(u"ROLLBACK").Code, 0);
  EXPECT_EQ(Found({{{false, "violet"}}}), (std::vector<std::string>{"20"}));
  EXPECT_EQ(Found({{{false, "plain"}}}), (std::vector<std::string>{"21"}));
}

TEST_F(nxsqlRowBuilderContainsTest, UpdateAndDeleteRefuseWhatTheQueryRefuses) {
  for (const char16_t* text : {u"UPDATE Docs SET Id = Id WHERE CONTAINS(ById, 'red')",
                               u"DELETE FROM Docs WHERE CONTAINS(ById, 'red')"})
    ExpectRefused(text, "The index \"ById\" is not a full-text index");
  ExpectRefused(u"DELETE FROM Docs WHERE CONTAINS(Words, 'red') AND Id > 3",
                "Combining separate CONTAINS clauses with AND in a single table expression is "
                "not currently supported");
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Docs"),
            std::vector<std::string>{std::to_string(kContainsDocs.size())});
}

}  // namespace
}  // namespace nx::test
