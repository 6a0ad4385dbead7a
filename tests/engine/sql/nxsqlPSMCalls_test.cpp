// Calling stored routines on a real folder: CALL of procedures, bare
// invocations of functions, user functions inside expressions, table-valued
// functions in FROM and TABLE (...), procedures prepared by name, and the
// bounded nesting of calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SqlStoredObjectSupport.h"
#include "nxsqlNesting.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlParser.h"
#include "nxsqlValues.h"

namespace nx::test {
namespace {

using TCallRows = std::vector<std::string>;

std::u16string CallWide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

TEST(nxsqlPSMCallsGrammar, CallsAndInvocationsBuildTheCallNodeAndStoreIt) {
  TSqlStartupScope startup;
  const struct {
    const char* Text;
    const char* Database;
    const char* Name;
    size_t Arguments;
    bool FunctionCall;
  } cases[] = {
      {"CALL db.p(1, x + 2)", "db", "p", 2, false},
      {"CALL p(x)", "", "p", 1, false},
      {"f('a')", "", "f", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(CallWide(c.Text), tokens);
    ASSERT_EQ(script->StatementCount(), 1);
    auto* call = dynamic_cast<TnxSqlExecStatement*>(script->GetStatement(0));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->DatabaseName.Get(), c.Database);
    EXPECT_EQ(call->RoutineName.Get(), c.Name);
    EXPECT_EQ(call->Arguments.size(), c.Arguments);
    EXPECT_EQ(call->FunctionCall, c.FunctionCall);
    TSqlStreamBytes expected;
    expected.Node("TnxSqlExecStatement").Str(c.Database).Str(c.Name).Int(int32_t(c.Arguments));
    for (const auto& argument : call->Arguments) expected.Raw(SqlStreamOf(*argument));
    expected.Bool(c.FunctionCall);
    const std::string bytes = SqlStreamOf(*call);
    EXPECT_EQ(bytes, expected.Get());
    const std::unique_ptr<TnxSqlNode> back = SqlNodeOf(bytes);
    EXPECT_EQ(SqlStreamOf(*back), bytes);
    EXPECT_EQ(back->GetSqlText(), call->GetSqlText());
    ExpectEveryCutRefused(bytes);
  }
  // At least one argument; TABLE (...) holds an invocation.
  std::unique_ptr<TTokenList> tokens;
  for (const char* text : {"CALL p()", "f()", "SELECT * FROM TABLE(CALL p(1)) AS t"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(nxSqlParseScript(CallWide(text), tokens), std::exception);
  }
  std::unique_ptr<TnxSqlBlock> query = nxSqlParseScript(u"TABLE(f(1)) UNION TABLE(g(2))", tokens);
  EXPECT_NE(WideToAnsi(query->GetSqlText(), 0).find("CALL f("), std::string::npos);
}

class nxsqlPSMCalls : public TSqlStoredObjectWorld {
protected:
  void Create(std::string_view text) { Ran(CallWide(text)); }
  TCallRows Q(std::string_view text) { return Query(CallWide(text)); }
  // The message of a failing text, "ran" when it ran.
  std::string Failure(std::string_view text) {
    const TSqlRun run = RunCounted(CallWide(text));
    return run.Code == 0 ? std::string("ran") : run.Message;
  }
  static std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  }
  // Functions of one head and RETURN expression under each name, NAME in
  // the expression standing for the function itself.
  void CreateNamed(const std::string& head, const std::string& expression,
                   std::initializer_list<std::string> names) {
    for (const std::string& name : names)
      Create("CREATE FUNCTION " + name + head + " RETURN " + Replaced(expression, "NAME", name));
  }
  // The rows of the query with NAME standing for the function, numbers
  // read in place or through Variants; messages name the function, so the
  // answers name it NAME again.
  TCallRows NamedAnswer(const std::string& text, bool inPlace, const std::string& function) {
    nxSqlSetNumbersInPlace(inPlace);
    TCallRows rows = Q(Replaced(text, "NAME", function));
    nxSqlSetNumbersInPlace(true);
    for (std::string& row : rows) row = Replaced(row, function, "NAME");
    return rows;
  }
};

TEST_F(nxsqlPSMCalls, CallsGiveTheirResultsRowsVariablesAndMessages) {
  Fill({{1, 10, "one"}});
  Create("CREATE PROCEDURE seeout(IN a INT, OUT b INT) BEGIN IF b IS NULL THEN SET b = a * 2; "
         "ELSE SET b = -1; END IF; END");
  Create("CREATE PROCEDURE bump(INOUT b INT) BEGIN SET b = b + 1; END");
  Create("CREATE PROCEDURE ins(IN a INT, OUT b INT) MODIFIES SQL DATA BEGIN "
         "INSERT INTO People (A) VALUES (a); SET b = a; END");
  Create("CREATE PROCEDURE one(a INT) BEGIN SET a = 1; END");
  Create("CREATE PROCEDURE bytep(a BYTE) BEGIN SET a = a; END");
  Create("CREATE FUNCTION nn(a INT) RETURNS INT RETURNS NULL ON NULL INPUT RETURN 5");
  Create("CREATE FUNCTION plus(a INT) RETURNS INT RETURN a + 1");
  Create("CREATE FUNCTION seven() RETURNS INT RETURN 7");
  Create("CREATE PROCEDURE writer(a INT) MODIFIES SQL DATA BEGIN "
         "INSERT INTO People (A) VALUES (a); END");
  Create("CREATE PROCEDURE reader(a INT) READS SQL DATA BEGIN CALL writer(a); END");
  Create("CREATE PROCEDURE modder(a INT) MODIFIES SQL DATA BEGIN CALL writer(a); END");

  const struct {
    const char* Text;
    TCallRows Rows;  // the rows, or "error: " and a part of the message
  } cases[] = {
      // An OUT variable passes NULL in and receives the final value.
      {"DECLARE x INT; SET x = 7; CALL seeout(3, x); SELECT x FROM People", {"6"}},
      {"DECLARE x INT; SET x = 7; CALL bump(x); CALL bump(x); SELECT x FROM People", {"9"}},
      // A literal for an OUT parameter is refused before the body runs.
      {"CALL ins(99, 1)", {"error: Unknown column"}},
      {"SELECT COUNT(*) FROM People WHERE A = 99", {"0"}},
      {"CALL one(1, 2)",
       {"error: Argument count mismatch between declaration (stored procedure: 1) and use "
        "(call statement:2)  at line 1, pos 6"}},
      {"CALL bytep(300)",
       {"error: Type mismatch between formal and actual argument at line 1, pos 6 "
        "(expression: \" 300\")"}},
      {"CALL bytep(200); SELECT 'ok' FROM People", {"ok"}},
      {"CALL bytep('x')", {"error: Type mismatch between formal and actual argument"}},
      {"DECLARE n INT; CALL bytep(n); SELECT 'null passes' FROM People", {"null passes"}},
      // RETURNS NULL ON NULL INPUT: NULL without running, in an
      // expression and as a bare call.
      {"DECLARE n INT; SELECT nn(n), nn(1), plus(A) FROM People", {"NULL|5|2"}},
      {"DECLARE n INT; nn(n)", {"no cursor"}},
      // A function without parameters, with and without its empty list;
      // an empty list makes a call, never a column read.
      {"SELECT seven(), seven FROM People", {"7|7"}},
      {"SELECT Name() FROM People", {"error: Unknown function:"}},
      {"SELECT plus() FROM People",
       {"error: Incorrect number of arguments between declaration and use:plus"}},
      // Access levels: a reading scope may not call a writing one; the
      // top level may call anything.
      {"CALL reader(5)",
       {"error: You only call procedures and functions with SQL Data access lower or equal to "
        "that of the calling scope"}},
      {"CALL modder(5); CALL writer(6); SELECT COUNT(*) FROM People WHERE A IN (5, 6)", {"2"}},
      {"UPPER('a')", {"error: Only functions returning cursors may be called this way"}},
      {"CALL nn(1)", {"error: Only proper stored procedures may be invoked using the CALL construct"}},
      {"CALL nothing(1)", {"error: A stored procedure with the name nothing does not exist"}},
      {"nothing(1)", {"error: Unknown function:\"nothing\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TCallRows rows = Q(c.Text);
    if (c.Rows.size() == 1 && c.Rows[0].starts_with("error: ")) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_TRUE(rows[0].starts_with("error: ")) << rows[0];
      EXPECT_NE(rows[0].find(c.Rows[0].substr(7)), std::string::npos) << rows[0];
    } else {
      EXPECT_EQ(rows, c.Rows);
    }
  }
}

TEST_F(nxsqlPSMCalls, AProcedureSelectIsTheReplyCursor) {
  Fill({{1, 10, "one"}, {2, 20, "two"}, {3, 30, "three"}});
  Create("CREATE PROCEDURE above(lim INT) READS SQL DATA BEGIN "
         "SELECT A, Name FROM People WHERE A > lim ORDER BY A; END");
  EXPECT_EQ(Q("CALL above(1)"), (TCallRows{"2|two", "3|three"}));
  EXPECT_EQ(Q("DECLARE k INT; SET k = 2; CALL above(k)"), (TCallRows{"3|three"}));
}

TEST_F(nxsqlPSMCalls, AProcedurePreparedByNameAnswersItsOutValues) {
  Fill({{1, 10, "one"}, {2, 20, "two"}});
  Create("CREATE PROCEDURE total(IN a INT, OUT s INT, OUT n VARCHAR(10)) READS SQL DATA BEGIN "
         "SET s = a + 100; SET n = 'named'; END");
  TnxAbstractStatement* statement = Alloc();
  ASSERT_EQ(statement->Prepare(1, u"total", &Messages), 0) << Bytes(Messages);
  TnxSqlParamList params(3);
  params[0].Kind = 1;  // input
  params[0].FieldType = nxtInt32;
  const int32_t in = 5;
  params[0].Data.assign(reinterpret_cast<const uint8_t*>(&in),
                        reinterpret_cast<const uint8_t*>(&in) + 4);
  params[1].Kind = 2;  // output
  params[1].FieldType = nxtInt32;
  params[2].Kind = 2;
  params[2].FieldType = nxtNullString;
  TnxMemoryStream stream;
  ASSERT_EQ(statement->SetParams(params, &stream), 0);
  EXPECT_EQ(Execute(statement), 0);
  ASSERT_EQ(statement->GetParams(params, &stream), 0);
  int32_t total = 0;
  ASSERT_EQ(params[1].Data.size(), 4u);
  std::memcpy(&total, params[1].Data.data(), 4);
  EXPECT_EQ(total, 105);
  EXPECT_EQ(std::string(params[2].Data.begin(), params[2].Data.begin() + 5), "named");
  nxFreeServerObject(statement);

  // A function by name fails the type check; a missing name says so.
  Create("CREATE FUNCTION fn(a INT) RETURNS INT RETURN a");
  statement = Alloc();
  EXPECT_NE(statement->Prepare(1, u"fn", &Messages), 0);
  Messages.Clear();
  EXPECT_NE(statement->Prepare(1, u"missing", &Messages), 0);
  EXPECT_NE(Bytes(Messages).find("A stored procedure with the name missing does not exist"),
            std::string::npos);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlPSMCalls, CalledProceduresAreDependants) {
  Create("CREATE PROCEDURE callee(a INT) BEGIN SET a = 1; END");
  Create("CREATE PROCEDURE caller(a INT) BEGIN CALL callee(a); END");
  Create("CREATE PROCEDURE self(a INT) BEGIN IF a > 0 THEN CALL self(a - 1); END IF; END");
  EXPECT_NE(Failure("DROP PROCEDURE callee").find(
                "The routine \"callee\" cannot be dropped. It is referred to from the stored "
                "procedure \"caller\""),
            std::string::npos);
  EXPECT_TRUE(Stored(TnxSqlPSMKind::Procedure, "callee"));
  Ran(u"DROP ROUTINE callee NORESTRICT");
  EXPECT_FALSE(Stored(TnxSqlPSMKind::Procedure, "callee"));
  EXPECT_NE(Failure("CALL caller(1)").find("A stored procedure with the name callee does not exist"),
            std::string::npos);
  Ran(u"CALL self(3)");
  Ran(u"DROP PROCEDURE self");
  EXPECT_FALSE(Stored(TnxSqlPSMKind::Procedure, "self"));
}

TEST_F(nxsqlPSMCalls, RecursionIsRightAndBoundedAndLeavesTheConnectionUsable) {
  Fill({{1, 10, "one"}});
  Create("CREATE PROCEDURE fact(IN n INT, OUT r INT) BEGIN DECLARE sub INT; "
         "IF n <= 1 THEN SET r = 1; ELSE CALL fact(n - 1, sub); SET r = n * sub; END IF; END");
  Create("CREATE FUNCTION ffact(n INT) RETURNS INT BEGIN IF n <= 1 THEN RETURN 1; END IF; "
         "RETURN n * ffact(n - 1); END");
  Create("CREATE PROCEDURE deep(IN n INT, OUT d INT) BEGIN "
         "IF n <= 1 THEN SET d = 1; ELSE CALL deep(n - 1, d); SET d = d + 1; END IF; END");
  EXPECT_EQ(Q("DECLARE r INT; CALL fact(10, r); SELECT r FROM People"), TCallRows{"3628800"});
  EXPECT_EQ(Q("SELECT ffact(10) FROM People"), TCallRows{"3628800"});
  const std::string limit = std::to_string(nxSqlMaxRoutineNesting);
  EXPECT_EQ(Q("DECLARE d INT; CALL deep(" + limit + ", d); SELECT d FROM People"),
            TCallRows{limit});

  const std::string nested =
      "Routine calls and views nested more than " + limit + " levels deep";
  Create("CREATE PROCEDURE endless(a INT) BEGIN CALL endless(a + 1); END");
  Create("CREATE PROCEDURE ping(a INT) BEGIN CALL pong(a); END");
  Create("CREATE PROCEDURE pong(a INT) BEGIN CALL ping(a); END");
  Create("CREATE FUNCTION spin(a INT) RETURNS INT RETURN spin(a + 1)");
  for (const char* text : {"CALL endless(1)", "CALL ping(1)", "SELECT A FROM People WHERE spin(A) = 1",
                           "DECLARE d INT; CALL deep(" "65" ", d)"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(Failure(text).find(nested), std::string::npos) << Failure(text);
    EXPECT_EQ(nxSqlRoutineNestingDepth(), 0);
  }
  // The connection goes on.
  EXPECT_EQ(Q("SELECT plainly FROM (SELECT Name AS plainly FROM People) AS t"),
            TCallRows{"one"});
  EXPECT_EQ(Q("DECLARE r INT; CALL fact(5, r); SELECT r FROM People"), TCallRows{"120"});
}

TEST_F(nxsqlPSMCalls, EachCallHasItsOwnVariables) {
  Fill({{1, 10, "one"}});
  // The inner call's v starts as its default, not as the caller's value;
  // a second call starts afresh too.
  Create("CREATE PROCEDURE own(IN depth INT, OUT seen INT) BEGIN DECLARE v INT DEFAULT 5; "
         "DECLARE got INT; IF depth > 0 THEN SET v = 100; CALL own(depth - 1, got); "
         "SET seen = got; ELSE SET seen = v; SET v = v + 1; END IF; END");
  EXPECT_EQ(Q("DECLARE s INT; CALL own(1, s); SELECT s FROM People"), TCallRows{"5"});
  EXPECT_EQ(Q("DECLARE s INT; CALL own(0, s); CALL own(0, s); SELECT s FROM People"),
            TCallRows{"5"});
  // The caller's variable of the same name stays as it was.
  EXPECT_EQ(Q("DECLARE v INT; DECLARE s INT; SET v = 1; CALL own(0, s); SELECT v FROM People"),
            TCallRows{"1"});
}

TEST_F(nxsqlPSMCalls, ACallInsideACallOfTheSameFunctionKeepsItsOwnVariables) {
  Fill({{0, 10, "zero"}, {1, 20, "one"}, {2, 30, "two"}, {4, 40, "four"}});
  // Each parameter and variable is read after the nested call returns: a
  // nested call that shared its caller's values would leave its own there.
  Create("CREATE FUNCTION tri(x INT) RETURNS INT "
         "RETURN CASE WHEN x <= 0 THEN 0 ELSE tri(x - 1) + x END");
  Create("CREATE FUNCTION hop(x INT) RETURNS INT BEGIN DECLARE v INT DEFAULT 1000; "
         "IF x > 0 THEN SET v = via(x - 1); END IF; RETURN v + x; END");
  Create("CREATE FUNCTION via(y INT) RETURNS INT RETURN hop(y) * 2");
  // Row after row the same call nodes run again, nested and not.
  EXPECT_EQ(Q("SELECT tri(A) FROM People"), (TCallRows{"0", "1", "3", "10"}));
  EXPECT_EQ(Q("SELECT hop(A) FROM People"), (TCallRows{"1000", "2001", "4004", "16026"}));
  EXPECT_EQ(Q("SELECT tri(A) + hop(A) FROM People WHERE tri(A) < hop(A)"),
            (TCallRows{"1000", "2002", "4007", "16036"}));
}

TEST_F(nxsqlPSMCalls, AReturnExpressionAnswersAsTheSameReturnInABody) {
  Fill({{0, 10, "zero"}, {1, 20, "one"}, {2, 30, "two"}, {3, 40, "three"}});
  // A function of a RETURN expression alone (its value read past the layers
  // that only pass it on, after the first call) against the same RETURN in
  // a body, row after row: arguments and results of each kind, NULL, signs,
  // parentheses, constants, nested calls and a call from inside itself
  // through a sub-query. NAME stands for the function.
  struct TCase {
    const char* Param;
    const char* Returns;
    const char* Expression;
    const char* Argument;
  };
  const TCase cases[] = {
      {"INT", "INT", "x", "A"},
      {"INT", "INT", "CASE WHEN x < 2 THEN 0 ELSE 1 END", "A"},
      {"INT", "INT", "CASE WHEN x < 2 THEN x END", "A"},
      {"INT", "INT", "- x", "A"},
      {"INT", "INT", "(x)", "A"},
      {"INT", "INT", "((x))", "A"},
      {"INT", "INT", "x * 2 + 1", "A"},
      {"INT", "INT", "MOD(x, 2)", "A"},
      {"INT", "INT", "7", "A"},
      {"INT", "INT", "x", "NULLIF(A, 2)"},
      {"INT", "INT", "COALESCE(x, 5)", "NULLIF(A, 2)"},
      {"INT", "INT", "x + 1", "NAME(NAME(A))"},
      {"INT", "INT", "CASE WHEN x <= 0 THEN 0 ELSE NAME(x - 1) + x END", "A"},
      {"INT", "INT", "CASE WHEN x < 2 THEN 0 ELSE x END",
       "A + (SELECT NAME(B) FROM People WHERE A = 1)"},
      {"FLOAT", "FLOAT", "x", "A + 0.5"},
      {"FLOAT", "FLOAT", "CASE WHEN x > 1 THEN x / 2 ELSE 0.25 END", "A + 0.5"},
      {"FLOAT", "FLOAT", "- x", "A + 0.5"},
      {"VARCHAR(10)", "VARCHAR(10)", "x", "Name"},
      {"VARCHAR(10)", "VARCHAR(20)", "UPPER(x) || '!'", "Name"},
      {"VARCHAR(10)", "VARCHAR(10)", "NULLIF(x, 'two')", "Name"},
      {"CHAR(8)", "CHAR(8)", "x", "Name"},
      {"DATE", "DATE", "x", "DATE '2020-01-02'"},
      {"DATE", "DATE", "CASE WHEN 1 = 1 THEN x END", "DATE '2020-01-02'"},
      {"DATE", "VARCHAR(20)", "CAST(x AS VARCHAR(20))", "DATE '2020-01-02'"},
  };
  const auto named = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
    return text;
  };
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Expression) + " of " + c.Argument);
    const std::string bare = "bare" + std::to_string(n), body = "body" + std::to_string(n);
    ++n;
    const std::string head = "(x " + std::string(c.Param) + ") RETURNS " + c.Returns;
    Create("CREATE FUNCTION " + bare + head + " RETURN " + named(c.Expression, bare));
    Create("CREATE FUNCTION " + body + head + " BEGIN RETURN " + named(c.Expression, body) +
           "; END");
    const auto query = [&](const std::string& name) {
      // Each row's call twice: the second runs past the bound layers.
      return Q("SELECT A, " + name + "(" + named(c.Argument, name) + "), " + name + "(" +
               named(c.Argument, name) + ") FROM People");
    };
    const TCallRows rows = query(bare);
    EXPECT_EQ(rows, query(body));
    EXPECT_EQ(rows.size(), 4u);
  }
  // A few answers written out.
  EXPECT_EQ(Q("SELECT bare1(A), bare3(A), bare12(A) FROM People WHERE A = 3"),
            TCallRows{"1|-3|6"});
  EXPECT_EQ(Q("SELECT A + (SELECT B FROM People WHERE A = 1), (SELECT bare0(B) FROM People "
              "WHERE A = 1), A + (SELECT bare0(B) FROM People WHERE A = 1) FROM People WHERE A = 3"),
            TCallRows{"23|20|23"});
  EXPECT_EQ(Q("SELECT bare9(NULLIF(A, 2)), bare10(NULLIF(A, 2)), bare18(Name) FROM People "
              "WHERE A = 2"),
            TCallRows{"NULL|5|TWO!"});
  // The call inside its own argument: f(20) is 20, f(23) is 23.
  EXPECT_EQ(Q("SELECT bare13(A + (SELECT bare13(B) FROM People WHERE A = 1)), body13(A + "
              "(SELECT body13(B) FROM People WHERE A = 1)) FROM People WHERE A = 3"),
            TCallRows{"23|23"});
}

