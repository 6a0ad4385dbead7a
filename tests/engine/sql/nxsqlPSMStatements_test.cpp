// DECLARE, SET, WHILE, REPEAT, LEAVE, ITERATE and LOGMESSAGE in plain
// scripts run on a real folder, their grammar and their stored forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "DateTime.h"
#include "SqlStatementSupport.h"
#include "SqlTestStreamBytes.h"
#include "nxllStreams.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMStatements.h"
#include "nxsqlParser.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

using TPsmRows = std::vector<std::string>;
using nxsqlPSMWorld = TSqlEngineWorld;

// Each script runs as one piece against the People table, and its last SELECT shows what the
// procedural part did. Nested loops: i = 1 gives 11 and 12 before j = 3 leaves the inner loop,
// then i = 2 gives 21 and 22. A DECLARE met on three passes does not set x back, so x goes 5, 6,
// 7, 8.
TEST_F(nxsqlPSMWorld, ProceduralScriptsGiveTheirRows) {
  // Several cases pin that a variable keeps the kind of its last value and not that of its
  // declared type. An INT variable given 2.5 casts to the text 2.5, while column B takes the same
  // value as 2. Text is cut to its length: with VARCHAR(3), 'ab' || 'ab' is kept as 'aba'.
  const struct {
    const char* Name;
    const char* Script;
    // One string for a row, its columns joined by '|' and a null value written as NULL, so
    // "7|NULL" is a row of two columns.
    TPsmRows Rows;
  } cases[] = {
      {"a DECLAREd counter drives WHILE",
       "DECLARE i INT DEFAULT 0; WHILE i < 3 DO "
       "INSERT INTO People (A, B, Name) VALUES (i, i, 'w'); SET i = i + 1; END WHILE; "
       "SELECT A FROM People ORDER BY A",
       {"0", "1", "2"}},
      {"a sub-query in the WHILE condition is read again each pass",
       "DECLARE i INT DEFAULT 0; WHILE (SELECT COUNT(*) FROM People) < 3 DO SET i = i + 1; "
       "INSERT INTO People (A, B, Name) VALUES (i, i, 'q'); END WHILE; "
       "SELECT COUNT(*) FROM People",
       {"3"}},
      {"so is a derived table inside it",
       "DECLARE i INT DEFAULT 0; WHILE (SELECT COUNT(*) FROM (SELECT A FROM People) AS x) < 2 "
       "DO SET i = i + 1; INSERT INTO People (A, B, Name) VALUES (i, i, 'd'); END WHILE; "
       "SELECT COUNT(*) FROM People",
       {"2"}},
      {"WHILE FALSE never runs its body",
       "INSERT INTO People (A, B, Name) VALUES (9, 9, 'before'); "
       "WHILE FALSE DO INSERT INTO People (A, B, Name) VALUES (1, 1, 'never'); END WHILE; "
       "SELECT Name FROM People",
       {"before"}},
      {"REPEAT ... UNTIL TRUE runs its body once",
       "REPEAT INSERT INTO People (A, B, Name) VALUES (1, 1, 'once'); UNTIL TRUE END REPEAT; "
       "SELECT Name FROM People",
       {"once"}},
      {"REPEAT tests its condition after each pass",
       "DECLARE i INT DEFAULT 5; REPEAT SET i = i + 1; "
       "INSERT INTO People (A, B, Name) VALUES (i, i, 'r'); UNTIL i >= 7 END REPEAT; "
       "SELECT A FROM People ORDER BY A",
       {"6", "7"}},
      {"LEAVE inside an IF ends the IF, the body and the loop",
       "DECLARE i INT DEFAULT 0; WHILE TRUE DO SET i = i + 1; "
       "IF i = 3 THEN LEAVE; END IF; INSERT INTO People (A, B, Name) VALUES (i, i, 'l'); "
       "END WHILE; INSERT INTO People (A, B, Name) VALUES (100, 0, 'after'); "
       "SELECT A FROM People ORDER BY A",
       {"1", "2", "100"}},
      {"ITERATE skips the rest of the pass and tests again",
       "DECLARE i INT DEFAULT 0; WHILE i < 4 DO SET i = i + 1; "
       "IF i = 2 THEN ITERATE; END IF; INSERT INTO People (A, B, Name) VALUES (i, i, 'c'); "
       "END WHILE; SELECT A FROM People ORDER BY A",
       {"1", "3", "4"}},
      {"LEAVE ends only the innermost loop",
       "DECLARE i INT DEFAULT 0; DECLARE j INT DEFAULT 0; WHILE i < 2 DO SET i = i + 1; "
       "SET j = 0; WHILE TRUE DO SET j = j + 1; IF j > 2 THEN LEAVE; END IF; "
       "INSERT INTO People (A, B, Name) VALUES (i * 10 + j, 0, 'n'); END WHILE; END WHILE; "
       "SELECT A FROM People ORDER BY A",
       {"11", "12", "21", "22"}},
      {"a DECLARE inside a loop does not reset its variable",
       "DECLARE n INT DEFAULT 0; WHILE n < 3 DO DECLARE x INT DEFAULT 5; SET x = x + 1; "
       "SET n = n + 1; END WHILE; INSERT INTO People (A, B, Name) VALUES (x, n, 'x'); "
       "SELECT A, B FROM People",
       {"8|3"}},
      {"a variable is known before its DECLARE and a later declaration is ignored",
       "SET v = 4; DECLARE v INT DEFAULT 1; DECLARE v VARCHAR(5) DEFAULT 'a'; "
       "INSERT INTO People (A, B, Name) VALUES (v, 0, 'v'); SELECT A FROM People",
       {"4"}},
      {"DECLARE a, b gives both names the type and the default",
       "DECLARE a, b INT DEFAULT 3; SET a = a + 1; "
       "INSERT INTO People (A, B, Name) VALUES (a, b, 'ab'); SELECT A, B FROM People",
       {"4|3"}},
      {"SET x = DEFAULT gives the declared default again; SET x = NULL clears",
       "DECLARE x INT DEFAULT 7; DECLARE y INT DEFAULT 1; SET x = 1; SET x = DEFAULT; "
       "SET y = NULL; INSERT INTO People (A, B, Name) VALUES (x, y, 'd'); "
       "SELECT A, B FROM People",
       {"7|NULL"}},
      {"each pass's query frees the one before; the last pass's rows come back",
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'p'); DECLARE i INT DEFAULT 0; "
       "WHILE i < 3 DO SET i = i + 1; SELECT i * 10 AS V FROM People; END WHILE",
       {"30"}},
      {"REPEAT hands back its last pass's rows too",
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'p'); DECLARE i INT DEFAULT 0; "
       "REPEAT SET i = i + 1; SELECT i AS V FROM People; UNTIL i = 2 END REPEAT",
       {"2"}},
      {"LEAVE from a nested block ends the loop",
       "DECLARE i INT DEFAULT 0; WHILE TRUE DO SET i = i + 1; BEGIN IF i > 1 THEN LEAVE; END IF; "
       "INSERT INTO People (A, B, Name) VALUES (i, i, 'b'); END; END WHILE; "
       "SELECT A FROM People",
       {"1"}},
      {"SET NULL clears its own variable, not a neighbour",
       "DECLARE keep INT DEFAULT 2; DECLARE gone INT DEFAULT 1; SET gone = NULL; "
       "INSERT INTO People (A, B, Name) VALUES (keep, keep, 'n'); "
       "SELECT A FROM People WHERE gone IS NULL",
       {"2"}},
      {"a variable without a default starts NULL",
       "DECLARE s VARCHAR(10); INSERT INTO People (A, B, Name) VALUES (1, 1, s); "
       "SELECT Name FROM People",
       {"NULL"}},
      {"the same SET gives each pass the kind of the value it has then",
       "DECLARE i INT DEFAULT 0; DECLARE v INT; WHILE i < 5 DO SET i = i + 1; "
       "SET v = CASE WHEN i = 1 THEN 7 WHEN i = 2 THEN 2.5 WHEN i = 3 THEN NULL "
       "WHEN i = 4 THEN 5000000000 ELSE i * 3 END; "
       "INSERT INTO People (A, B, Name) VALUES (i, 0, COALESCE(CAST(v AS VARCHAR(20)), '-')); "
       "END WHILE; SELECT A, Name FROM People ORDER BY A",
       {"1|7", "2|2.5", "3|-", "4|5000000000", "5|15"}},
      {"a variable inserted alone gives each pass the value it has then",
       "DECLARE i INT DEFAULT 0; DECLARE v INT; DECLARE s VARCHAR(5); WHILE i < 4 DO "
       "SET i = i + 1; SET v = CASE WHEN i = 3 THEN 2.5 WHEN i = 2 THEN NULL ELSE i * 3 END; "
       "SET s = 'p' || CAST(i AS VARCHAR(2)); IF i = 3 THEN SET s = NULL; END IF; "
       "INSERT INTO People (A, B, Name) VALUES (i, v, s); END WHILE; "
       "SELECT A, B, Name FROM People ORDER BY A",
       {"1|3|p1", "2|NULL|p2", "3|2|NULL", "4|12|p4"}},
      {"the same SET of text keeps to the declared length pass after pass",
       "DECLARE i INT DEFAULT 0; DECLARE s VARCHAR(3) DEFAULT ''; WHILE i < 3 DO SET i = i + 1; "
       "SET s = s || 'ab'; INSERT INTO People (A, B, Name) VALUES (i, 0, s); END WHILE; "
       "SELECT A, Name FROM People ORDER BY A",
       {"1|ab", "2|aba", "3|aba"}},
      {"a variable compared with a constant answers for each kind it holds",
       "DECLARE i INT DEFAULT 0; DECLARE v INT; DECLARE b INT; WHILE i < 5 DO SET i = i + 1; "
       "SET v = CASE WHEN i = 1 THEN 7 WHEN i = 2 THEN 2.5 WHEN i = 3 THEN NULL "
       "WHEN i = 4 THEN 5000000000 ELSE -i END; SET b = 9; IF v > 3 THEN SET b = 1; END IF; "
       "IF 3 >= v THEN SET b = 0; END IF; INSERT INTO People (A, B, Name) VALUES (i, b, 'v'); "
       "END WHILE; SELECT A, B FROM People ORDER BY A",
       {"1|1", "2|0", "3|9", "4|1", "5|0"}},
  };
  // In the case that compares v with 3, b starts each pass at 9, so 9 marks a pass where neither
  // IF was taken. That happens for NULL alone: 7 and 5000000000 give 1, while 2.5 and -5 give 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one table, so rows left by the case before would show up in the counts and
    // selects of the next. A failed delete therefore ends the whole test.
    ASSERT_EQ(RunCounted(u"DELETE FROM People").Code, 0);
    const std::string script = c.Script;
    // The script is widened character by character, which is right for plain ASCII text only. Keep
    // other characters out of the table or write them as u"" literals.
    EXPECT_EQ(Query(std::u16string(script.begin(), script.end())), c.Rows);
  }
  // A number variable given text holds text: its comparison with a number
  // goes the Variant's way, which refuses it.
  const TPsmRows refused = Query(
      u"DECLARE v INT; SET v = 'abc'; IF v > 3 THEN SET v = 1; END IF; SELECT Name FROM People");
  // A script that fails comes back from Query as a single string holding its message. The size is
  // asserted first because the next line reads element 0.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("Type mismatch"), std::string::npos) << refused[0];
}

