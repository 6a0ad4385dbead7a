/*
 * Checks a server database's life on a folder, its tie to a linked SQL engine, and the commit
 * journal as it lies on disk. Opening a database pins its folder, which holds the counter file and
 * replays journals left by a crash. Crashes come from a child process that is killed at a chosen
 * call, while journals of commits that finish are caught through a file system double as they are
 * retired.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>

#include "CursorTestSupport.h"
#include "ServerSessionSupport.h"
#include "engine/storage/KilledCommits.h"
#include "nxllBdeStrings.h"
#include "nxseJournalEngine.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

using nxtest::Get32;

const auto* const kServerEngineDatabaseEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// ------------------------------------------------- databases on a folder

TEST(ServerDatabase, LifeOnARealFolder) {
  TServerWorld world;
  TnxServerSession* session = world.Session();
  TnxServerDatabase* database = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, database, world.Temp.Path, 1, nxsmShared), 0);
  // Read right after the open, before any change, so the database's change base must equal it.
  const uint64_t opened = world.Engine->BufferManager()->GetLastLSN();
  TnxServerFolder& folder = database->Folder();
  EXPECT_EQ(database->OpenMode(), nxomReadWrite);
  EXPECT_EQ(database->ShareMode(), nxsmShared);
  EXPECT_EQ(database->ChangeBase(), opened);
  EXPECT_TRUE(folder.JournalsReplayed);
  EXPECT_EQ(folder.DatabaseList(), std::vector<TnxServerDatabase*>{database});
  // The one open database accounts for the one pin.
  EXPECT_EQ(folder.Pins(), 1);
  // The folder holds its counter file while it lives.
  EXPECT_TRUE(folder.TransactionMgr().HoldsFile());
  EXPECT_EQ(nxtest::ReadFile(world.Temp / "nxTrans.cfg").size(), 0u);
  // A database in a context it was given uses it and leaves it behind.
  TnxAbstractTransContext* context = nullptr;
  ASSERT_EQ(session->TransContextOpen(context, 0), 0);
  TnxServerDatabase* shared = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, shared, world.Temp.Path, 0, nxsmShared, context), 0);
  EXPECT_EQ(shared->TransContext(), context);
  EXPECT_EQ(shared->OwnTransContext(), nullptr);
  EXPECT_EQ(folder.DatabaseList().size(), 2u);
  nxFreeServerObject(shared);
  // These are the given context and the first database's own; shared neither added one nor took
  // one away.
  EXPECT_EQ(world.Engine->LiveCount(nxokTransContext), 2);
  // Another session's context, or one already freed, is refused.
  TnxAbstractTransContext* foreign = nullptr;
  ASSERT_EQ(world.Session()->TransContextOpen(foreign, 0), 0);
  EXPECT_EQ(TServerWorld::Open(session, shared, world.Temp.Path, 0, nxsmShared, foreign),
            DBIERR_INVALIDHNDL);
  nxFreeServerObject(foreign);
  nxFreeServerObject(context);
  // Passes the address of a context that is already freed, so the open has to refuse it without
  // reading through the pointer.
  EXPECT_EQ(TServerWorld::Open(session, shared, world.Temp.Path, 0, nxsmShared, context),
            DBIERR_INVALIDHNDL);
  // The database's own context and its pin go with it. The folder object stays until the engine
  // stops, which is why the reference may still be used below.
  nxFreeServerObject(database);
  EXPECT_TRUE(folder.DatabaseList().empty());
  EXPECT_EQ(folder.Pins(), 0);
  EXPECT_EQ(world.Engine->LiveCount(nxokTransContext), 0);
  // The engine's stop writes the counter back.
  world.Engine->ChangeState(nxssStopped);
  EXPECT_EQ(nxtest::ReadFile(world.Temp / "nxTrans.cfg").size(), 8u);
}

// The server engine depends on the SQL engine linked to it. Destroying that one must clear the
// link, make the server engine inactive and free its databases, so the database pointer is dead
// after the reset.
TEST(ServerDatabase, LinkedSqlEngineGoingStopsTheServerEngine) {
  class TSqlEngine : public TnxBaseSqlEngine {
  public:
    const TnxComponentExceptionClass& GetExceptionClass() const override {
      return nxComponentExceptionClass<EnxStateComponentException>();
    }
    void CloseStatementLog() override { ++LogsClosed; }
    // Gives a recognisable code and no statement, to show that StatementAlloc passes on the linked
    // engine's answer.
    TnxResult AllocStatement(TnxAbstractStatement*& statement, TnxAbstractDatabase*,
                             int32_t) override {
      statement = nullptr;
      return 10241;
    }
    int LogsClosed = 0;
  };
  TServerWorld world;
  // The link is made while the engine is inactive, and the engine is then started with the link in
  // place.
  world.Engine->ChangeState(nxssInactive);
  TnxComponentPtr<TSqlEngine> sql = nxCreateComponent<TSqlEngine>();
  world.Engine->SetSqlEngine(sql.get());
  EXPECT_TRUE(world.Engine->DependsOn(sql.get()));
  world.Engine->ChangeState(nxssStarted);
  TnxServerDatabase* database = world.Database();
  ASSERT_NE(database, nullptr);
  TnxAbstractStatement* statement = nullptr;
  EXPECT_EQ(database->StatementAlloc(statement, 0), 10241);
  sql.reset();
  EXPECT_EQ(world.Engine->SqlEngine(), nullptr);
  EXPECT_EQ(world.Engine->State(), nxssInactive);
  EXPECT_EQ(world.Engine->LiveCount(nxokDatabase), 0);
}

// ------------------------------------------------------ journal recovery

// The child: journaled commits on real files until killed.
TEST(ServerJournalChild, CommitsUntilKilled) {
  // Without the variable the test skips, so an ordinary run does not enter commits that go on
  // until the process is killed.
  const char* spec = std::getenv("NX_TEST_SERVER_JOURNAL_CHILD");
  if (!spec) GTEST_SKIP() << "run by the journal recovery test only";
  nxtest::RunCommitsUntilKilled(spec, *nxJournalEngineClass());
}

// Finds journals by their .n$2 ending. One counts as complete when it has at least 12 bytes,
// starts with NXJH and holds 0xFFFFFFFF in the next four; with completeOnly false the others are
// listed too. A folder that cannot be opened gives an empty list.
std::vector<std::string> JournalsIn(const std::string& folder, bool completeOnly) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    const std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".n$2") continue;
    const std::string bytes = nxtest::ReadFile(folder + "/" + name);
    const bool complete = bytes.size() >= 12 && bytes.compare(0, 4, "NXJH") == 0 &&
                          Get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4) == 0xFFFFFFFF;
    if (complete || !completeOnly) found.push_back(name);
  }
  if (dir) closedir(dir);
  return found;
}

// After each kill the folder is opened by a read-only engine, which must leave complete journals
// alone, and then by a writable one, which must clear all journals and leave only whole commits.
TEST(ServerDatabase, LinkingAFolderReplaysTheJournalOfACrashedCommit) {
  int replayed = 0;
  for (int64_t stopAt : {3, 9, 16, 24, 31, 45}) {
    SCOPED_TRACE("killed at call " + std::to_string(stopAt));
    TServerWorld world;
    const std::string folder = world.Temp.Path;
    const int committed =
        nxtest::KillCommitsAt("ServerJournalChild.CommitsUntilKilled",
                              "NX_TEST_SERVER_JOURNAL_CHILD", folder, stopAt);
    ASSERT_GE(committed, 0);
    // Counted before an engine opens the folder, since the writable open removes the journals.
    const size_t complete = JournalsIn(folder, true).size();
    // A read-only engine leaves the journal where it is.
    {
      // The scope ends this engine before the writable one opens the same folder.
      TServerWorld reader(nxSeo(seoReadOnly));
      TnxServerDatabase* database = nullptr;
      ASSERT_EQ(TServerWorld::Open(reader.Session(), database, folder, 0), 0);
      EXPECT_EQ(JournalsIn(folder, true).size(), complete);
    }
    TnxServerDatabase* database = nullptr;
    ASSERT_EQ(TServerWorld::Open(world.Session(), database, folder), 0);
    EXPECT_TRUE(JournalsIn(folder, false).empty());
    nxtest::ExpectWholeCommits(folder, committed);
    if (complete > 0) ++replayed;
  }
  // Guards against an empty success: if no kill left a finished journal on disk, no replay would
  // have been tested.
  EXPECT_GT(replayed, 0) << "no stop point left a complete journal";
}

// The file names of the blocks a journal's bytes record.
std::vector<std::string> JournaledFileNames(const std::string& bytes) {
  std::vector<std::string> names;
  // After a 12-byte header each record has a head of 268 bytes and a block of 4096. The name's
  // length is byte 12 of the head and its text starts at byte 13, so the first length lies at 24
  // and the second record at 12 + 4364 = 4376. The head has room for 255 characters, 13 + 255 =
  // 268, and the cast keeps lengths over 127 positive.
  for (size_t at = 12; at + 268 <= bytes.size(); at += 268 + 4096)
    names.push_back(bytes.substr(at + 13, uint8_t(bytes[at + 12])));
  return names;
}

// One transaction over tables of two folders: each folder gets a journal
// of its own tables' blocks (a journal is replayed by the folder it lies
// in), written without a sync when the commit is not fail-safe.
TEST(ServerDatabase, ACommitOverTwoFoldersJournalsEachFolderInItself) {
  TnxFaultFileSystem fs(nxFileSystem());
  std::map<std::string, std::string> journals;  // when retired
  // Copies a journal's bytes at the moment a call retires it, so they can be examined after the
  // commit is over.
  fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (auto bytes = nxtest::RetiredJournal(call)) journals[call.Path] = *bytes;
  };
  nxSetFileSystem(&fs);
  struct TRestore {
    // Declared after fs and before world, so it runs once the world is torn down and while fs
    // still exists.
    ~TRestore() { nxSetFileSystem(nullptr); }
  } restore;
  TPeopleWorld world;
  nxtest::TTempFolder second;
  TnxServerSession* session = world.Session();
  TnxAbstractTransContext* context = nullptr;
  // Both databases are opened in this context, so the transaction started on a also covers the
  // insert made through b.
  ASSERT_EQ(session->TransContextOpen(context, 0), 0);
  TnxServerDatabase* a = nullptr;
  TnxServerDatabase* b = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, a, world.Temp.Path, nxomReadWrite, nxsmShared, context), 0);
  ASSERT_EQ(TServerWorld::Open(session, b, second.Path, nxomReadWrite, nxsmShared, context), 0);
  ASSERT_EQ(b->TableCreate(false, "People", "", *PeopleDictionary(), 0, false), 0);
  TnxServerTableCursor* inA = world.Open(a);
  TnxServerTableCursor* inB = world.Open(b);
  ASSERT_TRUE(inA && inB);
  ASSERT_EQ(a->TransactionStart(false, false), 0);
  for (TnxServerTableCursor* cursor : {inA, inB}) {
    std::vector<uint8_t> record = world.Record(cursor->RootTable(), {7, "Ann", 40000});
    ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data()), 0);
  }
  // Drops the calls of setup and inserts, so the log holds only what the commit does.
  fs.ClearLog();
  ASSERT_EQ(a->TransactionCommit(), 0);
  for (const TnxFsLogEntry& e : fs.Log())
    EXPECT_FALSE(e.Call == TnxFsCall::SyncFolder || (e.Call == TnxFsCall::Sync && e.Path.ends_with(".n$2")))
        << e.Path;
  ASSERT_EQ(journals.size(), 2u);
  for (const auto& [path, bytes] : journals) {
    SCOPED_TRACE(path);
    // Keeps the closing slash, so a folder whose name merely begins the same does not match.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const std::vector<std::string> names = JournaledFileNames(bytes);
    for (const std::string& name : names) EXPECT_TRUE(name.starts_with(folder)) << name;
    EXPECT_FALSE(names.empty());
  }
  // Cursors go first, then the databases, then the context they shared.
  for (TnxServerTableCursor* cursor : {inA, inB}) nxFreeServerObject(cursor);
  nxFreeServerObject(b);
  nxFreeServerObject(a);
  nxFreeServerObject(context);
}

// A private temporary table is dropped after a crash: a fail-safe commit
// that changed only such a table writes no journal and syncs nothing, and
// one that changed a lasting table beside it journals that table's blocks.
TEST(ServerDatabase, ACommitJournalsOnlyLastingTables) {
  TnxFaultFileSystem fs(nxFileSystem());
  std::vector<std::string> journals;  // their bytes when retired
  fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (auto bytes = nxtest::RetiredJournal(call)) journals.push_back(*bytes);
  };
  nxSetFileSystem(&fs);
  struct TRestore {
    ~TRestore() { nxSetFileSystem(nullptr); }
  } restore;
  TPeopleWorld world;
  TnxServerTableCursor* people = world.Open();
  ASSERT_NE(people, nullptr);
  TnxServerTableCursor* temporary =
      TnxServerTableCursor::CreateTemporary(world.Db, 0, *PeopleDictionary());
  const auto insert = [&](TnxServerTableCursor& cursor, int32_t id) {
    std::vector<uint8_t> record = world.Record(cursor.RootTable(), {id, "Ann", 40000});
    return cursor.RecordInsert(nxltNoLock, record.data());
  };
  // The first pass changes only the temporary table, the second changes both.
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "temporary and lasting" : "temporary alone");
    ASSERT_EQ(world.Db->TransactionStart(true, false), 0);
    ASSERT_EQ(insert(*temporary, both ? 2 : 1), 0);
    if (both) {
      ASSERT_EQ(insert(*people, 2), 0);
    }
    fs.ClearLog();
    journals.clear();
    ASSERT_EQ(world.Db->TransactionCommit(), 0);
    // A sync of any file counts, so the first pass must do without one and the second must have at
    // least one.
    bool synced = false;
    for (const TnxFsLogEntry& e : fs.Log()) {
      EXPECT_FALSE(!both && e.Call == TnxFsCall::Open && e.Path.ends_with(".n$2")) << e.Path;
      synced = synced || e.Call == TnxFsCall::Sync;
    }
    EXPECT_EQ(synced, both);
    ASSERT_EQ(journals.size(), both ? 1u : 0u);
    if (both) {
      const std::vector<std::string> names = JournaledFileNames(journals[0]);
      // Without this check the loop below would pass on an empty list.
      EXPECT_FALSE(names.empty());
      for (const std::string& name : names) EXPECT_NE(name.find("People"), std::string::npos) << name;
    }
  }
  uint32_t rows = 0;
  ASSERT_EQ(temporary->GetRecordCount(rows, false), 0);
  // Both inserts must have been kept: going without a journal does not mean that the commit drops
  // temporary rows.
  EXPECT_EQ(rows, 2u);
  nxFreeServerObject(temporary);
  nxFreeServerObject(people);
}

}  // namespace
}  // namespace nx::test
