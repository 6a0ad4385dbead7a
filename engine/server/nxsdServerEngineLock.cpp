// The session lock.
#include <sys/syscall.h>
#include <unistd.h>

#include "nxsdServerEngine.h"

namespace nx {

namespace {

// How long the destroyer of a session waits for the thread inside.
constexpr uint32_t kCleanupWaitMs = 60000;

[[noreturn]] void RaiseLockError(TnxErrorCode code) {
  throw EnxBaseException::CreateByCode(code);
}

}  // namespace

uint32_t TnxSimpleLock::CurrentThreadID() noexcept {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

TnxSimpleLock::TnxSimpleLock(TCleanup cleanup) : FCleanup(std::move(cleanup)) {}

TnxSimpleLock::~TnxSimpleLock() = default;

int32_t TnxSimpleLock::Release() noexcept {
  const int32_t count = --FRefCount;
  if (count == 0) delete this;
  return count;
}

void TnxSimpleLock::Enter() {
  if (FTerminated.load()) RaiseLockError(DBIERR_INVALIDHNDL);
  const uint32_t self = CurrentThreadID();
  uint32_t expected = 0;
  if (!FOwner.compare_exchange_strong(expected, self) && expected != self)
    RaiseLockError(DBIERR_REENTERED);
  // Only the owner counts its entries (Terminate reads the count under the
  // spin flag): plain stores, no locked instruction.
  const int32_t recursion = FRecursion.load(std::memory_order_relaxed) + 1;
  FRecursion.store(recursion, std::memory_order_release);
  if (recursion != 1) return;
  if (OnEnterOwned) OnEnterOwned();
  bool terminated;
  {
    std::lock_guard guard(FSpin);
    FCancelFlag = nxGetCancelFlagHook.load()();
    terminated = FTerminated.load();
    if (FCancelFlag) FCancelFlag->store(terminated ? 1 : 0, std::memory_order_release);
  }
  if (!terminated) return;
  // A Terminate slipped in after the first look: give the slot back as the
  // last Leave would, so that the lock is free and a failed session's
  // clean-up still runs, then refuse.
  if (ReleaseOuterEntry()) RunCleanup();
  FOwner.store(0);
  RaiseLockError(DBIERR_INVALIDHNDL);
}

bool TnxSimpleLock::ReleaseOuterEntry() noexcept {
  FRecursion.store(0, std::memory_order_release);
  std::lock_guard guard(FSpin);
  // A cancel flag left set would fail the thread's next call that runs
  // without the lock.
  if (FCancelFlag) FCancelFlag->store(0, std::memory_order_release);
  FCancelFlag = nullptr;
  if (!FFailed.load()) {
    // Terminate sets it under the spin flag: a look first spares the store.
    if (FTerminated.load(std::memory_order_relaxed))
      FTerminated.store(false, std::memory_order_release);
    return false;
  }
  if (FCleanupDone) return false;
  FCleanupDone = true;
  return true;
}

void TnxSimpleLock::RunCleanup() noexcept {
  try {
    if (FCleanup) FCleanup(*this);
  } catch (...) {
  }
}

void TnxSimpleLock::Leave() {
  const uint32_t self = CurrentThreadID();
  if (FOwner.load() != self) RaiseLockError(DBIERR_REENTERED);
  const int32_t recursion = FRecursion.load(std::memory_order_relaxed) - 1;
  FRecursion.store(recursion, std::memory_order_release);
  if (recursion > 0) return;
  // The clean-up runs outside the spin guard: it frees objects whose
  // extenders may call back into the engine.
  if (ReleaseOuterEntry()) RunCleanup();
  // Only the owner gives the slot back, and it is this thread (seen above).
  FOwner.store(0, std::memory_order_release);
}

bool TnxSimpleLock::Terminate(bool markFailed, bool wait) {
  if (markFailed) FFailed.store(true);
  bool runCleanup = false;
  {
    std::lock_guard guard(FSpin);
    const bool idle = FRecursion.load() == 0;
    if (!FTerminated.load()) {
      FTerminated.store(true);
      if (FCancelFlag) FCancelFlag->store(1);
      // A plain termination only aborts the running call: with none
      // running there is nothing to abort, and no Leave would clear it.
      if (!FFailed.load() && idle) FTerminated.store(false);
    }
    // Nobody inside means nobody else will run the clean-up.
    if (FFailed.load() && !FCleanupDone && idle) {
      FCleanupDone = true;
      runCleanup = true;
    }
  }
  if (runCleanup) RunCleanup();
  if (!(markFailed && wait)) return true;
  // The thread inside would wait for itself: its own last Leave finishes.
  if (FOwner.load() == CurrentThreadID()) return false;
  if (FDoneEvent.WaitFor(kCleanupWaitMs, &nxEngineClock()) == TnxWaitResult::wrSignaled)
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

}  // namespace nx
