// Table locks: the read locks, the write lock and the record locks that the
// cursors open on one table hold, and the transaction whose changes the
// table holds. A conflicting request fails at once or waits in a
// first-come queue, within the thread's operation deadline; a refusal can
// come with a readable report. Table locks are per process: across
// processes the files' sharing locks keep a second writer out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "nxllSync.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrTypes.h"

namespace nx {

enum TnxLockResult : uint8_t {
  lrGrantedNew,
  lrGrantedExisting,
  lrConflictUnknown,
  lrConflictCursorWriteLock,
  lrConflictCursorReadLockSingle,
  lrConflictCursorReadLockMultiple,
  lrConflictCursorRecordLockSingle,
  lrConflictCursorRecordLockMultiple,
  lrConflictTransaction,
};

enum TnxLockRequestType : uint8_t { lrtRecordLock, lrtReadLock, lrtWriteLock };

inline bool nxLockGranted(TnxLockResult result) noexcept { return result <= lrGrantedExisting; }
std::string_view nxLockResultName(TnxLockResult result) noexcept;
std::string_view nxLockRequestTypeName(TnxLockRequestType type) noexcept;

// What a lock holder is to its table's locks: a cursor (the server's
// cursor implements it). Locks are told apart by the cursor's identity.
class InxLockCursor {
public:
  // The session of the database the cursor belongs to, or nil: conflicts
  // with the requester's own session are refused at once (waiting would
  // never end), and another session describes itself in the report.
  virtual InxTransactionSession* GetLockSession() = 0;

protected:
  ~InxLockCursor() = default;
};

class TnxTableLockContainer;

// A request waiting in its container's queue. Made and freed under the
// container's gate: creating one appends it, freeing it unlinks it.
class TnxWaitingLockRequest : public TnxObject {
public:
  TnxWaitingLockRequest(TnxTableLockContainer& container, TnxLockRequestType requestType);
  ~TnxWaitingLockRequest() override;

  // Waits for a signal for the thread's remaining operation time; with 5 ms
  // or less left, or no deadline, answers false at once.
  bool Wait() noexcept;
  void Signal() { FEvent.SignalEvent(); }

  TnxTableLockContainer& Container;
  const TnxLockRequestType RequestType;
  TnxWaitingLockRequest* Prev = nullptr;
  TnxWaitingLockRequest* Next = nullptr;

private:
  TnxEvent FEvent;
};

class TnxTableLockContainer : public TnxObject {
public:
  TnxTableLockContainer();
  ~TnxTableLockContainer() override;

  // Granted results are lrGrantedNew and lrGrantedExisting. A refusal
  // fills Reason when one is given; nothing here raises but bad_alloc.
  TnxLockResult AcquireReadLock(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                                TnxLockFailureReason* reason, bool noWait);
  TnxLockResult AcquireRecordLock(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                                  TnxLockFailureReason* reason, bool noWait, uint64_t refNr);
  TnxLockResult AcquireWriteLock(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                                 TnxLockFailureReason* reason, bool noWait);
  // AcquireRecordLock's answer for a free record, granted new: true; false,
  // nothing taken, when it would take the long way. Inline: every record a
  // write changes asks.
  [[gnu::always_inline]] bool TryLockFreeRecord(TnxBaseTransaction* transaction,
                                                InxLockCursor& cursor, uint64_t refNr) noexcept {
    std::lock_guard<TGate> gate(FGate);
    if (!IsFreeRecord(transaction, cursor, refNr)) return false;
    FRecordLocks.push_back(TRecordLock{&cursor, refNr});
    return true;
  }

  // Whether AcquireRecordLock would grant the record's lock new, past every
  // lock held, asked without taking it. Inline: every record a delete
  // changes under its table's write lock asks.
  [[gnu::always_inline]] bool IsRecordFree(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                                           uint64_t refNr) noexcept {
    std::lock_guard<TGate> gate(FGate);
    return IsPastEveryLock(transaction, cursor, refNr);
  }
  // No cursor held a lock of any kind on the table, nor was it bound to a
  // transaction other than Transaction, when the gate was last left. Read
  // without the gate: a lock granted after it was left was granted after
  // this answer too.
  [[gnu::always_inline]] bool WasUnlockedFor(const TnxBaseTransaction* transaction) const noexcept {
    if (!FNoCursorLocks.load(std::memory_order_acquire)) return false;
    const TnxBaseTransaction* bound = FBoundSeen.load(std::memory_order_relaxed);
    return !bound || bound == transaction;
  }

