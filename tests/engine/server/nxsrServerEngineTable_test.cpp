/*
 * Exercises root tables through a real TnxServerEngine: creating, opening, closing, locking,
 * committing and recovering them. Builders make data dictionaries, and a fixture starts an engine
 * on a temporary folder, pins that folder and hands tables out through its Create and Open
 * helpers. Tests on the fixture compare result codes, the thread's error message, table counts and
 * the files left on disk. The fault and fail-safe commit tests after them mostly swap the disk for
 * doubles that fail, die at a chosen call or forget what was not synced, then start a second
 * engine on what remains. In both setups the folder pin has to go before the engine is made
 * inactive, and a table pointer is good only until its table, folder or engine is freed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "../../platform/TempFolder.h"
#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxseJournalEngine.h"
#include "nxsrServerEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The variable exists for its initializer, which registers the server environment during static
// initialization, before the tests run.
const auto* const kServerEngineTableEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

using TEnginePtr = TnxComponentPtr<TnxServerEngine>;

// "Orders": Id, a BLOB field and a record revision; files "" (main),
// "abcd" and "blbx" (the BLOBs); nested "Lines" with its own nested
// "Notes".
std::unique_ptr<TnxServerDataDict> OrdersDictionary() {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  d->FieldsDescriptor().AddField("Memo", "", nxtBlob, 0, 0, false);
  d->FieldsDescriptor().AddField("Rev", "", nxtRecRev, 0, 0, false);
  d->FilesDescriptor().AddFile("abcd");
  d->FilesDescriptor().AddFile("blbx");
  // File numbers count the main file as 0, so "abcd" is 1 and 2 puts the BLOBs into "blbx".
  // Swapping the two AddFile calls would silently move them.
  d->CreateBlobDescriptor().SetFileNumber(2);
  TnxNestedTableDescriptor& lines = d->TablesDescriptor().AddTable("Lines");
  lines.CreateRecordDescriptor();
  lines.FieldsDescriptor().AddField("Qty", "", nxtInt32, 0, 0, false);
  TnxNestedTableDescriptor& notes = lines.TablesDescriptor().AddTable("Notes");
  notes.CreateRecordDescriptor();
  notes.FieldsDescriptor().AddField("Text", "", nxtInt32, 0, 0, false);
  return d;
}

// The smallest dictionary used here: one field, with no BLOBs, indexes, further files or nested
// tables. Tests that list the folder rely on it giving a single ".nx1" file.
std::unique_ptr<TnxServerDataDict> SimpleDictionary() {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  return d;
}

// One full-text index over a memo, split at spaces, located by its
// unsigned key.
std::unique_ptr<TnxServerDataDict> FulltextDictionary() {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtWord32, 0, 0, false);
  d->FieldsDescriptor().AddField("Body", "", nxtBlobMemo, 0, 0, false);
  d->CreateBlobDescriptor();
  TnxIndexDescriptor& byId = d->IndicesDescriptor()->AddIndex("ById", 0, nxIndexUnique, "", nullptr);
  // The index was added with a null key class, and the cast relies on the default being a
  // composite key. Field 0 is "Id".
  static_cast<TnxCompKeyDescriptor&>(byId.KeyDescriptor()).AddKeyField(0);
  auto* fulltext = static_cast<TnxFulltextDescriptor*>(
      &d->CustomDescsDescriptor().AddCustomDescriptor("Fulltext", &TnxFulltextDescriptor::ClassInfo()));
  TnxFulltextIndexDescriptor& index = fulltext->AddFulltextIndex("Body");
  // The extractor reads field 1, "Body". Field numbers follow the order of the AddField calls, so
  // a field inserted before it would need a new number here.
  static_cast<TnxFieldTokenExtractorDescriptor&>(index.TokenExtractorHub().AddTokenExtractor("Body"))
      .SetFieldNumber(1);
  index.TokenFilterHub().AddTokenFilter("Split");
  d->CheckValid(true);
  return d;
}

// Returns the message of the calling thread's last error and drops the code. Read it right after
// the call under test and on the same thread, since a later failure may replace it.
std::string ThreadMessage() {
  TnxErrorCode code;
  std::string msg;
  EnxBaseException::GetThreadError(code, msg);
  return msg;
}

// An activated engine and one folder.
class TTableFixture : public ::testing::Test {
protected:
  // Memory limits are set while the engine is still inactive, then the engine is started, and only
  // then is the folder acquired. The pin taken last keeps the folder in use for the whole test.
  void Start(const std::string& path) {
    nxStartOperationTimeout(0);
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nxssStarted);
    Pin = Engine->AcquireFolder(path);
  }
  void SetUp() override { Start(Temp.Path + "/"); }
  void TearDown() override { Stop(); }
  // Drops the pin before the engine stops, because the pin refers to a folder that the engine
  // frees. The null check lets this run again, or after a Start that failed before it made the
  // engine.
  void Stop() {
    Pin.Reset();
    // Stopping frees the folders and their tables.
    if (Engine) Engine->ChangeState(nxssInactive);
    Engine.reset();
  }
  // Valid only while Pin holds the folder; a test that resets Pin must keep its own pointer.
  TnxServerFolder& Folder() { return *Pin.Get(); }

  TnxServerRootTable* Create(const std::string& name, const TnxDataDictionary& d,
                             std::string_view password = {}, uint8_t kind = nxtkFile) {
    // The table starts as null and a failure is recorded without ending the test, so callers that
    // go on to use the result assert that it is not null.
    TnxServerRootTable* table = nullptr;
    EXPECT_EQ(Folder().CreateRootTable(&name, password, d, kind, table), 0) << ThreadMessage();
    return table;
  }
  TnxResult Open(const std::string& name, TnxServerRootTable*& table,
                 const TStringList* passwords = nullptr) {
    // Asks for read-write access without sharing and hands back the raw result code, so that tests
    // can expect failures. The access really granted may be lower, as the read-only file test
    // shows.
    return Folder().OpenRootTable(name, passwords, nxamReadWrite, nxsmExclusive, table);
  }
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(Temp.Path))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first and therefore destroyed last: the folder on disk outlives the engine and the
  // pin even if TearDown did not run to its end.
  nxtest::TTempFolder Temp;
  TEnginePtr Engine;
  TnxFolderPin Pin;
};

using RootTable = TTableFixture;

// Follows one table from create to close to open. The dictionary given at the start is compared
// with the one read back from disk, and the nested tables are checked to share the root's files
// while keeping owner IDs of their own.
TEST_F(RootTable, CreateCloseOpenKeepsFilesDictionaryEnginesAndNestedTables) {
  auto given = OrdersDictionary();
  TnxServerRootTable* table = Create("Orders", *given);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(Engine->TableCount.load(), 3);  // root, Lines, Lines:Notes
  EXPECT_EQ(Folder().FindTable("ORDERS"), table);
  // Freeing the root takes its nested tables with it: the count falls from 3 to 0 through this one
  // call.
  nxFreeServerObject(table);
  EXPECT_EQ(Engine->TableCount.load(), 0);
  EXPECT_EQ(Folder().TableListCount(), 0);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"Orders.abcd", "Orders.blbx", "Orders.nx1",
                                                     "nxTrans.cfg"}));
  const std::string main = nxtest::ReadFile(Temp / "Orders.nx1");
  given->CheckValid(true);
  ASSERT_GE(main.size(), 4u);
  EXPECT_EQ(main.substr(0, 4), given->HeaderSignature());

  ASSERT_EQ(Open("Orders", table), 0) << ThreadMessage();
  EXPECT_TRUE(table->Dictionary().IsEqual(*given));
  EXPECT_EQ(table->FileCount(), 3);
  EXPECT_NE(table->RecordEngine(), nullptr);
  EXPECT_NE(table->BlobEngine(), nullptr);
  EXPECT_EQ(table->FulltextEngine(), nullptr);
  EXPECT_EQ(table->RecRevField(), 2);
  EXPECT_TRUE(table->HasBlobFields());
  EXPECT_EQ(table->BlockAccesses().size(), 3u);
  // Blocks of the root carry owner 0. Nested tables write into the same files, so each needs a
  // nonzero owner, its descriptor's item ID, to tell its blocks from the others'.
  EXPECT_EQ(table->BlockAccesses()[0]->OwnerID, 0u);
  TnxServerBaseTable* notes = nullptr;
  ASSERT_EQ(table->ResolvePath("Lines:Notes", notes), 0);
  EXPECT_EQ(notes->GetName(), "Orders:Lines:Notes");
  EXPECT_NE(notes->RecordEngine(), nullptr);
  TnxServerBaseTable* lines = notes->ParentTable();
  const uint32_t linesOwner = lines->Descriptor()->ItemID();
  EXPECT_NE(linesOwner, 0u);
  EXPECT_NE(notes->Descriptor()->ItemID(), linesOwner);
  ASSERT_EQ(lines->BlockAccesses().size(), 3u);
  EXPECT_EQ(lines->BlockAccesses()[0]->OwnerID, linesOwner);
  EXPECT_EQ(&lines->BlockAccesses()[1]->File, &table->File(1));  // the root's files
  // A nested table has its own access object per file, which points back to the root's access for
  // that file.
  EXPECT_EQ(lines->BlockAccesses()[0]->MainAccess, table->BlockAccesses()[0]);
  EXPECT_EQ(notes->BlockAccesses()[0]->OwnerID, notes->Descriptor()->ItemID());
  EXPECT_GT(table->GetLastChangeLSN(nullptr), 0u);
  nxFreeServerObject(table);
}

// A password given at creation turns encryption on by naming the default engine in the table's
// dictionary. The dictionary passed in is not changed by this, as the second table made from it
// shows.
TEST_F(RootTable, PasswordsNameTheDefaultEngineAndAWrongOneStaysOut) {
  auto given = SimpleDictionary();
  TnxServerRootTable* table = Create("Secret", *given, "Sesame1");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Dictionary().EncryptionEngine(), "nx1xDefault");
  EXPECT_EQ(table->GetPassword(), "Sesame1");
  nxFreeServerObject(table);
  // Without a password the dictionary stays as given.
  table = Create("Plain", *given);
  EXPECT_EQ(table->Dictionary().EncryptionEngine(), "");
  nxFreeServerObject(table);

  TStringList wrong;
  wrong.Add("Guess42");
  EXPECT_EQ(Open("Secret", table, &wrong), DBIERR_INVALIDPASSWORD);
  EXPECT_EQ(table, nullptr);
  // Neither the guess nor the real password may leak into the error text.
  EXPECT_EQ(ThreadMessage().find("Guess42"), std::string::npos);
  EXPECT_EQ(ThreadMessage().find("Sesame1"), std::string::npos);
  EXPECT_EQ(Folder().TableListCount(), 0);
  // The right password stands second, so success shows that a wrong entry earlier in the list does
  // not end the search.
  TStringList right;
  right.Add("Guess42");
  right.Add("Sesame1");
  ASSERT_EQ(Open("Secret", table, &right), 0);
  EXPECT_EQ(table->VerifyPasswords(&right), 0);
  EXPECT_EQ(table->VerifyPasswords(&wrong), DBIERR_INVALIDPASSWORD);
  nxFreeServerObject(table);
}

// Creates "LOGBOOK1" and opens it as "Logbook1". The table must take its name from the file found
// on disk, not from the caller's spelling, while lookups in the folder's list ignore case.
TEST_F(RootTable, TheCaseOnDiskNamesAndListsTheTable) {
  auto given = SimpleDictionary();
  nxFreeServerObject(Create("LOGBOOK1", *given));
  TnxServerRootTable* table = nullptr;
  ASSERT_EQ(Open("Logbook1", table), 0) << ThreadMessage();
  EXPECT_EQ(table->FileBaseName(), "LOGBOOK1");
  EXPECT_EQ(table->GetName(), "LOGBOOK1");
  EXPECT_EQ(table->Dictionary().BaseName(), "LOGBOOK1");
  EXPECT_EQ(Folder().FindTable("logbook1"), table);
  nxFreeServerObject(table);
  EXPECT_EQ(Folder().TableListCount(), 0);
}

TEST_F(RootTable, FilesThatCannotBeOpenedGive10024) {
  TnxServerRootTable* table = nullptr;
  EXPECT_EQ(Open("Missing", table), DBIERR_NOSUCHTABLE);
  EXPECT_EQ(ThreadMessage(),
            std::string(nxOriginMarker) + " Error opening files for root table \"Missing\"");
  auto given = SimpleDictionary();
  nxFreeServerObject(Create("Held", *given));
  // Holds the main file open without sharing, as another user of it would. The open then fails
  // with the same code as for a missing file.
  TnxDualWin32File holder;
  holder.FileName = Temp / "Held.nx1";
  holder.Open(nxamReadWrite, nxsmExclusive, false, false);
  EXPECT_EQ(Open("Held", table), DBIERR_NOSUCHTABLE);
  EXPECT_EQ(Folder().TableListCount(), 0);
  holder.Close();
  // Once the holder lets go the same open succeeds, so the earlier failure left nothing behind
  // that blocks the name.
  ASSERT_EQ(Open("Held", table), 0);
  nxFreeServerObject(table);
}

TEST_F(RootTable, TheFolderClosesUnusedTablesAndFreesTheRestAtItsEnd) {
  auto given = SimpleDictionary();
  TnxServerRootTable* file = Create("File", *given);
  TnxServerRootTable* memory = Create("Memory", *given, {}, nxtkInMemory);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(memory, nullptr);
  // A raised use count stands for a user of the table and keeps it from being closed as inactive.
  ++file->UseCount;
  EXPECT_EQ(Folder().CloseInactiveTables(), 0);
  EXPECT_EQ(Folder().TableListCount(), 2);  // held, and in memory
  --file->UseCount;
  // The result is 0 here as well, although this pass does close "File"; it is not a count of the
  // tables closed. The lookups below show what happened.
  EXPECT_EQ(Folder().CloseInactiveTables(), 0);
  EXPECT_EQ(Folder().FindTable("File"), nullptr);
  EXPECT_EQ(Folder().FindTable("Memory"), memory);
  // The raw pointer is taken before the pin goes. It stays good afterwards because the in-memory
  // table keeps the folder from being freed, which the checks below confirm.
  TnxServerFolder* folder = Pin.Get();
  Pin.Reset();
  EXPECT_FALSE(folder->IsInactive());  // an in-memory table keeps it
  EXPECT_TRUE(folder->IsInactive(true, true));
  EXPECT_EQ(Engine->CloseInactiveFolders(), 0);
  EXPECT_EQ(Engine->FolderListCount(), 1);
  EXPECT_EQ(Engine->TableCount.load(), 1);
  Engine->ChangeState(nxssStopped);  // frees the folder and its table
  EXPECT_EQ(Engine->FolderListCount(), 0);
  EXPECT_EQ(Engine->TableCount.load(), 0);
}

// Builds the table object directly instead of calling OpenRootTable, because the extender has to
// be attached between construction and OpenTable to hear the notifications of the open.
TEST_F(RootTable, OpeningTellsTheExtendersOfEachFileAndTheEnd) {
  auto given = OrdersDictionary();
  nxFreeServerObject(Create("Orders", *given));
  const std::string name = "Orders";
  auto* table =
      nxCreateServerObject<TnxServerRootTable>(Folder(), &name, nxamReadWrite, nxsmExclusive, 0);
  std::vector<std::string> log;
  TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, table, "t", &log);
  // Three file entries stand for the main file, "abcd" and "blbx". Only one child entry follows
  // although two tables are nested, since "Notes" is a child of "Lines" and not of the root.
  ASSERT_EQ(table->OpenTable(nullptr, nullptr, 0), 0);
  // Each file, the nested table "Lines" made as a child (action 2), the end.
  EXPECT_EQ(log, (std::vector<std::string>{"t:30a:1", "t:30a:1", "t:30a:1", "t:2a:1",
                                           "t:31a:0"}));
  // Every file takes the dictionary's current ID again.
  const int32_t current = int32_t(table->Dictionary().ItemIDCounter());
  // A stale value goes in first, so that the loop below sees what the refresh wrote and not what
  // the open had left.
  for (int32_t i = 0; i < table->FileCount(); ++i) table->File(i).HighestValidOwner = 1;
  table->RefreshFileCurrentIDs();
  for (int32_t i = 0; i < table->FileCount(); ++i)
    EXPECT_EQ(table->File(i).HighestValidOwner, current);
  nxFreeServerObject(table);
}

TEST_F(RootTable, TheFolderIsTheCreationParentOfItsRootTables) {
  auto given = SimpleDictionary();
  std::vector<std::string> log;
  std::vector<const void*> children;
  // Declared after the log and the list of children, so both are still alive when it is destroyed.
  TnxEngineExtenderOwner owner;
  auto* extender = TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, &Folder(), "f", &log);
  extender->OnNotify = [&](uint8_t action, bool, TnxExtenderArgs args) -> TnxResult {
    if (action == nxeaChildCreated || action == nxeaChildDestroying)
      children.push_back(std::get<TnxObject*>(args[0]));
    return 0;
  };
  TnxServerRootTable* table = Create("Items", *given);
  ASSERT_NE(table, nullptr);
  // Extenders receive the table as a TnxObject pointer. Converting to that base before dropping
  // the type makes the two addresses comparable, since a base may lie at another address than the
  // whole object.
  const void* created = static_cast<TnxObject*>(table);
  EXPECT_EQ(table->CreationParent(), &Folder());
  // Options the table lacks come from the folder.
  ASSERT_EQ(Folder().SetOption("Color", "red"), 0);
  std::string value;
  EXPECT_EQ(table->GetOption("Color", value), 0);
  EXPECT_EQ(value, "red");
  // An option set on the table hides the folder's value for this table only: the table now answers
  // "blue" and the folder still "red".
  ASSERT_EQ(table->SetOption("Color", "blue"), 0);
  EXPECT_EQ(table->GetOption("Color", value), 0);
  EXPECT_EQ(value, "blue");
  EXPECT_EQ(Folder().GetOption("Color", value), 0);
  EXPECT_EQ(value, "red");
  nxFreeServerObject(table);
  EXPECT_EQ(log, (std::vector<std::string>{"f:2a:1", "f:3b:1"}));
  EXPECT_EQ(children, (std::vector<const void*>{created, created}));

  // The folder's extenders may refuse a new table: no table, no file.
  extender->OnNotify = [](uint8_t action, bool, TnxExtenderArgs) -> TnxResult {
    return action == nxeaChildCreated ? DBIERR_NOTSUPPORTED : 0;
  };
  const std::string name = "Refused";
  // The extender's code comes back unchanged to the caller. "Items.nx1" in the listing below is
  // left from the first half of the test, and no "Refused.nx1" joins it.
  EXPECT_EQ(Folder().CreateRootTable(&name, {}, *given, nxtkFile, table), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(Folder().TableListCount(), 0);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"Items.nx1", "nxTrans.cfg"}));
}

// The open asks for read-write access, yet it succeeds with read access when the main file cannot
// be written.
TEST_F(RootTable, AMainFileReadOnlyOnDiskOpensWithAccessZero) {
  auto given = OrdersDictionary();
  nxFreeServerObject(Create("Orders", *given));
  ASSERT_EQ(::chmod((Temp / "Orders.nx1").c_str(), 0444), 0);
  TnxServerRootTable* table = nullptr;
  ASSERT_EQ(Open("Orders", table), 0) << ThreadMessage();
  EXPECT_EQ(table->Access(), nxamRead);
  // Only the main file was made read-only on disk. "abcd" is still writable there but follows the
  // table's access, so no file of the table stays open for writing.
  EXPECT_EQ(table->File(1).AccessMode, nxamRead);
  nxFreeServerObject(table);
}

// Tables created without a name get one of the form " UnnamedTable_" + serial + "_" + number. The
// test takes it apart to make sure that the serial is small and that two tables get different
// names.
TEST_F(RootTable, UnnamedTablesShowNoAddress) {
  auto given = SimpleDictionary();
  TnxServerRootTable* a = nullptr;
  TnxServerRootTable* b = nullptr;
  ASSERT_EQ(Folder().CreateRootTable(nullptr, {}, *given, nxtkDatabaseTemporary, a), 0);
  ASSERT_EQ(Folder().CreateRootTable(nullptr, {}, *given, nxtkDatabaseTemporary, b), 0);
  for (TnxServerRootTable* t : {a, b}) {
    const std::string& name = t->FileBaseName();
    SCOPED_TRACE(name);
    ASSERT_EQ(name.rfind(" UnnamedTable_", 0), 0u);
    // The prefix is 14 characters long: a space, the 12 of "UnnamedTable" and an underscore.
    const std::string rest = name.substr(14);
    const size_t sep = rest.find('_');
    ASSERT_NE(sep, std::string::npos);
    // A small serial, not an address.
    EXPECT_LT(std::stoull(rest.substr(0, sep)), 1000000ull);
    EXPECT_GT(std::stoull(rest.substr(sep + 1)), 0ull);
  }
  EXPECT_NE(a->FileBaseName(), b->FileBaseName());
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"nxTrans.cfg"});  // memory only
  nxFreeServerObject(a);
  nxFreeServerObject(b);
}

TEST_F(RootTable, AFailedInMemoryCreateDeletesNothing) {
  // A file that merely has the table's name. An in-memory table does not own such a file, so the
  // cleanup after its failed create has to leave the bytes alone.
  nxtest::WriteFile(Temp / "Orders.nx1", "not ours");
  auto given = SimpleDictionary();
  given->RecordDescriptor()->SetRecordEngine("NoSuchEngine");
  const std::string name = "Orders";
  TnxServerRootTable* table = nullptr;
  EXPECT_EQ(Folder().CreateRootTable(&name, {}, *given, nxtkInMemory, table),
            nxeUnknownSubEngine);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(nxtest::ReadFile(Temp / "Orders.nx1"), "not ours");
  // A file table's failed create leaves nothing.
  std::filesystem::remove(Temp / "Orders.nx1");
  // With the file out of the way the same failure is repeated for a file table, whose cleanup must
  // remove what it made itself.
  EXPECT_EQ(Folder().CreateRootTable(&name, {}, *given, nxtkFile, table), nxeUnknownSubEngine);
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"nxTrans.cfg"});
}

// A folder in memory refuses file tables. A table of the in-memory kind gets the snapshot flag
// beside the in-memory flag; a private temporary one goes without snapshots.
TEST_F(RootTable, FolderRulesForKinds) {
  auto given = SimpleDictionary();
  TnxServerRootTable* table = nullptr;
  TnxFolderPin memory = Engine->AcquireFolder("#mem");
  const std::string name = "T";
  EXPECT_EQ(memory->CreateRootTable(&name, {}, *given, nxtkFile, table), DBIERR_NOTSUPPORTED);
  ASSERT_EQ(memory->CreateRootTable(&name, {}, *given, nxtkInMemory, table), 0);
  EXPECT_EQ(table->MainFile()->OpenFlags, nxofInMemory | nxofInMemorySnapshots);
  nxFreeServerObject(table);
  ASSERT_EQ(memory->CreateRootTable(nullptr, {}, *given, nxtkPrivateTemporary, table), 0);
  EXPECT_EQ(table->MainFile()->OpenFlags, nxofInMemory);
  nxFreeServerObject(table);
}

// ------------------------------------------------------- ResolvePath

TEST_F(RootTable, ResolvePathByCase) {
  auto given = OrdersDictionary();
  TnxServerRootTable* root = Create("Orders", *given);
  ASSERT_NE(root, nullptr);
  struct TCase {
    const char* Path;
    const char* Found;  // GetName, or nullptr for none
    TnxResult Result;
    const char* Message;
  };
  // Steps are split at colons: "." stays, ".." goes to the parent, and a name finds a child
  // whatever its case. "Lines:.:Notes:..:..:Lines" goes to Lines, stays, goes to Notes, back to
  // Lines, back to Orders and ends at Lines. The word "keep" marks the case whose output is not
  // checked.
  const TCase cases[] = {
      {"", "Orders", 0, nullptr},
      {".", "Orders", 0, nullptr},
      {"lines", "Orders:Lines", 0, nullptr},
      {"Lines:Notes", "Orders:Lines:Notes", 0, nullptr},
      {"Lines:..", "Orders", 0, nullptr},
      {"Lines:.:Notes:..:..:Lines", "Orders:Lines", 0, nullptr},
      {"..", "keep", DBIERR_NOSUCHTABLE, " No parent for table \"Orders\""},
      {"Nope", nullptr, DBIERR_NOSUCHTABLE, " No child table called \"Nope\" in table \"Orders\""},
      {"Lines:Nope", nullptr, DBIERR_NOSUCHTABLE,
       " No child table called \"Nope\" in table \"Orders:Lines\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    // Starts at the root and not at null, so that a null after an unknown name shows that
    // ResolvePath cleared the output itself.
    TnxServerBaseTable* found = root;
    EXPECT_EQ(root->ResolvePath(c.Path, found), c.Result);
    if (c.Found && std::string(c.Found) != "keep") {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->GetName(), c.Found);
    } else if (!c.Found) {
      EXPECT_EQ(found, nullptr);
    }
    if (c.Message) {
      EXPECT_EQ(ThreadMessage(), std::string(nxOriginMarker) + c.Message);
    }
  }
  nxFreeServerObject(root);
}

// -------------------------------------------------------- record revision

TEST_F(RootTable, RecordRevisionRule) {
  auto given = OrdersDictionary();
  TnxServerRootTable* table = Create("Orders", *given);
  ASSERT_NE(table, nullptr);
  const TnxFieldsDescriptor& fields = *table->FieldsDescriptor();
  const int32_t rev = table->RecRevField();
  ASSERT_GE(rev, 0);
  auto stored = table->AllocRecordBuffer();
  auto proposed = table->AllocRecordBuffer();
  // Writes a revision into a record, or marks the field null when no value is given.
  auto set = [&](uint8_t* record, std::optional<int32_t> value) {
    if (value)
      fields.WriteFieldData(rev, record, &*value);
    else
      fields.SetFieldNull(rev, record, true);
  };
  auto get = [&](const uint8_t* record) {
    int32_t v;
    // Copied bytewise, because the field's address inside the record need not be aligned for an
    // int32_t.
    std::memcpy(&v, fields.GetFieldDataAddress(rev, record), 4);
    return v;
  };
  struct TCase {
    std::optional<int32_t> Stored, Proposed;
    TnxResult Result;
    int32_t After;
  };
  // A null revision counts as 0, so null against null and null against 0 both pass and give 1.
  // Stored 5 against proposed 6 is refused and 6 stays. The step wraps around: INT32_MAX is
  // followed by INT32_MIN, and -1 by 0.
  const TCase cases[] = {
      {std::nullopt, std::nullopt, 0, 1},
      {std::nullopt, 0, 0, 1},
      {5, 6, DBIERR_RECCHANGED, 6},
      {5, 5, 0, 6},
      {INT32_MAX, INT32_MAX, 0, INT32_MIN},
      {-1, -1, 0, 0},
  };
  for (const TCase& c : cases) {
    // Both buffers are reused, so they are reset to keep one case's revision and null flag out of
    // the next.
    fields.InitRecord(stored.get());
    fields.InitRecord(proposed.get());
    set(stored.get(), c.Stored);
    set(proposed.get(), c.Proposed);
    EXPECT_EQ(table->CheckRecordRevision(stored.get(), proposed.get()), c.Result);
    EXPECT_EQ(get(proposed.get()), c.After);
  }
  fields.InitRecord(proposed.get());
  // A new record starts at revision 0 with the null flag cleared, not at null.
  table->InitRecordRevision(proposed.get());
  EXPECT_FALSE(fields.IsFieldNull(rev, proposed.get()));
  EXPECT_EQ(get(proposed.get()), 0);
  nxFreeServerObject(table);
}

// ---------------------------------------------------------- close test

// A cursor whose owner frees it when asked, unless told to hold on.
class TCursorDouble : public TnxTableCursorLink {
public:
  TCursorDouble(TnxServerBaseTable& table, std::vector<std::string>* log, std::string name)
      : Log(log), Name(std::move(name)) {
    LinkToTable(table);
    // The callback may delete the cursor it was called for. Whoever walks the table's cursors must
    // therefore have the next one in hand before asking, and must not touch the asked one
    // afterwards.
    SetChangeCallback(
        [](TnxTableCursorLink& cursor, void*) {
          auto& self = static_cast<TCursorDouble&>(cursor);
          if (self.Log) self.Log->push_back("asked " + self.Name);
          if (!self.Holds) delete &self;
        },
        nullptr);
  }
  ~TCursorDouble() override {
    if (Log) Log->push_back("freed " + Name);
  }
  // The object deletes itself here and in the callback, so cursors have to be made with new and
  // must not be owned elsewhere.
  void FreeWithTable() noexcept override { delete this; }
  std::vector<std::string>* Log;
  std::string Name;
  // Looked at only when the cursor is asked to go. FreeWithTable ignores it, so the end of the
  // table still frees a cursor that holds on.
  bool Holds = false;
};

// Runs through 96 combinations: 4 kinds, forced or not, 0 or 1 extra uses, 3 link states and 0 or
// 1 snapshots. The expected answer is worked out from the same values and compared with CanClose.
TEST_F(RootTable, CanCloseByCase) {
  auto given = SimpleDictionary();
  struct TCase {
    uint8_t Kind;
    bool Force;
    int32_t Uses;       // held beside the expected one
    int Links;          // 0 none, 1 granted, 2 granted and waiting
    int32_t Snapshots;
  };
  TnxBufferManager& manager = *Engine->BufferManager();
  for (uint8_t kind = 0; kind <= 3; ++kind)
    for (bool force : {false, true})
      for (int32_t uses : {0, 1})
        for (int links : {0, 1, 2})
          for (int32_t snapshots : {0, 1}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " force " + std::to_string(force) +
                         " uses " + std::to_string(uses) + " links " + std::to_string(links) +
                         " snapshots " + std::to_string(snapshots));
            // The same name serves 24 rounds of a kind, which works because each round frees its
            // table at the end.
            const std::string name = "T" + std::to_string(kind);
            TnxServerRootTable* table = nullptr;
            ASSERT_EQ(Folder().CreateRootTable(&name, {}, *given, kind, table), 0);
            table->UseCount += uses;
            table->SnapshotCount += snapshots;
            TnxServerTransaction first(manager, false, nullptr);
            TnxServerTransaction second(manager, false, nullptr);
            if (links >= 1) first.AddLink(*table, true, nullptr, nullptr);
            // The first transaction holds the table exclusively, so this shared request cannot be
            // granted and has to wait.
            if (links >= 2) {
              second.AddLink(*table, false, nullptr, nullptr);
              EXPECT_EQ(table->WaitingCount(), 1u);
            }
            // A private temporary table drops its granted links first.
            const bool dropped = kind == nxtkPrivateTemporary && uses == 0 && links == 1;
            // Links, snapshots and uses keep a table open even when forced. Force matters only for
            // the kinds that would otherwise stay, so an idle in-memory table closes with it and
            // not without it.
            const bool expected = (links == 0 || dropped) && snapshots == 0 && uses == 0 &&
                                  (force || kind == nxtkFile || kind == nxtkPrivateTemporary);
            EXPECT_EQ(table->CanClose(force, false, 0), expected);
            if (dropped) {
              EXPECT_EQ(table->GrantedCount(), 0u);
            }
            // The transactions end and the counters return to their old values before the table is
            // freed, since the links refer to it.
            second.Rollback();
            first.Rollback();
            table->SnapshotCount -= snapshots;
            table->UseCount -= uses;
            nxFreeServerObject(table);
          }
}

// The second argument of CanClose decides whether cursors are asked to go. Asking starts at the
// root and goes on into nested tables, and one cursor that holds on is enough for a no.
TEST_F(RootTable, CanCloseAsksCursorsToGoHereAndInNestedTables) {
  auto given = OrdersDictionary();
  TnxServerRootTable* table = Create("Orders", *given);
  ASSERT_NE(table, nullptr);
  TnxServerBaseTable* lines = nullptr;
  ASSERT_EQ(table->ResolvePath("Lines", lines), 0);
  std::vector<std::string> log;
  // No pointer is kept: "a" and "b" free themselves as soon as they are asked.
  new TCursorDouble(*table, &log, "a");
  new TCursorDouble(*table, &log, "b");
  auto* held = new TCursorDouble(*lines, &log, "c");
  held->Holds = true;
  EXPECT_FALSE(table->CanClose(false, false, 0));  // not asked: they stay
  EXPECT_TRUE(log.empty());
  // The answer is no because of "c", but asking has its effect anyway: "a" and "b" are freed by
  // this failed attempt.
  EXPECT_FALSE(table->CanClose(false, true, 0));
  EXPECT_EQ(log, (std::vector<std::string>{"asked a", "freed a", "asked b", "freed b",
                                           "asked c"}));
  held->Holds = false;
  EXPECT_TRUE(table->CanClose(false, true, 0));
  EXPECT_FALSE(lines->HasCursors());
  // The table's end frees what is left, newest first.
  log.clear();
  // Asking ran from oldest to newest; freeing with the table runs the other way, so "e" goes
  // before "d". Here the cursors are not asked, and the log has no "asked" entries.
  new TCursorDouble(*table, &log, "d");
  new TCursorDouble(*table, &log, "e");
  nxFreeServerObject(table);
  EXPECT_EQ(log, (std::vector<std::string>{"freed e", "freed d"}));
}

// ----------------------------------------------------------- commit lock

TEST_F(RootTable, TheCommitLockKeepsASecondCommitterAndReadersOut) {
  auto given = SimpleDictionary();
  TnxServerRootTable* table = Create("Orders", *given);
  ASSERT_NE(table, nullptr);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> order;
    std::mutex orderMutex;
    auto note = [&](const char* what) {
      std::lock_guard lock(orderMutex);
      order.push_back(what);
    };
    TLatch readerBlocked;
    // Called when a thread has to wait at the portal. Opening the latch for a reader lets the main
    // thread wait until the reader is really blocked, without sleeping.
    table->CommitPortal().SetBlockHook([&](bool writer) {
      if (!writer) readerBlocked.Open();
    });
    table->EnterCommit();
    TLatch secondStarting;
    std::thread second([&] {
      // Opened before EnterCommit, so it tells that the thread runs, not that it is already
      // waiting. The order check holds in either case.
      secondStarting.Open();
      table->EnterCommit();
      note("second in");
      table->EndCommit(nullptr);
      table->LeaveCommit();
    });
    std::thread reader([&] {
      table->GetLastChangeLSN(nullptr);
      note("reader in");
    });
    secondStarting.Wait();
    readerBlocked.Wait();  // the write side holds readers
    // Noted before EndCommit, because the reader may get in and write its own note as soon as that
    // call releases it.
    note("first ends");
    table->EndCommit(nullptr);
    // Joining before LeaveCommit is the actual check on readers: if EndCommit did not let the
    // reader in, this join would not return.
    reader.join();
    note("first leaves");
    table->LeaveCommit();
    second.join();
    // The hook captures this round's latch by reference and must be gone before the latch is. Both
    // threads are joined before the assertions, since leaving the scope with a joinable
    // std::thread ends the process.
    table->CommitPortal().SetBlockHook(nullptr);
    ASSERT_EQ(order.front(), "first ends");
    ASSERT_EQ(order.back(), "second in");
  }
  nxFreeServerObject(table);
}

}  // namespace
}  // namespace nx::test

namespace nx::test {
namespace {

// --------------------------------------------------------- damaged files

// Replaces every occurrence of From past block 0 (the header keeps its own
// engine names) by To, of the same length.
std::string Patch(std::string bytes, const std::string& from, const std::string& to) {
  // Equal lengths keep every later offset and stored length in the file as it was, so the patched
  // text is the sole damage.
  EXPECT_EQ(from.size(), to.size());
  size_t at = 4096;
  bool found = false;
  while ((at = bytes.find(from, at)) != std::string::npos) {
    bytes.replace(at, from.size(), to);
    // Goes on behind the replacement, so the loop ends even if the new text contains the old one.
    at += to.size();
    found = true;
  }
  EXPECT_TRUE(found) << from;
  return bytes;
}

// Each damaged table is built here from a sound one: the main file's bytes
// changed as the case says, the other two files copied as they are.
TEST_F(RootTable, DamagedFilesGiveTheirCodeWithEveryFileClosed) {
  auto given = OrdersDictionary();
  nxFreeServerObject(Create("Good", *given));
  const std::string main = nxtest::ReadFile(Temp / "Good.nx1");
  const std::string blobs = nxtest::ReadFile(Temp / "Good.blbx");
  const std::string third = nxtest::ReadFile(Temp / "Good.abcd");
  struct TCase {
    const char* Name;
    std::string Bytes;
    TnxResult Result;
  };
  // The "DICT" stream's first block: its tag at 20, its length at 24.
  const size_t tag = main.find("DICT", 4096);
  ASSERT_NE(tag, std::string::npos);
  std::string longDict = main;
  const uint32_t huge = 0x7FFFFFF0;
  // The length stands 4 bytes behind the tag (24 - 20). The value is far larger than the file but
  // still positive as a signed 32-bit number, so a plain test for negative lengths would not catch
  // it.
  std::memcpy(longDict.data() + tag + 4, &huge, 4);
  // Cut files give a read error at 0 bytes, 100 bytes and one 4096-byte block alike. The later
  // cases keep the size and damage one thing at a time. The literal for "Control" is in two pieces
  // because the "d" would otherwise be read as a further hex digit of the escape.
  const TCase cases[] = {
      {"Empty", std::string(), DBIERR_READERR},
      {"Short", main.substr(0, 100), DBIERR_READERR},
      {"OneBlock", main.substr(0, 4096), DBIERR_READERR},
      {"Signature", "XXXX" + main.substr(4), DBIERR_CANNOTOPENFILE},
      {"DictTag", Patch(main, "DICT", "DICX"), nxeNotAStreamBlock},
      {"DictLength", longDict, nxeNotAStreamBlock},
      {"BadType", Patch(main, "nxtInt32", "nxtInt99"), nxeIncompatibleStream},
      {"BadEngine", Patch(main, "nx1xDefault", "nx1xDefaulX"), nxeUnknownSubEngine},
      {"Escape", Patch(main, "abcd", "../x"), DBIERR_INVALIDFILEEXTN},
      {"Control", Patch(main, "abcd", "ab\x01" "d"), DBIERR_INVALIDFILEEXTN},
  };
  // Another program may own that name: only a change to it counts.
  const std::string outside = Temp.Path + "/../x";
  const bool outsideBefore = std::filesystem::exists(outside);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = c.Name;
    nxtest::WriteFile(Temp / (name + ".nx1"), c.Bytes);
    nxtest::WriteFile(Temp / (name + ".blbx"), blobs);
    nxtest::WriteFile(Temp / (name + ".abcd"), third);
    // Listed after the damaged copies are written, so a failed open may neither add a file nor
    // delete one of the table's own.
    const auto before = FolderFiles();
    TnxServerRootTable* table = nullptr;
    const TnxResult result = Open(name, table);
    EXPECT_NE(result, 0);
    EXPECT_EQ(result, c.Result) << ThreadMessage();
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(Folder().TableListCount(), 0);
    EXPECT_EQ(Engine->TableCount.load(), 0);
    EXPECT_EQ(FolderFiles(), before);
    EXPECT_EQ(std::filesystem::exists(outside), outsideBefore);
    // Closed: a holder without sharing would refuse this.
    for (const char* ext : {".nx1", ".blbx", ".abcd"}) {
      TnxDualWin32File probe;
      probe.FileName = Temp / (name + ext);
      EXPECT_NO_THROW(probe.Open(nxamReadWrite, nxsmExclusive, false, false)) << ext;
      // Close is skipped when Open threw, so that one failed probe does not spoil the check of the
      // next file.
      if (probe.IsOpen()) probe.Close();
    }
  }
}

TEST_F(RootTable, AMissingDictionaryGivesItsCode) {
  auto given = SimpleDictionary();
  TnxServerRootTable* table = Create("NoDict", *given);
  ASSERT_NE(table, nullptr);
  {
    // The block ends the transaction before the table is freed. The stream is removed through the
    // engine and committed, so the file stays sound except that it has no dictionary.
    TnxServerTransaction transaction(*Engine->BufferManager(), false, nullptr);
    EXPECT_EQ(table->StreamEngine()->DeleteStream(&transaction, "DICT"), 0);
    transaction.Commit();
  }
  nxFreeServerObject(table);
  EXPECT_EQ(Open("NoDict", table), DBIERR_CANNOTOPENFILE);
  EXPECT_NE(ThreadMessage().find("The data dictionary is missing"), std::string::npos);
  EXPECT_EQ(Folder().TableListCount(), 0);
}

// The main file already uses the extension "nx1", and a second file with it would share its name.
// Both spellings are refused, so the comparison ignores case. The refusal comes before anything is
// created, as the listing shows.
TEST_F(RootTable, AFurtherFileWithTheTableExtensionIsRefusedBeforeAnyFile) {
  for (const char* extension : {"NX1", "nx1"}) {
    auto given = SimpleDictionary();
    given->FilesDescriptor().AddFile(extension);
    const std::string name = "Twice";
    TnxServerRootTable* table = nullptr;
    EXPECT_EQ(Folder().CreateRootTable(&name, {}, *given, nxtkFile, table),
              DBIERR_INVALIDFILEEXTN);
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{"nxTrans.cfg"});
  }
}

// ------------------------------------------------------- faults on create

enum class TFault { OpenError, WriteError, ShortWrite, Crash };

// An engine and the folder "/db/" on the fault double over a disk that
// loses what was not synced.
class TFaultRun {
public:
  explicit TFaultRun(TnxFaultFileSystem& fs) {
    // Installed before the engine is created, so the engine's first file call already goes to the
    // double. The setting is global: one run at a time, and the double has to outlive the run.
    nxSetFileSystem(&fs);
    nxStartOperationTimeout(0);
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nxssStarted);
    Pin = Engine->AcquireFolder("/db/");
  }
  ~TFaultRun() {
    // The reverse of the constructor. The double is taken out last, because stopping the engine
    // may still touch files.
    Pin.Reset();
    Engine->ChangeState(nxssInactive);
    Engine.reset();
    nxSetFileSystem(nullptr);
  }
  TEnginePtr Engine;
  TnxFolderPin Pin;
};

std::vector<std::string> DiskFiles(TnxPowerLossFileSystem& disk) {
  std::vector<std::string> names;
  disk.ListFolder("/db", names);
  std::sort(names.begin(), names.end());
  return names;
}

// First does a clean create to learn at which change each file is first touched, then repeats it
// 12 times, with 4 faults for each of the 3 files. Errors must leave no table files; a crash may
// leave a whole table or one that is refused.
TEST(RootTableFaults, AFailureWhileCreatingFileIOfThreeLeavesNothingOrAWholeTable) {
  const std::string name = "Orders";
  const char* const extensions[] = {".nx1", ".blbx", ".abcd"};
  auto given = OrdersDictionary();
  // Where each file's first change comes, counted from the create.
  int64_t firstChange[3] = {0, 0, 0};
  {
    TnxPowerLossFileSystem disk;
    disk.MakeFolder("/db");
    TnxFaultFileSystem fs(disk);
    TFaultRun run(fs);
    // Starting the engine and folder already changes files. Subtracting that count gives numbers
    // that start at the create, which is what the crash case needs, since it arms its counter at
    // the same point.
    const int64_t base = fs.MutationCount();
    fs.OnMutation = [&](int64_t number, const TnxFsLogEntry& call) {
      // 0 stands for "not seen yet", so the first call per file is the one that sticks. The check
      // after this block makes sure that no file was missed.
      for (int i = 0; i < 3; ++i)
        if (!firstChange[i] && call.Path.find(name + extensions[i]) != std::string::npos)
          firstChange[i] = number - base;
    };
    TnxServerRootTable* table = nullptr;
    ASSERT_EQ(run.Pin->CreateRootTable(&name, {}, *given, nxtkFile, table), 0);
    // Taken off before the table is freed, so that the changes made by closing are not looked at.
    fs.OnMutation = nullptr;
    nxFreeServerObject(table);
  }
  for (int i = 0; i < 3; ++i) ASSERT_GT(firstChange[i], 0) << i;

  for (int i = 0; i < 3; ++i)
    for (TFault fault : {TFault::OpenError, TFault::WriteError, TFault::ShortWrite, TFault::Crash}) {
      SCOPED_TRACE("file " + std::to_string(i) + " fault " + std::to_string(int(fault)));
      TnxPowerLossFileSystem disk;
      disk.MakeFolder("/db");
      TnxFaultFileSystem fs(disk);
      TnxResult result;
      {
        TFaultRun run(fs);
        TnxFsFault f;
        f.PathPart = name + extensions[i];
        // The first two faults make the matching call fail. ShortWrite lets a write stop after 100
        // bytes, and Crash kills the run at the file's first change.
        switch (fault) {
          case TFault::OpenError:
            f.Call = TnxFsCall::Open;
            fs.AddFault(f);
            break;
          case TFault::WriteError:
            f.Call = TnxFsCall::Write;
            fs.AddFault(f);
            break;
          case TFault::ShortWrite:
            f.Call = TnxFsCall::Write;
            f.ShortBytes = 100;
            fs.AddFault(f);
            break;
          case TFault::Crash:
            fs.DieAtMutation(firstChange[i]);
            break;
        }
        TnxServerRootTable* table = nullptr;
        result = run.Pin->CreateRootTable(&name, {}, *given, nxtkFile, table);
        if (fault == TFault::ShortWrite) {
          // The file layer writes the rest.
          EXPECT_EQ(result, 0);
          nxFreeServerObject(table);
          fs.ClearFaults();
          // Opened again with the faults cleared, to show that the table completed after the short
          // write is whole on disk too.
          ASSERT_EQ(run.Pin->OpenRootTable(name, nullptr, nxamReadWrite, nxsmExclusive, table), 0);
          auto copy = OrdersDictionary();
          copy->CheckValid(true);
          EXPECT_TRUE(table->Dictionary().IsEqual(*copy));
          nxFreeServerObject(table);
          continue;
        }
        EXPECT_NE(result, 0);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(run.Pin->TableListCount(), 0);
      }
      // By now the run is gone and its engine stopped, so the disk shows what really stays behind.
      // "nxTrans.cfg" belongs to the folder, not to the table.
      if (fault != TFault::Crash) {
        EXPECT_EQ(DiskFiles(disk), std::vector<std::string>{"nxTrans.cfg"});
        continue;
      }
      // The process died: what was not synced is gone; the next one opens
      // the whole table or refuses it cleanly.
      fs.ClearFaults();
      fs.DieAtMutation(0);
      disk.Crash();
      TFaultRun next(fs);
      TnxServerRootTable* table = nullptr;
      const TnxResult reopened =
          next.Pin->OpenRootTable(name, nullptr, nxamReadWrite, nxsmExclusive, table);
      // Both outcomes are allowed. What must not happen is an open that succeeds with a missing
      // file or another dictionary.
      if (reopened == 0) {
        EXPECT_EQ(table->FileCount(), 3);
        auto copy = OrdersDictionary();
        copy->CheckValid(true);
        EXPECT_TRUE(table->Dictionary().IsEqual(*copy));
        nxFreeServerObject(table);
      } else {
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(next.Pin->TableListCount(), 0);
      }
    }
}

// ------------------------------------------------------- fail-safe commits

// "Ledger": Id with a unique index.
std::unique_ptr<TnxServerDataDict> LedgerDictionary() {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  TnxIndexDescriptor& byId = d->EnsureIndicesDescriptor().AddIndex(
      "ById", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo());
  static_cast<TnxCompKeyDescriptor&>(byId.KeyDescriptor()).AddKeyField(0);
  d->CheckValid(true);
  return d;
}

// Returns the index engine with the highest number. For a ledger table this is "ById", the one
// index its dictionary adds. At least one index engine has to exist.
TnxBaseIndexEngine& LastIndex(TnxServerRootTable& table) {
  TnxBaseIndicesEngine& indices = *table.IndicesEngine();
  return indices.GetIndexEngine(indices.IndexEngineCount() - 1);
}

// Rows with Id from..to-1 and their keys in one transaction holding the
// table's exclusive lock, as a cursor writes them.
void InsertLedgerRows(TnxServerRootTable& table, bool failSafe, int32_t from, int32_t to) {
  TnxServerTransaction t(*table.Folder()->Engine().BufferManager(), false, nullptr);
  t.FailSafe = failSafe;
  // The link takes the table's exclusive lock, and Changed marks the table as modified by this
  // transaction. Both come before the first row is written.
  t.AddLink(table, true, nullptr, nullptr).Changed = true;
  const auto record = table.AllocRecordBuffer();
  const TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
  for (int32_t id = from; id < to; ++id) {
    fields.InitRecord(record.get());
    // Copying the bytes into the record does not touch the null flag, so the next call clears it;
    // otherwise the row would still count as having no Id.
    std::memcpy(record.get() + fields.Field(0).fdOffset(), &id, 4);
    fields.SetFieldNull(0, record.get(), false);
    // Filled in by InsertRecord and passed on to the keys, so the record has to be inserted before
    // its keys.
    TnxRefNr refNr = 0;
    table.RecordEngine()->InsertRecord(&t, refNr, record.get());
    ASSERT_EQ(table.IndicesEngine()->InsertRecordKeys(&t, record.get(), nullptr, refNr), 0);
  }
  // Commit first, then the table lets go of the transaction's lock, so other transactions get in
  // only after the rows are committed.
  t.Commit();
  table.EndTransaction(&t);
}

// Records and keys of the table, read in a snapshot.
std::pair<uint32_t, int32_t> LedgerCounts(TnxServerRootTable& table) {
  // The second argument makes this a snapshot, so counting needs no link to the table. Records and
  // keys come from the same snapshot and can be compared with each other.
  TnxServerTransaction t(*table.Folder()->Engine().BufferManager(), true, nullptr);
  uint32_t records = 0;
  table.RecordEngine()->GetRecordCount(&t, records);
  const int32_t keys = LastIndex(table).GetKeyCount(&t);
  t.Commit();
  return {records, keys};
}

struct TJournalCase {
  const char* Name;
  // Not owned: the string it points to must outlive the case.
  const char* Path;
  TnxServerEngineOptions Options;
  bool ClassRegistered;
  bool Journal;
};

// A journal is made only if the folder is on disk, the engine may write and a journal class is
// registered. Each of the last three cases takes away one of these.
TEST(FailSafeCommits, TheFolderMakesTheJournalOfAFailSafeCommit) {
  nxtest::TTempFolder temp;
  const std::string path = temp.Path + "/";
  const TJournalCase cases[] = {
      {"writable folder", path.c_str(), 0, true, true},
      {"in-memory folder", "#mem", 0, true, false},
      {"read-only folder", path.c_str(), nxSeo(seoReadOnly), true, false},
      {"no journal class", path.c_str(), 0, false, false},
  };
  for (const TJournalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto engine = nxCreateComponent<TnxServerEngine>();
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    engine->Options = c.Options;
    engine->ChangeState(nxssStarted);
    // The registered class is global state. It is remembered here and put back after each case, so
    // that later cases and tests find it again.
    const TnxJournalEngineClass* registered = nxJournalEngineClass();
    if (!c.ClassRegistered) nxSetJournalEngineClass(nullptr);
    {
      // The block frees the journal and the pin before the engine is made inactive. The
      // transaction number 1234 becomes the name of the journal file, "1234.n$2".
      TnxFolderPin pin = engine->AcquireFolder(c.Path);
      auto journal = pin->TransactionMgr().CreateJournal(1234);
      ASSERT_EQ(journal != nullptr, c.Journal);
      if (journal) {
        EXPECT_EQ(dynamic_cast<Tnx1xJournalEngine&>(*journal).FileName(), path + "1234.n$2");
        EXPECT_EQ(dynamic_cast<Tnx1xJournalEngine&>(*journal).JournalMode(),
                  registered->JournalMode());
      }
    }
    nxSetJournalEngineClass(registered);
    engine->ChangeState(nxssInactive);
  }
}

// An engine on "/db/" of a disk that loses what was not synced, with
// "Ledger" made and 50 rows committed fail-safe.
struct TLedgerRun {
  TLedgerRun() {
    Disk.MakeFolder("/db");
    // Built here and not in an initializer, because "/db" has to exist before the engine acquires
    // the folder.
    Run.emplace(Fs);
    const std::string name = "Ledger";
    auto given = LedgerDictionary();
    EXPECT_EQ(Run->Pin->CreateRootTable(&name, {}, *given, nxtkFile, Table), 0);
    if (Table) InsertLedgerRows(*Table, true, 0, 50);
  }
  // The order matters: the fault double works on the disk and the run on the double, so they are
  // destroyed from the run back to the disk. Table belongs to the folder and is dead once Run is
  // reset.
  TnxPowerLossFileSystem Disk;
  TnxFaultFileSystem Fs{Disk};
  std::optional<TFaultRun> Run;
  TnxServerRootTable* Table = nullptr;
};

// A fail-safe commit of 100 rows into a table of 50, the process killed at
// each of the commit's file calls in turn, the disk losing what was not
// synced (and with a seed keeping a random part of it): once the folder's
// journals are replayed the table holds 50 or 150 rows, keys with them.
TEST(FailSafeCommits, AKilledCommitIsWholeOrAbsentAfterRecovery) {
  const std::string name = "Ledger";
  int64_t commitCalls = 0;
  {
    TLedgerRun first;
    ASSERT_NE(first.Table, nullptr);
    bool journaled = false;
    // Counts the file changes of the whole insert and notes whether a journal file was among them.
    // Without the journal check the kills below could pass without testing recovery.
    first.Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
      ++commitCalls;
      journaled = journaled || call.Path.ends_with(".n$2");
    };
    InsertLedgerRows(*first.Table, true, 50, 150);
    first.Fs.OnMutation = nullptr;
    EXPECT_TRUE(journaled);
    EXPECT_EQ(LedgerCounts(*first.Table), std::make_pair(150u, 150));
    // The open folder keeps its last journal file for the next commit,
    // marked incomplete, so that recovery would drop it.
    std::vector<std::string> files = DiskFiles(first.Disk);
    // The predicate also does the checking: each journal file is tested for at least 12 bytes with
    // bytes 4 to 7 zero, then dropped from the list. What remains must be the table and the
    // folder's own file.
    std::erase_if(files, [&](const std::string& f) {
      if (!f.ends_with(".n$2")) return false;
      const std::string bytes = first.Disk.Contents("/db/" + f).value_or("");
      EXPECT_TRUE(bytes.size() >= 12 && bytes.compare(4, 4, std::string(4, '\0')) == 0) << f;
      return true;
    });
    EXPECT_EQ(files, (std::vector<std::string>{"Ledger.nx1", "nxTrans.cfg"}));
  }
  ASSERT_GT(commitCalls, 4);
  // Each kill point runs twice: once with everything unsynced lost, and once with a random part
  // kept. The call number serves as the seed, so a failing case can be repeated.
  for (int64_t at = 1; at <= commitCalls; ++at)
    for (const std::optional<uint64_t> keep : {std::optional<uint64_t>(), std::optional<uint64_t>(at)}) {
      SCOPED_TRACE("killed at call " + std::to_string(at) +
                   (keep ? ", random part kept, seed " + std::to_string(*keep) : ""));
      TLedgerRun killed;
      ASSERT_NE(killed.Table, nullptr);
      // Armed after the table and its 50 rows are in place, so call 1 is the first change of the
      // second insert.
      killed.Fs.DieAtMutation(at);
      // The kill may surface as an exception or not at all. Neither is judged here, since only the
      // state after recovery counts.
      try {
        InsertLedgerRows(*killed.Table, true, 50, 150);
      } catch (const EnxBaseException&) {
      }
      // The old engine is shut down while the double is still dead, so its cleanup cannot repair
      // or finish anything on the disk. Only then does the double work again.
      killed.Run.reset();
      killed.Fs.DieAtMutation(0);
      killed.Disk.Crash(keep);
      TFaultRun next(killed.Fs);
      // Needs the file system that the new run has just installed, and has to come before the
      // table is opened, so that the open reads the recovered blocks.
      nxJournalEngineClass()->RecoverJournals("", "/db/");
      TnxServerRootTable* table = nullptr;
      ASSERT_EQ(next.Pin->OpenRootTable("Ledger", nullptr, nxamReadWrite, nxsmExclusive, table), 0)
          << ThreadMessage();
      const auto [records, keys] = LedgerCounts(*table);
      // 50 means that the commit vanished, 150 that it is complete. Another number, or keys that
      // differ from the records, would be a torn commit.
      EXPECT_TRUE(records == 50 || records == 150) << records;
      EXPECT_EQ(int32_t(records), keys);
      nxFreeServerObject(table);
    }
}

// The engine must be there after the create and again after the open, when the table knows its
// descriptor only from the dictionary on disk. The Orders table, which has no such descriptor,
// gets none.
TEST_F(RootTable, AFulltextDescriptorGivesTheTableItsFulltextEngine) {
  auto given = FulltextDictionary();
  TnxServerRootTable* table = Create("Notes", *given);
  ASSERT_NE(table, nullptr) << ThreadMessage();
  EXPECT_NE(table->FulltextEngine(), nullptr);
  nxFreeServerObject(table);
  ASSERT_EQ(Open("Notes", table), 0) << ThreadMessage();
  EXPECT_NE(table->FulltextEngine(), nullptr);
  EXPECT_TRUE(table->Dictionary().IsEqual(*given));
  nxFreeServerObject(table);
}

}  // namespace
}  // namespace nx::test