TEST_F(nxsqlPSMCalls, ACallInsideItsOwnArgumentThroughASubQueryAnswersItsOwnValue) {
  Fill({{0, 10, "zero"}, {1, 20, "one"}, {2, 30, "two"}, {3, 40, "three"}});
  // The sub-query's call of the same function ends before the outer call
  // starts, or runs inside it: either leaves its variables and its
  // evaluated CASE behind for the other to misread (f(20) taken for f(3)
  // answers 3 instead of 23).
  for (const char* text : {
           "CREATE FUNCTION f(x INT) RETURNS INT RETURN CASE WHEN x < 2 THEN 0 ELSE x END",
           "CREATE FUNCTION fb(x INT) RETURNS INT BEGIN RETURN CASE WHEN x < 2 THEN 0 ELSE x "
           "END; END",
           "CREATE FUNCTION fs(x INT) RETURNS INT BEGIN DECLARE t INT; SET t = CASE WHEN x < 2 "
           "THEN 0 ELSE x END; RETURN t; END",
           "CREATE FUNCTION simple(x INT) RETURNS INT RETURN CASE x WHEN 1 THEN 0 ELSE x END",
           "CREATE FUNCTION whens(x INT) RETURNS INT RETURN CASE WHEN x < 2 THEN 0 WHEN x < 5 "
           "THEN x ELSE x + 0 END",
           "CREATE FUNCTION noelse(x INT) RETURNS INT RETURN CASE WHEN x >= 2 THEN x END",
           "CREATE FUNCTION plus(x INT) RETURNS INT RETURN 1 + CASE WHEN x < 2 THEN 0 ELSE x END",
           "CREATE FUNCTION least2(x INT, y INT) RETURNS INT RETURN CASE WHEN x < y THEN x ELSE "
           "y END",
           "CREATE FUNCTION tri(x INT) RETURNS INT RETURN CASE WHEN x <= 0 THEN 0 ELSE "
           "tri(x - 1) + x END",
           "CREATE FUNCTION via(x INT) RETURNS INT READS SQL DATA RETURN f(x + (SELECT f(B) "
           "FROM People WHERE A = 1))",
           "CREATE FUNCTION down(x INT) RETURNS INT READS SQL DATA RETURN CASE WHEN x < 2 THEN "
           "0 ELSE x + (SELECT down(A) FROM People WHERE A = x - 2) END",
           "CREATE FUNCTION deeper(x INT) RETURNS INT READS SQL DATA RETURN CASE WHEN x < 2 "
           "THEN 0 ELSE deeper(x - 1 + (SELECT deeper(A) FROM People WHERE A = 1)) + x END",
           "CREATE PROCEDURE setter(IN x INT, OUT r INT) READS SQL DATA BEGIN SET r = f(x + "
           "(SELECT f(B) FROM People WHERE A = 1)); END",
           "CREATE PROCEDURE twice(IN x INT, OUT r INT) READS SQL DATA BEGIN SET r = CASE WHEN "
           "x < 2 THEN 0 ELSE x END; SET r = r + (SELECT f(B) FROM People WHERE A = 1); END",
       })
    Create(text);
  const struct {
    const char* Query;
    TCallRows Rows;
  } cases[] = {
      {"SELECT f(A + (SELECT f(B) FROM People WHERE A = 1)) FROM People WHERE A = 3", {"23"}},
      {"SELECT f(A + (SELECT f(B) FROM People WHERE A = 1)) FROM People",
       {"20", "21", "22", "23"}},
      {"SELECT f((SELECT f(B) FROM People WHERE A = 1) + A) FROM People WHERE A = 3", {"23"}},
      {"SELECT f(f(A) + (SELECT f(B) FROM People WHERE A = 1)) FROM People",
       {"20", "20", "22", "23"}},
      {"SELECT f(A + (SELECT f(f(B)) FROM People WHERE A = 1)) FROM People WHERE A = 3", {"23"}},
      {"SELECT f(A + (SELECT f(B) FROM People AS q WHERE q.A = p.A)) FROM People AS p",
       {"10", "21", "32", "43"}},
      {"SELECT A FROM People WHERE f(A + (SELECT f(B) FROM People WHERE A = 1)) > 21",
       {"2", "3"}},
      {"SELECT fb(A + (SELECT fb(B) FROM People WHERE A = 1)) FROM People WHERE A = 3", {"23"}},
      {"SELECT fs(A + (SELECT fs(B) FROM People WHERE A = 1)) FROM People WHERE A = 3", {"23"}},
      {"SELECT simple(A + (SELECT simple(B) FROM People WHERE A = 1)) FROM People WHERE A = 3",
       {"23"}},
      {"SELECT whens(A + (SELECT whens(B) FROM People WHERE A = 1)) FROM People WHERE A = 3",
       {"23"}},
      {"SELECT noelse(A + (SELECT noelse(B) FROM People WHERE A = 1)) FROM People WHERE A = 3",
       {"23"}},
      {"SELECT noelse(A + (SELECT noelse(B) FROM People WHERE A = 9)) FROM People WHERE A = 3",
       {"NULL"}},
      {"SELECT plus(A + (SELECT plus(B) FROM People WHERE A = 1)) FROM People WHERE A = 3",
       {"25"}},
      {"SELECT least2(A + (SELECT least2(B, 100) FROM People WHERE A = 1), 100) FROM People "
       "WHERE A = 3",
       {"23"}},
      {"SELECT least2(100, A + (SELECT least2(B, 100) FROM People WHERE A = 1)) FROM People "
       "WHERE A = 3",
       {"23"}},
      {"SELECT least2(A, A + (SELECT least2(B, A) FROM People WHERE A = 1)) FROM People",
       {"0", "1", "2", "3"}},
      {"SELECT tri(A + (SELECT tri(A + 1) FROM People WHERE A = 1)) FROM People",
       {"6", "10", "15", "21"}},
      {"SELECT via(A) FROM People", {"20", "21", "22", "23"}},
      {"SELECT via(A + (SELECT via(B) FROM People WHERE A = 1)) FROM People WHERE A = 3",
       {"63"}},
      {"SELECT down(A), deeper(A) FROM People", {"0|0", "0|0", "2|2", "3|5"}},
      {"DECLARE r INT; DECLARE s INT; CALL setter(3, r); CALL setter(2, s); SELECT r, s FROM "
       "People WHERE A = 3",
       {"23|22"}},
      {"DECLARE r INT; CALL twice(3, r); SELECT r FROM People WHERE A = 3", {"23"}},
      {"DECLARE r INT; SET r = 3; SET r = f(r + (SELECT f(B) FROM People WHERE A = 1)); "
       "SELECT r FROM People WHERE A = 3",
       {"23"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(Q(c.Query), c.Rows);
  }
}

TEST_F(nxsqlPSMCalls, ACallStartsWithEachVariableAtItsDefaultOrNull) {
  Fill({{0, 10, "zero"}, {1, 20, "one"}, {2, 30, "two"}, {3, 40, "three"}});
  // The call of row 1 changes every variable; the calls after it start
  // again from the defaults (and NULL where there is none) in the context
  // the routine kept.
  Create("CREATE FUNCTION fresh(x INT) RETURNS VARCHAR(40) BEGIN DECLARE d INT DEFAULT 5; "
         "DECLARE u INT; DECLARE t VARCHAR(10) DEFAULT 'a'; DECLARE w VARCHAR(10); "
         "IF x = 1 THEN SET d = 0; SET u = 9; SET t = 'b'; SET w = 'c'; END IF; "
         "RETURN CAST(d AS VARCHAR(5)) || '/' || COALESCE(CAST(u AS VARCHAR(5)), '-') || '/' || "
         "t || '/' || COALESCE(w, '-'); END");
  EXPECT_EQ(Q("SELECT fresh(A) FROM People"),
            (TCallRows{"5/-/a/-", "0/9/b/c", "5/-/a/-", "5/-/a/-"}));
}

TEST_F(nxsqlPSMCalls, ACallThatFailsLeavesTheCallsAfterItSound) {
  Fill({{0, 10, "zero"}});
  // The same call nodes run pass after pass, as a value and as a number
  // operand; the pass of i = 2 fails inside the calls (the argument bound,
  // a text held, a nested call open). No level stays counted and each
  // call after starts from its defaults.
  Create("CREATE FUNCTION inv(x INT) RETURNS INT "
         "RETURN CASE WHEN 10 / (x - 2) > 3 THEN 1 ELSE 0 END");
  Create("CREATE FUNCTION held(x INT) RETURNS VARCHAR(20) BEGIN DECLARE t VARCHAR(10) "
         "DEFAULT 'a'; SET t = t || CAST(x AS VARCHAR(5)); "
         "RETURN t || CAST(inv(x) AS VARCHAR(5)); END");
  EXPECT_EQ(Q("DECLARE i INT DEFAULT 0; DECLARE n INT DEFAULT 0; "
              "DECLARE r VARCHAR(100) DEFAULT ''; WHILE i < 5 DO "
              "TRY SET r = r || '/' || held(i); CATCH TRUE SET r = r || '/x'; END; "
              "TRY SET n = n + inv(i) * 10; CATCH TRUE SET n = n + 100; END; "
              "SET i = i + 1; END WHILE; SELECT r, n FROM People"),
            TCallRows{"/a00/a10/x/a31/a41|120"});
  EXPECT_EQ(nxSqlRoutineNestingDepth(), 0);
}

TEST_F(nxsqlPSMCalls, ArgumentsReachTheirParametersWhateverTheNamesOrder) {
  Fill({{1, 10, "one"}, {2, 20, "two"}, {3, 30, "three"}});
  // Parameters out of name order, with variables between them by name;
  // each row's call starts from the defaults again.
  Create("CREATE FUNCTION mix(zed INT, Alpha INT, mid VARCHAR(20)) RETURNS VARCHAR(40) BEGIN "
         "DECLARE beta INT DEFAULT 7; DECLARE yak VARCHAR(30) DEFAULT 'y'; SET beta = beta + zed; "
         "SET yak = yak || mid; RETURN CAST(zed AS VARCHAR(5)) || '/' || CAST(Alpha AS VARCHAR(5)) "
         "|| '/' || yak || '/' || CAST(beta AS VARCHAR(5)); END");
  EXPECT_EQ(Q("SELECT mix(A, B, Name) FROM People"),
            (TCallRows{"1/10/yone/8", "2/20/ytwo/9", "3/30/ythree/10"}));
  EXPECT_EQ(Q("SELECT mix(B, A, mix(A, A, Name)) FROM People WHERE A = 2"),
            TCallRows{"20/2/y2/2/ytwo/9/27"});
}

TEST_F(nxsqlPSMCalls, LogMessagesAndReturns) {
  Fill({{1, 10, "one"}});
  Create("CREATE PROCEDURE talk(a INT) BEGIN LOGMESSAGE('inside', a); END");
  TnxAbstractStatement* statement = Prepared(u"#L+ CALL talk(7)");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  EXPECT_EQ(Execute(statement), 0);
  EXPECT_NE(Bytes(Reply).find("inside, 7"), std::string::npos);
  nxFreeServerObject(statement);

  Create("CREATE PROCEDURE back(a INT) BEGIN RETURN; END");
  EXPECT_NE(Failure("CALL back(1)").find("Calling RETURN from a procedure is not allowed"),
            std::string::npos);
  Create("CREATE FUNCTION tried(a INT) RETURNS INT BEGIN TRY RETURN 1; CATCH FALSE END; END");
  EXPECT_NE(Q("SELECT tried(1) FROM People")[0].find(
                "Calling RETURN from within a TRY..CATCH..END block is not supported"),
            std::string::npos);
  Create("CREATE FUNCTION none(a INT) RETURNS INT BEGIN RETURN NULL; END");
  Create("CREATE FUNCTION early(a INT) RETURNS INT BEGIN IF a > 0 THEN RETURN a * 10; END IF; "
         "RETURN -1; END");
  EXPECT_EQ(Q("SELECT none(1), early(2), early(0) FROM People"), TCallRows{"NULL|20|-1"});
  // A function without a body cannot run.
  Create("CREATE FUNCTION outside(a INT) RETURNS INT EXTERNAL NAME x.y.z");
  EXPECT_NE(Q("SELECT outside(1) FROM People")[0].find("Invalid function call"),
            std::string::npos);
}

TEST_F(nxsqlPSMCalls, TableValuedFunctionsSeeTheirArguments) {
  Fill({{1, 10, "one"}, {2, 20, "two"}, {3, 30, "three"}});
  Create("CREATE FUNCTION above(lim INT) RETURNS TABLE READS SQL DATA RETURN "
         "SELECT A, Name FROM People WHERE A > lim");
  TCallRows two = Q("SELECT t.Name FROM TABLE(above(1)) AS t");
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (TCallRows{"three", "two"}));
  EXPECT_EQ(Q("DECLARE k INT; SET k = 2; SELECT t.Name FROM TABLE(above(k)) AS t"),
            TCallRows{"three"});
  EXPECT_EQ(Q("TABLE(above(2))"), TCallRows{"3|three"});
  // Inside a value only a marker of the run is left: its cursor is gone.
  EXPECT_EQ(Q("SELECT COUNT(*) FROM People WHERE above(0) LIKE '$$ENCAPSULATED$$CURSOR%' "
              "AND CHAR_LENGTH(above(0)) = 30"),
            TCallRows{"3"});
  EXPECT_EQ(Q("above(2)"), TCallRows{"3|three"});
  // Each run reads the function again.
  EXPECT_EQ(Q("DECLARE k INT; DECLARE n INT; SET k = 0; SET n = 0; "
              "WHILE k < 2 DO SELECT COUNT(*) INTO #c FROM TABLE(above(k)) AS t; "
              "SET k = k + 1; END WHILE; SELECT * FROM #c"),
            TCallRows{"2"});
}

TEST_F(nxsqlPSMCalls, ATableFunctionProxyFreedElsewhereIsForgotten) {
  Fill({{1, 10, "one"}, {2, 20, "two"}});
  Create("CREATE FUNCTION several(lim INT) RETURNS TABLE READS SQL DATA RETURN "
         "SELECT A FROM People WHERE A > lim");
  std::unique_ptr<TnxSqlRootNode> node = nxSqlLoadRoutine(Proxy(), "several", false);
  auto& function = dynamic_cast<TnxSqlCREATEFUNC&>(*node);
  function.SetDatabaseProxy(&Proxy());
  TnxSqlContext context(nullptr, Now());
  TnxVariantList arguments(1);
  arguments.SetValue(0, Variant(int32_t(0)));
  TnxSqlTableProxy* first = function.ExecuteTableFunction(&context, &arguments);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetRecordCount(), 2);
  EXPECT_EQ(function.ResultProxy(), first);
  delete first;  // freed elsewhere: the node forgets it
  EXPECT_EQ(function.ResultProxy(), nullptr);
  arguments.SetValue(0, Variant(int32_t(1)));
  TnxSqlTableProxy* second = function.ExecuteTableFunction(&context, &arguments);
  EXPECT_EQ(second->GetRecordCount(), 1);
  // Still the node's own: freed with it.
  node.reset();
}