// One prepared statement is executed again and again, so anything kept from an earlier run would
// show. The first half looks at variables, the second at a database option changed between runs.
TEST_F(nxsqlPSMWorld, APreparedScriptDeclaresAfreshAndReadsItsOptionsAsTheyAreAtEachRun) {
  TnxAbstractStatement* counter =
      Prepared(u"DELETE FROM People; DECLARE n INT DEFAULT 1; SET n = n + 1; "
               u"INSERT INTO People (A, B, Name) VALUES (n, n, 'r')");
  ASSERT_NE(counter, nullptr);
  // Each run empties the table, starts n at 1 and inserts 2. If n kept its value from the run
  // before, the second run would insert 3.
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(Execute(counter), 0) << Bytes(Reply);
    EXPECT_EQ(Query(u"SELECT A FROM People"), (TPsmRows{"2"})) << run;
  }
  // A prepared statement belongs to the test until it is freed here.
  nxFreeServerObject(counter);

  // Data definition inside the script's own transaction runs only while
  // the database says so, as set between the runs.
  TnxAbstractStatement* ddl =
      Prepared(u"START TRANSACTION; CREATE TABLE Kept (k INT); DROP TABLE Kept; ROLLBACK");
  ASSERT_NE(ddl, nullptr);
  // The order switches the option on and off in turn, so an answer remembered from the preceding
  // run would fail the next case. An absent option and "0" both refuse, "1" and "yes" both allow.
  const struct {
    const char* Value;  // nullptr: the option is absent
    bool Runs;
  } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"yes", true}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value ? c.Value : "(absent)");
    // Absent is tested by removing the option, which is a different state from having it set to
    // "0".
    if (c.Value)
      ASSERT_EQ(Db->SetOption("AUTOCOMMITONDDL", c.Value), 0);
    else
      Db->RemoveOption("AUTOCOMMITONDDL");
    // A refused run stops before the script's ROLLBACK. The next run begins with START TRANSACTION
    // again and has to succeed when the option allows it, so a refused run must not spoil the
    // statement for later ones.
    const TnxResult code = Execute(ddl);
    EXPECT_EQ(code == 0, c.Runs);
    if (!c.Runs) {
      EXPECT_NE(Bytes(Reply).find("DDL statements cannot execute while a transaction is active"),
                std::string::npos);
    }
  }
  nxFreeServerObject(ddl);
}

