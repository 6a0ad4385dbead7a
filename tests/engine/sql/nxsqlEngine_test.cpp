#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SqlStatementSupport.h"
#include "engine/server/ServerDoubles.h"
#include "platform/TempFolder.h"

namespace nx::test {
namespace {

// The statement log: a table in its own folder.
class nxsqlEngineLogTest : public TSqlEngineWorld {
protected:
  // Whether the log folder holds the log table.
  bool LogTableExists() {
    TnxServerDatabase* database = nullptr;
    EXPECT_EQ(TServerWorld::Open(World.Session(), database, LogFolder.Path), 0);
    bool exists = false;
    EXPECT_EQ(database->TableExists("QueryLog", "", exists, false), 0);
    return exists;
  }
  // Finished, ErrorCode, ErrorString and Query of each record.
  std::vector<std::string> LogRecords() {
    TnxServerDatabase* database = nullptr;
    EXPECT_EQ(TServerWorld::Open(World.Session(), database, LogFolder.Path), 0);
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(database->TableOpen(cursor, "QueryLog", "", nxomReadOnly, nxsmShared, 0, false), 0);
    if (!cursor) return {};
    std::vector<std::string> records;
    for (const std::string& row : Rows(*cursor)) {
      std::vector<std::string> parts(1);
      for (char c : row) {
        if (c == '|')
          parts.emplace_back();
        else
          parts.back() += c;
      }
      records.push_back(parts[1] + "|" + parts[7] + "|" + parts[8] + "|" + parts[9]);
    }
    nxFreeServerObject(cursor);
    return records;
  }
  TnxResult Run(std::u16string_view text) {
    TnxAbstractStatement* statement = Prepared(text);
    if (!statement) return -1;
    const TnxResult code = Execute(statement);
    nxFreeServerObject(statement);
    return code;
  }

  nxtest::TTempFolder LogFolder;
};

TEST_F(nxsqlEngineLogTest, OffOrWithoutAFolderNothingIsLogged) {
  EXPECT_EQ(Run(u"START TRANSACTION; ROLLBACK"), 0);
  Sql->StmtLogging = true;
  EXPECT_EQ(Run(u"START TRANSACTION; ROLLBACK"), 0);
  EXPECT_FALSE(LogTableExists());
}

TEST_F(nxsqlEngineLogTest, EachExecutionIsRecordedWithItsOutcome) {
  Sql->StmtLogging = true;
  Sql->StmtLogPathName = LogFolder.Path;
  EXPECT_EQ(Run(u"START TRANSACTION; ROLLBACK"), 0);
  EXPECT_NE(Run(u"COMMIT"), 0);
  const std::vector<std::string> records = LogRecords();
  ASSERT_EQ(records.size(), 2u);
  // An empty error text leaves the memo empty (NULL).
  EXPECT_EQ(records[0], "True|0|NULL|START TRANSACTION; ROLLBACK");
  EXPECT_TRUE(records[1].starts_with("True|")) << records[1];
  EXPECT_EQ(records[1].find("True|0|"), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("No explicit transaction is currently in progress"),
            std::string::npos);
  EXPECT_TRUE(records[1].ends_with("|COMMIT")) << records[1];
  // Stopping closes the log; the next logged statement opens it again.
  Sql->CloseStatementLog();
  EXPECT_EQ(Run(u"START TRANSACTION; COMMIT"), 0);
  EXPECT_EQ(LogRecords().size(), 3u);
}

TEST_F(nxsqlEngineLogTest, AnExecutedSetPasswordsIsLoggedWithoutItsPasswords) {
  Sql->StmtLogging = true;
  Sql->StmtLogPathName = LogFolder.Path;
  EXPECT_EQ(Run(u"SET PASSWORDS 'secret', 'it''s'; START TRANSACTION; ROLLBACK"), 0);
  const std::vector<std::string> records = LogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "True|0|NULL|SET PASSWORDS '***', '***'; START TRANSACTION; ROLLBACK");
  EXPECT_EQ(records[0].find("secret"), std::string::npos);
}

TEST_F(nxsqlEngineLogTest, StatementsOfTwoSessionsAreLoggedOneAtATime) {
  Sql->StmtLogging = true;
  Sql->StmtLogPathName = LogFolder.Path;
  constexpr int kRuns = 10;
  EXPECT_EQ(RunOnTwoThreads(kRuns, u"START TRANSACTION; COMMIT"), (std::vector<int>{0, 0}));
  const std::vector<std::string> records = LogRecords();
  EXPECT_EQ(records.size(), size_t(2 * kRuns));
  for (const std::string& record : records)
    EXPECT_EQ(record, "True|0|NULL|START TRANSACTION; COMMIT");
}

TEST_F(nxsqlEngineLogTest, ExtendersHearEachOperationAndAVetoEndsIt) {
  Sql->StmtLogging = true;
  Sql->StmtLogPathName = LogFolder.Path;
  TnxAbstractStatement* statement = Alloc();
  std::vector<std::string> log;
  TnxEngineExtenderOwner owner;
  auto* extender = TnxBaseEngineExtender::Create<TRecordingExtender>(
      &owner, static_cast<TnxExtendableServerObject*>(statement), "x", &log);
  ASSERT_EQ(statement->Prepare(0, u"START TRANSACTION; ROLLBACK", &Messages), 0);
  TnxSqlParamList none;
  EXPECT_EQ(statement->SetParams(none, nullptr), 0);
  EXPECT_EQ(Execute(statement), 0);
  EXPECT_EQ(statement->GetParams(none, nullptr), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"x:36b:3", "x:36a:3", "x:38b:2", "x:38a:2", "x:37b:3",
                                           "x:37a:3", "x:39b:2", "x:39a:2"}));
  // A veto of the execution: its code, no reply, and the record begun for
  // it completed with the code.
  extender->OnNotify = [](uint8_t action, bool before, TnxExtenderArgs) {
    return action == 37 && before ? TnxResult(10241) : TnxResult(0);
  };
  EXPECT_EQ(Execute(statement), 10241);
  EXPECT_EQ(Reply.Size(), 0);
  const std::vector<std::string> records = LogRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], "True|10241|NULL|START TRANSACTION; ROLLBACK");
  // A vetoed prepare prepares nothing.
  extender->OnNotify = [](uint8_t action, bool before, TnxExtenderArgs) {
    return action == 36 && before ? TnxResult(10241) : TnxResult(0);
  };
  TnxAbstractStatement* other = Alloc();
  TnxBaseEngineExtender::Create<TRecordingExtender>(&owner,
                                                    static_cast<TnxExtendableServerObject*>(other),
                                                    "y", nullptr)
      ->OnNotify = extender->OnNotify;
  EXPECT_EQ(other->Prepare(0, u"COMMIT", &Messages), 10241);
  EXPECT_EQ(Execute(other), DBIERR_NOTAPPLICABLE);
  nxFreeServerObject(other);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlEngineLogTest, TheSettingsTravelWithTheComponent) {
  TnxSettingsList settings;
  Sql->DefineSettings(settings);
  std::vector<std::string> names;
  for (const auto& setting : settings) names.push_back(setting.Name);
  const std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"StmtLogTableName", "StmtLogPathName", "StmtLogging"}));
}

