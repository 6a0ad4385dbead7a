/*
 * Checks the table operations of a server database: create, delete, rename, empty, list and
 * dictionary reads, judged by result codes and by the files left in the folder. A fixture gives
 * each of its tests a new folder, a session and a writable database, and one shared layout makes a
 * disk table show up as a pair of files. The name chooses the kind of table: plain names live on
 * disk, names in angle brackets in memory, and names with ## belong to one database as temporary
 * tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ServerSessionSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrFileSystemDoubles.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineDatabaseTablesEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

std::unique_ptr<TnxServerDataDict> TwoFileDictionary() {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  d->FieldsDescriptor().AddField("Memo", "", nxtBlob, 0, 0, false);
  d->FilesDescriptor().AddFile("blbx");
  d->CreateBlobDescriptor().SetFileNumber(1);
  return d;
}

// Copies the list in its own order, so it can be compared with a literal in one step.
std::vector<std::string> ListNames(const TStringList& list) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

// A session's writable database on a new folder.
struct TablesWorld : ::testing::Test {
  void SetUp() override {
    Session = World.Session();
    // A fatal failure here makes gtest skip the test body, so the tests may use Db without
    // checking it.
    ASSERT_EQ(TServerWorld::Open(Session, Db, World.Temp.Path), 0);
  }
  // Frees the session alone; Db was opened under it and is not freed separately.
  void TearDown() override { nxFreeServerObject(Session); }

  // Leaves out the counter file, which belongs to the folder and not to a table, and sorts because
  // directory iteration has no set order.
  std::vector<std::string> Files() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(World.Temp.Path))
      if (e.path().filename() != "nxTrans.cfg") files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // Keeps the order GetTableNames gives, so the expected lists fix that order as well.
  std::vector<std::string> TableNames() {
    TStringList list;
    EXPECT_EQ(Db->GetTableNames(list), 0);
    return ListNames(list);
  }
  // By default an existing name is refused and no password is set.
  TnxResult Create(const std::string& name, bool overwrite = false, std::string_view pw = {}) {
    return Db->TableCreate(overwrite, name, pw, *Dict, 0, false);
  }

  TServerWorld World;
  TnxServerSession* Session = nullptr;
  TnxServerDatabase* Db = nullptr;
  std::unique_ptr<TnxServerDataDict> Dict = TwoFileDictionary();
};

using TNames = std::vector<std::string>;

// Name and extension are joined into a path, so either kind of slash, control characters such as
// 0x01 and 0x7f, and an empty name are refused. Blanks are fine, and a closing slash on the folder
// is not doubled.
TEST(TableFileName, RefusesNamesThatLeaveTheFolder) {
  EXPECT_EQ(nxTableFileName("/d", "Orders", "nx1"), "/d/Orders.nx1");
  EXPECT_EQ(nxTableFileName("/d/", "a b", "blbx"), "/d/a b.blbx");
  for (const auto& [name, ext] : std::vector<std::pair<std::string, std::string>>{
           {"", "nx1"}, {"../x", "nx1"}, {"a/b", "nx1"}, {"a\\b", "nx1"},
           {std::string("a\x01"), "nx1"}, {"a", "../x"}, {"a", "x\x7f"}, {"a", "b/c"}}) {
    try {
      nxTableFileName("/d", name, ext);
      // Reached only when the call returned, that is, when a bad name was accepted.
      ADD_FAILURE() << name << "." << ext;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDTABLENAME) << name << "." << ext;
    }
  }
}

// Names match without regard to case: orders collides with Orders, and ##TEMP with ##Temp. Refused
// names, in-memory tables and temporary tables must leave the folder's files as they were.
TEST_F(TablesWorld, CreateCases) {
  ASSERT_EQ(Create("Orders"), 0);
  EXPECT_EQ(Files(), (TNames{"Orders.blbx", "Orders.nx1"}));
  // A new file table is not left open.
  EXPECT_EQ(Db->Folder().TableListCount(), 0);
  EXPECT_EQ(Create("orders"), DBIERR_TABLEEXISTS);
  EXPECT_EQ(Create("Orders", true), 0);
  EXPECT_EQ(Create("a:b"), DBIERR_INVALIDTABLENAME);
  EXPECT_EQ(Create("../x"), DBIERR_INVALIDTABLENAME);
  EXPECT_EQ(Create(""), DBIERR_INVALIDTABLENAME);
  ASSERT_EQ(Create("<Mem>"), 0);
  ASSERT_EQ(Create("##Temp"), 0);
  EXPECT_EQ(Create("##TEMP"), DBIERR_TABLEEXISTS);
  ASSERT_EQ(Create("##Temp", true), 0);
  EXPECT_EQ(Files(), (TNames{"Orders.blbx", "Orders.nx1"}));
  // The in-memory table stays open and listed; the temporary one once,
  // under its name.
  EXPECT_EQ(TableNames(), (TNames{"##Temp", "<Mem>", "Orders"}));
  bool exists = false;
  // TableExists returns 0 for an absent table too; the flag alone tells. ORDERS.NX1 shows that a
  // name given with the extension finds the same table.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, bool>>{
           {"Orders", true}, {"ORDERS.NX1", true}, {"<Mem>", true}, {"##Temp", true},
           {"Missing", false}, {"##Other", false}}) {
    EXPECT_EQ(Db->TableExists(name, "", exists, false), 0) << name;
    EXPECT_EQ(exists, expected) << name;
  }
  // Another database of the folder does not see this one's "##" table.
  TnxServerDatabase* other = nullptr;
  ASSERT_EQ(TServerWorld::Open(Session, other, World.Temp.Path), 0);
  EXPECT_EQ(other->TableExists("##Temp", "", exists, false), 0);
  EXPECT_FALSE(exists);
  nxFreeServerObject(other);
}

// A refused delete must leave every file in place, hence the full listing after the first three
// calls.
TEST_F(TablesWorld, DeleteCases) {
  ASSERT_EQ(Create("Plain"), 0);
  ASSERT_EQ(Create("Locked", false, "secret"), 0);
  ASSERT_EQ(Create("Damaged"), 0);
  ASSERT_EQ(Create("<Mem>"), 0);
  ASSERT_EQ(Create("##Temp"), 0);
  // Cuts the main file to zero bytes, so it no longer holds a dictionary that names the blob file.
  nxtest::WriteFile(World.Temp / "Damaged.nx1", "");
  EXPECT_EQ(Db->TableDelete("Locked", "wrong"), DBIERR_INVALIDPASSWORD);
  EXPECT_EQ(Db->TableDelete("a/b", ""), DBIERR_INVALIDTABLENAME);
  EXPECT_EQ(Db->TableDelete("Missing", ""), DBIERR_NOSUCHTABLE);
  EXPECT_EQ(Files(), (TNames{"Damaged.blbx", "Damaged.nx1", "Locked.blbx", "Locked.nx1",
                            "Plain.blbx", "Plain.nx1"}));
  EXPECT_EQ(Db->TableDelete("Damaged", ""), 0);  // the main file goes
  EXPECT_EQ(Db->TableDelete("Locked", "secret"), 0);
  EXPECT_EQ(Db->TableDelete("plain", ""), 0);
  EXPECT_EQ(Db->TableDelete("<Mem>", ""), 0);
  EXPECT_EQ(Db->TableDelete("##Temp", ""), 0);
  // Damaged.blbx stays because nothing in the emptied main file tied it to the table; the intact
  // tables lose both files.
  EXPECT_EQ(Files(), (TNames{"Damaged.blbx"}));
  EXPECT_EQ(TableNames(), TNames{});
  EXPECT_EQ(Db->Folder().TableListCount(), 0);
}

// The new name must be free, compared without case, and usable as a file name. In-memory and
// temporary tables can be renamed too, but ##T may not take the name of the disk table New.
TEST_F(TablesWorld, RenameCases) {
  ASSERT_EQ(Create("Old"), 0);
  ASSERT_EQ(Create("Other"), 0);
  EXPECT_EQ(Db->TableRename("Old", "other", ""), DBIERR_TABLEEXISTS);
  EXPECT_EQ(Db->TableRename("Old", "a/b", ""), DBIERR_INVALIDTABLENAME);
  EXPECT_EQ(Db->TableRename("Missing", "New", ""), DBIERR_NOSUCHTABLE);
  {
    // The second file's rename fails: every file stays under the old name.
    TnxFaultFileSystem faults(nxFileSystem());
    faults.AddFault({TnxFsCall::Rename, "Old.blbx"});
    // The engine reaches the disk through this global hook, so the old one must be back before
    // faults leaves its scope.
    InxFileSystem* saved = nxSetFileSystem(&faults);
    EXPECT_NE(Db->TableRename("Old", "New", ""), 0);
    nxSetFileSystem(saved);
  }
  EXPECT_EQ(Files(), (TNames{"Old.blbx", "Old.nx1", "Other.blbx", "Other.nx1"}));
  // The same call now succeeds, so the failed attempt left nothing behind that blocks it.
  EXPECT_EQ(Db->TableRename("Old", "New", ""), 0);
  EXPECT_EQ(Files(), (TNames{"New.blbx", "New.nx1", "Other.blbx", "Other.nx1"}));
  ASSERT_EQ(Create("<Mem>"), 0);
  EXPECT_EQ(Db->TableRename("<Mem>", "<Mem2>", ""), 0);
  ASSERT_EQ(Create("##T"), 0);
  EXPECT_EQ(Db->TableRename("##T", "New", ""), DBIERR_TABLEEXISTS);
  EXPECT_EQ(Db->TableRename("##T", "##U", ""), 0);
  EXPECT_EQ(TableNames(), (TNames{"##U", "<Mem2>", "New", "Other"}));
}

// The SQL layer reaches the session's password list through the
// database (its workers, inside a statement that holds the session): a
// table opens with a password of the list, in any position, and no longer
// once it is removed.
TEST_F(TablesWorld, SessionPasswordsFromTheSqlLayerOpenEncryptedTables) {
  const std::string longPassword(40, 'L');
  ASSERT_EQ(Create("Orders", false, "pw"), 0);
  ASSERT_EQ(Create("Lines", false, longPassword), 0);
  TnxServerSession& session = Db->ServerSession();
  auto loaded = TnxServerDataDict::Create();
  // The empty password makes the open rely on the session's list alone, so the result tells
  // whether the table's password is in it.
  const auto opens = [&](const char* table) {
    return Db->GetDataDictionary(table, "", *loaded) == 0;
  };
  // Orders and Lines say whether each table must open after the step.
  struct TStep {
    const char* What;
    std::function<TnxResult()> Do;
    TnxResult Code;
    bool Orders, Lines;
  };
  // The steps build on each other, so their order matters. Five other passwords go in first, which
  // makes pw the sixth added. A second pw is refused without changing the list, and removing b
  // must not disturb those added after it.
  const TStep steps[] = {
      {"none yet", [] { return 0; }, 0, false, false},
      {"add others", [&] {
         for (const char* p : {"a", "b", "c", "d", "e"})
           if (const TnxResult r = session.DoPasswordAdd(p)) return r;
         return TnxResult(0);
       }, 0, false, false},
      {"add pw", [&] { return session.DoPasswordAdd("pw"); }, 0, true, false},
      {"add long", [&] { return session.DoPasswordAdd(longPassword); }, 0, true, true},
      {"add pw again", [&] { return session.DoPasswordAdd("pw"); }, DBIERR_NAMENOTUNIQUE, true,
       true},
      {"remove b", [&] { return session.DoPasswordRemove("b"); }, 0, true, true},
      {"remove pw", [&] { return session.DoPasswordRemove("pw"); }, 0, false, true},
      {"remove pw again", [&] { return session.DoPasswordRemove("pw"); }, DBIERR_OBJNOTFOUND,
       false, true},
      {"remove all", [&] { return session.DoPasswordRemoveAll(); }, 0, false, false},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    EXPECT_EQ(step.Do(), step.Code);
    EXPECT_EQ(opens("Orders"), step.Orders);
    EXPECT_EQ(opens("Lines"), step.Lines);
  }
}

// Orders carries a password and ##T has none, so reading and emptying are tried on both kinds; a
// wrong password must stop either one.
TEST_F(TablesWorld, EmptyDictionaryAndNames) {
  ASSERT_EQ(Create("Orders", false, "pw"), 0);
  ASSERT_EQ(Create("##T"), 0);
  auto loaded = TnxServerDataDict::Create();
  EXPECT_EQ(Db->GetDataDictionary("Orders", "wrong", *loaded), DBIERR_INVALIDPASSWORD);
  ASSERT_EQ(Db->GetDataDictionary("Orders", "pw", *loaded), 0);
  EXPECT_EQ(loaded->FilesDescriptor().FileCount(), 2);
  EXPECT_EQ(loaded->FieldsDescriptor().FieldCount(), 2);
  ASSERT_EQ(Db->GetDataDictionary("##T", "", *loaded), 0);
  EXPECT_EQ(Db->GetDataDictionary("Missing", "", *loaded), DBIERR_NOSUCHTABLE);
  EXPECT_EQ(Db->TableEmpty("Orders", "wrong"), DBIERR_INVALIDPASSWORD);
  EXPECT_EQ(Db->TableEmpty("Orders", "pw"), 0);
  EXPECT_EQ(Db->TableEmpty("##T", ""), 0);
  // Still encrypted with the same password after emptying.
  EXPECT_EQ(Db->GetDataDictionary("Orders", "wrong", *loaded), DBIERR_INVALIDPASSWORD);
  EXPECT_EQ(Db->GetDataDictionary("Orders", "pw", *loaded), 0);
  // The walk loads closed tables with the session's passwords.
  ASSERT_EQ(Session->PasswordAdd("pw"), 0);
  std::vector<std::string> seen;
  // Returning 0 keeps the walk going. Both tables share one layout of two files, so two entries of
  // 2 mean that the encrypted disk table and the temporary one were both visited.
  EXPECT_EQ(Db->ForEachTableDictionary(nullptr,
                                       [&](const TnxDataDictionary& d, void*) -> uint8_t {
                                         seen.push_back(std::to_string(
                                             d.FilesDescriptor().FileCount()));
                                         return 0;
                                       }),
            0);
  EXPECT_EQ(seen, (TNames{"2", "2"}));
  std::string unique;
  // An empty file is enough to make the name taken, so the search moves on to _REST1.
  nxtest::WriteFile(World.Temp / "_REST.nx1", "");
  EXPECT_EQ(Db->Folder().UniqueTableName("_REST", unique), 0);
  EXPECT_EQ(unique, "_REST1");
  EXPECT_EQ(Db->Folder().UniqueTableName("Free", unique), 0);
  EXPECT_EQ(unique, "Free");
}

// Shows two ways to block a change. The open mode works per database, so Db stays writable on the
// same folder; an extender's non-zero answer reaches the caller unchanged.
TEST_F(TablesWorld, VetoAndReadOnlyDatabase) {
  ASSERT_EQ(Create("Kept"), 0);
  TnxServerDatabase* reader = nullptr;
  ASSERT_EQ(TServerWorld::Open(Session, reader, World.Temp.Path, nxomReadOnly), 0);
  EXPECT_EQ(reader->TableCreate(false, "X", "", *Dict, 0, false), DBIERR_READONLYDB);
  EXPECT_EQ(reader->TableDelete("Kept", ""), DBIERR_READONLYDB);
  EXPECT_EQ(reader->TableRename("Kept", "Y", ""), DBIERR_READONLYDB);
  EXPECT_EQ(reader->TableEmpty("Kept", ""), DBIERR_READONLYDB);
  nxFreeServerObject(reader);
  // An extender's veto changes nothing.
  std::vector<std::string> log;
  auto* veto = TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Db, "db", &log);
  // Answers non-zero before an action and 0 after it, so the refusal comes while nothing has been
  // changed yet.
  veto->OnNotify = [](uint8_t, bool before, TnxExtenderArgs) -> TnxResult {
    return before ? 12345 : 0;
  };
  EXPECT_EQ(Create("X"), 12345);
  EXPECT_EQ(Db->TableDelete("Kept", ""), 12345);
  EXPECT_EQ(Db->TableRename("Kept", "Y", ""), 12345);
  TnxBaseEngineExtender::Free(veto);
  // Three refused calls leave three entries, so no further notice follows a veto.
  EXPECT_EQ(log, (TNames{"db:15b:4", "db:24b:1", "db:22b:2"}));
  EXPECT_EQ(Files(), (TNames{"Kept.blbx", "Kept.nx1"}));
}

}  // namespace
}  // namespace nx::test
