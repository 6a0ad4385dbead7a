/*
 * Exercises thread ids, a re-entrant lock, events and their pool, a pointer stack and a per-thread
 * heartbeat hook. Tests that race threads release them through a barrier and join them before
 * reading plain variables, since the join is what makes those writes visible. Where a thread must
 * be known to wait, a hook or the clock reports it, so no test depends on a sleep being long
 * enough. The event pool is the state the tests share: one of them takes it down and has to set it
 * up again.
 */
#include <algorithm>
#include <atomic>
#include <barrier>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Clock.h"
#include "nxllSync.h"

namespace nx {
namespace {

TEST(nxllSync, ThreadIDsAreDistinctAndNonZero) {
  const uint32_t mine = nxGetCurrentThreadID();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(nxGetCurrentThreadID(), mine);
  uint32_t other = 0;
  std::thread([&] { other = nxGetCurrentThreadID(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(nxllSync, PadlockIsReentrantAndExcludesOtherThreads) {
  for (bool spin : {false, true}) {
    TnxPadlock padlock(spin);
    padlock.Lock();
    padlock.Lock();
    bool otherGot = true;
    std::thread([&] { otherGot = padlock.TryLock(); }).join();
    EXPECT_FALSE(otherGot);
    padlock.Unlock();
    std::thread([&] { otherGot = padlock.TryLock(); }).join();
    EXPECT_FALSE(otherGot) << "still held once";
    padlock.Unlock();
    // A hold belongs to the thread that took it, so the thread that succeeds here must also
    // release it before it ends.
    std::thread([&] {
      otherGot = padlock.TryLock();
      if (otherGot) padlock.Unlock();
    }).join();
    EXPECT_TRUE(otherGot);
  }
}

// Runs Body on ThreadCount threads that start together, and waits for them.
template <typename F>
void RunTogether(int threadCount, F body) {
  // The barrier counts just the workers; the calling thread goes straight to the joins. Those
  // joins also keep body alive, which the workers share by reference.
  std::barrier start(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      body();
    });
  for (auto& t : threads) t.join();
}

TEST(nxllSync, PadlockSerialisesWriters) {
  TnxPadlock padlock(true);
  int64_t total = 0;  // guarded only by the padlock
  constexpr int kThreads = 6;
  constexpr int kRounds = 5000;
  RunTogether(kThreads, [&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard<TnxPadlock> guard(padlock);
      total = total + 1;
    }
  });
  // 6 threads of 5000 rounds give 30000. Two threads inside at once could both read the same
  // total, and one addition would be lost.
  EXPECT_EQ(total, kThreads * kRounds);
}

// Blocking waiters (no spin) and spinning ones, each holder nesting the
// padlock: a wake must not be lost, and a nested unlock must not let go.
TEST(nxllSync, PadlockHandsOverNestedHoldsUnderContention) {
  for (bool spin : {false, true}) {
    TnxPadlock padlock(spin);
    int64_t total = 0;  // guarded only by the padlock
    int inside = 0;
    bool overlapped = false;
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    RunTogether(kThreads, [&] {
      for (int i = 0; i < kRounds; ++i) {
        padlock.Lock();
        if (++inside != 1) overlapped = true;
        padlock.Lock();
        // The holder's own TryLock must succeed and adds a third hold, which needs an Unlock of
        // its own.
        const bool again = padlock.TryLock();
        total = total + 1;
        if (again) padlock.Unlock();
        padlock.Unlock();
        // Two of the three holds are gone, but the outer one still guards this second addition. A
        // refused TryLock adds 100 instead of 1, so it shows up in the total: 2 * 8 * 3000 = 48000
        // is reached only if no TryLock failed and no addition was lost.
        total = total + (again ? 1 : 100);
        --inside;
        padlock.Unlock();
      }
    });
    EXPECT_FALSE(overlapped) << "spin " << spin;
    EXPECT_EQ(total, 2 * kThreads * kRounds) << "spin " << spin;
    // With all workers joined, this succeeds only if their holds were fully released.
    EXPECT_TRUE(padlock.TryLock());
    padlock.Unlock();
  }
}

TEST(nxllSync, EnsureAndLockInstallsExactlyOnePadlock) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<TnxPadlock*> slot{nullptr};
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // Even rounds pass false and odd rounds true, so both kinds of padlock are installed. The
        // call returns with the padlock in the slot already held, hence the bare Unlock at the
        // end.
        TnxPadlock::EnsureAndLock(slot, round & 1);
        const int now = ++inside;
        int seen = maxInside.load();
        // Raises the maximum to now. A failed exchange reloads seen, so the loop ends as soon as
        // another thread has stored a value at least as high. If two threads had locked different
        // padlocks, both could be inside and the maximum could reach 2.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        --inside;
        slot.load()->Unlock();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(maxInside.load(), 1);
    ASSERT_NE(slot.load(), nullptr);
    delete slot.load();
  }
}

TEST(nxllSync, EventIsAutoReset) {
  TnxEvent event;
  EXPECT_EQ(event.WaitFor(0), TnxWaitResult::wrTimeout);  // 0 never waits
  event.SignalEvent();
  event.SignalEvent();  // signals do not add up
  EXPECT_EQ(event.WaitFor(0), TnxWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(0), TnxWaitResult::wrTimeout);
  event.SignalEvent();
  EXPECT_EQ(event.WaitFor(nxInfinite), TnxWaitResult::wrSignaled);
}

TEST(nxllSync, TimedWaitEndsAtTheInjectedDeadline) {
  TManualClock clock(1000);
  TnxEvent event(&clock);
  EXPECT_EQ(event.WaitFor(250), TnxWaitResult::wrTimeout);
  // The wait moves the manual clock itself, from 1000 to 1250, so no real time has to pass.
  EXPECT_EQ(clock.SleptMs(), 250);
  EXPECT_EQ(clock.NowMs(), 1250);
  event.SignalEvent();
  EXPECT_EQ(event.WaitFor(250), TnxWaitResult::wrSignaled);
  EXPECT_EQ(clock.SleptMs(), 250);  // a signalled event does not wait
}

TEST(nxllSync, ASignalEndsAWaitOnAWaitableClockWithoutTimeMoving) {
  TWaitableClock clock(1000);
  TnxEvent event(&clock);
  TnxWaitResult result = TnxWaitResult::wrTimeout;
  std::thread waiter([&] { result = event.WaitFor(60000); });
  // Without this the signal could come before the wait, and the test would merely see an event
  // that was already set.
  clock.AwaitWaiters(1);
  event.SignalEvent();
  waiter.join();
  EXPECT_EQ(result, TnxWaitResult::wrSignaled);
  EXPECT_EQ(clock.NowMs(), 1000);

  // The result still reads wrSignaled from the first half, so the timeout expected below can only
  // come from this wait. Its deadline is 1500: advancing by 499 stops at 1499, one short, and the
  // last step reaches it.
  std::thread late([&] { result = event.WaitFor(500); });
  clock.AwaitWaiters(1);
  clock.Advance(499);
  clock.Advance(1);
  late.join();
  EXPECT_EQ(result, TnxWaitResult::wrTimeout);
}

TEST(nxllSync, SignalReleasesOneWaiterPerSignal) {
  TnxEventHandle event(false, false);
  constexpr int kWaiters = 3;
  std::latch blocked(kWaiters);
  event.OnBlock = [&] { blocked.count_down(); };
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      event.WaitFor(nxInfinite);
      ++released;
    });
  }
  blocked.wait();  // every waiter is inside its wait
  // Signals do not add up, so the next one is sent only after the previous waiter has counted
  // itself. Two signals in a row could release a single waiter and leave this loop spinning
  // forever.
  for (int i = 1; i <= kWaiters; ++i) {
    event.SetEvent();
    while (released.load() < i) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  // Had one signal released two waiters, a later one would still be set.
  EXPECT_EQ(event.WaitFor(0), TnxWaitResult::wrTimeout);
}

