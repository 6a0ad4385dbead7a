/*
 * Implements a real clock, two test clocks and a polled timer behind one millisecond interface.
 * Each WaitUntil tests ready() before it looks at the deadline, so a condition that already holds
 * wins even when the time is up. The manual clock moves its own time from the waiting thread,
 * while the waitable clock counts its blocked threads and leaves the moving to the test.
 */
#include "Clock.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace nx {

int64_t TSteadyClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TSteadyClock::Sleep(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool IClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                       int64_t deadlineMs, const std::function<bool()>& ready) {
  while (!ready()) {
    const int64_t left = deadlineMs - NowMs();
    if (left <= 0) return false;
    cond.wait_for(lock, std::chrono::milliseconds(left));
  }
  return true;
}

bool TManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                             int64_t deadlineMs, const std::function<bool()>& ready) {
  (void)cond;
  while (!ready()) {
    const int64_t left = deadlineMs - Now;
    if (left <= 0) return false;
    // Sleep may run the tick handler, so the lock is released first and the handler can take the
    // same mutex. With 25 ms left and no handler the steps are 10, 10 and 5.
    lock.unlock();
    Sleep(std::min<int64_t>(left, 10));
    std::this_thread::yield();
    lock.lock();
  }
  return true;
}

namespace {

// How often a thread blocked on the waitable clock looks at the time. Only
// the test's Advance moves it, so this is latency, not a timing.
constexpr auto kWaitableClockPoll = std::chrono::milliseconds(1);

}  // namespace

void TWaitableClock::Sleep(int64_t ms) {
  if (ms <= 0) return;
  const int64_t deadline = NowMs() + ms;
  ++WaiterCount;
  while (NowMs() < deadline) std::this_thread::sleep_for(kWaitableClockPoll);
  --WaiterCount;
}

bool TWaitableClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                               int64_t deadlineMs, const std::function<bool()>& ready) {
  ++WaiterCount;
  bool result;
  while (!(result = ready()) && NowMs() < deadlineMs) cond.wait_for(lock, kWaitableClockPoll);
  --WaiterCount;
  return result;
}

void TWaitableClock::Advance(int64_t ms) {
  if (ms > 0) Now += ms;
}

void TWaitableClock::SetNow(int64_t ms) { Now = ms; }

void TWaitableClock::AwaitWaiters(int32_t count) const {
  while (WaiterCount.load() < count) std::this_thread::sleep_for(kWaitableClockPoll);
}

void TManualClock::Advance(int64_t ms) {
  if (ms <= 0) return;
  Slept += ms;
  const int64_t target = Now + ms;
  if (TickPeriod <= 0 || !OnTick) {
    Now = target;
    return;
  }
  // Step from boundary to boundary so that the handler sees the time of the
  // tick itself, and anything it does happens "at" that moment.
  for (;;) {
    // From 25 with period 10 and target 47 the ticks are 30 and 40. A time already on a boundary,
    // such as 30, gives 40, so no tick runs twice.
    const int64_t next = (Now / TickPeriod + 1) * TickPeriod;
    if (next > target) break;
    Now = next;
    OnTick(Now);
  }
  Now = target;
}

void TManualClock::SetTickHandler(int64_t periodMs, TTickHandler handler) {
  TickPeriod = periodMs;
  OnTick = std::move(handler);
}

void TTimer::SetEnabled(bool value) {
  // Enabling a timer that already runs leaves LastMs alone, so its due time does not move.
  if (value && !IsEnabled) LastMs = Clock.NowMs();
  IsEnabled = value;
}

void TTimer::Serve() {
  if (!IsEnabled || Interval <= 0) return;
  const int64_t now = Clock.NowMs();
  if (now - LastMs < Interval) return;
  // Lateness is not carried over: with Interval 1000, a firing served at 2500 makes the next one
  // due at 3500.
  LastMs = now;
  if (OnTimer) OnTimer();
}

}  // namespace nx
