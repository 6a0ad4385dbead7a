// Hostile and outsized statements through the statement API: names out
// of scope, tables dropped under kept statements, values that grow without
// bound, statements far larger than usual, and every failure with its
// message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LongRun.h"
#include "SqlStatementSupport.h"
#include "nxllBdeStrings.h"
#include "nxsqlSimpleExpression.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class nxsqlHostileStatementsTest : public TSqlEngineWorld {
protected:
  nxsqlHostileStatementsTest() { Fill({{1, 1, "ann"}, {2, 1, "Bob"}, {3, 2, "cy"}}); }

  TRows Sorted(std::u16string_view text) {
    TRows rows = Query(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// A FROM item sees neither itself nor its siblings: naming one is an
// invalid column reference, never a re-entry into the query being bound.
TEST_F(nxsqlHostileStatementsTest, AFromItemNamingItselfOrASiblingIsRefused) {
  struct TCase {
    std::u16string Text;
    std::string Message;
  };
  const TCase cases[] = {
      {u"SELECT * FROM (SELECT * FROM People WHERE People.A = q.A) q",
       "Invalid column reference:q.A"},
      {u"SELECT * FROM (SELECT * FROM People p LEFT JOIN People r ON p.A = q.A) q",
       "Invalid column reference:q.A"},
      {u"SELECT * FROM (SELECT * FROM People p JOIN People r ON p.A = q.A) q",
       "Invalid column reference:q.A"},
      // A sibling answered no rows and no error before.
      {u"SELECT * FROM People q, (SELECT * FROM People p JOIN People r ON p.A = q.A) z",
       "Invalid column reference:q.A"},
      {u"SELECT * FROM People q, (SELECT * FROM People p WHERE p.A = q.A) z",
       "Invalid column reference:q.A"},
      {u"SELECT * FROM (SELECT * FROM People p WHERE p.A = z.A) q, People z",
       "Invalid column reference:z.A"},
  };
  for (const TCase& c : cases) ExpectRefused(c.Text, c.Message);
  // The engine still answers.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM People"), TRows{"3"});
}

TEST_F(nxsqlHostileStatementsTest, AFromItemStillSeesItsOwnTablesAndTheEnclosingQuery) {
  EXPECT_EQ(Sorted(u"SELECT q.Name FROM (SELECT * FROM People p JOIN People r ON p.A = r.A "
                   u"WHERE p.B = 1) q"),
            (TRows{"Bob", "ann"}));
  EXPECT_EQ(Sorted(u"SELECT Name FROM People o WHERE EXISTS (SELECT * FROM (SELECT A FROM "
                   u"People i WHERE i.A = o.A AND i.B = 1) d)"),
            (TRows{"Bob", "ann"}));
}

// A kept statement over a table, then DROP TABLE or DROP INDEX: asked to
// go, the statement closes the table's last cursor, which must not free
// the table under the walk that asked.
TEST_F(nxsqlHostileStatementsTest, DroppingATableAKeptStatementReadsWorksUnderEveryOptionSet) {
  const TnxServerEngineOptions optionSets[] = {
      0, nxSeo(seoCloseInactiveTables),
      nxSeo(seoCloseInactiveTables) | nxSeo(seoCloseInactiveFolders)};
  const std::u16string drops[] = {u"DROP INDEX t3.ix", u"DROP TABLE t3"};
  for (const TnxServerEngineOptions options : optionSets)
    for (const std::u16string& drop : drops) {
      SCOPED_TRACE(std::string(drop.begin(), drop.end()) + " options " + std::to_string(options));
      World.Engine->Options = options;
      ASSERT_EQ(RunCounted(u"CREATE TABLE t3 (a INT, s VARCHAR(10)); CREATE INDEX ix ON t3 (a); "
                           u"INSERT INTO t3 VALUES (1, 'x')")
                    .Code,
                0);
      TnxAbstractStatement* kept = Prepared(u"SELECT * FROM t3 WHERE a = 1");
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(RunPrepared(kept), TRows{"1|x"});
      const TSqlRun run = RunCounted(drop);
      EXPECT_EQ(run.Code, 0) << run.Message;
      EXPECT_EQ(RunCounted(u"DROP TABLE IF EXISTS t3").Code, 0);
      nxFreeServerObject(kept);
      EXPECT_EQ(Query(u"SELECT COUNT(*) FROM People"), TRows{"3"});
    }
  World.Engine->Options = 0;
}

// A failure without an exception still replies with its length and text.
TEST_F(nxsqlHostileStatementsTest, ACodeAnsweredWithoutAnExceptionRepliesWithItsMessage) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE u (k INT)").Code, 0);
  struct TCase {
    std::u16string Text;
    TnxResult Code;
  };
  const TCase cases[] = {
      {u"START TRANSACTION SNAPSHOT; UPDATE People SET A = 1", DBIERR_TABLEREADONLY},
      {u"ALTER TABLE People RENAME TO u RESTRICT", DBIERR_TABLEEXISTS},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    const TSqlRun run = RunCounted(c.Text);
    EXPECT_EQ(run.Code, c.Code) << run.Message;
    EXPECT_FALSE(run.Message.empty());
    const std::string reply = Bytes(Reply);
    ASSERT_GE(reply.size(), 4u);
    int32_t length = -1;
    std::memcpy(&length, reply.data(), 4);
    EXPECT_EQ(size_t(length) + 4, reply.size());
    RunCounted(u"ROLLBACK");
  }
}

// A variable keeps its declared length: doubling it forty times stays at
// ten characters.
TEST_F(nxsqlHostileStatementsTest, AVariableKeepsItsDeclaredLength) {
  const TSqlRun run = RunCounted(
      u"DECLARE s VARCHAR(10); DECLARE i INT; SET s = 'ab'; SET i = 0; "
      u"WHILE i < 40 DO SET s = s || s; SET i = i + 1; END WHILE; "
      u"INSERT INTO People (A, B, Name) VALUES (9, 9, s)");
  ASSERT_EQ(run.Code, 0) << run.Message;
  EXPECT_EQ(Query(u"SELECT Name FROM People WHERE A = 9"), TRows{"ababababab"});
}

// A value without a declared length grows only to the statement's value
// budget; the excess is 9473 with its text, and no CATCH hides it.
TEST_F(nxsqlHostileStatementsTest, AValuePastTheBudgetFailsWithOutOfMemory) {
  nxSqlSetMaxValueBytes(size_t(1) << 16);
  struct TReset {
    ~TReset() { nxSqlSetMaxValueBytes(0); }
  } reset;
  const std::u16string texts[] = {
      u"DECLARE s TEXT; SET s = 'ab'; WHILE TRUE DO SET s = s || s; END WHILE",
      u"DECLARE s NTEXT; SET s = N'ab'; WHILE TRUE DO SET s = s || s; END WHILE",
      u"DECLARE s TEXT; SET s = 'ab'; TRY WHILE TRUE DO SET s = s || s; END WHILE; CATCH TRUE "
      u"END",
      u"DECLARE s BLOB; SET s = X'0A0B'; WHILE TRUE DO SET s = s || s; END WHILE",
  };
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    const TSqlRun run = RunCounted(text);
    EXPECT_EQ(run.Code, DBIERR_NOMEMORY);
    EXPECT_NE(run.Message.find("bytes is larger than the 65536 bytes a statement may hold"),
              std::string::npos)
        << run.Message;
  }
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM People"), TRows{"3"});
}