// Covers statements that parse but cannot run where they stand or with the value they are given.
// LEAVE and ITERATE are reported as BREAK and CONTINUE, so a search for the message has to use
// those words.
TEST_F(nxsqlPSMWorld, MisplacedOrMistypedStatementsAreRefused) {
  const struct {
    const char16_t* Script;
    // Text expected in the failure's message for this script.
    const char* Message;
  } cases[] = {
      {u"LEAVE", "BREAK may not appear outside loops"},
      {u"INSERT INTO People (A, B, Name) VALUES (1, 1, 'a'); ITERATE",
       "CONTINUE may not appear outside loops"},
      {u"SET nobody = 1", "local variable nobody not found"},
      {u"DECLARE t TIMESTAMP; SET t = CURRENT_TIME",
       "You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP"},
      {u"SET p.c = DEFAULT", "DEFAULT cannot be used in this context"},
      // Only a trigger's rows answer a qualified target, and none is attached.
      {u"SET p.c = 1", "No node could resolve the column p.c"},
      {u"SET p.c = NULL", "No node could resolve the column p.c"},
      // A loop's pass is a nested block.
      {u"DECLARE i INT DEFAULT 0; WHILE i < 1 DO SET i = i + 1; START TRANSACTION; END WHILE",
       "A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled "
       "back"},
  };
  for (const auto& c : cases) ExpectRefused(c.Script, c.Message);
  // A TIMESTAMP value passes.
  EXPECT_EQ(RunCounted(u"DECLARE t TIMESTAMP; SET t = CURRENT_TIMESTAMP").Code, 0);
}

