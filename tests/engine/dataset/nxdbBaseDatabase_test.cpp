#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine/dataset/DatasetComponentSupport.h"
#include "engine/storage/ChildProcess.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kBaseDatabaseEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// GoogleTest builds a new fixture for each test, so a test may destroy or reset the module's
// components without affecting the next one. M also outlives the locals of a test body, which lets
// cursors and second databases go first.
struct DatabaseTest : ::testing::Test {
  TDataModule M;
};

std::unique_ptr<TnxServerDataDict> OneFieldDictionary() {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  return d;
}

TEST_F(DatabaseTest, AliasPathAndAliasNameReplaceEachOther) {
  TnxDatabase& db = *M.Database;
  struct TCase {
    const char* Given;
    const char* Stored;
  };
  // Blanks around the path go first, then one trailing slash: " /data/x/ " becomes "/data/x",
  // while "/a//" loses only its last slash and stays "/a/". A lone "/" is kept, since dropping it
  // would turn the root into no path at all, and a tab alone counts as blank.
  for (const TCase& c : {TCase{" /data/x/ ", "/data/x"}, TCase{"/", "/"}, TCase{" / ", "/"},
                         TCase{"/data", "/data"}, TCase{"rel/", "rel"},
                         TCase{"/a//", "/a/"}, TCase{"\t", ""}}) {
    db.SetAliasPath(c.Given);
    EXPECT_EQ(db.AliasPath(), c.Stored) << c.Given;
  }
  db.SetAliasPath("/data");
  db.SetAliasName(" Main ");
  EXPECT_EQ(db.AliasName(), "Main");
  EXPECT_EQ(db.AliasPath(), "");
  db.SetAliasName("");  // an empty name keeps the empty path
  db.SetAliasPath("/data");
  db.SetAliasName("Main");
  db.SetAliasPath("/data");
  EXPECT_EQ(db.AliasName(), "");

  // While active: a name that differs in case only is taken; a path that
  // differs in case names another folder and is refused.
  db.SetAliasPath(M.Temp.Path + "/");
  EXPECT_EQ(db.AliasPath(), M.Temp.Path);
  db.Open();
  db.SetAliasPath(M.Temp.Path);
  const EnxDatabaseError e = CatchDatabaseError([&] { db.SetAliasPath(M.Temp.Path + "X"); });
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxDatabase1: This component must be inactive when performing this "
               "operation. [no error code]");
  EXPECT_EQ(db.AliasPath(), M.Temp.Path);
  CatchDatabaseError([&] { db.SetReadOnly(true); });
  // The module's database starts out exclusive, so false is a change and is refused, while true on
  // the next line is not. Tests that share the folder therefore switch it off before opening.
  CatchDatabaseError([&] { db.SetExclusive(false); });
  db.SetExclusive(true);  // unchanged: no check
}

TEST_F(DatabaseTest, ActivationNeedsASessionAndAnAlias) {
  // The path is filled in below so that the missing session is the one thing that can stop the
  // start. This also needs a thread without a default session, because a new database would take
  // that one.
  auto lone = nxCreateComponent<TnxDatabase>();
  lone->SetName("nxDatabase2");
  lone->SetAliasPath(M.Temp.Path);
  EnxDatabaseError e = CatchDatabaseError([&] { lone->Open(); });
  EXPECT_STREQ(e.what(), "RozizAZ: nxDatabase2: No owning session [no error code]");
  EXPECT_EQ(lone->State(), nxssInactive);
  EXPECT_FALSE(lone->CanConnect());

  M.Database->SetAliasPath("");
  e = CatchDatabaseError([&] { M.Database->Open(); });
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxDatabase1: AliasName or AliasPath must be specified [no error code]");
  EXPECT_EQ(M.Database->State(), nxssInactive);
  EXPECT_TRUE(M.Database->CanConnect());  // a session is all it has to go on
}

