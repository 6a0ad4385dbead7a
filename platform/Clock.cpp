#include "Clock.h"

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
  if (value && !IsEnabled) LastMs = Clock.NowMs();
  IsEnabled = value;
}

void TTimer::Serve() {
  if (!IsEnabled || Interval <= 0) return;
  const int64_t now = Clock.NowMs();
  if (now - LastMs < Interval) return;
  LastMs = now;
  if (OnTimer) OnTimer();
}

}  // namespace nx
