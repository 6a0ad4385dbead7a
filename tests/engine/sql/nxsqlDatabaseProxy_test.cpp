// The database proxy on a real engine: one per server database, its end
// with table proxies, temporary tables and a secondary database open;
// opening tables; other databases by alias in one transaction; names that
// would reach outside the folder; the dictionary cache; stored conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsqlParser.h"
#include "nxsqlTokenList.h"
#include "nxsrServerEngineTableCursor.h"
#include "platform/TempFolder.h"

namespace nx::test {
namespace {

// Fixture for the proxy tests. Members are destroyed in reverse order of declaration, so World
// goes before Second, the folder that the alias "second" in World's session points to.
class nxsqlDatabaseProxyWorld : public ::testing::Test {
protected:
  // A second folder with the table "Other", under the alias "second".
  void SetUp() override {
    // Opened directly just to create the table on disk. The handle is freed again before the alias
    // is added, so the tests reach "Other" through the alias and not through this database.
    TnxServerDatabase* second = nullptr;
    ASSERT_EQ(TServerWorld::Open(World.Session(), second, Second.Path), 0);
    ASSERT_EQ(second->TableCreate(false, "Other", "", *SqlPeopleDictionary(false), 0, false), 0);
    nxFreeServerObject(second);
    ASSERT_EQ(World.Db->ServerSession().AliasAdd("second", Second.Path), 0);
  }

  // Adds a row with A set to the given value and B to 0. The table must have both fields, as the
  // results of FindField are used unchecked. The helper returns void because ASSERT_EQ needs that,
  // and a failed assertion leaves the helper but not the calling test.
  static void InsertRow(TnxSqlTableProxy& table, int32_t a) {
    table.InitRecordBuffer();
    table.FindField("A")->SetValue(Variant(a), 0, false);
    table.FindField("B")->SetValue(Variant(0), 0, false);
    ASSERT_EQ(table.InsertRecord(false), 0);
  }
  // Counts by walking from First until Next reports no more rows, so an empty table gives 0. The
  // walk moves the table's own position, and a caller that relies on the current row has to
  // position again.
  static int32_t CountRows(TnxSqlTableProxy& table) {
    int32_t count = 0;
    for (bool more = table.First(); more; more = table.Next()) ++count;
    return count;
  }

  nxtest::TTempFolder Second;
  TProxyWorld World;
};

// Asking twice for the same server database gives the same object, while a second database handle
// gets a proxy of its own. The format settings checked here are fixed ones: '-' between date parts
// and the year first.
TEST_F(nxsqlDatabaseProxyWorld, EachServerDatabaseHasOneProxy) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  EXPECT_EQ(&World.Proxy(), &proxy);
  TnxServerDatabase* other = World.Database();
  EXPECT_NE(&World.Proxy(other), &proxy);
  EXPECT_EQ(&proxy.ServerDatabase(), World.Db);
  EXPECT_EQ(proxy.FormatSettings().DateSeparator, '-');
  EXPECT_EQ(proxy.FormatSettings().ShortDateFormat, "yyyy-mm-dd");
}

// Frees the database while an ordinary, a temporary and a secondary table are still open, the
// reverse of the usual order. The table proxies must survive this, report DatabaseClosed, and
// still be destroyable afterwards.
TEST_F(nxsqlDatabaseProxyWorld, ClosingTheDatabaseLeavesTheOpenProxiesHarmless) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  auto people = World.Open("People");
  InsertRow(*people, 1);
  proxy.RegisterTemporaryTable(
      "#tmp", TnxServerTableCursor::CreateTemporary(World.Db, 0, *SqlPeopleDictionary(false)));
  // OpenTable returns a raw pointer that the caller has to delete, hence the unique_ptr here and
  // wherever a result is kept.
  std::unique_ptr<TnxSqlTableProxy> temporary(
      proxy.OpenTable(nullptr, "", "", true, 1, "t", "#tmp"));
  ASSERT_NE(temporary, nullptr);
  EXPECT_TRUE(temporary->IsTemporaryTable());
  EXPECT_EQ(temporary->Alias(), "t");
  std::unique_ptr<TnxSqlTableProxy> secondary(
      proxy.OpenTable(nullptr, "second", "", true, 1, "", "Other"));
  ASSERT_NE(secondary, nullptr);
  bool destroyed = false;
  // The callback receives the address of the local flag as its data, so the flag has to be alive
  // when the proxy is destroyed. The explicit resets below make sure of that.
  people->AddDestroyNotification([](TnxSqlTableProxy&, void* d) { *static_cast<bool*>(d) = true; },
                                 &destroyed);
  // The proxy closes as the database goes; the cursors go with it.
  nxFreeServerObject(World.Db);
  // The fixture's pointer would otherwise still refer to the freed object when the fixture is torn
  // down.
  World.Db = nullptr;
  EXPECT_TRUE(people->DatabaseClosed());
  EXPECT_TRUE(secondary->DatabaseClosed());
  EXPECT_TRUE(temporary->DatabaseClosed());
  people.reset();
  secondary.reset();
  temporary.reset();
  EXPECT_TRUE(destroyed);
}

