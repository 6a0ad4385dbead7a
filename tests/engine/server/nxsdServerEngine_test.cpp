/*
 * Checks the server engine's object tree (sessions, transaction contexts, databases, cursors,
 * statements) for locking, termination, extender notices, option lookup, handle checks, freeing
 * and field conversion. Most tests build a session set on an engine, put a callback into the
 * cursor hooks and call RecordGet, which runs that callback inside the session lock. Threads meet
 * at latches and, where a bound has to run out, on a clock the test advances by hand, so the order
 * of opening, awaiting and advancing is part of what is tested. The engine clock, the child-list
 * wait hook and gReleaseOnWait are shared by the whole program; a test that replaces the clock or
 * the hook puts it back before it ends. Freeing a session also frees what hangs below it, which is
 * why it comes last in so many tests.
 */
#include "nxsdServerEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "DateTimeFormat.h"
#include "LongRun.h"
#include "ServerTestSupport.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initialiser registers the environment during static initialisation, before main runs the
// tests; the pointer only gives that call a place to stand.
const auto* const kSdServerEngineEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Work that keeps checking the thread's deadline, as long loops do, until
// it is cancelled.
TnxResult SpinUntilCancelled(TLatch& entered) {
  // Opened before the first check, so whoever waits on the latch knows the calling thread is
  // already inside the session lock when it goes on to terminate or free.
  entered.Open();
  for (;;) {
    // The one way out of the loop is the exception this raises once the thread is cancelled. The
    // guard round the engine call turns it into nxeTimeOut, which the callers compare with, and so
    // no return follows the loop.
    nxCheckOperationTimeout();
    std::this_thread::yield();
  }
}

// Each test gets a new engine that is built but not opened. Tests that need the started state, for
// instance to see a stop do its work, call Open themselves.
class ServerEngine : public ::testing::Test {
protected:
  TnxEnginePtr Engine = MakeEngine();
};

// ------------------------------------------------------------ session lock

TEST_F(ServerEngine, SecondThreadIsRefusedWhileTheFirstIsUndisturbed) {
  TLatch entered, release;
  TCursorHooks hooks;
  std::atomic<int32_t> works{0};
  hooks.Work = [&] {
    // Only the first call parks on the latch. The call made after the join finds the counter at 1
    // and returns at once; without the counter the number of works could not show that the refused
    // calls did no work.
    if (works++ == 0) {
      entered.Open();
      release.Wait();
    }
    return TnxResult{0};
  };
  TSessionSet set(*Engine, &hooks);
  TnxResult inner = -1;
  std::thread first([&] { inner = set.Cursor->RecordGet(0, nullptr); });
  // The first thread must be inside the lock before the refusals are tried, otherwise this thread
  // could get in first and park itself on a latch nobody opens.
  entered.Wait();
  // Cursor, database and session share the one session lock, so a call at each of the three levels
  // is refused at once instead of waiting. The counter staying at 1 shows the refusal comes before
  // the work.
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), DBIERR_REENTERED);
  EXPECT_EQ(set.Database->SetOption("X", "1"), DBIERR_REENTERED);
  EXPECT_EQ(set.Session->SetOption("X", "1"), DBIERR_REENTERED);
  EXPECT_EQ(works.load(), 1);
  release.Open();
  first.join();
  EXPECT_EQ(inner, 0);
  // Owner 0 means no thread holds the lock. Together with the call that follows it shows the
  // refused attempts left nothing behind in the lock's state.
  EXPECT_EQ(set.Session->SessionLock()->Owner(), 0u);
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  nxFreeServerObject(set.Session);
}

TEST_F(ServerEngine, OwnerThreadReentersFromInsideACall) {
  TCursorHooks hooks;
  TSessionSet set(*Engine, &hooks);
  TnxResult nested = -1;
  // Set after the session set is built because it needs the database pointer; the set keeps the
  // address of the hooks, so the later assignment is still seen. The nested call goes through the
  // database on the thread that already owns the lock, and is counted as recursion rather than
  // refused.
  hooks.Work = [&] { return nested = set.Database->SetOption("X", "1"); };
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  EXPECT_EQ(nested, 0);
  // Entering twice and leaving twice has to bring the count back to 0; a nested leave that was
  // lost would keep the session owned by this thread.
  EXPECT_EQ(set.Session->SessionLock()->RecursionCount(), 0);
  nxFreeServerObject(set.Session);
}

TEST_F(ServerEngine, PlainTerminateCancelsTheRunningCallOnly) {
  TLatch entered;
  TCursorHooks hooks;
  std::atomic<int32_t> works{0};
  // The first call spins until it is cancelled and the later ones return 0. That lets the same
  // thread make a second call which would fail if the cancel were still pending.
  hooks.Work = [&] { return works++ == 0 ? SpinUntilCancelled(entered) : TnxResult{0}; };
  TSessionSet set(*Engine, &hooks);
  TnxResult cancelled = -1, next = -1, lockFree = -1;
  std::thread inside([&] {
    cancelled = set.Cursor->RecordGet(0, nullptr);
    next = set.Cursor->RecordGet(0, nullptr);
    // A call that runs without the lock must not inherit the cancel.
    lockFree = nxGuardCall([] { nxCheckOperationTimeout(); });
  });
  entered.Wait();
  // The first argument says whether the session is marked failed. With false the call inside is
  // cancelled but the session is neither cleaned up nor closed to later calls, which is what the
  // checks below on CleanupRuns and on the next calls rest on.
  set.Session->Terminate(false, false);
  inside.join();
  EXPECT_EQ(cancelled, nxeTimeOut);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(lockFree, 0);
  EXPECT_EQ(set.Session->CleanupRuns.load(), 0);
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  // Nothing to abort: an idle session stays usable.
  set.Session->Terminate(false, false);
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  nxFreeServerObject(set.Session);
}

// Where the threads stand when a failed termination arrives: no call in progress, a call at work
// on another thread, or a call that has just taken the lock and not yet begun its work. All three
// must end in the same state, which is checked once after the switch.
enum class TTerminateCase { NobodyInside, SomeoneInside, EnterRace };

class FailedTerminate : public ServerEngine,
                        public ::testing::WithParamInterface<TTerminateCase> {};

