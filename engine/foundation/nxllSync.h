// The engine's blocking primitives: re-entrant padlocks, events (and the
// pool that recycles them), the lock-free pointer stack, and the per-thread
// heartbeat hook.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Clock.h"
#include "nxllLockedFuncs.h"
#include "nxllMemoryManager.h"

namespace nx {

// Timeout of a wait that has no limit. A timeout of 0 never waits: it only
// looks whether the event is signalled.
inline constexpr uint32_t nxInfinite = 0xFFFFFFFFu;

enum class TnxWaitResult { wrSignaled, wrTimeout };

// A small, non-zero number that names the calling thread for as long as the
// process runs (numbers are not reused).
uint32_t nxGetCurrentThreadID() noexcept;

// Re-entrant mutual exclusion: the holding thread may lock again and must
// unlock as often. Also usable with std::lock_guard / std::scoped_lock.
// A padlock is taken dozens of times by every statement, nearly always
// uncontended: that costs one compare-and-swap, and the release one
// exchange, without a call into the thread library; only a contended lock
// waits (on the state word, as a futex). Out of line, so that the many
// callers share one copy of the code.
class TnxPadlock : public TnxObject {
public:
  // With UseSpinCount a contended Lock spins briefly before it blocks.
  explicit TnxPadlock(bool useSpinCount = false);
  ~TnxPadlock() override;
  TnxPadlock(const TnxPadlock&) = delete;
  TnxPadlock& operator=(const TnxPadlock&) = delete;

  void Lock();
  void Unlock();
  bool TryLock();

  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

  // On return the caller holds the padlock in Padlock, created on first use
  // (race-free: exactly one padlock is installed) and owned by whoever owns
  // the variable.
  static void EnsureAndLock(std::atomic<TnxPadlock*>& padlock,
                            bool useSpinCount);

private:
  void LockContended();
  void Acquired(uint32_t me);
  void Releasing();

  // Free (0), held (1), or held with a thread that may be waiting (2).
  std::atomic<uint32_t> FState{0};
  // The holder's thread number, 0 when free.
  std::atomic<uint32_t> FOwner{0};
  // Read and written by the holder only.
  uint32_t FDepth = 0;
  const bool FUseSpinCount;
};

// The bare event object, auto-reset or manual-reset. A wait may be measured
// against an injected clock (for tests, TManualClock: the wait then advances
// that clock instead of taking real time).
class TnxEventHandle {
public:
  TnxEventHandle(bool manualReset, bool initialState)
      : FManualReset(manualReset), FSignaled(initialState) {}
  // Waits for a thread that is still waking waiters after setting it.
  ~TnxEventHandle();
  TnxEventHandle(const TnxEventHandle&) = delete;
  TnxEventHandle& operator=(const TnxEventHandle&) = delete;

  // Wakes the waiters: all of them when manual-reset, else one.
  void SetEvent();
  void ResetEvent();
  // Timeout in ms; nxInfinite waits without limit, 0 does not wait. An
  // auto-reset event is reset by the wait that it releases.
  TnxWaitResult WaitFor(uint32_t timeoutMs, IClock* clock = nullptr);

  // Test hook: runs (under the event's own lock, so it must not touch the
  // event) each time a wait is about to block. Set it before the event is
  // shared.
  std::function<void()> OnBlock;
  // Test hook: runs in SetEvent once the signal is stored, before the
  // waiters are woken. Set it before the event is shared.
  std::function<void()> OnSignal;

private:
  // Takes the signal when there is one (leaves it for a manual-reset
  // event); needs no lock, so a set event costs no lock to pass.
  bool TryConsume() noexcept {
    if (FManualReset) return FSignaled.load();
    bool expected = true;
    return FSignaled.compare_exchange_strong(expected, false);
  }

  std::mutex FMutex;
  std::condition_variable FCond;
  const bool FManualReset;
  // Set under FMutex, so that a waiter cannot miss it between its check
  // and its wait.
  std::atomic<bool> FSignaled;
};

// An auto-reset event on which one thread waits for another; its handle
// comes from the process-wide event pool when there is one.
class TnxEvent : public TnxObject {
public:
  // Clock: see TnxEventHandle; nil measures waits in real time.
  explicit TnxEvent(IClock* clock = nullptr);
  ~TnxEvent() override;

  TnxWaitResult WaitFor(uint32_t timeoutMs) {
    return FHandle->WaitFor(timeoutMs, FClock);
  }
  void SignalEvent() { FHandle->SetEvent(); }

private:
  TnxEventHandle* FHandle;
  IClock* FClock;
};

// Lock-free LIFO of pointers for any number of threads. Nodes come from
// pages that are returned only when the stack is destroyed, so a node that
// one thread still reads never becomes invalid under another.
class TnxThreadSafeStack : public TnxObject {
public:
  static constexpr size_t kPageSize = 4096;
  // Each node holds the link and the pushed pointer; the page's first 16
  // bytes link the pages.
  static constexpr size_t kNodesPerPage = (kPageSize - 16) / (2 * sizeof(void*));

  TnxThreadSafeStack();
  // Pointers still on the stack are not freed: they belong to the caller.
  ~TnxThreadSafeStack() override;

  // Raises std::bad_alloc when a page is needed and none can be had.
  void Push(void* item);
  // Nil when the stack is empty.
  void* Pop() noexcept;
  int32_t Count() const noexcept { return FCount.load(); }

private:
  void AllocatePage();

  std::atomic<int32_t> FCount{0};
  TnxAtomicStackHead FPagesHead;
  // The heads pack their pointers, which hides the pages from the leak
  // checker; this plain link (the pages chain from it) keeps them in view.
  std::atomic<void*> FNewestPage{nullptr};
  TnxAtomicStackHead FFreeHead;
  TnxAtomicStackHead FStackHead;
};

// Recycles event handles, so that events are not made and destroyed for
// every wait.
class TnxEventPool : public TnxObject {
public:
  TnxEventPool(int32_t count, int32_t retainCount);
  // Destroys every pooled handle.
  ~TnxEventPool() override;

  // A pooled handle (auto-reset, state as left by its last user), or a new
  // non-signalled one when the pool is empty.
  TnxEventHandle* Acquire();
  // Pooled handles are destroyed only by Trim and by the pool's end.
  void Put(TnxEventHandle* handle);
  // Destroys pooled handles beyond RetainCount.
  void Trim();
  int32_t Count() const noexcept { return FList.Count(); }

private:
  TnxThreadSafeStack FList;
  std::atomic<int32_t> FRetainCount;
};

// The process-wide pool: made on first use (or by nxInitEventPool) with 250
// events and RetainCount 2500, freed by nxDoneEventPool or at exit. Events
// that outlive it destroy their own handles.
void nxInitEventPool();
void nxDoneEventPool();
TnxEventPool* nxEventPool() noexcept;

// Per-thread heartbeat: long-running loops call nxCallThreadHeartbeat,
// which runs the calling thread's hook when one is set.
using TnxThreadHeartbeat = std::function<void()>;
// Returns the thread's previous hook.
TnxThreadHeartbeat nxSetThreadHeartbeat(TnxThreadHeartbeat hook);
void nxCallThreadHeartbeat();

}  // namespace nx
