#include "nxllSync.h"

#include <chrono>
#include <new>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace nx {

namespace {

// Constant-initialised, so that reading it needs no guard.
thread_local uint32_t tlsThreadID = 0;

constexpr uint32_t kFree = 0;
constexpr uint32_t kHeld = 1;
constexpr uint32_t kWaited = 2;

}  // namespace

uint32_t nxGetCurrentThreadID() noexcept {
  if (tlsThreadID == 0) {
    static std::atomic<uint32_t> lastID{0};
    tlsThreadID = nxInterlockedIncrement(lastID);
  }
  return tlsThreadID;
}

// ---------------------------------------------------------------------------
// TnxPadlock

TnxPadlock::TnxPadlock(bool useSpinCount) : FUseSpinCount(useSpinCount) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_create(this, __tsan_mutex_not_static);
#endif
}

TnxPadlock::~TnxPadlock() {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_destroy(this, __tsan_mutex_not_static);
#endif
}

// The thread sanitizer is told of the outermost lock and unlock as of a
// mutex's, so that it keeps checking the lock order (a try-lock, which
// cannot wait, adds no order), as it did for the recursive mutex.
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr unsigned kTryLock = __tsan_mutex_try_lock;
void AnnounceLockBegin(void* padlock, unsigned flags) { __tsan_mutex_pre_lock(padlock, flags); }
void AnnounceLockEnd(void* padlock, unsigned flags) { __tsan_mutex_post_lock(padlock, flags, 0); }
void AnnounceUnlockBegin(void* padlock) { __tsan_mutex_pre_unlock(padlock, 0); }
void AnnounceUnlockEnd(void* padlock) { __tsan_mutex_post_unlock(padlock, 0); }
#else
constexpr unsigned kTryLock = 0;
void AnnounceLockBegin(void*, unsigned) {}
void AnnounceLockEnd(void*, unsigned) {}
void AnnounceUnlockBegin(void*) {}
void AnnounceUnlockEnd(void*) {}
#endif

}  // namespace

inline void TnxPadlock::Acquired(uint32_t me) {
  FOwner.store(me, std::memory_order_relaxed);
  FDepth = 1;
}

inline void TnxPadlock::Releasing() {
  AnnounceUnlockBegin(this);
  FOwner.store(0, std::memory_order_relaxed);
  AnnounceUnlockEnd(this);
}

void TnxPadlock::Lock() {
  const uint32_t me = nxGetCurrentThreadID();
  // Only this thread ever stores its own number here, and it clears it
  // before letting go, so a match means this thread holds the padlock.
  if (FOwner.load(std::memory_order_relaxed) == me) {
    ++FDepth;
    return;
  }
  uint32_t expected = kFree;
  if (!FState.compare_exchange_strong(expected, kHeld,
                                      std::memory_order_acquire))
    LockContended();
  AnnounceLockBegin(this, 0);
  Acquired(me);
  AnnounceLockEnd(this, 0);
}

bool TnxPadlock::TryLock() {
  const uint32_t me = nxGetCurrentThreadID();
  if (FOwner.load(std::memory_order_relaxed) == me) {
    ++FDepth;
    return true;
  }
  uint32_t expected = kFree;
  if (!FState.compare_exchange_strong(expected, kHeld,
                                      std::memory_order_acquire))
    return false;
  AnnounceLockBegin(this, kTryLock);
  Acquired(me);
  AnnounceLockEnd(this, kTryLock);
  return true;
}

void TnxPadlock::Unlock() {
  if (--FDepth != 0) return;
  Releasing();
  // Sequentially consistent, as is the waiter's side: the notify's look for
  // a waiter must not be ordered before the release (an x86 exchange costs
  // the same either way).
  if (FState.exchange(kFree) == kWaited) FState.notify_one();
}

