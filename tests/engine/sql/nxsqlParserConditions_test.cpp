/*
 * Checks the grammar that reads a condition standing alone, such as the stored text of a CHECK
 * constraint. The parser wraps the text into a SELECT over x, so a test reaches the condition
 * through the block's first statement and that select's WHERE. The fixture installs the grammar
 * before each test and removes it afterwards, and parsing relies on it being there. Trees are
 * compared as dumps, or by turning them into text, parsing that text and comparing the trees
 * again.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "SqlTestTreeDump.h"
#include "nxsqlDatabaseProxy.h"

namespace nx {
namespace {

using test::U16;

// The full grammar reads stored conditions while a test runs.
class nxsqlParserConditionsSeam : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running without the grammar.
  void SetUp() override { ASSERT_TRUE(nxSqlInstallSqlConditionGrammar()); }
  void TearDown() override { nxSqlRemoveSqlConditionGrammar(); }

  // Gives the tree's dump or the exception's text, so a case can expect success or failure with
  // one string. A parse that succeeds without filling the token list gets a text of its own.
  static std::string Parse(std::string_view text) {
    std::unique_ptr<TTokenList> list;
    try {
      std::unique_ptr<TnxSqlNode> script = nxSqlParseCondition(U16(text), list);
      if (!list) return "no token list";
      return test::DumpNode(script.get());
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(nxsqlParserConditionsSeam, AConditionIsOneSelectOfTheWrappedText) {
  // Positions count from the start of the wrapped text, whose prefix is 22 characters long. In
  // "1=1; DELETE FROM t" the semicolon is the fourth character, hence 26. UNION and ORDER BY are
  // refused only at the end of the text, at 48 and 37. For "a = NULL" the position 25 is that of
  // the equals sign.
  struct {
    const char* Name;
    std::string Text, Result;
  } const cases[] = {
      {"a condition", "a = 1 AND b LIKE 'x%'",
       "SELECT col:* FROM x WHERE <col:a = int:1 AND col:b LIKE str:'x%'>"},
      // The condition's first character stands at column 23.
      {"a syntax error in the condition", "a = ", 
       "Syntax error at line 1 pos 27: '(', '-', ':', '?', <bracketed_binary_string_literal>, "
       "<character_string_literal>, <float_literal>, <identifier>, <integer_literal>, "
       "<quoted_name>, <quoted_temp_name>, ALL, ANY, AVG, CASE, CAST, CHARACTER_LENGTH, "
       "CHAR_LENGTH, COALESCE, COUNT, DATE, EXTRACT, FALSE, GUID, INTERVAL, LIST, MAX, MED, MIN, NULL, NULLIF, "
       "OCTET_LENGTH, POSITION, SOME, STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE or "
       "UNKNOWN expected"},
      {"a second statement", "1=1; DELETE FROM t", "Syntax error at line 1 pos 26"},
      {"a set operation", "1=1 UNION SELECT * FROM t", "Syntax error at line 1 pos 48"},
      {"more clauses", "1=1 ORDER BY a", "Syntax error at line 1 pos 37"},
      {"a literal NULL", "a = NULL",
       "Comparing against literal NULL is not allowed ( at line 1, pos 25). Use an IS NULL "
       "test instead"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.Text), c.Result) << c.Name;
}

// CHECK constraints are stored as the text of their condition: text, tree,
// text again and tree again must agree.
TEST_F(nxsqlParserConditionsSeam, ConditionsSurviveTheirOwnText) {
  const char* const conditions[] = {
      "a = 1 OR b = 2 AND c = 3",
      "NOT a = 1 AND (b OR c)",
      "a NOT BETWEEN 1 AND 2",
      "b NOT LIKE 'x%' ESCAPE '\\' IGNORE CASE",
      "c NOT IN (1, 2, 3)",
      "name % 'abc' OR name %% 'abc'",
      "x IS NULL AND y IS NOT TRUE AND z IS UNKNOWN",
      "s = 'It''s'",
      "n = N'x' || 'y'",
      "1 - 2 - 3 = -2 * 3",
      "a || b + c <> d / e",
      "d >= DATE '2020-01-02' AND t < TIME '10:11:12'",
      "ts <= TIMESTAMP '2020-01-02 10:11:12' + INTERVAL '1' DAY",
      "CASE k WHEN 1 THEN 'a' ELSE 'b' END = 'a'",
      "CAST(a AS VARCHAR(10)) = 'x'",
      "TRIM(LEADING 'x' FROM s) = SUBSTRING(s FROM 2 FOR 3)",
      "EXTRACT(YEAR FROM d) = 2020 AND CHAR_LENGTH(s) > 1",
      "COALESCE(a, b, 0) = NULLIF(c, 0)",
      "POSITION('a' IN s) > 0",
      "t.a = db.t.b",
      "f(1, x) = 2",
      "flag",
      "a = TRUE OR b = FALSE",
      "x = 1.5e3",
      "EXISTS (SELECT * FROM u WHERE u.k = x.k)",
      "x IN (SELECT k FROM u)",
      "x = ANY (SELECT k FROM u)",
      "x IN (SELECT k AS j, k + 1 FROM u)",
      // Found by the parser fuzz target: CONTAINS after AND wrote no blank.
      "a = 1 AND CONTAINS(idx, 'red' AND NOT 'blue' OR 'green')",
  };
  for (const char* text : conditions) {
    SCOPED_TRACE(text);
    // Each tree has its own token list, declared before the trees and so destroyed after them.
    std::unique_ptr<TTokenList> firstList, secondList;
    std::unique_ptr<TnxSqlNode> first, second;
    ASSERT_NO_THROW(first = nxSqlParseCondition(U16(text), firstList));
    // The casts are unchecked and rely on the parser giving a block whose first statement is a
    // table expression.
    const auto* select =
        static_cast<TnxSqlTableExp*>(static_cast<TnxSqlBlock*>(first.get())->GetStatement(0))
            ->SimpleSelect();
    // This is the condition's text without the SELECT around it, so it can be parsed and wrapped
    // again like the original.
    const std::u16string regenerated = select->GetWhere()->GetSqlText();
    ASSERT_NO_THROW(second = nxSqlParseCondition(regenerated, secondList))
        << nxWideStringToString(regenerated, 0);
    const auto* again =
        static_cast<TnxSqlTableExp*>(static_cast<TnxSqlBlock*>(second.get())->GetStatement(0))
            ->SimpleSelect();
    // Trees are compared and not texts, because blanks and spelling may change on the way.
    EXPECT_TRUE(select->GetWhere()->Equals(again->GetWhere()))
        << nxWideStringToString(regenerated, 0);
  }
}

// Found by the parser fuzz target: literals that write only their value
// (UNKNOWN as NULL, a Unicode literal as a plain string) read back as
// another class; what was read back then stays as it is.
TEST_F(nxsqlParserConditionsSeam, ValueOnlyLiteralsSettleAfterOneReading) {
  for (const char* text : {"b = 0 - UNKNOWN", "s = U&'\\0041' UESCAPE '!'"}) {
    SCOPED_TRACE(text);
    std::unique_ptr<TTokenList> lists[3];
    std::unique_ptr<TnxSqlNode> trees[3];
    // These point into the trees, which stay alive until the comparisons after the loop.
    const TnxSqlCondExp* conditions[3] = {};
    std::u16string next = U16(text);
    // Each pass parses the text written by the pass before. For UNKNOWN the first tree writes
    // NULL, the second is read from that NULL, and the third has to equal the second.
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_THROW(trees[i] = nxSqlParseCondition(next, lists[i]))
          << nxWideStringToString(next, 0);
      conditions[i] =
          static_cast<TnxSqlTableExp*>(static_cast<TnxSqlBlock*>(trees[i].get())->GetStatement(0))
              ->SimpleSelect()
              ->GetWhere();
      next = conditions[i]->GetSqlText();
    }
    // The first difference is expected. If a literal later keeps its class in its text, this line
    // fails and the case belongs in the test above.
    EXPECT_FALSE(conditions[0]->Equals(conditions[1]));
    EXPECT_TRUE(conditions[1]->Equals(conditions[2]));
  }
}

}  // namespace
}  // namespace nx
