// The server engine end to end, through the engine API alone: the engine
// started as a program starts it, sessions, databases and tables on a real
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdlib>

#include "../../platform/TempFolder.h"
#include "../storage/ChildProcess.h"
#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrServerEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initializer runs during static initialization, so the environment is registered before any
// test body starts.
const auto* const kEndToEndEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Int key, 20-character text, int, double, memo; a unique index on the key
// and a non-unique one on the text.
std::unique_ptr<TnxServerDataDict> CustomersDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField("Id", "", nxtInt32, 0, 0, false);
  fields.AddField("Name", "", nxtNullString, 20, 0, false);
  fields.AddField("Count", "", nxtInt32, 0, 0, false);
  fields.AddField("Rate", "", nxtDouble, 0, 0, false);
  fields.AddField("Notes", "", nxtBlobMemo, 0, 0, false);
  // Notes is a BLOB field, so the BLOB descriptor is added before CheckValid looks at the
  // dictionary as a whole.
  d->CreateBlobDescriptor();
  auto& indices = d->EnsureIndicesDescriptor();
  // The last argument is a field number in AddField order: 0 is Id here, and 1 on the next line is
  // Name.
  AddFieldIndex(indices, "ById", nxIndexUnique, 0);
  AddFieldIndex(indices, "ByName", nxIndexDuplicates, 1);
  d->CheckValid(true);
  return d;
}

// Options are set while the engine is not yet started, so it comes up with them already in force;
// the read-only holder below depends on that order.
TnxComponentPtr<TnxServerEngine> StartedEngine(TnxServerEngineOptions options = 0) {
  auto engine = nxCreateComponent<TnxServerEngine>();
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  engine->Options = options;
  engine->ChangeState(nxssStarted);
  return engine;
}

// Returns null when the open is refused. The check is an EXPECT because the fatal ASSERT macros
// compile only in functions returning void, so callers test the pointer themselves before using
// it.
TnxAbstractDatabase* OpenDatabase(TnxAbstractSession* session, const std::string& path) {
  TnxAbstractDatabase* database = nullptr;
  EXPECT_EQ(session->DatabaseOpen(database, "Path", path, nullptr, nxomReadWrite, nxsmShared, 0),
            0);
  return database;
}

TnxAbstractSession* OpenSession(TnxServerEngine& engine) {
  TnxAbstractSession* session = nullptr;
  EXPECT_EQ(engine.SessionOpen(session, "user", "", "end-to-end", 0), 0);
  return session;
}

// Keeps the order in which the engine lists the tables; the tests compare whole vectors, so that
// order counts as part of the result.
std::vector<std::string> Names(TnxAbstractDatabase& database) {
  TStringList list;
  EXPECT_EQ(database.GetTableNames(list), 0);
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

// "Customers" made in Folder through a session of its own.
void CreateCustomers(TnxServerEngine& engine, const std::string& folder,
                     const TnxDataDictionary& given) {
  // A failed ASSERT_NE leaves only this function, not the test that called it. That is why callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE, which stops the test as well.
  TnxAbstractSession* session = OpenSession(engine);
  TnxAbstractDatabase* database = OpenDatabase(session, folder);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->TableCreate(false, "Customers", "", given, 0, false), 0);
  nxFreeServerObject(session);
}