TEST(nxllSync, EventHandleHookRunsOnlyWhenTheWaitBlocks) {
  TnxEventHandle handle(true, false);
  std::latch blocking(1);
  int hookCalls = 0;
  handle.OnBlock = [&] {
    ++hookCalls;
    blocking.count_down();
  };
  std::thread waiter([&] { handle.WaitFor(nxInfinite); });
  blocking.wait();
  handle.SetEvent();
  waiter.join();
  EXPECT_EQ(hookCalls, 1);
  // Manual reset: it stays set for every later wait.
  EXPECT_EQ(handle.WaitFor(0), TnxWaitResult::wrSignaled);
  EXPECT_EQ(handle.WaitFor(nxInfinite), TnxWaitResult::wrSignaled);
  // Both waits above found the handle set and returned without blocking, so the count stays at 1.
  EXPECT_EQ(hookCalls, 1);
  handle.ResetEvent();
  EXPECT_EQ(handle.WaitFor(0), TnxWaitResult::wrTimeout);
}

// The usual end of a wait: the waiter frees the event as soon as it is
// released. The thread that set it may still be waking waiters then, and
// must find the event alive until it is done.
TEST(nxllSync, WaiterMayFreeTheEventItWasReleasedFrom) {
  for (const bool manualReset : {false, true}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    struct {
      TnxEventHandle* Handle = nullptr;
      std::atomic<bool> Freeing{false};
      std::atomic<bool> Freed{false};
      std::thread Waiter;
    } run;
    run.Handle = new TnxEventHandle(manualReset, false);
    // This flag is the second way out of the loop in OnSignal. If freeing the handle has to wait
    // for the setter, Freed cannot become true while the setter is still in its hook, and waiting
    // for Freed alone would deadlock.
    run.Handle->OnBlock = [&run] { run.Freeing.store(true); };
    run.Handle->OnSignal = [&run] {
      // The hook goes with the event: keep nothing of it.
      auto& r = run;
      r.Waiter = std::thread([&r] {
        EXPECT_EQ(r.Handle->WaitFor(nxInfinite), TnxWaitResult::wrSignaled);
        delete r.Handle;
        r.Freed.store(true);
      });
      while (!r.Freeing.load() && !r.Freed.load()) std::this_thread::yield();
    };
    run.Handle->SetEvent();
    run.Waiter.join();
    EXPECT_TRUE(run.Freed.load());
  }
}