// The #L+ prefix turns the log on for the script. SIGNAL then makes the script fail on purpose,
// since the log can be read here only through the failure's message.
TEST_F(nxsqlPSMWorld, LogMessageWritesOneLineOnlyWhileTheLogIsOn) {
  // The log comes back with a failure's message.
  const std::vector<std::string> on =
      Query(u"#L+ LOGMESSAGE('a', NULL, 5); SIGNAL 'stop'");
  // A single string is the failure's message. The arguments appear in it joined by a comma and a
  // blank, with NULL written as <null>.
  ASSERT_EQ(on.size(), 1u);
  EXPECT_NE(on[0].find("a, <null>, 5"), std::string::npos) << on[0];
  // With the log off the arguments are not even evaluated.
  EXPECT_EQ(RunCounted(u"LOGMESSAGE(1 / 0)").Code, 0);
}

// A run reads the time once for its start and its first statement; every
// later statement, and each one in a loop's pass, reads it again.
TEST_F(nxsqlPSMWorld, EachStatementRunsAtItsOwnTimeTheFirstAtTheRunsStart) {
  // Counts the calls of the function below. Dates are counted in days, so dividing by 86400.0
  // turns each call into one more second.
  int32_t readings = 0;
  // A second further at each reading: no two readings compare equal.
  SetNowFunction([&readings] { return EncodeDate(2026, 5, 6) + ++readings / 86400.0; });
  // Takes the lambda out again however the test ends. It is declared after readings and so is
  // destroyed before it, which matters because the lambda holds a reference to that counter.
  struct TRestore {
    ~TRestore() { SetNowFunction(nullptr); }
  } restore;
  // The final WHERE joins the four comparisons, so one wrong or null time leaves no row. ta is
  // declared late yet must equal tb, set by the first statement: its default is worked out with
  // the time of the run's start, not where the DECLARE stands. tp and tq hold the times of the
  // second pass.
  EXPECT_EQ(Query(u"SET tb = CURRENT_TIMESTAMP; SET tc = CURRENT_TIMESTAMP; "
                  u"DECLARE i INT DEFAULT 0; DECLARE tp TIMESTAMP; DECLARE tq TIMESTAMP; "
                  u"WHILE i < 2 DO SET i = i + 1; SET tp = CURRENT_TIMESTAMP; "
                  u"SET tq = CURRENT_TIMESTAMP; END WHILE; "
                  u"DECLARE ta TIMESTAMP DEFAULT CURRENT_TIMESTAMP; DECLARE tb TIMESTAMP; "
                  u"DECLARE tc TIMESTAMP; "
                  u"INSERT INTO People (A, B, Name) VALUES (1, 1, 'x'); "
                  u"SELECT A FROM People WHERE ta = tb AND tb < tc AND tc < tp AND tp < tq"),
            (TPsmRows{"1"}));
}

