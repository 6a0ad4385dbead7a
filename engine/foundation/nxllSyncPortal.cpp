#include "nxllSyncPortal.h"

#include <thread>

#include "nxllLockedFuncs.h"

namespace nx {

// ---------------------------------------------------------------------------
// TnxThreadStates

TnxThreadStates::~TnxThreadStates() {
  for (auto& bucket : FBuckets) {
    TnxThreadState* state = bucket.exchange(nullptr);
    while (state) delete std::exchange(state, state->Next);
  }
}

TnxThreadState* TnxThreadStates::Lookup(uint32_t threadID) {
  std::atomic<TnxThreadState*>& bucket = FBuckets[Bucket(threadID)];
  for (TnxThreadState* s = bucket.load(); s; s = s->Next)
    if (s->ThreadID.load() == threadID) return s;
  for (TnxThreadState* s = bucket.load(); s; s = s->Next) {
    if (s->InUse.exchange(-1) != -1) {
      // Only this thread looks for its own number: no locked store needed.
      s->ThreadID.store(threadID, std::memory_order_release);
      return s;
    }
  }
  auto* state = new TnxThreadState;
  state->ThreadID.store(threadID);
  // The link is in place before the record can be seen, so a thread that
  // walks the chain meanwhile never loses the records behind it.
  TnxThreadState* head = bucket.load();
  do {
    state->Next = head;
  } while (!bucket.compare_exchange_weak(head, state));
  return state;
}

void TnxThreadStates::Release(TnxThreadState* state) noexcept {
  // Released in this order (release stores keep it): a thread that claims
  // the record next never sees this thread's number in it.
  state->ThreadID.store(0, std::memory_order_release);
  state->InUse.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TnxInternalReadWritePortal
//
// Counter holds 65535 units when the portal is free. A reader takes one; a
// writer claims by taking all 65535 at once and succeeds only when none was
// missing, else it puts them back and waits on WriteEvent. Whoever leaves
// the portal free, or leaves a claim in force with no reader left, sets
// WriteEvent. Events stay set until consumed, so no wake-up is lost between
// a failed claim and the wait.

TnxInternalReadWritePortal::~TnxInternalReadWritePortal() {
  BeginWrite();
  // The last one out may still be setting the events.
  while (FLeaving.load() != 0) {
    if (FWriteEvent.OnBlock) FWriteEvent.OnBlock();
    std::this_thread::yield();
  }
}

void TnxInternalReadWritePortal::SetBlockHook(std::function<void(bool writer)> hook) {
  if (!hook) {
    FReadEvent.OnBlock = nullptr;
    FWriteEvent.OnBlock = nullptr;
    return;
  }
  FReadEvent.OnBlock = [hook] { hook(false); };
  FWriteEvent.OnBlock = [hook] { hook(true); };
}

void TnxInternalReadWritePortal::BeginRead() {
  const uint32_t me = nxGetCurrentThreadID();
  TnxThreadState* state = FThreadStates.Lookup(me);
  ++state->Nesting;
  if (FWriterID.load() == me || state->Nesting >= 2) return;
  for (;;) {
    FReadEvent.WaitFor(nxInfinite);
    if (nxInterlockedDecrement(FCounter) > 0) return;
    // A writer's claim is in force (or the reader limit is reached).
    if (nxInterlockedIncrement(FCounter) == kFree) FWriteEvent.SetEvent();
    std::this_thread::yield();
  }
}

void TnxInternalReadWritePortal::EndRead() {
  const uint32_t me = nxGetCurrentThreadID();
  TnxThreadState* state = FThreadStates.Lookup(me);
  if (--state->Nesting > 0) return;
  FThreadStates.Release(state);
  if (FWriterID.load() == me) return;
  const bool counted = !FReadersKeepItAlive;
  if (counted) nxInterlockedIncrement(FLeaving);
  const int32_t counter = nxInterlockedIncrement(FCounter);
  if (FLeaveHook) FLeaveHook();
  // Only a writer counted in WaitingWriters can be waiting for the event;
  // one that counts itself after our look claims the units we gave back.
  // Skipping the event's lock here keeps a plain read lock-free.
  if ((counter == kFree || (counter <= 0 && counter % kFree == 0)) &&
      FWaitingWriters.load() != 0)
    FWriteEvent.SetEvent();
  if (counted) nxInterlockedDecrement(FLeaving);
}

bool TnxInternalReadWritePortal::BeginWrite() {
  const uint32_t me = nxGetCurrentThreadID();
  if (FWriterID.load() == me) {
    ++FWriterCount;
    return true;
  }
  // Counted before the reset, so that a writer ending after it has seen
  // the count leaves ReadEvent reset.
  nxInterlockedIncrement(FWaitingWriters);
  // From here on no new outer-level reader gets in.
  FReadEvent.ResetEvent();
  const int32_t generation = FGeneration.load();
  TnxThreadState* state = FThreadStates.Lookup(me);
  // An upgrading reader gives its unit back while it waits, so that two
  // upgraders cannot block each other through their own units.
  const bool upgrading = state->Nesting > 0;
  if (upgrading) nxInterlockedIncrement(FCounter);
  for (;;) {
    if (nxInterlockedExchangeAdd(FCounter, -kFree) == kFree) break;
    if (nxInterlockedExchangeAdd(FCounter, kFree) != 0) {
      // A writer that ended before it saw this one waiting may have let
      // readers go again; shut them out before waiting for those inside.
      FReadEvent.ResetEvent();
      FWriteEvent.WaitFor(nxInfinite);
    }
  }
  nxInterlockedDecrement(FWaitingWriters);
  // A leaving writer may have set it meanwhile.
  FReadEvent.ResetEvent();
  if (upgrading) nxInterlockedDecrement(FCounter);
  FWriterID.store(me);
  const bool undisturbed = nxInterlockedIncrement(FGeneration) == generation + 1;
  ++FWriterCount;
  return undisturbed;
}

void TnxInternalReadWritePortal::EndWrite() {
  const uint32_t me = nxGetCurrentThreadID();
  TnxThreadState* state = FThreadStates.Lookup(me);
  const bool last = --FWriterCount == 0;
  if (last) {
    FWriterID.store(0);
    // A waiting writer comes first; new readers wait on until the last
    // writer of the queue ends. Otherwise readers are let go before the
    // units come back: a writer that claims the freed portal resets
    // ReadEvent after this, never before.
    if (FWaitingWriters.load() == 0) FReadEvent.SetEvent();
    nxInterlockedIncrement(FLeaving);
    nxInterlockedAdd(FCounter, kFree);
    if (FLeaveHook) FLeaveHook();
    FWriteEvent.SetEvent();
  }
  if (state->Nesting == 0) FThreadStates.Release(state);
  if (last) nxInterlockedDecrement(FLeaving);
}

void TnxInternalReadWritePortal::EnsureAndBeginRead(
    std::atomic<TnxInternalReadWritePortal*>& portal) {
  TnxInternalReadWritePortal* installed = portal.load();
  if (!installed) {
    auto* own = new TnxInternalReadWritePortal;
    own->BeginRead();
    installed = nxInterlockedCompareExchangePointer(portal, own, nullptr);
    if (!installed) return;  // ours is in place, and entered
    own->EndRead();
    delete own;
  }
  installed->BeginRead();
}

}  // namespace nx
