#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "IcuCodePages.h"
#include "SqlStatementSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsqlEngine.h"
#include "nxsqlMemoryResult.h"
#include "nxsqlStatement.h"

namespace nx::test {
namespace {

using nxsqlStatementTest = TSqlEngineWorld;

// Every result a table as it is made (small ones are otherwise held in
// memory): the tests of the tables results are kept and pooled in.
struct TResultsAsTables {
  TResultsAsTables() { nxSqlSetHoldSmallResults(false); }
  ~TResultsAsTables() { nxSqlSetHoldSmallResults(true); }
  TResultsAsTables(const TResultsAsTables&) = delete;
  TResultsAsTables& operator=(const TResultsAsTables&) = delete;
};

TEST_F(nxsqlStatementTest, AllocationNeedsAServerDatabase) {
  TnxAbstractStatement* statement = nullptr;
  EXPECT_EQ(Sql->AllocStatement(statement, nullptr, 0), DBIERR_INVALIDHNDL);
  EXPECT_EQ(statement, nullptr);
  statement = Alloc();
  EXPECT_NE(dynamic_cast<TnxSqlStatement*>(statement), nullptr);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlStatementTest, PrepareErrorsGoToTheErrorStream) {
  struct TCase {
    std::u16string Text;
    std::string Message;
  };
  const TCase cases[] = {
      {u"", "Invalid token: error at line 1 pos 1"},
      {u"   ", "Invalid token: error at line 1 pos 1"},
      {u"COMMIT WORK WORK", "Syntax error at line 1 pos 13"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Message));
    TnxAbstractStatement* statement = Alloc();
    // The stream is not rewound: the message follows what was there.
    Messages.Clear();
    Messages.WriteBuffer("xy", 2);
    EXPECT_NE(statement->Prepare(0, c.Text, &Messages), 0);
    const std::string bytes = Bytes(Messages);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(bytes.substr(0, 2), "xy");
    int32_t length = 0;
    std::memcpy(&length, bytes.data() + 2, 4);
    EXPECT_EQ(size_t(length), bytes.size() - 6);
    EXPECT_TRUE(bytes.substr(6).starts_with(c.Message)) << bytes.substr(6);
    // Unprepared, it answers 10756 and writes nothing.
    EXPECT_EQ(Execute(statement), DBIERR_NOTAPPLICABLE);
    EXPECT_EQ(Reply.Size(), 0);
    nxFreeServerObject(statement);
  }
  // A procedure prepared by name must exist; the statement stays
  // unprepared.
  TnxAbstractStatement* statement = Alloc();
  Messages.Clear();
  EXPECT_NE(statement->Prepare(1, u"SomeProc", &Messages), 0);
  EXPECT_NE(Bytes(Messages).find("A stored procedure with the name SomeProc does not exist"),
            std::string::npos);
  EXPECT_EQ(Execute(statement), DBIERR_NOTAPPLICABLE);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlStatementTest, ReplyWithoutCursorIsByteExactAndLeftAfterTheHandle) {
  TnxAbstractStatement* statement = Prepared(u"START TRANSACTION; ROLLBACK");
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(Execute(statement), 0);
  EXPECT_EQ(Bytes(Reply), Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(0));
  EXPECT_EQ(Reply.Seek(0, soFromCurrent), 4);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlStatementTest, ReplyWithoutCursorCarriesItsCountsAndLogLinesOnce) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE k (id INTEGER PRIMARY KEY, nm VARCHAR(10))").Code, 0);
  ASSERT_EQ(RunCounted(u"INSERT INTO k VALUES (1, 'a'), (2, 'b'), (3, 'c')").Code, 0);
  struct TCase {
    std::u16string Text;
    int32_t Affected, Read;
    bool Logged;
  };
  const TCase cases[] = {
      {u"UPDATE k SET nm = 'x' WHERE id >= 2", 2, 2, false},
      {u"#L+ UPDATE k SET nm = 'y' WHERE id <= 2", 2, 2, true},
      {u"#L+ DELETE FROM k WHERE id = 9", 0, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(&c - cases);
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr);
    // Run twice: each reply carries its own run's lines alone.
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(Execute(statement), 0);
      EXPECT_EQ(Reply.Seek(0, soFromCurrent), 4);
      const std::string bytes = Bytes(Reply);
      ASSERT_GE(bytes.size(), 16u);
      EXPECT_EQ(bytes.substr(0, 12),
                Int32Bytes(0) + Int32Bytes(c.Affected) + Int32Bytes(c.Read));
      int32_t lines = -1;
      std::memcpy(&lines, bytes.data() + 12, 4);
      EXPECT_EQ(lines > 0, c.Logged) << lines;
      // Each line a length and its bytes, up to the end of the reply.
      size_t at = 16;
      int executing = 0;
      for (int32_t i = 0; i < lines; ++i) {
        ASSERT_LE(at + 4, bytes.size());
        int32_t length = -1;
        std::memcpy(&length, bytes.data() + at, 4);
        ASSERT_GE(length, 0);
        ASSERT_LE(at + 4 + size_t(length), bytes.size());
        if (bytes.compare(at + 4, 10, "Executing ") == 0) ++executing;
        at += 4 + size_t(length);
      }
      EXPECT_EQ(at, bytes.size());
      EXPECT_EQ(executing, c.Logged ? 1 : 0);
    }
    nxFreeServerObject(statement);
  }
}

// A held result's reply, its layout written once and then kept, reads
// the same at every run but for the cursor handle, the stream left where
// the client reads on (the live flag, the index, the rows read, the count
// of log lines).
TEST_F(nxsqlStatementTest, AHeldResultsReplyIsTheSameAtEveryRun) {
  Fill({{1, 0, "a"}, {2, 0, "b"}});
  TnxAbstractStatement* statement = Prepared(u"SELECT A, Name FROM People WHERE A >= ?");
  ASSERT_NE(statement, nullptr);
  TnxSqlParamList params(1);
  params[0].Kind = 1;
  params[0].FieldType = nxtInt32;
  params[0].Data = {1, 0, 0, 0};
  ASSERT_EQ(statement->SetParams(params, nullptr), 0);
  std::vector<std::string> replies, tails;
  for (int run = 0; run < 3; ++run) {
    TnxMemoryStream reply;
    TnxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Execute(cursor, 0, &reply), 0);
    ASSERT_NE(dynamic_cast<TnxSqlMemoryResult*>(cursor), nullptr);
    nxFreeServerObject(cursor);
    const std::string bytes = Bytes(reply);
    replies.push_back(bytes.substr(4));
    tails.push_back(bytes.substr(size_t(reply.Seek(0, soFromCurrent))));
  }
  EXPECT_EQ(replies[1], replies[0]);
  EXPECT_EQ(replies[2], replies[0]);
  const std::string tail = std::string(1, '\0') + Int32Bytes(-1) + Int32Bytes(2) + Int32Bytes(0);
  for (const std::string& read : tails) EXPECT_EQ(read, tail);
  nxFreeServerObject(statement);
}

// A result's handle in the reply is never 0 and never repeats: not across
// the blocks one thread takes its numbers from, nor between two threads
// running the statement in turn.
TEST_F(nxsqlStatementTest, ResultHandlesAreNeverZeroNorRepeated) {
  Fill({{1, 0, "a"}});
  TnxAbstractStatement* statement = Prepared(u"SELECT A FROM People");
  ASSERT_NE(statement, nullptr);
  std::vector<int32_t> handles;
  const auto run = [&] {
    for (int i = 0; i < 1500; ++i) {
      TnxMemoryStream reply;
      TnxAbstractCursor* cursor = nullptr;
      if (statement->Execute(cursor, 0, &reply) != 0 || !cursor || reply.Size() < 4) {
        ADD_FAILURE() << "run " << i;
        return;
      }
      nxFreeServerObject(cursor);
      int32_t handle = 0;
      std::memcpy(&handle, reply.Memory(), 4);
      handles.push_back(handle);
    }
  };
  run();
  std::thread(run).join();
  ASSERT_EQ(handles.size(), 3000u);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), 0), 0);
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
  nxFreeServerObject(statement);
}

TEST_F(nxsqlStatementTest, AFailedExecuteReplacesTheReplyWithTheMessage) {
  TnxAbstractStatement* statement = Prepared(u"COMMIT");
  ASSERT_NE(statement, nullptr);
  Reply.Clear();
  Reply.WriteBuffer("old reply bytes", 15);
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_NE(statement->Execute(cursor, 0, &Reply), 0);
  EXPECT_EQ(cursor, nullptr);
  // The thread's last error: the engine's text for the exception.
  const std::string bytes = Bytes(Reply);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), Int32Bytes(int32_t(bytes.size() - 4)));
  EXPECT_NE(bytes.find("No explicit transaction is currently in progress"), std::string::npos);
  nxFreeServerObject(statement);
}

// The engine's own marker for "the code's text goes here" never reaches
// the client: the reply says what failed in words.
TEST_F(nxsqlStatementTest, AKeyViolationReplyBeginsWithItsText) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE k (id INTEGER PRIMARY KEY, nm VARCHAR(10))").Code, 0);
  ASSERT_EQ(RunCounted(u"INSERT INTO k VALUES (1, 'a')").Code, 0);
  for (const char16_t* text :
       {u"INSERT INTO k VALUES (1, 'b')", u"START TRANSACTION; INSERT INTO k VALUES (1, 'c'); COMMIT"}) {
    const TSqlRun run = RunCounted(text);
    EXPECT_EQ(run.Code, DBIERR_KEYVIOL);
    EXPECT_TRUE(run.Message.starts_with("Key violation.")) << run.Message;
    EXPECT_EQ(run.Message.find(nxOriginMarker), std::string::npos) << run.Message;
  }
}