TEST_P(FailedTerminate, RefusesEveryCallAndCleansUpOnce) {
  TLatch entered;
  TCursorHooks hooks;
  bool cursorGone = false;
  hooks.Destroyed = &cursorGone;
  TSessionSet set(*Engine, &hooks);
  TTestSession* session = set.Session;
  TnxAbstractCursor* cursor = set.Cursor;
  // A free of the session hands its delete over only while this holds.
  EXPECT_TRUE(session->SessionLock()->CleanupPending());
  switch (GetParam()) {
    case TTerminateCase::NobodyInside:
      session->Terminate(true, false);
      // With no call inside there is nothing to wait for, so the clean-up has already run when
      // Terminate returns.
      EXPECT_EQ(session->CleanupRuns.load(), 1);
      break;
    case TTerminateCase::SomeoneInside: {
      hooks.Work = [&] { return SpinUntilCancelled(entered); };
      TnxResult inner = -1;
      std::thread inside([&] { inner = cursor->RecordGet(0, nullptr); });
      // Terminate must find the other thread at work. Had it not entered yet, its call would be
      // refused with DBIERR_INVALIDHNDL and not cancelled with nxeTimeOut.
      entered.Wait();
      session->Terminate(true, false);
      inside.join();
      // The cursor whose call was leaving went with the clean-up.
      EXPECT_EQ(inner, nxeTimeOut);
      break;
    }
    case TTerminateCase::EnterRace: {
      bool fired = false;
      // The hook runs on the entering thread itself, so the termination falls exactly between
      // taking the lock and starting the work. The exchange returns the old value, so just the
      // first run terminates, however often the hook is entered afterwards.
      session->SessionLock()->OnEnterOwned = [&] {
        if (!std::exchange(fired, true)) session->Terminate(true, false);
      };
      // The call that had already won the lock must look again and back out with a refusal,
      // leaving owner and recursion count at 0 as if it had not entered.
      EXPECT_EQ(cursor->RecordGet(0, nullptr), DBIERR_INVALIDHNDL);
      EXPECT_EQ(session->SessionLock()->Owner(), 0u);
      EXPECT_EQ(session->SessionLock()->RecursionCount(), 0);
      break;
    }
  }
  EXPECT_EQ(session->CleanupRuns.load(), 1);
  EXPECT_FALSE(session->SessionLock()->CleanupPending());
  EXPECT_TRUE(cursorGone);
  EXPECT_TRUE(session->Databases().Empty());
  // The clean-up takes the databases and cursors but leaves the session object itself, which has
  // to keep answering with a refusal until its owner frees it. The live count of sessions is
  // therefore checked only after the free below.
  EXPECT_EQ(session->SetOption("X", "1"), DBIERR_INVALIDHNDL);
  std::string value;
  EXPECT_EQ(session->GetOption("X", value), DBIERR_INVALIDHNDL);
  EXPECT_EQ(Engine->LiveCount(nxokCursor), 0);
  EXPECT_EQ(Engine->LiveCount(nxokDatabase), 0);
  nxFreeServerObject(session);
  EXPECT_EQ(Engine->LiveCount(nxokSession), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedTerminate,
                         ::testing::Values(TTerminateCase::NobodyInside,
                                           TTerminateCase::SomeoneInside,
                                           TTerminateCase::EnterRace));

// A termination that comes while the outermost call gives the lock back,
// after the thread's cancel flag is cleared and while its address is still
// published (so Terminate stores to the flag after that clearing): the call
// keeps its answer, the thread's next call without the lock is not
// cancelled, a plain termination ends there and a failed one cleans up
// once.
class TerminateWhileLeaving : public ServerEngine, public ::testing::WithParamInterface<bool> {};

TEST_P(TerminateWhileLeaving, LeavesNoCancelBehindAndCleansUpOnce) {
  const bool markFailed = GetParam();
  TCursorHooks hooks;
  bool cursorGone = false;
  hooks.Destroyed = &cursorGone;
  TSessionSet set(*Engine, &hooks);
  TTestSession* session = set.Session;
  TnxSimpleLock& lock = *session->SessionLock();
  bool fired = false;
  // Runs as the call gives the lock back. The flag keeps later leaves, such as those of the calls
  // made further down, from terminating a second time.
  lock.OnLeaving = [&] {
    if (!std::exchange(fired, true)) {
      // From another thread, as a destroyer or a server's watchdog would.
      std::thread terminator([&] { session->Terminate(markFailed, false); });
      // Joining inside the hook makes the whole Terminate happen while this thread is still
      // leaving; without the join it could land before or after that moment.
      terminator.join();
    }
  };
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  EXPECT_TRUE(fired);
  // Made on the thread that has just left and without the lock: a cancel flag stored too late
  // would surface here as a timeout in work that has nothing to do with the session.
  EXPECT_EQ(nxGuardCall([] { nxCheckOperationTimeout(); }), 0);
  EXPECT_EQ(lock.Owner(), 0u);
  EXPECT_EQ(lock.RecursionCount(), 0);
  // A failed termination has cleaned up by the time RecordGet returns, since the hook and the
  // leave both lie within that call. A plain one has had no call left to cancel and changes
  // nothing.
  if (markFailed) {
    EXPECT_EQ(session->CleanupRuns.load(), 1);
    EXPECT_TRUE(cursorGone);
    EXPECT_TRUE(lock.Terminated());
    EXPECT_EQ(session->SetOption("X", "1"), DBIERR_INVALIDHNDL);
  } else {
    EXPECT_EQ(session->CleanupRuns.load(), 0);
    EXPECT_FALSE(lock.Terminated());
    EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  }
  // The hook refers to locals of this test, so it is taken off before the session is freed.
  lock.OnLeaving = nullptr;
  nxFreeServerObject(session);
  EXPECT_EQ(Engine->LiveCount(nxokSession), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndFailed, TerminateWhileLeaving, ::testing::Bool());

// Calls in a loop on one thread and terminations on another, every order
// the scheduler finds: a plain termination leaves the session usable and
// the caller's thread uncancelled; a failed one refuses the calls from
// then on and cleans up exactly once, whoever runs it.
TEST_F(ServerEngine, TerminationsRacingCallsLeaveTheLockConsistent) {
  // Every round makes 50 plain terminations and one failed one, so the usual 20 rounds give 1000
  // plain terminations against a running caller and a long run gives 10000.
  const int rounds = nxtest::LongRun() ? 200 : 20;
  for (int round = 0; round < rounds; ++round) {
    TCursorHooks hooks;
    bool cursorGone = false;
    hooks.Destroyed = &cursorGone;
    TSessionSet set(*Engine, &hooks);
    TTestSession* session = set.Session;
    TLatch started;
    std::atomic<bool> stop{false};
    TnxResult lockFree = -1;
    std::thread caller([&] {
      started.Open();
      while (!stop.load()) {
        // Refused when the termination came as the call entered.
        const TnxResult code = set.Cursor->RecordGet(0, nullptr);
        // Which of the three comes depends on timing: 0 when the termination missed the call,
        // nxeTimeOut when it cancelled the work, DBIERR_INVALIDHNDL when it met the call on its
        // way in. ASSERT returns from the lambda alone, so on another code lockFree keeps its -1
        // and the check after the join fails as well.
        ASSERT_TRUE(code == 0 || code == DBIERR_INVALIDHNDL || code == nxeTimeOut) << code;
      }
      lockFree = nxGuardCall([] { nxCheckOperationTimeout(); });
    });
    // Without this the 50 terminations could be over before the caller's thread has started, and
    // nothing would race.
    started.Wait();
    for (int i = 0; i < 50; ++i) {
      session->Terminate(false, false);
      std::this_thread::yield();
    }
    stop = true;
    caller.join();
    EXPECT_EQ(lockFree, 0) << "round " << round;
    EXPECT_EQ(session->SessionLock()->Owner(), 0u);
    EXPECT_FALSE(session->SessionLock()->Terminated());
    // After the plain terminations the session must still work, which is also the precondition for
    // the second half of the round.
    EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
    EXPECT_EQ(session->CleanupRuns.load(), 0);

    // A failed termination while the calls go on (the session's own: the
    // cursor goes with the clean-up); the caller stops at its first refusal.
    std::atomic<bool> refusedOnce{false};
    std::thread failedCaller([&] {
      // The loop needs no stop flag: once the failed termination has marked the session, the next
      // call is refused and ends it.
      while (session->SetOption("X", "1") == 0) {
      }
      refusedOnce = true;
    });
    session->Terminate(true, false);
    // The clean-up may run on the thread that leaves last and not in Terminate, so the counters
    // are read only after the caller has been joined.
    failedCaller.join();
    EXPECT_TRUE(refusedOnce.load());
    EXPECT_EQ(session->CleanupRuns.load(), 1) << "round " << round;
    EXPECT_TRUE(cursorGone);
    EXPECT_EQ(session->SessionLock()->Owner(), 0u);
    EXPECT_EQ(session->SetOption("X", "1"), DBIERR_INVALIDHNDL);
    nxFreeServerObject(session);
  }
  EXPECT_EQ(Engine->LiveCount(nxokSession), 0);
}

TEST_F(ServerEngine, SessionDestroyedDuringACursorCall) {
  TLatch entered;
  TCursorHooks hooks;
  bool cursorGone = false, sessionGone = false;
  hooks.Destroyed = &cursorGone;
  // This work looks at its deadline, so freeing the session can cancel it and finish soon.
  // THeldCall below covers the call that does not look.
  hooks.Work = [&] { return SpinUntilCancelled(entered); };
  TSessionSet set(*Engine, &hooks, &sessionGone);
  TnxResult inner = -1;
  std::thread inside([&] { inner = set.Cursor->RecordGet(0, nullptr); });
  entered.Wait();
  nxFreeServerObject(set.Session);  // waits for the call to leave
  inside.join();
  EXPECT_EQ(inner, nxeTimeOut);
  EXPECT_TRUE(cursorGone);
  EXPECT_TRUE(sessionGone);
  EXPECT_TRUE(Engine->Sessions().Empty());
}

// A call of a session set's cursor, on a thread of its own, held inside
// the session lock until Finish. It does not look at its deadline.
struct THeldCall {
  // Builds the set first, then fills the hooks and starts the thread. The constructor returns only
  // when the call is inside the session lock, so a test can free or terminate right after it.
  explicit THeldCall(TnxBaseServerEngine& engine) : Set(engine, &Hooks, &SessionGone) {
    Hooks.Destroyed = &CursorGone;
    Hooks.Work = [this] {
      Entered.Open();
      Release.Wait();
      return TnxResult{0};
    };
    Inside = std::thread([this] { Inner = Set.Cursor->RecordGet(0, nullptr); });
    Entered.Wait();
  }
  // Has to be called before the object goes, because destroying a std::thread that was not joined
  // ends the program. The release latch may already have been opened by a wait hook by then.
  void Finish() {
    Release.Open();
    Inside.join();
  }

  // Members are initialised in the order of their declaration, and Set is given the addresses of
  // Hooks and SessionGone, so both stand before it.
  TCursorHooks Hooks;
  bool CursorGone = false, SessionGone = false;
  TSessionSet Set;
  TLatch Entered, Release;
  TnxResult Inner = -1;
  std::thread Inside;
};

TEST_F(ServerEngine, ThreadOutlivingTheWaitFreesTheSessionAtItsLastLeave) {
  TWaitableClock clock;
  // Installed before the destroyer starts, so that its wait runs on this clock; the earlier clock
  // is put back at the end for the tests that follow.
  IClock* previous = nxSetEngineClock(&clock);
  THeldCall call(*Engine);
  std::atomic<bool> freed{false};
  std::thread destroyer([&] {
    nxFreeServerObject(call.Set.Session);
    freed = true;
  });
  // Time may move only once the destroyer is waiting. If the clock were advanced earlier, the
  // bound would be counted from the later time and the steps below would not reach it.
  clock.AwaitWaiters(1);
  // The bound is 60000 ms. At 59999 the destroyer must still wait, and the single millisecond
  // after that lets it return.
  clock.Advance(59999);
  EXPECT_FALSE(freed.load());
  clock.Advance(1);
  destroyer.join();
  // The wait ran out: the session stays for the thread inside.
  EXPECT_FALSE(call.SessionGone);
  EXPECT_FALSE(call.CursorGone);
  // Leaving is what now frees the session: the delete was handed to the thread inside, so the
  // cursor and the session are gone once that thread has been joined.
  call.Finish();
  EXPECT_EQ(call.Inner, 0);
  EXPECT_TRUE(call.CursorGone);
  EXPECT_TRUE(call.SessionGone);
  EXPECT_EQ(Engine->LiveCount(nxokSession), 0);
  nxSetEngineClock(previous);
}

// ---------------------------------------------------------------- engine

class TListenerComponent : public TnxStateComponent, public InxServerObjectListener {
public:
  void ServerObjectCreated(TnxAbstractServerObject*) override { ++Created; }
  void ServerObjectDestroyed(TnxAbstractServerObject*) override { ++Destroyed; }
  int32_t Created = 0, Destroyed = 0;
};

// Objects are counted by the engine whether or not anyone listens, while listeners hear of them
// only when linked and started. The session opened before the listener starts makes the two
// numbers differ.
TEST_F(ServerEngine, CountsObjectsTellsListenersAndFreesSessionsWhenStopping) {
  auto listener = nxCreateComponent<TListenerComponent>();
  Engine->LinkComponent(listener.get());
  TnxAbstractSession* first = nullptr;
  EXPECT_EQ(Engine->SessionOpen(first, "", "", "", 0), 0);  // listener not started
  listener->Open();
  TSessionSet set(*Engine);
  EXPECT_EQ(listener->Created, 4);  // session, database, its own context, cursor
  TStringList names, values;
  Engine->GetInfoNames(names);
  Engine->GetInfoValues(values);
  ASSERT_GE(names.Count(), 5);
  ASSERT_EQ(names.Count(), values.Count());
  // The object counts are the last five entries, whatever stands before them. With 12 names, for
  // instance, they begin at index 7.
  const int32_t at = names.Count() - 5;
  const char* expected[][2] = {{"Sessions", "2"}, {"Databases", "1"},
                               {"Transaction Contexts", "1"}, {"Cursors", "1"},
                               {"Statements", "0"}};
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(names[at + i], expected[i][0]);
    EXPECT_EQ(values[at + i], expected[i][1]) << expected[i][0];
  }
  EXPECT_GE(names.IndexOf("Uptime"), 0);
  // The engine is opened first so that Close has a started state to leave; stopping is what frees
  // the sessions.
  Engine->Open();
  Engine->Close();  // stopping frees every session
  EXPECT_TRUE(Engine->Sessions().Empty());
  EXPECT_EQ(Engine->LiveCount(nxokSession), 0);
  EXPECT_EQ(Engine->LiveCount(nxokCursor), 0);
  // Five destroyed against four created: the first session was opened unheard but freed while the
  // listener was started. The other four are the set's session, database, context and cursor.
  EXPECT_EQ(listener->Destroyed, 5);  // the first session too: told while started
  Engine->UnlinkComponent(listener.get());
  auto session = [&] {
    TnxAbstractSession* made = nullptr;
    ASSERT_EQ(Engine->SessionOpen(made, "", "", "", 0), 0);
    nxFreeServerObject(made);
  };
  session();  // unlinked: not told
  EXPECT_EQ(listener->Created, 4);
  EXPECT_EQ(listener->Destroyed, 5);
  Engine->LinkComponent(listener.get());
  session();  // linked again: told again
  EXPECT_EQ(listener->Created, 5);
  EXPECT_EQ(listener->Destroyed, 6);
  Engine->UnlinkComponent(listener.get());
}

// ------------------------------------------------------------ extenders

TEST_F(ServerEngine, BeforeVetoStopsTheWorkAndAfterAnswersAreIgnored) {
  TCursorHooks hooks;
  int32_t works = 0;
  hooks.Work = [&] {
    ++works;
    return TnxResult{0};
  };
  TSessionSet set(*Engine, &hooks);
  std::vector<std::string> log;
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, set.Cursor, "e", &log);
  // The second parameter tells the notice before the work from the one after it. A code other than
  // 0 given before the work stops it and becomes the answer of the call.
  extender->OnNotify = [](uint8_t, bool before, TnxExtenderArgs) {
    return before ? TnxResult{10241} : TnxResult{0};
  };
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 10241);
  EXPECT_EQ(works, 0);
  // Now the refusal comes after the work. The work has been done by then, so the 99 is dropped and
  // the call still answers 0.
  extender->OnNotify = [](uint8_t, bool before, TnxExtenderArgs) {
    return before ? TnxResult{0} : TnxResult{99};
  };
  EXPECT_EQ(set.Cursor->RecordGet(2, nullptr), 0);
  EXPECT_EQ(works, 1);
  // The vetoed call leaves one entry, its notice before the work, and no notice after it. The
  // second call leaves both, which makes three.
  EXPECT_EQ(log, (std::vector<std::string>{"e:32b:3", "e:32b:3", "e:32a:3"}));
  // An extender that raises answers the converted code.
  extender->OnNotify = [](uint8_t, bool, TnxExtenderArgs) -> TnxResult {
    throw EnxBaseException::CreateByCode(10245);
  };
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 10245);
  nxFreeServerObject(set.Session);
}