// A name that matches no table gives nullptr with either value of the raise flag, for plain and
// for '#' names alike. Callers therefore have to test for null even when they ask for exceptions.
TEST_F(nxsqlDatabaseProxyWorld, AMissingTableIsNilWhateverTheRaiseFlagSays) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  for (const bool raise : {false, true}) {
    EXPECT_EQ(proxy.OpenTable(nullptr, "", "", raise, 1, "", "Missing"), nullptr);
    EXPECT_EQ(proxy.OpenTable(nullptr, "", "", raise, 1, "", "#missing"), nullptr);
  }
  EXPECT_FALSE(proxy.TableExists("Missing", ""));
  // The table is called "People" elsewhere in these tests, so this also shows that the lookup
  // ignores case.
  EXPECT_TRUE(proxy.TableExists("people", ""));
  EXPECT_TRUE(proxy.TableExists("#tables", ""));
  // A system table name opens the virtual table.
  std::unique_ptr<TnxSqlTableProxy> system(proxy.OpenTable(nullptr, "", "", true, 0, "", "#TABLES"));
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(system->IsVirtualTable());
}

// Unlike a missing table, one that exists but cannot be opened does depend on the raise flag:
// false gives nullptr, true raises 10253 with the reason appended to the message.
TEST_F(nxsqlDatabaseProxyWorld, ATableHeldExclusivelyElsewhereIsNilOrTheOpenMessage) {
  TnxServerDatabase* other = World.Database();
  // This cursor must stay open to the end of the test, since it is what makes both attempts below
  // fail.
  auto held = World.Open("People", 2, other);
  ASSERT_NE(held, nullptr);
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  EXPECT_EQ(proxy.OpenTable(nullptr, "", "", false, 0, "", "People"), nullptr);
  try {
    // The delete is there for the case that the call returns after all: a table proxy is then not
    // leaked, and deleting nullptr does nothing. Either way the next line records the failure.
    delete proxy.OpenTable(nullptr, "", "", true, 0, "", "People");
    ADD_FAILURE() << "opened";
  } catch (const EnxSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), 10253);
    EXPECT_NE(std::string(e.what()).find("Unable to open cursor on table \"People\". Reason: "),
              std::string::npos)
        << e.what();
  }
}