TEST(nxllSync, PooledEventStartsNonSignalled) {
  nxInitEventPool();
  ASSERT_NE(nxEventPool(), nullptr);
  {
    TnxEvent first;
    first.SignalEvent();  // goes back to the pool signalled
  }
  TnxEvent second;  // most likely the same handle again
  EXPECT_EQ(second.WaitFor(0), TnxWaitResult::wrTimeout);
}

TEST(nxllSync, EventsOutliveTheirPool) {
  nxInitEventPool();
  // Created while the pool exists and destroyed after it has gone, so its handle has no pool to
  // return to.
  auto early = std::make_unique<TnxEvent>();
  nxDoneEventPool();
  EXPECT_EQ(nxEventPool(), nullptr);
  {
    TnxEvent late;  // no pool: a handle of its own
    late.SignalEvent();
    EXPECT_EQ(late.WaitFor(0), TnxWaitResult::wrSignaled);
  }
  early.reset();  // destroys its handle itself (the sanitizer checks it)
  nxInitEventPool();
  EXPECT_NE(nxEventPool(), nullptr);
}

TEST(nxllSync, EventPoolRecyclesAndTrims) {
  // Starts with 3 handles ready; Trim cuts the stock down to 1.
  TnxEventPool pool(3, 1);
  EXPECT_EQ(pool.Count(), 3);
  TnxEventHandle* a = pool.Acquire();
  EXPECT_EQ(pool.Count(), 2);
  pool.Put(a);
  EXPECT_EQ(pool.Count(), 3);
  EXPECT_EQ(pool.Acquire(), a);  // last in, first out
  pool.Put(a);
  pool.Trim();
  EXPECT_EQ(pool.Count(), 1);
  TnxEventPool empty(0, 0);
  TnxEventHandle* fresh = empty.Acquire();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->WaitFor(0), TnxWaitResult::wrTimeout);
  empty.Put(fresh);
}

TEST(nxllSync, StackIsLifoAcrossPages) {
  TnxThreadSafeStack stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  // Two full pages and one node more, so that pushing and popping both cross page boundaries
  // twice.
  const int n = static_cast<int>(TnxThreadSafeStack::kNodesPerPage) * 2 + 1;
  std::vector<int> values(n);
  for (int i = 0; i < n; ++i) {
    stack.Push(&values[i]);
    EXPECT_EQ(stack.Count(), i + 1);
  }
  for (int i = n - 1; i >= 0; --i) {
    EXPECT_EQ(stack.Pop(), &values[i]);
    EXPECT_EQ(stack.Count(), i);
  }
  EXPECT_EQ(stack.Pop(), nullptr);
}

// Producers push, consumers pop at the same time; every pointer comes out
// exactly once.
TEST(nxllSync, StackLosesNothingUnderManyThreads) {
  constexpr int kPushers = 4;
  constexpr int kPoppers = 4;
  constexpr int kPerPusher = 20000;
  std::vector<int> values(kPushers * kPerPusher);
  TnxThreadSafeStack stack;
  std::barrier start(kPushers + kPoppers);
  std::atomic<int> pushersLeft{kPushers};
  std::mutex seenLock;
  std::vector<int*> seen;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerPusher; ++i) stack.Push(&values[p * kPerPusher + i]);
      // Counted down after the last push, so zero means that all items have been pushed.
      --pushersLeft;
    });
  }
  for (int c = 0; c < kPoppers; ++c) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::vector<int*> mine;
      for (;;) {
        // Must be read before the stack is drained. Read afterwards, a pusher could add its last
        // item and count itself out between the empty Pop and the read, and the popper would leave
        // with that item still on the stack.
        const bool last = pushersLeft.load() == 0;
        while (void* item = stack.Pop()) mine.push_back(static_cast<int*>(item));
        if (last) break;
        std::this_thread::yield();
      }
      std::lock_guard<std::mutex> guard(seenLock);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stack.Count(), 0);
  // The popping order is arbitrary, but the pointers address one array, so sorting restores index
  // order. The size, 4 * 20000 = 80000, reveals a lone loss or duplicate; the comparison by
  // element also catches one of each cancelling out.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(seen[i], &values[i]);
}

TEST(nxllSync, HeartbeatHookIsPerThread) {
  nxCallThreadHeartbeat();  // nothing installed: nothing happens
  int beats = 0;
  auto previous = nxSetThreadHeartbeat([&] { ++beats; });
  nxCallThreadHeartbeat();
  // The new thread has no hook installed, so its call must leave beats at 1.
  std::thread([] { nxCallThreadHeartbeat(); }).join();
  EXPECT_EQ(beats, 1);
  // The hook refers to the local beats, so it has to be replaced before this test returns.
  nxSetThreadHeartbeat(previous);
  nxCallThreadHeartbeat();
  EXPECT_EQ(beats, 1);
}

}  // namespace
}  // namespace nx
