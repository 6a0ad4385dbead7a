/*
 * Checks the per-thread operation context, where nxCheckOperationTimeout is the point at which
 * deadlines, cancelling, the heartbeat and the priority reduction take effect. The fixture puts in
 * a clock that starts at 100000 ms and is moved by hand, so expected deadlines are exact sums. The
 * context belongs to the thread and outlives a test, which is why the fixture saves it and puts it
 * back. The last test works without the fixture and follows the hooks through start-up and
 * shutdown.
 */
#include <gtest/gtest.h>

#include <thread>

#include "nxllBdeStrings.h"
#include "nxllSync.h"
#include "nxsdServerEngineHooks.h"
#include "nxsrStorageRegistration.h"
#include "nxsrThreadContext.h"
#include "nxsrTypes.h"
#include "nxEngineStartup.h"

namespace nx {
namespace {

// Each test runs on the engine clock of its own, starting at a fresh
// context.
class ThreadContextTest : public ::testing::Test {
protected:
  void SetUp() override {
    FPrevious = nxSetEngineClock(&Clock);
    // Must come before the reset, or TearDown would restore the reset values instead of those the
    // thread had.
    Save(FSaved, nxThreadOperationContext());
    ResetContext();
  }
  void ResetContext() {
    TnxThreadOperationContext& c = nxThreadOperationContext();
    c.OperationDeadline = 0;
    c.NestingLevel = 0;
    c.LastHeartbeat = Clock.NowMs();
    c.Cancelled = 0;
    c.StatementDepth = 0;
    c.PriorityPending = 0;
  }
  void TearDown() override {
    nxSetEngineClock(FPrevious);
    nxSetThreadHeartbeat(nullptr);
    // A deadline of this clock left on the thread would have passed long ago
    // on the real one, failing whatever test runs next on it.
    Save(nxThreadOperationContext(), FSaved);
  }

  // The engine is given only a pointer to this clock, so TearDown has to put the previous one back
  // before the fixture is destroyed.
  TWaitableClock Clock{100000};

private:
  // Copies field by field because the atomic Cancelled cannot be copy-assigned. A field added to
  // the context has to be added here too, or its value leaks into the next test.
  static void Save(TnxThreadOperationContext& to, const TnxThreadOperationContext& from) {
    to.OperationDeadline = from.OperationDeadline;
    to.NestingLevel = from.NestingLevel;
    to.LastHeartbeat = from.LastHeartbeat;
    to.Cancelled = from.Cancelled.load();
    to.StatementDepth = from.StatementDepth;
    to.PriorityPending = from.PriorityPending;
    to.PriorityDeadline = from.PriorityDeadline;
    to.SavedPriority = from.SavedPriority;
    to.ReducedPriority = from.ReducedPriority;
  }