// Work done through a secondary database belongs to the transaction of the proxy that opened it.
// One row goes into each database, one rollback is called on the main proxy, and both tables must
// be empty again.
TEST_F(nxsqlDatabaseProxyWorld, ADatabaseByAliasJoinsTheTransactionAndRollsBackWithIt) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  TnxSqlDatabaseProxy* second = proxy.GetDatabaseProxy("second");
  EXPECT_EQ(proxy.GetDatabaseProxy("second"), second);
  EXPECT_EQ(proxy.SecondaryDatabaseCount(), 1);
  // Secondary names compare exactly: another spelling opens it again.
  EXPECT_NE(proxy.GetDatabaseProxy("SECOND"), second);
  // "second" and "SECOND" now count as two secondaries on the same folder. The empty name on the
  // next line means the proxy itself and adds none.
  EXPECT_EQ(proxy.SecondaryDatabaseCount(), 2);
  EXPECT_EQ(proxy.GetDatabaseProxy(""), &proxy);
  ASSERT_EQ(proxy.TryStartTransaction(false, false), 0);
  {
    // The inner block closes both table proxies before the rollback. The counts afterwards come
    // from freshly opened ones and not from a cursor that was positioned during the transaction.
    auto mine = World.Open("People");
    std::unique_ptr<TnxSqlTableProxy> theirs(
        proxy.OpenTable(nullptr, "second", "", true, 1, "", "Other"));
    InsertRow(*mine, 1);
    InsertRow(*theirs, 1);
    // Shows that the row was really there inside the transaction; without this, the 0 after the
    // rollback could also come from an insert that did nothing.
    EXPECT_EQ(CountRows(*theirs), 1);
  }
  proxy.RollbackTransaction();
  auto mine = World.Open("People");
  std::unique_ptr<TnxSqlTableProxy> theirs(
      proxy.OpenTable(nullptr, "second", "", true, 1, "", "Other"));
  EXPECT_EQ(CountRows(*mine), 0);
  EXPECT_EQ(CountRows(*theirs), 0);
  // Freed before the reset, which drops the secondary database this table was opened in.
  theirs.reset();
  proxy.ResetConnectionState();
  EXPECT_EQ(proxy.SecondaryDatabaseCount(), 0);
}

// The database's own alias is matched without regard to case, in contrast to the names of
// secondaries. "MAIN" finds the proxy opened as "main", and the secondary count stays 0.
TEST_F(nxsqlDatabaseProxyWorld, TheOwnAliasInAnyCaseIsTheProxyItself) {
  TnxAbstractDatabase* opened = nullptr;
  ASSERT_EQ(World.Db->ServerSession().AliasAdd("main", World.Temp.Path), 0);
  ASSERT_EQ(World.Session()->DatabaseOpen(opened, "Name", "main", nullptr, nxomReadWrite,
                                          nxsmShared, 0),
            0);
  // DatabaseOpen hands back the abstract type, while a proxy is made for a server database.
  auto* database = dynamic_cast<TnxServerDatabase*>(opened);
  TnxSqlDatabaseProxy& proxy = World.Proxy(database);
  EXPECT_EQ(proxy.GetDatabaseProxy("MAIN"), &proxy);
  EXPECT_EQ(proxy.SecondaryDatabaseCount(), 0);
}

// Covers both ways a name could carry a path: as the database, where it raises because it is no
// known alias, and as the table, where it counts as missing.
TEST_F(nxsqlDatabaseProxyWorld, NamesReachNothingOutsideTheFolder) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  nxtest::TTempFolder outside;
  // A folder path is not an alias: nothing is opened there, no counter
  // file made.
  EXPECT_THROW(proxy.GetDatabaseProxy(outside.Path), EnxSqlDatabaseProxyException);
  EXPECT_THROW(delete proxy.OpenTable(nullptr, outside.Path, "", true, 1, "", "People"),
               EnxSqlDatabaseProxyException);
  // This has to be checked before the folder is opened directly a few lines down, since that open
  // could create files there itself.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(outside.Path) / "nxTrans.cfg"));
  // Table names with paths: a table of the same name outside is not found.
  TnxServerDatabase* there = nullptr;
  ASSERT_EQ(TServerWorld::Open(World.Session(), there, outside.Path), 0);
  // The table must really exist outside. Otherwise the nullptr results below would prove no more
  // than that there was nothing to find.
  ASSERT_EQ(there->TableCreate(false, "x", "", *SqlPeopleDictionary(false), 0, false), 0);
  // Climbs one level and enters the other folder by its name, which leads to the outside table
  // when both temporary folders have the same parent.
  const std::string relative =
      "../" + std::filesystem::path(outside.Path).filename().string() + "/x";
  const std::string absolute = (std::filesystem::path(outside.Path) / "x").string();
  for (const std::string& name : {relative, absolute, std::string("../x")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(proxy.TableExists(name, ""));
    for (const bool raise : {false, true})
      EXPECT_EQ(proxy.OpenTable(nullptr, "", "", raise, 1, "", name), nullptr);
  }
}