// A statement's in-memory tables and its variables' values share one
// memory budget: growth past it is 9473 with its text, which no CATCH
// hides; memory given back and taken again is not counted twice.
TEST_F(nxsqlHostileStatementsTest, AStatementPastItsMemoryBudgetFailsWithInsufficientMemory) {
  nxSetStatementMemoryBudget(uint64_t(1) << 20);
  struct TReset {
    ~TReset() { nxSetStatementMemoryBudget(0); }
  } reset;
  const std::u16string row = u"'" + std::u16string(900, u'x') + u"'";
  struct TCase {
    const char* Name;
    std::u16string Text;
    bool Refused;
  };
  const TCase cases[] = {
      // 4.5 MB of rows.
      {"a temporary table that keeps growing",
       u"CREATE LOCAL TEMPORARY TABLE #grow (s VARCHAR(1000)); DECLARE i INT; SET i = 0; "
       u"WHILE i < 5000 DO INSERT INTO #grow VALUES (" + row + u"); SET i = i + 1; END WHILE",
       true},
      {"the same inside TRY",
       u"CREATE LOCAL TEMPORARY TABLE #try (s VARCHAR(1000)); DECLARE i INT; SET i = 0; "
       u"TRY WHILE i < 5000 DO INSERT INTO #try VALUES (" + row + u"); SET i = i + 1; "
       u"END WHILE; CATCH TRUE END",
       true},
      // 512 KB each, under the one-value cap.
      {"values of several variables",
       u"DECLARE a TEXT; DECLARE b TEXT; DECLARE i INT; SET a = 'ab'; SET i = 0; "
       u"WHILE i < 18 DO SET a = a || a; SET i = i + 1; END WHILE; SET b = a || 'x'",
       true},
      {"one variable assigned again and again",
       u"DECLARE a TEXT; DECLARE i INT; SET a = 'ab'; SET i = 0; "
       u"WHILE i < 17 DO SET a = a || a; SET i = i + 1; END WHILE; "
       u"WHILE i < 40 DO SET a = a || 'x'; SET i = i + 1; END WHILE",
       false},
      {"rows inserted and deleted again and again",
       u"CREATE LOCAL TEMPORARY TABLE #churn (s VARCHAR(1000)); DECLARE i INT; SET i = 0; "
       u"WHILE i < 3000 DO INSERT INTO #churn VALUES (" + row + u"); "
       u"DELETE FROM #churn; SET i = i + 1; END WHILE",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSqlRun run = RunCounted(c.Text);
    if (c.Refused) {
      EXPECT_EQ(run.Code, DBIERR_NOMEMORY) << run.Message;
      EXPECT_NE(run.Message.find(nxErrorCodeToText(DBIERR_NOMEMORY)), std::string::npos)
          << run.Message;
    } else {
      EXPECT_EQ(run.Code, 0) << run.Message;
    }
  }
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM People"), TRows{"3"});
}

// A rewrite step goes on from the item it changed last; every item is still
// reached, nested parentheses and later items included.
TEST_F(nxsqlHostileStatementsTest, EveryParenthesisedOperandIsUnwrapped) {
  EXPECT_EQ(RewrittenForm(u"SELECT ((1)) + (2) * ((3)) - (A), CASE WHEN A = (1) THEN (2) WHEN "
                          u"A = ((3)) THEN 4 ELSE (5) END FROM People"),
            "SELECT 1 +  2 *  3 -  A, CASE    WHEN  A = 1 THEN  2 WHEN  A = 3 THEN  4 ELSE  5 END "
            "FROM People");
}

// ------------------------------------------------------ outsized statements

// One statement of N units (select items, tables, terms, levels, ...) and
// what it must answer: rows for a query, else the code and a part of its
// message.
struct TOutsizedCase {
  const char* Name;
  int32_t Base;
  std::u16string (*Make)(int32_t n);
  // Rows of a query that passes, or the message of a refusal (empty: the
  // statement passes).
  TRows (*Expected)(int32_t n);
};

// First, N copies of Each joined by Separator with "#" numbered from 1,
// then Last.
std::u16string Joined(const std::string& first, int32_t n, const std::string& separator,
                      const std::string& each, const std::string& last) {
  std::string text = first;
  for (int32_t i = 0; i < n; ++i) {
    std::string item = each;
    for (size_t at = item.find('#'); at != std::string::npos; at = item.find('#'))
      item.replace(at, 1, std::to_string(i + 1));
    text += (i ? separator : "") + item;
  }
  return Wide(text + last);
}

TRows Refused(const std::string& message) { return {"error: " + message}; }

// A > 1 (rows 2 and 3) inside Depth levels of A IN (SELECT A ...); with
// Alternating, odd levels read (A IN (...) OR A < 0) and even ones
// A IN (... WHERE (...) AND A BETWEEN 1 AND 2), which leaves row 2.
std::u16string NestedSubqueries(int32_t depth, bool alternating) {
  std::string condition = "A > 1";
  for (int32_t level = 1; level <= depth; ++level) {
    if (!alternating)
      condition = "A IN (SELECT A FROM People WHERE " + condition + ")";
    else if (level % 2)
      condition = "(A IN (SELECT A FROM People WHERE " + condition + ") OR A < 0)";
    else
      condition = "A IN (SELECT A FROM People WHERE (" + condition + ") AND A BETWEEN 1 AND 2)";
  }
  return Wide("SELECT COUNT(*) FROM People WHERE " + condition);
}

const TOutsizedCase kOutsizedCases[] = {
    {"identical select items", 3,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM (SELECT ", n, ", ", "1", " FROM People) q");
     },
     [](int32_t) { return TRows{"3"}; }},
    {"distinct select items", 10,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM (SELECT ", n, ", ", "A AS c#", " FROM People) q");
     },
     [](int32_t) { return TRows{"3"}; }},
    {"joined tables", 1,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People t0", n, "",
                     " JOIN People t# ON t#.Id = t0.Id", "");
     },
     [](int32_t n) {
       return n + 1 <= 64 ? TRows{"3"}
                          : Refused("A query block may read at most 64 tables; this one names " +
                                    std::to_string(n + 1));
     }},
    {"tables in the FROM list", 1,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM ", n, ", ", "(SELECT A FROM People WHERE A = 1) t#",
                     "");
     },
     [](int32_t n) {
       return n <= 64 ? TRows{"1"}
                      : Refused("A query block may read at most 64 tables; this one names " +
                                std::to_string(n));
     }},
    {"UNION terms", 1,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM (", n, " UNION ", "SELECT A + # AS A FROM People",
                     ") q");
     },
     [](int32_t n) { return TRows{std::to_string(n + 2)}; }},
    // A thousandfold: an OR chain of 100,000 terms.
    {"OR terms", 100,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People WHERE ", n, " OR ", "A = #", "");
     },
     [](int32_t n) { return TRows{std::to_string(std::min(n, 3))}; }},
    // Each of these once cost the square of its length: a duplicate test
    // of every pair of AND factors, a rewrite step starting again from the
    // list's first item.
    {"AND factors", 100,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People WHERE ", n, " AND ", "A <> #", "");
     },
     [](int32_t) { return TRows{"0"}; }},
    {"parenthesised IN items", 100,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People WHERE A IN (", n, ", ", "(#)", ")");
     },
     [](int32_t n) { return TRows{std::to_string(std::min(n, 3))}; }},
    {"parenthesised operands of a sum", 100,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People WHERE A < ", n, " + ", "(1)", "");
     },
     [](int32_t) { return TRows{"3"}; }},
    // The parser's stack takes some hundred and thirty levels; deeper is a
    // syntax error.
    {"nested parentheses", 3,
     [](int32_t n) {
       return Wide("SELECT COUNT(*) FROM People WHERE " + std::string(size_t(n), '(') + "A = 1" +
                   std::string(size_t(n), ')'));
     },
     [](int32_t n) { return n <= 30 ? TRows{"1"} : Refused("Syntax error at line 1 pos "); }},
    {"script statements", 10,
     [](int32_t n) {
       return Joined("", n, "; ", "SELECT A FROM People WHERE A = 1",
                     "; SELECT COUNT(*) FROM People");
     },
     [](int32_t) { return TRows{"3"}; }},
    // A thousandfold: two million tokens.
    {"tokens of one IN list", 1000,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People WHERE A IN (", n, ", ", "#", ")");
     },
     [](int32_t n) { return TRows{std::to_string(std::min(n, 3))}; }},
    {"columns of CREATE TABLE", 10,
     [](int32_t n) {
       return Joined("CREATE TABLE wide (", n, ", ", "c# INT", "); SELECT COUNT(*) FROM wide");
     },
     [](int32_t) { return TRows{"0"}; }},
    // Once each cost the square of its size: the list's text built again
    // for each WHEN, each name sorted into the result's field list, each
    // column taken out of the dictionary one by one.
    {"WHENs of one CASE", 100,
     [](int32_t n) {
       return Joined("SELECT SUM(CASE", n, "", " WHEN A = # THEN #", " END) FROM People");
     },
     [](int32_t) { return TRows{"6"}; }},
    // A hundred thousand integers are past the 64 KB a record may hold.
    {"named select items", 100,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM (SELECT ", n, ", ", "A AS c#", " FROM People) q");
     },
     [](int32_t n) {
       return n <= 10000 ? TRows{"3"} : Refused("Maximum record size has been exceeded");
     }},
    {"columns of CREATE TABLE, then a row", 100,
     [](int32_t n) {
       return Joined("CREATE TABLE wide (", n, ", ", "c# INT",
                     "); INSERT INTO wide (c1) VALUES (7); SELECT c1 FROM wide");
     },
     [](int32_t n) {
       return n <= 10000 ? TRows{"7"} : Refused("Maximum record size has been exceeded");
     }},
    // Sub-queries nested N deep, each asking the next, and the same with
    // OR and BETWEEN around every other level. Each level once cost four
    // times the one inside it; past the parser's stack it is a syntax
    // error.
    {"nested sub-queries", 5,
     [](int32_t n) { return NestedSubqueries(n, false); },
     [](int32_t n) { return n <= 50 ? TRows{"2"} : Refused("Syntax error at line 1 pos "); }},
    {"nested sub-queries under OR and BETWEEN", 5,
     [](int32_t n) { return NestedSubqueries(n, true); },
     [](int32_t n) { return n <= 50 ? TRows{"1"} : Refused("Syntax error at line 1 pos "); }},
};

