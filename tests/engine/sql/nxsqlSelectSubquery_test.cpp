#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SqlStatementSupport.h"
#include "SqlTestNodes.h"
#include "nxsqlBlock.h"
#include "nxsqlParser.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

struct TSubqueryCase {
  std::u16string Text;
  TRows Rows;
};

class nxsqlSelectSubqueryTest : public TSqlEngineWorld {
protected:
  nxsqlSelectSubqueryTest() {
    Fill({{1, 1, "ann"}, {2, 1, "Bob"}, {3, 2, "cy"}, {4, 2, "dee"}, {5, 3, "ed"}});
  }
  void Check(const TSubqueryCase& c) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    TRows rows = Query(c.Text);
    std::sort(rows.begin(), rows.end());
    TRows expected = c.Rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
  }
};

TEST_F(nxsqlSelectSubqueryTest, SubqueriesAnswerAsSqlDoes) {
  const TSubqueryCase cases[] = {
      // A scalar sub-query as a value, in the select list and in WHERE.
      {u"SELECT A, (SELECT MAX(A) FROM People) FROM People WHERE A = 1", {"1|5"}},
      {u"SELECT Name FROM People WHERE A = (SELECT MIN(A) FROM People WHERE B = 2)", {"cy"}},
      {u"SELECT Name FROM People WHERE (SELECT COUNT(*) FROM People) > 4 AND A = 5", {"ed"}},
      // No row gives NULL.
      {u"SELECT A, (SELECT A FROM People WHERE A > 99) FROM People WHERE A = 2", {"2|NULL"}},
      // Correlated: per outer row.
      {u"SELECT p.Name FROM People p WHERE p.A = (SELECT MAX(q.A) FROM People q "
       u"WHERE q.B = p.B)",
       {"Bob", "dee", "ed"}},
      {u"SELECT Name FROM People p WHERE EXISTS (SELECT A FROM People q WHERE q.B = p.B "
       u"AND q.A <> p.A)",
       {"ann", "Bob", "cy", "dee"}},
      {u"SELECT Name FROM People WHERE NOT EXISTS (SELECT A FROM People WHERE A > 99)",
       {"ann", "Bob", "cy", "dee", "ed"}},
      {u"SELECT Name FROM People WHERE A IN (SELECT B FROM People)", {"ann", "Bob", "cy"}},
      {u"SELECT Name FROM People WHERE A NOT IN (SELECT B FROM People)", {"dee", "ed"}},
      {u"SELECT Name FROM People WHERE A > ALL (SELECT B FROM People)", {"dee", "ed"}},
      {u"SELECT Name FROM People WHERE A < ANY (SELECT B FROM People)", {"ann", "Bob"}},
      // Over no rows ALL holds and ANY fails.
      {u"SELECT Name FROM People WHERE A = ALL (SELECT B FROM People WHERE A > 99) AND A = 1",
       {"ann"}},
      {u"SELECT Name FROM People WHERE A = ANY (SELECT B FROM People WHERE A > 99)", {}},
  };
  for (const TSubqueryCase& c : cases) Check(c);
}

// A NULL in the sub-query's rows: IN and NOT IN without an equal row are
// unknown; ALL fails on a failing row whatever comes first, else is
// unknown; ANY holds on a holding row, else is unknown.
TEST_F(nxsqlSelectSubqueryTest, NullRowsMakeTheAnswerUnknownOnlyWithoutADecidingRow) {
  // The sub-query's rows are NULL and 2.
  const std::u16string rows = u"(SELECT NULLIF(A, 1) FROM People WHERE A < 3)";
  const TSubqueryCase cases[] = {
      {u"SELECT Name FROM People WHERE A IN " + rows, {"Bob"}},
      {u"SELECT Name FROM People WHERE A NOT IN " + rows, {}},
      {u"SELECT Name FROM People WHERE (A NOT IN " + rows + u") IS NULL",
       {"ann", "cy", "dee", "ed"}},
      {u"SELECT Name FROM People WHERE A = 1 AND (0 > ANY " + rows + u") IS NULL", {"ann"}},
      {u"SELECT Name FROM People WHERE A = 1 AND (3 > ANY " + rows + u")", {"ann"}},
      {u"SELECT Name FROM People WHERE A = 1 AND (5 = ALL " + rows + u") = FALSE", {"ann"}},
      {u"SELECT Name FROM People WHERE A = 1 AND (2 = ALL " + rows + u") IS NULL", {"ann"}},
  };
  for (const TSubqueryCase& c : cases) Check(c);
}