// Every reading of the time moves it on: a loop that asks for it ends at
// its deadline however fast the machine is.
class TPsmSteppingClock final : public IClock {
public:
  // Adds first and returns the new value, so the first reading gives 1010 and the next 1020.
  int64_t NowMs() override { return FNow += 10; }
  // Passes the time without waiting, so a sleep costs the test nothing.
  void Sleep(int64_t ms) override { FNow += ms; }
  // Does not touch the lock or the condition variable. If the condition does not hold yet, the
  // clock jumps to the deadline and the condition is asked once more; false therefore means the
  // deadline was reached. Taking the maximum keeps the clock from going back when the deadline is
  // already past.
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, int64_t deadlineMs,
                 const std::function<bool()>& ready) override {
    if (ready()) return true;
    FNow.store(std::max(FNow.load(), deadlineMs));
    return ready();
  }

private:
  // Atomic, so additions made by NowMs and Sleep on different threads are not lost.
  std::atomic<int64_t> FNow{1000};
};

// The loop has no exit of its own, so only the time-out set by the #T prefix can end it. Were the
// clock not read during the loop, this test would not return.
TEST_F(nxsqlPSMWorld, AnEndlessLoopEndsAtTheStatementTimeOut) {
  TPsmSteppingClock clock;
  // The engine is given a pointer to a local object and hands back the clock it used before, which
  // must be put back.
  IClock* previous = nxSetEngineClock(&clock);
  const TSqlRun run =
      RunCounted(u"#T 5 DECLARE i INT DEFAULT 0; WHILE TRUE DO SET i = i + 1; END WHILE");
  // The old clock returns before the result is checked and before the local one goes out of scope;
  // otherwise the engine would be left with a dangling pointer.
  nxSetEngineClock(previous);
  EXPECT_EQ(run.Code, nxeTimeOut) << run.Message;
}

// ------------------------------------------------------------ stored forms

std::string PsmText(const std::string& text) { return Int32Bytes(int32_t(text.size())) + text; }

// Checks how statements are stored, without running them. A test parses one statement, builds the
// expected bytes by hand and passes both to ExpectGolden. The expected bytes fix field order and
// widths, so a change to a statement's stored layout shows up here as a failure.
class nxsqlPSMStream : public ::testing::Test {
protected:
  // The returned reference points into a block kept in Scripts, so it stays valid until the test
  // ends, also after further calls. Growing the vectors moves the owning pointers and not the
  // trees. The parser fills the token list just added to Lists.
  TnxSqlRootNode& Parse(const std::u16string& text) {
    Scripts.push_back(nxSqlParseScript(text, Lists.emplace_back()));
    // A text with two statements would be noticed here instead of having its second one silently
    // dropped.
    EXPECT_EQ(Scripts.back()->StatementCount(), 1);
    return *Scripts.back()->GetStatement(0);
  }
  std::unique_ptr<TnxSqlNode> Load(const std::string& bytes) {
    return SqlNodeOf(bytes);
  }
  // Golden bytes write, read back equal, and write again the same.
  void ExpectGolden(const TnxSqlRootNode& node, const std::string& golden, bool comparable = true) {
    // The written bytes are compared before anything is loaded. Writing and reading with the same
    // mistake would still agree with each other, but not with the golden bytes.
    EXPECT_EQ(SqlStreamOf(node), golden);
    std::unique_ptr<TnxSqlNode> loaded = Load(golden);
    ASSERT_NE(loaded, nullptr);
    // A caller passes false when Equals is not to be asked, as the log statement's test does;
    // bytes and text are compared all the same.
    if (comparable) {
      EXPECT_TRUE(loaded->Equals(&node));
    }
    EXPECT_EQ(SqlStreamOf(*loaded), golden);
    EXPECT_EQ(loaded->GetSqlText(), node.GetSqlText());
  }