  // AcquireRecordLock's answer for a record whose lock the cursor holds as
  // the last of the table's record locks (the highest reference: an
  // ascending change's newest), granted existing: true; false, nothing
  // done, when it would take the long way. Inline: an UPDATE's change of
  // each record it read under its lock asks.
  [[gnu::always_inline]] bool HoldsLastRecordLock(InxLockCursor& cursor,
                                                  uint64_t refNr) noexcept {
    std::lock_guard<TGate> gate(FGate);
    return (FWriteLockCount <= 0 || FWriteLockHolder == &cursor) && FReadLocks.empty() &&
           !FRecordLocks.empty() && FRecordLocks.back().RefNr == refNr &&
           FRecordLocks.back().Cursor == &cursor;
  }

  // One level; answers whether the cursor held the lock.
  bool ReleaseReadLock(InxLockCursor& cursor);
  bool ReleaseWriteLock(InxLockCursor& cursor);
  // With a transaction the table is first bound to it (unless bound already
  // or its current level is corrupt or deadlocked): the record was changed
  // by it. Answers whether the cursor held the record's lock.
  bool ReleaseRecordLock(InxLockCursor& cursor, TnxBaseTransaction* transaction, uint64_t refNr);
  // ReleaseRecordLock without a transaction when the lock is the newest
  // held (a write's own mostly is): true when it went; false, nothing done,
  // otherwise. Inline beside TryLockFreeRecord.
  [[gnu::always_inline]] bool TryReleaseNewestRecordLock(InxLockCursor& cursor,
                                                        uint64_t refNr) noexcept {
    std::lock_guard<TGate> gate(FGate);
    if (FRecordLocks.empty() || FRecordLocks.back().RefNr != refNr ||
        FRecordLocks.back().Cursor != &cursor)
      return false;
    FRecordLocks.pop_back();
    NoteRecordLockRemoved();
    WakeFirst();
    return true;
  }
  // Moves (under the gate) whenever a record lock goes. A cursor that saw
  // it after its lock was granted still holds that lock while it reads the
  // same: no one but the cursor's own session lets its locks go.
  [[gnu::always_inline]] uint64_t RecordLockRemovals() const noexcept {
    return FRecordLockRemovals.load(std::memory_order_acquire);
  }
  // Every level of the cursor's read and write locks.
  void ReleaseCursorTableLocks(InxLockCursor& cursor);
  void ReleaseCursorRecordLocks(InxLockCursor& cursor);
  void ReleaseAllCursorLocks(InxLockCursor& cursor);
  // The transaction ended: the table is no longer bound to it.
  void ReleaseTransaction(TnxBaseTransaction* transaction);

  // 0 no such lock, 1 held by this cursor, 2 held by others only.
  int32_t GetReadLockState(InxLockCursor& cursor);
  int32_t GetWriteLockState(InxLockCursor& cursor);
  // 0 not locked, 1 locked by this cursor, 2 by another.
  int32_t GetRecordLockState(InxLockCursor& cursor, uint64_t refNr);

  TnxBaseTransaction* GetBoundTransaction();
  // Requests in the queue right now.
  int32_t GetWaitingCount();

private:
  friend class TnxWaitingLockRequest;

  // The container's gate. It is held for a few dozen instructions at a time
  // and never taken again by its holder, so one word does what the
  // engine's re-entrant padlock did at a fraction of its cost: a contended
  // lock spins briefly, then sleeps on the word until the holder leaves.
  class TGate {
  public:
    explicit TGate(TnxTableLockContainer& owner) noexcept : FOwner(owner) {}
    void lock() noexcept {
      uint32_t expected = kFree;
      if (!FState.compare_exchange_strong(expected, kHeld, std::memory_order_acquire))
        LockContended();
    }
    // Every change of the locks happens under the gate: leaving it, the
    // holder leaves what WasUnlockedFor reads.
    void unlock() noexcept {
      FOwner.NoteLocksHeld();
      if (FState.exchange(kFree, std::memory_order_release) == kHeldWithSleepers)
        FState.notify_one();
    }

