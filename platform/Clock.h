// Time as the rest of the system sees it: a millisecond clock that can also
// sleep, so that anything waiting on elapsed time can be driven by a test
// without real waiting.
#ifndef NX_PLATFORM_CLOCK_H
#define NX_PLATFORM_CLOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace nx {

class IClock {
public:
  virtual ~IClock() = default;
  // Milliseconds since an arbitrary, fixed origin; never goes backwards.
  virtual int64_t NowMs() = 0;
  virtual void Sleep(int64_t ms) = 0;
  // Waits on cond (lock held, as for a condition variable) until ready()
  // holds or the clock reaches deadlineMs; answers ready(). The default
  // measures the wait in real time, which is right for the real clock.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                         int64_t deadlineMs, const std::function<bool()>& ready);
};

// The process's monotonic clock; Sleep really waits.
class TSteadyClock final : public IClock {
public:
  int64_t NowMs() override;
  void Sleep(int64_t ms) override;
};

// A clock for tests: time moves only through Sleep and Advance. A tick
// handler, when set, runs each time the time crosses a multiple of its
// period, so periodic events happen at exactly known points. Times are
// non-negative.
class TManualClock final : public IClock {
public:
  using TTickHandler = std::function<void(int64_t nowMs)>;

  explicit TManualClock(int64_t startMs = 0) : Now(startMs) {}

  int64_t NowMs() override { return Now; }
  void Sleep(int64_t ms) override { Advance(ms); }
  // The wait moves the time itself, in small steps that give other threads
  // a chance to make ready() hold.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                 int64_t deadlineMs, const std::function<bool()>& ready) override;

  // Moves the time forward by ms (negative values are ignored), calling the
  // tick handler at every period boundary on the way, in order.
  void Advance(int64_t ms);
  void SetTickHandler(int64_t periodMs, TTickHandler handler);

  // Total of all Sleep/Advance amounts, for checks on how long code waited.
  int64_t SleptMs() const { return Slept; }

private:
  int64_t Now;
  int64_t Slept = 0;
  int64_t TickPeriod = 0;
  TTickHandler OnTick;
};

// A clock for tests with threads: time moves only when the test calls
// Advance (or SetNow), and a thread waiting on it -- Sleep or WaitUntil --
// stays blocked until the test moves the time past its deadline. Safe to
// use from any thread.
class TWaitableClock final : public IClock {
public:
  explicit TWaitableClock(int64_t startMs = 0) : Now(startMs) {}

  int64_t NowMs() override { return Now.load(); }
  void Sleep(int64_t ms) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                 int64_t deadlineMs, const std::function<bool()>& ready) override;

  void Advance(int64_t ms);
  // Sets the time, also backwards: for code that must cope with a tick
  // counter that wraps.
  void SetNow(int64_t ms);
  // Threads blocked in Sleep or WaitUntil right now.
  int32_t Waiters() const { return WaiterCount.load(); }
  // Blocks (in real time) until at least count threads wait on the clock,
  // so a test moves the time only once the thread under test is waiting.
  void AwaitWaiters(int32_t count) const;

private:
  std::atomic<int64_t> Now;
  std::atomic<int32_t> WaiterCount{0};
};

// A timer served from a wait loop, like a window timer served by a message
// pump: Serve fires OnTimer once when at least Interval ms went by since the
// timer was enabled or last fired. Missed intervals are not made up for.
class TTimer {
public:
  explicit TTimer(IClock& clock) : Clock(clock) {}

  void SetEnabled(bool value);
  bool Enabled() const { return IsEnabled; }
  void SetInterval(int64_t ms) { Interval = ms; }
  int64_t GetInterval() const { return Interval; }
  void Serve();

  std::function<void()> OnTimer;

private:
  IClock& Clock;
  bool IsEnabled = false;
  int64_t Interval = 1000;
  int64_t LastMs = 0;
};

}  // namespace nx

#endif  // NX_PLATFORM_CLOCK_H