// Starting with a list of tables takes their write locks at once, before any row is written. A
// second database that starts on the same table has to wait until the first one commits.
TEST_F(nxsqlDatabaseProxyWorld, StartingWithTableProxiesHoldsTheirWriteLocks) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  auto people = World.Open("People");
  TnxSqlTableProxy* tables[] = {people.get()};
  ASSERT_EQ(proxy.StartTransaction(tables, false, false), 0);
  TnxServerDatabase* otherDb = World.Database();
  auto other = World.Open("People", 1, otherDb);
  // The wait must not time out before the main thread commits, or the waiter would come back with
  // an error instead of 0.
  otherDb->SetTimeout(20000);
  // Holds -1 until the waiter's call returns, so "still waiting" can be told from the success code
  // 0. It is atomic because one thread writes it while the other reads it.
  std::atomic<TnxResult> started{-1};
  std::thread waiter([&] {
    TnxAbstractCursor* theirs[] = {other->GetCursor()};
    started = otherDb->TransactionStartWith(false, false, theirs);
  });
  while (people->TableCursor()->RootTable().WaitingCount() == 0) std::this_thread::yield();
  // The loop above ended because a waiter is queued on the table's lock. The value is still -1, so
  // the call is blocked and has not returned.
  EXPECT_EQ(started.load(), -1);
  proxy.CommitTransaction();
  waiter.join();
  EXPECT_EQ(started.load(), 0);
  // Used from this thread again only after the join, when the waiter has finished with the
  // database.
  EXPECT_EQ(otherDb->TransactionCommit(), 0);
  // No transaction: commit raises 10257, rollback does nothing.
  EXPECT_THROW(proxy.CommitTransaction(), EnxSqlDatabaseProxyException);
  EXPECT_NO_THROW(proxy.RollbackTransaction());
}

// Follows temporary tables through register, replace, drop and reset. Names ignore case, so "#A"
// finds "#a", and registering a name a second time leaves the count at 1.
TEST_F(nxsqlDatabaseProxyWorld, TemporaryTablesLiveByNameUntilDroppedOrReset) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  const auto make = [&] {
    return TnxServerTableCursor::CreateTemporary(World.Db, 0, *SqlPeopleDictionary(false));
  };
  proxy.RegisterTemporaryTable("#a", make());
  TnxServerTableCursor* first = proxy.TemporaryTableCursor("#A");
  ASSERT_NE(first, nullptr);
  proxy.RegisterTemporaryTable("#a", make());  // replaces the old one
  EXPECT_NE(proxy.TemporaryTableCursor("#a"), nullptr);
  EXPECT_EQ(proxy.TemporaryTableCount(), 1);
  EXPECT_TRUE(proxy.TableExists("#a", ""));
  EXPECT_EQ(proxy.DropTable("#a"), 0);
  // The second drop finds nothing and returns a code, whereas DropTableOrRaise turns the same
  // situation into an exception.
  EXPECT_EQ(proxy.DropTable("#a"), 10024);
  EXPECT_THROW(proxy.DropTableOrRaise("#a"), EnxSqlDatabaseProxyException);
  proxy.RegisterTemporaryTable("#b", make());
  std::unique_ptr<TnxSqlTableProxy> open(proxy.OpenTable(nullptr, "", "", true, 1, "", "#b"));
  ASSERT_NE(open, nullptr);
  // The reset removes "#b" although a table proxy is still open on it. That proxy is freed
  // afterwards, which must work with its table already gone.
  proxy.ResetConnectionState();
  EXPECT_EQ(proxy.TemporaryTableCount(), 0);
  open.reset();
}