TEST(ServerEndToEnd, TableSurvivesAnEngineRestart) {
  nxtest::TTempFolder temp;
  auto engine = StartedEngine();
  auto given = CustomersDictionary();
  ASSERT_NO_FATAL_FAILURE(CreateCustomers(*engine, temp.Path, *given));
  // The session that made the table is already freed here. The counter file is read between stop
  // and restart, when the engine is not running, and must hold exactly 8 bytes.
  engine->ChangeState(nxssStopped);
  EXPECT_EQ(nxtest::ReadFile(temp / "nxTrans.cfg").size(), 8u);
  engine->ChangeState(nxssStarted);
  TnxAbstractSession* session = OpenSession(*engine);
  TnxAbstractDatabase* database = OpenDatabase(session, temp.Path);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(Names(*database), std::vector<std::string>{"Customers"});
  // Starts as a fresh dictionary and is filled from the folder, so the comparison with the given
  // one covers what was stored and not an object kept in memory.
  auto loaded = TnxServerDataDict::Create();
  ASSERT_EQ(database->GetDataDictionary("Customers", "", *loaded), 0);
  EXPECT_TRUE(loaded->IsEqual(*given));
  nxFreeServerObject(session);
  engine->ChangeState(nxssInactive);
}

TEST(ServerEndToEnd, TwoSessionsOnTwoThreadsWorkOnOneFolder) {
  nxtest::TTempFolder temp;
  auto engine = StartedEngine();
  auto given = CustomersDictionary();
  // Both threads count into this, hence the atomic. Test assertions about the total wait until
  // after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // Each thread works through its own session and database; only the engine, the folder and
      // the dictionary are shared. The index t is captured by value because the loop changes it,
      // while the captured references stay valid because both threads are joined before the test
      // returns.
      TnxAbstractSession* session = OpenSession(*engine);
      TnxAbstractDatabase* database = OpenDatabase(session, temp.Path);
      for (int i = 0; i < 10 && database; ++i) {
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        // The rename is tried only if the create succeeded, so one broken step counts as one
        // failure. Table T0_3, for example, becomes T0_3r and stays, while T0_4r is deleted again
        // just below.
        if (database->TableCreate(false, name, "", *given, 0, false) != 0 ||
            database->TableRename(name, name + "r", "") != 0)
          ++failures;
        if (i % 2 == 0 && database->TableDelete(name + "r", "") != 0) ++failures;
      }
      nxFreeServerObject(session);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  TnxAbstractSession* session = OpenSession(*engine);
  TnxAbstractDatabase* database = OpenDatabase(session, temp.Path);
  ASSERT_NE(database, nullptr);
  std::vector<std::string> expected;
  // The odd numbers survive: T0_1r, T0_3r up to T0_9r, then the same five for T1. With single
  // digits the loops already produce them in alphabetical order.
  for (int t = 0; t < 2; ++t)
    for (int i = 1; i < 10; i += 2) expected.push_back("T" + std::to_string(t) + "_" + std::to_string(i) + "r");
  EXPECT_EQ(Names(*database), expected);
  nxFreeServerObject(session);
  engine->ChangeState(nxssInactive);
}

// Holds a database on the folder named by its environment ("ro:" first:
// with a read-only engine) until its standard input ends.
TEST(ServerEndToEndHolder, Child) {
  // The variable is set only for the child that a cross-process test starts; in an ordinary run of
  // the test program this test skips itself.
  const char* spec = std::getenv("NX_TEST_HOLD_DATABASE");
  if (!spec) GTEST_SKIP() << "run by the cross-process tests only";
  std::string path(spec);
  // With "ro:/tmp/x" the engine gets seoReadOnly and the path becomes "/tmp/x"; without the prefix
  // the path is used as given.
  const bool readOnly = path.starts_with("ro:");
  if (readOnly) path.erase(0, 3);
  auto engine = StartedEngine(readOnly ? nxSeo(seoReadOnly) : 0);
  TnxAbstractSession* session = OpenSession(*engine);
  // Leaves without printing "ready", the word the parent waits for before it goes on.
  if (!OpenDatabase(session, path)) return;
  std::fputs("ready\n", stdout);
  // Standard output to a pipe is normally buffered in full, so without the flush the parent could
  // wait for a line that is still held here.
  std::fflush(stdout);
  char c;
  // Blocks with the database open. Bytes that arrive are dropped; end of input (0) or an error
  // (-1) ends the wait.
  while (read(0, &c, 1) > 0) {
  }
  nxFreeServerObject(session);
}