TEST_F(nxsqlPSMCalls, VariablesAsNumbersAnswerAsTheirValuesWhateverTheyHold) {
  // A variable declared INT holds whatever was SET: NULL, integers of both
  // sizes, doubles, text, a date. Each condition and value over it answers
  // (or fails) alike with numbers read in place and through Variants, in a
  // call, in the calls it nests and in the caller's comparison.
  for (int32_t a = 0; a <= 9; ++a) Fill({{a, 0, std::to_string(a)}});
  const char* const setters =
      "IF w = 1 THEN SET v = 7; END IF; IF w = 2 THEN SET v = -3; END IF; "
      "IF w = 3 THEN SET v = 2.5; END IF; IF w = 4 THEN SET v = 5000000000; END IF; "
      "IF w = 5 THEN SET v = '7'; END IF; IF w = 6 THEN SET v = 'abc'; END IF; "
      "IF w = 7 THEN SET v = DATE '2020-01-02'; END IF; IF w = 8 THEN SET v = 7.0; END IF; "
      "IF w = 9 THEN SET v = 7; SET v = NULL; END IF; ";
  const std::vector<std::string> conditions = {
      "v < 5",
      "v = 7",
      "5 <> v",
      "v BETWEEN -3 AND 2.5",
      "v NOT BETWEEN w AND 6",
      "v + 1 > 3",
      "- v >= 3",
      "v * v > 10",
      "v = w + 6",
      "CASE WHEN v > 0 THEN v ELSE 0 END < 3",
      "v / 2 > 1",
      "w / v < 1",
      "MOD(v, 4) = 3",
      "MOD(w * 7, v) <> 1",
  };
  const auto truth = [](const std::string& condition) {
    return "CASE WHEN " + condition + " THEN 1 WHEN NOT (" + condition + ") THEN 0 END";
  };
  std::vector<std::string> results;
  for (const std::string& condition : conditions) results.push_back(truth(condition));
  // Each level sets its own v and reads it after the nested call.
  results.push_back("CASE WHEN w > 0 THEN NAME(w - 1) * 3 ELSE 0 END + " + truth("v < 5"));
  // Sums, differences and products as values.
  // Sums, differences, products, quotients and MOD as values.
  for (const char* value : {"v + 1", "v * 2 - w", "- v * v + 0.5", "w * v * 1000000000", "v / 2",
                            "w / v", "- v / 4 * 3", "v * 2 / w", "MOD(v, 4)", "- MOD(w * 7, v)"})
    results.push_back("CAST(" + std::string(value) + " AS VARCHAR(60))");
  // The value itself, compared by the caller.
  results.push_back("v");
  results.push_back("MOD(w, v)");

  const auto named = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
    return text;
  };
  // The rows of the text with NAME standing for the function, through
  // Variants (named "variants") or in place (named "inplace"); messages
  // name the function, so the answers name it NAME again.
  const auto answer = [&](const std::string& text, bool inPlace, const std::string& function) {
    nxSqlSetNumbersInPlace(inPlace);
    TCallRows rows = Q(named(text, function));
    nxSqlSetNumbersInPlace(true);
    for (std::string& row : rows)
      for (size_t at; (at = row.find(function)) != std::string::npos;)
        row.replace(at, function.size(), "NAME");
    return rows;
  };
  // Text, a date: the rows that raise, one by one; all the others at once.
  const std::vector<std::string> rowSets = {"A NOT BETWEEN 5 AND 7", "A = 5", "A = 6", "A = 7"};
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(results[i]);
    const std::string inPlace = "inplace" + std::to_string(i);
    const std::string viaVariants = "variants" + std::to_string(i);
    for (const std::string& function : {inPlace, viaVariants}) {
      const char* const returns = results[i].find("CAST") == 0 ? "VARCHAR(60)" : "INT";
      Create("CREATE FUNCTION " + function + "(w INT) RETURNS " + returns +
             " BEGIN DECLARE v INT; " + setters + "RETURN " + named(results[i], function) +
             "; END");
    }
    std::vector<std::string> queries;
    for (const std::string& rows : rowSets)
      queries.push_back("SELECT A, NAME(A) FROM People WHERE " + rows);
    if (results[i] == "v" || results[i] == "MOD(w, v)")
      for (const char* compared : {" = 7", " < 5", " <> 2.5"})
        for (const std::string& rows : rowSets)
          queries.push_back("SELECT Name FROM People WHERE " + rows + " AND NAME(A)" + compared);
    for (const std::string& query : queries)
      EXPECT_EQ(answer(query, true, inPlace), answer(query, false, viaVariants)) << query;
  }
  EXPECT_EQ(Q("SELECT inplace0(2), inplace0(1), inplace0(0) FROM People WHERE A = 0"),
            TCallRows{"1|0|NULL"});
}

