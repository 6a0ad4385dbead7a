/*
 * Drives TnxTable through the jobs its callers give it: opening, searching, ranges, transactions,
 * emptying and answering a data provider. The fixture opens a shared database, Create makes a
 * table in it and may fill it with the rows of kFlights, and NewTable hands back a closed
 * component bound to that database. Tests then open the component, act on it and compare the Ids
 * of the rows it shows, so expected lists can be read straight off kFlights. Failure cases also
 * check what is left behind: the table's state, its cursor component and its live cursors.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/TableDataset.h"
#include "nxdbTable.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The constant gives the call a place at namespace scope, so the environment is registered during
// static initialisation, before the tests run.
const auto* const kTableEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

struct TFlight {
  int32_t Id;
  int32_t Day;
  const char* Regist;
  const char* Dep;
  const char* Test;
  int32_t Dur;
};

// The rows are in day order, so a walk by date gives Ids 1, 2, 3, 4. Day 2 and GABCD each occur
// twice, which lets a test tell a range or a compound key from a single match. Changing a row
// changes the expected Ids and counts below.
const TFlight kFlights[] = {
    {1, 1, "GABCD", "EGLL", "IR", 60}, {2, 2, "GWXYZ", "EGKK", "PPL", 90},
    {3, 2, "GABCD", "EGLL", "IR", 45}, {4, 3, "GQRST", "LFPG", "CPL", 60},
};

struct TableTest : ::testing::Test {
  TableTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
  }

  // The ASSERT leaves this function, not the calling test, which goes on after the recorded
  // failure. The table used for filling is a local, so it is gone before the test opens a
  // component of its own.
  void Create(const char* name, bool withIndexes = true, bool fill = true) {
    auto dictionary = LogbookDictionary(withIndexes);
    ASSERT_EQ(M.Database->EngineDatabase()->TableCreate(false, name, "", *dictionary, 0, false), 0);
    if (!fill) return;
    auto table = NewTable(name);
    table->Open();
    for (const TFlight& f : kFlights) Add(*table, f);
  }

  // The table must be open. The row exists only once Post succeeds; an exception from it passes to
  // the caller.
  static void Add(TnxTable& table, const TFlight& f) {
    table.Append();
    table.FieldByName("Id").SetAsInteger(f.Id);
    table.FieldByName("DATE").SetValue(Day(f.Day));
    table.FieldByName("Regist").SetAsString(f.Regist);
    table.FieldByName("DEP").SetAsString(f.Dep);
    table.FieldByName("TEST").SetAsString(f.Test);
    table.FieldByName("DUR").SetAsInteger(f.Dur);
    table.Post();
  }

  // The result is closed, and the index name is merely stored: a wrong one shows up at Open. The
  // default component name is what OpenFailuresNameTheComponent looks for in the message, and
  // tests with two components at once pass a second name.
  std::unique_ptr<TnxTable> NewTable(std::string_view tableName, std::string_view index = "",
                                     const char* name = "nxTable1") {
    auto table = std::make_unique<TnxTable>();
    table->SetName(name);
    table->SetDatabase(M.Database.get());
    table->SetTableName(tableName);
    table->SetIndexName(index);
    return table;
  }

  // Tables hold a plain pointer to M.Database. As locals of a test body they are destroyed before
  // this fixture member, so the pointer stays valid for their whole life.
  TDataModule M;
};

// ------------------------------------------------------- the sync program

TEST_F(TableTest, TheSyncProgramsUsesOfItsTables) {
  Create("LOGBOOK1");
  Create("PLogbook1", true, false);
  Create("Logbook4", false);
  Create("Logbook5");

  // The flight log, reopened under another spelling on "Date": the last
  // day's flights by a range.
  auto log = NewTable("LOGBOOK1", "Date");
  log->Open();
  log->Close();
  log->SetTableName("Logbook1");
  log->Open();
  EXPECT_EQ(log->TableName(), "Logbook1");
  log->Last();
  const Variant lastDay = log->FieldByName("DATE").Value();
  // The same value at both ends selects a single day. The last row by date is flight 4 on day 3,
  // the one flight of that day.
  log->SetRange({Variant(lastDay)}, {Variant(lastDay)});
  EXPECT_EQ(Ids(*log), (std::vector<int32_t>{4}));
  // The second range replaces the first without a CancelRange between them; were the two combined,
  // day 2 within day 3 would give no rows.
  log->SetRange({Day(2)}, {Day(2)});
  EXPECT_EQ(Ids(*log), (std::vector<int32_t>{2, 3}));
  log->CancelRange();
  EXPECT_EQ(log->RecordCount(), 4);
  EXPECT_EQ(Ids(*log).size(), 4u);
  log->Close();

  // The registration index under its lower-case name.
  auto byRegist = NewTable("LOGBOOK1", "regist");
  byRegist->Open();
  // Opening has replaced the spelling given by the caller with the index's own.
  EXPECT_EQ(byRegist->IndexName(), "Regist");
  EXPECT_TRUE(byRegist->Locate("Regist", {Variant("GQRST")}, 0));
  EXPECT_EQ(Id(*byRegist), 4);

  // Pending flights on two components: one appends, the other finds it.
  auto pending = NewTable("PLogbook1", "", "nxTable8");
  auto writer = NewTable("PLogbook1", "", "nxTable9");
  pending->Open();
  writer->Open();
  const std::vector<Variant> key{Day(5), Variant("EGLL")};
  // The miss comes first on purpose: the table was created without rows, so the later hit can come
  // only from the row posted through the other component, seen without reopening.
  EXPECT_FALSE(pending->Locate("DATE;DEP", VarArrayOf(key), 0));
  Add(*writer, {7, 5, "GABCD", "EGLL", "IR", 30});
  EXPECT_TRUE(pending->Locate("DATE;DEP", VarArrayOf(key), 0));
  EXPECT_EQ(Id(*pending), 7);

  // Filtered without a filter text: everything is seen; delete and insert
  // in transactions.
  auto log5 = NewTable("Logbook5");
  log5->SetFiltered(true);
  log5->Open();
  M.Database->StartTransaction();
  // Flight 4 is the one row on day 3. It is deleted here and a row with Id 8 is put on the same
  // day, so finding 8 there proves both transactions, and the count is 4 - 1 + 1 = 4.
  ASSERT_TRUE(log5->Locate("Date", {Day(3)}, 0));
  log5->Delete();
  M.Database->Commit();
  M.Database->StartTransaction();
  log5->Insert();
  log5->FieldByName("Id").SetAsInteger(8);
  log5->FieldByName("DATE").SetValue(Day(3));
  log5->Post();
  M.Database->Commit();
  ASSERT_TRUE(log5->Locate("Date", {Day(3)}, 0));
  EXPECT_EQ(Id(*log5), 8);
  EXPECT_EQ(log5->RecordCount(), 4);

  // Without an index of its own: the search runs by filter. A failure
  // before the post, then Cancel and Rollback, leaves nothing behind.
  auto log4 = NewTable("Logbook4");
  log4->Open();
  // The values stand in the order of the field names. Day 2 leaves flights 2 and 3, and IR with 45
  // minutes leaves flight 3.
  const std::vector<Variant> flight{Day(2), Variant("IR"), Variant(int32_t{45})};
  EXPECT_TRUE(log4->Locate("DATE;TEST;DUR", VarArrayOf(flight), 0));
  EXPECT_EQ(Id(*log4), 3);
  EXPECT_EQ(log4->LocateCursor(), nullptr);
  M.Database->StartTransaction();
  try {
    log4->Append();
    log4->FieldByName("DATE").SetValue(Day(9));
    log4->Post();  // Id is required
    ADD_FAILURE() << "posted without Id";
  } catch (const EDatabaseError&) {
    // Cancel drops the unposted row before Rollback ends the transaction, so the table can be
    // searched and counted again below.
    log4->Cancel();
    M.Database->Rollback();
  }
  EXPECT_FALSE(log4->Locate("DATE", {Day(9)}, 0));
  EXPECT_EQ(log4->RecordCount(), 4);
}

// ---------------------------------------------------------------- opening

TEST_F(TableTest, AReadOnlyFolderOpensTheTableReadOnly) {
  Create("LOGBOOK1");
  // The table has to be created before this point, while the engine can still write. Everything is
  // closed from the database down to the engine, the option is set on the closed engine, and
  // opening the database alone brings the rest up again.
  M.Database->Close();
  M.Session->Close();
  M.Engine->Close();
  M.Engine->Options = nxSeo(seoReadOnly);
  M.Database->Open();
  auto table = NewTable("LOGBOOK1", "Date");
  EXPECT_FALSE(table->ReadOnly());
  table->Open();
  EXPECT_TRUE(table->ReadOnly()) << "the fallback sticks";
  EXPECT_FALSE(table->CanModify());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 2, 3, 4}));
  table->Close();
  EXPECT_TRUE(table->ReadOnly());
  table->Open();
  EXPECT_TRUE(table->Active());
}

TEST_F(TableTest, OpenFailuresNameTheComponent) {
  Create("LOGBOOK1", true, false);
  struct TCase {
    const char* Table;
    const char* Index;
    TnxErrorCode Code;
  };
  const TCase cases[] = {
      {"Nope", "", DBIERR_NOSUCHTABLE},
      {"LOGBOOK1", "NoSuchIndex", DBIERR_NOSUCHINDEX},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Table);
    auto table = NewTable(c.Table, c.Index);
    // Set so that the message can be searched for it further down.
    table->SetPassword("s3cr3t");
    const EnxDatabaseError e = CatchDatabaseError([&] { table->Open(); });
    EXPECT_EQ(e.ErrorCode(), c.Code);
    const std::string message = e.what();
    EXPECT_NE(message.find("nxTable1"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    EXPECT_FALSE(table->Active());
    EXPECT_FALSE(table->CursorComponent().IsActive());
    // A cursor opened on the way to the failure must not survive it.
    EXPECT_EQ(M.Live(nxokCursor), 0);
  }
}

TEST_F(TableTest, PropertiesThatNeedAClosedTable) {
  Create("LOGBOOK1", true, false);
  auto table = NewTable("LOGBOOK1");
  table->Open();
  table->SetTableName("logbook1");
  EXPECT_EQ(table->TableName(), "logbook1") << "a change of case only";
  // Another name, unlike another spelling, is refused while the table is open, and so are the mode
  // and password changes below. The last two checks make sure the refused calls changed nothing.
  EXPECT_THROW(table->SetTableName("Other"), EDatabaseError);
  EXPECT_THROW(table->SetPassword("x"), EDatabaseError);
  EXPECT_THROW(table->SetReadOnly(true), EDatabaseError);
  EXPECT_THROW(table->SetExclusive(true), EDatabaseError);
  EXPECT_THROW(table->SetWriteOnly(true), EDatabaseError);
  EXPECT_TRUE(table->CanModify());
  EXPECT_EQ(table->TableName(), "logbook1");
}

TEST_F(TableTest, AWriteOnlyTableReadsNothingAndPosts) {
  Create("LOGBOOK1");
  auto table = NewTable("LOGBOOK1");
  table->SetWriteOnly(true);
  table->Open();
  // Bof and Eof are both true although the file holds four rows, and Last does not change that.
  EXPECT_TRUE(table->Bof());
  EXPECT_TRUE(table->Eof());
  table->Last();
  EXPECT_TRUE(table->IsEmpty());
  Add(*table, {9, 9, "GNEW", "EGLL", "IR", 10});
  table->Close();
  // The mode can be changed only on a closed table. Reopened for reading, it shows the four old
  // rows and the posted one, five in all.
  table->SetWriteOnly(false);
  table->Open();
  EXPECT_EQ(table->RecordCount(), 5);
  EXPECT_TRUE(table->Locate("Id", {Variant(int32_t{9})}, 0));
}

// ------------------------------------------------------ emptying, exists

TEST_F(TableTest, EmptyTableReopensAndLeavesTheTableInUseAlone) {
  Create("LOGBOOK1");
  auto table = NewTable("LOGBOOK1", "Date");
  table->Open();
  auto other = NewTable("LOGBOOK1", "", "nxTable2");
  other->Open();
  // Emptying needs the table to itself, and the second component still has it open. The open table
  // closes itself for the attempt, so the checks below make sure it comes back on the same index
  // with its rows.
  EXPECT_EQ(CatchDatabaseError([&] { table->EmptyTable(); }).ErrorCode(), DBIERR_TABLEOPEN);
  EXPECT_TRUE(table->Active()) << "reopened after the failure";
  EXPECT_EQ(table->ActiveIndexName(), "Date");
  EXPECT_EQ(table->RecordCount(), 4);

  other->Close();
  table->EmptyTable();
  EXPECT_TRUE(table->Active());
  EXPECT_TRUE(table->IsEmpty());
  EXPECT_TRUE(table->Eof());
  EXPECT_TRUE(table->CursorComponent().IsActive());

  // Closed, the table is emptied in place and the cursor component goes
  // back down.
  table->Close();
  other->Open();
  // Gives the closed table a row to lose; without it the last IsEmpty would hold whether or not
  // EmptyTable worked.
  Add(*other, {1, 1, "G", "E", "T", 1});
  other->Close();
  table->EmptyTable();
  EXPECT_FALSE(table->Active());
  EXPECT_FALSE(table->CursorComponent().IsActive());
  other->Open();
  EXPECT_TRUE(other->IsEmpty());

  auto unnamed = NewTable("");
  EXPECT_EQ(CatchDatabaseError([&] { unnamed->EmptyTable(); }).ErrorCode(),
            DBIERR_INVALIDTABLENAME);
  EXPECT_FALSE(unnamed->CursorComponent().IsActive());
}

TEST_F(TableTest, ExistsAnswersWithoutRaising) {
  Create("LOGBOOK1", true, false);
  struct TCase {
    const char* Table;
    bool Database;
    bool Exists;
  };
  // A different case still finds the table, while an empty name, a malformed name and a component
  // without a database all answer false instead of throwing.
  const TCase cases[] = {
      {"LOGBOOK1", true, true}, {"logbook1", true, true}, {"Nope", true, false},
      {"", true, false},        {"bad name!", true, false}, {"LOGBOOK1", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Table);
    TnxTable table;
    if (c.Database) table.SetDatabase(M.Database.get());
    table.SetTableName(c.Table);
    EXPECT_EQ(table.Exists(), c.Exists);
    EXPECT_FALSE(table.CursorComponent().IsActive()) << "left as it was";
  }
  // Open: answered without the engine.
  auto table = NewTable("LOGBOOK1");
  table->Open();
  EXPECT_TRUE(table->Exists());
}

TEST_F(TableTest, TheClassIsRegisteredByItsPersistedName) {
  // The look-up is given in lower case and must still find the class under its own spelling.
  const TnxClass* cls = nxGetClass("tnxtable");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->ClassName(), "TnxTable");
  const auto* factory = dynamic_cast<const TnxTable::TClass*>(cls);
  ASSERT_NE(factory, nullptr);
  const std::unique_ptr<TnxDataset> made = factory->Create();
  EXPECT_NE(dynamic_cast<TnxTable*>(made.get()), nullptr);
  EXPECT_EQ(made->ClassName(), "TnxTable");
}

// ---------------------------------------------------------- provider

TEST_F(TableTest, AnswersAProviderFromItsIndexesAndRanges) {
  Create("LOGBOOK1");
  auto table = NewTable("LOGBOOK1", "DateDep");
  EXPECT_EQ(table->PSGetTableName(), "LOGBOOK1");

  std::vector<std::string> names;
  // Asked of a closed table. The comparison below is by position, so the definitions must also
  // come in this order.
  const TIndexDefs defs = table->PSGetIndexDefs(0);
  for (int32_t i = 0; i < defs.Count(); ++i) names.push_back(defs.Items(i).Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Date", "Regist", "DateDep", "RemarkCI",
                                             "DateTestDur"}));
  // Counted only when its fields are there, that is on an open table.
  EXPECT_EQ(table->PSGetDefaultOrder(), nullptr);
  table->Open();
  const std::unique_ptr<TIndexDef> order = table->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Name, "DateDep");
  // No unique index: no key fields, and no default order without a name.
  EXPECT_EQ(table->PSGetKeyFields(), "");
  auto unnamed = NewTable("LOGBOOK1", "", "nxTable2");
  unnamed->Open();
  EXPECT_EQ(unnamed->PSGetDefaultOrder(), nullptr);

  // Unnamed parameters go to the index fields by position.
  TParams params;
  params.CreateParam(ftDate, "", ptInput).SetValue(Day(2));
  // The index is switched on the open table so that the single date parameter meets the first
  // field of Date. Day 2 then gives flights 2 and 3, and an empty parameter list brings back all
  // four rows.
  table->SetIndexName("Date");
  table->PSSetParams(params);
  EXPECT_TRUE(table->Active());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{2, 3}));
  table->PSSetParams(TParams());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 2, 3, 4}));

  // A parameter that fits no index field leaves no key edit behind.
  TParams tooMany;
  tooMany.CreateParam(ftDate, "", ptInput).SetValue(Day(2));
  tooMany.CreateParam(ftInteger, "", ptInput).SetValue(Variant(int32_t{1}));
  // The first parameter fits the one field of Date and the second has none left, so the call fails
  // halfway through editing the key. The state must be back to browsing afterwards.
  EXPECT_THROW(table->PSSetParams(tooMany), EDatabaseError);
  EXPECT_EQ(table->State(), dsBrowse);

  table->Close();
  // An empty text keeps the table name and any other text becomes it. The table is closed first
  // because an open one refuses a new name; LOGBOOK2 need not exist, as it is not opened.
  table->PSSetCommandText("");
  EXPECT_EQ(table->TableName(), "LOGBOOK1");
  table->PSSetCommandText("LOGBOOK2");
  EXPECT_EQ(table->PSGetTableName(), "LOGBOOK2");
}

TEST_F(TableTest, TakesItsProviderKeyFieldsFromAUniqueIndex) {
  auto dictionary = OrdersDictionary();
  ASSERT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Orders", "", *dictionary, 0, false),
            0);
  auto table = NewTable("Orders");
  // The key fields are already known while the table is closed, whereas the default order is asked
  // for after Open. No index name is set here, so the order comes from the unique index, which the
  // logbook table lacks.
  EXPECT_EQ(table->PSGetKeyFields(), "Id");
  table->Open();
  const std::unique_ptr<TIndexDef> order = table->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Name, "ById");
  // A table that does not exist has none.
  EXPECT_EQ(NewTable("Missing")->PSGetKeyFields(), "");
}

}  // namespace
}  // namespace nx::test
