#include "nxsrThreadContext.h"

#include <algorithm>
#include <ctime>

#include "nxllBdeStrings.h"
#include "nxllSync.h"
#include "nxsrTypes.h"

namespace nx {

namespace {

std::atomic<IClock*> gEngineClock{nullptr};

// The thread's priority as the reductions left it; the operating system's
// is not touched (see ReducedPriority).
thread_local int32_t tPriority = 0;

// Longer ticks of the coarse clock would eat too much of the 10 ms that a
// time-out check keeps in hand.
constexpr int64_t kCoarseTickLimitNs = 4'000'000;

// Whether the kernel's coarse monotonic clock serves the deadlines: the
// steady clock's time line (CLOCK_MONOTONIC) as of its last tick.
bool CoarseClockServes() {
  static const bool serves = [] {
    timespec tick{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &tick) != 0) return false;
    const int64_t ns = int64_t(tick.tv_sec) * 1'000'000'000 + tick.tv_nsec;
    return ns > 0 && ns <= kCoarseTickLimitNs;
  }();
  return serves;
}

// Deadlines, heartbeats and the priority reduction count in the real
// clock's coarse milliseconds where it serves: a check runs before every
// statement of a loop, and a full reading costs there more than the rest
// of the check. A deadline and a reading each lag by less than a tick (at
// most 4 ms), so a check raises with 10 ms left give or take a tick, still
// before the deadline. An engine clock put in by a test is read as it is.
uint64_t EngineNowMs() {
  if (IClock* clock = gEngineClock.load(std::memory_order_acquire))
    return static_cast<uint64_t>(clock->NowMs());
  if (!CoarseClockServes()) return static_cast<uint64_t>(nxEngineClock().NowMs());
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 +
         static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

bool HasNoDeadline(uint64_t deadline) {
  return deadline == 0 || deadline == nxNoOperationDeadline;
}

void ApplyArmedReduction(TnxThreadOperationContext& c, uint64_t now) {
  if (c.PriorityPending && c.PriorityDeadline < now) {
    c.PriorityPending = 0;
    c.SavedPriority = tPriority;
    tPriority = c.ReducedPriority;
  }
}

}  // namespace

constinit thread_local TnxThreadOperationContext tnxThreadOperationContext;

IClock& nxEngineClock() noexcept {
  static TSteadyClock steady;
  IClock* clock = gEngineClock.load(std::memory_order_acquire);
  return clock ? *clock : steady;
}

IClock* nxSetEngineClock(IClock* clock) noexcept {
  return gEngineClock.exchange(clock, std::memory_order_acq_rel);
}

uint64_t nxOperationDeadlineAfter(uint32_t timeoutMs) { return EngineNowMs() + timeoutMs; }

void nxEnterNestedOperation() noexcept { ++tnxThreadOperationContext.NestingLevel; }
void nxLeaveNestedOperation() noexcept { --tnxThreadOperationContext.NestingLevel; }

uint32_t nxCheckOperationTimeout() {
  TnxThreadOperationContext& c = tnxThreadOperationContext;
  uint64_t now = EngineNowMs();
  if (c.LastHeartbeat + 1000 < now) {
    nxCallThreadHeartbeat();
    c.LastHeartbeat = EngineNowMs();
  } else if (c.LastHeartbeat > now) {
    c.LastHeartbeat = now;  // the clock went back
  }
  const uint64_t deadline = c.OperationDeadline;
  const bool none = deadline == nxNoOperationDeadline;
  if (c.Cancelled.load(std::memory_order_relaxed) ||
      (!none && (deadline < now || deadline - now < 10)))
    throw EnxServerException::CreateByCode(nxeTimeOut);
  ApplyArmedReduction(c, now);
  return none ? 0xFFFFFFFFu : static_cast<uint32_t>(deadline - now);
}

void nxCheckStartedOperationTimeout() {
  if (tnxThreadOperationContext.NestingLevel > 0) nxCheckOperationTimeout();
}

uint32_t nxGetRemainingTimeout() {
  TnxThreadOperationContext& c = tnxThreadOperationContext;
  if (c.Cancelled.load(std::memory_order_relaxed)) return 1;
  const uint64_t deadline = c.OperationDeadline;
  if (HasNoDeadline(deadline)) return 0;
  const uint64_t now = EngineNowMs();
  if (deadline <= now) return 1;
  const uint32_t left = static_cast<uint32_t>(deadline - now);
  if (left > 1) ApplyArmedReduction(c, now);
  return left;
}

uint32_t nxGetOperationDeadline() noexcept {
  return static_cast<uint32_t>(tnxThreadOperationContext.OperationDeadline);
}

std::atomic<uint8_t>* nxGetThreadCancelFlag() noexcept {
  return &tnxThreadOperationContext.Cancelled;
}

void nxBeginStatementExecution(uint32_t milliseconds) {
  TnxThreadOperationContext& c = tnxThreadOperationContext;
  if (++c.StatementDepth != 1) return;
  c.StatementMemory = 0;
  c.SavedPriority = nxNoSavedPriority;
  if (milliseconds != 0 && milliseconds != 0xFFFFFFFFu) {
    c.PriorityPending = 1;
    c.PriorityDeadline = EngineNowMs() + milliseconds;
  } else {
    c.PriorityPending = 0;
    c.PriorityDeadline = 0;
    c.ReducedPriority = 0;
  }
}

void nxEndStatementExecution() {
  TnxThreadOperationContext& c = tnxThreadOperationContext;
  if (--c.StatementDepth > 0) return;
  if (!c.PriorityPending && c.SavedPriority != nxNoSavedPriority) tPriority = c.SavedPriority;
  c.StatementDepth = 0;
  c.PriorityPending = 0;
  c.PriorityDeadline = 0;
  c.ReducedPriority = 0;
  c.SavedPriority = nxNoSavedPriority;
}

namespace {
constexpr uint64_t kDefaultStatementMemoryBudget = uint64_t(1) << 30;
std::atomic<uint64_t> gStatementMemoryBudget{kDefaultStatementMemoryBudget};
}  // namespace

uint64_t nxStatementMemoryBudget() noexcept {
  return gStatementMemoryBudget.load(std::memory_order_relaxed);
}

void nxSetStatementMemoryBudget(uint64_t bytes) noexcept {
  gStatementMemoryBudget.store(bytes ? bytes : kDefaultStatementMemoryBudget,
                               std::memory_order_relaxed);
}

void nxChargeStatementMemory(int64_t bytes) {
  TnxThreadOperationContext& c = tnxThreadOperationContext;
  if (c.StatementDepth <= 0) return;
  // What an earlier statement made and this one frees is not its credit.
  const int64_t held = std::max<int64_t>(0, c.StatementMemory + bytes);
  if (bytes > 0 && uint64_t(held) > nxStatementMemoryBudget())
    throw EnxServerException::CreateByCode(DBIERR_NOMEMORY);
  c.StatementMemory = held;
}

int32_t nxCurrentThreadPriority() noexcept { return tPriority; }

}  // namespace nx