TEST_F(nxsqlStatementTest, AFailingLoggedScriptSendsItsLogWithTheMessage) {
  struct TCase {
    std::u16string Text;
    bool Logged;
  };
  const TCase cases[] = {{u"#L+ COMMIT", true}, {u"COMMIT", false}};
  const std::string marker = std::string(nxKeyValueStart) + "SqlLog=";
  for (const TCase& c : cases) {
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr);
    EXPECT_NE(Execute(statement), 0);
    nxFreeServerObject(statement);
    const std::string bytes = Bytes(Reply);
    EXPECT_NE(bytes.find("No explicit transaction is currently in progress"), std::string::npos);
    const size_t at = bytes.find(marker);
    EXPECT_EQ(at != std::string::npos, c.Logged) << bytes;
    if (at == std::string::npos) continue;
    // The script's log lines, up to the failing statement, closed by the
    // end mark.
    const size_t end = bytes.find(nxKeyValueEnd, at);
    ASSERT_NE(end, std::string::npos);
    const std::string log = bytes.substr(at + marker.size(), end - at - marker.size());
    EXPECT_NE(log.find("Engine version:"), std::string::npos) << log;
    EXPECT_NE(log.find("COMMIT WORK;"), std::string::npos) << log;
  }
}

TEST_F(nxsqlStatementTest, FreeingAStatementKeepsTheExplicitTransaction) {
  TnxAbstractStatement* begin = Prepared(u"START TRANSACTION");
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(Execute(begin), 0);
  nxFreeServerObject(begin);
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  EXPECT_TRUE(proxy.InExplicitTransaction());
  EXPECT_NE(proxy.TransContext().Transaction(), nullptr);
  TnxAbstractStatement* rollback = Prepared(u"ROLLBACK");
  ASSERT_NE(rollback, nullptr);
  EXPECT_EQ(Execute(rollback), 0);
  EXPECT_FALSE(proxy.InExplicitTransaction());
  nxFreeServerObject(rollback);
}

TEST_F(nxsqlStatementTest, ParametersNeedMarkersAndSoundValues) {
  TnxAbstractStatement* plain = Prepared(u"START TRANSACTION");
  ASSERT_NE(plain, nullptr);
  TnxSqlParamList one(1);
  one[0].Kind = 1;
  one[0].FieldType = nxtInt32;
  one[0].Data = {1, 0, 0, 0};
  EXPECT_NE(plain->SetParams(one, nullptr), 0);
  TnxErrorCode code = 0;
  std::string text;
  EnxBaseException::GetThreadError(code, text);
  EXPECT_NE(text.find("Error: Attempt to set parameter on non-parameterized query"),
            std::string::npos);
  nxFreeServerObject(plain);

  TnxAbstractStatement* statement = Prepared(u"SELECT * FROM People WHERE A = ? AND B = ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages).substr(4);
  TnxSqlParamList params(2);
  params[0].Kind = 1;
  params[0].FieldType = nxtInt32;
  params[0].Data = {7, 0, 0, 0};
  params[1].Kind = 2;
  params[1].FieldType = nxtInt32;
  EXPECT_EQ(statement->SetParams(params, nullptr), 0);
  EXPECT_EQ(params[0].Name, ":1");
  EXPECT_EQ(params[1].Name, ":2");

  // An output parameter without a value travels as its type and 0; one
  // with a value as its length and bytes between list markers.
  const auto outputBytes = [&](const TnxDynByteArray& value) {
    TnxMemoryStream expected;
    {
      TnxWriter writer(expected);
      writer.WriteInteger(int32_t(2));
      writer.WriteInteger(int32_t(nxtInt32));
      writer.WriteInteger(int32_t(0));
      writer.WriteInteger(int32_t(nxtInt32));
      writer.WriteInteger(int32_t(value.size()));
      if (!value.empty()) {
        writer.WriteListBegin();
        writer.Write(value.data(), int64_t(value.size()));
        writer.WriteListEnd();
      }
    }
    return Bytes(expected);
  };
  TnxMemoryStream outputs;
  EXPECT_EQ(statement->GetParams(params, &outputs), 0);
  EXPECT_TRUE(params[1].Data.empty());
  EXPECT_EQ(Bytes(outputs), outputBytes({}));

  struct TCase {
    const char* Why;
    uint8_t FieldType;
    TnxDynByteArray Data;
    size_t Count;
  };
  const TCase bad[] = {
      {"type beyond the field types", 31, {}, 2},
      {"data shorter than the type", nxtInt32, {1, 2}, 2},
      {"more parameters than markers", nxtInt32, {1, 0, 0, 0}, 3},
  };
  for (const TCase& c : bad) {
    SCOPED_TRACE(c.Why);
    TnxSqlParamList list(c.Count);
    for (TnxSqlParamDesc& p : list) {
      p.Kind = 1;
      p.FieldType = nxtInt32;
      p.Data = {1, 0, 0, 0};
    }
    list[c.Count - 1].FieldType = c.FieldType;
    list[c.Count - 1].Data = c.Data;
    EXPECT_EQ(statement->SetParams(list, nullptr), DBIERR_INVALIDPARAM);
  }
  // The markers' values set before the refusal stay.
  outputs.Clear();
  EXPECT_EQ(statement->GetParams(params, &outputs), 0);
  EXPECT_EQ(params[1].Data, (TnxDynByteArray{1, 0, 0, 0}));
  EXPECT_EQ(Bytes(outputs), outputBytes({1, 0, 0, 0}));

  nxFreeServerObject(statement);
}

// A prepared query run again with a new parameter, its earlier cursors
// held or freed, results small and large in turn: each cursor keeps the
// rows of its own run.
class TKeyedRuns {
public:
  explicit TKeyedRuns(TnxAbstractStatement& statement) : Statement(statement) {
    Params[0].Kind = 1;
    Params[0].FieldType = nxtInt32;
  }
  // Code -1: any failure.
  TnxAbstractCursor* Run(int32_t key, TnxResult code = 0) {
    Params[0].Data.resize(4);
    std::memcpy(Params[0].Data.data(), &key, 4);
    EXPECT_EQ(Statement.SetParams(Params, nullptr), 0);
    TnxAbstractCursor* cursor = nullptr;
    TnxMemoryStream reply;
    const TnxResult result = Statement.Execute(cursor, 0, &reply);
    if (code == -1)
      EXPECT_NE(result, 0);
    else
      EXPECT_EQ(result, code);
    return cursor;
  }

private:
  TnxAbstractStatement& Statement;
  TnxSqlParamList Params = TnxSqlParamList(1);
};

// The names of rows A >= From among 1..100.
std::vector<std::string> NamesFrom(int32_t from) {
  std::vector<std::string> names;
  for (int32_t a = std::max(from, 1); a <= 100; ++a) names.push_back("n" + std::to_string(a));
  return names;
}

TEST_F(nxsqlStatementTest, EveryRunOfAPreparedQueryKeepsItsOwnRows) {
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t a = 1; a <= 100; ++a) rows.emplace_back(a, 0, "n" + std::to_string(a));
  Fill(rows);
  TnxAbstractStatement* statement = Prepared(u"SELECT Name FROM People WHERE A >= ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TKeyedRuns runs(*statement);
  struct TStep {
    int32_t From;
    bool Hold;  // the cursor stays open across the next runs
  };
  const TStep steps[] = {{98, false}, {99, false}, {101, false}, {100, true}, {97, false},
                         {1, false},  {96, true},  {95, false},  {1, true},   {99, false},
                         {90, false}, {90, false}};
  std::vector<std::pair<TnxAbstractCursor*, int32_t>> held;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.From);
    TnxAbstractCursor* cursor = runs.Run(step.From);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(*cursor), NamesFrom(step.From));
    for (const auto& [open, from] : held) EXPECT_EQ(Rows(*open), NamesFrom(from));
    if (step.Hold)
      held.emplace_back(cursor, step.From);
    else
      nxFreeServerObject(cursor);
  }
  // Freed with its statement still holding on, and after it.
  nxFreeServerObject(held[0].first);
  nxFreeServerObject(statement);
  for (size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(Rows(*held[i].first), NamesFrom(held[i].second));
    nxFreeServerObject(held[i].first);
  }
}

// A prepared script run again and again starts each run with its
// variables declared afresh (their defaults, NULL without one), whatever
// the run before left in them and wherever it failed.
TEST_F(nxsqlStatementTest, EachRunOfAPreparedScriptStartsWithItsVariablesAfresh) {
  TnxAbstractStatement* statement = Prepared(
      u"DECLARE n INT DEFAULT 5; DECLARE t VARCHAR(10); DECLARE i INT; "
      u"INSERT INTO People (A, B, Name) VALUES (?, n, COALESCE(t, 'none')); "
      u"SET n = n + 1; SET t = 'left'; SET i = 0; "
      u"WHILE i < 2 DO SET n = 10 / ?; SET i = i + 1; END WHILE");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TnxSqlParamList params(2);
  for (TnxSqlParamDesc& param : params) {
    param.Kind = 1;
    param.FieldType = nxtInt32;
    param.Data.resize(4);
  }
  const auto run = [&](int32_t key, int32_t divisor) {
    std::memcpy(params[0].Data.data(), &key, 4);
    std::memcpy(params[1].Data.data(), &divisor, 4);
    EXPECT_EQ(statement->SetParams(params, nullptr), 0);
    return Execute(statement);
  };
  EXPECT_EQ(run(1, 1), 0) << Bytes(Reply).substr(4);
  // Fails inside the loop, its variables changed.
  EXPECT_NE(run(2, 0), 0);
  EXPECT_EQ(run(3, 2), 0) << Bytes(Reply).substr(4);
  EXPECT_EQ(run(4, 5), 0) << Bytes(Reply).substr(4);
  nxFreeServerObject(statement);
  EXPECT_EQ(Query(u"SELECT A, B, Name FROM People ORDER BY A"),
            (std::vector<std::string>{"1|5|none", "2|5|none", "3|5|none", "4|5|none"}));
}

