// Time as the rest of the system sees it: a millisecond clock that can also
// sleep, so that anything waiting on elapsed time can be driven by a test
// without real waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace nx {

class IClock {
public:
  virtual ~IClock() = default;
  // Milliseconds since an arbitrary, fixed origin; never goes backwards.
  virtual int64_t NowMs() = 0;
  virtual void Sleep(int64_t ms) = 0;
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
