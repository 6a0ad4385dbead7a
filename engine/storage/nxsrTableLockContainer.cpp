/*
 * Grants or refuses read, write and record locks on a table's contents and lets refused requests
 * wait. FGate guards all the state: read locks sorted by cursor, record locks sorted by reference,
 * one write holder with a count, a bound transaction and the queue of waiting requests. An acquire
 * call evaluates its request and enters the lock in the same step; on a conflict it queues, opens
 * the gate, sleeps and evaluates again. A release that frees something wakes the queue, and woken
 * requests pass the wake-up on. Waiters hold no claim: a newcomer is evaluated at once, whatever
 * the queue holds.
 */
#include "nxsrTableLockContainer.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "SysUtils.h"
#include "nxllException.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// The arrays grow in steps rather than doubling: a table rarely has many
// cursors, and record locks come and go one by one.
template <typename T>
void MakeRoomForOne(std::vector<T>& list) {
  // A full list grows from 64 to 128 to 192 places. Growing moves the elements, so a caller
  // holding an iterator turns it into an index first.
  if (list.size() == list.capacity()) list.reserve(list.capacity() + 64);
}

// Waits with so little time left are not worth starting.
constexpr uint32_t kShortestWaitMs = 5;

// Tries of a contended gate before its thread sleeps: the holder mostly
// leaves within them.
constexpr int kGateSpins = 200;

}  // namespace

std::string_view nxLockResultName(TnxLockResult result) noexcept {
  // Indexed by the enumerator's value, so the order here must follow TnxLockResult; a value of 9
  // or more gives an empty name.
  static constexpr std::string_view names[] = {
      "lrGrantedNew",
      "lrGrantedExisting",
      "lrConflictUnknown",
      "lrConflictCursorWriteLock",
      "lrConflictCursorReadLockSingle",
      "lrConflictCursorReadLockMultiple",
      "lrConflictCursorRecordLockSingle",
      "lrConflictCursorRecordLockMultiple",
      "lrConflictTransaction",
  };
  return result < std::size(names) ? names[result] : std::string_view();
}

std::string_view nxLockRequestTypeName(TnxLockRequestType type) noexcept {
  static constexpr std::string_view names[] = {"lrtRecordLock", "lrtReadLock", "lrtWriteLock"};
  return type < std::size(names) ? names[type] : std::string_view();
}

// ---------------------------------------------------------------------------
// TnxWaitingLockRequest

TnxWaitingLockRequest::TnxWaitingLockRequest(TnxTableLockContainer& container,
                                             TnxLockRequestType requestType)
    : Container(container), RequestType(requestType), FEvent(&nxEngineClock()) {
  // Joins the queue at its tail. The links are plain pointers shared with other threads, so
  // requests are made and destroyed with the container's gate held.
  Prev = container.FQueueTail;
  if (Prev)
    Prev->Next = this;
  else
    container.FQueueHead = this;
  container.FQueueTail = this;
}

TnxWaitingLockRequest::~TnxWaitingLockRequest() {
  if (Prev)
    Prev->Next = Next;
  else
    Container.FQueueHead = Next;
  if (Next)
    Next->Prev = Prev;
  else
    Container.FQueueTail = Prev;
}