TEST_F(nxsqlPSMCalls, StoredFunctionsAsNumberOperandsAnswerAsThroughVariants) {
  Fill({{0, 10, "zero"}, {1, 20, "one"}, {2, 30, "two"}, {3, 40, "three"}, {4, 50, "four"},
        {5, 60, "five"}});
  // A function of a RETURN expression read as a number by its caller's
  // comparison, BETWEEN, sum or aggregate, row after row (the first call
  // binds, the next ones run past the Variant), against the same with
  // numbers through Variants. Arguments of each kind and NULL, results of
  // each kind, no ELSE, results a number only for some calls, a RETURN that
  // raises, nested calls and a call inside its own argument through a
  // sub-query. NAME stands for the function.
  struct TCase {
    const char* Head;
    const char* Expression;
    std::vector<const char*> Arguments;
  };
  const std::vector<const char*> ints = {"A", "NULLIF(A, 2)", "A + 0.5", "'3'",
                                         "CAST(A AS VARCHAR(5))"};
  const TCase cases[] = {
      {"(x INT) RETURNS INT", "CASE WHEN x < 3 THEN 0 ELSE 1 END", ints},
      {"(x INT) RETURNS INT", "CASE WHEN x < 3 THEN 0 END", ints},
      {"(x INT) RETURNS INT", "CASE WHEN x < 2 THEN 1 WHEN x < 4 THEN 2 ELSE 3 END", ints},
      {"(x INT) RETURNS INT", "CASE WHEN x IS NULL THEN 9 ELSE 0 END", ints},
      {"(x INT) RETURNS INT RETURNS NULL ON NULL INPUT", "CASE WHEN x < 3 THEN 0 ELSE 1 END",
       ints},
      {"(x INT) RETURNS FLOAT", "CASE WHEN x < 3 THEN 0.5 ELSE -1.5 END", ints},
      {"(x INT) RETURNS FLOAT", "CASE WHEN x < 3 THEN 1.5 ELSE 2 END", ints},
      {"(x INT) RETURNS BIGINT", "CASE WHEN x > 2 THEN 5000000000 ELSE -5000000000 END", ints},
      {"(x INT) RETURNS INT", "- CASE WHEN x < 3 THEN 1 ELSE 2 END", ints},
      {"(x INT) RETURNS INT", "CASE WHEN x < 3 THEN CASE WHEN x < 1 THEN 5 END ELSE 1 END", ints},
      {"(x INT) RETURNS INT", "CASE WHEN x < 3 THEN x ELSE 1 END", ints},
      {"(x INT) RETURNS INT", "CASE WHEN 1 / (x - x) > 0 THEN 0 ELSE 1 END", {"A"}},
      {"(x INT) RETURNS INT", "CASE WHEN x <= 0 THEN 0 ELSE NAME(x - 1) + 1 END", {"A"}},
      {"(x INT) RETURNS INT", "CASE WHEN x < 3 THEN 0 ELSE 1 END",
       {"NAME(A)", "NAME(A) + A", "A + (SELECT NAME(B) FROM People WHERE A = 1) - 20"}},
      {"(x INT, y INT) RETURNS INT", "CASE WHEN x < y THEN 0 ELSE 1 END",
       {"A, 3", "3, A", "A, NULL", "CAST(A AS VARCHAR(5)), A", "NULLIF(A, 2), CAST(A AS CHAR(3))"}},
      {"(x VARCHAR(10)) RETURNS INT", "CASE WHEN x < 'p' THEN 0 ELSE 1 END",
       {"Name", "NULLIF(Name, 'two')"}},
      {"(x DATE) RETURNS INT", "CASE WHEN x < DATE '2020-01-02' THEN 0 ELSE 1 END",
       {"CASE WHEN A < 2 THEN DATE '2020-01-01' ELSE DATE '2020-01-03' END"}},
      {"(x INT) RETURNS VARCHAR(5)", "CASE WHEN x < 3 THEN '0' ELSE '1' END", {"A"}},
      {"(x INT) RETURNS INT", "CASE WHEN NOT x < 3 THEN 0 WHEN x BETWEEN 1 AND 2 THEN 1 END", ints},
      {"(x INT) RETURNS INT", "CASE WHEN x > 0 AND x < 3 THEN 0 WHEN 1 = 1 THEN x END", ints},
  };
  const std::vector<std::string> conditions = {
      "CALL = 0", "CALL < 1.5", "0 <> CALL", "CALL BETWEEN 0 AND 1", "CALL + 1 > 1",
      "- CALL < 0", "CALL = CALL", "CALL IS NULL",
  };
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expression);
    // Names of one length: messages give positions.
    const std::string inPlace = "inplace" + std::to_string(n);
    const std::string viaVariants = "variant" + std::to_string(n);
    ++n;
    CreateNamed(c.Head, c.Expression, {inPlace, viaVariants});
    const bool text = std::string(c.Head).find("VARCHAR(5)") != std::string::npos;
    for (const char* argument : c.Arguments) {
      const std::string call = "NAME(" + std::string(argument) + ")";
      std::vector<std::string> queries;
      for (const std::string& condition : conditions)
        if (!text || condition.find('+') == std::string::npos)
          queries.push_back("SELECT A FROM People WHERE " + Replaced(condition, "CALL", call));
      if (!text)
        queries.push_back("SELECT SUM(" + call + "), COUNT(" + call + "), MIN(" + call +
                          ") FROM People");
      for (const std::string& query : queries)
        EXPECT_EQ(NamedAnswer(query, true, inPlace), NamedAnswer(query, false, viaVariants))
            << query;
    }
  }
  // A few answers written out.
  EXPECT_EQ(Q("SELECT A FROM People WHERE inplace0(A) = 0"), (TCallRows{"0", "1", "2"}));
  EXPECT_EQ(Q("SELECT A FROM People WHERE inplace1(A) IS NULL"), (TCallRows{"3", "4", "5"}));
  EXPECT_EQ(Q("SELECT SUM(inplace5(A)) FROM People"), TCallRows{"-3"});
  EXPECT_EQ(Q("SELECT A FROM People WHERE inplace4(NULLIF(A, 2)) = 0"), (TCallRows{"0", "1"}));
  // A call whose argument holds a call of the same function, each level
  // its own arguments: g(x, y) = g(x - 1, g(x - 1, y) + 1), g(0, y) = y,
  // so g(x, 0) = 2^x - 1.
  Create("CREATE FUNCTION g(x INT, y INT) RETURNS INT RETURN CASE WHEN x <= 0 THEN y ELSE "
         "g(x - 1, g(x - 1, y) + 1) END");
  EXPECT_EQ(Q("SELECT A, g(A, 0) FROM People WHERE g(A, 0) < 20"),
            (TCallRows{"0|0", "1|1", "2|3", "3|7", "4|15"}));
}