// Proxies freed in any order, some on the cursors of temporary tables
// dropped or reset under them (as a SELECT INTO hands its result's cursor
// over): closing the database tells exactly the ones still alive (the
// sanitizers report a freed proxy told, a live one left out fails).
TEST_F(nxsqlDatabaseProxyWorld, ClosingTellsTheLiveProxiesWhateverOrderTheOthersWent) {
  // The vector built below holds, by index: 0 People, 1 #a, 2 Plain, 3 #b, 4 #a, 5 People, 6
  // Plain, 7 #b. Two proxies share each temporary table's cursor, so one of them can be freed
  // while the other lives on.
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  const auto make = [&] {
    return TnxServerTableCursor::CreateTemporary(World.Db, 0, *SqlPeopleDictionary(false));
  };
  proxy.RegisterTemporaryTable("#a", make());
  proxy.RegisterTemporaryTable("#b", make());
  std::vector<std::unique_ptr<TnxSqlTableProxy>> open;
  for (const char* name : {"People", "#a", "Plain", "#b", "#a", "People", "Plain", "#b"}) {
    if (name[0] == '#') {
      open.emplace_back(
          new TnxSqlTableProxy(nullptr, "", name, proxy.TemporaryTableCursor(name), &proxy));
      // The cursor belongs to the registered temporary table. Without this flag two proxies would
      // each free the same cursor, and the drop would then touch it again.
      open.back()->SetCursorNotOwned(true);
    } else {
      open.emplace_back(proxy.OpenTable(nullptr, "", "", true, 1, "", name));
    }
    ASSERT_NE(open.back(), nullptr) << name;
  }
  open[2].reset();  // Plain
  ASSERT_EQ(proxy.DropTable("#a"), 0);
  // Dropping "#a" closes both proxies on it, 1 and 4, and leaves those on other tables open.
  EXPECT_TRUE(open[1]->DatabaseClosed());
  EXPECT_TRUE(open[4]->DatabaseClosed());
  EXPECT_FALSE(open[0]->DatabaseClosed());
  open[1].reset();  // on the dropped #a
  open[0].reset();  // People
  proxy.ResetConnectionState();
  EXPECT_TRUE(open[3]->DatabaseClosed());
  open[7].reset();  // on the reset #b
  EXPECT_FALSE(open[5]->DatabaseClosed());
  EXPECT_FALSE(open[6]->DatabaseClosed());
  nxFreeServerObject(World.Db);
  World.Db = nullptr;
  // 4 was closed by the drop and 3 by the reset; 5 and 6 were still open and are closed by freeing
  // the database. The other four had been destroyed before that.
  for (const size_t i : {3, 4, 5, 6}) EXPECT_TRUE(open[i]->DatabaseClosed()) << i;
  open.clear();
}

