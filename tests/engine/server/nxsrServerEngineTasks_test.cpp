// Background tasks on real tables: the record count on its own thread,
// restructure, pack and copy through the restructure container, index
// rebuild and recovery of damaged tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "CursorTestSupport.h"
#include "DiskTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsdKeyEngineComp.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrServerEngineTasks.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Runs the engine's long operations on real tables and checks both what a task reports and what it
// leaves on disk. A task is either started on its own thread and joined with WaitForEnd, or made
// by DoTableRestructure and run with Execute on the test's thread; its status is read through
// StatusOf before it is freed. Global pointers, a counter and a test hook hold or cancel a run at
// a known point, so they are set before the task starts and cleared or used up before the next
// one. Results are read back through newly opened cursors and compared with the maps and lists the
// tables were filled from.
const auto* const kServerEngineTasksEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Only the presence of the variable counts, so NX_LONG=0 also turns the long run on.
bool LongRun() { return std::getenv("NX_LONG") != nullptr; }

// Ids run from 1 to count without gaps. The name follows from the id alone and repeats every 37
// rows (id 1 and id 38 both give "N1", id 37 gives "N0"), which lets the recovery test check a row
// without keeping the original list.
std::vector<TPerson> People(int32_t count) {
  std::vector<TPerson> people;
  for (int32_t id = 1; id <= count; ++id)
    people.push_back({id, "N" + std::to_string(id % 37), 1000 + id});
  return people;
}

// A failing GetStatus is recorded but does not stop the test; the zeroed status is returned then.
// The completed flag is optional.
TnxTaskStatus StatusOf(TnxAbstractTaskInfo& task, bool* completed = nullptr) {
  bool done = false;
  TnxTaskStatus status{};
  EXPECT_EQ(task.GetStatus(done, status), 0);
  if (completed) *completed = done;
  return status;
}

// Stops a scan in the filter of its first record until released.
struct TGate {
  std::mutex Mutex;
  std::condition_variable Changed;
  // Both flags are set once and not reset, so a gate serves a single stop. Because they are kept
  // under Mutex, a release that comes before the wait is not lost.
  bool Entered = false;
  bool Released = false;
  void Enter() {
    std::unique_lock lock(Mutex);
    Entered = true;
    Changed.notify_all();
    // Waiting gives Mutex back, which lets WaitEntered and Release lock it while the scan is
    // stopped here. Both directions share one condition variable, hence notify_all and a predicate
    // for each waiter.
    Changed.wait(lock, [this] { return Released; });
  }
  void WaitEntered() {
    std::unique_lock lock(Mutex);
    Changed.wait(lock, [this] { return Entered; });
  }
  void Release() {
    std::lock_guard lock(Mutex);
    Released = true;
    Changed.notify_all();
  }
};
// The test thread writes this before it starts the count, and the counting thread takes it. The
// gate itself lives on the test's stack and has to outlive the scan that stops in it.
TGate* gGate = nullptr;

// Passes every record; the first one waits at the gate (when there is one).
bool GatedFilter(int32_t, const void*) {
  // The exchange empties the pointer before the wait, so the second and later records pass
  // straight through, and a later filtered scan cannot reach for a gate that is already gone.
  if (TGate* gate = std::exchange(gGate, nullptr)) gate->Enter();
  return true;
}

TEST(TaskPercent, SixtyFourBitAndClamped) {
  struct TCase {
    uint32_t Done, Total;
    uint8_t Current, Expected;
  };
  // Done times 100 for 4000000000 is 400000000000, far beyond 32 bits, so the product must be
  // formed in 64 bits. The first row shows that Current is ignored once there is a total: 0 of 10
  // with a current value of 7 gives 0.
  const TCase cases[] = {
      {0, 10, 7, 0},          {5, 10, 0, 50},    {10, 10, 0, 100},
      {4000000000u, 4000000000u, 0, 100},        {3000000000u, 4000000000u, 0, 75},
      {20, 10, 0, 100},       // more than expected stays at 100
      {5, 0, 42, 42},         // no total: unchanged
  };
  for (const TCase& c : cases)
    EXPECT_EQ(nxTaskPercent(c.Done, c.Total, c.Current), c.Expected) << c.Done << "/" << c.Total;
}

class CountTask : public ::testing::Test {
protected:
  // This cursor stays open through the whole test, so it can show afterwards that the table and
  // its session still work.
  void SetUp() override {
    Cursor = World.Open();
    ASSERT_NE(Cursor, nullptr);
    World.Insert(Cursor->RootTable(), People(300));
  }
  // Mode 3 with an active filter needs a scan.
  void Filter(TnxServerTableCursor& cursor) {
    TnxFilterHandle filter = nullptr;
    ASSERT_EQ(cursor.AddCallbackFilter(0, GatedFilter, filter), 0);
    ASSERT_EQ(cursor.ActivateFilter(filter), 0);
  }
  // A filtered count of Cursor (mode 3 or, through GetRecordCountAsync, 4)
  // held at the gate in its first record.
  TnxAbstractTaskInfo* StartGated(TGate& gate, TnxServerTableCursor& cursor, bool async4 = false) {
    Filter(cursor);
    // The gate must be in place before the start, as the new thread may reach the filter at once.
    gGate = &gate;
    TnxAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(async4 ? cursor.GetRecordCountAsync(task) : cursor.GetRecordCountAsyncEx(3, task), 0);
    EXPECT_NE(task, nullptr);
    // From here on the scan is known to be running and stopped in its first record. The caller has
    // to release the gate before it waits for the task, or both threads would wait for each other.
    gate.WaitEntered();
    return task;
  }
  // WaitForEnd belongs to the server's task class, hence the cast. The status is read after the
  // wait, so anything but completed is an error here.
  static TnxTaskStatus Finished(TnxAbstractTaskInfo& task) {
    static_cast<TnxServerTaskInfo&>(task).WaitForEnd();
    bool completed = false;
    const TnxTaskStatus status = StatusOf(task, &completed);
    EXPECT_TRUE(completed);
    return status;
  }
  TPeopleWorld World;
  TnxServerTableCursor* Cursor = nullptr;
};