  // Members are destroyed in reverse order: first the trees in Scripts, then the token lists, and
  // the start-up scope last. Keep this order when adding members.
  TSqlStartupScope Startup;
  std::vector<std::unique_ptr<TTokenList>> Lists;
  std::vector<std::unique_ptr<TnxSqlBlock>> Scripts;
};

// The declaration writes DECIMAL(10, 2) with the size first, the stream writes 2 before 10.
// Swapping the two would still read back without an error, which is why the bytes are spelled out.
TEST_F(nxsqlPSMStream, DeclareStoresDecimalsBeforeSize) {
  auto& node = dynamic_cast<TnxSqlDECLAREStatement&>(
      Parse(u"DECLARE a, B DECIMAL(10, 2) DEFAULT 7"));
  ASSERT_EQ(node.Variables.size(), 2u);
  const TnxSqlParmDef& a = *node.Variables[0];
  EXPECT_EQ(a.Size, 10);
  EXPECT_EQ(a.Decimals, 2);
  EXPECT_EQ(node.Variables[1]->Name, "B");
  // One type and one default stand behind both names, so each variable must carry the full set.
  for (const auto& variable : node.Variables) {
    EXPECT_EQ(variable->Mode, nxSqlParmInOut);
    EXPECT_EQ(variable->DefaultKind, nxSqlDefaultLiteral);
    ASSERT_NE(variable->DefaultLiteral, nullptr);
  }
  // Each name has its own copy of the default.
  EXPECT_NE(node.Variables[0]->DefaultLiteral.get(), node.Variables[1]->DefaultLiteral.get());
  const std::string literal = SqlStreamOf(*a.DefaultLiteral);
  // Builds the stored bytes of one variable: name, type, decimals, size, two empty texts, two zero
  // numbers, the kind of the default, then a 1 byte and the literal. The two variables differ in
  // their name alone, so one lambda serves both.
  const auto variable = [&](const std::string& name) {
    return PsmText(name) + Int32Bytes(int32_t(a.FieldType)) + Int32Bytes(2) + Int32Bytes(10) +
           PsmText("") + PsmText("") + Int32Bytes(0) + Int32Bytes(0) +
           Int32Bytes(nxSqlDefaultLiteral) + '\1' + literal;
  };
  ExpectGolden(node, SqlNodeHeader("TnxSqlDECLAREStatement") + Int32Bytes(2) + variable("a") +
                         variable("B"));
  // The text gives the names without type or default. It is not a script that could be parsed
  // again, since the grammar refuses DECLARE without a type.
  EXPECT_EQ(node.GetSqlText(), u"DECLARE a, B");

  // Without a default nothing follows the kind but the absent node.
  auto& plain = dynamic_cast<TnxSqlDECLAREStatement&>(Parse(u"DECLARE s VARCHAR(4)"));
  const TnxSqlParmDef& s = *plain.Variables[0];
  // The closing zero byte stands where the other case has a 1 byte followed by the literal.
  ExpectGolden(plain, SqlNodeHeader("TnxSqlDECLAREStatement") + Int32Bytes(1) + PsmText("s") +
                          Int32Bytes(int32_t(s.FieldType)) + Int32Bytes(s.Decimals) +
                          Int32Bytes(4) + PsmText("") + PsmText("") + Int32Bytes(0) +
                          Int32Bytes(0) + Int32Bytes(nxSqlDefaultNull) + '\0');
}