// The veto comes while the cursor is being built, so the half-made object has to be destroyed,
// taken off the database's list and counted off. The code reaches the caller and is also kept as
// the thread's last error.
TEST_F(ServerEngine, VetoAtCreationFailsTheConstructionWithoutLeak) {
  TCursorHooks hooks;
  bool cursorGone = false;
  hooks.Destroyed = &cursorGone;
  hooks.VetoCreation = 10050;
  TSessionSet set(*Engine, &hooks);
  EXPECT_EQ(set.OpenCode, 10050);
  EXPECT_EQ(set.Cursor, nullptr);
  EXPECT_TRUE(cursorGone);
  EXPECT_EQ(Engine->LiveCount(nxokCursor), 0);
  EXPECT_TRUE(set.Database->Cursors().Empty());
  TnxErrorCode code = 0;
  std::string message;
  EnxBaseException::GetThreadError(code, message);
  EXPECT_EQ(code, 10050);
  nxFreeServerObject(set.Session);
}

// What a notification leaves for after the walk runs once every extender
// has been told and the object's extender padlock is let go; outside a walk
// it runs at once.
TEST_F(ServerEngine, ActionsLeftForAfterTheWalkRunWhenItEnds) {
  TCursorHooks hooks;
  TSessionSet set(*Engine, &hooks);
  std::vector<std::string> log;
  auto* first = TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, set.Cursor, "a", &log);
  TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, set.Cursor, "b", &log);
  bool left = false;
  first->OnNotify = [&](uint8_t, bool before, TnxExtenderArgs) {
    // One RecordGet notifies before and after its work, so the flag limits this to one action,
    // left during the first walk.
    if (before && !left) {
      left = true;
      nxAfterExtenderWalks([&] { log.push_back("after"); });
    }
    return TnxResult{0};
  };
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  // Extender b is told although a has already left its action, and the action follows as the third
  // entry. The notices after the work come later still, so the log may be longer than three.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "a:32b:3");
  EXPECT_EQ(log[1], "b:32b:3");
  EXPECT_EQ(log[2], "after");
  first->OnNotify = nullptr;
  bool ran = false;
  nxAfterExtenderWalks([&] { ran = true; });
  EXPECT_TRUE(ran);
  nxFreeServerObject(set.Session);
}

TEST_F(ServerEngine, ExtendersHearInAttachOrderAndCloseInIt) {
  TSessionSet set(*Engine);
  std::vector<std::string> log, parentLog;
  for (const char* name : {"e1", "e2", "e3"})
    TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, set.Cursor, name, &log);
  // An extender made with an owner is counted by it and goes with FreeExtenders, while those made
  // with nullptr stay until their object is freed.
  TnxEngineExtenderOwner owner;
  TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, set.Database, "db", &parentLog);
  EXPECT_EQ(owner.ExtenderCount(), 1);
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  nxFreeServerObject(set.Cursor);
  // Each walk goes through the extenders in the order they were attached: three notices before the
  // work, three after it, three as the cursor is freed, and then the three closings, again from e1
  // to e3.
  EXPECT_EQ(log, (std::vector<std::string>{"e1:32b:3", "e2:32b:3", "e3:32b:3", "e1:32a:3",
                                           "e2:32a:3", "e3:32a:3", "e1:1b:0", "e2:1b:0",
                                           "e3:1b:0", "e1:closing", "e2:closing",
                                           "e3:closing"}));
  // The extender on the database hears that its child is being freed but nothing of the child's
  // RecordGet.
  EXPECT_EQ(parentLog, std::vector<std::string>{"db:3b:1"});
  owner.FreeExtenders();
  EXPECT_FALSE(set.Database->HasExtenders());
  nxFreeServerObject(set.Session);
}

class TDeafExtender : public TRecordingExtender {
public:
  using TRecordingExtender::TRecordingExtender;
  // Keeps the extender out of the notices about child objects; the test below shows that it still
  // gets those of its own object.
  bool HearsChildren() const override { return false; }
};

TEST_F(ServerEngine, ChildrenAreToldOnlyToExtendersThatHearThem) {
  TSessionSet set(*Engine);
  std::vector<std::string> deafLog, log;
  TnxBaseEngineExtender::Create<TDeafExtender>(nullptr, set.Database, "deaf", &deafLog);
  // ChildrenHeard answers for all extenders of the object together: one deaf extender leaves it
  // false, and one that hears makes it true.
  EXPECT_FALSE(set.Database->ChildrenHeard());
  auto* hearing =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, set.Database, "db", &log);
  EXPECT_TRUE(set.Database->ChildrenHeard());
  auto cursor = [&] {
    TnxAbstractCursor* opened = nullptr;
    ASSERT_EQ(set.Database->TableOpen(opened, "U", "", 2, 1, 0, false), 0);
    nxFreeServerObject(opened);
  };
  cursor();
  EXPECT_EQ(log, (std::vector<std::string>{"db:2a:1", "db:3b:1"}));
  EXPECT_TRUE(deafLog.empty());
  // With the hearing extender gone the answer must fall back to false although the deaf one is
  // still attached, so the value has to follow every attach and detach.
  TnxBaseEngineExtender::Free(hearing);
  EXPECT_FALSE(set.Database->ChildrenHeard());
  EXPECT_TRUE(set.Database->HasExtenders());
  cursor();
  nxFreeServerObject(set.Cursor);
  // Still the two entries of the first cursor: the second open and the two frees since then went
  // to nobody who hears children.
  EXPECT_EQ(log.size(), 2u);
  EXPECT_TRUE(deafLog.empty());
  // Its own object's notices it still hears.
  nxFreeServerObject(set.Session);
  EXPECT_NE(std::find(deafLog.begin(), deafLog.end(), "deaf:1b:0"), deafLog.end());
}

// One way of freeing an extender in the middle of a notification walk, with the full log expected
// from one RecordGet.
struct TDetachCase {
  const char* Name;
  int Detacher;  // index of the extender whose Notify frees
  int Detached;  // index of the extender it frees
  std::vector<std::string> Log;
};

class DetachingExtender : public ServerEngine, public ::testing::WithParamInterface<TDetachCase> {
};

TEST_P(DetachingExtender, NotificationWalkGoesOn) {
  const TDetachCase& c = GetParam();
  TSessionSet set(*Engine);
  std::vector<std::string> log;
  std::vector<TRecordingExtender*> extenders;
  for (const char* name : {"e0", "e1", "e2"})
    extenders.push_back(
        TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, set.Cursor, name, &log));
  TRecordingExtender* victim = extenders[c.Detached];
  // Runs at each notice to the detacher, but the exchange hands over the victim once and nullptr
  // afterwards, so the extender is freed a single time.
  extenders[c.Detacher]->OnNotify = [&](uint8_t, bool, TnxExtenderArgs) {
    TnxBaseEngineExtender::Free(std::exchange(victim, nullptr));
    return TnxResult{0};
  };
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  EXPECT_EQ(log, c.Log);
  nxFreeServerObject(set.Session);
}

// An entry is logged before OnNotify runs, so in Self e1 still shows its first notice and is
// missing only after the work. In Next e0 frees e1 before its turn, so e1 does not appear at all
// and the walk goes on with e2. In Last the walk ends on the extender that was just freed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetachingExtender,
    ::testing::Values(TDetachCase{"Self", 1, 1,
                                  {"e0:32b:3", "e1:32b:3", "e2:32b:3", "e0:32a:3", "e2:32a:3"}},
                      TDetachCase{"Next", 0, 1,
                                  {"e0:32b:3", "e2:32b:3", "e0:32a:3", "e2:32a:3"}},
                      TDetachCase{"Last", 2, 2,
                                  {"e0:32b:3", "e1:32b:3", "e2:32b:3", "e0:32a:3",
                                   "e1:32a:3"}}),
    [](const auto& info) { return info.param.Name; });