TEST_F(CountTask, WithoutScanTheTaskIsFinishedAtOnce) {
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(Cursor->GetRecordCountAsyncEx(0, task), 0);
  ASSERT_NE(task, nullptr);
  bool completed = false;
  // Read without WaitForEnd: a count that needs no scan must already be completed when the call
  // returns.
  const TnxTaskStatus status = StatusOf(*task, &completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(status.Done, 300u);
  EXPECT_EQ(status.PercentDone, 100);
  EXPECT_EQ(status.ResultCode, 0);
  nxFreeServerObject(task);
}

TEST_F(CountTask, ScanCompletesWithCountAndHoldsTheSessionMeanwhile) {
  TGate gate;
  TnxAbstractTaskInfo* task = StartGated(gate, *Cursor, true);
  // The count holds the session: its other calls are refused.
  uint32_t count = 0;
  // The refusal has to come at once. A call that waited for the session instead would block this
  // thread, which is the one that releases the gate further down.
  EXPECT_EQ(Cursor->GetRecordCount(count, false), DBIERR_REENTERED);
  TStringList names;
  EXPECT_EQ(World.Db->GetTableNames(names), DBIERR_REENTERED);
  gate.Release();
  const TnxTaskStatus status = Finished(*task);
  EXPECT_EQ(status.ResultCode, 0);
  EXPECT_EQ(status.Done, 300u);
  EXPECT_EQ(status.Total, 300u);
  EXPECT_EQ(status.PercentDone, 100);
  // The session is free again, and the position and filters are back.
  EXPECT_EQ(Cursor->GetRecordCountEx(3, count, false), 0);
  EXPECT_EQ(count, 300u);
  nxFreeServerObject(task);
}

TEST_F(CountTask, CancelEndsTheCountWith13062) {
  TGate gate;
  TnxAbstractTaskInfo* task = StartGated(gate, *Cursor);
  // Cancelling before the release makes the result certain: the count is still in its first record
  // and cannot have reached 300. Cancel has to return without waiting for the thread, since that
  // thread is still held at the gate.
  ASSERT_EQ(task->Cancel(), 0);
  gate.Release();
  const TnxTaskStatus status = Finished(*task);
  EXPECT_EQ(status.ResultCode, DBIERR_UPDATEABORT);
  EXPECT_LT(status.Done, 300u);
  uint32_t count = 0;
  EXPECT_EQ(Cursor->GetRecordCount(count, false), 0);
  nxFreeServerObject(task);
}

TEST_F(CountTask, FreeingTheCursorRightAfterTheStartEndsTheTask) {
  // No gate is set here, so the free meets the count at whatever point it has reached: before its
  // first record, in the middle or after its end. Many rounds are run to meet different timings.
  const int rounds = LongRun() ? 1000 : 200;
  for (int i = 0; i < rounds; ++i) {
    TnxServerTableCursor* cursor = World.Open();
    ASSERT_NE(cursor, nullptr);
    Filter(*cursor);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(cursor->GetRecordCountAsyncEx(3, task), 0);
    // The cursor frees its count task: the task pointer is gone with it.
    nxFreeServerObject(cursor);
  }
  // The fixture's cursor shares the table with the freed ones and must still count all rows.
  uint32_t count = 0;
  EXPECT_EQ(Cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, 300u);
}

TEST_F(CountTask, ClosingTheSessionMidCountCancelsAndWaits) {
  // The count gets a session of its own, so that closing it leaves the fixture's cursor usable for
  // the check at the end.
  TnxServerDatabase* db = World.Database();
  ASSERT_NE(db, nullptr);
  TnxServerTableCursor* cursor = World.Open(db);
  ASSERT_NE(cursor, nullptr);
  TGate gate;
  // The returned task is dropped on purpose: closing the session ends and frees it, so the pointer
  // must not be used afterwards.
  StartGated(gate, *cursor);
  TnxAbstractSession* session = db->Session();
  // The close waits for the count, and the count waits at the gate. It therefore runs on a second
  // thread while this one releases the gate; the join keeps the gate alive until both are through.
  std::thread closer([&] { nxFreeServerObject(session); });
  gate.Release();
  closer.join();
  // The first session's cursor reads on.
  uint32_t count = 0;
  EXPECT_EQ(Cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, 300u);
}

// ------------------------------------------------------------ restructure

// Id (unique "ById"), Name, Body BLOB, nested "Lines" (Qty); the new
// layout widens Name and adds Extra.
std::unique_ptr<TnxServerDataDict> DocsDictionary(bool newLayout = false) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  // The order fixes the field numbers used by CreateDocs and ReadDocs: 0 is Id, 1 is Name, 2 is
  // Body. Extra is added last, so these numbers hold in both layouts, with 3 fields in the old one
  // and 4 in the new one.
  fields.AddField("Id", "", nxtInt32, 0, 0, false);
  fields.AddField("Name", "", nxtNullString, newLayout ? 30 : 20, 0, false);
  fields.AddField("Body", "", nxtBlob, 0, 0, false);
  if (newLayout) fields.AddField("Extra", "", nxtInt32, 0, 0, false);
  d->CreateBlobDescriptor();
  TnxNestedTableDescriptor& lines = d->TablesDescriptor().AddTable("Lines");
  lines.CreateRecordDescriptor();
  lines.FieldsDescriptor().AddField("Qty", "", nxtInt32, 0, 0, false);
  // The cast relies on the key descriptor class handed to AddIndex just below. The key field is
  // given by number, 0 for Id.
  static_cast<TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("ById", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
  d->CheckValid(true);
  return d;
}

struct TDoc {
  std::string Name;
  std::string Body;  // empty: no BLOB
  bool operator==(const TDoc&) const = default;
};
// The test library finds this by argument lookup and uses it to print a readable row when two maps
// differ.
void PrintTo(const TDoc& doc, std::ostream* os) { *os << doc.Name << "/" << doc.Body; }
using TDocs = std::map<int32_t, TDoc>;

// Every third document has no body (id 3 gives "", id 4 gives "body of 4"), so both null and
// filled BLOB fields are carried through each operation. The same count gives equal maps, so a
// test can call this again to get the expected rows.
TDocs SomeDocs(int32_t count) {
  TDocs docs;
  for (int32_t id = 1; id <= count; ++id)
    docs[id] = {"name" + std::to_string(id), id % 3 ? "body of " + std::to_string(id) : ""};
  return docs;
}

// The caller owns the cursor and frees it with nxFreeServerObject. A failed open is recorded
// without stopping the test. The shared mode lets other cursors have the table open at the same
// time.
TnxAbstractCursor* OpenTable(TnxAbstractDatabase& database, const char* name,
                             uint8_t openMode = nxomReadWrite) {
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(database.TableOpen(cursor, name, "", openMode, nxsmShared, 0, false), 0);
  return cursor;
}

// Kept in ascending order because LineQuantities sorts what it reads before the two are compared.
// The five rows also count in the task totals: 200 documents and 5 lines make 205.
const std::vector<int32_t> kLineQuantities = {3, 5, 8, 13, 21};

// "Docs" made with the rows, the stream "Notes" and the nested lines.
void CreateDocs(TnxAbstractDatabase& database, const TDocs& docs, const char* name = "Docs") {
  auto dictionary = DocsDictionary();
  ASSERT_EQ(database.TableCreate(false, name, "", *dictionary, 0, false), 0);
  TnxAbstractCursor* cursor = OpenTable(database, name);
  ASSERT_NE(cursor, nullptr);
  TnxFieldsDescriptor& fields = cursor->GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  for (const auto& [id, doc] : docs) {
    // The buffer is reused for all rows. Without this, document 3, which has no body and so does
    // not write field 2, would carry the BLOB number of document 2.
    fields.InitRecord(record.data());
    fields.SetFieldValue(record.data(), 0, Variant(id));
    fields.SetFieldValue(record.data(), 1, Variant(doc.Name));
    if (!doc.Body.empty()) {
      TnxBlobNr nr = 0;
      // The BLOB is made and filled first, since the record holds just its number. That number is
      // then written raw into the Body field, and the record goes in last.
      ASSERT_EQ(cursor->BlobCreate(2, nr), 0);
      ASSERT_EQ(cursor->BlobWrite(2, nr, 0, uint32_t(doc.Body.size()), doc.Body.data()), 0);
      fields.WriteFieldData(2, record.data(), &nr);
    }
    ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data()), 0);
  }
  TnxMemoryStream notes;
  notes.Write("some notes", 10);
  // Writing moved the position to the end, so it is set back before the stream is handed to the
  // table.
  notes.SetPosition(0);
  ASSERT_EQ(cursor->TableStreamWrite("Notes", notes), 0);
  nxFreeServerObject(cursor);
  // A nested table is opened as a table of its own, by the parent's name, a colon and its own
  // name, as in "Docs:Lines". These lines are written even when docs is empty.
  TnxAbstractCursor* lines = OpenTable(database, (std::string(name) + ":Lines").c_str());
  ASSERT_NE(lines, nullptr);
  TnxFieldsDescriptor& lineFields = lines->GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> line(size_t(lineFields.GetRecordLength()));
  for (const int32_t qty : kLineQuantities) {
    lineFields.InitRecord(line.data());
    lineFields.SetFieldValue(line.data(), 0, Variant(qty));
    ASSERT_EQ(lines->RecordInsert(nxltNoLock, line.data()), 0);
  }
  nxFreeServerObject(lines);
}