TEST_F(nxsqlSelectSubqueryTest, BadSubqueriesAreRefused) {
  struct TCase {
    std::u16string Text;
    std::string Message;
  };
  const TCase cases[] = {
      {u"SELECT Name FROM People WHERE A = (SELECT A FROM People WHERE B = 1)",
       "Scalar sub-query expected:\"SELECT A FROM People WHERE B = 1\". First two row values "
       "in sub-query result were: (1),(2)"},
      {u"SELECT Name FROM People WHERE A IN (SELECT A, B FROM People)",
       "Single-column sub-query expected"},
      {u"SELECT (SELECT A, B FROM People WHERE A = 1) FROM People",
       "Single-value query expected"},
  };
  for (const TCase& c : cases) ExpectRefused(c.Text, c.Message);
}

TEST_F(nxsqlSelectSubqueryTest, AScalarSubqueryOfAPreparedStatementCountsRowsAddedBetweenRuns) {
  TnxAbstractStatement* statement =
      Prepared(u"SELECT A, (SELECT COUNT(*) FROM People) FROM People WHERE A = 1");
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(RunPrepared(statement), (TRows{"1|5"}));
  Fill({{6, 9, "fay"}});
  EXPECT_EQ(RunPrepared(statement), (TRows{"1|6"}));
  nxFreeServerObject(statement);
}

// IN and MATCH probe an indexed copy of an uncorrelated sub-query's rows:
// the probe finds values of another numeric type, and text keys that
// ignore case still answer only exact matches.
TEST_F(nxsqlSelectSubqueryTest, ProbedSubqueriesAnswerAsAScanDoes) {
  Fill({{6, 4, "BOB"}});
  const TSubqueryCase cases[] = {
      {u"SELECT Name FROM People WHERE Name IN (SELECT Name FROM People WHERE A > 3)",
       {"dee", "ed", "BOB"}},
      {u"SELECT Name FROM People WHERE UPPER(Name) IN (SELECT Name FROM People)",
       {"Bob", "BOB"}},
      {u"SELECT Name FROM People WHERE A * 1.0 IN (SELECT B FROM People)",
       {"ann", "Bob", "cy", "dee"}},
      {u"SELECT Name FROM People WHERE A + 0.5 IN (SELECT B FROM People)", {}},
      {u"SELECT Name FROM People WHERE A NOT IN (SELECT B FROM People WHERE B > 1)",
       {"ann", "ed", "BOB"}},
      {u"SELECT Name FROM People WHERE B MATCH (SELECT B FROM People WHERE A > 2)",
       {"cy", "dee", "ed", "BOB"}},
      {u"SELECT Name FROM People WHERE B MATCH UNIQUE (SELECT B FROM People WHERE A > 2)",
       {"ed", "BOB"}},
      {u"SELECT Name FROM People WHERE A = 1 AND UNIQUE (SELECT B FROM People WHERE A > 3)",
       {"ann"}},
      {u"SELECT Name FROM People WHERE A = 1 AND UNIQUE (SELECT B FROM People WHERE A > 2)", {}},
      // Correlated: built again per outer row.
      {u"SELECT p.Name FROM People p WHERE p.A IN (SELECT q.A + 1 FROM People q "
       u"WHERE q.B = p.B)",
       {"Bob", "dee"}},
  };
  for (const TSubqueryCase& c : cases) Check(c);
}