class nxsqlOutsizedStatementsTest : public nxsqlHostileStatementsTest,
                                    public ::testing::WithParamInterface<int32_t> {};

TEST_P(nxsqlOutsizedStatementsTest, EachSucceedsOrIsRefusedWithItsCode) {
  const int32_t factor = GetParam();
  // A thousandfold takes minutes under the sanitizers.
  if (factor >= 1000 && !nxtest::LongRun()) GTEST_SKIP() << "NX_LONG=1 runs it";
  for (const TOutsizedCase& c : kOutsizedCases) {
    const int32_t n = c.Base * factor;
    SCOPED_TRACE(std::string(c.Name) + " x" + std::to_string(n));
    TRows rows = Query(c.Make(n));
    const TRows expected = c.Expected(n);
    if (!expected.empty() && expected[0].starts_with("error: ")) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_NE(rows[0].find(expected[0].substr(7)), std::string::npos) << rows[0];
    } else {
      EXPECT_EQ(rows, expected);
    }
    RunCounted(u"DROP TABLE IF EXISTS wide");
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, nxsqlOutsizedStatementsTest, ::testing::Values(10, 100, 1000));

// ------------------------------------------------------------ time-out

// Each reading of the engine clock is Step milliseconds after the one
// before: time passes with the work done, never with a wait.
class TWorkClock final : public IClock {
public:
  explicit TWorkClock(int64_t step) : FStep(step) {}
  int64_t NowMs() override { return FNow += FStep; }
  void Sleep(int64_t ms) override { FNow += ms; }

private:
  int64_t FStep;
  int64_t FNow = 0;
};