// The quantities of a Docs table's nested Lines, sorted.
std::vector<int32_t> LineQuantities(TnxAbstractDatabase& database, const char* name = "Docs") {
  std::vector<int32_t> quantities;
  TnxAbstractCursor* lines =
      OpenTable(database, (std::string(name) + ":Lines").c_str(), nxomReadOnly);
  if (!lines) return quantities;
  std::vector<uint8_t> line(
      size_t(lines->GetTableDescriptor()->FieldsDescriptor().GetRecordLength()));
  // Any result but 0 ends the loop, a read error as well as the end of the table. Rows missing
  // because of an error show up when the caller compares the list.
  while (lines->RecordGetNext(nxltNoLock, line.data()) == 0) {
    Variant qty;
    lines->GetFieldValue(line.data(), 0, qty);
    quantities.push_back(qty.AsInteger());
  }
  nxFreeServerObject(lines);
  // The order in the file may change when rows are copied, so the comparison is made independent
  // of it.
  std::sort(quantities.begin(), quantities.end());
  return quantities;
}

// The rows of a Docs table through its index; the field count of its
// layout.
TDocs ReadDocs(TnxAbstractDatabase& database, int32_t* fieldCount = nullptr,
               const char* name = "Docs") {
  TDocs docs;
  TnxAbstractCursor* cursor = OpenTable(database, name, nxomReadOnly);
  if (!cursor) return docs;
  TnxFieldsDescriptor& fields = cursor->GetTableDescriptor()->FieldsDescriptor();
  if (fieldCount) *fieldCount = fields.FieldCount();
  // Reading by the index makes the comparison cover the index too: a row without a key would be
  // missing from the map although its record is there.
  EXPECT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
    Variant id, docName, body;
    cursor->GetFieldValue(record.data(), 0, id);
    cursor->GetFieldValue(record.data(), 1, docName);
    cursor->GetFieldValue(record.data(), 2, body);
    std::string bytes;
    // A null BLOB becomes an empty string, matching how TDoc marks a document without a body.
    if (!body.IsNull())
      for (uint8_t b : body.BytesRef()) bytes.push_back(char(b));
    docs[id.AsInteger()] = {docName.AsString(), bytes};
  }
  nxFreeServerObject(cursor);
  return docs;
}