// The result kept for one run is not the next run's.
TEST_F(nxsqlSelectSubqueryTest, AnInSubqueryOfAPreparedStatementSeesRowsAddedBetweenRuns) {
  TnxAbstractStatement* statement =
      Prepared(u"SELECT Name FROM People WHERE A IN (SELECT B + 4 FROM People)");
  ASSERT_NE(statement, nullptr);
  const auto run = [&] {
    TRows rows = RunPrepared(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  EXPECT_EQ(run(), (TRows{"ed"}));
  Fill({{6, 2, "fay"}, {7, 3, "gus"}});
  EXPECT_EQ(run(), (TRows{"ed", "fay", "gus"}));
  nxFreeServerObject(statement);
}

// EXISTS and a scalar sub-query read two rows at most: a third row that
// would fail (division by zero at A = 3) is never reached.
TEST_F(nxsqlSelectSubqueryTest, ExistsAndScalarSubqueriesStopAfterTwoRows) {
  EXPECT_EQ(Query(u"SELECT Name FROM People WHERE A = 1 AND EXISTS (SELECT 6 / (3 - A) "
                  u"FROM People)"),
            (TRows{"ann"}));
  ExpectRefused(u"SELECT Name FROM People WHERE A = (SELECT 6 / (3 - A) FROM People)",
                "First two row values in sub-query result were: (3),(6)");
  ExpectRefused(u"SELECT Name FROM People WHERE A IN (SELECT 6 / (3 - A) FROM People)",
                "Division by 0");
}

TEST_F(nxsqlSelectSubqueryTest, AScalarSubqueryFactorComesBackFromItsStreamAndText) {
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(
      u"SELECT A, -(SELECT MAX(A) FROM People) * 2 FROM People WHERE A < (SELECT COUNT(*) "
      u"FROM People)",
      tokens);
  ASSERT_EQ(script->StatementCount(), 1);
  TnxSqlNode* statement = script->GetStatement(0);

  ExpectStreamRoundTrip(*statement);

  const std::u16string text = statement->GetSqlText();
  std::unique_ptr<TTokenList> again;
  std::unique_ptr<TnxSqlBlock> reparsed = nxSqlParseScript(text, again);
  ASSERT_EQ(reparsed->StatementCount(), 1);
  EXPECT_TRUE(statement->Equals(reparsed->GetStatement(0)))
      << std::string(text.begin(), text.end());
  std::unique_ptr<TnxSqlNode> copy = statement->Clone(nullptr);
  EXPECT_TRUE(statement->Equals(copy.get()));
}

// Each rewrite shows in the log where its conditions hold and nowhere
// else; the rewritten query gives the rows the one written gives, and its
// text reads back as the same query.
TEST_F(nxsqlSelectSubqueryTest, RewritesHappenOnlyWhereTheyKeepTheRows) {
  const struct {
    const char16_t* Text;
    bool Rewritten;
    const char* Form;  // the text as it runs
    TRows Rows;
  } cases[] = {
      // IN over one table's column: a join with its distinct values.
      {u"SELECT p.Name FROM People p WHERE p.A IN (SELECT People.B FROM People)", true,
       "SELECT p.Name FROM People AS p, (SELECT DISTINCT People.B FROM People) AS "
       "flattened_in_table_1 WHERE flattened_in_table_1.B = p.A",
       {"ann", "Bob", "cy"}},
      {u"SELECT p.Name FROM People p WHERE p.A IN (SELECT q.B FROM People q) AND p.B = 1", true,
       "SELECT p.Name FROM People AS p, (SELECT DISTINCT q.B FROM People AS q) AS "
       "flattened_in_table_1 WHERE flattened_in_table_1.B = p.A AND p.B = 1",
       {"ann", "Bob"}},
      // Unqualified, B could be the outer row's.
      {u"SELECT p.Name FROM People p WHERE p.A IN (SELECT B FROM People)", false,
       "SELECT p.Name FROM People AS p WHERE p.A IN (SELECT B FROM People)",
       {"ann", "Bob", "cy"}},
      {u"SELECT p.Name FROM People p WHERE p.A NOT IN (SELECT People.B FROM People)", false,
       "SELECT p.Name FROM People AS p WHERE p.A NOT IN (SELECT People.B FROM People)",
       {"dee", "ed"}},
      {u"SELECT p.Name FROM People p WHERE p.A IN (SELECT B FROM People WHERE A > 2)", false,
       "SELECT p.Name FROM People AS p WHERE p.A IN (SELECT B FROM People WHERE A > 2)",
       {"Bob", "cy"}},
      {u"SELECT p.Name FROM People p WHERE p.A IN (SELECT People.B FROM People) OR p.A = 5",
       false,
       "SELECT p.Name FROM People AS p WHERE p.A IN (SELECT People.B FROM People) OR p.A = 5",
       {"ann", "Bob", "cy", "ed"}},
      {u"SELECT Name FROM People p WHERE p.A IN (SELECT People.B FROM People)", false,
       "SELECT Name FROM People AS p WHERE p.A IN (SELECT People.B FROM People)",
       {"ann", "Bob", "cy"}},
      // B alone would meet the new table's column B.
      {u"SELECT p.Name FROM People p WHERE p.A IN (SELECT People.B FROM People) AND B = 1",
       false,
       "SELECT p.Name FROM People AS p WHERE p.A IN (SELECT People.B FROM People) AND B = 1",
       {"ann", "Bob"}},
      // EXISTS linked by one equality: an IN.
      {u"SELECT Name FROM People WHERE EXISTS (SELECT * FROM People q WHERE q.B = People.A)", true,
       "SELECT Name FROM People WHERE People.A IN (SELECT DISTINCT q.B FROM People AS q)",
       {"ann", "Bob", "cy"}},
      {u"SELECT Name FROM People WHERE NOT EXISTS (SELECT * FROM People q WHERE q.B = People.A)",
       false,
       "SELECT Name FROM People WHERE NOT EXISTS (SELECT * FROM People AS q WHERE q.B = "
       "People.A)",
       {"dee", "ed"}},
      // One row whatever the WHERE: EXISTS always holds.
      {u"SELECT Name FROM People WHERE EXISTS (SELECT COUNT(*) FROM People q WHERE q.B = "
       u"People.A + 10)",
       false,
       "SELECT Name FROM People WHERE EXISTS (SELECT COUNT(*) FROM People AS q WHERE q.B = "
       "People.A +  10)",
       {"ann", "Bob", "cy", "dee", "ed"}},
      {u"SELECT Name FROM People WHERE EXISTS (SELECT * FROM People q WHERE q.B = People.A AND "
       u"q.A > 4)",
       false,
       "SELECT Name FROM People WHERE EXISTS (SELECT * FROM People AS q WHERE q.B = People.A "
       "AND q.A > 4)",
       {"cy"}},
      // A nested query over the enclosing query's table, linked by an
      // equality: the table gets a name scope of its own.
      {u"SELECT Name FROM People WHERE A = (SELECT MAX(q.A) FROM People q WHERE q.B = "
       u"People.B)",
       true,
       "SELECT Name FROM People WHERE A = (SELECT MAX( ALL q.A) FROM (SELECT * FROM People AS q) "
       "AS q WHERE q.B = People.B)",
       {"Bob", "dee", "ed"}},
      {u"SELECT p.Name FROM People p WHERE p.A = (SELECT MIN(A) FROM People WHERE People.B = "
       u"p.B)",
       true,
       "SELECT p.Name FROM People AS p WHERE p.A = (SELECT MIN( ALL A) FROM (SELECT * FROM People "
       "AS People) AS People WHERE People.B = p.B)",
       {"ann", "cy", "ed"}},
      {u"SELECT p.Name FROM People p WHERE p.A = (SELECT MAX(q.A) FROM People q WHERE q.B = "
       u"p.B)",
       false,
       "SELECT p.Name FROM People AS p WHERE p.A = (SELECT MAX( ALL q.A) FROM People AS q WHERE q.B "
       "= p.B)",
       {"Bob", "dee", "ed"}},
      {u"SELECT Name FROM People WHERE A = (SELECT MAX(q.A) FROM People q WHERE q.B = People.B "
       u"OR q.A = 1)",
       false,
       "SELECT Name FROM People WHERE A = (SELECT MAX( ALL q.A) FROM People AS q WHERE q.B = "
       "People.B OR q.A = 1)",
       {"Bob", "dee", "ed"}},
      {u"SELECT Name FROM People WHERE A = (SELECT MAX(q.A) FROM People q WHERE q.B = People.B "
       u"+ 0)",
       false,
       "SELECT Name FROM People WHERE A = (SELECT MAX( ALL q.A) FROM People AS q WHERE q.B = "
       "People.B +  0)",
       {"Bob", "dee", "ed"}},
      // Outer joins whose WHERE refuses the missing side's NULLs.
      {u"SELECT p.Name, q.Name FROM People p LEFT JOIN People q ON p.A = q.B WHERE q.A > 3", true,
       "SELECT p.Name, q.Name FROM People AS p, People AS q WHERE q.A > 3 AND p.A = q.B",
       {"Bob|dee", "cy|ed"}},
      {u"SELECT p.Name FROM People p LEFT JOIN People q ON p.A = q.B WHERE q.A IS NULL", false,
       "SELECT p.Name FROM (People AS p LEFT OUTER JOIN People AS q ON p.A = q.B) WHERE q.A IS "
       "NULL",
       {"dee", "ed"}},
      {u"SELECT p.Name, q.Name FROM People p FULL OUTER JOIN People q ON p.A = q.B + 3 WHERE "
       u"p.A > 3",
       true,
       "SELECT p.Name, q.Name FROM (People AS p LEFT OUTER JOIN People AS q ON p.A = q.B +  3) "
       "WHERE p.A > 3",
       {"dee|ann", "dee|Bob", "ed|cy", "ed|dee"}},
  };
  for (const auto& c : cases) {
    const std::u16string text(c.Text);
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    const std::string form = RewrittenForm(text);
    // A pass may report a change that leaves the text as it was.
    if (c.Rewritten || !form.empty()) {
      EXPECT_EQ(form, c.Form);
    }
    TRows expected = c.Rows;
    std::sort(expected.begin(), expected.end());
    for (const std::u16string& run : {text, AnsiToWide(c.Form)}) {
      TRows rows = Query(run);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, expected) << std::string(run.begin(), run.end());
    }
  }
}

}  // namespace
}  // namespace nx::test