bool TnxWaitingLockRequest::Wait() noexcept {
  // Asked anew for each wait, since a request can be woken and go back to sleep several times.
  // With 5 ms left it fails at once; with 6 it still waits.
  const uint32_t remaining = nxGetRemainingTimeout();
  if (remaining <= kShortestWaitMs) return false;
  try {
    return FEvent.WaitFor(remaining) == TnxWaitResult::wrSignaled;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// TnxTableLockContainer

void TnxTableLockContainer::TGate::LockContended() noexcept {
  for (int i = 0; i < kGateSpins; ++i) {
    // A failed exchange overwrites expected, so it is set again each round. The relaxed load in
    // front spares the exchange, and the cache traffic it brings, while the gate is visibly held.
    uint32_t expected = kFree;
    if (FState.load(std::memory_order_relaxed) == kFree &&
        FState.compare_exchange_weak(expected, kHeld, std::memory_order_acquire))
      return;
    if (i % 16 == 15) std::this_thread::yield();
  }
  // Marked as slept on, so that the holder's unlock wakes a sleeper; one
  // woken takes the gate marked the same way, since others may still sleep.
  while (FState.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
    FState.wait(kHeldWithSleepers, std::memory_order_relaxed);
}

TnxTableLockContainer::TnxTableLockContainer() = default;

// The table's cursors are closed before it: no request waits any more.
TnxTableLockContainer::~TnxTableLockContainer() = default;

TnxLockResult TnxTableLockContainer::AcquireReadLock(TnxBaseTransaction* transaction,
                                                     InxLockCursor& cursor,
                                                     TnxLockFailureReason* reason, bool noWait) {
  // Acquire gets the lock object itself, since it opens the gate while it sleeps; it returns with
  // the gate held again.
  std::unique_lock<TGate> gate(FGate);
  return Acquire(gate, lrtReadLock, transaction, cursor, reason, noWait, 0, nullptr);
}

TnxLockResult TnxTableLockContainer::AcquireRecordLock(TnxBaseTransaction* transaction,
                                                       InxLockCursor& cursor,
                                                       TnxLockFailureReason* reason, bool noWait,
                                                       uint64_t refNr) {
  std::unique_lock<TGate> gate(FGate);
  if (IsFreeRecord(transaction, cursor, refNr)) {
    // Appending without a search needs refNr to lie above the last reference held, as
    // FindRecordLock relies on the order.
    FRecordLocks.push_back(TRecordLock{&cursor, refNr});
    return lrGrantedNew;
  }
  // A free record (the usual case) is granted without the queue's
  // machinery; a conflict goes on in Acquire with this first answer, as a
  // request just come.
  TFirstAnswer first;
  first.Result = EvaluateRecord(transaction, cursor, refNr, first.Conflict);
  if (nxLockGranted(first.Result)) return first.Result;
  return Acquire(gate, lrtRecordLock, transaction, cursor, reason, noWait, refNr, &first);
}

TnxLockResult TnxTableLockContainer::AcquireWriteLock(TnxBaseTransaction* transaction,
                                                      InxLockCursor& cursor,
                                                      TnxLockFailureReason* reason, bool noWait) {
  std::unique_lock<TGate> gate(FGate);
  return Acquire(gate, lrtWriteLock, transaction, cursor, reason, noWait, 0, nullptr);
}

TnxLockResult TnxTableLockContainer::Acquire(std::unique_lock<TGate>& gate,
                                             TnxLockRequestType type,
                                             TnxBaseTransaction* transaction,
                                             InxLockCursor& cursor, TnxLockFailureReason* reason,
                                             bool noWait, uint64_t refNr,
                                             const TFirstAnswer* first) {
  // Declared after the caller's gate, so that it is freed (unlinked) while
  // the gate is still held, also when an exception leaves.
  std::unique_ptr<TnxWaitingLockRequest> request;
  bool mayWait = !noWait;
  for (;;) {
    InxLockCursor* conflict = nullptr;
    TnxLockResult result;
    if (first) {
      result = first->Result;
      conflict = first->Conflict;
      first = nullptr;
    } else {
      switch (type) {
        case lrtReadLock:
          result = EvaluateRead(transaction, cursor, conflict);
          break;
        case lrtRecordLock:
          result = EvaluateRecord(transaction, cursor, refNr, conflict);
          break;
        default:
          result = EvaluateWrite(transaction, cursor, conflict);
          break;
      }
    }
    const bool granted = nxLockGranted(result);
    if (!granted && mayWait) {
      // A session that blocks itself would sleep on a lock that it has to release itself, so the
      // request fails now. This is tested each round, as the conflicting holder can change.
      InxTransactionSession* own = cursor.GetLockSession();
      if (own && ConflictSession(result, conflict) == own) mayWait = false;
    }

    if (granted || !mayWait) {
      if (request) {
        // A request that leaves the queue passes its wake-up on: when it got
        // its lock the head looks again (others may get theirs too); when it
        // gives up, the one behind it, which a wake-up meant for it may have
        // been on its way to.
        TnxWaitingLockRequest* behind = request->Next;
        // Unlinked before WakeFirst, so that the head found there is not this request; behind was
        // read beforehand because the reset frees the link.
        request.reset();
        if (granted)
          WakeFirst();
        else if (behind)
          behind->Signal();
      }
      if (!granted && reason) BuildReport(*reason, type, result, cursor, conflict);
      return result;
    }

    if (!request) {
      request = std::make_unique<TnxWaitingLockRequest>(*this, type);
    } else if (request->Next) {
      // Woken and still blocked: the wake-up travels down the queue, so a
      // request behind whose lock is free does not wait for its deadline.
      request->Next->Signal();
    }
    // The request is already queued when the gate opens, so a release that comes before the sleep
    // finds it.
    gate.unlock();
    const bool signalled = request->Wait();
    gate.lock();
    // A time-out leads to one last evaluation: a lock freed just before the deadline is still
    // granted, and any conflict is now final.
    if (!signalled) mayWait = false;
  }
}

TnxLockResult TnxTableLockContainer::EvaluateRead(TnxBaseTransaction* transaction,
                                                  InxLockCursor& cursor,
                                                  InxLockCursor*& conflict) {
  if (IsBoundToOther(transaction)) return lrConflictTransaction;
  // Any record lock refuses a table read lock, the cursor's own included. The answer counts locks
  // and not cursors: two records locked by one cursor give the Multiple result.
  if (!FRecordLocks.empty()) {
    conflict = FRecordLocks.front().Cursor;
    return FRecordLocks.size() == 1 ? lrConflictCursorRecordLockSingle
                                    : lrConflictCursorRecordLockMultiple;
  }
  if (FWriteLockCount > 0 && FWriteLockHolder != &cursor) {
    conflict = FWriteLockHolder;
    return lrConflictCursorWriteLock;
  }
  auto it = FindReadLock(&cursor);
  if (it != FReadLocks.end() && it->Cursor == &cursor) {
    // Read locks nest: after two grants the count is 2, and two ReleaseReadLock calls are needed
    // to free it.
    ++it->Count;
    return lrGrantedExisting;
  }
  const auto index = it - FReadLocks.begin();
  MakeRoomForOne(FReadLocks);
  FReadLocks.insert(FReadLocks.begin() + index, TReadLock{&cursor, 1});
  return lrGrantedNew;
}

TnxLockResult TnxTableLockContainer::EvaluateRecord(TnxBaseTransaction* transaction,
                                                    InxLockCursor& cursor, uint64_t refNr,
                                                    InxLockCursor*& conflict) {
  // The cursor's own write lock does not stand in the way, while in the next test a read lock
  // does, whoever holds it.
  if (FWriteLockCount > 0 && FWriteLockHolder != &cursor) {
    conflict = FWriteLockHolder;
    return lrConflictCursorWriteLock;
  }
  if (!FReadLocks.empty()) {
    conflict = FReadLocks.front().Cursor;
    return FReadLocks.size() == 1 ? lrConflictCursorReadLockSingle
                                  : lrConflictCursorReadLockMultiple;
  }
  // A reference past every lock held (none held, or a write intent, whose
  // pseudo references lie above all records) goes at the end unsearched.
  if (FRecordLocks.empty() || FRecordLocks.back().RefNr < refNr) {
    if (IsBoundToOther(transaction)) return lrConflictTransaction;
    MakeRoomForOne(FRecordLocks);
    FRecordLocks.push_back(TRecordLock{&cursor, refNr});
    return lrGrantedNew;
  }
  auto it = FindRecordLock(refNr);
  if (it != FRecordLocks.end() && it->RefNr == refNr) {
    // A repeated record lock is not counted, unlike read and write locks: one ReleaseRecordLock
    // frees it however often it was granted. It is also answered before the bound transaction is
    // looked at.
    if (it->Cursor == &cursor) return lrGrantedExisting;
    conflict = it->Cursor;
    return lrConflictCursorRecordLockSingle;
  }
  if (IsBoundToOther(transaction)) return lrConflictTransaction;
  // With 10, 20 and 30 held, a request for 25 finds the place of 30, index 2, and goes in front of
  // it; the index stays valid when the list grows.
  const auto index = it - FRecordLocks.begin();
  MakeRoomForOne(FRecordLocks);
  FRecordLocks.insert(FRecordLocks.begin() + index, TRecordLock{&cursor, refNr});
  return lrGrantedNew;
}

TnxLockResult TnxTableLockContainer::EvaluateWrite(TnxBaseTransaction* transaction,
                                                   InxLockCursor& cursor,
                                                   InxLockCursor*& conflict) {
  if (IsBoundToOther(transaction)) return lrConflictTransaction;
  if (FWriteLockCount > 0) {
    if (FWriteLockHolder == &cursor) {
      ++FWriteLockCount;
      return lrGrantedExisting;
    }
    conflict = FWriteLockHolder;
    return lrConflictCursorWriteLock;
  }
  // Foreign holders are counted from the end and the count stops at two:
  // one or several is all the answer needs.
  int foreign = 0;
  // The cursor's own locks are skipped, so a cursor may go from reading to writing when it is
  // alone. With holders A, B and the cursor itself, in that order, B becomes the conflict and A
  // makes it Multiple.
  for (auto it = FReadLocks.rbegin(); it != FReadLocks.rend() && foreign < 2; ++it) {
    if (it->Cursor == &cursor) continue;
    if (foreign++ == 0) conflict = it->Cursor;
  }
  if (foreign > 0)
    return foreign == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple;
  // Reached when no other cursor holds a read lock. Two records locked by the same foreign cursor
  // count as two and give Multiple.
  for (auto it = FRecordLocks.rbegin(); it != FRecordLocks.rend() && foreign < 2; ++it) {
    if (it->Cursor == &cursor) continue;
    if (foreign++ == 0) conflict = it->Cursor;
  }
  if (foreign > 0)
    return foreign == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple;
  FWriteLockCount = 1;
  FWriteLockHolder = &cursor;
  return lrGrantedNew;
}

InxTransactionSession* TnxTableLockContainer::ConflictSession(TnxLockResult result,
                                                              InxLockCursor* conflict) const {
  // A transaction conflict names no cursor, so its session comes from the bound transaction. A
  // null result makes BuildReport speak of an unknown session, and Acquire does not take it for
  // the caller's own.
  if (result == lrConflictTransaction)
    return FBoundTransaction ? FBoundTransaction->Session : nullptr;
  return conflict ? conflict->GetLockSession() : nullptr;
}

void TnxTableLockContainer::BuildReport(TnxLockFailureReason& reason, TnxLockRequestType type,
                                        TnxLockResult result, InxLockCursor& cursor,
                                        InxLockCursor* conflict) const {
  static constexpr const char* requestKinds[] = {"record lock", "read lock", "write lock"};
  const char* conflictKind;
  switch (result) {
    case lrConflictCursorWriteLock:
      conflictKind = "write lock";
      break;
    case lrConflictCursorReadLockSingle:
    case lrConflictCursorReadLockMultiple:
      conflictKind = "read lock";
      break;
    case lrConflictCursorRecordLockSingle:
    case lrConflictCursorRecordLockMultiple:
      conflictKind = "record lock";
      break;
    case lrConflictTransaction:
      conflictKind = "transaction";
      break;
    default:
      conflictKind = "unknown";
      break;
  }
  const bool multiple =
      result == lrConflictCursorReadLockMultiple || result == lrConflictCursorRecordLockMultiple;
  reason.Clear();
  // Built in two stages: the ending is chosen first, then Format fills in both kinds. A read lock
  // refused by two record locks reads "The requested content read lock could not be granted due to
  // multiple record lock conflicts."
  const std::string format = std::string("The requested content %s could not be granted due to ") +
                             (multiple ? "multiple %s conflicts." : "a %s conflict.");
  reason.Add(Format(format, requestKinds[type], conflictKind) +
             nxErrorKeyValue("LockError.Type", "content") +
             nxErrorKeyValue("LockError.Request", nxLockRequestTypeName(type)) +
             nxErrorKeyValue("LockError.Result", nxLockResultName(result)));
  reason.Add("");
  InxTransactionSession* session = ConflictSession(result, conflict);
  if (!session) {
    reason.Add("The conflict occured with an unknown session." +
               nxErrorKeyValue("LockError.UnknownSession", "1"));
  } else if (session == cursor.GetLockSession()) {
    reason.Add(nxErrorKeyValue("LockError.SameSession", "1"));
    reason.IsSameSession = true;
  } else {
    reason.Add("The conflict occured with the following session:");
    session->GetSessionInfo(reason);
  }
}

std::vector<TnxTableLockContainer::TReadLock>::iterator TnxTableLockContainer::FindReadLock(
    InxLockCursor* cursor) {
  // std::less orders unrelated pointers reliably, which the plain < operator does not promise. The
  // result is the first cursor not below the one sought, or the end, so callers still compare for
  // equality.
  return std::lower_bound(FReadLocks.begin(), FReadLocks.end(), cursor,
                          [](const TReadLock& lock, InxLockCursor* c) {
                            return std::less<InxLockCursor*>()(lock.Cursor, c);
                          });
}

std::vector<TnxTableLockContainer::TRecordLock>::iterator TnxTableLockContainer::FindRecordLock(
    uint64_t refNr) {
  return std::lower_bound(
      FRecordLocks.begin(), FRecordLocks.end(), refNr,
      [](const TRecordLock& lock, uint64_t r) { return lock.RefNr < r; });
}

bool TnxTableLockContainer::ReleaseReadLock(InxLockCursor& cursor) {
  std::lock_guard<TGate> gate(FGate);
  auto it = FindReadLock(&cursor);
  if (it == FReadLocks.end() || it->Cursor != &cursor) return false;
  if (--it->Count <= 0) {
    FReadLocks.erase(it);
    WakeFirst();
  }
  return true;
}

bool TnxTableLockContainer::ReleaseWriteLock(InxLockCursor& cursor) {
  std::lock_guard<TGate> gate(FGate);
  if (FWriteLockCount <= 0 || FWriteLockHolder != &cursor) return false;
  if (--FWriteLockCount == 0) {
    FWriteLockHolder = nullptr;
    WakeFirst();
  }
  return true;
}

bool TnxTableLockContainer::ReleaseRecordLock(InxLockCursor& cursor,
                                              TnxBaseTransaction* transaction, uint64_t refNr) {
  std::lock_guard<TGate> gate(FGate);
  // Releasing a record lock under a transaction binds the table to it, and the binding outlasts
  // the lock until ReleaseTransaction. The first one bound stays, corrupt or deadlocked ones are
  // not bound, and the binding is made even when no matching lock is found below.
  if (transaction && !FBoundTransaction &&
      !(transaction->CurrentLevel->StateFlags & (nxtlCorrupt | nxtlDeadlocked)))
    FBoundTransaction = transaction;
  if (FRecordLocks.empty()) return false;
  // The newest lock is mostly the one let go (a write intent always is).
  if (FRecordLocks.back().RefNr == refNr) {
    if (FRecordLocks.back().Cursor != &cursor) return false;
    FRecordLocks.pop_back();
  } else {
    auto it = FindRecordLock(refNr);
    if (it == FRecordLocks.end() || it->RefNr != refNr || it->Cursor != &cursor) return false;
    FRecordLocks.erase(it);
  }
  NoteRecordLockRemoved();
  WakeFirst();
  return true;
}

// Expects the gate to be held and leaves the waking to the caller, so several drops share one
// wake-up. Nested counts do not matter: the locks go whole.
bool TnxTableLockContainer::DropCursorTableLocks(InxLockCursor& cursor) {
  bool released = false;
  auto it = FindReadLock(&cursor);
  if (it != FReadLocks.end() && it->Cursor == &cursor) {
    FReadLocks.erase(it);
    released = true;
  }
  if (FWriteLockCount > 0 && FWriteLockHolder == &cursor) {
    FWriteLockCount = 0;
    FWriteLockHolder = nullptr;
    released = true;
  }
  return released;
}

bool TnxTableLockContainer::DropCursorRecordLocks(InxLockCursor& cursor) {
  // The list is sorted by reference and not by cursor, so all of it is scanned; the order of the
  // rest is kept.
  const size_t dropped =
      std::erase_if(FRecordLocks, [&](const TRecordLock& lock) { return lock.Cursor == &cursor; });
  if (dropped == 0) return false;
  NoteRecordLockRemoved();
  return true;
}

void TnxTableLockContainer::ReleaseCursorTableLocks(InxLockCursor& cursor) {
  std::lock_guard<TGate> gate(FGate);
  if (DropCursorTableLocks(cursor)) WakeFirst();
}

void TnxTableLockContainer::ReleaseCursorRecordLocks(InxLockCursor& cursor) {
  std::lock_guard<TGate> gate(FGate);
  if (DropCursorRecordLocks(cursor)) WakeFirst();
}

void TnxTableLockContainer::ReleaseAllCursorLocks(InxLockCursor& cursor) {
  std::lock_guard<TGate> gate(FGate);
  // Kept in a variable, and the record locks dropped on the left of ||, so that both drops run
  // whatever the first one found.
  const bool tableLocks = DropCursorTableLocks(cursor);
  if (DropCursorRecordLocks(cursor) || tableLocks) WakeFirst();
}

void TnxTableLockContainer::ReleaseTransaction(TnxBaseTransaction* transaction) {
  std::lock_guard<TGate> gate(FGate);
  if (!transaction || FBoundTransaction != transaction) return;
  FBoundTransaction = nullptr;
  WakeFirst();
}

int32_t TnxTableLockContainer::GetReadLockState(InxLockCursor& cursor) {
  std::lock_guard<TGate> gate(FGate);
  if (FReadLocks.empty()) return 0;
  auto it = FindReadLock(&cursor);
  // 0 means no read locks, 1 that the cursor holds one, even beside others, and 2 that the holders
  // are all other cursors.
  return it != FReadLocks.end() && it->Cursor == &cursor ? 1 : 2;
}

int32_t TnxTableLockContainer::GetWriteLockState(InxLockCursor& cursor) {
  std::lock_guard<TGate> gate(FGate);
  if (FWriteLockCount <= 0) return 0;
  return FWriteLockHolder == &cursor ? 1 : 2;
}

// Answers with the same 0, 1 and 2 for one record: not locked, locked by this cursor, locked by
// another.
int32_t TnxTableLockContainer::GetRecordLockState(InxLockCursor& cursor, uint64_t refNr) {
  std::lock_guard<TGate> gate(FGate);
  auto it = FindRecordLock(refNr);
  if (it == FRecordLocks.end() || it->RefNr != refNr) return 0;
  return it->Cursor == &cursor ? 1 : 2;
}

TnxBaseTransaction* TnxTableLockContainer::GetBoundTransaction() {
  std::lock_guard<TGate> gate(FGate);
  return FBoundTransaction;
}

int32_t TnxTableLockContainer::GetWaitingCount() {
  std::lock_guard<TGate> gate(FGate);
  int32_t count = 0;
  // No running count is used, so the queue is walked; the gate keeps requests from leaving
  // meanwhile.
  for (TnxWaitingLockRequest* r = FQueueHead; r; r = r->Next) ++count;
  return count;
}

}  // namespace nx