TEST_F(DatabaseTest, ReadOnlyAndExclusiveReachTheFolder) {
  auto dict = OneFieldDictionary();
  for (const bool readOnly : {false, true})
    for (const bool exclusive : {false, true}) {
      SCOPED_TRACE(std::to_string(readOnly) + std::to_string(exclusive));
      M.Database->SetReadOnly(readOnly);
      M.Database->SetExclusive(exclusive);
      M.Database->Open();
      // The first two rounds both create "T" in the same folder and both expect success, so the
      // first argument is true here, where tests making a table under a new name pass false. In
      // the read-only rounds the engine refuses with its own code.
      EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(true, "T", "", *dict, 0, false),
                readOnly ? DBIERR_READONLYDB : 0);
      // A second session's database on the same folder.
      auto session = nxCreateComponent<TnxSession>();
      session->SetServerEngine(M.Engine.get());
      auto second = M.NewDatabase("nxDatabase2");
      second->SetSession(session.get());
      if (exclusive) {
        const EnxDatabaseError e = CatchDatabaseError([&] { second->Open(); });
        EXPECT_EQ(e.ErrorCode(), DBIERR_NEEDEXCLACCESS);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the message begins with this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("RozizAZ: nxDatabase2: ", 0), 0u);
        EXPECT_EQ(second->State(), nxssInactive);
        EXPECT_EQ(M.Live(nxokDatabase), 1);
      } else {
        second->Open();
        EXPECT_EQ(M.Live(nxokDatabase), 2);
      }
      second.reset();
      session.reset();
      M.Database->Close();
    }
}

// Holds an engine database on the folder named by its environment until
// its standard input ends.
TEST(DatabaseHolder, Child) {
  // In an ordinary run the variable is unset and the test skips itself; the parent test below
  // starts the program with it set, and the value is the folder to hold.
  const char* path = std::getenv("NX_TEST_HOLD_FOLDER");
  if (!path) GTEST_SKIP() << "run by the cross-process test only";
  TDataModule m;
  m.Database->SetAliasPath(path);
  m.Database->Open();
  // Printed only after Open has returned, so a parent that has read it knows the folder is held.
  // The flush matters because stdout on a pipe is buffered, and the parent would otherwise wait
  // for a line still in this process.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char c;
  // Blocks until the parent closes its end of the pipe: read then returns 0, or -1 on an error,
  // and the loop ends. Bytes that do arrive are ignored. Leaving the test destroys the module and
  // with it the hold on the folder.
  while (read(0, &c, 1) > 0) {
  }
}

TEST_F(DatabaseTest, FolderHeldByAnotherProcessLeavesNothingBehind) {
  {
    // The inner block bounds the child's life: its end destroys the holder, and the checks after
    // the block expect the folder to be free again.
    nxtest::TChildProcess holder("DatabaseHolder.Child", "NX_TEST_HOLD_FOLDER=" + M.Temp.Path);
    ASSERT_TRUE(holder.ReadUntil("ready")) << holder.Output;
    const EnxDatabaseError e = CatchDatabaseError([&] { M.Database->Open(); });
    EXPECT_EQ(e.ErrorCode(), DBIERR_FILEINUSE);
    EXPECT_EQ(std::string(e.what()).rfind("RozizAZ: nxDatabase1: ", 0), 0u) << e.what();
    EXPECT_NE(M.Database->State(), nxssStarted);
    EXPECT_EQ(M.Database->EngineDatabase(), nullptr);
    EXPECT_EQ(M.Live(nxokDatabase), 0);
    EXPECT_FALSE(M.Database->CanConnect());
  }
  EXPECT_TRUE(M.Database->CanConnect());
  EXPECT_EQ(M.Database->State(), nxssInactive);
  M.Database->Open();
  EXPECT_EQ(M.Database->State(), nxssStarted);
}

