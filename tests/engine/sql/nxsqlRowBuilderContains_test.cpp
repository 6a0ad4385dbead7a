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

}  // namespace
}  // namespace nx::test