  IClock* FPrevious = nullptr;
  TnxThreadOperationContext FSaved;
};

// Turns the outcome of a check into a value to compare: 0 when it passes, the error code when it
// throws.
TnxErrorCode CheckCode() {
  try {
    nxCheckOperationTimeout();
    return 0;
  } catch (const EnxServerException& e) {
    return e.ErrorCode();
  }
}

TEST_F(ThreadContextTest, ATimeOutOfZeroNeverExpiresButCancellingStillFails) {
  nxStartOperationTimeout(0);
  Clock.Advance(1'000'000'000);
  EXPECT_EQ(CheckCode(), 0);
  // A remaining time of 0 means no limit, so an operation that is cancelled or out of time has to
  // report 1 instead.
  EXPECT_EQ(nxGetRemainingTimeout(), 0u);
  *nxGetThreadCancelFlag() = 1;
  EXPECT_EQ(CheckCode(), nxeTimeOut);
  EXPECT_EQ(nxGetRemainingTimeout(), 1u);
}

TEST_F(ThreadContextTest, FewerThanTenMillisecondsLeftFails) {
  struct Case {
    int64_t elapsed;
    TnxErrorCode code;
  } const cases[] = {{0, 0}, {990, 0}, {991, nxeTimeOut}, {1000, nxeTimeOut}, {5000, nxeTimeOut}};
  // With a time-out of 1000, 990 ms elapsed leaves exactly 10 and passes, while 991 leaves 9 and
  // fails. The clock is not wound back between cases; each deadline counts from the time reached
  // so far.
  for (const Case& c : cases) {
    ResetContext();
    nxStartOperationTimeout(1000);
    Clock.Advance(c.elapsed);
    EXPECT_EQ(CheckCode(), c.code) << "elapsed " << c.elapsed;
  }
}

TEST_F(ThreadContextTest, RemainingTimeAndTheDeadlineTick) {
  nxStartOperationTimeout(500);
  EXPECT_EQ(nxGetOperationDeadline(), 100500u);
  Clock.Advance(200);
  EXPECT_EQ(nxGetRemainingTimeout(), 300u);
  EXPECT_EQ(nxCheckOperationTimeout(), 300u);
  // Now 600 ms have gone by, 100 past the deadline, and the time left stops at 1 rather than going
  // negative or reading as unlimited.
  Clock.Advance(400);
  EXPECT_EQ(nxGetRemainingTimeout(), 1u);
}

// The reset leaves the deadline at 0, which is not the same as starting with a time-out of 0: an
// unlimited operation has to be started explicitly.
TEST_F(ThreadContextTest, ADeadlineNeverSetCountsAsPassed) {
  EXPECT_EQ(CheckCode(), nxeTimeOut);
}

TEST_F(ThreadContextTest, NestedOperationsKeepTheOuterDeadlineUnlessForced) {
  EXPECT_TRUE(nxStartOperationTimeout(1000));
  {
    TnxNestedOperationGuard nested;
    EXPECT_FALSE(nxStartOperationTimeout(50));
    EXPECT_EQ(nxGetOperationDeadline(), 101000u);
    // Forcing replaces the deadline, but the result is still false because it reports whether this
    // is the outermost operation.
    EXPECT_FALSE(nxStartOperationTimeout(50, true));
    EXPECT_EQ(nxGetOperationDeadline(), 100050u);
  }
  EXPECT_EQ(nxThreadOperationContext().NestingLevel, 0);
  EXPECT_TRUE(nxStartOperationTimeout(70));
  EXPECT_EQ(nxGetOperationDeadline(), 100070u);
}

TEST_F(ThreadContextTest, ACancelFromAnotherThreadFailsTheNextCheck) {
  nxStartOperationTimeout(0);
  // Fetched on the test's own thread, since the call returns the flag of the calling thread;
  // inside the lambda it would yield the other thread's flag.
  std::atomic<uint8_t>* flag = nxGetThreadCancelFlag();
  std::thread other([flag] { flag->store(1); });
  other.join();
  EXPECT_EQ(CheckCode(), nxeTimeOut);
}

TEST_F(ThreadContextTest, TheHeartbeatRunsAtMostOncePerSecondAndIsReBasedWhenTheClockGoesBack) {
  nxStartOperationTimeout(0);
  int beats = 0;
  nxSetThreadHeartbeat([&] { ++beats; });
  Clock.Advance(1000);
  nxCheckOperationTimeout();
  EXPECT_EQ(beats, 0) << "exactly 1000 ms is not yet more than a second";
  // At 1001 ms the first check beats and restarts the interval, so the second check at the same
  // instant stays silent.
  Clock.Advance(1);
  nxCheckOperationTimeout();
  nxCheckOperationTimeout();
  EXPECT_EQ(beats, 1);
  Clock.Advance(500);
  nxCheckOperationTimeout();
  EXPECT_EQ(beats, 1);

  // The time is now before the last beat. The check moves the base to 50 without beating, and the
  // next beat comes at 1051.
  Clock.SetNow(50);  // the tick counter wrapped
  nxCheckOperationTimeout();
  EXPECT_EQ(beats, 1);
  EXPECT_EQ(nxThreadOperationContext().LastHeartbeat, 50u);
  Clock.Advance(1001);
  nxCheckOperationTimeout();
  nxCheckOperationTimeout();
  EXPECT_EQ(beats, 2);
}

TEST_F(ThreadContextTest, StatementBracketsArmTheReductionOnlyOnTheOutermostEntry) {
  TnxThreadOperationContext& c = nxThreadOperationContext();
  nxBeginStatementExecution(300);
  EXPECT_EQ(c.StatementDepth, 1);
  EXPECT_EQ(c.PriorityPending, 1);
  EXPECT_EQ(c.PriorityDeadline, 100300u);
  EXPECT_EQ(c.SavedPriority, nxNoSavedPriority);
  nxBeginStatementExecution(0);  // inner: changes nothing
  EXPECT_EQ(c.PriorityPending, 1);
  // Without this the deadline would still be 0 and the check below would throw.
  nxStartOperationTimeout(0);
  // One millisecond past the priority deadline of 100300, so the next check lowers the priority
  // and keeps the old one, 0, for the outermost end to restore.
  Clock.Advance(301);
  nxCheckOperationTimeout();
  EXPECT_EQ(c.PriorityPending, 0) << "applied";
  EXPECT_EQ(c.SavedPriority, 0);
  EXPECT_EQ(nxCurrentThreadPriority(), c.ReducedPriority);
  nxEndStatementExecution();
  EXPECT_EQ(c.StatementDepth, 1);
  nxEndStatementExecution();
  EXPECT_EQ(c.StatementDepth, 0);
  EXPECT_EQ(c.SavedPriority, nxNoSavedPriority);
  EXPECT_EQ(nxCurrentThreadPriority(), 0);

  // The largest value switches the reduction off, so even an outermost entry arms nothing.
  nxBeginStatementExecution(0xFFFFFFFFu);
  EXPECT_EQ(c.PriorityPending, 0);
  nxEndStatementExecution();
}

// Without a clock put in, deadlines count on the real clock's coarse
// reading: one under 10 ms away fails at once, one far off does not, and
// the time left reads as the time-out, give or take a tick.
TEST_F(ThreadContextTest, OnTheRealClockADeadlineKeepsItsRule) {
  nxSetEngineClock(nullptr);
  // The reset took this reading from the test clock; it has to be on the same scale as the clock
  // now in use.
  nxThreadOperationContext().LastHeartbeat = uint64_t(nxEngineClock().NowMs());
  nxStartOperationTimeout(5);
  EXPECT_EQ(CheckCode(), nxeTimeOut);
  nxStartOperationTimeout(60000);
  EXPECT_EQ(CheckCode(), 0);
  const uint32_t left = nxGetRemainingTimeout();
  EXPECT_LE(left, 60000u);
  // A generous floor: the machine may stall between the calls.
  EXPECT_GE(left, 59000u);
}

TEST(StorageStartup, InstallsTheHooksAndPutsTheDefaultsBack) {
  nxAddStorageStartupSteps();
  EXPECT_EQ(nxGetCancelFlagHook.load()(), nullptr);
  nxEngineStartup();
  EXPECT_EQ(nxGetCancelFlagHook.load()(), nxGetThreadCancelFlag());
  nxEnterNestedOperationHook.load()();
  EXPECT_EQ(nxThreadOperationContext().NestingLevel, 1);
  nxLeaveNestedOperationHook.load()();
  EXPECT_EQ(nxThreadOperationContext().NestingLevel, 0);
  nxEngineShutdown();
  EXPECT_EQ(nxGetCancelFlagHook.load()(), nullptr);
  // With the default back in place, entering does nothing, so no matching leave is needed.
  nxEnterNestedOperationHook.load()();
  EXPECT_EQ(nxThreadOperationContext().NestingLevel, 0);
}

}  // namespace
}  // namespace nx