// The cache is counted. Two Begins make 2, the first End leaves 1 and the dictionary stays, the
// second End makes 0 and lookups give nullptr again. Outside a Begin and End pair nothing is
// looked up, even for a table that exists.
TEST_F(nxsqlDatabaseProxyWorld, TheDictionaryCacheKeepsWhatItReadWhileItIsOpen) {
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  EXPECT_EQ(proxy.GetCachedDictionary("People"), nullptr);
  // An End without its Begin leaves nothing that would spoil the next.
  proxy.EndDictionaryCache();
  // If the unmatched End had taken the count to -1, the next Begin would bring it just to 0 and
  // the cache would remain closed.
  EXPECT_EQ(proxy.DictionaryCacheUseCount(), 0);
  proxy.BeginDictionaryCache();
  proxy.BeginDictionaryCache();
  TnxDataDictionary* people = proxy.GetCachedDictionary("People");
  ASSERT_NE(people, nullptr);
  // The same pointer for another spelling shows that the cache key ignores case and that the
  // dictionary was not read a second time.
  EXPECT_EQ(proxy.GetCachedDictionary("PEOPLE"), people);
  EXPECT_EQ(people->FieldsDescriptor().GetFieldCount(), 6);
  EXPECT_EQ(proxy.GetCachedDictionary("Missing"), nullptr);
  proxy.EndDictionaryCache();
  EXPECT_EQ(proxy.GetCachedDictionary("People"), people);
  proxy.EndDictionaryCache();
  EXPECT_EQ(proxy.GetCachedDictionary("People"), nullptr);
}

TEST_F(nxsqlDatabaseProxyWorld, AnAliasOfAFolderThatIsGoneRaises10018) {
  nxtest::TTempFolder gone;
  ASSERT_EQ(World.Db->ServerSession().AliasAdd("gone", gone.Path), 0);
  std::filesystem::remove_all(gone.Path);
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  // Both routes to the alias must fail alike. OpenTable is called with its raise flag false and
  // still throws, because that flag does not cover opening the database.
  for (const bool viaTable : {false, true}) {
    try {
      if (viaTable)
        delete proxy.OpenTable(nullptr, "gone", "", false, 0, "", "People");
      else
        proxy.GetDatabaseProxy("gone");
      ADD_FAILURE() << "opened";
    } catch (const EnxSqlDatabaseProxyException& e) {
      EXPECT_EQ(e.GetErrorCode(), 10018);
      EXPECT_NE(std::string(e.what()).find("The alias references a directory that does not exist."),
                std::string::npos)
          << e.what();
    }
  }
  // A failed open must leave no half-made secondary behind, and it must not create the missing
  // folder again.
  EXPECT_EQ(proxy.SecondaryDatabaseCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(gone.Path));
}

// Which tables the walk opened, and who references what: "Plain" uses
// "People" and its column "A"; the engine's own tables would use anything.
std::vector<std::string> gOpened;
// Records each table handed to the test and checks that the walk opened it read-only. Answering
// true for a "$SQL$" name makes a mistake visible: if the walk opened such a table, it could be
// reported as the referencing one.
bool PlainUsesPeople(TnxSqlTableProxy& table, std::string_view tableName) {
  gOpened.push_back(table.TableName());
  EXPECT_EQ(table.GetCursor()->OpenMode(), nxomReadOnly);
  return table.TableName().find("$SQL$") != std::string::npos ||
         (table.TableName() == "Plain" && tableName == "people");
}
bool PlainUsesPeopleA(TnxSqlTableProxy& table, std::string_view tableName,
                      std::string_view column) {
  // The table test comes first so that the table is recorded in gOpened even when the column does
  // not match.
  return PlainUsesPeople(table, tableName) && column == "A";
}
// Has static lifetime because its address is used for the install and again for the removal.
const TnxSqlReferenceTests kPlainUsesPeople{&PlainUsesPeople, &PlainUsesPeopleA, nullptr};

