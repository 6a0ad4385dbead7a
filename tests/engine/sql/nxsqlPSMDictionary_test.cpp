// The routine dictionary on a real folder: the four tables as made, a
// read-only folder without them, the short-string upgrade, lookups by name
// ignoring case, the trigger index, the disabled mode, two connections
// making the tables at once, the stored-routine resolvers and the
// dependency searches.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ProxyTestSupport.h"
#include "SqlStatementSupport.h"
#include "nxllBdeStrings.h"
#include "nxllWideString.h"
#include "nxsqlBlock.h"
#include "nxsqlCreateTable.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlParser.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrServerEngine.h"

namespace nx::test {
namespace {

// One expected column. A Size of 0 means the units are not compared, as for the blob columns; any
// other Size must equal the field's units exactly.
struct TPsmColumn {
  const char* Name;
  TnxFieldType Type;
  int32_t Size;
  bool Required;
  const char* Description;
};

// Members are built in the order declared and destroyed in reverse, so Startup outlasts World. Db
// points at a database that World hands out and is not freed here.
class nxsqlPSMDictionaryWorld : public ::testing::Test {
protected:
  nxsqlPSMDictionaryWorld() { Db = World.Database(); }
  // The body of a destructor runs before the members go, so the engine is made inactive while
  // World and its folder still exist.
  ~nxsqlPSMDictionaryWorld() override { World.Engine->ChangeState(nxssInactive); }