TEST(ServerEndToEnd, SecondProcessRefusedWhileTheFolderIsHeld) {
  nxtest::TTempFolder temp;
  auto engine = StartedEngine();
  TnxAbstractSession* session = OpenSession(*engine);
  TnxAbstractDatabase* database = nullptr;
  {
    // The holder lives only in this block. Its destruction at the closing brace has to let the
    // folder go, since the same session opens the same path right afterwards.
    nxtest::TChildProcess holder("ServerEndToEndHolder.Child",
                                 "NX_TEST_HOLD_DATABASE=" + temp.Path);
    ASSERT_TRUE(holder.ReadUntil("ready")) << holder.Output;
    EXPECT_EQ(session->DatabaseOpen(database, "Path", temp.Path, nullptr, nxomReadWrite,
                                    nxsmShared, 0),
              DBIERR_FILEINUSE);
    EXPECT_EQ(database, nullptr);
  }
  database = OpenDatabase(session, temp.Path);
  EXPECT_NE(database, nullptr);
  nxFreeServerObject(session);
}

TEST(ServerEndToEnd, BesideAReadOnlyHolderANewcomerOpensReadOnlyAndCannotWrite) {
  nxtest::TTempFolder temp;
  auto engine = StartedEngine();
  auto given = CustomersDictionary();
  ASSERT_NO_FATAL_FAILURE(CreateCustomers(*engine, temp.Path, *given));
  // The folder (and its counter file) let go before the holder comes.
  ASSERT_EQ(engine->CloseInactiveFolders(), 0);
  ASSERT_EQ(engine->FolderListCount(), 0);
  nxtest::TChildProcess holder("ServerEndToEndHolder.Child",
                               "NX_TEST_HOLD_DATABASE=ro:" + temp.Path);
  ASSERT_TRUE(holder.ReadUntil("ready")) << holder.Output;
  TnxAbstractSession* session = OpenSession(*engine);
  // Asks for nxomReadWrite and succeeds, yet the database comes back as nxomReadOnly: beside a
  // read-only holder the mode is lowered instead of the open being refused.
  TnxAbstractDatabase* database = OpenDatabase(session, temp.Path);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(dynamic_cast<TnxServerDatabase&>(*database).OpenMode(), nxomReadOnly);
  // Taken before the write attempts, to be compared byte for byte with the file after them.
  const std::string counter = nxtest::ReadFile(temp / "nxTrans.cfg");
  struct TWrite {
    const char* Name;
    std::function<TnxResult()> Call;
  };
  // The calls are stored as lambdas and run in the loop below, each under its own trace name.
  // "create" uses a new table name and "overwrite" an existing one with the first argument true,
  // so both ways into TableCreate are covered.
  const TWrite writes[] = {
      {"create", [&] { return database->TableCreate(false, "Orders", "", *given, 0, false); }},
      {"overwrite",
       [&] { return database->TableCreate(true, "Customers", "", *given, 0, false); }},
      {"delete", [&] { return database->TableDelete("Customers", ""); }},
      {"empty", [&] { return database->TableEmpty("Customers", ""); }},
      {"rename", [&] { return database->TableRename("Customers", "Clients", ""); }},
  };
  for (const TWrite& write : writes) {
    SCOPED_TRACE(write.Name);
    EXPECT_EQ(write.Call(), DBIERR_READONLYDB);
  }
  // Reading goes on; nothing on disk changed.
  EXPECT_EQ(Names(*database), std::vector<std::string>{"Customers"});
  auto loaded = TnxServerDataDict::Create();
  ASSERT_EQ(database->GetDataDictionary("Customers", "", *loaded), 0);
  EXPECT_TRUE(loaded->IsEqual(*given));
  EXPECT_EQ(nxtest::ReadFile(temp / "nxTrans.cfg"), counter);
  nxFreeServerObject(session);
}

}  // namespace
}  // namespace nx::test