// Without installed tests the walk has nothing to ask, so it returns false and opens no table.
// With them it tries the other tables and names the one whose test says yes.
TEST_F(nxsqlDatabaseProxyWorld, ReferencingTablesAreNoneUntilTheTestsAreInstalled) {
  ASSERT_EQ(World.Db->TableCreate(false, "$SQL$Routines", "", *SqlPeopleDictionary(false), 0,
                                  false),
            0);
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  // The engine's own tests stand aside for the test's.
  nxSqlRemoveTableReferenceTests();
  struct TReinstall {
    ~TReinstall() { nxSqlInstallTableReferenceTests(); }
  } reinstall;
  std::string referencing = "stale";
  gOpened.clear();
  EXPECT_FALSE(proxy.FindTableReferencingTable("people", referencing));
  EXPECT_FALSE(proxy.FindTableReferencingColumn("people", "A", referencing));
  EXPECT_TRUE(gOpened.empty());

  ASSERT_TRUE(nxSqlInstallReferenceTests(&kPlainUsesPeople));
  // Declared after reinstall and therefore destroyed first: the test's functions are taken out
  // before the engine's own are put back, also when an assertion ends the test early.
  struct TRemove {
    ~TRemove() { nxSqlRemoveReferenceTests(&kPlainUsesPeople); }
  } remove;
  EXPECT_TRUE(proxy.FindTableReferencingTable("people", referencing));
  EXPECT_EQ(referencing, "Plain");
  // The table itself (in any case) and the engine's own tables are not
  // opened.
  EXPECT_EQ(std::count(gOpened.begin(), gOpened.end(), "People"), 0);
  EXPECT_EQ(std::count(gOpened.begin(), gOpened.end(), "$SQL$Routines"), 0);
  EXPECT_TRUE(proxy.FindTableReferencingColumn("people", "A", referencing));
  referencing = "stale";
  EXPECT_FALSE(proxy.FindTableReferencingColumn("people", "B", referencing));
  // "Plain" is skipped as the table being asked about, and no other table's test accepts the name
  // "plain".
  EXPECT_FALSE(proxy.FindTableReferencingTable("plain", referencing));

  // A table that cannot be opened stops the walk with the open's error.
  TnxServerDatabase* other = World.Database();
  // "Plain" is now held elsewhere, so the walk cannot look into it. Skipping it silently would
  // report "not referenced" for a table that is in fact used, hence the exception.
  auto held = World.Open("Plain", 2, other);
  EXPECT_THROW(proxy.FindTableReferencingTable("people", referencing),
               EnxSqlDatabaseProxyException);
}

// A system name needs exactly one leading '#' and must match in full apart from case, so "#TABLE"
// is refused although "#TABLES" exists.
TEST(nxsqlDatabaseProxyNames, SystemAndRelatedTableNames) {
  EXPECT_TRUE(nxSqlIsSystemTableName("#tables"));
  EXPECT_TRUE(nxSqlIsSystemTableName("#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"));
  EXPECT_FALSE(nxSqlIsSystemTableName("##TABLES"));
  EXPECT_FALSE(nxSqlIsSystemTableName("TABLES"));
  EXPECT_FALSE(nxSqlIsSystemTableName(""));
  EXPECT_FALSE(nxSqlIsSystemTableName("#TABLE"));
  // This count has to be changed together with the list whenever a system table is added or
  // removed.
  EXPECT_EQ(nxSqlSystemTableNames().size(), 22u);
  struct TCase {
    const char* A;
    const char* B;
    bool Related;
  };
  // Two names are related when one is the part before the other's colon, in either order and any
  // case. Equal names are not related, nor are two children of the same parent, such as "A:B" and
  // "A:C".
  const TCase cases[] = {{"Parent:Child", "parent", true}, {"parent", "Parent:Child", true},
                         {"Parent:Child", "Other", false}, {"Parent", "Parent", false},
                         {"A:B", "A:C", false},            {"", "x", false}};
  for (const TCase& c : cases) EXPECT_EQ(nxSqlIsRelatedTableName(c.A, c.B), c.Related) << c.A;
}

// ------------------------------------------------------- stored conditions