TEST_F(nxsqlPSMCalls, FunctionsOfStoredNumberColumnsAnswerAsThroughVariants) {
  // Calls whose arguments are stored columns of every number kind, NULL
  // and the extremes among them, read where the row keeps them and handed
  // to the function as numbers, against the same through Variants: row
  // after row, in a condition and as an aggregate's operand, the variable
  // holding each kind as its column gives it (a BIGINT past 32 bits, a
  // DWORD past 31, a FLOAT), two columns at once, NULL input, a CASE whose
  // WHEN compares the variable with a constant either way round, and calls
  // that nest and recurse.
  Ran(u"CREATE TABLE Nums (k INTEGER, y BYTE, w WORD, u DWORD, h SHORTINT, sm SMALLINT, "
      u"b BIGINT, f FLOAT, d DOUBLE PRECISION, m MONEY)");
  Ran(u"INSERT INTO Nums VALUES "
      u"(7, 200, 65535, 4294967295, -128, -32768, 9223372036854775807, 0.5, -1.25, 2.5), "
      u"(-2, 1, 1, 2147483648, 127, 32767, 1, -0.25, 3.0, NULL), "
      u"(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      u"(3, 3, 3, 3, 3, 3, 5000000000, 3.0, 3.5, 3), "
      u"(0, 0, 0, 5, 0, 0, -9223372036854775807, 1.5, 0.0, 1.25)");
  struct TCase {
    const char* Head;
    const char* Expression;
  };
  const TCase cases[] = {
      {"(x DOUBLE PRECISION) RETURNS INT", "CASE WHEN x < 3 THEN 0 ELSE 1 END"},
      {"(x DOUBLE PRECISION) RETURNS INT", "CASE WHEN 3 > x THEN 0 WHEN x = 3 THEN 1 END"},
      {"(x DOUBLE PRECISION) RETURNS INT", "CASE WHEN NOT x >= 3 THEN 0 ELSE 1 END"},
      {"(x DOUBLE PRECISION) RETURNS INT", "CASE WHEN x <> 3.0 THEN 0 ELSE 1 END"},
      {"(x DOUBLE PRECISION) RETURNS INT", "CASE WHEN x IS NULL THEN 9 ELSE 0 END"},
      {"(x DOUBLE PRECISION) RETURNS INT RETURNS NULL ON NULL INPUT",
       "CASE WHEN x < 3 THEN 0 ELSE 1 END"},
      {"(x DOUBLE PRECISION) RETURNS DOUBLE PRECISION", "CASE WHEN x < 3 THEN x ELSE x * 2 END"},
      {"(x BIGINT) RETURNS BIGINT", "CASE WHEN x > 4000000000 THEN x - 1 ELSE x + 1 END"},
      {"(x DOUBLE PRECISION) RETURNS INT",
       "CASE WHEN x <= 0 THEN 0 WHEN x > 5 THEN 5 ELSE NAME(x - 1) + 1 END"},
      {"(x BIGINT) RETURNS INT", "CASE WHEN x < 3 THEN 0 ELSE 1 END"},
  };
  const std::vector<const char*> columns = {"k", "y", "w", "u", "h", "sm", "b", "f", "d", "m"};
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expression);
    const std::string inPlace = "stored" + std::to_string(n);
    const std::string viaVariants = "varied" + std::to_string(n);
    ++n;
    CreateNamed(c.Head, c.Expression, {inPlace, viaVariants});
    for (const char* column : columns) {
      const std::string call = "NAME(" + std::string(column) + ")";
      for (const std::string& query :
           {"SELECT k FROM Nums WHERE " + call + " = 0",
            "SELECT k FROM Nums WHERE " + call + " > 0 OR " + call + " IS NULL",
            "SELECT COUNT(*), SUM(" + call + "), MIN(" + call + ") FROM Nums",
            "SELECT k FROM Nums WHERE NAME(" + call + ") < 2"})
        EXPECT_EQ(NamedAnswer(query, true, inPlace), NamedAnswer(query, false, viaVariants))
            << query;
    }
  }
  // Two columns at once, each in its own parameter.
  Create("CREATE FUNCTION lesser(x BIGINT, y DOUBLE PRECISION) RETURNS INT RETURN CASE WHEN x "
         "< y THEN 1 WHEN x > y THEN 2 ELSE 0 END");
  EXPECT_EQ(Q("SELECT k FROM Nums WHERE lesser(k, d) = 2"), TCallRows{"7"});
  // The row of NULLs compares neither way: ELSE.
  EXPECT_EQ(Q("SELECT k FROM Nums WHERE lesser(k, d) = 0"), (TCallRows{"NULL", "0"}));
  EXPECT_EQ(Q("SELECT k FROM Nums WHERE lesser(b, f) = 0"), TCallRows{"NULL"});
  EXPECT_EQ(Q("SELECT k FROM Nums WHERE lesser(y, d) = 1"), (TCallRows{"-2", "3"}));
  // A few answers written out: the BIGINT past 32 bits stays whole, a
  // DWORD past 31 bits stays positive.
  EXPECT_EQ(Q("SELECT k FROM Nums WHERE stored7(b) = 4999999999"), TCallRows{"3"});
  EXPECT_EQ(Q("SELECT k FROM Nums WHERE stored9(u) = 0"), TCallRows{});
  EXPECT_EQ(Q("SELECT k FROM Nums WHERE stored9(w) = 0"), (TCallRows{"-2", "0"}));
  EXPECT_EQ(Q("SELECT COUNT(*) FROM Nums WHERE stored5(k) IS NULL"), TCallRows{"1"});
}