// One statement prepared again and again, in turn with scripts of no
// variables and of variables of their own: every run sees its own
// script's variables, whichever script ran before it.
TEST_F(nxsqlStatementTest, AStatementPreparedAgainRunsEachScriptWithItsOwnVariables) {
  Fill({{1, 10, "a"}, {2, 20, "b"}});
  TnxAbstractStatement* statement = Alloc();
  struct TCase {
    const char16_t* Text;
    std::vector<std::string> Rows;
  };
  const TCase cases[] = {
      {u"SELECT A FROM People WHERE B = 20", {"2"}},
      {u"DECLARE n INT DEFAULT 10; SELECT A FROM People WHERE B = n", {"1"}},
      {u"SELECT Name FROM People WHERE A = 1", {"a"}},
      {u"DECLARE m INT; DECLARE n INT DEFAULT 20; SET m = n; SET n = 0; "
       u"SELECT Name FROM People WHERE B = m",
       {"b"}},
      {u"SELECT Name FROM People ORDER BY A", {"a", "b"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const TCase& c = cases[i];
    Messages.Clear();
    ASSERT_EQ(statement->Prepare(0, c.Text, &Messages), 0) << Bytes(Messages);
    for (int run = 0; run < 2; ++run) {
      TnxAbstractCursor* cursor = nullptr;
      Reply.Clear();
      ASSERT_EQ(statement->Execute(cursor, 0, &Reply), 0) << Bytes(Reply);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(Rows(*cursor, true), c.Rows);
      nxFreeServerObject(cursor);
    }
  }
  nxFreeServerObject(statement);
}

TEST_F(nxsqlStatementTest, ARolledBackTransactionLeavesAHeldResultItsOwnRows) {
  Fill({{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}});
  TnxAbstractStatement* statement = Prepared(u"SELECT Name FROM People WHERE A >= ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TKeyedRuns runs(*statement);
  nxFreeServerObject(runs.Run(1));
  nxFreeServerObject(runs.Run(2));
  TnxAbstractStatement* begin = Prepared(u"START TRANSACTION");
  TnxAbstractStatement* rollback = Prepared(u"ROLLBACK");
  ASSERT_TRUE(begin && rollback);
  ASSERT_EQ(Execute(begin), 0);
  TnxAbstractCursor* inside = runs.Run(3);
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(Rows(*inside), (std::vector<std::string>{"c"}));
  ASSERT_EQ(Execute(rollback), 0);
  // Its rows may go with the transaction; an earlier run's never return.
  for (const std::string& row : Rows(*inside)) EXPECT_EQ(row, "c");
  nxFreeServerObject(inside);
  TnxAbstractCursor* after = runs.Run(2);
  EXPECT_EQ(Rows(*after), (std::vector<std::string>{"b", "c"}));
  nxFreeServerObject(after);
  nxFreeServerObject(begin);
  nxFreeServerObject(rollback);
  nxFreeServerObject(statement);
}

// A run that fails while filling its kept table takes back what it did:
// the next run shows its own rows, not the failed run's nor the earlier
// run's.
TEST_F(nxsqlStatementTest, AFailedRunLeavesTheNextRunOfAPreparedQueryItsOwnRows) {
  Fill({{1, 5, "a"}, {2, 2, "b"}, {3, 0, "c"}, {4, 1, "d"}});
  TnxAbstractStatement* statement = Prepared(u"SELECT Name, 10 / B FROM People WHERE A <= ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TKeyedRuns runs(*statement);
  struct TStep {
    int32_t Upto;
    std::vector<std::string> Rows;  // empty with Fails
    bool Fails;
  };
  const std::vector<std::string> two = {"a|2", "b|5"};
  const TStep steps[] = {{2, two, false}, {2, two, false}, {3, {}, true},
                         {1, {"a|2"}, false}, {2, two, false}, {4, {}, true},
                         {0, {}, false}, {3, {}, true}, {2, two, false}};
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Upto);
    TnxAbstractCursor* cursor = runs.Run(step.Upto, step.Fails ? -1 : 0);
    if (step.Fails) {
      EXPECT_EQ(cursor, nullptr);
      continue;
    }
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(*cursor), step.Rows);
    nxFreeServerObject(cursor);
  }
  nxFreeServerObject(statement);
}

// A prepared query fills the same result table through the same proxy from
// run to run; whatever a client did to the table it read, and however the
// columns come out, each run reads as a new table would.
TEST_F(nxsqlStatementTest, APreparedQueryRefillsItsResultWhateverItsReaderDid) {
  const TResultsAsTables tables;
  Fill({{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}});
  enum TReader { kFrees, kRenames, kHolds };
  struct TCase {
    std::u16string_view Text;
    std::vector<std::string> FromTwo, FromThree;  // rows of A >= 2, A >= 3
  };
  const TCase cases[] = {
      {u"SELECT Name FROM People WHERE A >= ?", {"b", "c"}, {"c"}},
      {u"SELECT Name, A * 2 FROM People WHERE A >= ?", {"b|4", "c|6"}, {"c|6"}},
      {u"SELECT SYSTEM_ROW#, Name FROM People WHERE A >= ?", {"1|b", "2|c"}, {"1|c"}},
  };
  const TReader readers[] = {kFrees, kFrees, kRenames, kFrees, kHolds, kFrees, kRenames, kHolds};
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr) << Bytes(Messages);
    TKeyedRuns runs(*statement);
    std::vector<TnxAbstractCursor*> held;
    int32_t step = 0;
    for (const TReader reader : readers) {
      SCOPED_TRACE(step);
      const bool fromTwo = step++ % 2 == 0;
      TnxAbstractCursor* cursor = runs.Run(fromTwo ? 2 : 3);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(Rows(*cursor), fromTwo ? c.FromTwo : c.FromThree);
      TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
      for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        EXPECT_NE(fields.Field(i).Name(), "Other");
      }
      for (TnxAbstractCursor* open : held) EXPECT_FALSE(Rows(*open).empty());
      if (reader == kRenames) {
        EXPECT_EQ(dynamic_cast<TnxServerTableCursor&>(*cursor).RenameField(0, "Other"), 0);
      }
      if (reader == kHolds)
        held.push_back(cursor);
      else
        nxFreeServerObject(cursor);
    }
    for (TnxAbstractCursor* open : held) nxFreeServerObject(open);
    nxFreeServerObject(statement);
  }
}

// A session that goes with a prepared query's kept result: the result's
// cursors go with the database, the statement after them.
TEST_F(nxsqlStatementTest, ADatabaseClosedUnderAPreparedQueryFreesItsKeptResult) {
  Fill({{1, 0, "a"}, {2, 0, "b"}});
  TnxServerDatabase* database = World.Database();
  TnxAbstractStatement* statement = nullptr;
  ASSERT_EQ(database->StatementAlloc(statement, 0), 0);
  TnxMemoryStream messages;
  ASSERT_EQ(statement->Prepare(0, u"SELECT Name FROM People WHERE A >= ?", &messages), 0)
      << Bytes(messages);
  TKeyedRuns runs(*statement);
  for (const int32_t key : {1, 2, 1}) nxFreeServerObject(runs.Run(key));
  TnxAbstractCursor* held = runs.Run(2);
  ASSERT_NE(held, nullptr);
  nxFreeServerObject(database);
  EXPECT_EQ(Query(u"SELECT Name FROM People WHERE A >= 2"), (std::vector<std::string>{"b"}));
}

