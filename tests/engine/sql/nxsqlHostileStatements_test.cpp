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
    {"OR terms", 10,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People WHERE ", n, " OR ", "A = #", "");
     },
     [](int32_t n) { return TRows{std::to_string(std::min(n, 3))}; }},
    // The parser's stack takes some forty levels; deeper is a syntax error.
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
    {"tokens of one IN list", 100,
     [](int32_t n) {
       return Joined("SELECT COUNT(*) FROM People WHERE A IN (", n, ", ", "#", ")");
     },
     [](int32_t n) { return TRows{std::to_string(std::min(n, 3))}; }},
    {"columns of CREATE TABLE", 10,
     [](int32_t n) {
       return Joined("CREATE TABLE wide (", n, ", ", "c# INT", "); SELECT COUNT(*) FROM wide");
     },
     [](int32_t) { return TRows{"0"}; }},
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

}  // namespace
}  // namespace nx::test