TEST_F(nxsqlPSMCalls, QuotientsAndModuloOfVariablesAnswerAsThroughVariants) {
  Fill({{1, 10, "one"}});
  // i = 7, z = 0, n NULL, d = 2.5, t = '8' (text in an INT variable).
  const char* const declarations =
      "DECLARE i INT DEFAULT 7; DECLARE z INT DEFAULT 0; DECLARE n INT; DECLARE d DOUBLE PRECISION; "
      "DECLARE t INT; DECLARE r VARCHAR(60); SET d = 2.5; SET t = '8'; ";
  const struct {
    const char* Value;
    const char* Answer;
  } cases[] = {
      {"i / 2", "3"},
      {"-i / 2", "-3"},
      {"i / -2", "-3"},
      {"i / 2.0", "3.5"},
      {"i / d", "2.8"},
      {"i * 3 / 2", "10"},
      {"i / n", "NULL"},
      {"n / z", "NULL"},
      {"t / 2", "4"},
      {"MOD(i, 3)", "1"},
      {"MOD(-i, 3)", "-1"},
      {"MOD(i, -3)", "1"},
      {"MOD(-i, -3)", "-1"},
      {"MOD(i, d)", "1"},
      {"MOD(i, n)", "NULL"},
      {"MOD(n, z)", "NULL"},
      {"MOD(t, 5)", "3"},
      {"MOD(i, 1000) + i / 2", "10"},
      {"i / z", "Division by 0.\rOperand source:  z"},
      {"i / (z * 2)", "Division by 0.\rOperand source:  ( z *  2)"},
      {"i / 0.0", "Division by 0.\rOperand source: 0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    const std::string text = std::string(declarations) + "SET r = CAST(" + c.Value +
                             " AS VARCHAR(60)); SELECT r FROM People";
    for (bool inPlace : {true, false}) {
      nxSqlSetNumbersInPlace(inPlace);
      TCallRows rows = Q(text);
      nxSqlSetNumbersInPlace(true);
      ASSERT_EQ(rows.size(), 1u);
      // A message comes wrapped in the statement's own.
      const std::string answer = c.Answer;
      if (answer.starts_with("Division by 0."))
        EXPECT_TRUE(rows[0].starts_with("error: ") && rows[0].find(answer) != std::string::npos)
            << rows[0];
      else
        EXPECT_EQ(rows[0], answer);
    }
  }
  // MOD by zero raises as the function does, whichever path.
  const std::string byZero = std::string(declarations) + "SET r = CAST(MOD(i, z) AS VARCHAR(60)); SELECT r FROM People";
  nxSqlSetNumbersInPlace(false);
  const TCallRows expected = Q(byZero);
  nxSqlSetNumbersInPlace(true);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected[0].rfind("error: ", 0), 0u);
  EXPECT_EQ(Q(byZero), expected);

  // A loop of a procedure: its rows as the benchmark's loop writes them.
  Create("CREATE TABLE Filled (a INT, b INT, c INT)");
  Create("CREATE PROCEDURE fill(IN k INT) MODIFIES SQL DATA BEGIN DECLARE i INT DEFAULT -3; "
         "WHILE i < k DO "
         "INSERT INTO Filled VALUES (i, MOD(i, 2), i / 2); SET i = i + 1; END WHILE; END");
  Create("CALL fill(3)");
  EXPECT_EQ(Q("SELECT a, b, c FROM Filled ORDER BY a"),
            (TCallRows{"-3|-1|-1", "-2|0|-1", "-1|-1|0", "0|0|0", "1|1|0", "2|0|1"}));
}

TEST_F(nxsqlPSMCalls, APreparedScriptRunAgainReadsItsVariablesAndRowsAfresh) {
  Fill({{1, 10, "one"}, {2, 20, "two"}, {3, 30, "three"}});
  // The same nodes read the script's variables in every pass and every run,
  // and the functions' variables in every call (the kept context of a
  // call that does not nest, a context of its own for each recursive
  // one, a NULL argument). Each run starts from the declared defaults on
  // rows changed in between.
  Create("CREATE FUNCTION step(x INT) RETURNS INT RETURN CASE WHEN x < 2 THEN x ELSE x * 10 END");
  Create("CREATE FUNCTION depth(x INT) RETURNS INT "
         "RETURN CASE WHEN x <= 0 THEN 0 ELSE depth(x - 1) + 1 END");
  const std::vector<std::vector<std::string>> answers = RunPreparedTimes(
      u"DECLARE i INT DEFAULT 0; DECLARE s INT DEFAULT 0; DECLARE n INT; "
      u"WHILE i < 4 DO SET s = s + step(i) + depth(i); SET i = i + 1; END WHILE; "
      u"SELECT s, i, COALESCE(step(n), -1), A FROM People WHERE step(A) < 20",
      3, [&](int) { Ran(u"UPDATE People SET A = A - 1"); });
  EXPECT_EQ(answers, (std::vector<std::vector<std::string>>{
                         {"57|4|-1|1"},
                         {"57|4|-1|0", "57|4|-1|1"},
                         {"57|4|-1|-1", "57|4|-1|0", "57|4|-1|1"}}));
}

TEST_F(nxsqlPSMCalls, ARoutineMadeAgainBetweenCallsAnswersWithItsNewVariables) {
  Fill({{1, 10, "one"}, {2, 20, "two"}, {3, 30, "three"}});
  Create("CREATE FUNCTION twice(x INT) RETURNS INT RETURN CASE WHEN x < 2 THEN x * 2 ELSE 0 END");
  EXPECT_EQ(Q("SELECT A FROM People WHERE twice(A) = 2"), TCallRows{"1"});
  Ran(u"DROP FUNCTION twice");
  // Other parameter and variables now; a variable named as the caller's
  // column is the variable inside.
  Create("CREATE FUNCTION twice(y INT) RETURNS INT BEGIN DECLARE x INT DEFAULT 1; "
         "DECLARE A INT DEFAULT 100; RETURN CASE WHEN y > x THEN y * 2 + A ELSE 0 END; END");
  EXPECT_EQ(Q("SELECT A FROM People WHERE twice(A) = 104"), TCallRows{"2"});
  EXPECT_EQ(Q("SELECT A, twice(A) FROM People WHERE twice(A) < 200"),
            (TCallRows{"1|0", "2|104", "3|106"}));
}

TEST_F(nxsqlPSMCalls, ADamagedRoutineIsNamedAtTheCall) {
  Fill({{1, 10, "one"}});
  Create("CREATE PROCEDURE broken(a INT) BEGIN SET a = 1; END");
  Create("CREATE FUNCTION brokenf(a INT) RETURNS INT RETURN a");
  for (const auto kind : {TnxSqlPSMKind::Procedure, TnxSqlPSMKind::Function}) {
    const std::string name = kind == TnxSqlPSMKind::Procedure ? "broken" : "brokenf";
    std::string whole;
    {
      TnxSqlPSMLock lock(&Dictionary());
      whole = Bytes(*Dictionary().Load(kind, name));
      Dictionary().Delete(kind, name);
      auto stream = Dictionary().AddBegin(kind, name);
      stream->Write(whole.data(), int64_t(whole.size() / 2));
      Dictionary().AddEnd(kind, name, u"", u"", std::move(stream));
    }
  }
  EXPECT_NE(Failure("CALL broken(1)").find("Procedure broken cannot be read: "), std::string::npos)
      << Failure("CALL broken(1)");
  EXPECT_NE(Q("SELECT brokenf(1) FROM People")[0].find("Function brokenf cannot be read: "),
            std::string::npos)
      << Q("SELECT brokenf(1) FROM People")[0];
}

// A LIKE prefix held in a variable keys its index search afresh on each
// pass of a loop, whatever statement runs it: a key value or a decision
// kept from the first pass would find the first prefix's rows again, or
// take the second pass's prefix range ('t') for the whole of its LIKE
// ('t%e').
TEST_F(nxsqlPSMCalls, AVariableLikePrefixKeysEachPassOfALoop) {
  Create("CREATE TABLE lk (id INT PRIMARY KEY, nm VARCHAR(10))");
  Create("CREATE INDEX lk_nm ON lk (nm)");
  Create("CREATE TABLE hits (id INT)");
  Create("INSERT INTO lk VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')");
  const auto looped = [&](const std::string& body, const std::string& after) {
    return Q("DECLARE p VARCHAR(10) DEFAULT 'o%'; DECLARE r VARCHAR(100) DEFAULT ''; "
             "DECLARE i INT DEFAULT 0; WHILE i < 3 DO " + body +
             "; IF i = 0 THEN SET p = 't%e'; ELSE SET p = 'f%'; END IF; SET i = i + 1; "
             "END WHILE; " + after);
  };
  EXPECT_EQ(looped("SET r = r || '/' || CAST((SELECT COUNT(*) FROM lk WHERE nm LIKE p) AS "
                   "VARCHAR(5))",
                   "SELECT r FROM lk WHERE id = 1"),
            TCallRows{"/1/1/1"});
  EXPECT_EQ(looped("INSERT INTO hits SELECT id FROM lk WHERE nm LIKE p",
                   "SELECT COUNT(*), SUM(id) FROM hits"),
            TCallRows{"3|8"});
  EXPECT_EQ(looped("UPDATE lk SET id = id + 10 WHERE nm LIKE p", "SELECT SUM(id) FROM lk"),
            TCallRows{"40"});
}

}  // namespace
}  // namespace nx::test