// A prepared query plans once and runs on that plan; whatever changes the
// table's structure, from this session or another, must leave it reading
// the table as it now is.
TEST_F(nxsqlStatementTest, APreparedQueryFollowsEveryChangeOfItsTable) {
  TnxServerDatabase* other = World.Database();
  const auto runOn = [](TnxServerDatabase* database, std::u16string_view text) {
    RunOn(*database, text);
  };
  const auto makeTable = [&](TnxServerDatabase* database, std::u16string_view create) {
    runOn(database, create);
    std::u16string inserts;
    for (int32_t id = 1; id <= 20; ++id)
      inserts += u"INSERT INTO k (id, nm) VALUES (" + AnsiToWide(std::to_string(id)) + u", 'n" +
                 AnsiToWide(std::to_string(id)) + u"');";
    runOn(database, inserts);
  };
  makeTable(Db, u"CREATE TABLE k (id INTEGER, nm VARCHAR(10))");
  runOn(Db, u"CREATE INDEX kid ON k (id)");
  TnxAbstractStatement* statement = Prepared(u"SELECT nm FROM k WHERE id = ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TKeyedRuns runs(*statement);
  struct TChange {
    TnxServerDatabase* Database;
    std::u16string Text;  // empty: the table made anew, its columns swapped
  };
  const TChange changes[] = {
      {Db, u"DROP INDEX k.kid"},
      {other, u"CREATE INDEX kid2 ON k (id)"},
      {other, u"DROP INDEX k.kid2"},
      {Db, u"CREATE UNIQUE INDEX kid3 ON k (id)"},
      {other, u"ALTER TABLE k ADD COLUMN extra INTEGER"},
      {Db, u"ALTER TABLE k DROP COLUMN extra"},
      {other, u""},
  };
  int32_t key = 1;
  for (const TChange& change : changes) {
    SCOPED_TRACE(WideToAnsi(change.Text));
    // Twice before each change: the second run is on the kept plan.
    for (int i = 0; i < 2; ++i, ++key) {
      TnxAbstractCursor* cursor = runs.Run(key);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(Rows(*cursor), (std::vector<std::string>{"n" + std::to_string(key)}));
      nxFreeServerObject(cursor);
    }
    if (!change.Text.empty()) {
      runOn(change.Database, change.Text);
    } else {
      runOn(change.Database, u"DROP TABLE k");
      makeTable(change.Database, u"CREATE TABLE k (nm VARCHAR(10), id INTEGER PRIMARY KEY)");
    }
  }
  TnxAbstractCursor* cursor = runs.Run(key);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(Rows(*cursor), (std::vector<std::string>{"n" + std::to_string(key)}));
  nxFreeServerObject(cursor);
  nxFreeServerObject(statement);
}

// A key looked up by parameters finds the rows a scan of the same rows
// finds, whatever the parameters' types: a value its key field cannot hold
// exactly (a fraction, a number past the field's range whose low bytes
// would make a key of the table) finds nothing.
TEST_F(nxsqlStatementTest, AKeyLookedUpByParametersFindsWhatAScanFinds) {
  // kv with its keys, kvplain the same rows without any.
  for (const std::u16string_view table : {u"kv", u"kvplain"}) {
    const std::u16string name(table);
    std::u16string script = u"CREATE TABLE " + name + u" (id INTEGER" +
                            (name == u"kv" ? u" PRIMARY KEY" : u"") +
                            u", s SMALLINT, b INTEGER, nm VARCHAR(10));";
    if (name == u"kv") script += u"CREATE INDEX ksb ON kv (s DESC, b);";
    for (int32_t id = 1; id <= 12; ++id)
      script += u"INSERT INTO " + name +
                AnsiToWide(Format(" VALUES (%d, %d, %d, 'n%d');", id, id % 3, id, id));
    ASSERT_EQ(RunCounted(script).Code, 0);
  }
  const auto number = [](TnxFieldType type, auto value) {
    TnxSqlParamDesc param;
    param.Kind = 1;
    param.FieldType = type;
    param.Data.resize(sizeof value);
    std::memcpy(param.Data.data(), &value, sizeof value);
    return param;
  };
  TnxSqlParamDesc null;
  null.Kind = 1;
  null.FieldType = nxtInt32;
  const int64_t past = (int64_t(1) << 32) + 5;  // low bytes: 5
  struct TCase {
    const char16_t* Where;
    TnxSqlParamList Params;
    std::vector<std::string> Rows;  // as the scan finds them
  };
  const TCase cases[] = {
      {u"id = ?", {number(nxtInt32, int32_t(5))}, {"n5"}},
      {u"id = ?", {number(nxtInt64, int64_t(5))}, {"n5"}},
      {u"id = ?", {number(nxtDouble, 5.0)}, {"n5"}},
      {u"id = ?", {number(nxtDouble, 5.5)}, {}},
      {u"id = ?", {number(nxtInt64, past)}, {}},
      {u"id = ?", {number(nxtInt32, int32_t(-7))}, {}},
      {u"id = ?", {null}, {}},
      {u"s = ? AND b = ?", {number(nxtInt32, int32_t(2)), number(nxtInt32, int32_t(5))}, {"n5"}},
      // 65538 has the low bytes of 2.
      {u"s = ? AND b = ?", {number(nxtInt32, int32_t(65538)), number(nxtInt32, int32_t(5))}, {}},
      {u"s = ? AND b = ?", {number(nxtInt32, int32_t(2)), null}, {}},
      {u"s = ?", {number(nxtInt64, int64_t(1))}, {"n1", "n10", "n4", "n7"}},
  };
  for (const TCase& c : cases) {
    for (const char16_t* table : {u"kv", u"kvplain"}) {
      const std::u16string query =
          u"SELECT nm FROM " + std::u16string(table) + u" WHERE " + c.Where;
      SCOPED_TRACE(WideToAnsi(query) + " with " + std::to_string(c.Params[0].FieldType));
      TnxAbstractStatement* statement = Prepared(query);
      ASSERT_NE(statement, nullptr) << Bytes(Messages);
      // Twice: the second run is on the kept plan.
      for (int run = 0; run < 2; ++run) {
        TnxSqlParamList params = c.Params;
        ASSERT_EQ(statement->SetParams(params, nullptr), 0);
        TnxAbstractCursor* cursor = nullptr;
        TnxMemoryStream reply;
        ASSERT_EQ(statement->Execute(cursor, 0, &reply), 0) << Bytes(reply);
        ASSERT_NE(cursor, nullptr);
        std::vector<std::string> rows = Rows(*cursor);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.Rows);
        nxFreeServerObject(cursor);
      }
      nxFreeServerObject(statement);
    }
  }
}

// Statements prepared from text, run and freed, as a client's queries
// come: a small result's table outlives its statement and serves the next
// statement whose columns are the same, never while anyone else reads it.
class TPooledRuns {
public:
  explicit TPooledRuns(TnxServerDatabase& database) : Database(database) {}
  struct TRun {
    TnxAbstractStatement* Statement = nullptr;
    TnxAbstractCursor* Cursor = nullptr;
    const TnxServerBaseTable* Table() const {
      return &dynamic_cast<TnxServerTableCursor&>(*Cursor).Table();
    }
  };
  // Prepared and run; the caller frees both.
  TRun Start(std::u16string_view text) {
    TRun run;
    EXPECT_EQ(Database.StatementAlloc(run.Statement, 0), 0);
    TnxMemoryStream messages, reply;
    EXPECT_EQ(run.Statement->Prepare(0, text, &messages), 0) << Bytes(messages);
    EXPECT_EQ(run.Statement->Execute(run.Cursor, 0, &reply), 0) << Bytes(reply);
    EXPECT_NE(run.Cursor, nullptr);
    return run;
  }
  // The client done with it: cursor, then statement, or the other way.
  static void Finish(TRun& run, bool statementFirst = false) {
    if (statementFirst) nxFreeServerObject(std::exchange(run.Statement, nullptr));
    nxFreeServerObject(std::exchange(run.Cursor, nullptr));
    nxFreeServerObject(std::exchange(run.Statement, nullptr));
  }
  int32_t Pooled() {
    return nxGetSqlDatabaseProxy(Database, TnxSqlEngine::kLocale, dmPersistant)
        .PooledResultCount();
  }

private:
  TnxServerDatabase& Database;
};

TEST_F(nxsqlStatementTest, StatementsOfOneLayoutTakeTurnsOnAPooledResultTable) {
  const TResultsAsTables tables;
  Fill({{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}});
  TPooledRuns runs(*Db);
  TPooledRuns::TRun first = runs.Start(u"SELECT Name FROM People WHERE A >= 2");
  const TnxServerBaseTable* table = first.Table();
  EXPECT_EQ(Rows(*first.Cursor), (std::vector<std::string>{"b", "c"}));
  TPooledRuns::Finish(first);
  EXPECT_EQ(runs.Pooled(), 1);

  // Another text, the same columns: the same table, only its own rows.
  TPooledRuns::TRun second = runs.Start(u"SELECT Name FROM People WHERE A = 1");
  EXPECT_EQ(second.Table(), table);
  EXPECT_EQ(Rows(*second.Cursor), (std::vector<std::string>{"a"}));
  EXPECT_EQ(runs.Pooled(), 0);
  // While it is read (its statement gone or not), a third gets a new one
  // that looks the same, and neither sees the other's rows.
  for (const bool statementFirst : {false, true}) {
    SCOPED_TRACE(statementFirst);
    TPooledRuns::TRun third = runs.Start(u"SELECT Name FROM People WHERE A <> 2");
    EXPECT_NE(third.Table(), table);
    EXPECT_TRUE(third.Cursor->GetDataDictionary()->IsEqual(*second.Cursor->GetDataDictionary()));
    EXPECT_NE(third.Table()->GetName(), table->GetName());
    EXPECT_EQ(Rows(*third.Cursor), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Rows(*second.Cursor), (std::vector<std::string>{"a"}));
    TPooledRuns::Finish(third, statementFirst);
  }
  // Its statement freed first: pooled while read, taken only once free.
  nxFreeServerObject(std::exchange(second.Statement, nullptr));
  TPooledRuns::TRun fourth = runs.Start(u"SELECT Name FROM People WHERE A = 3");
  EXPECT_NE(fourth.Table(), table);
  EXPECT_EQ(Rows(*second.Cursor), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Rows(*fourth.Cursor), (std::vector<std::string>{"c"}));
  TPooledRuns::Finish(second);
  TPooledRuns::Finish(fourth);
  TPooledRuns::TRun fifth = runs.Start(u"SELECT Name FROM People");
  EXPECT_EQ(Rows(*fifth.Cursor), (std::vector<std::string>{"a", "b", "c"}));
  const TnxServerBaseTable* full = fifth.Table();
  TPooledRuns::Finish(fifth);
  // A WHERE never true fills nothing: the table it takes is emptied all
  // the same.
  TPooledRuns::TRun none = runs.Start(u"SELECT Name FROM People WHERE 1 = 0");
  EXPECT_EQ(none.Table(), full);
  EXPECT_EQ(Rows(*none.Cursor), std::vector<std::string>{});
  TPooledRuns::Finish(none);
}