// ---------------------------------------------------------------- options

class OptionsChain : public ServerEngine {
protected:
  // Builds the chain session, context, database, with names that overlap on purpose: B is set on
  // session and context, C on context and database. A and D each exist at one level, so every
  // lookup shows which level answered.
  void SetUp() override {
    Session = nxCreateServerObject<TTestSession>(Engine.get(), 0, "", "", "");
    ASSERT_EQ(Session->TransContextOpen(Context, 0), 0);
    ASSERT_EQ(Session->DatabaseOpen(Database, "Path", "x", Context, 2, 1, 0), 0);
    ASSERT_EQ(Database->GetParent(), Context);
    for (auto [object, name, value] :
         {std::tuple<TnxExtendableServerObject*, const char*, const char*>{Session, "A", "s"},
          {Session, "B", "s"},
          {Context, "B", "c"},
          {Context, "C", "c"},
          {Database, "C", "d"},
          {Database, "D", "d"}})
      ASSERT_EQ(object->SetOption(name, value), 0);
  }
  void TearDown() override { nxFreeServerObject(Session); }

  TTestSession* Session = nullptr;
  TnxAbstractTransContext* Context = nullptr;
  TnxAbstractDatabase* Database = nullptr;
};

// The nearest level wins: C is found on the database itself, B on the context although the session
// has one too, and A only at the session. Names are matched without regard to case, as the
// lower-case b shows.
TEST_F(OptionsChain, GetOptionClimbsTheParents) {
  struct TCase {
    const char* Name;
    TnxResult Code;
    const char* Value;
  };
  for (const TCase& c : {TCase{"A", 0, "s"}, TCase{"b", 0, "c"}, TCase{"C", 0, "d"},
                         TCase{"D", 0, "d"}, TCase{"E", DBIERR_OBJNOTFOUND, ""}}) {
    std::string value = "stale";
    EXPECT_EQ(Database->GetOption(c.Name, value), c.Code) << c.Name;
    // The old text must be overwritten even when nothing is found, so a caller does not take a
    // leftover for the option's value.
    EXPECT_EQ(value, c.Value) << c.Name;
  }
  std::string value;
  EXPECT_EQ(Database->GetOwnOption("A", value), DBIERR_OBJNOTFOUND);
  EXPECT_EQ(value, "");
}

TEST_F(OptionsChain, RemovingAndEmptyValues) {
  // Removing works on the object's own options. A is visible from the database through its
  // parents, but it is not the database's to remove.
  EXPECT_EQ(Database->RemoveOption("A"), DBIERR_OBJNOTFOUND);
  EXPECT_EQ(Database->RemoveOption("d"), 0);
  std::string value;
  EXPECT_EQ(Database->GetOption("D", value), DBIERR_OBJNOTFOUND);
  // An empty value removes: the parent's shows through.
  EXPECT_EQ(Database->SetOption("C", ""), 0);
  EXPECT_EQ(Database->GetOption("C", value), 0);
  EXPECT_EQ(value, "c");
  TStringList own;
  EXPECT_EQ(Database->GetOwnOptions(own), 0);
  EXPECT_EQ(own.Count(), 0);
}

TEST_F(OptionsChain, GetAllOptionsListsANameOnce) {
  TStringList all;
  all.Add("stale=1");
  EXPECT_EQ(Database->GetAllOptions(all), 0);
  // The database's own C and D come first, then the context's B; the context's C is left out
  // because that name is already listed. The stale line is gone, as the list is refilled and not
  // added to. The session's options are not part of the expected text.
  EXPECT_EQ(all.Text(), "C=d\r\nD=d\r\nB=c\r\n");
}

// Refresh returns true when it had to read the option again and false when the kept value still
// holds. Both Code and Value are kept, so a missing option is remembered just like a found one.
TEST_F(OptionsChain, AKeptOptionIsReadAgainAfterAnyChangeOnItsWay) {
  TnxKeptOption kept;
  ASSERT_TRUE(kept.Refresh(*Database, "B"));
  EXPECT_EQ(kept.Value, "c");
  EXPECT_FALSE(kept.Refresh(*Database, "B"));
  struct TCase {
    const char* Step;
    std::function<void()> Change;
    TnxResult Code;
    const char* Value;
  };
  // The steps build on each other and must keep this order. Setting Z on the session also counts
  // as a change, though it does not touch B: the option is read again and gives the same c2, since
  // the check is for any change on the way and not for the one name.
  const TCase cases[] = {
      {"the context's value changes", [&] { Context->SetOption("B", "c2"); }, 0, "c2"},
      {"the database sets its own", [&] { Database->SetOption("B", "d"); }, 0, "d"},
      {"the database's own goes", [&] { Database->RemoveOption("B"); }, 0, "c2"},
      {"another name changes far up", [&] { Session->SetOption("Z", "1"); }, 0, "c2"},
      {"the context goes: the database reads through a context of its own",
       [&] { nxFreeServerObject(std::exchange(Context, nullptr)); }, 0, "s"},
      {"the session's goes", [&] { Session->RemoveOption("B"); }, DBIERR_OBJNOTFOUND, ""},
  };
  // The second Refresh after each step returns false, which shows that one reading is enough to
  // catch up with the change.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Step);
    c.Change();
    EXPECT_TRUE(kept.Refresh(*Database, "B"));
    EXPECT_EQ(kept.Code, c.Code);
    EXPECT_EQ(kept.Value, c.Value);
    EXPECT_FALSE(kept.Refresh(*Database, "B"));
  }
}

// --------------------------------------------------------------- handles

TEST_F(ServerEngine, VerifyObjectLooksHandlesUp) {
  TSessionSet set(*Engine), other(*Engine);
  TnxAbstractCursor* found = nullptr;
  EXPECT_EQ(TnxAbstractServerObject::VerifyObject(set.Session, set.Cursor, found), 0);
  EXPECT_EQ(found, set.Cursor);
  TnxAbstractSession* session = nullptr;
  EXPECT_EQ(TnxAbstractSession::VerifySession(set.Session, session), 0);
  EXPECT_EQ(session, set.Session);

  int onStack = 0;
  // Registers an int on the stack as a live object, so the lookup finds the address and must still
  // refuse it for its type.
  TnxLiveObjectEntry foreign(&onStack, typeid(int));
  TnxAbstractCursor* freed = other.Cursor;
  nxFreeServerObject(other.Cursor);
  // Every pointer here has to be refused by looking its address up, without reading through it:
  // one belongs to a freed cursor and one is no object's address at all.
  const void* refused[] = {set.Database,  // another class
                           other.Database,  // another session's
                           freed,
                           &onStack,  // live, but not a server object
                           reinterpret_cast<const void*>(uintptr_t{0x10}),
                           nullptr};
  for (const void* pointer : refused) {
    // Set to a valid cursor each time, so the check for nullptr proves that a refusal clears the
    // result.
    found = set.Cursor;
    EXPECT_EQ(TnxAbstractServerObject::VerifyObject(set.Session, pointer, found),
              DBIERR_INVALIDHNDL);
    EXPECT_EQ(found, nullptr);
  }
  TnxAbstractCursor* otherCursor = nullptr;
  EXPECT_EQ(TnxAbstractServerObject::VerifyObject(set.Session, set.Cursor, otherCursor), 0);
  // The same live cursor is good under its own session and refused under another, so a handle
  // counts only together with the session it came from.
  EXPECT_EQ(TnxAbstractServerObject::VerifyObject(other.Session, set.Cursor, otherCursor),
            DBIERR_INVALIDHNDL);

  // A destroying object is no longer a valid handle.
  TnxResult whileDestroying = -1;
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, set.Cursor, "e", nullptr);
  TTestCursor* dying = set.Cursor;
  // Asks from inside the notice of destruction, when the object still exists in memory, so the
  // refusal must come from its state and not from its absence.
  extender->OnNotify = [&](uint8_t action, bool, TnxExtenderArgs) {
    if (action == nxeaDestroying)
      whileDestroying = TnxAbstractServerObject::VerifyObject(set.Session, dying, found);
    return TnxResult{0};
  };
  nxFreeServerObject(set.Cursor);
  EXPECT_EQ(whileDestroying, DBIERR_INVALIDHNDL);
  nxFreeServerObject(set.Session);
  nxFreeServerObject(other.Session);
}

// ------------------------------------------------------------ child lists

class ChildListFree : public ServerEngine {
protected:
  // A cursor of the set's database that runs OnDestroying as it is freed
  // (unlinked then, unless it stays linked in its free) and counts its frees.
  TTestCursor* OpenCursor(std::function<void()> onDestroying, std::atomic<int>& frees) {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(Set.Database->TableOpen(cursor, "T", "", 2, 1, 0, false), 0);
    auto* extender =
        TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, cursor, "e", nullptr);
    // Holds the counter by reference and the callback by value: the counter has to outlive the
    // cursor, the callback need not. Frees are counted before the callback runs, so a callback
    // that blocks leaves its free already counted.
    extender->OnNotify = [&frees, onDestroying = std::move(onDestroying)](uint8_t action, bool,
                                                                         TnxExtenderArgs) {
      if (action == nxeaDestroying) {
        ++frees;
        if (onDestroying) onDestroying();
      }
      return TnxResult{0};
    };
    return static_cast<TTestCursor*>(cursor);
  }

  TSessionSet Set{*Engine};
};

TEST_F(ChildListFree, FreesEachItemWithTheListPadlockFree) {
  // Another thread's free of an item of this list (a close request from a
  // thread holding what this free waits for) must not wait for the list.
  std::atomic<int> frees{0};
  int tried = 0, taken = 0;
  // The question is whether somebody else could take the list's padlock at this moment, so it is
  // asked from a second thread with a try that does not block. The join makes the answer belong to
  // the middle of the free.
  auto tryFromAnotherThread = [&] {
    ++tried;
    std::thread other([&] {
      TnxPadlock& padlock = Set.Database->Cursors().Padlock();
      if (!padlock.TryLock()) return;
      ++taken;
      padlock.Unlock();
    });
    other.join();
  };
  OpenCursor(tryFromAnotherThread, frees);
  OpenCursor(tryFromAnotherThread, frees);
  Set.Database->Cursors().FreeAll();
  // Two and not three: the set's own cursor is in the list as well, but has no callback.
  EXPECT_EQ(tried, 2);
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(frees.load(), 2);
  EXPECT_TRUE(Set.Database->Cursors().Empty());
  EXPECT_EQ(Engine->LiveCount(nxokCursor), 0);
  nxFreeServerObject(Set.Session);
}