// A stand-in for the grammar: recognises any list, builds a plain node,
// and says whether it is one condition as the test sets.
struct TConditionGrammarDouble : TnxSqlConditionGrammar {
  // Static because the parser gets its grammar from Make and the test has no access to that
  // instance. The values outlive a single parse, so the test sets them before the steps that
  // depend on them.
  static inline bool Single = true;
  static inline int Built = 0;
  bool Recognize(const TTokenList&) override { return true; }
  std::string SyntaxErrorText() const override { return ""; }
  std::unique_ptr<TnxSqlNode> BuildScript() override {
    ++Built;
    return std::make_unique<TnxSqlNodeList>(nullptr);
  }
  // Returning the script itself stands for "exactly one condition"; nullptr makes the parser
  // refuse the text after it has been built.
  const TnxSqlNode* SingleCondition(const TnxSqlNode& script) const override {
    return Single ? &script : nullptr;
  }
  static std::unique_ptr<TnxSqlConditionGrammar> Make() {
    return std::make_unique<TConditionGrammarDouble>();
  }
};

// Returns the message of the exception, or an empty string when parsing succeeded. The parsed tree
// is dropped, while the token list stays visible to the caller through the reference.
std::string ParseError(std::u16string_view text, std::unique_ptr<TTokenList>& list) {
  try {
    nxSqlParseCondition(text, list);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Positions count the wrapper "SELECT * FROM x WHERE ", which is 22 characters long. In the second
// case ten characters stand before the bad one, so it is found at 22 + 11 = 33.
TEST(nxsqlDatabaseProxyCondition, ABadCharacterIsPlacedInTheWrappedText) {
  std::unique_ptr<TTokenList> list;
  // The condition's first character stands at column 23.
  EXPECT_EQ(ParseError(u"\x01", list), "Invalid token: error at line 1 pos 23");
  EXPECT_EQ(ParseError(u"a = 1 AND \x01", list), "Invalid token: error at line 1 pos 33");
  EXPECT_EQ(list, nullptr);
}

TEST(nxsqlDatabaseProxyCondition, OnlyOneConditionIsTakenAndOnlySuccessHandsTheList) {
  TSqlStartupScope startup;
  // The engine's own grammar makes way for the double.
  nxSqlRemoveSqlConditionGrammar();
  ASSERT_TRUE(nxSqlInstallConditionGrammar(&TConditionGrammarDouble::Make));
  std::unique_ptr<TTokenList> list;
  // Closing the wrapper is refused before anything is built.
  TConditionGrammarDouble::Built = 0;
  // The semicolon is the fourth character of the condition, so its position is 22 + 4 = 26.
  EXPECT_EQ(ParseError(u"1=1; DELETE FROM t", list), "Syntax error at line 1 pos 26");
  EXPECT_EQ(TConditionGrammarDouble::Built, 0);
  EXPECT_EQ(list, nullptr);
  TConditionGrammarDouble::Single = false;
  // The text has 14 characters and ends at column 36. The error is placed at 37, just behind it,
  // because the refusal concerns the whole text and not one token.
  EXPECT_EQ(ParseError(u"1=1 ORDER BY a", list), "Syntax error at line 1 pos 37");
  EXPECT_EQ(list, nullptr);
  TConditionGrammarDouble::Single = true;
  std::unique_ptr<TnxSqlNode> script = nxSqlParseCondition(u"a = 1", list);
  EXPECT_NE(script, nullptr);
  ASSERT_NE(list, nullptr);
  // Tokens count from 0 without the blanks: SELECT, *, FROM, x, WHERE, a. Index 5 is thus the
  // first token of the condition itself.
  EXPECT_EQ(list->GetTokenColumn(5), 23u);  // SELECT * FROM x WHERE a
  // Takes the same function that was installed. With no grammar left, even a valid condition
  // raises instead of being accepted unchecked.
  nxSqlRemoveConditionGrammar(&TConditionGrammarDouble::Make);
  EXPECT_THROW(nxSqlParseCondition(u"a = 1", list), EnxSqlProxyException);
}

}  // namespace
}  // namespace nx::test