// The names keep the order in which the database gives them, unlike in StreamNames, so the
// expected lists depend on that order. Nested tables are not among them.
std::vector<std::string> TableNames(TnxAbstractDatabase& database) {
  TStringList list;
  EXPECT_EQ(database.GetTableNames(list), 0);
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

std::vector<std::string> StreamNames(TnxAbstractDatabase& database) {
  TnxAbstractCursor* cursor = OpenTable(database, "Docs", nxomReadOnly);
  TStringList list;
  EXPECT_EQ(cursor->TableStreamGetNames(list), 0);
  nxFreeServerObject(cursor);
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  std::sort(names.begin(), names.end());
  return names;
}

// Fields are paired by name, so Id, Name and Body find their partners and Extra has none in the
// old layout.
std::unique_ptr<TnxTableMapperDescriptor> MatchingMapper(const TnxDataDictionary& from,
                                                         const TnxDataDictionary& to) {
  auto mapper = std::make_unique<TnxTableMapperDescriptor>();
  mapper->MapMatchingNames(from, to, dlaFail);
  return mapper;
}

class Restructure : public ::testing::Test {
protected:
  void SetUp() override {
    Db = World.Database();
    ASSERT_NE(Db, nullptr);
    // An ASSERT inside CreateDocs leaves just that function. The wrapper makes SetUp stop as well,
    // so no test runs on a half filled table.
    ASSERT_NO_FATAL_FAILURE(CreateDocs(*Db, Docs));
    ASSERT_NO_FATAL_FAILURE(CreateDocs(*Db, SomeDocs(5), "Other"));
  }
  // The body of a destructor runs before the members are destroyed, so the engine stops while the
  // world, the new layout and the mapper still exist.
  ~Restructure() override { World.Engine->ChangeState(nxssInactive); }
  // The restructure's task made by the worker, not started.
  TnxServerTaskInfo* MakeTask() {
    TnxServerTaskInfo* task = nullptr;
    // The target table exists as soon as this returns, but no row is copied until Execute. The
    // caller must either run the task and free it, or free it unrun.
    EXPECT_EQ(Db->DoTableRestructure("Docs", "", *NewLayout, *Mapper, task), 0);
    return task;
  }
  void ExpectNewLayoutWithEveryRow() {
    int32_t fieldCount = 0;
    EXPECT_EQ(ReadDocs(*Db, &fieldCount), Docs);
    EXPECT_EQ(fieldCount, 4);
    EXPECT_EQ(LineQuantities(*Db), kLineQuantities);
    EXPECT_EQ(StreamNames(*Db), (std::vector<std::string>{"DICT", "Notes"}));
    // The name list shows two things: the target made under a temporary name is gone, and the
    // neighbouring table was left alone.
    EXPECT_EQ(TableNames(*Db), (std::vector<std::string>{"Docs", "Other"}));
  }

  TServerWorld World;
  TnxServerDatabase* Db = nullptr;
  TDocs Docs = SomeDocs(200);
  // Must stay ahead of Mapper: members are initialised in the order they are declared, and Mapper
  // is built from this layout.
  std::unique_ptr<TnxServerDataDict> NewLayout = DocsDictionary(true);
  std::unique_ptr<TnxTableMapperDescriptor> Mapper = MatchingMapper(*DocsDictionary(), *NewLayout);
};

TEST_F(Restructure, OnATaskThreadWhileAnotherSessionReads) {
  TnxServerDatabase* other = World.Database();
  ASSERT_NE(other, nullptr);
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(Db->TableRestructure("Docs", "", NewLayout.get(), Mapper.get(), task), 0);
  ASSERT_NE(task, nullptr);
  // Meanwhile: another table read, the status polled, the folder's unused
  // tables closed (none of the task's).
  EXPECT_EQ(ReadDocs(*other, nullptr, "Other"), SomeDocs(5));
  bool completed = false;
  // The task may be anywhere between start and end here, so just the upper bound of its row count
  // can be checked, not whether it is completed.
  TnxTaskStatus status = StatusOf(*task, &completed);
  EXPECT_LE(status.Done, 205u);
  EXPECT_EQ(other->Session()->CloseInactiveTables(), 0);
  static_cast<TnxServerTaskInfo*>(task)->WaitForEnd();
  status = StatusOf(*task, &completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(status.ResultCode, 0);
  // The rows of the table and of its nested table.
  EXPECT_EQ(status.Done, 205u);
  EXPECT_EQ(status.Second, 205u);
  EXPECT_EQ(status.Total, 205u);
  EXPECT_EQ(status.PercentDone, 100);
  nxFreeServerObject(task);
  ExpectNewLayoutWithEveryRow();
}

TEST_F(Restructure, OnTheCallersThreadAroundATakenTargetName) {
  // This takes the name the restructure would use for its target. The documents are empty, but the
  // table still gets its stream and nested lines.
  ASSERT_NO_FATAL_FAILURE(CreateDocs(*Db, {}, "_REST"));
  TnxServerTaskInfo* task = MakeTask();
  ASSERT_NE(task, nullptr);
  // The target is made by the worker, under the next free name.
  EXPECT_EQ(TableNames(*Db), (std::vector<std::string>{"Docs", "Other", "_REST", "_REST1"}));
  EXPECT_EQ(task->Execute(), 0);
  nxFreeServerObject(task);
  // Removed so that the shared check, which expects just Docs and Other, holds here too. It also
  // shows that the restructure put its own target in place and did not touch this table.
  ASSERT_EQ(Db->TableDelete("_REST", ""), 0);
  ExpectNewLayoutWithEveryRow();
}

TEST_F(Restructure, CancelOrAFreeBeforeTheRunLeavesTheSourceAndNoTarget) {
  // The first round runs the cancelled task, which must give up with the abort code. The second
  // frees it without a run. Both have to remove the target that was already made, and the second
  // round needs Docs unlocked again after the first.
  for (const bool run : {true, false}) {
    TnxServerTaskInfo* task = MakeTask();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->Cancel(), 0);
    if (run) {
      EXPECT_EQ(task->Execute(), DBIERR_UPDATEABORT);
    }
    nxFreeServerObject(task);
    int32_t fieldCount = 0;
    EXPECT_EQ(ReadDocs(*Db, &fieldCount), Docs) << run;
    EXPECT_EQ(fieldCount, 3);
    EXPECT_EQ(TableNames(*Db), (std::vector<std::string>{"Docs", "Other"}));
  }
}

TEST_F(Restructure, ClosingTheSessionFreesAnUnrunTaskAndItsTarget) {
  TnxServerDatabase* db = World.Database();
  TnxServerTaskInfo* task = nullptr;
  ASSERT_EQ(db->DoTableRestructure("Docs", "", *NewLayout, *Mapper, task), 0);
  task->Cancel();
  // The session takes its database and the unrun task with it, so neither pointer may be used
  // after this. The checks below go through the fixture's own session.
  nxFreeServerObject(db->Session());
  EXPECT_EQ(ReadDocs(*Db), Docs);
  EXPECT_EQ(TableNames(*Db), (std::vector<std::string>{"Docs", "Other"}));
}

// Holds a task in its first progress report until a cancel arrives.
struct TCancelGate {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Entered = false;
  bool Cancelled = false;
  // Taken inside the hook at the moment of the cancel, because the task is freed by the close and
  // cannot be asked afterwards.
  TnxTaskStatus AtCancel{};
  bool Stopped = false;  // the progress after the cancel stopped the run
  void WaitEntered() {
    std::unique_lock lock(Mutex);
    Changed.wait(lock, [this] { return Entered; });
  }
};
TCancelGate* gCancelGate = nullptr;

// Called for a progress report with cancelled false and for a cancel with true, on different
// threads. The first report sets Entered and waits; the cancel records the status and wakes it; a
// later report finds Cancelled set and marks Stopped.
void CancelGateHook(TnxServerTaskInfo& task, bool cancelled) {
  TCancelGate* gate = gCancelGate;
  if (!gate) return;
  std::unique_lock lock(gate->Mutex);
  if (cancelled) {
    gate->Cancelled = true;
    bool completed = false;
    // The status is read with the gate locked, so the held thread cannot move on and change it
    // before it is stored.
    task.GetStatus(completed, gate->AtCancel);
    gate->Changed.notify_all();
  } else if (!gate->Entered) {
    gate->Entered = true;
    gate->Changed.notify_all();
    // The wait gives up the gate's mutex, without which the cancelling thread could not get into
    // this hook to set Cancelled.
    gate->Changed.wait(lock, [gate] { return gate->Cancelled; });
  } else if (gate->Cancelled) {
    gate->Stopped = true;
  }
}

// Without journal files: an open folder keeps one for its next commit.
std::vector<std::string> FolderFiles(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    if (entry.path().extension() != ".n$2") names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted to make two listings
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A restructure held in the middle of its run (part of the rows copied)
// while its session closes, or the engine stops: the task is cancelled and
// waited for, the source is whole and the target's files are gone.
TEST_F(Restructure, ASessionCloseOrEngineStopMidRunCancelsAndLeavesTheSource) {
  // Taken once, before both rounds, so each round must bring the folder back to exactly this set
  // of files.
  const std::vector<std::string> files = FolderFiles(World.Temp.Path);
  for (const bool stopEngine : {false, true}) {
    SCOPED_TRACE(stopEngine ? "engine stop" : "session close");
    TnxServerDatabase* db = World.Database();
    ASSERT_NE(db, nullptr);
    TCancelGate gate;
    // Gate and hook have to be in place before the start, since the task's thread may report
    // progress at once.
    gCancelGate = &gate;
    nxSetTaskTestHook(CancelGateHook);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRestructure("Docs", "", NewLayout.get(), Mapper.get(), task), 0);
    // Returns when the task is stopped in its first report, which makes "in the middle of the run"
    // certain and not a matter of timing.
    gate.WaitEntered();
    EXPECT_GT(FolderFiles(World.Temp.Path).size(), files.size());  // the target is there
    // No release is needed here: the close cancels the task, the cancel reaches the hook, and the
    // hook opens the gate. A close that waited without cancelling first would leave the task at
    // the gate, and the join would not return.
    std::thread closer([&] {
      if (stopEngine)
        World.Engine->ChangeState(nxssInactive);
      else
        nxFreeServerObject(db->Session());
    });
    closer.join();
    // Hook and pointer are cleared after the join, when the task no longer reports, and before the
    // gate goes out of scope at the end of the round.
    nxSetTaskTestHook(nullptr);
    gCancelGate = nullptr;
    EXPECT_TRUE(gate.Cancelled);
    EXPECT_TRUE(gate.Stopped);
    // The status record is packed: its fields are copied out first.
    const TnxResult code = gate.AtCancel.ResultCode;
    const uint32_t done = gate.AtCancel.Done;
    EXPECT_EQ(code, DBIERR_UPDATEABORT);
    EXPECT_LT(done, 205u);
    // Nothing of the task is left once the close returned.
    EXPECT_EQ(FolderFiles(World.Temp.Path), files);
    // After a stop the old Db is not used again, so the engine is started and a new database
    // opened. After a session close, Db belongs to another session and goes on working.
    if (stopEngine) {
      World.Engine->ChangeState(nxssStarted);
      Db = World.Database();
      ASSERT_NE(Db, nullptr);
    }
    int32_t fieldCount = 0;
    EXPECT_EQ(ReadDocs(*Db, &fieldCount), Docs);
    EXPECT_EQ(fieldCount, 3);
    EXPECT_EQ(LineQuantities(*Db), kLineQuantities);
    EXPECT_EQ(TableNames(*Db), (std::vector<std::string>{"Docs", "Other"}));
  }
}

TEST_F(Restructure, PackKeepsEveryRowAndCopyGoesToAnotherFolder) {
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(Db->TablePack("Docs", "", task), 0);
  static_cast<TnxServerTaskInfo*>(task)->WaitForEnd();
  EXPECT_EQ(StatusOf(*task).ResultCode, 0);
  nxFreeServerObject(task);
  EXPECT_EQ(ReadDocs(*Db), Docs);
  EXPECT_EQ(LineQuantities(*Db), kLineQuantities);
  EXPECT_EQ(TableNames(*Db), (std::vector<std::string>{"Docs", "Other"}));

  nxtest::TTempFolder elsewhere;
  TnxServerDatabase* target = nullptr;
  // Opened in the session of the source, because a copy between sessions is refused, as the calls
  // below show.
  ASSERT_EQ(TServerWorld::Open(Db->Session(), target, elsewhere.Path), 0);
  TnxServerDatabase* sameFolder = nullptr;
  ASSERT_EQ(TServerWorld::Open(Db->Session(), sameFolder, World.Temp.Path), 0);
  TnxServerDatabase* otherSession = World.Database();
  // The three refusals come first, and the copy after them must still work. The other session's
  // database has the same folder, yet the answer is about the session, so that check comes before
  // the one for the same table.
  EXPECT_EQ(Db->TableCopy("Docs", "", sameFolder, task), nxeSameTable);
  EXPECT_EQ(Db->TableCopy("Docs", "", otherSession, task), DBIERR_NOTSAMESESSION);
  EXPECT_EQ(Db->TableCopy("Docs", "", nullptr, task), DBIERR_INVALIDPARAM);
  ASSERT_EQ(Db->TableCopy("Docs", "", target, task), 0);
  static_cast<TnxServerTaskInfo*>(task)->WaitForEnd();
  EXPECT_EQ(StatusOf(*task).ResultCode, 0);
  nxFreeServerObject(task);
  EXPECT_EQ(ReadDocs(*target), Docs);
  EXPECT_EQ(LineQuantities(*target), kLineQuantities);
  EXPECT_EQ(ReadDocs(*Db), Docs);
}

// ------------------------------------------------------------ index rebuild

// The files go through a double that can fail chosen calls.
struct TFaultDisk {
  TFaultDisk() { nxSetFileSystem(&Faults); }
  ~TFaultDisk() { nxSetFileSystem(nullptr); }
  // Must be declared ahead of Faults, which keeps working on it and passes on the calls it does
  // not fail.
  TnxPosixFileSystem Posix;
  TnxFaultFileSystem Faults{Posix};
};

// The disk is a base class and World a member, so the file system double is installed before the
// world opens any file and removed after the world is gone.
class RebuildIndex : public ::testing::Test, protected TFaultDisk {
protected:
  void SetUp() override {
    TnxServerTableCursor* cursor = World.Open();
    ASSERT_NE(cursor, nullptr);
    // The table stays open in the engine after the cursor is freed, and the tests use this pointer
    // on that ground. It must not be used after CloseInactiveTables.
    Root = &cursor->RootTable();
    World.Insert(*Root, People(200));
    nxFreeServerObject(cursor);
  }
  // Records the index does not know of.
  void InsertWithoutKeys(const std::vector<TPerson>& people) {
    World.Change(*Root, [&](TnxServerTransaction& transaction) {
      for (const TPerson& p : people) {
        std::vector<uint8_t> record = World.Record(*Root, p);
        TnxRefNr refNr = 0;
        // Going straight to the record engine bypasses the indexes, so the record is stored but no
        // key is added for it.
        Root->RecordEngine()->InsertRecord(&transaction, refNr, record.data());
      }
    });
  }
  std::vector<int32_t> ByIdWalk() {
    TnxServerTableCursor* cursor = World.Open();
    EXPECT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
    std::vector<int32_t> ids = TPeopleWorld::Walk(*cursor, true);
    nxFreeServerObject(cursor);
    return ids;
  }
  // The first error of a walk by ById (opening included); 0 for none.
  TnxResult FirstReadError() {
    TnxAbstractCursor* cursor = nullptr;
    TnxResult code = World.Db->TableOpen(cursor, "People", "", nxomReadWrite, nxsmShared, 0, false);
    if (code != 0) return code;
    auto* table = dynamic_cast<TnxServerTableCursor*>(cursor);
    code = table->SwitchToIndex("ById", 0, false);
    // Walk reports the result that ended it. The normal end, DBIERR_EOF, is turned into 0 below,
    // which leaves real read errors.
    if (code == 0) TPeopleWorld::Walk(*table, true, &code);
    nxFreeServerObject(cursor);
    return code == DBIERR_EOF ? 0 : code;
  }
  // A refusal at the start and a failure of the running task come back as the same kind of value;
  // a refused start has no task to free. A given name decides which index is meant, and with an
  // empty name the number does, as in Rebuild("", 2).
  TnxResult Rebuild(std::string_view name, int32_t number = 0) {
    TnxAbstractTaskInfo* task = nullptr;
    const TnxResult started = World.Db->IndexRebuild("People", "", name, number, task);
    if (started != 0) return started;
    static_cast<TnxServerTaskInfo*>(task)->WaitForEnd();
    const TnxTaskStatus status = StatusOf(*task);
    nxFreeServerObject(task);
    return status.ResultCode;
  }
  static std::vector<int32_t> Ids(int32_t last) {
    std::vector<int32_t> ids;
    for (int32_t id = 1; id <= last; ++id) ids.push_back(id);
    return ids;
  }
  TPeopleWorld World;
  TnxServerRootTable* Root = nullptr;
};

TEST_F(RebuildIndex, EveryRecordIsReachableAfterwards) {
  InsertWithoutKeys({{201, "x", 1}, {202, "y", 2}});
  // Shows the starting point: the two new records exist but the index does not lead to them.
  // Without this the check after the rebuild would prove nothing.
  ASSERT_EQ(ByIdWalk(), Ids(200));
  EXPECT_EQ(Rebuild("ById"), 0);
  EXPECT_EQ(ByIdWalk(), Ids(202));
  EXPECT_EQ(Rebuild("", 2), 0);  // ByNameBorn by number
  TnxServerTableCursor* cursor = World.Open();
  uint32_t keys = 0;
  ASSERT_EQ(cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  EXPECT_EQ(cursor->GetRecordCountEx(1, keys, false), 0);
  EXPECT_EQ(keys, 202u);
  nxFreeServerObject(cursor);
}

TEST_F(RebuildIndex, DuplicatesInAUniqueIndexLeaveTheOldIndex) {
  // Id 5 now exists twice, which the unique index cannot hold. Record 201 is fine by itself, but
  // it must stay missing from the index too, as the rebuild is all or nothing.
  InsertWithoutKeys({{201, "x", 1}, {5, "again", 2}});
  EXPECT_EQ(Rebuild("ById"), DBIERR_KEYVIOL);
  EXPECT_EQ(ByIdWalk(), Ids(200));
}

// Set by the test thread and counted down on the task's thread, hence atomic. Zero means that no
// cancel is pending.
std::atomic<int32_t> gCancelAtReport{0};

// Cancels the task at the given progress report (counted down).
void CancelAtReport(TnxServerTaskInfo& task, bool cancelled) {
  // With 6, five reports bring the counter to 1 and the sixth cancels. The test for above zero
  // stops the count from going negative on later reports. The check of cancelled is needed because
  // the cancel itself calls the hook again.
  if (!cancelled && gCancelAtReport.load() > 0 && --gCancelAtReport == 0) task.Cancel();
}

// A rebuild that ends part way through filling, cancelled or on a failing
// write, takes all of it back: the old index (which knows nothing of two
// keyless records) reads as before. After a failing write nobody reads the
// table until it closes; opened again (the kept journal applied, no
// restart) it reads as the disk holds it.
TEST_F(RebuildIndex, ACancelOrAFailingWriteLeavesTheOldIndex) {
  InsertWithoutKeys({{201, "x", 1}, {202, "y", 2}});
  // The first report comes before the index is emptied; the sixth after
  // 50 keys went in.
  gCancelAtReport = 6;
  nxSetTaskTestHook(CancelAtReport);
  EXPECT_EQ(Rebuild("ById"), DBIERR_UPDATEABORT);
  nxSetTaskTestHook(nullptr);
  // Proves that the cancel came from the sixth report and not from some earlier end of the
  // rebuild.
  EXPECT_EQ(gCancelAtReport.load(), 0);
  EXPECT_EQ(ByIdWalk(), Ids(200));

  std::vector<int32_t> expected = Ids(200);
  int32_t failed = 0;
  // Each number makes a different write to the files of People fail. If a rebuild makes fewer
  // writes than that, it succeeds, and from then on the index to be kept is the new one with 202
  // keys.
  for (const int32_t nth : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE("failing write " + std::to_string(nth));
    TnxFsFault fault;
    fault.Call = TnxFsCall::Write;
    fault.PathPart = "People";
    fault.Nth = nth;
    Faults.AddFault(fault);
    const TnxResult result = Rebuild("ById");
    // Cleared before the table is read, so the error found next comes from the state the table was
    // left in and not from another failing call.
    Faults.ClearFaults();
    if (result == 0) {
      expected = Ids(202);
    } else {
      ++failed;
      EXPECT_EQ(FirstReadError(), DBIERR_WRITEERR);
    }
    // Closing drops the table that refuses to be read; ByIdWalk then opens it again from disk.
    ASSERT_EQ(World.Engine->CloseInactiveTables(), 0);
    EXPECT_EQ(ByIdWalk(), expected);
  }
  // At least three of the five rounds have to end in a failing write, otherwise the loop would
  // have tested little more than successful rebuilds.
  EXPECT_GE(failed, 3);
}

TEST_F(RebuildIndex, IndexesThatCannotBeRebuilt) {
  struct TCase {
    const char* Name;
    int32_t Number;
    TnxResult Expected;
  };
  // The code may come from the refused start or from the finished task; Rebuild hands back either.
  const TCase cases[] = {
      {"NoSuchIndex", 0, DBIERR_NOSUCHINDEX},
      {"", 9, DBIERR_NOSUCHINDEX},
      {"", 0, DBIERR_NOTSUPPORTED},  // the sequential index
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Rebuild(c.Name, c.Number), c.Expected) << c.Name << c.Number;
}

// ------------------------------------------------------------ recovery

enum class TDamage { GarbageBlock, WrongOwner, Truncated };

class Recovery : public ::testing::TestWithParam<TDamage> {
protected:
  // People with 2000 rows, closed; the numbers of its data blocks, its
  // usable block size and its block size.
  void SetUp() override {
    TnxServerTableCursor* cursor = World.Open();
    ASSERT_NE(cursor, nullptr);
    TnxServerRootTable& root = cursor->RootTable();
    World.Insert(root, People(2000));
    TnxBaseFile& file = root.File(0);
    // These sizes are copied now because the file object is not available once the table is
    // closed, while Damage works on the closed file.
    Usable = file.UsableBlockSize;
    BlockSize = file.BlockSize();
    const uint32_t owner = root.RecordEngine()->GetOwnerID();
    file.ScanBlocks([&](uint32_t number, const uint8_t* image) -> uint8_t {
      // A block counts as a data block when its owner is the record engine, which leaves out
      // blocks of indexes and other parts. Block 0 is skipped, and so is a block without an image.
      if (number > 0 && image && file.HeaderAccessFactory->GetBlockOwnerID(image) == owner)
        DataBlocks.push_back(number);
      return 0;
    });
    nxFreeServerObject(cursor);
    // The file is changed behind the engine's back next, so no open table may still hold its
    // blocks. Recovery also refuses an open table.
    ASSERT_EQ(World.Db->Session()->CloseInactiveTables(), 0);
    // With at least four data blocks, damage to one in the middle leaves readable ones around it.
    ASSERT_GE(DataBlocks.size(), 4u);
  }
  void Damage(TDamage damage) {
    const std::string path = World.Temp / "People.nx1";
    std::string bytes = nxtest::ReadFile(path);
    // A block starts at its number times the block size. With 5 data blocks the one at index 2 is
    // taken.
    const size_t middle = size_t(DataBlocks[DataBlocks.size() / 2]) * BlockSize;
    switch (damage) {
      case TDamage::GarbageBlock:
        // The whole block is overwritten, including what follows its usable part, with a fixed
        // pattern, so every run damages the file in the same way.
        for (size_t i = 0; i < BlockSize; ++i) bytes[middle + i] = char((i * 7919) >> 3);
        break;
      case TDamage::WrongOwner:
        // Changes the first byte after the usable part and leaves the rows themselves as they are.
        // The xor with a nonzero value makes sure that the byte really differs.
        bytes[middle + Usable] = char(bytes[middle + Usable] ^ 0x5A);
        break;
      case TDamage::Truncated:
        // Cuts the file halfway through the last data block found, so its length is no longer a
        // multiple of the block size.
        bytes.resize(size_t(DataBlocks.back()) * BlockSize + BlockSize / 2);
        break;
    }
    nxtest::WriteFile(path, bytes);
  }
  std::map<int32_t, std::string> Rows(const char* table) {
    std::map<int32_t, std::string> rows;
    TnxAbstractCursor* cursor = OpenTable(*World.Db, table, nxomReadOnly);
    if (!cursor) return rows;
    TnxFieldsDescriptor& fields = cursor->GetTableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
      Variant id, name;
      cursor->GetFieldValue(record.data(), 0, id);
      cursor->GetFieldValue(record.data(), 1, name);
      rows[id.AsInteger()] = name.AsString();
    }
    nxFreeServerObject(cursor);
    return rows;
  }
  TPeopleWorld World;
  std::vector<uint32_t> DataBlocks;
  uint32_t Usable = 0;
  uint32_t BlockSize = 0;
};

TEST_P(Recovery, ReadableRowsAreRecoveredTheRestIsLeftOut) {
  Damage(GetParam());
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(World.Db->TableRecover("People", "", task), 0);
  static_cast<TnxServerTaskInfo*>(task)->WaitForEnd();
  bool completed = false;
  const TnxTaskStatus status = StatusOf(*task, &completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(status.ResultCode, 0);
  EXPECT_GT(status.Done, 0u);
  nxFreeServerObject(task);
  const auto recovered = Rows("People_Recovered");
  const auto failed = Rows("People_Failed");
  // Some rows lived in the damaged block; every one recovered is as it was.
  EXPECT_GT(recovered.size(), 1000u);
  EXPECT_LT(recovered.size(), 2000u);
  EXPECT_TRUE(failed.empty());
  for (const auto& [id, name] : recovered) EXPECT_EQ(name, "N" + std::to_string(id % 37)) << id;
  // The recovered table's index holds every row.
  TnxAbstractCursor* cursor = OpenTable(*World.Db, "People_Recovered", nxomReadOnly);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  uint32_t keys = 0;
  EXPECT_EQ(cursor->GetRecordCountEx(1, keys, false), 0);
  // As many keys as rows: the index was built for just the rows that were recovered.
  EXPECT_EQ(keys, uint32_t(recovered.size()));
  nxFreeServerObject(cursor);
}

INSTANTIATE_TEST_SUITE_P(Damages, Recovery,
                         ::testing::Values(TDamage::GarbageBlock, TDamage::WrongOwner,
                                           TDamage::Truncated));

TEST(RecoveryRefusals, OpenTablesAndNestedNames) {
  TPeopleWorld world;
  TnxServerTableCursor* cursor = world.Open();
  TnxAbstractTaskInfo* task = nullptr;
  // The cursor above keeps People open, which is reason enough to refuse.
  EXPECT_EQ(world.Db->TableRecover("People", "", task), DBIERR_TABLEOPEN);
  EXPECT_EQ(world.Db->TableRecover("People:Child", "", task), DBIERR_INVALIDPARAM);
  // A refused call makes no task, so there is nothing to free.
  EXPECT_EQ(task, nullptr);
  nxFreeServerObject(cursor);
}

// The nested tables' blocks are found in the same walk and their rows go
// to the recovered table's nested tables; BLOBs and streams go along.
TEST(RecoveryNested, NestedRowsGoToTheRecoveredNestedTables) {
  TServerWorld world;
  TnxServerDatabase* db = world.Database();
  ASSERT_NE(db, nullptr);
  const TDocs docs = SomeDocs(60);
  ASSERT_NO_FATAL_FAILURE(CreateDocs(*db, docs));
  // Recovery needs the table closed; freeing the cursors alone leaves it open in the engine.
  ASSERT_EQ(db->Session()->CloseInactiveTables(), 0);
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRecover("Docs", "", task), 0);
  static_cast<TnxServerTaskInfo*>(task)->WaitForEnd();
  EXPECT_EQ(StatusOf(*task).ResultCode, 0);
  nxFreeServerObject(task);
  // Nothing was damaged here, so the recovered table must equal the source in full, including
  // documents without a body.
  EXPECT_EQ(ReadDocs(*db, nullptr, "Docs_Recovered"), docs);
  EXPECT_EQ(LineQuantities(*db, "Docs_Recovered"), kLineQuantities);
  // The table for failed rows is made even when there are none, with its nested table, and both
  // can be opened and are empty.
  EXPECT_TRUE(ReadDocs(*db, nullptr, "Docs_Failed").empty());
  EXPECT_TRUE(LineQuantities(*db, "Docs_Failed").empty());
  // The source is untouched.
  EXPECT_EQ(LineQuantities(*db), kLineQuantities);
  // Stopped while the world still exists, as in the destructor of Restructure.
  world.Engine->ChangeState(nxssInactive);
}

TEST(RestructureOnDisk, UnsyncedWritesLostRightAfterCompletionLeaveTheNewTable) {
  nxtest::TTempFolder temp;
  TnxPowerLossFileSystem disk;
  MakeFolders(disk, temp.Path);
  TnxFaultFileSystem fs(disk);
  const TDocs docs = SomeDocs(300);
  {
    // The block ends this run before the next one starts, so the restructure works on a table
    // opened anew from the simulated disk.
    TCrashRun run(fs, temp.Path);
    ASSERT_NO_FATAL_FAILURE(CreateDocs(*run.Database, docs));
  }
  {
    TCrashRun run(fs, temp.Path);
    auto layout = DocsDictionary(true);
    auto mapper = MatchingMapper(*DocsDictionary(), *layout);
    TnxServerTaskInfo* task = nullptr;
    ASSERT_EQ(run.Database->DoTableRestructure("Docs", "", *layout, *mapper, task), 0);
    EXPECT_EQ(task->Execute(), 0);
    nxFreeServerObject(task);
    // The power goes at once: nothing more reaches the disk.
    fs.DieAtMutation(1);
  }
  disk.Crash();
  // Ends the refusal of changes, so the last run can open the table and bring it in order on what
  // the crash left.
  fs.DieAtMutation(0);
  TCrashRun after(fs, temp.Path);
  int32_t fieldCount = 0;
  EXPECT_EQ(ReadDocs(*after.Database, &fieldCount), docs);
  // Four fields prove that the new table is in place; three would mean that the crash brought back
  // the old one.
  EXPECT_EQ(fieldCount, 4);
  EXPECT_EQ(TableNames(*after.Database), (std::vector<std::string>{"Docs"}));
}

}  // namespace
}  // namespace nx::test