TEST_F(nxsqlStatementTest, OnlyTheSameColumnsShareAPooledResultTable) {
  const TResultsAsTables tables;
  Fill({{1, 5, "a"}, {2, 6, "b"}});
  struct TCase {
    std::u16string First, Second;
    bool Shared;
    std::vector<std::string> SecondRows;
  };
  const TCase cases[] = {
      {u"SELECT Name FROM People", u"SELECT Name FROM People WHERE A = 2", true, {"b"}},
      {u"SELECT Name FROM People", u"SELECT Name AS N FROM People", false, {"a", "b"}},
      {u"SELECT Name FROM People", u"SELECT A FROM People", false, {"1", "2"}},
      {u"SELECT A FROM People", u"SELECT B FROM People", false, {"5", "6"}},
      {u"SELECT A, B FROM People", u"SELECT B, A FROM People", false, {"5|1", "6|2"}},
      {u"SELECT A, Name FROM People", u"SELECT A, Name FROM People WHERE B = 5", true, {"1|a"}},
      {u"SELECT Name FROM People", u"SELECT Name, A FROM People WHERE A = 1", false, {"a|1"}},
      {u"SELECT A + 1 AS X FROM People", u"SELECT A * 2 AS X FROM People", true, {"2", "4"}},
      {u"SELECT CAST(A AS SMALLINT) AS X FROM People", u"SELECT A AS X FROM People", false,
       {"1", "2"}},
  };
  TPooledRuns runs(*Db);
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.First + u" / " + c.Second));
    TPooledRuns::TRun first = runs.Start(c.First);
    const TnxServerBaseTable* table = first.Table();
    const std::string name = first.Cursor->GetDataDictionary()->FieldsDescriptor().Field(0).Name();
    TPooledRuns::Finish(first);
    TPooledRuns::TRun second = runs.Start(c.Second);
    EXPECT_EQ(second.Table() == table, c.Shared);
    EXPECT_EQ(Rows(*second.Cursor), c.SecondRows);
    TPooledRuns::Finish(second);
  }
  // However many layouts come, the pool keeps a few tables.
  for (int32_t i = 0; i < 20; ++i) {
    TPooledRuns::TRun run = runs.Start(u"SELECT A AS C" + AnsiToWide(std::to_string(i)) +
                                       u" FROM People");
    TPooledRuns::Finish(run);
  }
  EXPECT_GT(runs.Pooled(), 0);
  EXPECT_LE(runs.Pooled(), 8);
}

// What changes a pooled table or the tables read between two statements
// must leave the next result as a new table would be.
TEST_F(nxsqlStatementTest, APooledResultTableFollowsChangesBetweenStatements) {
  const TResultsAsTables tables;
  Fill({{1, 0, "a"}, {2, 0, "b"}});
  TPooledRuns runs(*Db);
  // Its reader renamed a column: the next statement's table is its own.
  TPooledRuns::TRun first = runs.Start(u"SELECT Name FROM People");
  ASSERT_EQ(dynamic_cast<TnxServerTableCursor&>(*first.Cursor).RenameField(0, "Other"), 0);
  // By name: freed, its memory may hold the next table.
  const std::string renamed = first.Table()->GetName();
  TPooledRuns::Finish(first);
  TPooledRuns::TRun second = runs.Start(u"SELECT Name FROM People WHERE A = 1");
  EXPECT_NE(second.Table()->GetName(), renamed);
  EXPECT_EQ(second.Cursor->GetDataDictionary()->FieldsDescriptor().Field(0).Name(), "Name");
  EXPECT_EQ(Rows(*second.Cursor), (std::vector<std::string>{"a"}));
  const TnxServerBaseTable* table = second.Table();
  TPooledRuns::Finish(second);

  // The column widened: a table of the new width.
  ASSERT_EQ(RunCounted(u"ALTER TABLE People ALTER Name CAST VARCHAR(60) IGNORE").Code, 0);
  ASSERT_EQ(RunCounted(u"INSERT INTO People (A, B, Name) VALUES (3, 0, '" +
                       std::u16string(50, u'x') + u"')")
                .Code,
            0);
  TPooledRuns::TRun widened = runs.Start(u"SELECT Name FROM People WHERE A >= 2");
  EXPECT_NE(widened.Table(), table);
  EXPECT_EQ(Rows(*widened.Cursor), (std::vector<std::string>{"b", std::string(50, 'x')}));
  TPooledRuns::Finish(widened);

  // Inside a transaction a pooled table is left alone (a rollback would
  // bring its old rows back); after it, it is taken again.
  ASSERT_EQ(RunCounted(u"START TRANSACTION").Code, 0);
  TPooledRuns::TRun inside = runs.Start(u"SELECT Name FROM People WHERE A = 1");
  EXPECT_EQ(Rows(*inside.Cursor), (std::vector<std::string>{"a"}));
  TPooledRuns::Finish(inside);
  ASSERT_EQ(RunCounted(u"ROLLBACK").Code, 0);
  TPooledRuns::TRun after = runs.Start(u"SELECT Name FROM People WHERE A = 2");
  EXPECT_EQ(Rows(*after.Cursor), (std::vector<std::string>{"b"}));
  TPooledRuns::Finish(after);
}

