// Background tasks on real tables: the record count on its own thread,
// restructure, pack and copy through the restructure container, index
// rebuild and recovery of damaged tables.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "CursorTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrServerEngineTasks.h"

namespace nx::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TServerEnvironment);

bool LongRun() { return std::getenv("NX_LONG") != nullptr; }

std::vector<TPerson> People(int32_t count) {
  std::vector<TPerson> people;
  for (int32_t id = 1; id <= count; ++id)
    people.push_back({id, "N" + std::to_string(id % 37), 1000 + id});
  return people;
}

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
  bool Entered = false;
  bool Released = false;
  void Enter() {
    std::unique_lock lock(Mutex);
    Entered = true;
    Changed.notify_all();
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
TGate* gGate = nullptr;

// Passes every record; the first one waits at the gate (when there is one).
bool GatedFilter(int32_t, const void*) {
  if (TGate* gate = std::exchange(gGate, nullptr)) gate->Enter();
  return true;
}

TEST(TaskPercent, SixtyFourBitAndClamped) {
  struct TCase {
    uint32_t Done, Total;
    uint8_t Current, Expected;
  };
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
    gGate = &gate;
    TnxAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(async4 ? cursor.GetRecordCountAsync(task) : cursor.GetRecordCountAsyncEx(3, task), 0);
    EXPECT_NE(task, nullptr);
    gate.WaitEntered();
    return task;
  }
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
  uint32_t count = 0;
  EXPECT_EQ(Cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, 300u);
}

TEST_F(CountTask, ClosingTheSessionMidCountCancelsAndWaits) {
  TnxServerDatabase* db = World.Database();
  ASSERT_NE(db, nullptr);
  TnxServerTableCursor* cursor = World.Open(db);
  ASSERT_NE(cursor, nullptr);
  TGate gate;
  StartGated(gate, *cursor);
  TnxAbstractSession* session = db->Session();
  std::thread closer([&] { nxFreeServerObject(session); });
  gate.Release();
  closer.join();
  // The first session's cursor reads on.
  uint32_t count = 0;
  EXPECT_EQ(Cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, 300u);
}

}  // namespace
}  // namespace nx::test