TEST_F(DatabaseTest, TransactionsNestAndCommitWithoutOneFails) {
  M.Database->Open();
  EXPECT_FALSE(M.Database->InTransaction());
  M.Database->StartTransaction();
  // Two starts make a depth of 2. The rollback takes it to 1, so the database is still in a
  // transaction, and the commit takes it to 0.
  M.Database->StartTransaction();
  EXPECT_TRUE(M.Database->InTransaction());
  M.Database->Rollback();
  EXPECT_TRUE(M.Database->InTransaction());
  M.Database->Commit();
  EXPECT_FALSE(M.Database->InTransaction());

  EnxDatabaseError e = CatchDatabaseError([&] { M.Database->Commit(); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_NOACTIVETRAN);
  EXPECT_EQ(std::string(e.what()).rfind("RozizAZ: nxDatabase1: ", 0), 0u);
  // The bracket shows one code twice, in hexadecimal and decimal: $2811 is 2*4096 + 8*256 + 17 =
  // 10257.
  EXPECT_NE(std::string(e.what()).find("[$2811/10257]"), std::string::npos);
  e = CatchDatabaseError([&] { M.Database->Rollback(); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_NOACTIVETRAN);
  EXPECT_FALSE(M.Database->InTransaction());

  M.Database->Close();
  EXPECT_FALSE(M.Database->InTransaction());
  e = CatchDatabaseError([&] { M.Database->StartTransaction(); });
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxDatabase1: This component must be started when performing this "
               "operation. [no error code]");
}

TEST_F(DatabaseTest, TableExistsAndEmptyTableByName) {
  M.Database->Open();
  auto dict = OneFieldDictionary();
  ASSERT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Orders", "", *dict, 0, false), 0);
  ASSERT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Locked", "pw", *dict, 0, false),
            0);
  EXPECT_TRUE(M.Database->TableExists("Orders"));
  EXPECT_TRUE(M.Database->TableExists("ORDERS"));
  EXPECT_FALSE(M.Database->TableExists("Missing"));
  EXPECT_FALSE(M.Database->TableExists(""));
  EnxDatabaseError e = CatchDatabaseError([&] { M.Database->TableExists("$Orders"); });
  EXPECT_NE(e.ErrorCode(), 0);

  M.Database->EmptyTableByName("Orders");
  M.Database->EmptyTableByName("Locked", "pw");
  EXPECT_TRUE(M.Database->TableExists("Orders"));
  e = CatchDatabaseError([&] { M.Database->EmptyTableByName(""); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDTABLENAME);
  e = CatchDatabaseError([&] { M.Database->EmptyTableByName("Missing"); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_NOSUCHTABLE);
  e = CatchDatabaseError([&] { M.Database->EmptyTableByName("Locked", "wrong"); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDPASSWORD);
  EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);

  M.Database->Close();
  e = CatchDatabaseError([&] { M.Database->TableExists("Orders"); });
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxDatabase1: This component must be started when performing this "
               "operation. [no error code]");
  CatchDatabaseError([&] { M.Database->EmptyTableByName("Orders"); });
}

TEST_F(DatabaseTest, TransContextIsSharedAndFollowsItsSession) {
  auto context = nxCreateComponent<TnxTransContext>();
  context->SetName("nxTransContext1");
  context->SetSession(M.Session.get());
  context->SetDefault(true);
  EXPECT_TRUE(context->GetDefault());
  EXPECT_EQ(M.Session->GetDefaultTransContext(), context.get());
  // Databases set on the session now take the default context.
  M.Database->SetExclusive(false);
  auto second = nxCreateComponent<TnxDatabase>();
  second->SetAliasPath(M.Temp.Path);
  second->SetSession(M.Session.get());
  EXPECT_EQ(second->TransContext(), context.get());
  // The module's database joined the session before there was a default context, so it has to be
  // given one by hand; the second database picked it up in SetSession.
  M.Database->SetTransContext(context.get());
  EXPECT_EQ(context->Databases().size(), 2u);

  M.Database->Open();
  second->Open();
  EXPECT_EQ(context->State(), nxssStarted);
  // The transaction belongs to the context: started through one database it is seen by the other,
  // and the commit through the second ends it for the first.
  M.Database->StartTransaction();
  EXPECT_TRUE(second->InTransaction());
  second->Commit();
  EXPECT_FALSE(M.Database->InTransaction());

  // The context goes down after its databases.
  context->Close();
  EXPECT_EQ(M.Database->State(), nxssInactive);
  EXPECT_EQ(second->State(), nxssInactive);
  EXPECT_EQ(M.Live(nxokTransContext), 0);

  // A context of another session brings its session along.
  auto other = nxCreateComponent<TnxSession>();
  other->SetServerEngine(M.Engine.get());
  auto foreign = nxCreateComponent<TnxTransContext>();
  foreign->SetSession(other.get());
  second->SetTransContext(foreign.get());
  EXPECT_EQ(second->Session(), other.get());
  EXPECT_EQ(M.Session->Databases().size(), 1u);

  // A destroyed context is forgotten.
  M.Database->Open();
  // Destroyed while a database on it is open: the database is stopped, and both it and the session
  // lose their pointer to the context. The database can then open again without one.
  context.reset();
  EXPECT_EQ(M.Database->TransContext(), nullptr);
  EXPECT_EQ(M.Database->State(), nxssInactive);
  EXPECT_EQ(M.Session->GetDefaultTransContext(), nullptr);
  M.Database->Open();
  EXPECT_EQ(M.Database->State(), nxssStarted);

  // Default database of the session.
  M.Database->SetDefault(true);
  EXPECT_EQ(M.Session->GetDefaultDatabase(), M.Database.get());
  M.Database->SetDefault(false);
  EXPECT_EQ(M.Session->GetDefaultDatabase(), nullptr);
  M.Database->SetDefault(true);
  M.Database.reset();
  EXPECT_EQ(M.Session->GetDefaultDatabase(), nullptr);
}

TEST_F(DatabaseTest, DefaultsReadWhileLoadingApplyWhenLoaded) {
  auto context = nxCreateComponent<TnxTransContext>();
  context->SetSession(M.Session.get());
  // While loading, the wish to be the default is only remembered, and GetDefault still answers
  // false; EndLoading carries it out. The session has to be set by then, as the default is
  // recorded there.
  context->BeginLoading();
  context->SetDefault(true);
  EXPECT_FALSE(context->GetDefault());
  context->EndLoading();
  EXPECT_TRUE(context->GetDefault());

  M.Database->BeginLoading();
  M.Database->SetDefault(true);
  EXPECT_EQ(M.Session->GetDefaultDatabase(), nullptr);
  M.Database->EndLoading();
  EXPECT_EQ(M.Session->GetDefaultDatabase(), M.Database.get());
}

// A dataset stand-in that counts what its cursor component asks of it.
class TStubDataset final : public TnxCursorDataset {
public:
  explicit TStubDataset(std::string name, bool statement = false)
      : FName(std::move(name)), FStatement(statement) {}

  std::string DatasetName() const override { return FName; }
  void ResolveDatabase() override {
    ++Resolves;
    // With Resolve left null the cursor component keeps no database, which is how a test plays a
    // dataset that cannot find one.
    if (Resolve && Cursor) Cursor->SetDatabase(Resolve);
  }
  void CheckDatasetInactive() override {
    if (Active) throw EnxDatabaseError::CreateMessage("dataset active");
  }
  // As a dataset does: its close takes the cursor component down.
  void CloseDataset() override {
    // Active is cleared before the cursor component is taken down, so a call back into
    // CheckDatasetInactive would not throw. The counter shows whether the cursor component, on its
    // way down, closes the dataset a second time.
    ++Closes;
    Active = false;
    if (Cursor) Cursor->CloseByDataset();
  }
  void DatabaseTimeoutChanged() override { ++Timeouts; }
  void ReleaseStatement() override { ++Releases; }
  bool IsTableDataset() const override { return !FStatement; }
  bool IsStatementDataset() const override { return FStatement; }
  [[noreturn]] void RaiseDatasetError(std::string_view msg) override {
    throw EnxDatabaseError::CreateMessage(FName + ": " + std::string(msg));
  }

  TnxCursor* Cursor = nullptr;
  TnxDatabase* Resolve = nullptr;
  bool Active = false;
  int Resolves = 0;
  int Closes = 0;
  int Timeouts = 0;
  int Releases = 0;

private:
  std::string FName;
  bool FStatement;
};

TEST_F(DatabaseTest, CursorComponentFollowsItsDatabaseAndClosesItsDatasetOnce) {
  TStubDataset table("nxTable1");
  auto cursor = nxCreateComponent<TnxCursor>(table);
  table.Cursor = cursor.get();
  EXPECT_EQ(cursor->Name(), "nxTable1_Cursor");

  // Without a database the dataset raises.
  EnxDatabaseError e = CatchDatabaseError([&] { cursor->Open(); });
  EXPECT_STREQ(e.what(),
               "nxTable1: DataSet cannot open its database [no error code]");
  EXPECT_EQ(table.Resolves, 1);

  // The dataset resolves its database, which comes up with its session
  // and engine.
  table.Resolve = M.Database.get();
  cursor->Open();
  EXPECT_EQ(M.Database->State(), nxssStarted);
  EXPECT_EQ(M.Engine->State(), nxssStarted);
  EXPECT_EQ(M.Database->Cursors(), std::vector<TnxCursor*>{cursor.get()});
  EXPECT_EQ(M.Database->TableCursors(), std::vector<TnxCursor*>{cursor.get()});
  EXPECT_TRUE(M.Database->StatementCursors().empty());
  table.Active = true;

  // Its database goes down: the dataset is closed once.
  M.Database->Close();
  EXPECT_EQ(cursor->State(), nxssInactive);
  // The closing call reaches the dataset, which in turn calls CloseByDataset on the cursor
  // component; a count of 1 shows that this does not start a second round.
  EXPECT_EQ(table.Closes, 1);
  EXPECT_FALSE(table.Active);

  // The dataset closes: the cursor component goes down without closing it
  // again.
  cursor->Open();
  table.Active = true;
  table.CloseDataset();
  EXPECT_EQ(cursor->State(), nxssInactive);
  EXPECT_EQ(table.Closes, 2);

  // An open dataset refuses a change of database.
  table.Active = true;
  auto other = M.NewDatabase("nxDatabase2");
  e = CatchDatabaseError([&] { cursor->SetDatabase(other.get()); });
  EXPECT_STREQ(e.what(), "dataset active [no error code]");
  EXPECT_EQ(cursor->Database(), M.Database.get());
  table.Active = false;

  // A destroyed database is forgotten.
  cursor->Open();
  M.Database.reset();
  EXPECT_EQ(cursor->Database(), nullptr);
  EXPECT_EQ(cursor->State(), nxssInactive);
}

TEST_F(DatabaseTest, StatementDatasetsReleaseOnStopAndHearTimeouts) {
  TStubDataset query("nxQuery1", true);
  TStubDataset table("nxTable1");
  auto queryCursor = nxCreateComponent<TnxCursor>(query);
  auto tableCursor = nxCreateComponent<TnxCursor>(table);
  queryCursor->SetDatabase(M.Database.get());
  tableCursor->SetDatabase(M.Database.get());
  EXPECT_EQ(M.Database->StatementCursors(), std::vector<TnxCursor*>{queryCursor.get()});
  EXPECT_EQ(M.Database->Cursors().size(), 2u);

  M.Database->Open();
  M.Database->SetTimeout(1234);
  EXPECT_EQ(M.Database->EngineDatabase()->Timeout(), 1234);
  EXPECT_EQ(query.Timeouts, 1);
  EXPECT_EQ(table.Timeouts, 1);
  M.Database->Close();
  EXPECT_EQ(query.Releases, 1);
  EXPECT_EQ(table.Releases, 0);

  queryCursor.reset();
  EXPECT_TRUE(M.Database->StatementCursors().empty());
  EXPECT_EQ(M.Database->Cursors(), std::vector<TnxCursor*>{tableCursor.get()});
}

TEST_F(DatabaseTest, FailedStartLeavesNoEngineDatabase) {
  M.Database->SetAliasPath(M.Temp.Path + "/missing/deeper");
  const EnxDatabaseError e = CatchDatabaseError([&] { M.Database->Open(); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_DIRNOTFOUND) << e.what();
  EXPECT_EQ(std::string(e.what()).rfind("RozizAZ: nxDatabase1: ", 0), 0u);
  EXPECT_EQ(M.Database->State(), nxssInactive);
  EXPECT_EQ(M.Live(nxokDatabase), 0);
  EXPECT_FALSE(M.Database->CanConnect());

  // By alias name.
  M.Session->Open();
  // The alias is added through the engine session, which exists only while the session component
  // is started; hence the Open before it. Setting the name then clears the path of the missing
  // folder.
  ASSERT_EQ(M.Session->EngineSession()->AliasAdd("Main", M.Temp.Path), 0);
  M.Database->SetAliasName("Main");
  EXPECT_TRUE(M.Database->CanConnect());
  M.Database->Open();
  std::string path;
  ASSERT_EQ(M.Database->EngineDatabase()->GetPath(path), 0);
  EXPECT_EQ(path.rfind(M.Temp.Path, 0), 0u);
  M.Database->Close();
  M.Database->SetAliasName("Nope");
  EXPECT_FALSE(M.Database->CanConnect());
  CatchDatabaseError([&] { M.Database->Open(); });
  EXPECT_EQ(M.Live(nxokDatabase), 0);
}

}  // namespace
}  // namespace nx::test