// A fill that fails after emptying its kept table and writing some rows
// leaves that table to nothing: the same statement run again, and a
// statement of the same columns after the failing one is freed, each read
// only their own rows. A user's temporary table rolled back gets back
// every row it had.
TEST_F(nxsqlStatementTest, ATableAFailedFillLeftServesNoLaterRun) {
  const TResultsAsTables tables;
  Fill({{1, 5, "a"}, {2, 2, "b"}, {3, 0, "c"}, {4, 1, "d"}});
  TPooledRuns runs(*Db);
  const std::vector<std::string> two = {"a|2", "b|5"};
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "statement freed" : "run again");
    TnxAbstractStatement* statement =
        Prepared(u"SELECT Name, 10 / B AS Q FROM People WHERE A <= ?");
    ASSERT_NE(statement, nullptr) << Bytes(Messages);
    TKeyedRuns keyed(*statement);
    TnxAbstractCursor* cursor = keyed.Run(2);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(*cursor), two);
    nxFreeServerObject(cursor);
    // Fails on c, after a and b went in.
    EXPECT_EQ(keyed.Run(4, -1), nullptr);
    if (!freed) {
      cursor = keyed.Run(2);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(Rows(*cursor), two);
      nxFreeServerObject(cursor);
    }
    nxFreeServerObject(statement);
    TPooledRuns::TRun other = runs.Start(u"SELECT Name, 10 / B AS Q FROM People WHERE A <> 3");
    EXPECT_EQ(Rows(*other.Cursor), (std::vector<std::string>{"a|2", "b|5", "d|10"}));
    TPooledRuns::Finish(other);
  }
  EXPECT_EQ(Query(u"CREATE LOCAL TEMPORARY TABLE #t (a INT); INSERT INTO #t VALUES (1), (2); "
                  u"START TRANSACTION; DELETE FROM #t; INSERT INTO #t VALUES (3); ROLLBACK; "
                  u"SELECT a FROM #t"),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(nxsqlStatementTest, ADatabaseClosedWithPooledResultTablesFreesThem) {
  Fill({{1, 0, "a"}});
  TnxServerDatabase* database = World.Database();
  TPooledRuns runs(*database);
  TPooledRuns::TRun read = runs.Start(u"SELECT Name FROM People");
  for (const std::u16string text : {u"SELECT A FROM People", u"SELECT B FROM People"}) {
    TPooledRuns::TRun run = runs.Start(text);
    TPooledRuns::Finish(run);
  }
  // One more still read by its client, its statement gone.
  nxFreeServerObject(std::exchange(read.Statement, nullptr));
  EXPECT_EQ(runs.Pooled(), 3);
  nxFreeServerObject(database);
  // The other session's statements are not touched.
  EXPECT_EQ(Query(u"SELECT Name FROM People"), (std::vector<std::string>{"a"}));
}

// Outside a transaction a pooled table keeps the cursor that filled it,
// and the next statement of its columns fills the table through that
// cursor. Whatever happened between the two statements (a transaction
// rolled back or committed, the table read changed or made anew) must
// leave the next result as a new table would be.
TEST_F(nxsqlStatementTest, APooledResultKeepsItsCursorOnlyOutsideTransactions) {
  const TResultsAsTables tables;
  Fill({{1, 0, "a"}, {2, 0, "b"}});
  TPooledRuns runs(*Db);
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  TPooledRuns::TRun first = runs.Start(u"SELECT Name FROM People");
  // The table the next statement takes: the one pooled last.
  const TnxServerBaseTable* newest = first.Table();
  TPooledRuns::Finish(first);
  EXPECT_EQ(runs.Pooled(), 1);
  EXPECT_EQ(proxy.PooledCursorCount(), 1);

  struct TStep {
    const char16_t* Before;  // run before the statement; may be nil
    const char16_t* After;   // ends the transaction Before started; may be nil
    const char16_t* Text;
    std::vector<std::string> Rows;
  };
  const TStep steps[] = {
      {nullptr, nullptr, u"SELECT Name FROM People WHERE A = 2", {"b"}},
      {u"START TRANSACTION", u"ROLLBACK", u"SELECT Name FROM People WHERE A = 1", {"a"}},
      {u"START TRANSACTION", u"COMMIT", u"SELECT Name FROM People WHERE A >= 1", {"a", "b"}},
      {u"INSERT INTO People (A, B, Name) VALUES (3, 0, 'c')", nullptr,
       u"SELECT Name FROM People WHERE A >= 2", {"b", "c"}},
      {u"ALTER TABLE People ADD COLUMN Extra INTEGER", nullptr,
       u"SELECT Name FROM People WHERE A <> 2", {"a", "c"}},
      {u"DROP TABLE People; CREATE TABLE People (A INTEGER, B INTEGER, Name VARCHAR(20)); "
       u"INSERT INTO People (A, B, Name) VALUES (2, 0, 'g')",
       nullptr, u"SELECT Name FROM People", {"g"}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(WideToAnsi(step.Text));
    if (step.Before) {
      ASSERT_EQ(RunCounted(step.Before).Code, 0);
    }
    const bool inside = step.After != nullptr;
    const int32_t cursors = proxy.PooledCursorCount();
    TPooledRuns::TRun run = runs.Start(step.Text);
    EXPECT_EQ(Rows(*run.Cursor), step.Rows);
    // Inside a transaction no pooled table is taken: emptied there, a
    // rollback would put the old rows back under the reader.
    EXPECT_EQ(run.Table() == newest, !inside);
    EXPECT_EQ(proxy.PooledCursorCount(), inside ? cursors : cursors - 1);
    newest = run.Table();
    TPooledRuns::Finish(run);
    // Freed inside the transaction, its table is pooled without a cursor.
    EXPECT_EQ(proxy.PooledCursorCount(), cursors);
    if (!inside) continue;
    ASSERT_EQ(RunCounted(step.After).Code, 0);
    // That table serves the next statement with a new cursor, which it
    // keeps; then the same table again through that cursor.
    for (int32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      TPooledRuns::TRun again = runs.Start(u"SELECT Name FROM People WHERE A = 2");
      EXPECT_EQ(Rows(*again.Cursor), (std::vector<std::string>{"b"}));
      EXPECT_EQ(again.Table(), newest);
      TPooledRuns::Finish(again);
      EXPECT_EQ(proxy.PooledCursorCount(), cursors + 1);
    }
  }
}

// Each session's database pools its own tables and cursors: another
// session's statements never take them, and closing it frees only its own.
TEST_F(nxsqlStatementTest, TwoSessionsKeepTheirPooledCursorsApart) {
  const TResultsAsTables tables;
  Fill({{1, 0, "a"}, {2, 0, "b"}});
  TPooledRuns mine(*Db);
  TPooledRuns::TRun first = mine.Start(u"SELECT Name FROM People WHERE A = 1");
  const TnxServerBaseTable* table = first.Table();
  TPooledRuns::Finish(first);
  const int32_t live = World.Engine->LiveCount(nxokCursor);
  TnxServerDatabase* other = World.Database();
  TPooledRuns theirs(*other);
  for (int32_t i = 0; i < 2; ++i) {
    TPooledRuns::TRun run = theirs.Start(u"SELECT Name FROM People WHERE A = 2");
    EXPECT_NE(run.Table(), table);
    EXPECT_EQ(Rows(*run.Cursor), (std::vector<std::string>{"b"}));
    TPooledRuns::Finish(run);
  }
  EXPECT_EQ(nxGetSqlDatabaseProxy(*other, TnxSqlEngine::kLocale, dmPersistant).PooledCursorCount(),
            1);
  EXPECT_EQ(nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant).PooledCursorCount(), 1);
  // One of theirs still read, its statement gone, as their database closes.
  TPooledRuns::TRun held = theirs.Start(u"SELECT Name FROM People");
  nxFreeServerObject(std::exchange(held.Statement, nullptr));
  nxFreeServerObject(other);
  EXPECT_EQ(World.Engine->LiveCount(nxokCursor), live);
  // The first text again: its query, kept bound with its table's cursor
  // since its statement went, takes its result table back from the pool.
  TPooledRuns::TRun again = mine.Start(u"SELECT Name FROM People WHERE A = 1");
  EXPECT_EQ(again.Table(), table);
  EXPECT_EQ(Rows(*again.Cursor), (std::vector<std::string>{"a"}));
  TPooledRuns::Finish(again);
  EXPECT_EQ(World.Engine->LiveCount(nxokCursor), live);
}

TEST_F(nxsqlStatementTest, TheEngineListsItsStatementsAndFreesThemWhenItStops) {
  TnxAbstractStatement* first = Alloc();
  TnxAbstractStatement* second = Alloc();
  std::vector<TnxSqlStatement*> expected = {dynamic_cast<TnxSqlStatement*>(first),
                                            dynamic_cast<TnxSqlStatement*>(second)};
  EXPECT_EQ(Sql->Statements(), expected);
  nxFreeServerObject(first);
  EXPECT_EQ(Sql->Statements().size(), 1u);
  // The server stops with it (it depends on the SQL engine); whatever is
  // left goes, with no statement freed twice.
  Sql->ChangeState(nxssStopped);
  EXPECT_TRUE(Sql->Statements().empty());
}

TEST_F(nxsqlStatementTest, StoppingFreesTheStatementsOfTwoThreads) {
  // Two sessions allocate, run and free statements side by side, each
  // keeping some; stopping the engine frees what is left, once each.
  constexpr int kStatements = 8;
  const auto keepOdd = [](int i) { return i % 2 == 1; };
  EXPECT_EQ(RunOnTwoThreads(kStatements, u"SELECT Name FROM People", keepOdd),
            (std::vector<int>{0, 0}));
  EXPECT_EQ(Sql->Statements().size(), size_t(kStatements));
  Sql->ChangeState(nxssStopped);
  EXPECT_TRUE(Sql->Statements().empty());
}

TEST_F(nxsqlStatementTest, DictionaryModeChangesOnlyWhileInactive) {
  EXPECT_THROW(Sql->SetDictionaryMode(dmDisabled), EnxStateComponentException);
  EXPECT_EQ(Sql->DictionaryMode(), dmPersistant);
}

class TRecordingLog : public TnxBaseLog {
public:
  std::vector<std::string> Entries;
  void LogMessage(std::string_view msg, TnxErrorCode, uint32_t mask, int32_t, int32_t,
                  std::string_view category, int32_t level) override {
    Entries.push_back(std::string(msg) + "/" + std::string(category) + "/" +
                      std::to_string(level) + "/" + std::to_string(mask));
  }
  void LogLines(const TStringList&, uint32_t, int32_t, int32_t, std::string_view,
                int32_t) override {}
  void LogException(const std::exception&, uint32_t, int32_t, int32_t, std::string_view,
                    int32_t) override {}
};

TEST_F(nxsqlStatementTest, AFailedExecutionIsWrittenToTheEventLog) {
  auto log = nxCreateComponent<TRecordingLog>();
  Sql->SetEventLog(log.get());
  TnxAbstractStatement* statement = Prepared(u"START TRANSACTION; ROLLBACK");
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(Execute(statement), 0);
  nxFreeServerObject(statement);
  // Not enabled: nothing reaches the log.
  statement = Prepared(u"COMMIT");
  ASSERT_NE(statement, nullptr);
  EXPECT_NE(Execute(statement), 0);
  EXPECT_TRUE(log->Entries.empty());
  Sql->SetEventLogEnabled(true);
  EXPECT_NE(Execute(statement), 0);
  nxFreeServerObject(statement);
  EXPECT_EQ(log->Entries,
            (std::vector<std::string>{"Query that failed:\r\nCOMMIT/default/3/268435455"}));
  Sql->SetEventLog(nullptr);
}

TEST(nxsqlStatementMask, PasswordsAreMaskedInLoggedText) {
  struct TCase {
    std::u16string Text, Masked;
  };
  const TCase cases[] = {
      {u"SET PASSWORDS 'a', 'b''c'; SELECT 'x' FROM t",
       u"SET PASSWORDS '***', '***'; SELECT 'x' FROM t"},
      {u"SELECT 'pw' FROM t", u"SELECT 'pw' FROM t"},
      {u"bad \x01 text 'x'", u"bad \x01 text 'x'"},
  };
  for (const TCase& c : cases) EXPECT_EQ(nxSqlMaskPasswords(c.Text), c.Masked);
}

// A small result is held in memory: read forward and back, counted and
// bookmarked there. A call only a table answers (a record lock, a filter,
// a clone) turns it into one, placed on the row the reader stood on, its
// bookmarks still good and its rows read-only, as any result a client
// reads; a run of the same statement meanwhile leaves it as it was.
TEST_F(nxsqlStatementTest, AResultHeldInMemoryBecomesATableWhenUsedAsOne) {
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t a = 1; a <= 6; ++a) rows.emplace_back(a, 0, "n" + std::to_string(a));
  Fill(rows);
  TnxAbstractStatement* statement = Prepared(u"SELECT A, Name FROM People WHERE A >= ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TKeyedRuns runs(*statement);
  // The first run makes the table the later ones build their rows in.
  nxFreeServerObject(runs.Run(1));
  const std::vector<std::string> fromThree = {"3|n3", "4|n4", "5|n5", "6|n6"};
  enum TUse { kBack, kBookmark, kCount, kLock, kFilter, kClone, kRunAgain };
  for (const TUse use : {kBack, kBookmark, kCount, kLock, kFilter, kClone, kRunAgain}) {
    SCOPED_TRACE(int(use));
    TnxAbstractCursor* cursor = runs.Run(3);
    auto* held = dynamic_cast<TnxSqlMemoryResult*>(cursor);
    ASSERT_NE(held, nullptr);
    std::vector<uint8_t> record(
        size_t(cursor->GetDataDictionary()->FieldsDescriptor().GetRecordLength()));
    const auto name = [&] {
      Variant value;
      cursor->GetFieldValue(record.data(), 1, value);
      return value.AsString();
    };
    ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
    ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
    std::vector<uint8_t> mark(nxBookmarkHeaderSize);
    ASSERT_EQ(cursor->GetBookmark(mark.data(), nxBookmarkHeaderSize), 0);
    bool table = true;
    switch (use) {
      case kBack:
        ASSERT_EQ(cursor->RecordGetPrior(nxltNoLock, record.data()), 0);
        EXPECT_EQ(name(), "n3");
        EXPECT_EQ(cursor->RecordGetPrior(nxltNoLock, record.data()), DBIERR_BOF);
        table = false;
        break;
      case kBookmark:
        while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
        }
        ASSERT_EQ(cursor->SetToBookmark(mark.data(), nxBookmarkHeaderSize), 0);
        ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0);
        EXPECT_EQ(name(), "n4");
        table = false;
        break;
      case kCount: {
        uint32_t count = 0;
        EXPECT_EQ(cursor->GetRecordCount(count, false), 0);
        EXPECT_EQ(count, 4u);
        table = false;
        break;
      }
      case kLock:
        ASSERT_EQ(cursor->RecordGet(nxltWriteLock, record.data()), 0);
        EXPECT_EQ(name(), "n4");
        EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
        EXPECT_EQ(name(), "n5");
        break;
      case kFilter: {
        TnxFilterHandle filter = nullptr;
        ASSERT_EQ(cursor->AddCallbackFilter(0, [](int32_t, const void*) { return false; }, filter),
                  0);
        ASSERT_EQ(cursor->ActivateFilter(filter), 0);
        EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), DBIERR_EOF);
        ASSERT_EQ(cursor->RemoveFilter(filter), 0);
        break;
      }
      case kClone: {
        TnxAbstractCursor* clone = nullptr;
        ASSERT_EQ(cursor->Clone(nxomReadOnly, clone), 0);
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(Rows(*clone), fromThree);
        nxFreeServerObject(clone);
        break;
      }
      case kRunAgain: {
        ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
        TnxAbstractCursor* again = runs.Run(5);
        EXPECT_EQ(Rows(*again), (std::vector<std::string>{"5|n5", "6|n6"}));
        nxFreeServerObject(again);
        EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
        EXPECT_EQ(name(), "n6");
        table = false;
        break;
      }
    }
    EXPECT_EQ(held->Materialized(), table);
    // The mark places the cursor, the table's or not.
    ASSERT_EQ(cursor->SetToBookmark(mark.data(), nxBookmarkHeaderSize), 0);
    ASSERT_EQ(cursor->RecordGet(nxltNoLock, record.data()), 0);
    EXPECT_EQ(name(), "n4");
    EXPECT_EQ(cursor->RecordModify(record.data(), true), DBIERR_TABLEREADONLY);
    EXPECT_EQ(Rows(*cursor), fromThree);
    EXPECT_TRUE(held->Materialized());
    nxFreeServerObject(cursor);
  }
  nxFreeServerObject(statement);
}

