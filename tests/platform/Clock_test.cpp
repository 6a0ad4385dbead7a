/*
 * Drives a manual clock, a waitable clock and a timer by hand, so the time checks need no real
 * delay. The single-threaded tests move the clock and look at which ticks or timer calls came out.
 * The threaded ones start a thread that waits on the clock, hold back until the clock counts it as
 * a waiter, then move time or change the awaited condition and join the thread.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Clock.h"

namespace nx {

TEST(ManualClock, TicksFireAtEachBoundaryCrossedWithTheTimeOfTheTick) {
  TManualClock clock;
  std::vector<int64_t> seen;
  clock.SetTickHandler(1000, [&](int64_t now) {
    EXPECT_EQ(now, clock.NowMs());
    seen.push_back(now);
  });
  clock.Sleep(2500);
  EXPECT_EQ(seen, (std::vector<int64_t>{1000, 2000}));
  // 2500 + 499 = 2999, one short of the next boundary, so the third tick must wait for the
  // following millisecond.
  clock.Sleep(499);
  EXPECT_EQ(seen.size(), 2u);
  clock.Sleep(1);
  EXPECT_EQ(seen, (std::vector<int64_t>{1000, 2000, 3000}));
  // A negative sleep is ignored: it changes neither the time nor the total slept.
  clock.Sleep(-5);
  EXPECT_EQ(clock.NowMs(), 3000);
  EXPECT_EQ(clock.SleptMs(), 3000);
}

TEST(ManualClock, AHandlerMaySleepWithoutLosingLaterTicks) {
  TManualClock clock;
  std::vector<int64_t> seen;
  clock.SetTickHandler(100, [&](int64_t now) { seen.push_back(now); });
  // One step of 350 crosses three boundaries and must fire for each in turn, then still end at 350
  // rather than at the last tick.
  clock.Advance(350);
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(clock.NowMs(), 350);
}

TEST(Timer, FiresOncePerServeWhenDueAndNotWhileDisabled) {
  TManualClock clock(5000);
  TTimer timer(clock);
  int fired = 0;
  timer.OnTimer = [&] { ++fired; };
  timer.Serve();
  clock.Sleep(1000);
  timer.Serve();
  EXPECT_EQ(fired, 0) << "disabled timer fired";

  // The clock stands at 6000 here, so the timer is due at 7000 and 6999 is still too early.
  timer.SetEnabled(true);  // counts from now
  clock.Sleep(999);
  timer.Serve();
  EXPECT_EQ(fired, 0);
  clock.Sleep(1);
  timer.Serve();
  timer.Serve();
  EXPECT_EQ(fired, 1);
  clock.Sleep(3500);  // missed intervals are not made up for
  timer.Serve();
  timer.Serve();
  EXPECT_EQ(fired, 2);

  timer.SetEnabled(false);
  clock.Sleep(5000);
  timer.Serve();
  EXPECT_EQ(fired, 2);
  timer.SetEnabled(true);
  timer.Serve();
  EXPECT_EQ(fired, 2) << "re-enabling must restart the interval";
}

TEST(WaitableClock, AWaiterStaysUntilTheTestMovesTimePastItsDeadline) {
  TWaitableClock clock(1000);
  std::mutex m;
  std::condition_variable cond;
  std::atomic<int> outcome{-1};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    outcome = clock.WaitUntil(lock, cond, 1500, [] { return false; }) ? 1 : 0;
  });
  // Wait until the thread is counted, or the check of Waiters() below could run before it has
  // begun to wait.
  clock.AwaitWaiters(1);
  clock.Advance(499);
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(WaitableClock, AWaiterMadeReadyReturnsWithoutTimeMoving) {
  TWaitableClock clock;
  std::mutex m;
  std::condition_variable cond;
  bool ready = false;
  std::atomic<int> outcome{-1};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    outcome = clock.WaitUntil(lock, cond, 500, [&] { return ready; }) ? 1 : 0;
  });
  clock.AwaitWaiters(1);
  {
    // The predicate reads ready under m, so it is set under m too; otherwise the change could fall
    // between the waiter's test and its wait, and the wake-up would be lost.
    std::lock_guard lock(m);
    ready = true;
  }
  cond.notify_all();
  waiter.join();
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(clock.NowMs(), 0);
}

TEST(WaitableClock, SleepEndsWhenAnotherThreadAdvancesAndTimeMayBeSetBack) {
  TWaitableClock clock(50);
  std::thread sleeper([&] { clock.Sleep(200); });
  // Sleep(200) counts from the time at which it is called. Advancing before the sleeper waits
  // would make its deadline 450 instead of 250, and join would never return.
  clock.AwaitWaiters(1);
  clock.Advance(200);
  sleeper.join();
  EXPECT_EQ(clock.NowMs(), 250);
  clock.SetNow(10);
  EXPECT_EQ(clock.NowMs(), 10);
}

}  // namespace nx
