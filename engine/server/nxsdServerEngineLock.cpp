// The session lock.
#include <sys/syscall.h>
#include <unistd.h>

#include "nxsdServerEngine.h"

namespace nx {

namespace {

[[noreturn]] void RaiseLockError(TnxErrorCode code) {
  throw EnxBaseException::CreateByCode(code);
}

// The clean-ups this thread is running, innermost first. On the stack and
// thread-local: the clean-up may free the lock, which is not touched after.
struct TCleanupFrame {
  const TnxSimpleLock* Lock;
  TCleanupFrame* Outer;
};
thread_local TCleanupFrame* tCleanups = nullptr;

}  // namespace

uint32_t TnxSimpleLock::CurrentThreadID() noexcept {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

TnxSimpleLock::TnxSimpleLock(TCleanup cleanup) : FCleanup(std::move(cleanup)) {}

TnxSimpleLock::~TnxSimpleLock() = default;

void TnxSimpleLock::Enter() {
  const uint32_t self = CurrentThreadID();
  uint64_t state = FState.load(std::memory_order_acquire);
  // A free slot without termination (every outermost call of a session
  // used by one thread at a time) is claimed at once; the loop answers the
  // rest, with the word the exchange found. An entry from inside a call
  // makes no locked exchange.
  if (state != 0 || !FState.compare_exchange_strong(state, self, std::memory_order_acquire,
                                                    std::memory_order_acquire)) {
    for (;;) {
      if (state & kTerminated) RaiseLockError(DBIERR_INVALIDHNDL);
      const uint32_t owner = static_cast<uint32_t>(state & kOwnerMask);
      if (owner == self) {
        // Only the owner counts its entries: plain stores, no locked
        // instruction.
        FRecursion.store(FRecursion.load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
        return;
      }
      if (owner != 0) RaiseLockError(DBIERR_REENTERED);
      // Fails only when another thread took the slot or a Terminate set the
      // bit meanwhile: the loop then answers as above.
      if (FState.compare_exchange_weak(state, state | self, std::memory_order_acquire,
                                       std::memory_order_acquire))
        break;
    }
  }
  FRecursion.store(1, std::memory_order_release);
  if (OnEnterOwned) OnEnterOwned();
  std::atomic<uint8_t>* flag = nxGetCancelFlagHook.load(std::memory_order_relaxed)();
  if (flag) flag->store(0, std::memory_order_relaxed);
  // Paired with Terminate's setting of the bit and its read of the flag's
  // address (see the class).
  FCancelFlag.store(flag, std::memory_order_seq_cst);
  if (!(FState.load(std::memory_order_seq_cst) & kTerminated)) return;
  // A Terminate slipped in after the claim: give the slot back as the last
  // Leave would, so that the lock is free and a failed session's clean-up
  // still runs, then refuse.
  LeaveTerminated(flag);
  RaiseLockError(DBIERR_INVALIDHNDL);
}

void TnxSimpleLock::LeaveTerminated(std::atomic<uint8_t>* flag) noexcept {
  // The clean-up may free every other holder of the lock (the session
  // among them): kept until the slot is given back.
  const RefPtr<TnxSimpleLock> keep(this);
  FRecursion.store(0, std::memory_order_release);
  bool cleanup = false;
  {
    std::lock_guard guard(FSpin);
    // A cancel flag left set would fail the thread's next call that runs
    // without the lock; Terminate stored to it, if at all, before this.
    FCancelFlag.store(nullptr, std::memory_order_relaxed);
    if (flag) flag->store(0, std::memory_order_release);
    if (!FFailed.load()) {
      // A plain termination ends with the last Leave.
      FState.fetch_and(~kTerminated, std::memory_order_relaxed);
    } else if (!FCleanupDone) {
      FCleanupDone = true;
      cleanup = true;
    }
  }
  // The clean-up runs outside the spin guard (it frees objects whose
  // extenders may call back into the engine) and before the slot is given
  // back.
  if (cleanup) RunCleanup();
  FState.fetch_and(~kOwnerMask, std::memory_order_release);
}

void TnxSimpleLock::RunCleanup() noexcept {
  TCleanupFrame frame{this, tCleanups};
  tCleanups = &frame;
  try {
    if (FCleanup) FCleanup(*this);
  } catch (...) {
  }
  tCleanups = frame.Outer;
}

bool TnxSimpleLock::HeldByThisThread() const noexcept {
  if (Owner() == CurrentThreadID()) return true;
  for (const TCleanupFrame* frame = tCleanups; frame; frame = frame->Outer)
    if (frame->Lock == this) return true;
  return false;
}

void TnxSimpleLock::Leave() {
  const uint32_t self = CurrentThreadID();
  if (static_cast<uint32_t>(FState.load(std::memory_order_relaxed) & kOwnerMask) != self)
    RaiseLockError(DBIERR_REENTERED);
  const int32_t recursion = FRecursion.load(std::memory_order_relaxed) - 1;
  FRecursion.store(recursion, std::memory_order_release);
  if (recursion > 0) return;
  std::atomic<uint8_t>* flag = FCancelFlag.load(std::memory_order_relaxed);
  if (flag) flag->store(0, std::memory_order_release);
  // The hook and the slow way are calls in tail position: the way out of
  // every outermost call keeps no register across a call.
  if (OnLeaving) [[unlikely]]
    return LeaveAfterHook(flag, self);
  GiveBack(flag, self);
}

void TnxSimpleLock::LeaveAfterHook(std::atomic<uint8_t>* flag, uint32_t self) {
  // As the clean-up may, the hook may free every other holder.
  const RefPtr<TnxSimpleLock> keep(this);
  OnLeaving();
  GiveBack(flag, self);
}

void TnxSimpleLock::GiveBack(std::atomic<uint8_t>* flag, uint32_t self) noexcept {
  FCancelFlag.store(nullptr, std::memory_order_relaxed);
  // Only a Terminate changes the word while this thread holds the slot, and
  // it only sets the bit: then the slow way.
  uint64_t state = self;
  if (!FState.compare_exchange_strong(state, 0, std::memory_order_release,
                                      std::memory_order_relaxed)) [[unlikely]]
    LeaveTerminated(flag);
}

bool TnxSimpleLock::Terminate(bool markFailed, bool wait) {
  if (markFailed) FFailed.store(true);
  bool runCleanup = false;
  {
    std::lock_guard guard(FSpin);
    const bool failed = FFailed.load();
    uint64_t state = FState.load(std::memory_order_seq_cst);
    // A plain termination only aborts the running call: with nobody inside
    // there is nothing to abort, and no Leave would clear it (a thread whose
    // count is down to 0 is leaving: its call is done). Only a held slot
    // counts: a count read beside a free slot may belong to a call that
    // entered and left since, and the exchange would then set the bit on a
    // free slot for good. The count is read again after a failed exchange,
    // which saw the slot change.
    while (!(state & kTerminated) &&
           (failed || ((state & kOwnerMask) != 0 && FRecursion.load() != 0))) {
      if (FState.compare_exchange_weak(state, state | kTerminated, std::memory_order_seq_cst)) {
        if ((state & kOwnerMask) != 0) {
          if (auto* flag = FCancelFlag.load(std::memory_order_seq_cst))
            flag->store(1, std::memory_order_release);
        }
        break;
      }
    }
    // Nobody inside means nobody else will run the clean-up: a thread
    // whose count is down to 0 is on its way out, past the point where its
    // Leave would claim it.
    if (failed && !FCleanupDone && FRecursion.load() == 0) {
      FCleanupDone = true;
      runCleanup = true;
    }
  }
  if (runCleanup) RunCleanup();
  if (!(markFailed && wait)) return true;
  // The thread inside would wait for itself: its own last Leave finishes.
  if (Owner() == CurrentThreadID()) return false;
  if (FDoneEvent.WaitFor(CleanupWaitMs, &nxEngineClock()) == TnxWaitResult::wrSignaled)
    return true;
  std::lock_guard guard(FSpin);
  return FCleanupFinished;
}

void TnxSimpleLock::CleanupFinished() noexcept {
  std::function<void()> deferred;
  {
    std::lock_guard guard(FSpin);
    FCleanupFinished = true;
    deferred = std::move(FDeferredFree);
    FDeferredFree = nullptr;
  }
  FDoneEvent.SetEvent();
  if (deferred) {
    try {
      deferred();
    } catch (...) {
    }
  }
}

bool TnxSimpleLock::DeferFree(std::function<void()> free) {
  std::lock_guard guard(FSpin);
  if (FCleanupFinished) return false;
  FDeferredFree = std::move(free);
  return true;
}

bool TnxSimpleLock::CleanupPending() noexcept {
  std::lock_guard guard(FSpin);
  return !FCleanupFinished;
}

}  // namespace nx