  private:
    static constexpr uint32_t kFree = 0, kHeld = 1, kHeldWithSleepers = 2;
    void LockContended() noexcept;
    TnxTableLockContainer& FOwner;
    std::atomic<uint32_t> FState{kFree};
  };

  struct TReadLock {
    InxLockCursor* Cursor;
    int32_t Count;
  };
  struct TRecordLock {
    InxLockCursor* Cursor;
    uint64_t RefNr;
  };

  // An evaluation made under the gate before the request went to Acquire.
  struct TFirstAnswer {
    TnxLockResult Result = lrConflictUnknown;
    InxLockCursor* Conflict = nullptr;
  };
  // Under the gate the caller holds; First, when given, stands for the
  // first evaluation.
  TnxLockResult Acquire(std::unique_lock<TGate>& gate, TnxLockRequestType type,
                        TnxBaseTransaction* transaction, InxLockCursor& cursor,
                        TnxLockFailureReason* reason, bool noWait, uint64_t refNr,
                        const TFirstAnswer* first);
  // Evaluation under the gate; a granted request takes its lock here.
  TnxLockResult EvaluateRead(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                             InxLockCursor*& conflict);
  TnxLockResult EvaluateRecord(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                               uint64_t refNr, InxLockCursor*& conflict);
  TnxLockResult EvaluateWrite(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                              InxLockCursor*& conflict);
  InxTransactionSession* ConflictSession(TnxLockResult result, InxLockCursor* conflict) const;
  void BuildReport(TnxLockFailureReason& reason, TnxLockRequestType type, TnxLockResult result,
                   InxLockCursor& cursor, InxLockCursor* conflict) const;
  bool IsBoundToOther(TnxBaseTransaction* transaction) const noexcept {
    return FBoundTransaction && FBoundTransaction != transaction;
  }
  // Under the gate: a record past every lock held, with no table lock of
  // another cursor, room in the list and the table not bound to another
  // transaction, which EvaluateRecord would grant new.
  bool IsFreeRecord(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                    uint64_t refNr) const noexcept {
    return IsPastEveryLock(transaction, cursor, refNr) &&
           FRecordLocks.size() < FRecordLocks.capacity();
  }
  bool IsPastEveryLock(TnxBaseTransaction* transaction, InxLockCursor& cursor,
                       uint64_t refNr) const noexcept {
    return (FWriteLockCount <= 0 || FWriteLockHolder == &cursor) && FReadLocks.empty() &&
           (FRecordLocks.empty() || FRecordLocks.back().RefNr < refNr) &&
           !IsBoundToOther(transaction);
  }
  std::vector<TReadLock>::iterator FindReadLock(InxLockCursor* cursor);
  std::vector<TRecordLock>::iterator FindRecordLock(uint64_t refNr);
  // The cursor's locks taken out under the gate; true when any went.
  bool DropCursorTableLocks(InxLockCursor& cursor);
  bool DropCursorRecordLocks(InxLockCursor& cursor);
  void WakeFirst() {
    if (FQueueHead) FQueueHead->Signal();
  }
  void NoteRecordLockRemoved() noexcept {
    FRecordLockRemovals.store(FRecordLockRemovals.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
  }
  void NoteLocksHeld() noexcept {
    FNoCursorLocks.store(FReadLocks.empty() && FWriteLockCount <= 0 && FRecordLocks.empty(),
                         std::memory_order_release);
    FBoundSeen.store(FBoundTransaction, std::memory_order_relaxed);
  }

  TGate FGate{*this};
  std::vector<TReadLock> FReadLocks;
  int32_t FWriteLockCount = 0;
  InxLockCursor* FWriteLockHolder = nullptr;
  std::vector<TRecordLock> FRecordLocks;
  TnxBaseTransaction* FBoundTransaction = nullptr;
  TnxWaitingLockRequest* FQueueHead = nullptr;
  TnxWaitingLockRequest* FQueueTail = nullptr;
  // What the gate's last holder left (NoteLocksHeld).
  std::atomic<bool> FNoCursorLocks{true};
  std::atomic<const TnxBaseTransaction*> FBoundSeen{nullptr};
  std::atomic<uint64_t> FRecordLockRemovals{0};
};

}  // namespace nx