// A result held in memory is no table cursor: one of the table's cursors
// is not placed on it, nor does a transaction lock a table through it,
// before it becomes a table or after; both are refused as a handle
// neither takes.
TEST_F(nxsqlStatementTest, AResultHeldInMemoryIsNoCursorOfItsTable) {
  Fill({{1, 0, "n1"}, {2, 0, "n2"}});
  TnxAbstractStatement* statement = Prepared(u"SELECT A, Name FROM People WHERE A >= ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TKeyedRuns runs(*statement);
  TnxAbstractCursor* table = nullptr;
  ASSERT_EQ(Db->TableOpen(table, "People", "", nxomReadOnly, nxsmShared, 0, false), 0);
  TnxAbstractCursor* cursor = runs.Run(1);
  auto* held = dynamic_cast<TnxSqlMemoryResult*>(cursor);
  ASSERT_NE(held, nullptr);
  auto* context = dynamic_cast<TnxBaseTransContext*>(Db->TransContext());
  ASSERT_NE(context, nullptr);
  for (const bool materialized : {false, true}) {
    SCOPED_TRACE(materialized ? "as a table" : "in memory");
    if (materialized) {
      TnxFilterHandle filter = nullptr;
      ASSERT_EQ(cursor->AddCallbackFilter(0, [](int32_t, const void*) { return true; }, filter),
                0);
    }
    EXPECT_EQ(held->Materialized(), materialized);
    EXPECT_EQ(table->SetToCursor(cursor), DBIERR_INVALIDHNDL);
    TnxAbstractCursor* const cursors[] = {cursor};
    EXPECT_EQ(context->TransactionStartWith(false, false, cursors), DBIERR_INVALIDHNDL);
    // The transaction it started is rolled back.
    int32_t level = -1;
    EXPECT_EQ(context->GetTransactionLevel(level), DBIERR_NOACTIVETRAN);
  }
  EXPECT_EQ(Rows(*cursor), (std::vector<std::string>{"1|n1", "2|n2"}));
  nxFreeServerObject(cursor);
  nxFreeServerObject(table);
  nxFreeServerObject(statement);
}

// A prepared key lookup (a table without BLOBs, outside a transaction)
// holds its row in memory run after run; a result turned into a table,
// counted, or left half-read and open while the statement runs again,
// keeps its own row, and each run answers its own key.
TEST_F(nxsqlStatementTest, AKeyLookupsHeldRowsStayTheirOwnAcrossRuns) {
  for (const char16_t* text : {u"CREATE TABLE hl (id INT PRIMARY KEY, nm VARCHAR(10))",
                               u"INSERT INTO hl VALUES (1, 'n1'), (2, 'n2'), (3, 'n3'), "
                               u"(4, 'n4'), (5, 'n5'), (6, 'n6')"}) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
  TnxAbstractStatement* statement = Prepared(u"SELECT id, nm FROM hl WHERE id = ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  TKeyedRuns runs(*statement);
  const auto row = [](int32_t key) {
    return std::vector<std::string>{std::to_string(key) + "|n" + std::to_string(key)};
  };
  // The first runs keep the plan and the table the later ones build in.
  for (const int32_t key : {1, 2}) {
    TnxAbstractCursor* cursor = runs.Run(key);
    EXPECT_EQ(Rows(*cursor), row(key));
    nxFreeServerObject(cursor);
  }
  enum TUse { kLock, kCount, kRunAgain, kNone };
  std::vector<std::pair<TnxAbstractCursor*, int32_t>> open;
  int32_t key = 3;
  for (const TUse use : {kLock, kCount, kRunAgain, kNone, kLock, kRunAgain}) {
    SCOPED_TRACE(int(use));
    const int32_t mine = key++ % 6 + 1;
    TnxAbstractCursor* cursor = runs.Run(mine);
    ASSERT_NE(dynamic_cast<TnxSqlMemoryResult*>(cursor), nullptr);
    std::vector<uint8_t> record(
        size_t(cursor->GetDataDictionary()->FieldsDescriptor().GetRecordLength()));
    ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
    switch (use) {
      case kLock:
        EXPECT_EQ(cursor->RecordGet(nxltWriteLock, record.data()), 0);
        EXPECT_TRUE(dynamic_cast<TnxSqlMemoryResult*>(cursor)->Materialized());
        break;
      case kCount: {
        uint32_t count = 0;
        EXPECT_EQ(cursor->GetRecordCount(count, false), 0);
        EXPECT_EQ(count, 1u);
        break;
      }
      case kRunAgain: {
        TnxAbstractCursor* again = runs.Run(99);
        EXPECT_EQ(Rows(*again), std::vector<std::string>{});
        nxFreeServerObject(again);
        EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), DBIERR_EOF);
        break;
      }
      case kNone: break;
    }
    open.emplace_back(cursor, mine);
    for (const auto& [held, heldKey] : open) EXPECT_EQ(Rows(*held), row(heldKey));
  }
  for (const auto& [held, heldKey] : open) nxFreeServerObject(held);
  TnxAbstractCursor* last = runs.Run(6);
  EXPECT_EQ(Rows(*last), row(6));
  nxFreeServerObject(last);
  nxFreeServerObject(statement);
}

// A text prepared again once its statement went answers as a new
// statement of it would: the connection keeps the lone query bound, and
// lets it go when a table it reads changes its structure (here or in
// another connection) or a routine may give its names another meaning.
// Its parameters start unset; nothing is kept from inside a transaction
// or over a "#" table.
TEST_F(nxsqlStatementTest, ATextPreparedAgainAnswersAsANewStatementOfIt) {
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  const auto run = [&](const std::u16string& text) {
    const TSqlRun done = RunCounted(text);
    EXPECT_EQ(done.Code, 0) << done.Message;
  };
  run(u"CREATE TABLE pk (id INT PRIMARY KEY, v INT)");
  run(u"INSERT INTO pk VALUES (1, 10), (2, 20)");
  const std::u16string text = u"SELECT * FROM pk WHERE id = 1";
  EXPECT_EQ(Query(text), (std::vector<std::string>{"1|10"}));
  EXPECT_EQ(proxy.ParkedScriptCount(), 1);
  run(u"UPDATE pk SET v = 11 WHERE id = 1");
  EXPECT_EQ(Query(text), (std::vector<std::string>{"1|11"}));
  TnxServerDatabase* const mine = Db;
  TnxServerDatabase* const other = World.Database();
  Db = other;
  run(u"UPDATE pk SET v = 12 WHERE id = 1");
  run(u"ALTER TABLE pk ADD w INT");
  Db = mine;
  EXPECT_EQ(Query(text), (std::vector<std::string>{"1|12|NULL"}));
  run(u"ALTER TABLE pk DROP COLUMN v");
  EXPECT_EQ(Query(text), (std::vector<std::string>{"1|NULL"}));
  run(u"DROP TABLE pk");
  const std::vector<std::string> gone = Query(text);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].starts_with("error: ")) << gone[0];
  run(u"CREATE TABLE pk (id INT PRIMARY KEY, s VARCHAR(5))");
  run(u"INSERT INTO pk VALUES (1, 'x')");
  EXPECT_EQ(Query(text), (std::vector<std::string>{"1|x"}));
  // The kept query lets its table go for an exclusive open, in another
  // connection or this one, as if its statement had closed it.
  for (TnxServerDatabase* database : {other, mine}) {
    TnxAbstractCursor* alone = nullptr;
    EXPECT_EQ(database->TableOpen(alone, "pk", "", nxomReadWrite, nxsmExclusive, 0, false), 0);
    nxFreeServerObject(alone);
    EXPECT_EQ(Query(text), (std::vector<std::string>{"1|x"}));
  }

  // A function of a column's name takes its place in a new statement.
  EXPECT_EQ(Query(u"SELECT s FROM pk"), (std::vector<std::string>{"x"}));
  run(u"CREATE FUNCTION s() RETURNS VARCHAR(5) RETURN 'fn'");
  EXPECT_EQ(Query(u"SELECT s FROM pk"), (std::vector<std::string>{"fn"}));
  run(u"DROP FUNCTION s");
  EXPECT_EQ(Query(u"SELECT s FROM pk"), (std::vector<std::string>{"x"}));

  // Parameters: set on the first statement, unset on the next one of the
  // text, which answers as a statement of a text never run.
  const std::u16string marked = u"SELECT s FROM pk WHERE id = ?";
  TnxAbstractStatement* first = Prepared(marked);
  ASSERT_NE(first, nullptr);
  TKeyedRuns(*first).Run(1);
  nxFreeServerObject(first);
  const auto unset = [&](const std::u16string& query) {
    TnxAbstractStatement* statement = Prepared(query);
    EXPECT_NE(statement, nullptr);
    const TnxResult code = statement ? Execute(statement) : -1;
    nxFreeServerObject(statement);
    return std::to_string(code) + " " + Bytes(Reply).substr(0, 80);
  };
  EXPECT_EQ(unset(marked), unset(marked + u" "));

  // Nothing kept from inside a transaction, or over a "#" table.
  const int32_t parked = proxy.ParkedScriptCount();
  run(u"START TRANSACTION");
  EXPECT_EQ(Query(u"SELECT s FROM pk WHERE id = 1 "), (std::vector<std::string>{"x"}));
  run(u"COMMIT");
  run(u"CREATE TABLE ##tmp (i INT)");
  EXPECT_EQ(Query(u"SELECT i FROM ##tmp"), std::vector<std::string>{});
  EXPECT_EQ(proxy.ParkedScriptCount(), parked);
  run(u"DROP TABLE ##tmp");
  nxFreeServerObject(other);
}