TEST_F(ChildListFree, WaitsForAnItemAnotherThreadFreesAndFreesItOnce) {
  // Takes the set's own cursor out of the list, so only the two cursors opened below take part.
  nxFreeServerObject(std::exchange(Set.Cursor, nullptr));
  std::atomic<int> olderFrees{0}, newerFrees{0};
  TLatch olderInside, goOn;
  TTestCursor* older = OpenCursor(
      [&] {
        olderInside.Open();
        goOn.Wait();
      },
      olderFrees);
  // Lets the other thread finish only once FreeAll has passed the older
  // cursor by.
  OpenCursor([&] { goOn.Open(); }, newerFrees);
  std::thread other([&] { nxFreeServerObject(older); });
  olderInside.Wait();
  // The older cursor is parked in the other thread's free until the newer one is freed. Waiting
  // for it on meeting it would therefore hang, so FreeAll must pass it by, free the newer one and
  // only then wait.
  Set.Database->Cursors().FreeAll();
  EXPECT_TRUE(Set.Database->Cursors().Empty());
  other.join();
  EXPECT_EQ(olderFrees.load(), 1);
  EXPECT_EQ(newerFrees.load(), 1);
  EXPECT_EQ(Engine->LiveCount(nxokCursor), 0);
  nxFreeServerObject(Set.Session);
}

TEST_F(ChildListFree, LeavesAnItemThisThreadIsFreeingToIt) {
  // The outer free goes on once the inner FreeAll has freed the others,
  // whether the outer item is still linked, unlinked as its free began,
  // or unlinked and in its destructor (which still reaches the list).
  struct TCase {
    const char* Name;
    bool StaysLinked, InDestructor;
    int32_t LeftInside;
  };
  // LeftInside is the list's count seen right after the inner FreeAll: 1 when the outer cursor is
  // still linked, 0 when it has already been taken off.
  for (const TCase& c : {TCase{"while still linked", true, false, 1},
                         TCase{"unlinked as its free began", false, false, 0},
                         TCase{"from the destructor", false, true, 0}}) {
    SCOPED_TRACE(c.Name);
    std::atomic<int> outerFrees{0}, otherFrees{0};
    int32_t leftInside = -1;
    // Runs inside the free of the outer cursor, on the same thread. Waiting for that free to end
    // would be waiting for itself, so FreeAll has to return with it unfinished.
    auto freeAll = [&] {
      Set.Database->Cursors().FreeAll();
      leftInside = Set.Database->Cursors().Count();
    };
    TTestCursor* outer =
        OpenCursor(c.InDestructor ? std::function<void()>() : freeAll, outerFrees);
    outer->StaysLinkedInItsFree = c.StaysLinked;
    if (c.InDestructor) outer->OnDestroyed = freeAll;
    OpenCursor(nullptr, otherFrees);
    nxFreeServerObject(outer);
    EXPECT_EQ(leftInside, c.LeftInside);
    EXPECT_EQ(outerFrees.load(), 1);
    EXPECT_EQ(otherFrees.load(), 1);
    EXPECT_TRUE(Set.Database->Cursors().Empty());
  }
  nxFreeServerObject(Set.Session);
}

// The wait hooks below are lambdas without captures, so they reach their latch through this
// pointer. It must point to a living latch whenever a wait can start while such a hook is set.
TLatch* gReleaseOnWait = nullptr;

TEST_F(ChildListFree, ReturnsOnlyOnceAnotherThreadsFreeHasLeftTheList) {
  // Its caller deletes the owner next, so a free by another thread must
  // have ended: also past the unlink, its destructor reaches the list. That
  // thread is let go as FreeAll starts to wait for it, and looks whether
  // FreeAll has returned.
  nxFreeServerObject(std::exchange(Set.Cursor, nullptr));
  nxSetChildListWaitHook([](TnxChildList&) { gReleaseOnWait->Open(); });
  for (const bool inDestructor : {false, true}) {
    SCOPED_TRACE(inDestructor ? "held in its destructor, unlinked" : "held while still linked");
    std::atomic<int> heldFrees{0}, olderFrees{0};
    std::atomic<bool> freeAllReturned{false};
    // This and the -1 below are values the checks reject, so the test also fails if the holding
    // callback does not run.
    bool returnedAtRelease = true;
    int olderFreesAtRelease = -1;
    TLatch held, release;
    gReleaseOnWait = &release;
    // Parks the other thread's free, either in its notice or in the destructor, and looks around
    // as soon as it is let go. FreeAll cannot have returned by then unless it failed to wait, and
    // the older cursor must already be freed.
    auto hold = [&] {
      held.Open();
      release.Wait();
      returnedAtRelease = freeAllReturned.load();
      olderFreesAtRelease = olderFrees.load();
    };
    OpenCursor(nullptr, olderFrees);
    TTestCursor* cursor = OpenCursor(inDestructor ? std::function<void()>() : hold, heldFrees);
    if (inDestructor) cursor->OnDestroyed = hold;
    // This thread's free is the one that has to end. FreeAll starts only when the held latch shows
    // that it is under way.
    std::thread other([&] { nxFreeServerObject(cursor); });
    held.Wait();
    Set.Database->Cursors().FreeAll();
    freeAllReturned = true;
    release.Open();  // when FreeAll did not wait
    other.join();
    EXPECT_FALSE(returnedAtRelease);
    EXPECT_EQ(olderFreesAtRelease, 1);  // the held one passed by, not waited for first
    EXPECT_EQ(heldFrees.load(), 1);
    EXPECT_EQ(olderFrees.load(), 1);
    EXPECT_TRUE(Set.Database->Cursors().Empty());
  }
  nxSetChildListWaitHook(nullptr);
  EXPECT_EQ(Engine->LiveCount(nxokCursor), 0);
  nxFreeServerObject(Set.Session);
}

// A session whose delete was handed to the thread still inside it: that
// thread's clean-up and delete tell the engine's listeners and count off its
// objects, so the engine's stop or free waits for them. The thread inside is
// let go as the engine starts to wait for it.
struct TDeferredDeleteCase {
  // One way for the engine to end while a session's delete waits for the thread inside: stopped or
  // freed, with the session freed beforehand by another thread or by the engine's end itself.
  const char* Name;
  bool Started;            // the engine
  bool SessionFreedFirst;  // by another thread, before the engine's end
  bool EngineFreed;        // else stopped
  // Objects the listener hears of as destroyed: none once it heard the
  // engine is going (an engine never started frees its sessions after).
  int32_t Told;
};

class DeferredSessionDelete : public ServerEngine,
                              public ::testing::WithParamInterface<TDeferredDeleteCase> {};

