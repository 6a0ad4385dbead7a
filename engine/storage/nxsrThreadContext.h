// The per-thread operation context: the deadline of the engine call in
// progress, its cancel flag, the nesting of engine calls made from inside
// others and of SQL statements, and the clock all of them read.
#pragma once

#include <atomic>
#include <cstdint>

#include "Clock.h"

namespace nx {

// The clock behind every engine deadline, timer and pacing; the real
// monotonic clock unless a test put its own in. Set it while no engine
// thread runs; the caller keeps ownership. Answers the previous one (nil
// restores the real clock).
IClock& nxEngineClock() noexcept;
IClock* nxSetEngineClock(IClock* clock) noexcept;

// A deadline of 0 or of this value means "none" when it is set; a check
// made while the deadline is 0 fails, since every engine call sets it first.
inline constexpr uint64_t nxNoOperationDeadline = 4294967295u;
// The priority value that means "none saved".
inline constexpr int32_t nxNoSavedPriority = INT32_MIN;

struct TnxThreadOperationContext {
  uint64_t OperationDeadline = 0;
  int32_t NestingLevel = 0;
  uint64_t LastHeartbeat = 0;
  // Another thread may set it through nxGetThreadCancelFlag.
  std::atomic<uint8_t> Cancelled{0};
  int32_t StatementDepth = 0;
  uint8_t PriorityPending = 0;
  uint64_t PriorityDeadline = 0;
  int32_t SavedPriority = 0;
  // The priority a statement's reduction applies. A lowered nice value
  // cannot be raised back without privileges, so it stays normal.
  int32_t ReducedPriority = 0;
  // Bytes the running SQL statement holds against its memory budget.
  int64_t StatementMemory = 0;
};

// The calling thread's context; nxThreadOperationContext names it.
extern constinit thread_local TnxThreadOperationContext tnxThreadOperationContext;
inline TnxThreadOperationContext& nxThreadOperationContext() noexcept {
  return tnxThreadOperationContext;
}

// Now + timeoutMs on the clock the deadlines are kept in.
uint64_t nxOperationDeadlineAfter(uint32_t timeoutMs);

// Sets the deadline to now + timeoutMs (0: no deadline) when no nested
// operation runs or when forced; answers whether none ran. Inline: every
// public engine call starts here.
inline bool nxStartOperationTimeout(uint32_t timeoutMs, bool force = false) {
  TnxThreadOperationContext& c = tnxThreadOperationContext;
  const bool outermost = c.NestingLevel <= 0;
  if (outermost || force)
    c.OperationDeadline =
        timeoutMs != 0 ? nxOperationDeadlineAfter(timeoutMs) : nxNoOperationDeadline;
  return outermost;
}
void nxEnterNestedOperation() noexcept;
void nxLeaveNestedOperation() noexcept;
// The check of long loops: raises EnxServerException 15461 when the
// operation was cancelled or fewer than 10 ms remain; calls the thread's
// heartbeat at most once a second. Answers the milliseconds left
// (0xFFFFFFFF without a deadline).
uint32_t nxCheckOperationTimeout();
// The same check for code that also runs outside engine calls (the SQL
// tokenizer and parser): only inside an operation that entered nesting,
// where the deadline is the operation's own and not one left by an
// earlier call.
void nxCheckStartedOperationTimeout();
// 1 when cancelled or past the deadline, 0 without a deadline, else the
// milliseconds left. Lock waits and sorts bound their waits with it.
uint32_t nxGetRemainingTimeout();
uint32_t nxGetOperationDeadline() noexcept;
std::atomic<uint8_t>* nxGetThreadCancelFlag() noexcept;

// Brackets of every SQL statement; the outermost arms the priority
// reduction after the given milliseconds (0 or 0xFFFFFFFF: none).
void nxBeginStatementExecution(uint32_t milliseconds);
void nxEndStatementExecution();

// The memory one SQL statement may take for its in-memory data (blocks of
// tables without a file) and its variables' values: 1 GB unless set;
// setting 0 restores the default.
uint64_t nxStatementMemoryBudget() noexcept;
void nxSetStatementMemoryBudget(uint64_t bytes) noexcept;
// Counts Bytes more (or, negative, fewer) against the running statement's
// budget; growth past it raises 9473 "Insufficient memory for this
// operation.". Nothing outside statements.
void nxChargeStatementMemory(int64_t bytes);

// The calling thread's priority as the engine sees it (nxtpNormal unless a
// statement's reduction applied another).
int32_t nxCurrentThreadPriority() noexcept;

// RAII pairing of nxEnterNestedOperation / nxLeaveNestedOperation.
class TnxNestedOperationGuard {
public:
  TnxNestedOperationGuard() noexcept { nxEnterNestedOperation(); }
  ~TnxNestedOperationGuard() { nxLeaveNestedOperation(); }
  TnxNestedOperationGuard(const TnxNestedOperationGuard&) = delete;
  TnxNestedOperationGuard& operator=(const TnxNestedOperationGuard&) = delete;
};

}  // namespace nx
