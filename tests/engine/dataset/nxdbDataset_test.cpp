/*
 * Runs a table dataset against the engine: field definitions, navigation, editing, bookmarks,
 * locks, time-outs, value conversion, filters and searches. DatasetTest opens a database with an
 * empty "Orders" table; the tests write through the dataset's fields and read back through the
 * dataset, its record buffer or SQLite. Derived fixtures add a second user with a session of its
 * own, six prepared orders, or a manual clock. Calls of the second user run on another thread, and
 * refusals are judged by the code or text of the exception caught.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "DISQLite3.h"
#include "DateTime.h"
#include "SysUtils.h"
#include "engine/dataset/TableDataset.h"
#include "platform/FieldOutcome.h"
#include "nxsrThreadContext.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Registered while the program starts, before a test can need the server environment.
const auto* const kDatasetEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

// Each test gets a new object of this fixture and with it a newly created table, so tests don't
// depend on each other's rows or on the order they run in.
struct DatasetTest : ::testing::Test {
  DatasetTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
    auto dictionary = OrdersDictionary();
    EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Orders", "", *dictionary, 0,
                                                        false),
              0);
  }

  // Rows Id 1..Count, Name "N<id>", Qty id * 10, appended and posted.
  void Fill(TTestTable& table, int32_t count) {
    for (int32_t id = 1; id <= count; ++id) {
      table.Append();
      table.FieldByName("Id").SetAsInteger(id);
      table.FieldByName("Name").SetAsString("N" + std::to_string(id));
      table.FieldByName("Qty").SetAsInteger(id * 10);
      table.Post();
    }
  }

  // Derived fixtures may use this in their member initialisers, because the base is complete
  // before their own members are built.
  TDataModule M;
};

// ------------------------------------------------------------- open, fields

TEST_F(DatasetTest, FieldDefinitionsFollowTheTable) {
  TTestTable table(M.Database.get());
  table.Open();
  ASSERT_TRUE(table.Active());
  EXPECT_EQ(table.CursorComponent().State(), nxssStarted);
  // The record image as the engine has it; the bookmark of the order the
  // table opens in (sequential).
  EXPECT_EQ(table.RecordLength(), table.FieldsDescriptor()->GetRecordLength());
  EXPECT_EQ(table.BookmarkSize(), 24);

  // What a field definition must say about one engine field. FieldNo is the engine's number,
  // counted from 1, and can differ from the position in the list.
  struct TCase {
    const char* Name;
    TFieldType Type;
    int32_t FieldNo;
    bool Required;
    bool Hidden;
    bool InternalCalc;
  };
  // The numbers jump from 11 to 13: field 12 gets no definition, so Level stands at position 11 of
  // the list but keeps FieldNo 13.
  const TCase cases[] = {
      {"Id", ftInteger, 1, true, false, false},
      {"DATE", ftDate, 2, false, false, false},
      {"Name", ftString, 3, false, false, false},
      {"Note", ftString, 4, false, false, false},
      {"Qty", ftSmallint, 5, false, false, false},
      {"Price", ftFloat, 6, false, false, false},
      {"Rev", ftInteger, 7, false, false, true},
      {"Status", ftSmallint, 8, false, false, false},
      {"Score", ftSmallint, 9, false, false, false},
      {"Amount", ftBCD, 10, false, false, false},
      {"Secret", ftInteger, 11, false, true, false},
      {"Level", ftSmallint, 13, false, false, false},
  };
  TFieldDefs& defs = table.FieldDefs();
  ASSERT_EQ(defs.Count(), static_cast<int32_t>(std::size(cases))) << "no definition for FmtBCD";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    const TFieldDef& def = defs.Items(static_cast<int32_t>(i));
    EXPECT_EQ(def.Name, c.Name);
    EXPECT_EQ(def.DataType, c.Type);
    EXPECT_EQ(def.FieldNo, c.FieldNo);
    EXPECT_EQ(HasFieldAttr(def.Attributes, faRequired), c.Required);
    EXPECT_EQ(HasFieldAttr(def.Attributes, faHiddenCol), c.Hidden);
    // A field is read-only for either of two reasons: it is hidden, as Secret is, or the engine
    // computes it, as with Rev.
    EXPECT_EQ(HasFieldAttr(def.Attributes, faReadonly), c.Hidden || c.InternalCalc);
    EXPECT_EQ(def.InternalCalcField, c.InternalCalc);
    // By name in any case and by position: the same field.
    std::string upper = c.Name;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(&table.FieldByName(upper), &table.Fields(static_cast<int32_t>(i)));
  }
  EXPECT_EQ(table.FindField("Packed"), nullptr);
  // The descriptor counts from 0, so index 9 is Amount with FieldNo 10. Its units and decimal
  // places turn up as Precision and Size of the definition.
  TnxFieldDescriptor& amount = table.FieldsDescriptor()->Field(9);
  EXPECT_EQ(defs.Find("Amount")->Precision, amount.fdUnits());
  EXPECT_EQ(defs.Find("Amount")->Size, amount.fdDecPl());
  EXPECT_EQ(defs.Find("Name")->Size, 20);

  table.Close();
  EXPECT_EQ(table.CursorComponent().State(), nxssInactive);
  EXPECT_EQ(table.EngineCursor(), nullptr);
  // Counts the cursors alive in the engine: closing the dataset must free its cursor there, not
  // just let go of the pointer.
  EXPECT_EQ(M.Live(nxokCursor), 0);
}

TEST_F(DatasetTest, ValuesGoThroughTheFieldsAndComeBackAfterAReopen) {
  TTestTable table(M.Database.get());
  table.Open();
  EXPECT_TRUE(table.IsEmpty());
  table.Append();
  table.FieldByName("Id").SetAsInteger(42);
  table.FieldByName("date").SetAsDateTime(TDateTime(45000));
  // A single byte above 127, to show that text outside ASCII comes back unchanged.
  table.FieldByName("Name").SetAsString("Caf\xE9");
  table.FieldByName("Note").SetAsString("short note");
  table.FieldByName("Qty").SetAsInteger(-300);
  table.FieldByName("Price").SetAsFloat(2.5);
  table.FieldByName("Amount").SetAsCurrency(Currency::FromRaw(123400));
  table.Post();
  // Closing and opening again makes the values below come from the engine and not from the buffer
  // they were written to.
  table.Close();

  table.Open();
  ASSERT_FALSE(table.IsEmpty());
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 42);
  EXPECT_EQ(table.FieldByName("DATE").AsDateTime(), TDateTime(45000));
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Caf\xE9");
  EXPECT_EQ(table.FieldByName("Note").AsString(), "short note");
  EXPECT_EQ(table.FieldByName("Qty").AsInteger(), -300);
  EXPECT_DOUBLE_EQ(table.FieldByName("Price").AsFloat(), 2.5);
  EXPECT_EQ(table.FieldByName("Amount").AsCurrency(), Currency::FromRaw(123400));
  // Three fields were not written above: Status gets its default, Score stays null, and Rev is
  // filled by the engine.
  EXPECT_EQ(table.FieldByName("Status").AsInteger(), kStatusDefault) << "the default at init";
  EXPECT_TRUE(table.FieldByName("Score").IsNull());
  EXPECT_FALSE(table.FieldByName("Rev").IsNull());
}

// ------------------------------------------------------------- navigation

// Steps: F First, L Last, N Next, P Prior. After each step the trace has
// the step, the Id and b for Bof, e for Eof.
std::string Walk(TTestTable& table, std::string_view steps) {
  std::string trace;
  for (char step : steps) {
    // Another letter moves nothing but still gets its entry in the trace.
    switch (step) {
      case 'F': table.First(); break;
      case 'L': table.Last(); break;
      case 'N': table.Next(); break;
      case 'P': table.Prior(); break;
    }
    if (!trace.empty()) trace += ' ';
    trace += step;
    trace += ':' + std::to_string(table.FieldByName("Id").AsInteger());
    // The marks come in a fixed order, so a place that is both beginning and end reads "be".
    if (table.Bof()) trace += 'b';
    if (table.Eof()) trace += 'e';
  }
  return trace;
}

TEST_F(DatasetTest, NavigationInBothOrders) {
  struct TCase {
    bool Flip;
    const char* Steps;
    const char* Trace;
  };
  // Reaching the last record does not set Eof yet: with five rows the fourth N gives N:5, and the
  // fifth stays there and gives N:5e. Last sets it at once, as L:5e shows. Bof behaves the same
  // way at the other end.
  const TCase cases[] = {
      {false, "FNNNNN", "F:1b N:2 N:3 N:4 N:5 N:5e"},
      {false, "LPPPPP", "L:5e P:4 P:3 P:2 P:1 P:1b"},
      {false, "FPNLNP", "F:1b P:1b N:2 L:5e N:5e P:4"},
      {true, "FNNNNN", "F:5b N:4 N:3 N:2 N:1 N:1e"},
      {true, "LPPPPP", "L:1e P:2 P:3 P:4 P:5 P:5b"},
      {true, "FPNLNP", "F:5b P:5b N:4 L:1e N:1e P:2"},
  };
  TTestTable table(M.Database.get());
  table.Open();
  Fill(table, 5);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Steps) + (c.Flip ? " flipped" : ""));
    // The order changes while the table is open. Each walk begins with F or L, so the record left
    // by the walk before does not matter.
    table.SetFlipOrder(c.Flip);
    EXPECT_EQ(Walk(table, c.Steps), c.Trace);
  }
  // Flipping an open dataset keeps the record.
  table.SetFlipOrder(false);
  // On 2 of 1 to 5 the next record is 3; once the order is flipped it is 1, which tells a kept
  // record from a lost one.
  table.First();
  table.Next();
  table.SetFlipOrder(true);
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 2);
  table.Next();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1);
  EXPECT_EQ(table.RecordCount(), 5);
}

// ---------------------------------------------------------------- editing

// The sync program's copy frame: a transaction around appends whose
// 16-bit and float fields of a position range start at 0.
void CopyRows(TTestTable& table, TnxDatabase& database, int32_t from, int32_t to,
              const std::function<void(TTestTable&)>& last = nullptr) {
  // One transaction spans the whole range, so a failure at the last record also takes back those
  // already posted.
  database.StartTransaction();
  try {
    for (int32_t id = from; id <= to; ++id) {
      table.Append();
      // Positions 4 and 5 are Qty and Price. They are zeroed first, so the callback can still
      // overwrite them before the post.
      for (int32_t i = 4; i <= 5; ++i) table.Fields(i).SetAsInteger(0);
      table.FieldByName("Id").SetAsInteger(id);
      // The callback gets the last record only; in a range of 4 to 6 the records 4 and 5 are
      // posted before it can fail.
      if (id == to && last) last(table);
      table.Post();
    }
    database.Commit();
  } catch (...) {
    // The dataset is still inserting when an append fails, so the open record is dropped before
    // the transaction is rolled back. The exception then goes on to the caller.
    table.Cancel();
    database.Rollback();
    throw;
  }
}

TEST_F(DatasetTest, CopyFrameCommitsAndAFailureLeavesNoTrace) {
  TTestTable table(M.Database.get());
  table.Open();
  CopyRows(table, *M.Database, 1, 3);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(table.FieldByName("Qty").AsInteger(), 0);

  // Message is the beginning of the expected text; what the engine adds behind it is not compared.
  struct TCase {
    const char* What;
    std::function<void(TTestTable&)> Last;
    const char* Message;
  };
  // The failures arise at different points. Level refuses 200 as it is assigned, so the message
  // names the field; Score takes 101 and is refused by the post; the missing Id is reported by the
  // dataset's own check, in a text without the component's name.
  const TCase cases[] = {
      {"a value the field cannot hold",
       [](TTestTable& t) { t.FieldByName("Level").SetAsInteger(200); },
       "RozizAZ: nxTable1 (FieldName: Level): "},
      {"a failing validation", [](TTestTable& t) { t.FieldByName("Score").SetAsInteger(101); },
       "RozizAZ: nxTable1: "},
      {"a missing required value", [](TTestTable& t) { t.FieldByName("Id").Clear(); },
       "Field 'Id' must have a value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    try {
      CopyRows(table, *M.Database, 4, 6, c.Last);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      // Searching backwards from position 0 can match at the start only, which makes this a test
      // for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << e.what();
    }
    EXPECT_EQ(table.State(), dsBrowse);
    EXPECT_FALSE(M.Database->InTransaction());
    // The records 4 and 5, posted before the failure, must be gone too.
    EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(table.RecordCount(), 3);
  }
  // -129 is one below the smallest signed 8-bit value, -128.
  const EnxDatabaseError e = CatchDatabaseError(
      [&] { CopyRows(table, *M.Database, 4, 4, [](TTestTable& t) { t.FieldByName("Level").SetAsInteger(-129); }); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_OUTOFRANGE);
}

TEST_F(DatasetTest, RollbackLeavesNoRecords) {
  TTestTable table(M.Database.get());
  table.Open();
  M.Database->StartTransaction();
  Fill(table, 3);
  // Records of the open transaction already count for the dataset that wrote them.
  EXPECT_EQ(table.RecordCount(), 3);
  M.Database->Rollback();
  // The dataset may still hold records from before the rollback; First makes it read from the
  // engine again.
  table.First();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.RecordCount(), 0);
  table.Close();
  table.Open();
  EXPECT_TRUE(table.Eof());
  EXPECT_TRUE(table.IsEmpty());
}

// The sync program hands its tables to the phone database through the
// export template: a cursor dataset must go through it unchanged.
TEST_F(DatasetTest, ExportTemplateCopiesTheTableIntoSQLite) {
  TTestTable table(M.Database.get());
  table.Open();
  Fill(table, 3);
  // The table is handed over closed, and the importer must leave it closed, which is checked after
  // the import.
  table.Close();
  const std::string file = M.Temp.Path + "/export.db";
  sqlite3* made = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &made), SQLITE_OK);
  // SQLite writes nothing to a new file until something changes; setting user_version makes it a
  // real database file before the wrapper opens it.
  ASSERT_EQ(sqlite3_exec(made, "PRAGMA user_version=1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(made);
  {
    // The inner scope destroys importer and wrapper before the file is opened again for the check.
    TDISQLite3Database db;
    db.SetDatabaseName(file);
    db.Open();
    TDISQLite3DataSetImporter importer(&db);
    importer.Import(table, "Orders");
    db.Close();
  }
  EXPECT_FALSE(table.Active());
  sqlite3* raw = nullptr;
  // Read back with the plain SQLite calls, so the result does not rest on the wrapper that wrote
  // it.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT Id, Name, Qty FROM Orders ORDER BY Id", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  // The text column goes straight into a std::string, which needs a non-null pointer; the three
  // rows copied all have a name.
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    rows.push_back(std::to_string(sqlite3_column_int(stmt, 0)) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + " " +
                   std::to_string(sqlite3_column_int(stmt, 2)));
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  EXPECT_EQ(rows, (std::vector<std::string>{"1 N1 10", "2 N2 20", "3 N3 30"}));
}

TEST_F(DatasetTest, EditInsertDeleteAndTheirRefusals) {
  TTestTable table(M.Database.get());
  table.Open();
  table.Append();
  EXPECT_EQ(table.FieldByName("Status").AsInteger(), kStatusDefault) << "defaults at init";
  EXPECT_TRUE(table.FieldByName("Qty").IsNull());
  table.Cancel();
  Fill(table, 3);

  // Edit the second record.
  table.First();
  table.Next();
  // The revision is only compared with a later one: the post must change it, whatever its value
  // is.
  const uint32_t rev = static_cast<uint32_t>(table.FieldByName("Rev").AsLargeInt());
  table.Edit();
  table.FieldByName("Name").SetAsString("Changed");
  table.Post();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 2);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Changed");
  EXPECT_NE(static_cast<uint32_t>(table.FieldByName("Rev").AsLargeInt()), rev);

  // The RecRev field is the engine's.
  table.Edit();
  // The assignment itself raises, without waiting for the post, and the dataset stays in edit
  // mode, so the write to Score below belongs to the same edit.
  EnxDatabaseError e = CatchDatabaseError([&] { table.FieldByName("Rev").SetAsInteger(5); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_READONLYFLD);
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxTable1 (FieldName: Rev): Trying to modify read-only field. "
               "[$2906/10502]");
  // A failing validation writes nothing.
  table.FieldByName("Score").SetAsInteger(101);
  e = CatchDatabaseError([&] { table.Post(); });
  EXPECT_NE(e.ErrorCode(), 0);
  // The refused 101 is still in the edit buffer; Cancel brings back the null of the stored record.
  table.Cancel();
  EXPECT_TRUE(table.FieldByName("Score").IsNull());
  // Outside editing a write is refused without code.
  e = CatchDatabaseError([&] { table.FieldByName("Name").SetAsString("x"); });
  EXPECT_STREQ(e.what(), "RozizAZ: nxTable1: DataSet not in editing mode [no error code]");

  // Insert, then delete the first record.
  table.Insert();
  table.FieldByName("Id").SetAsInteger(10);
  table.Post();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 10);
  table.First();
  table.Delete();
  std::vector<int32_t> ids = Ids(table);
  // The test leaves open where the inserted record comes in the sequence, so the Ids are sorted
  // before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 3, 10}));

  // A record another dataset deleted goes without complaint.
  TTestTable other(M.Database.get());
  other.Open();
  // Both datasets stand on the same first record. After the other one has deleted it, this delete
  // finds nothing left to remove; the count falls from 3 to 2, not to 1.
  table.First();
  const int32_t gone = table.FieldByName("Id").AsInteger();
  other.First();
  ASSERT_EQ(other.FieldByName("Id").AsInteger(), gone);
  other.Delete();
  table.Delete();
  EXPECT_EQ(table.RecordCount(), 2);
}

// ------------------------------------------------------------- bookmarks

TEST_F(DatasetTest, BookmarksRoundTripCompareAndGoStale) {
  TTestTable table(M.Database.get());
  table.Open();
  Fill(table, 5);
  table.First();
  table.Next();
  const TBookmark second = table.GetBookmark();
  table.Last();
  const TBookmark last = table.GetBookmark();
  ASSERT_EQ(second.size(), static_cast<size_t>(table.BookmarkSize()));
  table.GotoBookmark(second);
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 2);

  // A and B point at bookmarks of the test body, which outlive the table of cases. Plain is the
  // result in the unflipped order.
  struct TCase {
    const TBookmark* A;
    const TBookmark* B;
    int32_t Plain;
  };
  const TBookmark none;
  // An empty bookmark compares as greater than one that is set, and two empty ones are equal.
  const TCase cases[] = {
      {&second, &last, -1}, {&last, &second, 1}, {&second, &second, 0},
      {&none, &second, 1},  {&second, &none, -1}, {&none, &none, 0},
  };
  for (bool flip : {false, true}) {
    table.SetFlipOrder(flip);
    for (const TCase& c : cases) {
      const bool bothSet = !c.A->empty() && !c.B->empty();
      // Flipping turns the sign around only when both bookmarks are set: second against last goes
      // from -1 to 1, while empty against second stays 1.
      EXPECT_EQ(table.CompareBookmarks(*c.A, *c.B), flip && bothSet ? -c.Plain : c.Plain);
    }
  }
  table.SetFlipOrder(false);

  // A bookmark of another size never reaches the engine.
  const TBookmark shorter(second.begin(), second.end() - 1);
  for (const auto& refused : std::vector<std::function<void()>>{
           [&] { table.GotoBookmark(shorter); },
           [&] { table.CompareBookmarks(shorter, second); },
           [&] { table.CompareBookmarks(second, shorter); }}) {
    const EnxDatabaseError e = CatchDatabaseError(refused);
    EXPECT_EQ(e.ErrorCode(), DBIERR_BOOKMARKMISMATCH);
  }
  // A question about validity is answered with false, where moving and comparing raise.
  EXPECT_FALSE(table.BookmarkValid(shorter));

  // A deleted record's bookmark is no longer valid.
  EXPECT_TRUE(table.BookmarkValid(second));
  // GotoBookmark makes sure that the record deleted is the one whose bookmark is tested next; the
  // bookmark of the last record must survive this.
  table.GotoBookmark(second);
  table.Delete();
  EXPECT_FALSE(table.BookmarkValid(second));
  EXPECT_TRUE(table.BookmarkValid(last));
}

// After the post of an insert the record shows what the engine made of it,
// with a bookmark the engine takes back; a refused insert leaves the ring
// to find its place again; a record the filter leaves out is not shown.
TEST_F(DatasetTest, APostedInsertShowsTheEngineRecordAndItsBookmark) {
  TTestTable table(M.Database.get());
  table.Open();
  Fill(table, 3);
  // Fill leaves its last posted record current, so revision and bookmark belong to Id 3 and are
  // taken without reading the table again.
  const int64_t rev = table.FieldByName("Rev").AsLargeInt();
  const TBookmark posted = table.GetBookmark();
  TTestTable other(M.Database.get());
  other.Open();
  // A second dataset reads the same record from the engine; equal revision and bookmark show that
  // the first one held the stored state after its post.
  other.Last();
  ASSERT_EQ(Id(other), 3);
  EXPECT_EQ(other.FieldByName("Rev").AsLargeInt(), rev);
  EXPECT_EQ(table.CompareBookmarks(posted, other.GetBookmark()), 0);
  table.First();
  table.GotoBookmark(posted);
  EXPECT_EQ(Id(table), 3);

  // A duplicate Id, refused, then Cancel: the record is read from the end
  // again, not where the cursor stood before the append.
  table.First();
  table.Append();
  table.FieldByName("Id").SetAsInteger(2);
  EXPECT_EQ(CatchDatabaseError([&] { table.Post(); }).ErrorCode(), DBIERR_KEYVIOL);
  table.Cancel();
  EXPECT_EQ(Id(table), 3);

  table.SetFiltered(true);
  table.SetOnFilterRecord([](TDataSet& ds, bool& accept) {
    accept = ds.FieldByName("Id").AsInteger() < 10;
  });
  // Id 20 is stored but fails the condition of being below 10, so the dataset must settle on one
  // of the records the filter keeps.
  table.Append();
  table.FieldByName("Id").SetAsInteger(20);
  table.Post();
  EXPECT_LT(Id(table), 10);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2, 3}));
}

// ------------------------------------------------------------- two sessions

struct TwoSessionsTest : DatasetTest {
  // The second user's table is created here but opened by the tests, on a thread. Mine holds Ids 1
  // and 2 and stands on the first, the record the tests contend for.
  TwoSessionsTest() {
    AddOtherUser(M, OtherSession, OtherDatabase);
    Theirs = std::make_unique<TTestTable>(OtherDatabase.get());
    Mine.Open();
    Fill(Mine, 2);
    Mine.First();
  }
  // The destructor body runs before the members go, so Theirs is freed while its database and
  // session still exist, and on another thread like the rest of its work.
  ~TwoSessionsTest() override { OnThread([&] { Theirs.reset(); }); }

  // Declared before the database so that it is destroyed after it.
  TnxComponentPtr<TnxSession> OtherSession;
  TnxComponentPtr<TnxDatabase> OtherDatabase;
  TTestTable Mine{M.Database.get()};
  std::unique_ptr<TTestTable> Theirs;
};

TEST_F(TwoSessionsTest, PessimisticEditWaitsOutTheLockAndCancelFreesIt) {
  TWaitableClock clock;
  // The clock is a local, so the prior one has to be back before the test ends and after the
  // waiting thread has finished.
  IClock* prior = nxSetEngineClock(&clock);
  // With the default options Edit takes the record lock at once and holds it until Post or Cancel.
  Mine.Edit();
  Theirs->SetTimeout(500);
  TnxErrorCode code = 0;
  std::thread other([&] {
    // An exception that leaves a thread function ends the program, so the error is caught here and
    // its code handed out.
    try {
      Theirs->Open();
      Theirs->First();
      Theirs->Edit();
    } catch (const EnxDatabaseError& e) {
      code = e.ErrorCode();
    }
  });
  // The clock may move only once the other thread is waiting for the lock. Moved earlier, it would
  // not shorten a wait that starts afterwards, and the join below would hang.
  clock.AwaitWaiters(1);
  // One more than the limit of 500, so the wait is over.
  clock.Advance(501);
  // After the join, code can be read without a race and nothing waits on the clock any more.
  other.join();
  nxSetEngineClock(prior);
  EXPECT_EQ(code, DBIERR_LOCKED);
  EXPECT_EQ(Theirs->State(), dsBrowse);

  Mine.Cancel();
  OnThread([&] {
    Theirs->Edit();
    Theirs->FieldByName("Name").SetAsString("Theirs");
    Theirs->Post();
  });
  // Mine still shows the record as it read it earlier; Refresh fetches what the other user posted.
  Mine.Refresh();
  EXPECT_EQ(Mine.FieldByName("Name").AsString(), "Theirs");
}

TEST_F(TwoSessionsTest, OptimisticEditFailsOnPostWhenTheOtherDeleted) {
  Mine.SetOptions(dsoOptimisticLocks);
  Mine.Edit();
  // No lock is held: the other user deletes the record meanwhile.
  OnThread([&] {
    Theirs->Open();
    Theirs->First();
    Theirs->Delete();
  });
  // Changing the buffer still succeeds, as the loss of the record comes to light only when the
  // post looks for it.
  Mine.FieldByName("Name").SetAsString("Mine");
  const EnxDatabaseError e = CatchDatabaseError([&] { Mine.Post(); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_RECMOVEDORDELETED);
  Mine.Cancel();
  EXPECT_EQ(Mine.State(), dsBrowse);
  // The other user's delete stands and the failed post did not bring the record back, which leaves
  // Id 2.
  EXPECT_EQ(Ids(Mine), (std::vector<int32_t>{2}));
  // Changing the locking while editing is refused.
  Mine.Edit();
  const EnxDatabaseError inEdit = CatchDatabaseError([&] { Mine.SetOptions(0); });
  EXPECT_STREQ(inEdit.what(), "RozizAZ: nxTable1: DataSet in editing mode [no error code]");
  Mine.Cancel();
}

TEST_F(DatasetTest, OptimisticLockingNeedsARecRevField) {
  // Passing false gives the table no RecRev field, which optimistic locking relies on to notice
  // changes.
  auto dictionary = OrdersDictionary(false);
  ASSERT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Plain", "", *dictionary, 0, false),
            0);
  TTestTable table(M.Database.get(), "Plain");
  // The option is accepted here, even for a table it cannot work with; the refusal comes with the
  // first Edit.
  table.SetOptions(dsoOptimisticLocks);
  table.Open();
  Fill(table, 1);
  const EnxDatabaseError e = CatchDatabaseError([&] { table.Edit(); });
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxTable1: A RecRev field is required for optimistic locking "
               "[$3001/12289]");
  EXPECT_EQ(table.State(), dsBrowse);
}

// ------------------------------------------------------ lifetime, timeouts

TEST_F(DatasetTest, FreeingTheSessionClosesEveryDatasetOnce) {
  // A session and database apart from those of M, so they can be freed while M's stay in use for
  // the checks at the end.
  auto session = nxCreateComponent<TnxSession>();
  session->SetServerEngine(M.Engine.get());
  auto database = nxCreateComponent<TnxDatabase>();
  database->SetSession(session.get());
  database->SetAliasPath(M.Temp.Path);
  // Declared after session and database, so the tables still alive are destroyed before the
  // database component.
  std::vector<std::unique_ptr<TTestTable>> tables;
  for (int i = 0; i < 3; ++i) {
    tables.push_back(std::make_unique<TTestTable>(database.get()));
    tables.back()->Open();
  }
  Fill(*tables[0], 2);
  tables[1]->First();
  // Leaves one table with an unsaved change and a record lock when the session goes.
  tables[1]->Edit();
  tables[1]->FieldByName("Name").SetAsString("unsaved");
  EXPECT_EQ(M.Live(nxokCursor), 3);

  // The table objects live on in the vector. They must be closed and cut loose from the freed
  // session, and a second close would show in Closes.
  session.reset();
  for (const auto& table : tables) {
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->Closes, 1);
    EXPECT_EQ(table->Session(), nullptr);
    EXPECT_EQ(table->CursorComponent().Database(), nullptr);
  }
  EXPECT_EQ(M.Live(nxokCursor), 0);
  // The record lock went with it.
  TTestTable mine(M.Database.get());
  // With a time-out of 0 a lock left behind would make Edit fail at once instead of after a wait.
  mine.SetTimeout(0);
  mine.Open();
  mine.First();
  mine.Edit();
  // The unsaved name was dropped with the edit and did not reach the table.
  EXPECT_EQ(mine.FieldByName("Name").AsString(), "N1");
  mine.Cancel();
}

TEST_F(DatasetTest, AFailingCancelStillClosesTheCursor) {
  TTestTable table(M.Database.get());
  table.Open();
  Fill(table, 1);
  table.Edit();
  // Makes the cancel that Close does on an edited record raise. The error must reach the caller,
  // yet the cursor still has to be freed.
  table.FailCancel = true;
  const EnxDatabaseError e = CatchDatabaseError([&] { table.Close(); });
  EXPECT_STREQ(e.what(), "RozizAZ: nxTable1: cancel refused [no error code]");
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.EngineCursor(), nullptr);
  EXPECT_EQ(table.CursorComponent().State(), nxssInactive);
  EXPECT_EQ(M.Live(nxokCursor), 0);
  // Its record lock went with the cursor.
  TTestTable other(M.Database.get());
  other.SetTimeout(0);
  other.Open();
  other.Edit();
  other.Cancel();
}

TEST_F(DatasetTest, EngineCursorTimeoutFollowsTheComponents) {
  TTestTable table(M.Database.get());
  table.Open();
  // The reference is taken once, before the time-outs change, so each change must reach the cursor
  // that is already open.
  TnxAbstractCursor& cursor = *table.EngineCursor();
  struct TCase {
    int32_t Session, Database, Dataset, Expected;
  };
  // -1 stands for no value of its own. The dataset's value goes before the database's and that
  // before the session's: 3000, 2000, -1 gives 2000, and with nothing set 10000 applies. 0 is a
  // real value and is not passed over.
  const TCase cases[] = {
      {-1, -1, -1, 10000}, {3000, -1, -1, 3000}, {3000, 2000, -1, 2000}, {3000, 2000, 1000, 1000},
      {-1, -1, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    M.Session->SetTimeout(c.Session);
    M.Database->SetTimeout(c.Database);
    table.SetTimeout(c.Dataset);
    EXPECT_EQ(table.GetEffectiveTimeout(), c.Expected);
    EXPECT_EQ(cursor.Timeout(), c.Expected);
  }
}

// ------------------------------------------------- the converters' table

TEST_F(DatasetTest, ValuesOfEveryKindReachTheEngineBytesAndComeBack) {
  // Engine holds the leading bytes expected in the record buffer; bytes of the field beyond them
  // are not compared.
  struct TCase {
    TnxFieldType Type;
    int32_t Units;
    Variant Written;
    std::vector<uint8_t> Engine;  // empty: not compared
  };
  // Numbers lie with the low byte first: -300 is 0xFED4 and reads D4 FE, and the raw currency
  // value 123400 is 0x1E208 and reads 08 E2 01. The null-terminated string ends in 0, while the
  // short string begins with its length, 3.
  const TCase cases[] = {
      {nxtBoolean, 0, Variant(true), {0xFF}},
      {nxtInt8, 0, Variant(int32_t{-5}), {0xFB}},
      {nxtByte, 0, Variant(int32_t{250}), {0xFA}},
      {nxtInt16, 0, Variant(int32_t{-300}), {0xD4, 0xFE}},
      {nxtWord16, 0, Variant(int32_t{65535}), {0xFF, 0xFF}},
      {nxtInt32, 0, Variant(int32_t{-2}), {0xFE, 0xFF, 0xFF, 0xFF}},
      {nxtInt64, 0, Variant(int64_t{1} << 40), {0, 0, 0, 0, 0, 1, 0, 0}},
      {nxtSingle, 0, Variant(1.5), {0x00, 0x00, 0xC0, 0x3F}},
      {nxtDouble, 0, Variant(2.5), {0, 0, 0, 0, 0, 0, 0x04, 0x40}},
      {nxtCurrency, 0, Variant(Currency::FromRaw(123400)), {0x08, 0xE2, 0x01, 0, 0, 0, 0, 0}},
      {nxtDate, 0, Variant::FromDateTime(TDateTime(45000)), {}},
      {nxtDateTime, 0, Variant::FromDateTime(TDateTime(45000.5)), {}},
      {nxtNullString, 8, Variant(std::string("abc")), {'a', 'b', 'c', 0}},
      {nxtShortString, 8, Variant(std::string("abc")), {3, 'a', 'b', 'c'}},
      {nxtWideString, 4, Variant(std::u16string(u"\u00E9")), {0xE9, 0x00, 0x00, 0x00}},
  };
  auto dictionary = TnxServerDataDict::Create();
  // Fields are added in the order of the cases, so a case's index is also the position of its
  // field.
  for (size_t i = 0; i < std::size(cases); ++i)
    dictionary->FieldsDescriptor().AddField("F" + std::to_string(i), "", cases[i].Type,
                                            cases[i].Units, 0, false);
  dictionary->CheckValid(true);
  ASSERT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Kinds", "", *dictionary, 0, false),
            0);
  TTestTable table(M.Database.get(), "Kinds");
  table.Open();
  table.Append();
  for (size_t i = 0; i < std::size(cases); ++i) table.Fields(int32_t(i)).SetValue(cases[i].Written);
  table.Post();
  // Both checks below then work on a record the engine delivered.
  table.Close();

  table.Open();
  const TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(std::string(nxFieldTypeName(c.Type)));
    // The field's own type may differ (a 16-bit field reads as Smallint):
    // the value is what must come back.
    EXPECT_EQ(VarToStr(table.Fields(int32_t(i)).Value()), VarToStr(c.Written));
    if (c.Engine.empty()) continue;
    // fdOffset locates the field within the record image, which begins at the active buffer.
    const uint8_t* bytes = table.ActiveBuffer() + fields.Field(int32_t(i)).fdOffset();
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.Engine.size()), c.Engine);
  }
}

// The fields' typed reads and writes go straight through the converters;
// a table whose fields take the Variant path for everything is the
// reference, refusals of the converters included.
class TVariantPathTable : public TTestTable {
public:
  using TTestTable::TTestTable;
  // Answering false for each field sends its reads and writes through Variants instead of the
  // direct conversion in the record buffer.
  bool FieldValueInBuffer(const TField&) const override { return false; }
};

TEST_F(DatasetTest, TypedFieldAccessMatchesTheVariantPath) {
  // The second number is the length of the text fields. At 4 and 6 they are too short for the ten
  // letters of the long text, so that write tests the limit as well.
  const std::pair<TnxFieldType, int32_t> kinds[] = {
      {nxtBoolean, 0},  {nxtInt8, 0},     {nxtByte, 0},         {nxtInt16, 0},
      {nxtWord16, 0},   {nxtInt32, 0},    {nxtInt64, 0},        {nxtSingle, 0},
      {nxtDouble, 0},   {nxtCurrency, 0}, {nxtDate, 0},         {nxtTime, 0},
      {nxtDateTime, 0}, {nxtNullString, 6}, {nxtShortString, 6}, {nxtWideString, 4},
  };
  auto dictionary = TnxServerDataDict::Create();
  for (size_t i = 0; i < std::size(kinds); ++i)
    dictionary->FieldsDescriptor().AddField("F" + std::to_string(i), "", kinds[i].first,
                                            kinds[i].second, 0, false);
  dictionary->CheckValid(true);
  // Two tables of the same structure, so each path stores records of its own and both can be
  // posted and read back.
  for (const char* name : {"Typed", "Reference"})
    ASSERT_EQ(M.Database->EngineDatabase()->TableCreate(false, name, "", *dictionary, 0, false),
              0);
  TTestTable typed(M.Database.get(), "Typed");
  TVariantPathTable reference(M.Database.get(), "Reference");
  typed.Open();
  reference.Open();
  using TWrite = std::function<void(TField&)>;
  // Each write goes to each kind of field, fitting or not: 300 fits 16 bits but not 8, and 70000
  // needs more than 16. Where one path refuses a value, the other must refuse it alike.
  const std::pair<const char*, TWrite> writes[] = {
      {"int -1", [](TField& f) { f.SetAsInteger(-1); }},
      {"int 300", [](TField& f) { f.SetAsInteger(300); }},
      {"int 70000", [](TField& f) { f.SetAsInteger(70000); }},
      {"int64 2^40", [](TField& f) { f.SetAsLargeInt(int64_t{1} << 40); }},
      {"float 2.5", [](TField& f) { f.SetAsFloat(2.5); }},
      {"float 1e300", [](TField& f) { f.SetAsFloat(1e300); }},
      {"bool", [](TField& f) { f.SetAsBoolean(true); }},
      {"date-time", [](TField& f) { f.SetAsDateTime(45000.25); }},
      {"text", [](TField& f) { f.SetAsString("7"); }},
      {"long text", [](TField& f) { f.SetAsString("abcdefghij"); }},
      {"not a number", [](TField& f) { f.SetAsString("x1"); }},
      {"null", [](TField& f) { f.Clear(); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    typed.Append();
    reference.Append();
    // Every field of one new record gets the same write. The reads are compared after a refusal
    // too, so both paths must leave the field in the same state.
    for (int32_t i = 0; i < typed.FieldCount(); ++i) {
      SCOPED_TRACE(typed.Fields(i).FieldName());
      // Captured by name: clang 14's lambdas do not capture structured bindings.
      EXPECT_EQ(Outcome([&, &write = write] { write(typed.Fields(i)); return true; }),
                Outcome([&, &write = write] { write(reference.Fields(i)); return true; }));
      EXPECT_EQ(Reads(typed.Fields(i)), Reads(reference.Fields(i)));
    }
    typed.Post();
    reference.Post();
    // Compared once more after the post, when the record has been through the engine.
    for (int32_t i = 0; i < typed.FieldCount(); ++i)
      EXPECT_EQ(Reads(typed.Fields(i)), Reads(reference.Fields(i))) << typed.Fields(i).FieldName();
  }
}

// ------------------------------------------------------ positions, locks

TEST_F(DatasetTest, RecordNumbersGotoCurrentAndPostAndEdit) {
  TTestTable table(M.Database.get());
  table.Open();
  Fill(table, 5);
  EXPECT_EQ(table.RecNo(), -1) << "without record-number support";
  // Switched on while the table is open; from here on RecNo gives a position counted from 1.
  table.SetOptions(dsoRecNoSupport);
  table.First();
  table.Next();
  EXPECT_EQ(table.RecNo(), 2);
  table.SetRecNo(4);
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 4);
  table.SetFlipOrder(true);
  // Record 4 of 5 counted from the other end is 5 + 1 - 4 = 2.
  EXPECT_EQ(table.RecNo(), 2) << "counted from the other end";
  table.SetFlipOrder(false);

  // Another dataset of the session goes to this one's record.
  TTestTable other(M.Database.get());
  other.Open();
  other.GotoCurrent(table);
  EXPECT_EQ(other.FieldByName("Id").AsInteger(), 4);
  Variant key;
  other.GetKeyAsVariant(key);
  EXPECT_FALSE(key.IsNull());

  // Posting and going on editing keeps the record in edit mode.
  table.Edit();
  table.FieldByName("Name").SetAsString("kept");
  table.PostAndEdit();
  EXPECT_EQ(table.State(), dsEdit);
  // The change has been posted, so the record is in edit mode but unmodified, and the other
  // dataset can already see it.
  EXPECT_FALSE(table.Modified());
  other.Refresh();
  EXPECT_EQ(other.FieldByName("Name").AsString(), "kept");
  table.FieldByName("Name").SetAsString("again");
  table.Post();
  other.Refresh();
  EXPECT_EQ(other.FieldByName("Name").AsString(), "again");

  table.LockTable(nxtlWrite, true);
  table.LockTable(nxtlWrite, false);
  EXPECT_EQ(TnxDataset::Version(), "2.0706 Release (D11)");
}

TEST_F(TwoSessionsTest, GotoCurrentNeedsTheSameSession) {
  // The error raised on the second thread must come out of OnThread for the outer call to catch
  // it.
  OnThread([&] { Theirs->Open(); });
  const EnxDatabaseError e = CatchDatabaseError([&] { OnThread([&] { Theirs->GotoCurrent(Mine); }); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_DIFFERENTTABLES);
}

// ------------------------------------------------- filters and searches

// Six orders: two days with two each, one later, one without a date; a
// name missing, a price missing, a name in two cases.
struct FilterTest : DatasetTest {
  FilterTest() {
    // The settings are shared by the whole program, so they are saved here and put back by the
    // destructor.
    SavedSettings = FormatSettings();
    FormatSettings().DateSeparator = '.';
    // The slash stands for the separator set above, so '02.03.2024' in a filter text is read as 2
    // March 2024.
    FormatSettings().ShortDateFormat = "dd/mm/yyyy";
    TTestTable table(M.Database.get());
    table.Open();
    struct TRow {
      int32_t Id, Day;
      const char* Name;
      double Price;
    };
    // A day of 0, a null name or a negative price means that the field is not assigned and stays
    // null: Id 6 has no date, Id 4 no name, Id 3 no price.
    const TRow rows[] = {{1, 1, "Alpha", 1.5}, {2, 1, "alps", 2.5}, {3, 2, "Beta", -1},
                         {4, 2, nullptr, 4.0}, {5, 3, "Alpha", 5.5}, {6, 0, "Gamma", 6.0}};
    for (const TRow& r : rows) {
      table.Append();
      table.FieldByName("Id").SetAsInteger(r.Id);
      if (r.Day) table.FieldByName("DATE").SetAsDateTime(EncodeDate(2024, 3, r.Day));
      if (r.Name) table.FieldByName("Name").SetAsString(r.Name);
      table.FieldByName("Qty").SetAsInteger(r.Id * 10);
      if (r.Price >= 0) table.FieldByName("Price").SetAsFloat(r.Price);
      table.Post();
    }
  }
  ~FilterTest() override { FormatSettings() = SavedSettings; }

  TFormatSettings SavedSettings;
};

TEST_F(FilterTest, FilterTextsKeepTheirRecords) {
  struct TCase {
    const char* Text;
    TFilterOptions Options;
    std::vector<int32_t> Ids;
  };
  // A trailing star matches a beginning: 'al*' finds alps, and Alpha as well once case is ignored.
  // With foNoPartialCompare the star is an ordinary character and nothing matches. AND binds
  // tighter than OR, so the last text keeps Id 1 through its first part alone.
  const TCase cases[] = {
      {"Qty = 30", 0, {3}},
      {"Qty <> 30", 0, {1, 2, 4, 5, 6}},
      {"Qty < 30", 0, {1, 2}},
      {"Qty > 40", 0, {5, 6}},
      {"Qty <= 20", 0, {1, 2}},
      {"Qty >= 50", 0, {5, 6}},
      {"Price = 1.5", 0, {1}},
      {"Name = 'Alpha'", 0, {1, 5}},
      {"Name = 'ALPHA'", foCaseInsensitive, {1, 5}},
      {"Name = 'al*'", 0, {2}},
      {"Name = 'al*'", foCaseInsensitive, {1, 2, 5}},
      {"Name = 'al*'", foNoPartialCompare, {}},
      {"[Name] = 'Beta'", 0, {3}},
      {"name = 'Beta'", 0, {3}},
      {"Name IS NULL", 0, {4}},
      {"Name IS NOT NULL", 0, {1, 2, 3, 5, 6}},
      {"Price IS NULL", 0, {3}},
      {"DATE = '02.03.2024'", 0, {3, 4}},
      // A blank sorts before every value, as the engine compares.
      {"DATE < '02.03.2024'", 0, {1, 2, 6}},
      {"Price > 2", 0, {2, 4, 5, 6}},
      {"Name LIKE '%lph%'", 0, {1, 5}},
      {"Qty > 10 AND Qty < 50", 0, {2, 3, 4}},
      {"Qty = 10 OR Name = 'Gamma'", 0, {1, 6}},
      {"NOT (Qty > 20)", 0, {1, 2}},
      {"Qty = 10 OR Qty = 20 AND Name = 'x'", 0, {1}},
  };
  TTestTable table(M.Database.get());
  table.SetFiltered(true);
  table.Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    table.SetFilterOptions(c.Options);
    table.SetFilterText(c.Text);
    EXPECT_EQ(Ids(table), c.Ids);
    // Cleared before the next case, so that its options are not applied to this text.
    table.SetFilterText("");
  }
  // The filter made before the open is made again by the open.
  table.Close();
  table.SetFilterOptions(0);
  table.SetFilterText("Qty >= 50");
  table.Open();
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{5, 6}));
}

TEST_F(FilterTest, FilterTextsTheEngineCannotEvaluateAreRefused) {
  // Arithmetic, a function call, IN, an unknown field, a pattern with a percent sign at its end
  // only, and a text that breaks off. The pattern '%lph%', with one at each end, is accepted in
  // the test above.
  const char* const texts[] = {"Qty + 1 = 2", "Upper(Name) = 'A'", "Qty IN (1, 2)",
                               "Nope = 1",    "Name LIKE 'A%'",    "Qty = "};
  TTestTable table(M.Database.get());
  table.SetFiltered(true);
  table.Open();
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    try {
      table.SetFilterText(text);
      ADD_FAILURE() << "accepted";
    } catch (const EDatabaseError& e) {
      // The message must say where in the text the trouble lies.
      EXPECT_NE(std::string(e.what()).find("at position"), std::string::npos) << e.what();
    }
    // The dataset stays usable and unfiltered.
    EXPECT_EQ(Ids(table).size(), 6u);
  }
}

TEST_F(FilterTest, FilteredFilterResyncAndCallbackFilter) {
  TTestTable table(M.Database.get());
  // The sync program's tables: Filtered without a text shows everything.
  table.SetFiltered(true);
  table.Open();
  EXPECT_EQ(Ids(table).size(), 6u);

  // A new text on an open filtered dataset goes to the first record kept.
  table.Last();
  table.SetFilterText("Qty > 20");
  EXPECT_EQ(Id(table), 3);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{3, 4, 5, 6}));
  // Toggled off and on: every record, then the kept ones, from the first.
  table.Last();
  table.SetFiltered(false);
  EXPECT_EQ(Id(table), 1);
  EXPECT_EQ(Ids(table).size(), 6u);
  table.SetFiltered(true);
  EXPECT_EQ(Id(table), 3);

  // The callback reads the record being filtered through the fields and
  // works together with the text filter.
  std::vector<TDataSetState> states;
  table.SetOnFilterRecord([&](TDataSet& ds, bool& accept) {
    states.push_back(ds.State());
    // The text filter leaves 3 to 6. Of these the handler keeps 4, whose name is null, and 5,
    // which is Alpha.
    accept = ds.FieldByName("Name").AsString().starts_with("A") ||
             ds.FieldByName("Name").IsNull();
  });
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{4, 5}));
  ASSERT_FALSE(states.empty());
  // The state is dsFilter only while the handler runs; that is how field reads get the record
  // being tested and not the current one.
  for (TDataSetState state : states) EXPECT_EQ(state, dsFilter);
  EXPECT_EQ(table.State(), dsBrowse);

  // A handler that raises: the engine hands the failure to the reader and
  // the state comes back.
  table.SetFilterText("");
  table.SetOnFilterRecord([](TDataSet& ds, bool&) {
    // Not a database exception on purpose: it must still reach the reader as EnxDatabaseError with
    // its text kept.
    if (ds.FieldByName("Id").AsInteger() == 4) throw std::runtime_error("no 4");
  });
  try {
    Ids(table);
    ADD_FAILURE() << "no failure";
  } catch (const EnxDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no 4"), std::string::npos) << e.what();
  }
  EXPECT_EQ(table.State(), dsBrowse);
  // Without a handler the callback accepts every record.
  table.SetOnFilterRecord(nullptr);
  EXPECT_EQ(Ids(table).size(), 6u);

  // An SQL condition needs the SQL engine.
  try {
    // Either of the two calls may refuse, so both stand inside the try.
    table.SetFilterType(ftSqlWhere);
    table.SetFilterText("Qty > 20");
    ADD_FAILURE() << "accepted";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
}

// The base has stored its rows before the manual clock goes in, so building the test data does not
// depend on it.
struct FilterClockTest : FilterTest {
  FilterClockTest() { Previous = nxSetEngineClock(&Clock); }
  ~FilterClockTest() override { nxSetEngineClock(Previous); }
  TManualClock Clock{1000};
  IClock* Previous = nullptr;
};

TEST_F(FilterClockTest, TimedOutSearchesGoOnUnlessTheHandlerCancels) {
  TTestTable table(M.Database.get());
  table.SetFilterTimeout(50);
  table.SetFiltered(true);
  // Each record looked at takes 40 ms: a search times out after two.
  table.SetOnFilterRecord([&](TDataSet& ds, bool& accept) {
    Clock.Advance(40);
    accept = ds.FieldByName("Id").AsInteger() >= 5;
  });
  table.Open();
  EXPECT_EQ(table.EngineCursor() != nullptr, true);
  // Without a handler the read goes on until it finds the record.
  EXPECT_EQ(Id(table), 5);
  table.Next();
  EXPECT_EQ(Id(table), 6);

  int asked = 0;
  table.OnServerFilterTimeout = [&](TnxDataset&, bool&) { ++asked; };
  // First searches from the beginning again and so runs into time-outs anew. A handler that leaves
  // its flag alone lets the search go on.
  table.First();
  EXPECT_EQ(Id(table), 5);
  EXPECT_GT(asked, 0);

  // A handler that cancels gets the time-out.
  table.OnServerFilterTimeout = [](TnxDataset&, bool& cancel) { cancel = true; };
  try {
    table.First();
    ADD_FAILURE() << "no time-out";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), nxeFilterTimeOut);
  }
}

TEST_F(FilterTest, FindRecordFollowsTheFilterAndTheOrder) {
  TTestTable table(M.Database.get());
  table.Open();
  table.SetFilterText("Name = 'Alpha'");
  // Not Filtered: every record shows, the search uses the filter.
  EXPECT_EQ(Ids(table).size(), 6u);
  int scrolls = 0;
  // Each search that finds a record must raise this once, hence 2 after the first two.
  table.AfterScroll = [&](TDataSet&) { ++scrolls; };
  EXPECT_TRUE(table.FindFirst());
  EXPECT_EQ(Id(table), 1);
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(Id(table), 5);
  EXPECT_EQ(scrolls, 2);
  // A search without a result reports false and stays on the record it started from.
  EXPECT_FALSE(table.FindNext());
  EXPECT_EQ(Id(table), 5);
  EXPECT_TRUE(table.FindPrior());
  EXPECT_EQ(Id(table), 1);
  // The filter is off again after each search.
  table.First();
  table.Next();
  EXPECT_EQ(Id(table), 2);

  // Reversed, the first found is the engine's last.
  table.Close();
  // Set while closed, so the table opens reversed; Alpha is then met at Id 5 first and at Id 1
  // second.
  table.SetFlipOrder(true);
  table.Open();
  EXPECT_TRUE(table.FindFirst());
  EXPECT_EQ(Id(table), 5);
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(Id(table), 1);
}

TEST_F(FilterTest, LocateFindsByValuesAndKeepsTheRecordWhenNot) {
  TTestTable table(M.Database.get());
  table.Open();
  const Variant day1 = Variant::FromDateTime(EncodeDate(2024, 3, 1));
  const Variant day2 = Variant::FromDateTime(EncodeDate(2024, 3, 2));
  // One search: the fields in a list with semicolons, one value for each in the same order, and
  // the Id expected.
  struct TCase {
    const char* Fields;
    std::vector<Variant> Values;
    TLocateOptions Options;
    int32_t Found;  // 0: not found
  };
  // All values must match in the same record: 1 March with Alpha and a Qty of 10 is Id 1, with 20
  // there is none. A null value looks for an empty field, so a null date finds Id 6.
  const TCase cases[] = {
      {"DATE;Name", {day1, Variant("alps")}, 0, 2},
      {"DATE;Name", {day2, Variant("Beta")}, 0, 3},
      {"DATE;Name", {day2, Variant("Alpha")}, 0, 0},
      {"DATE;Name;Qty", {day1, Variant("Alpha"), Variant(int32_t{10})}, 0, 1},
      {"DATE;Name;Qty", {day1, Variant("Alpha"), Variant(int32_t{20})}, 0, 0},
      {"Name", {Variant("ALPS")}, 0, 0},
      {"Name", {Variant("ALPS")}, loCaseInsensitive, 2},
      {"Name", {Variant("Gam")}, loPartialKey, 6},
      {"Name", {Variant("Gam")}, 0, 0},
      {"DATE;Name", {day2, Variant::Null()}, 0, 4},
      {"DATE", {Variant::Null()}, 0, 6},
  };
  int scrolls = 0;
  table.AfterScroll = [&](TDataSet&) { ++scrolls; };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Fields) + " " + std::to_string(c.Found));
    // Each search starts on Id 2, so a failed one can be seen to have stayed there.
    table.First();
    table.Next();
    // First and Next have raised the event themselves, so the count starts over just before the
    // search.
    scrolls = 0;
    // The sync program's form: a Variant array; one field also takes its
    // value alone.
    const Variant values = c.Values.size() == 1 ? c.Values[0] : VarArrayOf(c.Values);
    EXPECT_EQ(table.Locate(c.Fields, values, c.Options), c.Found != 0);
    EXPECT_EQ(Id(table), c.Found ? c.Found : 2);
    EXPECT_EQ(scrolls, c.Found ? 1 : 0);
  }
}

TEST_F(FilterTest, LookupReadsValuesAndKeepsTheCurrentRecord) {
  TTestTable table(M.Database.get());
  table.Open();
  table.Next();
  ASSERT_EQ(Id(table), 2);
  // One key field and one result field give a plain value: Beta is Id 3 with a Qty of 30.
  EXPECT_EQ(table.Lookup("Name", Variant("Beta"), "Qty").AsInteger(), 30);
  EXPECT_EQ(table.Lookup("Name;Qty", VarArrayOf({Variant("Beta"), Variant(int32_t{30})}), "Id")
                .AsInteger(),
            3);
  // A key array with a single element is accepted too. Several result fields come back as an array
  // in the order they were named.
  const Variant both = table.Lookup("Id", VarArrayOf({Variant(int32_t{5})}), "Name;Qty");
  ASSERT_TRUE(VarIsArray(both));
  EXPECT_EQ(both.Item(0).AsString(), "Alpha");
  EXPECT_EQ(both.Item(1).AsInteger(), 50);
  // A search that finds nothing yields null and raises no error.
  EXPECT_TRUE(table.Lookup("Name", Variant("Nobody"), "Qty").IsNull());
  // Still on 2: the next record is 3, not the one after the found one.
  EXPECT_EQ(Id(table), 2);
  table.Next();
  EXPECT_EQ(Id(table), 3);
}

}  // namespace
}  // namespace nx::test