TEST_F(nxsqlPSMStream, SetKeepsItsTargetKindAndValue) {
  auto& qualified = dynamic_cast<TnxSqlSETStatement&>(Parse(u"SET x.y = DEFAULT"));
  EXPECT_TRUE(qualified.ColumnTarget);
  ExpectGolden(qualified, SqlNodeHeader("TnxSqlSETStatement") + PsmText("y") +
                              Int32Bytes(nxSqlSetDefault) + '\0' + '\1' + PsmText("x"));
  EXPECT_EQ(qualified.GetSqlText(), u"SET x.y = DEFAULT");

  auto& expression = dynamic_cast<TnxSqlSETStatement&>(Parse(u"SET v = 'a' || NULL"));
  ASSERT_NE(expression.Value, nullptr);
  // The flag 1 announces the expression's own bytes. The zero after them says the target is not
  // qualified, and an empty qualifier is still written.
  ExpectGolden(expression, SqlNodeHeader("TnxSqlSETStatement") + PsmText("v") +
                               Int32Bytes(nxSqlSetExpression) + '\1' +
                               SqlStreamOf(*expression.Value) + '\0' + PsmText(""));
  // A lone NULL gets a kind of its own, whereas 'a' || NULL above is an expression.
  EXPECT_EQ(dynamic_cast<TnxSqlSETStatement&>(Parse(u"SET v = NULL")).ValueKind, nxSqlSetNull);

  // The text parses back to an equal statement.
  for (TnxSqlRootNode* node : {static_cast<TnxSqlRootNode*>(&qualified),
                               static_cast<TnxSqlRootNode*>(&expression)})
    EXPECT_TRUE(node->Equals(&Parse(node->GetSqlText())));
}

TEST_F(nxsqlPSMStream, LoopsAndExitsAreStoredByteForByte) {
  auto& loop = dynamic_cast<TnxSqlWHILE&>(Parse(u"WHILE i < 3 DO LEAVE; ITERATE; END WHILE"));
  ASSERT_EQ(loop.Body->StatementCount(), 2);
  EXPECT_TRUE(loop.IsProceduralBlock());
  // LEAVE and ITERATE have no fields, so each is stored as its header alone. The block writes its
  // statement count before them and a zero byte after them.
  const std::string body = SqlNodeHeader("TnxSqlStatementBlock") + Int32Bytes(2) +
                           SqlNodeHeader("TnxSqlBreakStatement") +
                           SqlNodeHeader("TnxSqlContinueStatement") + '\0';
  ExpectGolden(loop, SqlNodeHeader("TnxSqlWHILE") + SqlStreamOf(*loop.Condition) + body);
  // The condition's own text begins with a blank.
  EXPECT_EQ(loop.GetSqlText(), u"WHILE  i < 3 DO BREAK; CONTINUE;  END WHILE");

  // REPEAT is written with its condition behind the body but stored with the condition first, just
  // like WHILE. The same body bytes therefore serve both loops.
  auto& repeat = dynamic_cast<TnxSqlREPEAT&>(Parse(u"REPEAT LEAVE; ITERATE; UNTIL i > 1 END REPEAT"));
  ExpectGolden(repeat, SqlNodeHeader("TnxSqlREPEAT") + SqlStreamOf(*repeat.Condition) + body);
  // The loops differ by class only.
  EXPECT_FALSE(repeat.Equals(&loop));
  // A clone is a separate tree, and comparing it with the source shows that condition and body
  // were copied too.
  const std::unique_ptr<TnxSqlNode> copy = loop.Clone(nullptr);
  EXPECT_TRUE(copy->Equals(&loop));
}

// The arguments follow their count. The regenerated text says LOG, not LOGMESSAGE, and has two
// blanks after the comma because an argument's text may begin with one.
TEST_F(nxsqlPSMStream, LogStoresItsArguments) {
  auto& log = dynamic_cast<TnxSqlLogStatement&>(Parse(u"LOGMESSAGE('a', 5)"));
  ASSERT_EQ(log.Arguments.size(), 2u);
  ExpectGolden(log,
               SqlNodeHeader("TnxSqlLogStatement") + Int32Bytes(2) +
                   SqlStreamOf(*log.Arguments[0]) + SqlStreamOf(*log.Arguments[1]),
               false);
  EXPECT_EQ(log.GetSqlText(), u"LOG('a',  5)");
}