// A statement's time-out covers its prepare (scan, parse, simplify, bind):
// a prepare that runs past it answers 15461 with its text, as an execution
// does, and the session goes on.
TEST_F(nxsqlHostileStatementsTest, APrepareRunningPastTheTimeoutAnswersTheTimeout) {
  const std::u16string query = u"SELECT * FROM People WHERE A = 1";
  const std::u16string orChain =
      Joined("SELECT COUNT(*) FROM People WHERE ", 20000, " OR ", "A = #", "");
  struct TCase {
    const char* Name;
    std::u16string Text;
    int64_t Step;
    int32_t Timeout;
    bool TimesOut;
  };
  const TCase cases[] = {
      {"a query, a second a reading", query, 1000, 1000, true},
      {"a script", u"SELECT A FROM People; SELECT B FROM People", 1000, 1000, true},
      {"DDL", u"CREATE TABLE t9 (a INT)", 1000, 1000, true},
      {"no time-out", query, 1000, 0, false},
      {"a query well within", query, 1, 100, false},
      {"a long OR chain, a millisecond a reading", orChain, 1, 100, true},
      {"the same chain with time enough", orChain, 1, 1000000, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxAbstractStatement* statement = nullptr;
    ASSERT_EQ(Db->StatementAlloc(statement, c.Timeout), 0);
    Messages.Clear();
    TWorkClock clock(c.Step);
    IClock* previous = nxSetEngineClock(&clock);
    const TnxResult code = statement->Prepare(0, c.Text, &Messages);
    nxSetEngineClock(previous);
    if (c.TimesOut) {
      EXPECT_EQ(code, nxeTimeOut);
      EXPECT_NE(Bytes(Messages).find(nxErrorCodeToText(nxeTimeOut)), std::string::npos)
          << Bytes(Messages);
    } else {
      EXPECT_EQ(code, 0) << Bytes(Messages);
    }
    nxFreeServerObject(statement);
  }
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM People"), TRows{"3"});
}

}  // namespace
}  // namespace nx::test