void TnxPadlock::LockContended() {
  if (FUseSpinCount) {
    constexpr int kSpinCount = 4000;
    for (int i = 0; i < kSpinCount; ++i) {
      uint32_t expected = kFree;
      if (FState.load(std::memory_order_relaxed) == kFree &&
          FState.compare_exchange_weak(expected, kHeld,
                                       std::memory_order_acquire))
        return;
      // Spares a sibling hardware thread while the holder finishes.
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  // Marked as waited for, so that the holder's release wakes a waiter; a
  // thread that takes it so keeps the mark, which costs at most one wake
  // that finds nobody.
  while (FState.exchange(kWaited) != kFree) FState.wait(kWaited);
}

void TnxPadlock::EnsureAndLock(std::atomic<TnxPadlock*>& padlock,
                               bool useSpinCount) {
  TnxPadlock* installed = padlock.load();
  if (!installed) {
    auto* own = new TnxPadlock(useSpinCount);
    own->Lock();
    installed = nxInterlockedCompareExchangePointer(padlock, own, nullptr);
    if (!installed) return;  // ours is in place, and held
    own->Unlock();
    delete own;
  }
  installed->Lock();
}

// ---------------------------------------------------------------------------
// TnxEventHandle

TnxEventHandle::~TnxEventHandle() {
  if (!FMutex.try_lock()) {
    if (OnBlock) OnBlock();
    FMutex.lock();
  }
  FMutex.unlock();
}

void TnxEventHandle::SetEvent() {
  // Waiters are woken under the lock: one that this signal releases may
  // free the event at once, and the destructor waits for the lock.
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled.store(true);
  if (OnSignal) OnSignal();
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TnxEventHandle::ResetEvent() { FSignaled.store(false); }

TnxWaitResult TnxEventHandle::WaitFor(uint32_t timeoutMs, IClock* clock) {
  if (TryConsume()) return TnxWaitResult::wrSignaled;
  if (timeoutMs == 0) return TnxWaitResult::wrTimeout;
  std::unique_lock<std::mutex> lock(FMutex);
  if (TryConsume()) return TnxWaitResult::wrSignaled;
  if (OnBlock) OnBlock();
  auto consumed = [this] { return TryConsume(); };
  if (timeoutMs == nxInfinite) {
    FCond.wait(lock, consumed);
  } else if (!clock || dynamic_cast<TSteadyClock*>(clock)) {
    if (!FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), consumed))
      return TnxWaitResult::wrTimeout;
  } else {
    // Injected time: the clock decides how the wait passes (a manual clock
    // advances itself, a waitable one blocks until the test moves it), and
    // a signal still ends the wait at once.
    if (!clock->WaitUntil(lock, FCond, clock->NowMs() + timeoutMs, consumed))
      return TnxWaitResult::wrTimeout;
  }
  return TnxWaitResult::wrSignaled;
}

// ---------------------------------------------------------------------------
// Process-wide event pool

namespace {

struct TEventPoolSlot {
  std::atomic<TnxEventPool*> Pool{nullptr};
  // Set by nxDoneEventPool: no pool is made on first use any more.
  std::atomic<bool> Done{false};
  ~TEventPoolSlot() { delete Pool.exchange(nullptr); }
};

TEventPoolSlot& EventPoolSlot() {
  static TEventPoolSlot slot;
  return slot;
}

constexpr int32_t kPoolInitialEvents = 250;
constexpr int32_t kPoolRetainCount = 2500;

TnxEventPool* EnsureEventPool() {
  TEventPoolSlot& slot = EventPoolSlot();
  TnxEventPool* pool = slot.Pool.load();
  if (pool || slot.Done.load()) return pool;
  auto* own = new TnxEventPool(kPoolInitialEvents, kPoolRetainCount);
  pool = nxInterlockedCompareExchangePointer(slot.Pool, own, nullptr);
  if (pool) {
    delete own;
    return pool;
  }
  return own;
}

}  // namespace

void nxInitEventPool() {
  EventPoolSlot().Done.store(false);
  EnsureEventPool();
}

void nxDoneEventPool() {
  TEventPoolSlot& slot = EventPoolSlot();
  slot.Done.store(true);
  delete slot.Pool.exchange(nullptr);
}

TnxEventPool* nxEventPool() noexcept { return EventPoolSlot().Pool.load(); }

// ---------------------------------------------------------------------------
// TnxEvent

TnxEvent::TnxEvent(IClock* clock) : FClock(clock) {
  if (TnxEventPool* pool = EnsureEventPool()) {
    FHandle = pool->Acquire();
    // A pooled handle may have been left signalled by its last user.
    FHandle->ResetEvent();
  } else {
    FHandle = new TnxEventHandle(false, false);
  }
}

TnxEvent::~TnxEvent() {
  if (TnxEventPool* pool = nxEventPool()) {
    try {
      pool->Put(FHandle);
      return;
    } catch (const std::bad_alloc&) {
      // No room to pool it: the handle goes instead.
    }
  }
  delete FHandle;
}

// ---------------------------------------------------------------------------
// TnxThreadSafeStack

namespace {

struct TStackNode {
  void* Next;
  void* Item;
};
static_assert(sizeof(TStackNode) == 2 * sizeof(void*));
constexpr std::align_val_t kPageAlignment{16};

}  // namespace

TnxThreadSafeStack::TnxThreadSafeStack() { AllocatePage(); }

TnxThreadSafeStack::~TnxThreadSafeStack() {
  nxAtomicStackTakeAll(FStackHead);
  nxAtomicStackTakeAll(FFreeHead);
  void* page = nxAtomicStackTakeAll(FPagesHead);
  while (page) {
    void* next = *static_cast<void**>(page);
    ::operator delete(page, kPageAlignment);
    page = next;
  }
}

void TnxThreadSafeStack::AllocatePage() {
  auto* page = static_cast<unsigned char*>(::operator new(kPageSize, kPageAlignment));
  auto* nodes = reinterpret_cast<TStackNode*>(page + 16);
  for (size_t i = 0; i + 1 < kNodesPerPage; ++i) nodes[i].Next = &nodes[i + 1];
  nodes[kNodesPerPage - 1].Next = nullptr;
  *reinterpret_cast<void**>(page) = nullptr;
  nxAtomicStackPush(FPagesHead, page);
  FNewestPage.store(page, std::memory_order_relaxed);
  nxAtomicStackPushChain(FFreeHead, &nodes[0], &nodes[kNodesPerPage - 1]);
}

void TnxThreadSafeStack::Push(void* item) {
  void* node;
  while (!(node = nxAtomicStackPop(FFreeHead))) AllocatePage();
  static_cast<TStackNode*>(node)->Item = item;
  nxAtomicStackPush(FStackHead, node);
  nxInterlockedIncrement(FCount);
}

void* TnxThreadSafeStack::Pop() noexcept {
  void* node = nxAtomicStackPop(FStackHead);
  if (!node) return nullptr;
  void* item = static_cast<TStackNode*>(node)->Item;
  nxAtomicStackPush(FFreeHead, node);
  nxInterlockedDecrement(FCount);
  return item;
}

// ---------------------------------------------------------------------------
// TnxEventPool

TnxEventPool::TnxEventPool(int32_t count, int32_t retainCount)
    : FRetainCount(retainCount) {
  for (int32_t i = 0; i < count; ++i) FList.Push(new TnxEventHandle(false, false));
}

TnxEventPool::~TnxEventPool() {
  FRetainCount.store(0);
  Trim();
}

TnxEventHandle* TnxEventPool::Acquire() {
  if (void* handle = FList.Pop()) return static_cast<TnxEventHandle*>(handle);
  return new TnxEventHandle(false, false);
}

void TnxEventPool::Put(TnxEventHandle* handle) {
  if (handle) FList.Push(handle);
}

void TnxEventPool::Trim() {
  while (FList.Count() > FRetainCount.load()) {
    void* handle = FList.Pop();
    if (!handle) break;  // the count ran ahead of a concurrent push
    delete static_cast<TnxEventHandle*>(handle);
  }
}

// ---------------------------------------------------------------------------
// Heartbeat

namespace {
thread_local TnxThreadHeartbeat tHeartbeat;
}

TnxThreadHeartbeat nxSetThreadHeartbeat(TnxThreadHeartbeat hook) {
  return std::exchange(tHeartbeat, std::move(hook));
}

void nxCallThreadHeartbeat() {
  if (tHeartbeat) tHeartbeat();
}

}  // namespace nx