// An aggregate's one row (or none, HAVING refusing it) is held in memory
// too, and each run's values are its own.
TEST_F(nxsqlStatementTest, AnAggregatesRowIsHeldInMemory) {
  Fill({{1, 10, "a"}, {2, 20, "b"}, {3, 30, "c"}});
  struct TCase {
    std::u16string Text;
    std::vector<std::pair<int32_t, std::vector<std::string>>> Runs;
  };
  const TCase cases[] = {
      {u"SELECT COUNT(*), SUM(B) FROM People WHERE A >= ?",
       {{1, {"3|60"}}, {2, {"2|50"}}, {4, {"0|NULL"}}, {3, {"1|30"}}}},
      {u"SELECT MAX(B) FROM People WHERE A <= ? HAVING COUNT(*) > 1",
       {{3, {"30"}}, {1, {}}, {2, {"20"}}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr) << Bytes(Messages);
    TKeyedRuns runs(*statement);
    std::vector<std::pair<TnxAbstractCursor*, const std::vector<std::string>*>> held;
    for (size_t i = 0; i < c.Runs.size(); ++i) {
      TnxAbstractCursor* cursor = runs.Run(c.Runs[i].first);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(Rows(*cursor), c.Runs[i].second);
      // Read while the next ones run.
      EXPECT_NE(dynamic_cast<TnxSqlMemoryResult*>(cursor), nullptr);
      held.emplace_back(cursor, &c.Runs[i].second);
    }
    for (const auto& [cursor, rows] : held) {
      TnxAbstractCursor* clone = nullptr;
      ASSERT_EQ(cursor->Clone(nxomReadOnly, clone), 0);
      EXPECT_EQ(Rows(*clone), *rows);
      nxFreeServerObject(clone);
      nxFreeServerObject(cursor);
    }
    nxFreeServerObject(statement);
  }
}

// A prepared query's result columns follow its parameters' types from run
// to run (the definitions of the last run serve only while they agree).
TEST_F(nxsqlStatementTest, APreparedQuerysColumnsFollowItsParameterTypes) {
  Fill({{1, 0, "a"}});
  for (const std::u16string_view text :
       {u"SELECT ?, Name FROM People WHERE A = 1",
        // The outer columns are plain ones, of a table the parameter shapes.
        u"SELECT d.x, d.Name FROM (SELECT ? AS x, Name FROM People WHERE A = 1) d",
        u"SELECT e.x, e.Name FROM (SELECT d.x, d.Name FROM "
        u"(SELECT ? AS x, Name FROM People WHERE A = 1) d) e"}) {
  SCOPED_TRACE(WideToAnsi(text, 0));
  TnxAbstractStatement* statement = Prepared(text);
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  struct TRun {
    TnxFieldType Type;
    std::vector<uint8_t> Data;
    std::string Row;
  };
  const int64_t wide = int64_t(1) << 40;
  std::vector<uint8_t> wideBytes(8);
  std::memcpy(wideBytes.data(), &wide, 8);
  const TRun runs[] = {{nxtNullString, {'x', 'y', 'z', 0}, "xyz|a"},
                       {nxtNullString, {'l', 'o', 'n', 'g', 'e', 'r', 0}, "longer|a"},
                       {nxtInt32, {7, 0, 0, 0}, "7|a"},
                       {nxtInt64, wideBytes, std::to_string(wide) + "|a"},
                       {nxtInt32, {9, 0, 0, 0}, "9|a"}};
  for (const TRun& run : runs) {
    SCOPED_TRACE(run.Row);
    TnxSqlParamList params(1);
    params[0].Kind = 1;
    params[0].FieldType = run.Type;
    params[0].Data = run.Data;
    ASSERT_EQ(statement->SetParams(params, nullptr), 0);
    TnxAbstractCursor* cursor = nullptr;
    TnxMemoryStream reply;
    EXPECT_EQ(statement->Execute(cursor, 0, &reply), 0) << Bytes(reply);
    if (!cursor) continue;
    EXPECT_EQ(Rows(*cursor), std::vector<std::string>{run.Row});
    nxFreeServerObject(cursor);
  }
  nxFreeServerObject(statement);
  }
}

// A prepared query of plain columns follows its table's new column types
// after the table is altered between two runs.
TEST_F(nxsqlStatementTest, APreparedQuerysColumnsFollowAnAlteredTable) {
  Fill({{1, 0, "a"}});
  TnxAbstractStatement* statement = Prepared(u"SELECT Name, A FROM People WHERE A = 1");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  EXPECT_EQ(RunPrepared(statement), std::vector<std::string>{"a|1"});
  const std::string longer(60, 'n');
  EXPECT_EQ(Query(u"ALTER TABLE People ALTER Name CAST VARCHAR(80) IGNORE"),
            std::vector<std::string>{"no cursor"});
  EXPECT_EQ(Query(AnsiToWide("UPDATE People SET Name = '" + longer + "' WHERE A = 1")),
            std::vector<std::string>{"no cursor"});
  EXPECT_EQ(RunPrepared(statement), std::vector<std::string>{longer + "|1"});
  nxFreeServerObject(statement);
}

// Inside a transaction a small result is held too: its table stays empty,
// so a rollback has no rows to bring back into it. A large result there
// fills a table, and neither the rollback nor that table shows in the
// runs after it.
TEST_F(nxsqlStatementTest, ResultsInsideTransactionsAreHeldAndRollBackCleanly) {
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t a = 1; a <= 300; ++a) rows.emplace_back(a, a % 7, "n" + std::to_string(a));
  Fill(rows);
  const auto namesFrom = [](int32_t from) {
    std::vector<std::string> names;
    for (int32_t a = from; a <= 300; ++a) names.push_back("n" + std::to_string(a));
    return names;
  };
  TnxAbstractStatement* statement = Prepared(u"SELECT Name FROM People WHERE A >= ?");
  TnxAbstractStatement* counts = Prepared(u"SELECT COUNT(*), SUM(B) FROM People WHERE A >= ?");
  ASSERT_TRUE(statement && counts) << Bytes(Messages);
  TKeyedRuns runs(*statement), countRuns(*counts);
  struct TStep {
    const char16_t* Before;  // may be nil
    int32_t From;
    bool Held;
  };
  const TStep steps[] = {{nullptr, 299, true},
                         {u"START TRANSACTION", 300, true},
                         {nullptr, 1, false},
                         {nullptr, 299, true},
                         {nullptr, 296, true},
                         {u"ROLLBACK", 298, true},
                         {nullptr, 1, false},
                         {u"START TRANSACTION SNAPSHOT", 297, true},
                         {nullptr, 2, false},
                         {nullptr, 300, true},
                         {u"COMMIT", 299, true}};
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.From);
    if (step.Before) {
      ASSERT_EQ(RunCounted(step.Before).Code, 0);
    }
    TnxAbstractCursor* cursor = runs.Run(step.From);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(dynamic_cast<TnxSqlMemoryResult*>(cursor) != nullptr, step.Held);
    EXPECT_EQ(Rows(*cursor), namesFrom(step.From));
    nxFreeServerObject(cursor);
    TnxAbstractCursor* count = countRuns.Run(step.From);
    ASSERT_NE(count, nullptr);
    EXPECT_NE(dynamic_cast<TnxSqlMemoryResult*>(count), nullptr);
    int32_t sum = 0;
    for (int32_t a = step.From; a <= 300; ++a) sum += a % 7;
    EXPECT_EQ(Rows(*count),
              (std::vector<std::string>{std::to_string(301 - step.From) + "|" +
                                        std::to_string(sum)}));
    nxFreeServerObject(count);
  }
  nxFreeServerObject(counts);
  nxFreeServerObject(statement);
}

}  // namespace
}  // namespace nx::test