// What a program that never stops its engine leaves to the static
// destructors at exit: a session in an explicit transaction with a row
// written, a prepared statement and a result cursor still open.
struct TEngineLeftAtExit {
  TEngineLeftAtExit() {
    Engine->ChangeState(nxssInactive);
    Engine->SetSqlEngine(Sql.get());
    Engine->ChangeState(nxssStarted);
    Db = World.Database();
    Db->TableCreate(false, "People", "", *SqlPeopleDictionary(true), 0, false);
    for (const char16_t* text :
         {u"START TRANSACTION", u"INSERT INTO People (A, B, Name) VALUES (1, 2, 'x')"}) {
      TnxAbstractStatement* statement = nullptr;
      TnxMemoryStream messages, reply;
      TnxAbstractCursor* cursor = nullptr;
      if (Db->StatementAlloc(statement, 0) != 0 || statement->Prepare(0, text, &messages) != 0 ||
          statement->Execute(cursor, 0, &reply) != 0)
        std::_Exit(3);
      nxFreeServerObject(statement);
    }
    TnxMemoryStream messages, reply;
    if (Db->StatementAlloc(Kept, 0) != 0 ||
        Kept->Prepare(0, u"SELECT * FROM People", &messages) != 0 ||
        Kept->Execute(Cursor, 0, &reply) != 0 || !Cursor)
      std::_Exit(4);
    // A failure last: the thread's error state holds its long message.
    TnxAbstractStatement* failing = nullptr;
    TnxAbstractCursor* none = nullptr;
    if (Db->StatementAlloc(failing, 0) != 0 ||
        failing->Prepare(0, u"SELECT * FROM NoSuchTableAnywhereInThisFolder", &messages) != 0 ||
        failing->Execute(none, 0, &reply) == 0)
      std::_Exit(5);
    nxFreeServerObject(failing);
  }

  TSqlStartupScope Startup;
  TnxComponentPtr<TnxSqlEngine> Sql = nxCreateComponent<TnxSqlEngine>();
  TServerWorld World;
  TnxComponentPtr<TnxServerEngine>& Engine = World.Engine;
  TnxServerDatabase* Db = nullptr;
  TnxAbstractStatement* Kept = nullptr;
  TnxAbstractCursor* Cursor = nullptr;
};

// The SQL engine works on the server engine's own databases only: another
// engine's database gets no statement, and the refusal frees nothing of it.
using nxsqlEngineObjects = TSqlEngineWorld;

TEST_F(nxsqlEngineObjects, ADatabaseOfAnotherEngineGetsNoStatement) {
  TnxEnginePtr engine = MakeEngine();
  TSessionSet other(*engine);
  ASSERT_EQ(other.OpenCode, 0);
  TnxAbstractStatement* statement = nullptr;
  EXPECT_EQ(Sql->AllocStatement(statement, other.Database, 0), DBIERR_INVALIDHNDL);
  EXPECT_EQ(statement, nullptr);
  EXPECT_EQ(other.Cursor->RecordGet(0, nullptr), 0);
  nxFreeServerObject(other.Session);
  EXPECT_EQ(Sql->AllocStatement(statement, Db, 0), 0);
  EXPECT_NE(dynamic_cast<TnxSqlStatement*>(statement), nullptr);
  nxFreeServerObject(statement);
}

// The main thread's thread_locals are gone when the static destructors
// run; the engine's closing must still end the process cleanly (the
// sanitizers turn a touch of freed state into a non-zero exit).
TEST(nxsqlEngineExit, AnEngineStillAliveAtExitClosesCleanly) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static TEngineLeftAtExit left;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace nx::test
