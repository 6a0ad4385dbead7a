// Table expressions through SQL text: set operations where the dialect is
// our own (the rows shared with SQLite are in setops.sql), their messages,
// the stored forms of joins and set operations, damaged streams, and
// results that serve one execution.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "IcuCodePages.h"
#include "SqlStatementSupport.h"
#include "SqlTestNodes.h"
#include "nxllBdeStrings.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlParser.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlStatement.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableRef.h"
#include "nxsqlTokenList.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlTableExpTest : public TSqlEngineWorld {
protected:
  nxsqlTableExpTest() {
    // Names: x twice, y three times, z once.
    Fill({{1, 1, "x"}, {1, 2, "x"}, {2, 1, "y"}, {2, 2, "y"}, {2, 3, "y"}, {3, 1, "z"}});
  }

  TRows Sorted(std::u16string_view text) {
    TRows rows = Query(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  TnxResult Run(std::u16string_view text) { return RunCounted(text).Code; }
};

TEST_F(nxsqlTableExpTest, SetOperationsGiveTheirMultisets) {
  struct TCase {
    const char16_t* Text;
    TRows Rows;
  };
  const TCase cases[] = {
      // EXCEPT removes the rows the term holds; the other duplicates stay.
      {u"SELECT Name FROM People EXCEPT SELECT Name FROM People WHERE A = 3",
       {"x", "x", "y", "y", "y"}},
      // x twice against once: EXCEPT takes both, EXCEPT ALL one.
      {u"SELECT Name FROM People WHERE A = 1 EXCEPT SELECT Name FROM People WHERE A = 1 AND B = 1",
       {}},
      {u"SELECT Name FROM People WHERE A = 1 EXCEPT ALL "
       u"SELECT Name FROM People WHERE A = 1 AND B = 1",
       {"x"}},
      // Each term row cancels one result row.
      {u"SELECT Name FROM People EXCEPT ALL SELECT Name FROM People WHERE B = 1",
       {"x", "y", "y"}},
      // y three times against twice: one y, two with ALL.
      {u"SELECT Name FROM People WHERE A = 2 INTERSECT SELECT Name FROM People WHERE A = 2 AND B < 3",
       {"y"}},
      {u"SELECT Name FROM People WHERE A = 2 INTERSECT ALL "
       u"SELECT Name FROM People WHERE A = 2 AND B < 3",
       {"y", "y"}},
      // The INTERSECT first: x UNION (y INTERSECT z).
      {u"SELECT Name FROM People WHERE A = 1 UNION SELECT Name FROM People WHERE A = 2 "
       u"INTERSECT SELECT Name FROM People WHERE A = 3",
       {"x"}},
      // NULL meets NULL.
      {u"SELECT NULLIF(A, 2) FROM People WHERE A > 1 INTERSECT SELECT NULLIF(A, 2) FROM People",
       {"3", "NULL"}},
      {u"SELECT NULLIF(A, 2) FROM People EXCEPT SELECT NULLIF(B, 2) FROM People", {}},
      // Values compare across types: 1 meets 1.0.
      {u"SELECT A FROM People EXCEPT SELECT CAST(B AS DOUBLE PRECISION) FROM People", {}},
      // UNION ALL after a UNION keeps the later duplicates.
      {u"SELECT Name FROM People UNION SELECT Name FROM People UNION ALL "
       u"SELECT Name FROM People WHERE A = 1",
       {"x", "x", "x", "y", "z"}},
      // Texts the collation finds equal though their bytes differ (a
      // control character is ignored) still meet in the distinct copy.
      {u"SELECT Name FROM People WHERE A = 3 UNION SELECT 'z\u0001' FROM People WHERE A = 3",
       {"z"}},
      {u"SELECT A, Name FROM People UNION SELECT B, Name FROM People UNION "
       u"SELECT A, 'z\u0001' FROM People WHERE A = 3",
       {"1|x", "1|y", "1|z", "2|x", "2|y", "3|y", "3|z"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TRows expected = c.Rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Sorted(c.Text), expected);
  }
}

// Plain rows of a UNION come in the order their operands made them, a
// repeat dropped where it comes again; a UNION ALL after them adds its rows
// behind; rows the collation alone finds equal leave it to the distinct
// copy, whose order is the sort's.
TEST_F(nxsqlTableExpTest, UnionRowsKeepTheOrderTheyCameIn) {
  struct TCase {
    const char16_t* Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT Name FROM People WHERE A > 1 UNION SELECT Name FROM People", {"y", "z", "x"}},
      {u"SELECT Name FROM People UNION ALL SELECT Name FROM People WHERE A = 3",
       {"x", "x", "y", "y", "y", "z", "z"}},
      {u"SELECT Name FROM People WHERE A > 1 UNION SELECT Name FROM People UNION ALL "
       u"SELECT Name FROM People WHERE A = 1",
       {"y", "z", "x", "x", "x"}},
      {u"SELECT A, Name FROM People WHERE A = 3 UNION SELECT B, Name FROM People UNION "
       u"SELECT A, Name FROM People",
       {"3|z", "1|x", "2|x", "1|y", "2|y", "3|y", "1|z"}},
      // NULL rows meet each other.
      {u"SELECT NULLIF(A, 2) FROM People UNION SELECT NULLIF(B, 1) FROM People",
       {"1", "NULL", "3", "2"}},
      // Empty operands, first, last or both.
      {u"SELECT Name FROM People WHERE A > 5 UNION SELECT Name FROM People WHERE A > 1",
       {"y", "z"}},
      {u"SELECT Name FROM People WHERE A > 1 UNION SELECT Name FROM People WHERE A > 5",
       {"y", "z"}},
      {u"SELECT Name FROM People WHERE A > 5 UNION SELECT Name FROM People WHERE A > 6", {}},
      {u"SELECT Name FROM People WHERE A = 3 UNION SELECT 'z\u0001' FROM People UNION "
       u"SELECT 'a' FROM People WHERE A = 1",
       {"a", "z"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    EXPECT_EQ(Query(c.Text), c.Rows);
  }
}

// Texts that are prefixes of one another, of every length a column of 20
// characters holds: the set operations tell each from its neighbours by
// its last characters, wherever in a word of the record they end.
TEST_F(nxsqlTableExpTest, PrefixTextsOfEveryLengthStayApart) {
  ASSERT_EQ(Run(u"CREATE TABLE P (s VARCHAR(20))"), 0);
  ASSERT_EQ(Run(u"CREATE TABLE Q (s VARCHAR(20))"), 0);
  const std::string full = "abcdefghijklmnopqrst";
  TRows even, odd;
  for (size_t n = 1; n <= full.size(); ++n) {
    const std::string text = full.substr(0, n);
    const std::u16string insert = u"VALUES ('" + std::u16string(text.begin(), text.end()) + u"')";
    ASSERT_EQ(Run(u"INSERT INTO P " + insert), 0);
    if (n % 2 == 0) {
      ASSERT_EQ(Run(u"INSERT INTO Q " + insert), 0);
      even.push_back(text);
    } else {
      odd.push_back(text);
    }
  }
  EXPECT_EQ(Query(u"SELECT s FROM P EXCEPT SELECT s FROM Q"), odd);
  TRows both = even;
  both.insert(both.end(), odd.begin(), odd.end());
  EXPECT_EQ(Query(u"SELECT s FROM Q UNION SELECT s FROM P"), both);
}

// More distinct rows than the seen set holds: the rows it held go in
// first, the rest as they come, and the distinct copy leaves each pair
// once, in its order.
TEST_F(nxsqlTableExpTest, UnionRowsPastTheSeenSetsBudget) {
  constexpr int kValues = 70;
  constexpr size_t kWidth = 4000;
  ASSERT_EQ(Run(u"CREATE TABLE wide (s VARCHAR(4000))"), 0);
  std::vector<std::string> values;
  for (int v = 0; v < kValues; ++v) {
    const std::string number = std::to_string(1000 + v).substr(1);
    values.push_back(std::string(kWidth - number.size(), 'x') + number);
    ASSERT_EQ(Run(u"INSERT INTO wide VALUES ('" +
                  std::u16string(values.back().begin(), values.back().end()) + u"')"),
              0);
  }
  ASSERT_GT(size_t(kValues) * kValues * 2 * kWidth, TnxSqlSeenRecords::kBudget);
  const TRows rows =
      Query(u"SELECT a.s, b.s FROM wide a, wide b UNION SELECT b.s, a.s FROM wide a, wide b");
  ASSERT_EQ(rows.size(), size_t(kValues) * kValues);
  size_t at = 0;
  for (const std::string& a : values)
    for (const std::string& b : values) ASSERT_EQ(rows[at++], a + "|" + b) << at;
}

// A short and a null-terminated text column meet by their characters,
// ASCII or not; case and NULLs keep their part; EXCEPT ALL counts.
TEST_F(nxsqlTableExpTest, ShortAndNullTerminatedTextsMeetByTheirCharacters) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("K", "", nxtInt32, 0, 0, false);
  f.AddField("S", "", nxtShortString, 10, 0, false);
  f.AddField("O", "", nxtNullString, 10, 0, false);
  ASSERT_EQ(Db->TableCreate(false, "Texts", "", *d, 0, false), 0);
  {
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> table(proxy.OpenTable(nullptr, "", "", true, 1, "", "Texts"));
    const struct {
      int32_t K;
      const char16_t* S;
      const char16_t* O;
    } rows[] = {{1, u"\u00E9t\u00E9", u"\u00E9t\u00E9"}, {2, u"abc", u"abc"}, {3, u"Abc", u"abc"},
                {4, nullptr, nullptr}, {5, u"x", u"y"}};
    const auto text = [](const char16_t* t) {
      return t ? Variant(std::u16string(t)) : Variant::Null();
    };
    for (const auto& row : rows) {
      table->InitRecordBuffer();
      table->FindField("K")->SetValue(Variant(row.K), 0, false);
      table->FindField("S")->SetValue(text(row.S), 0, false);
      table->FindField("O")->SetValue(text(row.O), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }
  struct TCase {
    const char16_t* Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT S FROM Texts EXCEPT SELECT O FROM Texts", {"Abc", "x"}},
      {u"SELECT O FROM Texts INTERSECT SELECT S FROM Texts", {"NULL", "abc", "\xE9t\xE9"}},
      {u"SELECT K, O FROM Texts EXCEPT SELECT K, S FROM Texts", {"3|abc", "5|y"}},
      {u"SELECT O FROM Texts EXCEPT ALL SELECT S FROM Texts", {"abc", "y"}},
      {u"SELECT S FROM Texts WHERE K < 3 INTERSECT ALL SELECT O FROM Texts",
       {"abc", "\xE9t\xE9"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TRows expected = c.Rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Sorted(c.Text), expected);
  }
}

// Rows equal in value meet in a UNION however their records came to be
// written: a text shortened in place, a value set to NULL, each beside a
// row written once with the same value.
TEST_F(nxsqlTableExpTest, UnionMeetsRowsEqualInValueWhateverTheirBytes) {
  ASSERT_EQ(Run(u"CREATE TABLE Kept (K INTEGER, S VARCHAR(10), I INTEGER)"), 0);
  ASSERT_EQ(Run(u"INSERT INTO Kept VALUES (1, 'abcdefgh', 7), (3, 'zzzzzzzz', 9)"), 0);
  ASSERT_EQ(Run(u"UPDATE Kept SET S = 'ab' WHERE K = 1"), 0);
  ASSERT_EQ(Run(u"UPDATE Kept SET S = NULL, I = NULL WHERE K = 3"), 0);
  ASSERT_EQ(Run(u"INSERT INTO Kept VALUES (2, 'ab', 7), (4, NULL, NULL)"), 0);
  const struct {
    const char16_t* Text;
    TRows Rows;
  } cases[] = {
      {u"SELECT S, I FROM Kept WHERE K IN (1, 3) UNION SELECT S, I FROM Kept WHERE K IN (2, 4)",
       {"NULL|NULL", "ab|7"}},
      {u"SELECT S, I FROM Kept WHERE K IN (2, 4) UNION SELECT S, I FROM Kept WHERE K IN (1, 3)",
       {"NULL|NULL", "ab|7"}},
      {u"SELECT S FROM Kept UNION SELECT S FROM Kept", {"NULL", "ab"}},
      {u"SELECT DISTINCT S, I FROM Kept", {"NULL|NULL", "ab|7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TRows expected = c.Rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Sorted(c.Text), expected);
  }
}

// Texts of two code pages meet by their characters, and a row keeps its
// characters in a result column of the process's code page, whether the
// query copies the column alone or its whole record (é is 0x82 in 850 and
// 0xE9 in 1252).
TEST_F(nxsqlTableExpTest, TextsOfTwoCodePagesMeetByTheirCharacters) {
  ASSERT_EQ(Run(u"CREATE TABLE Dos (K INTEGER, S VARCHAR(10) CODEPAGE 850)"), 0);
  ASSERT_EQ(Run(u"CREATE TABLE Win (K INTEGER, S VARCHAR(10) CODEPAGE 1252)"), 0);
  for (const char16_t* insert :
       {u"INSERT INTO Dos VALUES (1, '\u00E9t\u00E9')", u"INSERT INTO Dos VALUES (2, '\u00C7a')",
        u"INSERT INTO Win VALUES (1, '\u00E9t\u00E9')", u"INSERT INTO Win VALUES (3, 'abc')"})
    ASSERT_EQ(Run(insert), 0) << WideToAnsi(insert);
  struct TCase {
    const char16_t* Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT S FROM Dos", {"\xC7" "a", "\xE9t\xE9"}},
      {u"SELECT K, S FROM Dos", {"1|\xE9t\xE9", "2|\xC7" "a"}},
      {u"SELECT S FROM Dos WHERE K = 1 UNION ALL SELECT S FROM Dos WHERE K = 2",
       {"\xC7" "a", "\xE9t\xE9"}},
      {u"SELECT S FROM Win UNION SELECT S FROM Dos", {"abc", "\xC7" "a", "\xE9t\xE9"}},
      {u"SELECT S FROM Dos UNION SELECT S FROM Win", {"abc", "\xC7" "a", "\xE9t\xE9"}},
      {u"SELECT K, S FROM Dos UNION SELECT K, S FROM Win",
       {"1|\xE9t\xE9", "2|\xC7" "a", "3|abc"}},
      {u"SELECT S FROM Win UNION ALL SELECT S FROM Dos",
       {"abc", "\xC7" "a", "\xE9t\xE9", "\xE9t\xE9"}},
      {u"SELECT S FROM Dos EXCEPT SELECT S FROM Win", {"\xC7" "a"}},
      {u"SELECT S FROM Win EXCEPT SELECT S FROM Dos", {"abc"}},
      {u"SELECT S FROM Win UNION SELECT S FROM Win EXCEPT SELECT S FROM Dos", {"abc"}},
      {u"SELECT S FROM Dos INTERSECT SELECT S FROM Win", {"\xE9t\xE9"}},
      {u"SELECT S FROM Win INTERSECT ALL SELECT S FROM Dos", {"\xE9t\xE9"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TRows expected = c.Rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Sorted(c.Text), expected);
  }
}

TEST_F(nxsqlTableExpTest, SetOperationsRefuseWithTheirMessages) {
  struct TCase {
    const char16_t* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {u"SELECT A FROM People UNION SELECT A, B FROM People",
       "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"SELECT A FROM People UNION "},
      {u"SELECT A, B FROM People EXCEPT SELECT A FROM People",
       "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:"},
      {u"SELECT A FROM People INTERSECT SELECT A, B FROM People",
       "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"SELECT A FROM People "
       "INTERSECT"},
      {u"SELECT A, B FROM People INTERSECT SELECT A FROM People",
       "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:"},
      {u"SELECT Data FROM People EXCEPT SELECT Data FROM People",
       "All columns participating in an EXCEPT statement must be sortable (Data)"},
      {u"SELECT Data FROM People UNION SELECT Data FROM People", ""},
  };
  for (const TCase& c : cases) ExpectRefused(c.Text, c.Message);
}

TEST_F(nxsqlTableExpTest, ExceptAllRunTwiceAnswersTheSameRows) {
  const std::vector<TRows> answers = RunPreparedTimes(
      u"SELECT Name FROM People EXCEPT ALL SELECT Name FROM People WHERE B = 1", 2, [](int) {});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (TRows{"x", "y", "y"}));
  EXPECT_EQ(answers[1], answers[0]);
}

TEST_F(nxsqlTableExpTest, APreparedQuerySeesARowAddedBetweenRuns) {
  struct TCase {
    const char16_t* Text;
    TRows First;
    TRows Second;
  };
  const TCase cases[] = {
      {u"SELECT t.Name FROM (SELECT Name FROM People WHERE A = 1) AS t", {"x", "x"},
       {"w", "x", "x"}},
      {u"SELECT Name FROM People WHERE A = 3 UNION SELECT Name FROM People WHERE A = 1",
       {"x", "z"}, {"w", "x", "z"}},
      {u"SELECT p.Name FROM People p LEFT JOIN People q ON p.B = q.A AND q.B = 3 "
       u"WHERE p.A = 1",
       {"x", "x"}, {"w", "x", "x"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    const std::vector<TRows> answers = RunPreparedTimes(c.Text, 2, [&](int) {
      static int32_t next = 10;
      Fill({{1, next++, "w"}});
    });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], c.First);
    EXPECT_EQ(answers[1], c.Second);
    ASSERT_EQ(Run(u"DELETE FROM People WHERE Name = 'w'"), 0);
  }
}

TEST_F(nxsqlTableExpTest, ACorrelatedJoinIsBuiltAgainForEachOuterRow) {
  // The inner join's ON reads the outer row's A.
  EXPECT_EQ(Sorted(u"SELECT o.Name, o.B FROM People o WHERE EXISTS (SELECT p.Id FROM People p "
                   u"LEFT JOIN People q ON q.A = p.A AND q.B = o.B + 1 WHERE p.Id = o.Id AND "
                   u"q.Id IS NOT NULL)"),
            (TRows{"x|1", "y|1", "y|2"}));
}

TEST_F(nxsqlTableExpTest, AFailingSetOperationEndsTheExplicitTransaction) {
  const char16_t* const failing[] = {
      u"SELECT A / 0 FROM People UNION SELECT A FROM People",
      u"SELECT Data FROM People UNION SELECT Data FROM People",
      u"SELECT A FROM People INTERSECT SELECT A / 0 FROM People",
      u"SELECT * FROM People p LEFT JOIN People q ON p.A / 0 = q.A",
  };
  for (const char16_t* text : failing) {
    SCOPED_TRACE(WideToAnsi(text));
    ASSERT_EQ(Run(u"START TRANSACTION"), 0);
    Fill({{9, 9, "late"}});
    EXPECT_NE(Run(text), 0);
    EXPECT_FALSE(nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant)
                     .InExplicitTransaction());
    EXPECT_EQ(Query(u"SELECT Name FROM People WHERE A = 9"), TRows{});
    EXPECT_NE(Run(u"COMMIT"), 0);
  }
}

// ------------------------------------------------------------ stored forms

std::unique_ptr<TnxSqlNode> ParsedQuery(std::u16string_view text,
                                        std::unique_ptr<TTokenList>& tokens,
                                        std::unique_ptr<TnxSqlBlock>& block) {
  block = nxSqlParseScript(text, tokens);
  EXPECT_EQ(block->StatementCount(), 1);
  return block->GetStatement(0)->Clone(nullptr);
}

std::string TrimmedText(const TnxSqlNode& node) {
  std::string text = WideToAnsi(node.GetSqlText());
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

TEST_F(nxsqlTableExpTest, StoredTreesReadBackEqualWithTheSameTextAndRows) {
  // Each tree's bytes are kept with the stream fixtures (seeds of the
  // stream fuzz target too).
  const struct {
    const char16_t* Text;
    const char* File;
  } cases[] = {
      {u"SELECT * FROM People p LEFT JOIN People q USING (A)", "query_left_join_using"},
      {u"SELECT * FROM People p NATURAL FULL JOIN People q", "query_natural_full_join"},
      {u"SELECT A FROM People UNION ALL SELECT B FROM People EXCEPT SELECT A FROM People "
       u"WHERE A = 1 INTERSECT ALL SELECT B FROM People",
       "query_union_except_intersect"},
  };
  for (const auto& c : cases) {
    const char16_t* const text = c.Text;
    SCOPED_TRACE(WideToAnsi(text));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> block;
    std::unique_ptr<TnxSqlNode> tree = ParsedQuery(text, tokens, block);
    ASSERT_NE(tree, nullptr);
    const TBytes bytes = WriteTree(*tree);
    EXPECT_EQ(bytes, nxtest::ReadHexFixture(
                         nxtest::FixturePath("sql/streams", std::string(c.File) + ".hex")));
    std::unique_ptr<TnxSqlNode> read = ReadTree(bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->Equals(tree.get()));
    EXPECT_TRUE(tree->Equals(read.get()));
    EXPECT_EQ(WriteTree(*read), bytes);
    const std::string readText = TrimmedText(*read);
    EXPECT_EQ(readText, TrimmedText(*tree));
    const TRows rows = Sorted(text);
    ASSERT_FALSE(rows.empty());
    EXPECT_FALSE(rows[0].starts_with("error"));
    EXPECT_EQ(Sorted(AnsiToWide(readText)), rows);
  }
}

// The table expressions of a tree, outermost first.
std::vector<TnxSqlTableExp*> TableExpsOf(TnxSqlNode& tree) {
  std::vector<TnxSqlTableExp*> found;
  tree.EnumNodes(
      [](void* userData, TnxSqlNode* node, void*) {
        if (auto* exp = dynamic_cast<TnxSqlTableExp*>(node))
          static_cast<std::vector<TnxSqlTableExp*>*>(userData)->push_back(exp);
      },
      &found, nullptr, true);
  return found;
}

TEST_F(nxsqlTableExpTest, TheShapeQuestionsAnswerForTheExpressionItself) {
  // Outer and full: the join of the first table expression that holds one
  // (the derived reference's); into: the outermost expression.
  struct TCase {
    const char16_t* Text;
    bool Outer;
    bool Full;
    bool Into;
  };
  const TCase cases[] = {
      {u"SELECT * FROM People p LEFT JOIN People q ON p.A = q.A", true, false, false},
      {u"SELECT * FROM People p RIGHT OUTER JOIN People q USING (A)", true, false, false},
      {u"SELECT * FROM People p FULL JOIN People q ON p.A = q.A", false, true, false},
      {u"SELECT * FROM People p NATURAL FULL JOIN People q", false, true, false},
      {u"SELECT * FROM People p JOIN People q ON p.A = q.A", false, false, false},
      {u"SELECT * FROM People p CROSS JOIN People q", false, false, false},
      {u"SELECT A INTO Copied FROM People", false, false, true},
      // Set operations follow the query: the INTO still names the first
      // operand's target.
      {u"SELECT A INTO Copied FROM People UNION SELECT B FROM People", false, false, true},
      {u"SELECT A INTO Copied FROM People INTERSECT SELECT B FROM People", false, false, false},
      {u"(SELECT A INTO Copied FROM People)", false, false, false},
      {u"SELECT A FROM People", false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> block;
    std::unique_ptr<TnxSqlNode> tree = ParsedQuery(c.Text, tokens, block);
    ASSERT_NE(tree, nullptr);
    const std::vector<TnxSqlTableExp*> exps = TableExpsOf(*tree);
    ASSERT_FALSE(exps.empty());
    EXPECT_EQ(exps.front()->HasIntoTarget(), c.Into);
    TnxSqlTableExp* joined = nullptr;
    for (TnxSqlTableExp* exp : exps)
      if (exp->Join() && !joined) joined = exp;
    // Not nil before, so that each answer is seen to set it.
    TnxSqlJoinTableExp sentinel(nullptr);
    TnxSqlJoinTableExp* join = &sentinel;
    if (!joined) {
      EXPECT_FALSE(exps.front()->GetOuterJoin(join));
      EXPECT_EQ(join, nullptr);
      EXPECT_FALSE(c.Outer || c.Full);
      continue;
    }
    EXPECT_EQ(joined->GetOuterJoin(join), c.Outer);
    EXPECT_EQ(join, c.Outer ? joined->Join() : nullptr);
    EXPECT_EQ(joined->GetFullOuterJoin(join), c.Full);
    EXPECT_EQ(join, c.Full ? joined->Join() : nullptr);
    // A set operation after the join: neither.
    joined->AddSetOperation(std::make_unique<TnxSqlNonJoinTableTerm>(nullptr), false, false);
    EXPECT_FALSE(joined->GetOuterJoin(join));
    EXPECT_FALSE(joined->GetFullOuterJoin(join));
  }
}

TEST_F(nxsqlTableExpTest, UniqueAnswersFromTheExecutedRows) {
  struct TCase {
    const char16_t* Text;
    bool Unique;
  };
  const TCase cases[] = {
      {u"SELECT Name FROM People WHERE B = 1", true},
      {u"SELECT Name FROM People", false},
      // Text compares with case.
      {u"SELECT Name FROM People WHERE A = 3 UNION ALL SELECT 'Z' FROM People WHERE A = 3", true},
      {u"SELECT Name FROM People WHERE A = 3 UNION ALL SELECT Name FROM People WHERE A = 3",
       false},
      {u"SELECT Name FROM People WHERE A = 9", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr);
    auto& query = dynamic_cast<TnxSqlTableExp&>(
        *static_cast<TnxSqlStatement*>(statement)->Script()->GetStatement(0));
    TnxSqlContext context(nullptr, Now());
    EXPECT_EQ(query.IsUnique(&context), c.Unique);
    nxFreeServerObject(statement);
  }
}

TEST_F(nxsqlTableExpTest, UniqueOverASetOperationAnswersFromItsRows) {
  const struct {
    const char16_t* Text;
    TRows Rows;
  } cases[] = {
      {u"SELECT COUNT(*) FROM People WHERE UNIQUE (SELECT Name FROM People WHERE A = 1 "
       u"UNION SELECT Name FROM People WHERE A = 3)",
       {"6"}},
      {u"SELECT COUNT(*) FROM People WHERE UNIQUE (SELECT Name FROM People WHERE A = 3 "
       u"UNION ALL SELECT Name FROM People WHERE B = 1)",
       {"0"}},
      {u"SELECT COUNT(*) FROM People WHERE UNIQUE (SELECT Name FROM People "
       u"INTERSECT ALL SELECT Name FROM People WHERE B < 3)",
       {"0"}},
      // Correlated operands: the combined rows of each outer row.
      {u"SELECT p.A, p.B FROM People p WHERE UNIQUE (SELECT q.Name FROM People q "
       u"WHERE q.A = p.A UNION ALL SELECT r.Name FROM People r WHERE r.A = p.A AND r.B = 9)",
       {"3|1"}},
      {u"SELECT p.A, p.B FROM People p WHERE NOT UNIQUE (SELECT q.Name FROM People q "
       u"WHERE q.A = p.A AND q.B = 1 UNION ALL SELECT r.Name FROM People r "
       u"WHERE r.A = p.A AND r.B = 2)",
       {"1|1", "1|2", "2|1", "2|2", "2|3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    EXPECT_EQ(Sorted(c.Text), c.Rows);
  }
}

TEST_F(nxsqlTableExpTest, AColumnOfATableInsideADerivedTableIsReadFromItsResult) {
  ASSERT_EQ(Run(u"CREATE TABLE Other (K INT, C VARCHAR(5))"), 0);
  ASSERT_EQ(Run(u"INSERT INTO Other VALUES (1, 'one')"), 0);
  ASSERT_EQ(Run(u"INSERT INTO Other VALUES (3, 'three')"), 0);
  const struct {
    const char16_t* Text;
    TRows Rows;
  } cases[] = {
      // Unaliased derived tables let the inner table's name qualify.
      {u"SELECT People.Name, People.A FROM (SELECT Name, A FROM People WHERE B = 1)",
       {"x|1", "y|2", "z|3"}},
      {u"SELECT People.Name FROM (SELECT Name FROM People WHERE A = 1 "
       u"UNION SELECT Name FROM People WHERE A = 3)",
       {"x", "z"}},
      {u"SELECT People.Name FROM (SELECT Name FROM People WHERE A = 2 "
       u"INTERSECT SELECT Name FROM People WHERE B = 1)",
       {"y"}},
      // A column the derived table does not list is no column of it.
      {u"SELECT People.B FROM (SELECT Name FROM People WHERE B = 1)",
       {"error: "}},
      // Through a join whose left side is the derived table.
      {u"SELECT People.Name, Other.C FROM (SELECT Name, A FROM People WHERE B = 1) "
       u"JOIN Other ON People.A = Other.K",
       {"x|one", "z|three"}},
      {u"SELECT People.Name, Other.C FROM (SELECT Name, A FROM People WHERE B = 2) "
       u"LEFT JOIN Other ON People.A = Other.K",
       {"x|one", "y|NULL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TRows rows = Sorted(c.Text);
    if (c.Rows == TRows{"error: "}) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_TRUE(rows[0].starts_with("error: ")) << rows[0];
    } else {
      EXPECT_EQ(rows, c.Rows);
    }
  }
}

TEST_F(nxsqlTableExpTest, MaterializingWithoutExecutionBindsEveryPartAndReadsNoRow) {
  for (const char16_t* text :
       {u"SELECT Name FROM People WHERE A = 1 UNION SELECT Name FROM People WHERE A = 3",
        u"SELECT Name FROM People INTERSECT SELECT Name FROM People WHERE B = 1",
        u"SELECT p.Name FROM People p LEFT JOIN People q ON p.A = q.B"}) {
    SCOPED_TRACE(WideToAnsi(text));
    TnxAbstractStatement* statement = Prepared(text);
    ASSERT_NE(statement, nullptr);
    // The innermost table expression: the set operation, or the join's.
    TnxSqlTableExp& query =
        *TableExpsOf(*static_cast<TnxSqlStatement*>(statement)->Script()->GetStatement(0)).back();
    std::vector<TnxSqlSELECT*> selects;
    query.EnumNodes(
        [](void* userData, TnxSqlNode* node, void*) {
          if (auto* select = dynamic_cast<TnxSqlSELECT*>(node))
            static_cast<std::vector<TnxSqlSELECT*>*>(userData)->push_back(select);
        },
        &selects, nullptr, true);
    TnxSqlContext context(nullptr, Now());
    query.Materialize(&context, false);
    for (TnxSqlSELECT* select : selects) {
      EXPECT_TRUE(select->IsBound());
      EXPECT_EQ(select->CachedResult(), nullptr);
    }
    if (TnxSqlJoinTableExp* join = query.Join()) {
      EXPECT_TRUE(join->IsBound());
      EXPECT_EQ(join->Materialize(false, &context)->GetRecordCount(), 0);
    }
    query.Materialize(&context, true);
    for (TnxSqlSELECT* select : selects) {
      ASSERT_NE(select->CachedResult(), nullptr);
      EXPECT_GT(select->CachedResult()->GetRecordCount(), 0);
    }
    if (TnxSqlJoinTableExp* join = query.Join()) {
      EXPECT_GT(join->Materialize(false, &context)->GetRecordCount(), 0);
    }
    nxFreeServerObject(statement);
  }
}

TEST_F(nxsqlTableExpTest, AJoinKnowsWhenItsStatementReadsASystemTable) {
  const struct {
    const char16_t* Text;
    bool System;
  } cases[] = {
      {u"SELECT p.Name FROM People p LEFT JOIN People q ON p.A = q.B", false},
      {u"SELECT p.Name FROM People p LEFT JOIN #TABLES t ON t.TABLE_NAME = p.Name", true},
      // A system table elsewhere in the statement counts too.
      {u"SELECT p.Name FROM People p LEFT JOIN People q ON p.A = q.B "
       u"WHERE EXISTS (SELECT * FROM #TABLES t WHERE t.TABLE_NAME = 'People')",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr);
    // Runs, copying out of the join's result as the answer asks.
    EXPECT_EQ(Execute(statement), 0) << Bytes(Reply);
    TnxSqlJoinTableExp* join = nullptr;
    static_cast<TnxSqlStatement*>(statement)->Script()->GetStatement(0)->EnumNodes(
        [](void* userData, TnxSqlNode* node, void*) {
          auto*& found = *static_cast<TnxSqlJoinTableExp**>(userData);
          if (!found) found = dynamic_cast<TnxSqlJoinTableExp*>(node);
        },
        &join, nullptr, true);
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->ReferencesSystemTable(), c.System);
    // The record copier's question of the join's result.
    EXPECT_EQ(nxSqlJoinReadsSystemTable(*join), c.System);
    nxFreeServerObject(statement);
  }
}

// A LEFT join of a and b USING (id), as the golden stream holds it.
std::unique_ptr<TnxSqlJoinTableExp> GoldenJoin() {
  auto join = std::make_unique<TnxSqlJoinTableExp>(nullptr);
  join->Kind = nxSqlJoinLeftOuter;
  auto left = std::make_unique<TnxSqlTableRef>(join.get());
  left->SetTableName("a");
  join->SetLeftTableRef(std::move(left));
  auto right = std::make_unique<TnxSqlTableRef>(join.get());
  right->SetTableName("b");
  right->SetAlias("r");
  join->SetRightTableRef(std::move(right));
  auto list = std::make_unique<TnxSqlUsingList>(join.get());
  auto item = std::make_unique<TnxSqlUsingItem>(list.get());
  item->SetName("id");
  list->Add(std::move(item));
  join->SetUsingList(std::move(list));
  return join;
}

TBytes GoldenJoinBytes() {
  return nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", "join_left_using.hex"));
}

class nxsqlTableExpStream : public ::testing::Test {
protected:
  TSqlNodeClassesScope Classes;

  static TnxErrorCode ReadCode(const TBytes& bytes) {
    try {
      ReadTree(bytes);
    } catch (const EnxBaseException& e) {
      return e.ErrorCode();
    } catch (const std::exception&) {
      return -1;
    }
    return 0;
  }
  static void PutInt(TBytes& bytes, size_t at, int32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(uint32_t(value) >> (8 * i));
  }
};

TEST_F(nxsqlTableExpStream, AJoinWritesItsGoldenBytes) {
  const TBytes golden = GoldenJoinBytes();
  ASSERT_FALSE(golden.empty());
  std::unique_ptr<TnxSqlJoinTableExp> join = GoldenJoin();
  EXPECT_EQ(WriteTree(*join), golden);
  std::unique_ptr<TnxSqlNode> read = ReadTree(golden);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Equals(join.get()));
  EXPECT_EQ(TrimmedText(*read), "a LEFT OUTER JOIN b AS r USING ( id)");
}

TEST_F(nxsqlTableExpStream, DamagedStreamsAreIncompatible) {
  const TBytes golden = GoldenJoinBytes();
  ASSERT_FALSE(golden.empty());
  for (size_t length = 0; length < golden.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(ReadCode(TBytes(golden.begin(), golden.begin() + length)), nxeIncompatibleStream);
  }
  // The join kind follows the node header (marker, version, name).
  const size_t kindAt = 1 + 4 + 1 + std::string("TnxSqlJoinTableExp").size();
  for (int32_t kind : {5, -1, 255}) {
    TBytes bytes = golden;
    PutInt(bytes, kindAt, kind);
    EXPECT_EQ(ReadCode(bytes), nxeIncompatibleStream) << kind;
  }
  // Another class where the USING list belongs.
  {
    TBytes bytes = golden;
    const std::string usingList = "TnxSqlUsingList";
    auto at = std::search(bytes.begin(), bytes.end(), usingList.begin(), usingList.end());
    ASSERT_NE(at, bytes.end());
    const std::string other = "TnxSqlUsingItem";  // registered, and of the same length
    std::copy(other.begin(), other.end(), at);
    EXPECT_EQ(ReadCode(bytes), nxeIncompatibleStream);
  }
  // A well-formed node of another class in the ON or the USING slot: the
  // golden stream ends in the absent ON byte, then the USING list.
  {
    std::unique_ptr<TnxSqlJoinTableExp> join = GoldenJoin();
    const TBytes usingBytes = WriteTree(*join->UsingList());
    ASSERT_GT(golden.size(), usingBytes.size() + 2);
    const TBytes prefix(golden.begin(), golden.end() - std::ptrdiff_t(usingBytes.size() + 2));
    auto cond = std::make_unique<TnxSqlCondExp>(nullptr);
    const struct {
      const char* Name;
      TBytes OnNode;
      TBytes UsingNode;
    } slots[] = {
        {"using list as ON", usingBytes, {}},
        {"table reference as ON", WriteTree(*join->LeftTableRef()), {}},
        {"using item as ON", WriteTree(*join->UsingList()->Item(0)), {}},
        {"condition as USING", {}, WriteTree(*cond)},
        {"table reference as USING", {}, WriteTree(*join->RightTableRef())},
    };
    for (const auto& slot : slots) {
      TBytes bytes = prefix;
      for (const TBytes* node : {&slot.OnNode, &slot.UsingNode}) {
        bytes.push_back(node->empty() ? 0 : 1);
        bytes.insert(bytes.end(), node->begin(), node->end());
      }
      EXPECT_EQ(ReadCode(bytes), nxeIncompatibleStream) << slot.Name;
    }
    // The same frame with the right nodes reads, so the refusals above are
    // the class checks'; with kind 5 it is refused again.
    TBytes sound = prefix;
    for (const TBytes& node : {WriteTree(*cond), usingBytes}) {
      sound.push_back(1);
      sound.insert(sound.end(), node.begin(), node.end());
    }
    EXPECT_EQ(ReadCode(sound), 0);
    PutInt(sound, kindAt, 5);
    EXPECT_EQ(ReadCode(sound), nxeIncompatibleStream);
  }
  // Counts of terms and INTERSECT operands: the last Integer of each tree.
  std::vector<std::unique_ptr<TnxSqlNode>> trees;
  auto exp = std::make_unique<TnxSqlTableExp>(nullptr);
  trees.push_back(std::move(exp));
  auto term = std::make_unique<TnxSqlNonJoinTableTerm>(nullptr);
  term->SetPrimary(std::make_unique<TnxSqlNonJoinTablePrimary>(term.get()));
  trees.push_back(std::move(term));
  for (const auto& tree : trees) {
    const TBytes bytes = WriteTree(*tree);
    for (int32_t count : {-1, 0x7fffffff}) {
      TBytes damaged = bytes;
      PutInt(damaged, damaged.size() - 4, count);
      EXPECT_EQ(ReadCode(damaged), nxeIncompatibleStream) << tree->ClassName() << " " << count;
    }
  }
}

}  // namespace
}  // namespace nx::test