TEST_P(DeferredSessionDelete, EngineEndsOnlyOnceTheThreadInsideHasFreedIt) {
  const TDeferredDeleteCase& c = GetParam();
  TWaitableClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  TnxEnginePtr engine = MakeEngine();
  auto listener = nxCreateComponent<TListenerComponent>();
  engine->LinkComponent(listener.get());
  listener->Open();
  if (c.Started) engine->Open();
  THeldCall call(*engine);
  gReleaseOnWait = &call.Release;
  nxSetChildListWaitHook([](TnxChildList&) { gReleaseOnWait->Open(); });
  // Runs the given end on its own thread, waits until it is waiting on the clock and moves past
  // the 60000 ms a session's free allows. The delete is thereby handed to the thread still inside
  // the call.
  auto outliveTheWait = [&](std::function<void()> end) {
    std::thread ender(std::move(end));
    clock.AwaitWaiters(1);
    clock.Advance(60000);
    ender.join();
  };
  if (c.SessionFreedFirst) outliveTheWait([&] { nxFreeServerObject(call.Set.Session); });
  EXPECT_FALSE(call.SessionGone);
  bool goneAtEnd = false, cursorGoneAtEnd = false;
  int32_t toldAtEnd = -1;
  // The flags are copied on the same thread as soon as the engine's end returns. Read after Finish
  // they would be true even if the engine had not waited.
  auto end = [&] {
    if (c.EngineFreed)
      engine.reset();
    else
      engine->Close();
    goneAtEnd = call.SessionGone;
    cursorGoneAtEnd = call.CursorGone;
    toldAtEnd = listener->Destroyed;
  };
  // When the session was freed first its 60000 ms are already used up, so the end meets only the
  // wait for the handed delete, which the hook resolves, and can run on this thread. Otherwise the
  // clock has to be moved for it.
  if (c.SessionFreedFirst)
    end();
  else
    outliveTheWait(end);
  call.Finish();  // opens the latch when the end did not wait
  EXPECT_EQ(call.Inner, 0);
  EXPECT_TRUE(goneAtEnd);
  EXPECT_TRUE(cursorGoneAtEnd);
  EXPECT_EQ(toldAtEnd, c.Told);
  EXPECT_EQ(listener->Destroyed, c.Told);
  // Empty when the engine was freed, in which case there is nothing left to ask or unlink.
  if (engine) {
    for (int kind = 0; kind < nxokNone; ++kind)
      EXPECT_EQ(engine->LiveCount(TnxServerObjectKind(kind)), 0) << kind;
    EXPECT_TRUE(engine->Sessions().Empty());
    engine->UnlinkComponent(listener.get());
  }
  nxSetChildListWaitHook(nullptr);
  nxSetEngineClock(previous);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredSessionDelete,
    // Told 4: the session, its database, the database's own context, the cursor.
    ::testing::Values(TDeferredDeleteCase{"Stopped", true, false, false, 4},
                      TDeferredDeleteCase{"Freed", true, false, true, 4},
                      TDeferredDeleteCase{"SessionFreedThenStopped", true, true, false, 4},
                      TDeferredDeleteCase{"SessionFreedThenFreedUnstarted", false, true, true, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// The engine's stop from a thread that still works in one of its sessions
// would free what that thread returns into: refused, whether the thread is
// inside a call or runs the session's clean-up that a Terminate on it took
// over (which would otherwise wait for itself).
class StopFromInsideASession : public ServerEngine, public ::testing::WithParamInterface<bool> {};

TEST_P(StopFromInsideASession, IsRefusedAndLeavesTheEngineStarted) {
  const bool inCleanup = GetParam();
  Engine->Open();
  TCursorHooks hooks;
  bool sessionGone = false;
  TnxErrorCode refused = 0;
  TnxStateComponentState stateInside = nxssInactive;
  // The exception is caught here, inside the call, so that the work itself still answers 0. The
  // state is read straight after it, to see that the refused stop did not leave the engine half
  // stopped.
  auto stop = [&] {
    try {
      Engine->Close();
    } catch (const EnxBaseException& e) {
      refused = e.ErrorCode();
    }
    stateInside = Engine->State();
  };
  hooks.Work = [&] {
    stop();
    return TnxResult{0};
  };
  TSessionSet set(*Engine, &hooks, &sessionGone);
  if (inCleanup) {
    // Runs as the clean-up destroys the cursor. With nobody inside, that clean-up belongs to the
    // thread that calls Terminate, which is then the thread asking for the stop.
    set.Cursor->OnDestroyed = stop;
    std::thread([&] { set.Session->Terminate(true, false); }).join();
  } else {
    EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  }
  EXPECT_EQ(refused, nxeObjectInUse);
  EXPECT_EQ(stateInside, nxssStarted);
  // In the clean-up case the session's contents are gone, yet the session itself stays for the
  // engine's next stop. That one comes from outside and is carried out.
  EXPECT_FALSE(sessionGone);
  Engine->Close();
  EXPECT_TRUE(sessionGone);
  EXPECT_EQ(Engine->LiveCount(nxokSession), 0);
}

INSTANTIATE_TEST_SUITE_P(CallAndCleanup, StopFromInsideASession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cleanup" : "Call"; });

TEST_F(ServerEngine, FreeFromInsideASessionCallDeletesTheEngineAsTheCallLeaves) {
  // The session's clean-up and delete, run as the call leaves, still count
  // off and tell listeners on the engine: it goes after them.
  TnxEnginePtr engine = MakeEngine();
  engine->Open();
  TCursorHooks hooks;
  bool sessionGone = false, cursorGone = false, goneInside = true;
  hooks.Destroyed = &cursorGone;
  hooks.Work = [&] {
    // The last use of this pointer inside the running call. The sessions and cursors must outlive
    // it, since the call still returns through them, and goneInside starts as true so that a work
    // that did not run fails the check.
    engine.reset();
    goneInside = sessionGone || cursorGone;
    return TnxResult{0};
  };
  TSessionSet set(*engine, &hooks, &sessionGone);
  // The call keeps its own answer, and its leaving frees the session with its cursor. The test has
  // no free at the end because there is nothing left to free.
  EXPECT_EQ(set.Cursor->RecordGet(0, nullptr), 0);
  EXPECT_FALSE(goneInside);
  EXPECT_TRUE(sessionGone);
  EXPECT_TRUE(cursorGone);
}

TEST_F(ServerEngine, StopGoesOnPastTheBoundWithoutACallThatNeverLeaves) {
  // The call neither looks at its cancellation nor leaves while the stop
  // runs: the stop waits for the delete handed to it as long as the
  // session's free waited for the call, then gives up on it and goes on.
  TWaitableClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  Engine->Open();
  THeldCall call(*Engine);
  // Separates the two waits of the stop: it opens when the stop starts to wait for the list, after
  // the session's free has run out.
  TLatch stopWaits;
  gReleaseOnWait = &stopWaits;
  nxSetChildListWaitHook([](TnxChildList&) { gReleaseOnWait->Open(); });
  std::thread stopper([&] { Engine->Close(); });
  clock.AwaitWaiters(1);
  clock.Advance(TnxSimpleLock::CleanupWaitMs);  // the session's free hands its delete over
  // Without this the next AwaitWaiters could still count the first wait, and the second advance
  // would come before the second wait began.
  stopWaits.Wait();
  clock.AwaitWaiters(1);
  // The second bound is as long as the first, so the stop takes twice CleanupWaitMs in all before
  // it gives up on the call.
  clock.Advance(TnxSimpleLock::CleanupWaitMs);
  stopper.join();
  EXPECT_FALSE(call.SessionGone);
  EXPECT_TRUE(Engine->Sessions().Empty());
  nxSetChildListWaitHook(nullptr);
  // Its end, long after, is still known to the list: what it uses stays.
  EXPECT_TRUE(Engine->Sessions().HandedFreesPending());
  // Letting the call go runs the delete it was handed, with the engine already stopped. Afterwards
  // no handed free is pending and every live count is back at 0.
  call.Finish();
  EXPECT_FALSE(Engine->Sessions().HandedFreesPending());
  EXPECT_EQ(call.Inner, 0);
  EXPECT_TRUE(call.SessionGone);
  EXPECT_TRUE(call.CursorGone);
  for (int kind = 0; kind < nxokNone; ++kind)
    EXPECT_EQ(Engine->LiveCount(TnxServerObjectKind(kind)), 0) << kind;
  nxSetEngineClock(previous);
}

TEST_F(ServerEngine, StopByTheThreadThatLeftWaitsForTheCleanupTakenOverFromIt) {
  // The delete was handed over while this thread was inside; as it left, a
  // Terminate from another thread found the count at 0 and took the
  // clean-up, and with it the delete. The stop on the thread that left
  // waits for it; the clean-up is let go as the stop starts to wait.
  TWaitableClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  Engine->Open();
  TLatch entered, release, cleanupInside;
  TLatch letCleanupGo;
  gReleaseOnWait = &letCleanupGo;
  nxSetChildListWaitHook([](TnxChildList&) { gReleaseOnWait->Open(); });
  TCursorHooks hooks;
  bool sessionGone = false;
  hooks.Work = [&] {
    entered.Open();
    release.Wait();
    return TnxResult{0};
  };
  TSessionSet set(*Engine, &hooks, &sessionGone);
  // Holds the clean-up in the middle, with the session not yet deleted, until the stop starts to
  // wait. A stop that did not wait would return while the session is still there.
  set.Cursor->OnDestroyed = [&] {
    cleanupInside.Open();
    letCleanupGo.Wait();
  };
  std::thread terminator;
  bool fired = false;
  // On its first leave the inside thread starts the terminator and goes on only when the clean-up
  // has begun elsewhere. When RecordGet returns, the delete is thus in the terminator's hands and
  // no longer in this thread's.
  set.Session->SessionLock()->OnLeaving = [&] {
    if (std::exchange(fired, true)) return;
    terminator = std::thread([&] { set.Session->Terminate(true, false); });
    cleanupInside.Wait();
  };
  bool goneAtStop = false;
  std::thread inside([&] {
    set.Cursor->RecordGet(0, nullptr);
    Engine->Close();
    // Read on the stopping thread directly after Close, so it shows whether the stop itself waited
    // for the delete.
    goneAtStop = sessionGone;
  });
  entered.Wait();
  std::thread destroyer([&] { nxFreeServerObject(set.Session); });
  clock.AwaitWaiters(1);
  clock.Advance(TnxSimpleLock::CleanupWaitMs);  // handed to the thread inside
  destroyer.join();
  // The call may leave only after the destroyer has given up and handed its delete over; released
  // earlier, the destroyer would delete the session itself.
  release.Open();
  inside.join();
  letCleanupGo.Open();  // when the stop did not wait
  // The thread object was filled in on the inside thread, so that one is joined first and the
  // terminator can then be joined from here.
  terminator.join();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(goneAtStop);
  EXPECT_TRUE(sessionGone);
  EXPECT_EQ(Engine->LiveCount(nxokSession), 0);
  nxSetChildListWaitHook(nullptr);
  nxSetEngineClock(previous);
}

TEST(ChildListHandOver, AFreeEndingAfterItsListTouchesNothingOfIt) {
  // An engine freed from inside a session call: the session's delete,
  // handed to that call, ends after the engine's list of sessions.
  auto* lock = new TnxSimpleLock;
  // Keeps a reference of the test's own, so that the lock is still there when the handed free
  // ends; it is given back as the last step.
  lock->AddRef();
  auto list = std::make_unique<TnxChildList>(nxOwnerLinks);
  std::unique_ptr<TnxChildList::TFreeInProgress> handed;
  {
    TnxChildList::TFreeInProgress free(list.get());
    // The free passes from the scoped object to one that outlives the scope, so leaving the block
    // does not end it.
    handed = free.HandOver(*lock);
  }
  ASSERT_TRUE(handed);
  // The list goes first and the free ends after it. In this order the ending free must not reach
  // for the list any more.
  list.reset();
  handed.reset();
  lock->Release();
}

// ------------------------------------------------------- sessions and contexts

TEST_F(ServerEngine, DyingSharedContextRollsBackAndRehomesItsDatabases) {
  auto* session = nxCreateServerObject<TTestSession>(Engine.get(), 0, "", "", "");
  TnxAbstractTransContext* shared = nullptr;
  ASSERT_EQ(session->TransContextOpen(shared, 0), 0);
  TnxAbstractDatabase *db1 = nullptr, *db2 = nullptr;
  ASSERT_EQ(session->DatabaseOpen(db1, "Path", "x", shared, 2, 1, 0), 0);
  ASSERT_EQ(session->DatabaseOpen(db2, "Path", "x", shared, 2, 1, 0), 0);
  // A database opened on a given context has none of its own, so both share the one that is
  // counted below.
  EXPECT_EQ(db1->OwnTransContext(), nullptr);
  EXPECT_EQ(Engine->LiveCount(nxokTransContext), 1);
  ASSERT_EQ(db1->TransactionStart(false, false), 0);
  int32_t level = -1;
  // The transaction was started through the first database and is seen through the second. The
  // outermost transaction has level 0, so an idle context cannot answer with a level and gives an
  // error code.
  EXPECT_EQ(db2->GetTransactionLevel(level), 0);
  EXPECT_EQ(level, 0);
  // The total runs over the whole program, so only its growth from here on can be checked.
  const int32_t rollbacks = TTestTransContext::TotalRollbacks.load();
  nxFreeServerObject(shared);
  EXPECT_GE(TTestTransContext::TotalRollbacks.load(), rollbacks + 1);
  for (TnxAbstractDatabase* db : {db1, db2}) {
    ASSERT_NE(db->TransContext(), nullptr);
    // Each database gets a context of its own in place of the shared one and hangs below it. The
    // context count goes from 1 to 2, and a database freed later takes its own context with it.
    EXPECT_EQ(db->TransContext(), db->OwnTransContext());
    EXPECT_EQ(db->GetParent(), db->TransContext());
    EXPECT_EQ(db->GetTransactionLevel(level), 10257);  // the fresh context is idle
  }
  EXPECT_NE(db1->TransContext(), db2->TransContext());
  EXPECT_EQ(Engine->LiveCount(nxokTransContext), 2);
  nxFreeServerObject(db1);
  EXPECT_EQ(Engine->LiveCount(nxokTransContext), 1);
  nxFreeServerObject(session);
  EXPECT_EQ(Engine->LiveCount(nxokTransContext), 0);
  EXPECT_EQ(Engine->LiveCount(nxokDatabase), 0);
}

TEST_F(ServerEngine, ContextIsRolledBackAsItCloses) {
  auto* session = nxCreateServerObject<TTestSession>(Engine.get(), 0, "", "", "");
  TnxAbstractTransContext* context = nullptr;
  ASSERT_EQ(session->TransContextOpen(context, 0), 0);
  auto* ctx = static_cast<TTestTransContext*>(context);
  ASSERT_EQ(ctx->TransactionStart(false, false), 0);
  // Close itself rolls the open transaction back once and leaves the context closed; the session's
  // free afterwards only removes the object.
  EXPECT_EQ(ctx->Close(), 0);
  EXPECT_TRUE(ctx->Closed());
  EXPECT_EQ(ctx->RollbackAllCalls, 1);
  EXPECT_EQ(ctx->Level, 0);
  nxFreeServerObject(session);
}

TEST_F(ServerEngine, SessionInfoLines) {
  const TDateTime since = EncodeDate(2026, 12, 13) + EncodeTime(0, 1, 2, 0);
  const std::string sinceText = DateTimeToStr(since);
  auto* named = nxCreateServerObject<TTestSession>(Engine.get(), 0, "pilot", "s3cret!", "desk");
  auto* anonymous = nxCreateServerObject<TTestSession>(Engine.get(), 0, "", "", "");
  EXPECT_NE(named->SessionID(), anonymous->SessionID());
  struct TCase {
    TTestSession* Session;
    std::vector<std::string> Lines;
  };
  // Builds the first line from the session's own number, which differs between sessions, and from
  // the connect time that the loop fixes for the comparison.
  const auto first = [&](TTestSession* s) {
    return nxErrorKeyValue("Session.ID", std::to_string(s->SessionID())) +
           "Connected since: " + sinceText + nxErrorKeyValue("Session.ConnectedSince", sinceText);
  };
  for (const TCase& c :
       {TCase{named,
              {first(named),
               "Username: pilot [not authenticated]" + nxErrorKeyValue("Session.UserName", "pilot") +
                   nxErrorKeyValue("Session.Authenticated", "0"),
               "Connected from: desk"}},
        TCase{anonymous, {first(anonymous), "anonymous User" +
                                                nxErrorKeyValue("Session.UserName", "")}}}) {
    c.Session->SetConnectTimeForTest(since);
    TStringList lines;
    EXPECT_EQ(c.Session->GetSessionInfo(lines), 0);
    ASSERT_EQ(lines.Count(), static_cast<int32_t>(c.Lines.size()));
    for (int32_t i = 0; i < lines.Count(); ++i) {
      EXPECT_EQ(lines[i], c.Lines[i]);
      // The session keeps the password, as the check after the loop shows, but no line of the info
      // may contain it.
      EXPECT_EQ(lines[i].find("s3cret"), std::string::npos);
    }
  }
  EXPECT_EQ(named->PasswordForTest(), "s3cret!");
  nxFreeServerObject(named);
  nxFreeServerObject(anonymous);
}

TEST(ServerEngineNames, TemporaryNamePredicates) {
  struct TCase {
    const char* Name;
    bool InMemory, Global, Local;
  };
  // The number of leading signs decides, and text has to follow them: one is local, two are
  // global, three are in memory, four are none of these. The bare signs and the empty brackets
  // match nothing.
  for (const TCase& c : {TCase{"##Temp", false, true, false}, TCase{"###Temp", true, false, false},
                         TCase{"<Temp>", true, false, false}, TCase{"<T>", true, false, false},
                         TCase{"#Temp", false, false, true}, TCase{"#", false, false, false},
                         TCase{"##", false, false, false}, TCase{"###", false, false, false},
                         TCase{"####Temp", false, false, false}, TCase{"<>", false, false, false},
                         TCase{"Temp", false, false, false}, TCase{"", false, false, false}}) {
    EXPECT_EQ(nxIsInMemoryTableName(c.Name), c.InMemory) << c.Name;
    EXPECT_EQ(nxIsGlobalTempTableName(c.Name), c.Global) << c.Name;
    EXPECT_EQ(nxIsLocalTempTableName(c.Name), c.Local) << c.Name;
  }
}

TEST(ServerEngineNames, AliasNames) {
  struct TCase {
    const char* Name;
    bool EmptyIsUnknown;
    TnxErrorCode Code;
  };
  // The flag chooses only the code for an empty name, unknown database or invalid name. A leading
  // space is refused as an invalid name either way it is read, and a leading dollar sign is
  // accepted.
  for (const TCase& c : {TCase{"Logbook", false, 0}, TCase{"$Logbook", true, 0},
                         TCase{"", false, DBIERR_INVALIDALIASNAME},
                         TCase{"", true, DBIERR_UNKNOWNDB},
                         TCase{" Logbook", true, DBIERR_INVALIDALIASNAME}})
    EXPECT_EQ(nxValidateAliasName(c.Name, c.EmptyIsUnknown), c.Code) << c.Name;
}

// ----------------------------------------------------------------- cursor

class CursorFields : public ServerEngine {
protected:
  // The fields get the indices 0 to 3 in this order, and the tests below address them by number.
  // The cursor holds a plain pointer to the dictionary, which the fixture owns. InitRecord leaves
  // every field NULL.
  void SetUp() override {
    Dictionary = TnxDataDictionary::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("B", "", nxtBlob, 0, 0, false);
    fields.AddField("W", "", nxtBlobWideMemo, 0, 0, false);
    fields.AddField("M", "", nxtBlobMemo, 0, 0, false);
    fields.AddField("I", "", nxtInt32, 0, 0, false);
    Set = std::make_unique<TSessionSet>(*Engine, &Hooks);
    Set->Cursor->Dictionary = Dictionary.get();
    Record.assign(static_cast<size_t>(fields.GetRecordLength()), 0);
    fields.InitRecord(Record.data());
  }
  void TearDown() override { nxFreeServerObject(Set->Session); }

  // The record holds only the BLOB's number; the bytes are looked up under that number in the
  // hooks.
  void SetBlob(int32_t field, TnxBlobNr nr) {
    Dictionary->FieldsDescriptor().WriteFieldData(field, Record.data(), &nr);
  }

  std::unique_ptr<TnxDataDictionary> Dictionary;
  TCursorHooks Hooks;
  std::unique_ptr<TSessionSet> Set;
  std::vector<uint8_t> Record;
};

TEST_F(CursorFields, GetFieldValueReadsBlobsWholly) {
  struct TCase {
    const char* Name;
    int32_t Field;
    std::optional<std::vector<uint8_t>> Blob;  // none: the field is NULL
    Variant Expected;
    // The lengths asked for when reading, in order. An empty list means the value was settled
    // without reading any bytes.
    std::vector<uint32_t> Reads;
  };
  // Wide memos are read in whole UTF-16 units: 3 bytes are cut to 2 and give A, while 1 byte is
  // cut to 0, so nothing is read and the result is an empty string, not NULL. An empty plain BLOB
  // does read as NULL. A memo's 3 bytes become 3 wide characters, and other BLOBs become a byte
  // array counted from 1.
  const std::vector<TCase> cases = {
      {"null blob", 0, std::nullopt, Variant::Null(), {}},
      {"empty blob", 0, std::vector<uint8_t>{}, Variant::Null(), {}},
      {"wide memo of 2 bytes", 1, std::vector<uint8_t>{0x41, 0x00}, Variant(u"A"), {2}},
      {"wide memo of 3 bytes", 1, std::vector<uint8_t>{0x41, 0x00, 0x42}, Variant(u"A"), {2}},
      {"wide memo of 1 byte", 1, std::vector<uint8_t>{0x41}, Variant(u""), {}},
      {"memo", 2, std::vector<uint8_t>{'a', 'b', 'c'}, Variant(u"abc"), {3}},
      {"blob of 3 bytes", 0, std::vector<uint8_t>{1, 2, 3},
       Variant::FromBytes(std::vector<uint8_t>{1, 2, 3}, 1), {3}},
  };
  TnxBlobNr nr = 100;
  for (const TCase& c : cases) {
    // Sets every field back to NULL, so the BLOB number of the case before cannot be read by
    // mistake.
    Dictionary->FieldsDescriptor().InitRecord(Record.data());
    Hooks.ReadLengths.clear();
    if (c.Blob) {
      Hooks.Blobs[++nr] = *c.Blob;
      SetBlob(c.Field, nr);
    }
    Variant value;
    Set->Cursor->GetFieldValue(Record.data(), c.Field, value);
    EXPECT_EQ(value.VarType(), c.Expected.VarType()) << c.Name;
    if (c.Expected.IsByteArray()) {
      EXPECT_EQ(value.LowBound(), 1) << c.Name;
      EXPECT_EQ(value.HighBound(), 3) << c.Name;
      EXPECT_EQ(value.BytesRef(), c.Expected.BytesRef()) << c.Name;
    } else if (c.Expected.IsString()) {
      EXPECT_EQ(value.WideRef(), c.Expected.WideRef()) << c.Name;
    }
    EXPECT_EQ(Hooks.ReadLengths, c.Reads) << c.Name;
  }
}

TEST_F(CursorFields, OtherFieldsAndFailures) {
  TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
  fields.SetFieldValue(Record.data(), 3, Variant(int32_t{7}));
  Variant value;
  Set->Cursor->GetFieldValue(Record.data(), 3, value);
  EXPECT_EQ(value.AsInteger(), 7);
  SetBlob(0, 999);  // no such BLOB: its length cannot be read
  try {
    Set->Cursor->GetFieldValue(Record.data(), 0, value);
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_OBJNOTFOUND);
  }
  try {
    Set->Cursor->ForceImplicitTransactions();
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
}

TEST_F(CursorFields, EveryFieldKindReadsAsTheRecordConversionGivesIt) {
  struct TCase {
    const char* Name;
    TnxFieldType Type;
    int32_t Units;
    std::vector<uint8_t> Bytes;  // empty: the field is NULL
    Variant Expected;
  };
  // Bytes are stored low byte first: 00 80 is 0x8000, which is -32768 as int16. Unsigned 32-bit
  // values stay integers while they fit int32 and become doubles from 2^31 on, so 0x7FFFFFFF is an
  // integer and 0x80000000 is 2147483648.0. Currency is counted in ten-thousandths: 10 27 is
  // 0x2710, or 10000 raw, which is 1.
  const std::vector<TCase> cases = {
      {"boolean false", nxtBoolean, 0, {0}, Variant(false)},
      {"boolean of byte 2", nxtBoolean, 0, {2}, Variant(true)},
      {"byte", nxtByte, 0, {0xFF}, Variant(int32_t{255})},
      {"int8", nxtInt8, 0, {0xFF}, Variant(int32_t{-1})},
      {"int16", nxtInt16, 0, {0x00, 0x80}, Variant(int32_t{-32768})},
      {"word16", nxtWord16, 0, {0xFF, 0xFF}, Variant(int32_t{65535})},
      {"int32", nxtInt32, 0, {0xFE, 0xFF, 0xFF, 0xFF}, Variant(int32_t{-2})},
      {"word32 below 2^31", nxtWord32, 0, {0xFF, 0xFF, 0xFF, 0x7F}, Variant(int32_t{INT32_MAX})},
      {"word32 from 2^31", nxtWord32, 0, {0x00, 0x00, 0x00, 0x80}, Variant(2147483648.0)},
      {"autoinc", nxtAutoInc, 0, {0xFF, 0xFF, 0xFF, 0xFF}, Variant(4294967295.0)},
      {"int64", nxtInt64, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}, Variant(INT64_MIN)},
      {"double", nxtDouble, 0, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, Variant(-1.0)},
      {"null int32", nxtInt32, 0, {}, Variant::Null()},
      {"null double", nxtDouble, 0, {}, Variant::Null()},
      {"null boolean", nxtBoolean, 0, {}, Variant::Null()},
      {"null text", nxtNullString, 5, {}, Variant::Null()},
      {"text in 1252", nxtNullString, 5, {'a', 0xE9, 0, 0, 0, 0}, Variant(u"a\u00E9")},
      {"single", nxtSingle, 0, {0, 0, 0xC0, 0x3F}, Variant(1.5)},
      {"currency", nxtCurrency, 0, {0x10, 0x27, 0, 0, 0, 0, 0, 0}, Variant(Currency::FromRaw(10000))},
  };
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  // One field for each case in the same order, so the case index is also the field index below.
  for (const TCase& c : cases) fields.AddField(c.Name, "", c.Type, c.Units, 0, false);
  Set->Cursor->Dictionary = dictionary.get();
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  for (int32_t i = 0; i < int32_t(cases.size()); ++i)
    if (!cases[size_t(i)].Bytes.empty()) {
      std::vector<uint8_t> bytes = cases[size_t(i)].Bytes;
      // WriteFieldData gets a pointer without a length, so the copy is first filled up with zeros
      // to the field's full length.
      bytes.resize(size_t(fields.Field(i).fdLength()));
      fields.WriteFieldData(i, record.data(), bytes.data());
    }
  // One variant read in turn, as a client reads a row: each read replaces
  // whatever the one before left.
  Variant value(u"left from before");
  for (int32_t i = 0; i < int32_t(cases.size()); ++i) {
    const TCase& c = cases[size_t(i)];
    Set->Cursor->GetFieldValue(record.data(), i, value);
    EXPECT_TRUE(VarSameValue(value, c.Expected))
        << c.Name << ": " << VarTypeAsText(value.VarType());
    Variant general;
    // The cursor's reading is compared with the field's own general conversion as well as with the
    // expected value, so the two ways cannot drift apart.
    fields.Field(i).GetValueFromBuffer(fields.GetFieldDataAddress(i, record.data()), general);
    EXPECT_TRUE(VarSameValue(value, general)) << c.Name;
    // Without a record every field reads as NULL.
    Variant none(int32_t{1});
    Set->Cursor->GetFieldValue(nullptr, i, none);
    EXPECT_TRUE(none.IsNull()) << c.Name;
  }
  // The first index below the range and the first one above it; both must raise and not read
  // outside the record.
  for (const int32_t outside : {-1, int32_t(cases.size())}) {
    try {
      Set->Cursor->GetFieldValue(record.data(), outside, value);
      ADD_FAILURE() << "no exception for " << outside;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDDESCNUM);
    }
  }
  // The local dictionary goes at the end of this test while the cursor lives until TearDown, so
  // the cursor is pointed back at the fixture's own.
  Set->Cursor->Dictionary = Dictionary.get();
}

TEST_F(CursorFields, CursorAsFieldsSourceAndFilterWrappers) {
  InxFieldsSource& source = *Set->Cursor;
  EXPECT_EQ(source.FieldCount(), 4);
  EXPECT_EQ(source.GetFieldIndexByName("w"), 1);
  EXPECT_EQ(source.GetFieldIndexByName("none"), -1);
  EXPECT_EQ(source.GetCursor(), Set->Cursor);
  EXPECT_TRUE(source.CanReadBlobs());
  EXPECT_EQ(source.GetDataOffset(), 0);
  EXPECT_NE(source.GetFieldInterface(3), nullptr);
  uint16_t type = 0, units = 0;
  bool isNull = false;
  const uint8_t* data = nullptr;
  EXPECT_TRUE(source.GetFieldDataInfo(3, Record.data(), type, units, isNull, data));
  EXPECT_EQ(type, nxtInt32);
  EXPECT_TRUE(isNull);

  // Starts as a value other than nullptr, so that the refused filter at the end can be seen to
  // clear it.
  TnxFilterHandle filter = reinterpret_cast<TnxFilterHandle>(uintptr_t{1});
  EXPECT_EQ(Set->Cursor->AddSimpleExpressionFilter({}, filter), 0);
  EXPECT_EQ(Set->Cursor->AddCallbackFilter(1, nullptr, filter), 0);
  EXPECT_EQ(Set->Cursor->AddKeySimpleExpressionFilter({}, filter), 0);
  EXPECT_EQ(Set->Cursor->AddKeyCallbackFilter(1, nullptr, filter), 0);
  EXPECT_EQ(Set->Cursor->AddedFilters,
            (std::vector<std::string>{"TnxSimpleExpressionFilterDescriptor",
                                      "TnxCallbackFilterDescriptor",
                                      "key TnxSimpleExpressionFilterDescriptor",
                                      "key TnxCallbackFilterDescriptor"}));
  // A malformed byte code is refused before the cursor sees it.
  EXPECT_EQ(Set->Cursor->AddSimpleExpressionFilter({1, 2, 3}, filter), nxeIncompatibleStream);
  EXPECT_EQ(filter, nullptr);
  // Still the four descriptors from above, so the refused one was not passed on.
  EXPECT_EQ(Set->Cursor->AddedFilters.size(), 4u);
}

// ------------------------------------------------------- statements in one go

struct TExecDirectCase {
  const char* Name;
  TStatementPlan Plan;
  bool WithGetParams;
  TnxResult Code;
  // The number of steps finished when the call returns, counted over allocate, prepare, set
  // parameters, execute and get parameters.
  uint8_t Stage;
};

class ExecDirect : public ServerEngine, public ::testing::WithParamInterface<TExecDirectCase> {};

TEST_P(ExecDirect, ReportsTheStageItReached) {
  const TExecDirectCase& c = GetParam();
  TSessionSet set(*Engine);
  // The database gets a pointer to the plan, so a copy that lives as long as the test is passed
  // instead of the constant parameter.
  TStatementPlan plan = c.Plan;
  set.Database->Plan = &plan;
  TnxSqlParamList params;
  TMemoryStream getParams;
  // A pointer that cannot be real and a stage of 99, so the checks show that the call sets both
  // itself, on failure too.
  TnxAbstractCursor* cursor = reinterpret_cast<TnxAbstractCursor*>(uintptr_t{1});
  uint8_t stage = 99;
  const int32_t cursorsBefore = Engine->LiveCount(nxokCursor);
  EXPECT_EQ(set.Database->StatementExecDirect(5000, 0, u"SELECT 1", nullptr, params, nullptr,
                                              cursor, 0, nullptr,
                                              c.WithGetParams ? &getParams : nullptr, stage),
            c.Code);
  EXPECT_EQ(stage, c.Stage);
  // The statement is a helper of the call and must be gone whatever the outcome; only the cursor,
  // on success, is left for the caller.
  EXPECT_EQ(Engine->LiveCount(nxokStatement), 0);
  EXPECT_TRUE(set.Database->Statements().Empty());
  if (c.Code == 0) {
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Engine->LiveCount(nxokCursor), cursorsBefore + 1);
  } else {
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(Engine->LiveCount(nxokCursor), cursorsBefore);
  }
  nxFreeServerObject(set.Session);
}

// Each failing step leaves the stage at the number of steps before it: a failed prepare gives 1, a
// failed execute gives 3. With everything done it is 5, and without a stream for the returned
// parameters the last step is skipped, so success ends at 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecDirect,
    ::testing::Values(
        TExecDirectCase{"AllocFails", {.Alloc = DBIERR_NOTSUPPORTED}, true, 12289, 0},
        TExecDirectCase{"PrepareFails", {.Prepare = 11013}, true, 11013, 1},
        TExecDirectCase{"SetParamsFails", {.SetParams = 9986}, true, 9986, 2},
        TExecDirectCase{"ExecuteFails", {.Execute = 10024}, true, 10024, 3},
        TExecDirectCase{"GetParamsFails", {.GetParams = 9986}, true, 9986, 4},
        TExecDirectCase{"AllDone", {}, true, 0, 5},
        TExecDirectCase{"NoParamsBack", {}, false, 0, 4}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace nx::test