  // With no argument this works on Db in persistent mode. Asking for the proxy in that mode makes
  // or upgrades the tables, so some tests call this for its effect alone and ignore the reference.
  TnxSqlPSMDictionary& Dictionary(TnxServerDatabase* db = nullptr,
                                  TnxSqlPSMDictionaryMode mode = dmPersistant) {
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(db ? *db : *Db, nxSqlDefaultLocale, mode);
    TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(proxy);
    EXPECT_NE(dictionary, nullptr);
    return *dictionary;
  }
  // A table that cannot be described gives nullptr and not a failure, so a test can use the same
  // call to show that a table is absent.
  std::unique_ptr<TnxServerDataDict> TableDictionary(const std::string& name) {
    auto dictionary = TnxServerDataDict::Create();
    if (Db->DoGetDataDictionary(name, "", *dictionary) != 0) return nullptr;
    return dictionary;
  }
  // Stores a CREATE TABLE node under the kind, with the texts given.
  void Store(TnxSqlPSMDictionary& dictionary, TnxSqlPSMKind kind, const std::string& name,
             std::u16string_view sql, std::string_view target = {}) {
    // Declared before the block so that the token list is destroyed after the tree that was parsed
    // from it.
    std::unique_ptr<TTokenList> tokens;
    auto block = nxSqlParseScript(sql, tokens);
    // AddBegin checks the name and hands out the stream; the row is stored later by AddEnd.
    // Between the two the caller fills the stream with the code.
    auto stream = dictionary.AddBegin(kind, name);
    {
      // The inner scope ends the writer before the stream it refers to is moved into AddEnd.
      TnxSqlPSMWriter writer(*stream);
      writer.WriteNode(*block->GetStatement(0));
    }
    // The description is derived from the name, so a routine stored as Twice is read back with
    // "about Twice".
    dictionary.AddEnd(kind, name, u"about " + nxStringToWideString(name, 0), sql,
                      std::move(stream), target);
  }
  // Turns an exception into its text. An action that does not throw gives "no error", so comparing
  // the result with an expected message also fails when nothing was refused.
  static std::string MessageOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  TSqlStartupScope Startup;
  TServerWorld World;
  TnxServerDatabase* Db = nullptr;
};

TEST_F(nxsqlPSMDictionaryWorld, ANewFolderGetsTheFourTablesAsListed) {
  // Called for its effect: connecting in persistent mode makes the tables that are checked below.
  Dictionary();
  // The two columns that all four tables share, placed by index in the lists below: 0 is
  // Description, 1 is Code.
  const TPsmColumn common[] = {
      {"Description", nxtWideString, 128, false, "A descriptive explanation"},
      {"Code", nxtBlob, 0, false, "The actual code"},
  };
  struct TTable {
    const char* Name;
    const char* Description;
    const char* NameDescription;
    const char* SourceDescription;
  };
  const TTable tables[] = {
      {"$SQL$PROCEDURES", "Stored procedures", "The name of the stored procedure",
       "The SQL source block the procedure was defined with"},
      {"$SQL$VIEWS", "Views", "The name of the view",
       "The SQL source block the view was defined with"},
      {"$SQL$FUNCTIONS", "Functions", "The name of the function",
       "The SQL source block the function was defined with"},
  };
  // The ASSERT macros return from this lambda alone, so a wrong table does not stop the checks of
  // the next one. The trace puts the table's name in each failure.
  const auto expectColumns = [&](const std::string& table, const std::vector<TPsmColumn>& want) {
    SCOPED_TRACE(table);
    auto dictionary = TableDictionary(table);
    ASSERT_NE(dictionary, nullptr);
    const TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    // The counts must agree first, because the loop uses one index for both the expected list and
    // the real fields.
    ASSERT_EQ(fields.GetFieldCount(), int32_t(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
      const TnxFieldDescriptor& field = fields.Field(int32_t(i));
      EXPECT_EQ(field.Name(), want[i].Name);
      EXPECT_EQ(field.FieldType(), want[i].Type) << want[i].Name;
      // 0 stands for "not checked" here; a Name column with 128 is compared, a blob is not.
      if (want[i].Size) {
        EXPECT_EQ(field.fdUnits(), want[i].Size) << want[i].Name;
      }
      EXPECT_EQ(field.fdRequired(), want[i].Required) << want[i].Name;
      EXPECT_EQ(field.Description(), want[i].Description);
      EXPECT_EQ(field.DefaultValueDescriptor(), nullptr);
      EXPECT_FALSE(field.Hidden());
    }
    const TnxMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
    ASSERT_NE(indices, nullptr);
    const int32_t ixName = indices->GetIndexNumberByName("ixName");
    ASSERT_GE(ixName, 0);
    // The unique index is what keeps a routine name to one row, even when two connections store it
    // at the same moment.
    EXPECT_EQ(indices->Index(ixName).DuplicatesMode(), nxIndexUnique);
  };
  for (const TTable& t : tables) {
    expectColumns(t.Name, {{"Name", nxtNullString, 128, true, t.NameDescription},
                           common[0],
                           common[1],
                           {"Source", nxtBlobWideMemo, 0, false, t.SourceDescription},
                           {"Filler", nxtByteArray, 16, false,
                            "Empty spaced for future enhancements"}});
    // The description of a table is kept on its first file and not with its fields.
    EXPECT_EQ(TableDictionary(t.Name)->FilesDescriptor().File(0).Description(), t.Description);
  }
  // Triggers have eight columns where the others have five: Target follows Name, and Order and
  // Disabled stand before Filler.
  expectColumns("$SQL$TRIGGERS",
                {{"Name", nxtNullString, 128, true, "The name of the trigger"},
                 {"Target", nxtNullString, 128, true,
                  "The name of the target table for the trigger"},
                 common[0],
                 common[1],
                 {"Source", nxtBlobWideMemo, 0, false,
                  "The SQL source block the trigger was defined with"},
                 {"Order", nxtWord32, 0, false,
                  "Firing order. Zero is first. Placeholder - not currently utilized."},
                 {"Disabled", nxtBoolean, 0, false,
                  "When true, prevents the trigger from firing. Placeholder - not currently "
                  "utilized."},
                 {"Filler", nxtByteArray, 16, false, "Empty spaced for future enhancements"}});
  const auto triggerTable = TableDictionary("$SQL$TRIGGERS");
  const TnxMainIndicesDescriptor* triggers = triggerTable->IndicesDescriptor();
  const int32_t ixTarget = triggers->GetIndexNumberByName("ixTarget");
  ASSERT_GE(ixTarget, 0);
  // Several triggers may belong to one table, so this index has to accept equal targets, unlike
  // ixName.
  EXPECT_EQ(triggers->Index(ixTarget).DuplicatesMode(), nxIndexDuplicates);
}

// A full disk while a table is made, at each of its writes in turn: the
// next connection makes it whole, never finding it without its index.
TEST_F(nxsqlPSMDictionaryWorld, ATableCutShortByAFullDiskIsMadeAgain) {
  // Outlives every file the engine opens through it, also when the test
  // fails.
  TnxFaultFileSystem faults(nxFileSystem());
  // Declared after the fault file system and so destroyed before it. The engine is made inactive
  // first, which has to happen while its files can still go through the faults; then the former
  // file system is put back.
  struct TRestore {
    TServerWorld& Server;
    InxFileSystem* Saved;
    ~TRestore() {
      Server.Engine->ChangeState(nxssInactive);
      nxSetFileSystem(Saved);
    }
  } restore{World, nxSetFileSystem(&faults)};
  // Each round uses a new folder and fails a later write: round 1 the first write to the
  // procedures table, round 2 the second, and so on to the twelfth.
  for (int32_t nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE(nth);
    nxtest::TTempFolder folder;
    faults.AddFault({TnxFsCall::Write, "$SQL$PROCEDURES", nth, true, ENOSPC});
    TnxServerDatabase* cut = nullptr;
    ASSERT_EQ(TServerWorld::Open(World.Session(), cut, folder.Path), 0);
    // The message is dropped on purpose. Whether the failing write surfaces as an exception is not
    // what is tested, only the state that it leaves for the next connection.
    MessageOf([&] { nxGetSqlDatabaseProxy(*cut, nxSqlDefaultLocale, dmPersistant); });
    // The cut connection is closed while the fault is still set, and the fault is cleared before
    // the folder is opened again, so the second connection meets the leftovers but no new error.
    nxFreeServerObject(cut);
    faults.ClearFaults();

    TnxServerDatabase* db = nullptr;
    ASSERT_EQ(TServerWorld::Open(World.Session(), db, folder.Path), 0);
    // This second connection has to notice an incomplete table and make it again.
    TnxSqlPSMDictionary& dictionary = Dictionary(db);
    auto procedures = TnxServerDataDict::Create();
    ASSERT_EQ(db->DoGetDataDictionary("$SQL$PROCEDURES", "", *procedures), 0);
    ASSERT_NE(procedures->IndicesDescriptor(), nullptr);
    EXPECT_GE(procedures->IndicesDescriptor()->GetIndexNumberByName("ixName"), 0);
    // Storing and finding a row shows that the table can be used, which a correct description
    // alone would not prove.
    Store(dictionary, TnxSqlPSMKind::Procedure, "p", u"CREATE TABLE x (a INT)");
    EXPECT_TRUE(dictionary.ProcedureExists("p"));
    nxFreeServerObject(db);
  }
}

TEST_F(nxsqlPSMDictionaryWorld, AReadOnlyFolderGetsNone) {
  nxtest::TTempFolder folder;
  TnxServerDatabase* readOnly = nullptr;
  // Opened read-only, so the dictionary has no way to make its tables and has to work without
  // them.
  ASSERT_EQ(TServerWorld::Open(World.Session(), readOnly, folder.Path, nxomReadOnly), 0);
  TnxSqlPSMDictionary& dictionary = Dictionary(readOnly);
  // Questions are answered as if the tables were empty, with false or an empty list. Loading and
  // deleting, which need a row, throw a message that names the missing table.
  EXPECT_FALSE(dictionary.ProcedureExists("p"));
  EXPECT_TRUE(dictionary.GetNames(TnxSqlPSMKind::View).empty());
  EXPECT_EQ(MessageOf([&] { dictionary.LoadProcedure("p"); }),
            "No stored procedure table exists for this databaset");
  EXPECT_EQ(MessageOf([&] { dictionary.DeleteTrigger("t"); }),
            "No trigger table is available for this database");
  std::string found;
  EXPECT_FALSE(dictionary.FindReferencingTable(TnxSqlPSMKind::Function, "x", "", found));
  // Checks the folder itself: the calls above must not have made a table as a side effect.
  auto dictionaryOfFolder = TnxServerDataDict::Create();
  EXPECT_NE(readOnly->DoGetDataDictionary("$SQL$PROCEDURES", "", *dictionaryOfFolder), 0);
}

TEST_F(nxsqlPSMDictionaryWorld, ShortStringTriggersAreConvertedWithTheirRows) {
  // The older layout of the trigger table: Name and Target are short strings, there is no Order,
  // Disabled or Filler, and no index is defined.
  auto old = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = old->FieldsDescriptor();
  fields.AddField("Name", "", nxtShortString, 128, 0, true);
  fields.AddField("Target", "", nxtShortString, 128, 0, true);
  fields.AddField("Description", "", nxtWideString, 128, 0, false);
  fields.AddField("Code", "", nxtBlob, 0, 0, false);
  fields.AddField("Source", "", nxtBlobWideMemo, 0, 0, false);
  old->CreateBlobDescriptor();
  old->CheckValid(true);
  ASSERT_EQ(Db->TableCreate(false, "$SQL$TRIGGERS", "", *old, 0, false), 0);
  {
    // A disabled proxy leaves the tables of the folder alone, so the rows can be written in the
    // old layout. The scope closes the table, then the proxy, before the conversion starts.
    TnxSqlDatabaseProxy proxy(*Db, nxSqlDefaultLocale, dmDisabled);
    std::unique_ptr<TnxSqlTableProxy> table(
        proxy.OpenTable(nullptr, "", "", true, 1, "", "$SQL$TRIGGERS"));
    for (const char* name : {"tr1", "tr2"}) {
      // The buffer is started afresh for each row. Just the two required fields are filled; the
      // others were declared as not required.
      table->InitRecordBuffer();
      table->FindField("Name")->SetValue(Variant(std::string(name)), 0, false);
      table->FindField("Target")->SetValue(Variant(std::string("Orders")), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }
  // The first persistent connection is the one that converts the table.
  TnxSqlPSMDictionary& dictionary = Dictionary();
  auto converted = TableDictionary("$SQL$TRIGGERS");
  EXPECT_EQ(converted->FieldsDescriptor().Field(0).FieldType(), nxtNullString);
  EXPECT_EQ(converted->FieldsDescriptor().Field(1).FieldType(), nxtNullString);
  EXPECT_EQ(dictionary.GetNames(TnxSqlPSMKind::Trigger), (std::vector<std::string>{"tr1", "tr2"}));
  // Stored as "tr2" and asked for as "TR2": after the conversion the rows answer lookups that
  // ignore case.
  EXPECT_TRUE(dictionary.TriggerExists("TR2"));
}

TEST_F(nxsqlPSMDictionaryWorld, NamesMatchIgnoringCaseAndAreNeverCut) {
  TnxSqlPSMDictionary& dictionary = Dictionary();
  // The lock is held to the end of the test, so the calls below also show that the dictionary can
  // be used by the thread that already holds it.
  TnxSqlPSMLock lock(&dictionary);
  EXPECT_EQ(dictionary.LockCount(), 1);
  Store(dictionary, TnxSqlPSMKind::Function, "Twice", u"CREATE TABLE f (a INT)");
  // "TWICE" collides with the stored "Twice"; the message repeats the name as it was asked for and
  // not as it is stored.
  EXPECT_EQ(MessageOf([&] { dictionary.FunctionAddBegin("TWICE"); }),
            "Error in FunctionAddBegin: Function already exists: TWICE");
  EXPECT_EQ(MessageOf([&] { dictionary.FunctionAddBegin(""); }), "Function name cannot be blank");
  // The limit is that of the Name column: 129 characters are refused and named in full, 128 are
  // accepted. Cutting the name instead could make two long names collide.
  EXPECT_EQ(MessageOf([&] { dictionary.ViewAddBegin(std::string(129, 'v')); }),
            "View name is longer than 128 characters: " + std::string(129, 'v'));
  EXPECT_NO_THROW(dictionary.ViewAddBegin(std::string(128, 'v')));
  EXPECT_EQ(MessageOf([&] { dictionary.DeleteFunction("nope"); }), "Function nope was not found");
  EXPECT_EQ(MessageOf([&] { dictionary.LoadFunction("nope"); }), "Error loading function nope");

  std::u16string description, source;
  // The texts come back through the two reference arguments, and the result tells whether a row
  // was found.
  EXPECT_TRUE(dictionary.GetInfo(TnxSqlPSMKind::Function, "twice", description, source));
  EXPECT_EQ(description, u"about Twice");
  EXPECT_EQ(source, u"CREATE TABLE f (a INT)");
  auto stream = dictionary.LoadFunction("tWiCe");
  // The stream is handed over rewound, so a reader can start on it at once.
  EXPECT_EQ(stream->Position(), 0);
  TnxSqlPSMReader reader(*stream);
  EXPECT_NE(dynamic_cast<TnxSqlCREATETABLE*>(reader.ReadNode(nullptr).get()), nullptr);
  dictionary.DeleteFunction("TWICE");
  EXPECT_FALSE(dictionary.FunctionExists("twice"));
}

TEST_F(nxsqlPSMDictionaryWorld, TriggersOfATableThenLookupsByNameAgain) {
  TnxSqlPSMDictionary& dictionary = Dictionary();
  // Targets are written in different cases on purpose: "orders" and "ORDERS" both belong to
  // "Orders", while "Other" does not.
  Store(dictionary, TnxSqlPSMKind::Trigger, "a1", u"CREATE TABLE x (a INT)", "orders");
  Store(dictionary, TnxSqlPSMKind::Trigger, "b2", u"CREATE TABLE x (a INT)", "Other");
  Store(dictionary, TnxSqlPSMKind::Trigger, "c3", u"CREATE TABLE x (a INT)", "ORDERS");
  std::vector<std::string> names = dictionary.GetTriggersForTable("Orders");
  // Sorted because the order among triggers with the same target is not part of the check.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "c3"}));
  // Looking up by target must not leave the dictionary searching by target: the next question by
  // name has to find its row.
  EXPECT_TRUE(dictionary.TriggerExists("B2"));
  // Wide texts stay wide.
  auto stream = dictionary.TriggerAddBegin("wide");
  // The euro sign, U+20AC, and the ideograph, U+4E2D, do not fit in one byte, so a step that
  // narrowed the texts on the way would show here.
  dictionary.AddEnd(TnxSqlPSMKind::Trigger, "wide", u"\u00e9\u20ac\u4e2d", u"src \u4e2d",
                    std::move(stream), "orders");
  std::u16string description, source;
  std::string target;
  ASSERT_TRUE(
      dictionary.GetInfo(TnxSqlPSMKind::Trigger, "WIDE", description, source, &target));
  EXPECT_EQ(description, u"\u00e9\u20ac\u4e2d");
  EXPECT_EQ(source, u"src \u4e2d");
  // The target keeps the case it was stored in; case is ignored in comparing, not removed in
  // storing.
  EXPECT_EQ(target, "orders");
}

TEST_F(nxsqlPSMDictionaryWorld, DisabledRefusesWithItsCode) {
  // A proxy of its own, not the one that Dictionary() would fetch, because the fixture's helper
  // asks for the persistent mode by default.
  TnxSqlDatabaseProxy proxy(*Db, nxSqlDefaultLocale, dmDisabled);
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(proxy);
  ASSERT_NE(dictionary, nullptr);
  // As in a read-only folder, questions get an empty answer; the calls that load, add or delete
  // throw, and here they carry an error code.
  EXPECT_FALSE(dictionary->ProcedureExists("p"));
  EXPECT_TRUE(dictionary->GetNames(TnxSqlPSMKind::Function).empty());
  std::u16string description, source;
  EXPECT_FALSE(dictionary->GetInfo(TnxSqlPSMKind::View, "v", description, source));
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { dictionary->LoadProcedure("p"); }, [&] { dictionary->FunctionAddBegin("f"); },
           [&] { dictionary->DeleteView("v"); }}) {
    try {
      action();
      // Reached when the action did not throw, which is the failure.
      ADD_FAILURE();
    } catch (const EnxSqlPSMException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
    }
  }
  // Nothing was made on the folder.
  EXPECT_EQ(TableDictionary("$SQL$PROCEDURES"), nullptr);
}

TEST_F(nxsqlPSMDictionaryWorld, TwoConnectionsMakeTheTablesOnceAndStoreANameOnce) {
  TnxServerDatabase* first = World.Database();
  TnxServerDatabase* second = World.Database();
  // Both threads count here, so the counters are atomic.
  std::atomic<int> failures{0}, stored{0};
  std::vector<std::thread> threads;
  for (TnxServerDatabase* db : {first, second}) {
    // db is captured by value because the loop variable changes while the first thread is running;
    // the rest is shared by reference and lives until the joins.
    threads.emplace_back([&, db] {
      // The exception has to be caught inside the thread, since one that left it would end the
      // whole program.
      try {
        // The first use of the dictionary is made inside the thread, so that both connections try
        // to make the tables at the same time.
        TnxSqlPSMDictionary& dictionary = Dictionary(db);
        std::unique_ptr<TTokenList> tokens;
        auto block = nxSqlParseScript(u"CREATE TABLE x (a INT)", tokens);
        dictionary.StoredProcsResolver().StoreProcedure(dictionary.DatabaseProxy(), "same",
                                                        *block->GetStatement(0), u"", u"");
        ++stored;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One store won; the other met the name or its unique index.
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(Dictionary(first).GetNames(TnxSqlPSMKind::Procedure),
            std::vector<std::string>{"same"});
}

TEST_F(nxsqlPSMDictionaryWorld, ResolversStoreDeleteAndJoinTheHub) {
  TnxSqlPSMDictionary& dictionary = Dictionary();
  TnxSqlDatabaseProxy& proxy = dictionary.DatabaseProxy();
  const std::vector<TnxBaseSqlFunctionResolver*> members = proxy.DatabaseHub()->Members();
  EXPECT_NE(std::find(members.begin(), members.end(), &dictionary.StoredProcsResolver()),
            members.end());
  // Being absent from the hub keeps triggers out of the search for functions by name.
  EXPECT_EQ(std::find(members.begin(), members.end(), &dictionary.TriggerResolver()),
            members.end());

  std::unique_ptr<TTokenList> tokens;
  auto block = nxSqlParseScript(u"CREATE TABLE x (a INT)", tokens);
  const TnxSqlNode& node = *block->GetStatement(0);
  TnxStoredProcsResolver& resolver = dictionary.StoredProcsResolver();
  // The third argument chooses the kind, and true stores a function. The call for p1 with false
  // also returns 0 but stores no row, so 0 alone does not mean that something was stored.
  EXPECT_EQ(resolver.StoreRoutine(proxy, "f1", true, node, u"src", u"d"), 0);
  EXPECT_EQ(resolver.StoreRoutine(proxy, "p1", false, node, u"src", u"d"), 0);
  EXPECT_TRUE(dictionary.FunctionExists("f1"));
  EXPECT_FALSE(dictionary.ProcedureExists("p1"));
  dictionary.TriggerResolver().StoreTrigger(proxy, "t1", node, u"src", u"d", "People");
  EXPECT_EQ(dictionary.GetTriggersForTable("people"), std::vector<std::string>{"t1"});
  resolver.DeleteFunction(&proxy, "F1");
  dictionary.TriggerResolver().DeleteTrigger(proxy, "T1");
  EXPECT_FALSE(dictionary.FunctionExists("f1"));
  EXPECT_FALSE(dictionary.TriggerExists("t1"));

  // A tree that fails to write stores nothing.
  auto bad = nxSqlParseScript(u"CREATE TABLE y (a VARCHAR(3) COLLATE 'no such')", tokens);
  // The unknown collation gets through the parser and is refused when the tree is written, which
  // happens before the row is stored.
  EXPECT_EQ(MessageOf([&] {
              resolver.StoreFunction(proxy, "broken", *bad->GetStatement(0), u"", u"");
            }),
            "Invalid collation name:no such");
  EXPECT_FALSE(dictionary.FunctionExists("broken"));
  // The exception above must have released whatever lock the store took.
  EXPECT_EQ(dictionary.LockCount(), 0);
}

TEST_F(nxsqlPSMDictionaryWorld, DependencySearchesSkipTheDroppedAndNameTheDamaged) {
  TnxSqlPSMDictionary& dictionary = Dictionary();
  // LIKE is the reference to be found: P depends on Orders through it, while Q names no other
  // table.
  Store(dictionary, TnxSqlPSMKind::Procedure, "P", u"CREATE TABLE p2 (LIKE Orders)");
  Store(dictionary, TnxSqlPSMKind::Procedure, "Q", u"CREATE TABLE q2 (a INT)");
  std::string found;
  EXPECT_TRUE(dictionary.FindReferencingTable(TnxSqlPSMKind::Procedure, "orders", "", found));
  EXPECT_EQ(found, "P");
  found.clear();
  // The third argument names the routine to leave out, ignoring case. Without P nothing refers to
  // Orders, since Q does not.
  EXPECT_FALSE(dictionary.FindReferencingTable(TnxSqlPSMKind::Procedure, "orders", "p", found));
  // Neither procedure names a column of Orders, yet the search answers true for its column a:
  // copying the table's layout counts as using its columns.
  EXPECT_TRUE(
      dictionary.FindReferencingColumn(TnxSqlPSMKind::Procedure, "ORDERS", "a", "", found));

  // A view whose code cannot be read fails the search, naming it, unless
  // it is the one being dropped.
  auto stream = dictionary.ViewAddBegin("broken");
  // These two bytes do not form a node, so the row can be stored but its code cannot be read back.
  stream->Write("\xff\x01", 2);
  dictionary.AddEnd(TnxSqlPSMKind::View, "broken", u"", u"", std::move(stream));
  const std::string message = MessageOf(
      [&] { dictionary.FindReferencingTable(TnxSqlPSMKind::View, "orders", "", found); });
  EXPECT_NE(message.find("View broken cannot be read"), std::string::npos) << message;
  // The routine left out is passed over before its code is read, so a damaged view does not block
  // its own removal.
  EXPECT_FALSE(dictionary.FindReferencingTable(TnxSqlPSMKind::View, "orders", "BROKEN", found));
  // Deleting works by name and does not need readable code.
  dictionary.DeleteView("broken");
}

}  // namespace
}  // namespace nx::test