// The number after the header selects what follows: 0 a value, 1 a query, 2 nothing at all.
TEST_F(nxsqlPSMStream, ReturnStoresItsKind) {
  auto& value = dynamic_cast<TnxSqlRETURN&>(Parse(u"RETURN (1 + 2) * 3"));
  ASSERT_NE(value.Expression, nullptr);
  ExpectGolden(value,
               SqlNodeHeader("TnxSqlRETURN") + Int32Bytes(0) + SqlStreamOf(*value.Expression));
  auto& bare = dynamic_cast<TnxSqlRETURN&>(Parse(u"RETURN"));
  const std::string bareBytes = SqlNodeHeader("TnxSqlRETURN") + Int32Bytes(2);
  ExpectGolden(bare, bareBytes);
  EXPECT_FALSE(bare.Equals(&value));
  // A query is tried after a condition: in parentheses it is a value.
  auto& query = dynamic_cast<TnxSqlRETURN&>(Parse(u"RETURN SELECT A FROM People WHERE B = 1"));
  ASSERT_NE(query.Query, nullptr);
  EXPECT_EQ(query.Expression, nullptr);
  ExpectGolden(query, SqlNodeHeader("TnxSqlRETURN") + Int32Bytes(1) +
                          SqlStreamOf(*query.Query));
  // The parentheses alone decide: the same kind of SELECT without them filled Query above, with
  // them it lands in Expression.
  EXPECT_NE(dynamic_cast<TnxSqlRETURN&>(Parse(u"RETURN (SELECT A FROM People)")).Expression,
            nullptr);
  // A kind that is none of the three is refused.
  try {
    // Loading has to throw; if it returns, the next line records the failure. The catch also
    // checks the error code, which EXPECT_THROW could not do.
    Load(SqlNodeHeader("TnxSqlRETURN") + Int32Bytes(3));
    ADD_FAILURE() << "loaded";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15498);
  }
}

// RETURN parses and can be stored, as the test above shows, but binding it in a script fails.
// Inside a loop the answer is the same, so nesting does not hide it.
TEST_F(nxsqlPSMWorld, ReturnIsRefusedInAScript) {
  ExpectRefused(u"RETURN 1", "Method not implemented:TnxSqlRETURN.Bind");
  ExpectRefused(u"DECLARE i INT; WHILE TRUE DO RETURN; END WHILE",
                "Method not implemented:TnxSqlRETURN.Bind");
}

// Each text breaks one rule, such as a quoted variable name, a missing type or name, an empty loop
// body, END without REPEAT, or a name after LEAVE. NULL may end a concatenation but not begin one:
// 'a' || NULL parses in the SET test, NULL || 'a' does not.
TEST_F(nxsqlPSMStream, GrammarRefusesWhatTheRulesDoNotAllow) {
  for (const char16_t* text :
       {u"RETURN a JOIN b ON a.x = b.x", u"DECLARE \"a\" INT", u"SET x = NULL || 'a'", u"LOGMESSAGE()", u"DECLARE INT", u"DECLARE a", u"WHILE TRUE DO END WHILE",
        u"REPEAT LEAVE; UNTIL TRUE END", u"LEAVE x"}) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    std::unique_ptr<TTokenList> tokens;
    EXPECT_THROW(nxSqlParseScript(text, tokens), std::exception);
  }
}

TEST_F(nxsqlPSMStream, ADamagedDeclareCountIsRefused) {
  auto& node = dynamic_cast<TnxSqlDECLAREStatement&>(Parse(u"DECLARE a INT"));
  const std::string bytes = SqlStreamOf(node);
  // The count is the first field after the class header, so the header's length is its offset.
  const size_t countAt = SqlNodeHeader("TnxSqlDECLAREStatement").size();
  // The statement holds one variable. A count of -1 is negative, 2 promises a variable for which
  // no bytes follow, and INT32_MAX must fail as well instead of being taken at its word.
  for (const int32_t count : {-1, 2, INT32_MAX}) {
    std::string damaged = bytes;
    damaged.replace(countAt, 4, Int32Bytes(count));
    EXPECT_THROW(Load(damaged), EnxBaseException) << count;
  }
  // Tries each shorter length from empty to one byte less than the whole. The full length is left
  // out because it loads.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_THROW(Load(bytes.substr(0, cut)), std::exception) << cut;
}

}  // namespace
}  // namespace nx::test
