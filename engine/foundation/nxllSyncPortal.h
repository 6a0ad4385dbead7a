// The engine's reader/writer lock: many readers or one writer, re-entrant
// on both sides, writers preferred, readers may upgrade.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "nxllMemoryManager.h"
#include "nxllSync.h"

namespace nx {

// One thread's read nesting inside one portal.
struct TnxThreadState {
  // Set before the record is published and never changed afterwards.
  TnxThreadState* Next = nullptr;
  // -1 while a thread owns the record, 0 when it is free.
  std::atomic<int32_t> InUse{-1};
  // Touched only by the owning thread.
  int32_t Nesting = 0;
  // Owner's thread id, 0 when free.
  std::atomic<uint32_t> ThreadID{0};
};

// Lock-free table of thread state records in 16 buckets. Records are never
// unlinked while the table lives; a freed one is reused by the next thread
// that hashes to its bucket.
class TnxThreadStates : public TnxObject {
public:
  TnxThreadStates() = default;
  ~TnxThreadStates() override;

  // The record of ThreadID, claimed or made when the thread has none.
  TnxThreadState* Lookup(uint32_t threadID);
  // Gives a record back (its nesting must be 0).
  void Release(TnxThreadState* state) noexcept;

private:
  static size_t Bucket(uint32_t threadID) noexcept {
    const uint32_t low = threadID & 0xFFFF;
    return (low ^ (low >> 8)) & 15;
  }
  std::array<std::atomic<TnxThreadState*>, 16> FBuckets{};
};

// Calls must nest on each thread: every BeginRead is matched by an EndRead
// and every BeginWrite by an EndWrite, inner pairs closed first. Waits have
// no time limit. A waiting writer keeps new outer-level readers out, also
// across the end of another writer: the portal goes from writer to writer
// until none waits, and only then to the readers.
class TnxInternalReadWritePortal : public TnxObject {
public:
  // ReadersKeepItAlive: every reader keeps the portal's owner alive until
  // its EndRead has returned (a root table's cursors keep their table): a
  // leaving reader then need not count itself out for the destructor.
  explicit TnxInternalReadWritePortal(bool readersKeepItAlive = false) noexcept
      : FReadersKeepItAlive(readersKeepItAlive) {}
  // Waits until every other reader and writer has left.
  ~TnxInternalReadWritePortal() override;

  // Re-entrant; the writing thread may read without blocking, and nested
  // reads never block, even while a writer waits.
  void BeginRead();
  void EndRead();
  // True when no other writer was granted the portal between this call and
  // this grant (always True when the writer nests), False when one was, so
  // that what was read before must be read again. A reader may call it to
  // upgrade; it gives its read share back while it waits.
  bool BeginWrite();
  void EndWrite();

  // Creates the portal in the variable when it is nil (race-free: exactly
  // one is installed, owned by the variable's owner) and enters it for
  // reading.
  static void EnsureAndBeginRead(std::atomic<TnxInternalReadWritePortal*>& portal);

  // Test hook, set before the portal is shared: runs each time a thread is
  // about to block, with True for a writer waiting for the portal and False
  // for a reader waiting for a writer to finish. It runs under an event's
  // lock and must not call the portal.
  void SetBlockHook(std::function<void(bool writer)> hook);
  // Test hook, set before the portal is shared: runs in the outer EndRead
  // and EndWrite after the units are given back, before waiters are woken.
  void SetLeaveHook(std::function<void()> hook) { FLeaveHook = std::move(hook); }

private:
  // A free portal holds this many units; a reader takes one, a writer all.
  static constexpr int32_t kFree = 0xFFFF;

  std::atomic<int32_t> FCounter{kFree};
  TnxThreadStates FThreadStates;
  TnxEventHandle FReadEvent{true, true};    // manual reset, set while no writer
  TnxEventHandle FWriteEvent{false, false};  // wakes one waiting writer
  std::atomic<uint32_t> FWriterID{0};
  int32_t FWriterCount = 0;  // touched only by the writer
  std::atomic<int32_t> FGeneration{0};
  // Writers between their outer BeginWrite and its grant: while there are
  // any, a writer's end hands the portal to the next writer and keeps new
  // outer-level readers out.
  std::atomic<int32_t> FWaitingWriters{0};
  // Threads that have given their units back but still wake waiters; the
  // destructor waits for them (for readers, unless they keep it alive).
  std::atomic<int32_t> FLeaving{0};
  const bool FReadersKeepItAlive;
  std::function<void()> FLeaveHook;
};

// Scope guards of the portal's two sides.
class TnxPortalReadLock {
public:
  explicit TnxPortalReadLock(TnxInternalReadWritePortal& portal) : FPortal(portal) {
    FPortal.BeginRead();
  }
  ~TnxPortalReadLock() { FPortal.EndRead(); }
  TnxPortalReadLock(const TnxPortalReadLock&) = delete;
  TnxPortalReadLock& operator=(const TnxPortalReadLock&) = delete;

private:
  TnxInternalReadWritePortal& FPortal;
};

class TnxPortalWriteLock {
public:
  explicit TnxPortalWriteLock(TnxInternalReadWritePortal& portal)
      : FPortal(portal), FUndisturbed(portal.BeginWrite()) {}
  ~TnxPortalWriteLock() { FPortal.EndWrite(); }
  TnxPortalWriteLock(const TnxPortalWriteLock&) = delete;
  TnxPortalWriteLock& operator=(const TnxPortalWriteLock&) = delete;
  // What BeginWrite answered.
  bool Undisturbed() const noexcept { return FUndisturbed; }

private:
  TnxInternalReadWritePortal& FPortal;
  bool FUndisturbed;
};

}  // namespace nx
