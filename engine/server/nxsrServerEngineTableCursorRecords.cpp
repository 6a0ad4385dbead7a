// The table cursor's record operations: inserts, modifications and
// deletions with their locks, implicit transactions, defaults,
// auto-increment, validation, BLOB preparation, key and full-text upkeep
// and notifications; record and table locks; BLOBs; the record batch
// streams.
//
// Every lock, read access, implicit transaction and nested bracket a call
// takes is a guard, undone on every way out.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "nxllConvertException.h"
#include "nxllException.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrBlobHandlerCaching.h"
#include "nxsrBlobHandlerPassthrough.h"
#include "nxsrDataDictionary.h"
#include "nxsrRecordBatchStreams.h"
#include "nxsrSortEngineBase.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// The high half of every write-intent pseudo reference.
constexpr uint64_t nxWriteIntentHigh = uint64_t(0x7FFFFFFF) << 32;

// Deadline checks of a batch insert.
constexpr int32_t nxBatchDeadlineStride = 100;

// A rollback whose failure stays the thread's last error.
template <class TContext>
void RollbackQuietly(TContext& context) noexcept {
  try {
    context.DoRollback();
  } catch (...) {
    nxConvertCurrentException();
  }
}

}  // namespace

uint32_t nxNextWriteIntentId() noexcept {
  static std::atomic<uint32_t> last{0};
  uint32_t id = ++last;
  while (id == 0) id = ++last;  // 0 is no cursor
  return id;
}

// ------------------------------------------------------------ guards

// The write intent of a shared cursor: its pseudo record lock, which a
// table read or write lock of another cursor (or another transaction's
// hold on the table) refuses with 10245.
class TnxServerTableCursor::TWriteIntent {
public:
  explicit TWriteIntent(TnxServerTableCursor& cursor) : FCursor(cursor) {
    if (!cursor.Shared()) return;
    const TnxLockResult result = cursor.FTable.LockContainer().AcquireRecordLock(
        cursor.StorageTransaction(), cursor, &cursor.LockFailureReason, false,
        cursor.WriteIntentRefNr());
    if (!nxLockGranted(result)) {
      Code = cursor.ReturnLockFailure(DBIERR_FILELOCKED);
      return;
    }
    cursor.LockFailureReason.Clear();
    FNew = result == lrGrantedNew;
  }
  ~TWriteIntent() {
    if (FNew)
      FCursor.FTable.LockContainer().ReleaseRecordLock(FCursor, nullptr,
                                                       FCursor.WriteIntentRefNr());
  }
  TWriteIntent(const TWriteIntent&) = delete;
  TWriteIntent& operator=(const TWriteIntent&) = delete;

  TnxResult Code = 0;

private:
  TnxServerTableCursor& FCursor;
  bool FNew = false;
};

// A write's own transaction when the cursor forces one, none runs or
// (BlobCondition) the BLOB handler holds cached changes. Committed by
// Commit, rolled back when the guard goes without.
class TnxServerTableCursor::TImplicitTransaction {
public:
  // Inline: every write asks, and mostly runs in a transaction already.
  [[gnu::always_inline]] TImplicitTransaction(TnxServerTableCursor& cursor, bool blobCondition)
      : FCursor(cursor) {
    // Referential actions force the implicit transaction: their engine
    // must exist before the first write asks.
    cursor.RefIntegrityEngine();
    const bool forced = cursor.ForcesImplicitTransactions() && !cursor.FLevelCovered;
    const bool needed = forced || !cursor.CurrentTransaction() ||
                        (blobCondition && cursor.BlobHandler().HasCachedChanges());
    if (!needed) return;
    Code = cursor.TransContext().DoTransactionStart(false, false, true, false);
    FStarted = Code == 0;
  }
  ~TImplicitTransaction() { Rollback(); }
  TImplicitTransaction(const TImplicitTransaction&) = delete;
  TImplicitTransaction& operator=(const TImplicitTransaction&) = delete;

  bool Implicit() const noexcept { return FStarted; }
  TnxResult Commit() {
    if (!FStarted) return 0;
    FStarted = false;
    return FCursor.TransContext().DoCommit();
  }
  void Rollback() noexcept {
    if (!FStarted) return;
    FStarted = false;
    RollbackQuietly(FCursor.TransContext());
  }
  // A failure after the table changed: the implicit transaction is rolled
  // back; a user transaction can only be rolled back from now on.
  void Fail() noexcept {
    if (FStarted) {
      Rollback();
      return;
    }
    // The covering level's rollback takes this change back too.
    if (FCursor.FLevelCovered) return;
    if (TnxBaseTransaction* transaction = FCursor.StorageTransaction()) transaction->MarkCorrupt();
  }

  TnxResult Code = 0;

private:
  TnxServerTableCursor& FCursor;
  bool FStarted = false;
};

// A record lock taken by a call: released when the call ends unless kept.
class TnxServerTableCursor::TRecordLockGuard {
public:
  explicit TRecordLockGuard(TnxServerTableCursor& cursor) : FCursor(cursor) {}
  [[gnu::always_inline]] ~TRecordLockGuard() { Release(); }
  TRecordLockGuard(const TRecordLockGuard&) = delete;
  TRecordLockGuard& operator=(const TRecordLockGuard&) = delete;

  TnxResult Lock(TnxRefNr refNr, bool noWait) {
    FRefNr = refNr;
    return FCursor.LockRecord(refNr, noWait, FNew);
  }
  // Lock for a record that mostly lies past every lock held (a delete's:
  // no write intent above it), that way tried inline first.
  [[gnu::always_inline]] TnxResult LockPastHeld(TnxRefNr refNr) {
    if (!FCursor.FTable.LockContainer().TryLockFreeRecord(FCursor.StorageTransaction(), FCursor,
                                                          refNr))
      return Lock(refNr, false);
    FRefNr = refNr;
    FNew = true;
    FCursor.LockFailureReason.Clear();
    return 0;
  }
  // Lock for a record whose lock the cursor mostly holds already, as the
  // table's last (a change by reference after the read that locked it, in
  // an ascending run), that way tried inline first.
  [[gnu::always_inline]] TnxResult LockHeld(TnxRefNr refNr) {
    TnxTableLockContainer& locks = FCursor.FTable.LockContainer();
    // Taken by the read just before, with no record lock gone since: held.
    const bool taken = FCursor.FLockTakenFor == refNr &&
                       FCursor.FLockTakenAtRemovals == locks.RecordLockRemovals();
    if (!taken && !locks.HoldsLastRecordLock(FCursor, refNr)) return Lock(refNr, false);
    FRefNr = refNr;
    FNew = false;
    FCursor.LockFailureReason.Clear();
    return 0;
  }
  // A delete's lock. Under the table's write lock, held since before the
  // call, no other transaction may change the record, and a call that runs
  // no extender reaches it through no other cursor: a record no cursor
  // locks is deleted without a lock of its own (the container's gate
  // passed once, or not at all when no cursor holds any lock); Unneeded
  // tells.
  [[gnu::always_inline]] TnxResult LockForDelete(TnxRefNr refNr) {
    if (!FCursor.WriteLockHeld() || FCursor.HasNotices()) return LockPastHeld(refNr);
    TnxTableLockContainer& locks = FCursor.FTable.LockContainer();
    TnxBaseTransaction* transaction = FCursor.StorageTransaction();
    if (!locks.WasUnlockedFor(transaction) && !locks.IsRecordFree(transaction, FCursor, refNr))
      return LockPastHeld(refNr);
    FRefNr = refNr;
    FUnneeded = true;
    FCursor.LockFailureReason.Clear();
    return 0;
  }
  bool Unneeded() const noexcept { return FUnneeded; }
  bool NewlyGranted() const noexcept { return FNew; }
  void Keep() noexcept { FNew = false; }
  // Binding: the record was changed by the transaction. Inline, the way
  // without a binding with it.
  [[gnu::always_inline]] void Release(TnxBaseTransaction* binding = nullptr) noexcept {
    if (!FNew) return;
    FNew = false;
    TnxTableLockContainer& locks = FCursor.FTable.LockContainer();
    if (binding || !locks.TryReleaseNewestRecordLock(FCursor, FRefNr))
      locks.ReleaseRecordLock(FCursor, binding, FRefNr);
  }

private:
  TnxServerTableCursor& FCursor;
  TnxRefNr FRefNr = 0;
  bool FNew = false;
  bool FUnneeded = false;
};

// ------------------------------------------------------------ helpers

uint64_t TnxServerTableCursor::WriteIntentRefNr() const noexcept {
  return nxWriteIntentHigh | FWriteIntentId;
}

TnxBaseBlobHandler& TnxServerTableCursor::MakeBlobHandler() {
  TnxBaseBlobEngine* engine = FTable.BlobEngine();
  TnxBaseBlobHandler* handler;
  if (!engine || !FTable.HasBlobFields())
    handler = nxCreateServerObject<TnxNullBlobHandler>(this);
  else if (FCachedBlobs)
    handler = nxCreateServerObject<TnxCachingBlobHandler>(
        this, *FTable.FieldsDescriptor(), ServerDatabase().BlobLinkHandler(), *engine);
  else
    handler = nxCreateServerObject<TnxPassthroughBlobHandler>(
        this, *FTable.FieldsDescriptor(), ServerDatabase().BlobLinkHandler(), *engine);
  FBlobHandler.reset(handler);
  return *FBlobHandler;
}

TnxBaseRefIntegrityEngine* TnxServerTableCursor::MakeRefIntegrityEngine() {
  const uint32_t version = FTable.RootTable().ReferencesVersion();
  if (FRefIntegrityMade && FRefIntegrityVersion != version) {
    FRefIntegrity.reset();
    FRefIntegrityMade = false;
  }
  if (!FRefIntegrityMade) {
    FRefIntegrityVersion = version;
    // Marked only after success: a cursor whose engine could not be made
    // must not go on writing without its references.
    if (TnxBaseTableDescriptor* descriptor = FTable.Descriptor())
      FRefIntegrity = TnxBaseRefIntegrityEngine::CreateForTable(*descriptor, this);
    FRefIntegrityMade = true;
  }
  return FRefIntegrity.get();
}

TnxBaseFulltextCursorEngine* TnxServerTableCursor::MakeFulltextEngine() {
  FFulltextMade = true;
  FFulltext =
      TnxBaseFulltextCursorEngine::CreateForTableEngine(FTable.FulltextEngine(), &FFulltextBlobs);
  return FFulltext.get();
}

TnxResult TnxServerTableCursor::TFulltextBlobs::DoBlobGetLength(int32_t fieldNo, uint32_t& length,
                                                                bool oldVersion,
                                                                TnxBlobNr blobNr) {
  uint64_t full = 0;
  const TnxResult code = FCursor.BlobHandler().GetBlobLength(FCursor.StorageTransaction(), fieldNo,
                                                             full, blobNr, oldVersion);
  if (code != 0) return code;
  if (full > UINT32_MAX) return nxeBlobTooBig;
  length = uint32_t(full);
  return 0;
}

TnxResult TnxServerTableCursor::TFulltextBlobs::DoBlobRead(int32_t fieldNo, uint32_t offset,
                                                           bool oldVersion, TStream& dest,
                                                           uint32_t count, TnxBlobNr blobNr) {
  return FCursor.BlobHandler().ReadBlob(FCursor.StorageTransaction(), fieldNo, offset, count, dest,
                                        blobNr, oldVersion);
}

void TnxServerTableCursor::FreeRecordParts() noexcept {
  FBlobHandler.reset();
  FFulltext.reset();
  FRefIntegrity.reset();
}

// The table link of this transaction is marked changed, so that the
// commit holds the table's commit lock through its flush.
void TnxServerTableCursor::MarkTableChanged() {
  TnxServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  if (!transaction) return;
  for (TnxBaseTransactionLevel* level = transaction->CurrentLevel; level;
       level = level->Enclosing)
    for (const TnxTableLinkPtr& link : transaction->LevelLinks(*level))
      if (&link->Table == &FTable.RootTable() && link->State() == nxlsGranted) link->Changed = true;
}

TnxResult TnxServerTableCursor::LockForWrite() {
  if (TnxServerTransContextOwnedTransaction* transaction = CurrentTransaction()) {
    if (MarkChangedIfWriteLocked(*transaction)) {
      FWriteLockedFor = nxTransactionKey(transaction);
      FWriteLockedAt = transaction->LinkChanges();
      return 0;
    }
  }
  const TnxResult code = AcquireTransactionLock(true, false);
  if (code == 0) MarkTableChanged();
  return code;
}

// Every write after the first finds the table held for writing: one walk
// over the links both finds the write link and marks the table's granted
// links changed, as MarkTableChanged would after the lock.
bool TnxServerTableCursor::MarkChangedIfWriteLocked(TnxServerTransaction& transaction) {
  const TnxServerRootTable& root = FTable.RootTable();
  TnxServerTransactionLevelTableLink* granted[8];
  size_t count = 0;
  bool writable = false;
  for (TnxBaseTransactionLevel* level = transaction.CurrentLevel; level;
       level = level->Enclosing) {
    for (const TnxTableLinkPtr& link : transaction.LevelLinks(*level)) {
      if (&link->Table != &root || link->State() != nxlsGranted) continue;
      if (count == std::size(granted)) return false;
      granted[count++] = link.get();
      if (link->Exclusive && !link->Replaced) writable = true;
    }
  }
  if (!writable || transaction.GetCommitError() != 0) return false;
  for (size_t i = 0; i < count; ++i) granted[i]->Changed = true;
  return true;
}

// The record passes the index, the range and both filters.
bool TnxServerTableCursor::StaysVisible(const void* record) {
  if (ActiveRecordFilter() && !ActiveRecordFilter()->Evaluate(record)) return false;
  if (!FIndexEngine) return true;
  bool outside = false;
  if (CheckRecordInRange(record, outside, 0) != 0 || outside) return false;
  if (ActiveKeyFilter() && !ActiveKeyFilter()->Evaluate(FCurrentKey)) return false;
  return true;
}

void TnxServerTableCursor::ApplyAutoInc(uint8_t* record, bool& assigned, uint32_t& value) {
  assigned = false;
  const int32_t field = FTable.AutoIncField();
  TnxBaseAutoIncEngine* engine = FTable.AutoIncEngine();
  if (field < 0 || !engine) return;
  TnxFieldsDescriptor& fields = *FTable.FieldsDescriptor();
  uint32_t current = 0;
  if (!fields.IsFieldNull(field, record))
    current = nxLoadUnaligned<uint32_t>(fields.GetFieldDataAddress(field, record));
  if (current != 0) return;
  value = engine->NextValue(StorageTransaction());
  fields.WriteFieldData(field, record, &value);
  assigned = true;
}

// Keys, then full text; the record engine's insert before. A refusal of
// the keys (9729) comes back as its code with nothing of the keys left.
void TnxServerTableCursor::WriteNewRecord(const uint8_t* record, TnxRefNr& refNr, bool placePath) {
  TnxBaseTransaction* transaction = StorageTransaction();
  RecordEngine().InsertRecord(transaction, refNr, record);
  // The keys go in without a path: the indices engine would move it in
  // every index, not only in the active one.
  if (TnxBaseIndicesEngine* indices = FTable.IndicesEngine()) {
    if (const TnxResult code = indices->InsertRecordKeys(transaction, record, nullptr, refNr)) {
      RecordEngine().DeleteRecord(transaction, refNr);
      RaiseCode(code);
    }
  }
  if (placePath) PlacePathOn(record, refNr);
  if (TnxBaseFulltextCursorEngine* fulltext = FulltextEngine()) {
    TnxResult code;
    try {
      code = fulltext->RecordChanged(transaction, nullptr, refNr, record, 0);
    } catch (...) {
      code = HandleException();
    }
    if (code != 0) {
      // Nothing may point at a record that is not there.
      if (TnxBaseIndicesEngine* indices = FTable.IndicesEngine())
        indices->DeleteRecordKeys(transaction, record, nullptr, refNr);
      RecordEngine().DeleteRecord(transaction, refNr);
      RaiseCode(code);
    }
  }
}

// The path on the record in the active index (or in physical order).
void TnxServerTableCursor::PlacePathOn(const uint8_t* record, TnxRefNr refNr) {
  if (!FIndexEngine) {
    FPath->RefNr = refNr;
    FPath->Position = nxppOnRecord;
    FPath->Deleted = false;
    return;
  }
  if (FPath->SetToRecord(record, refNr) != 0) {
    // The index leaves the record out: the path stays before it.
    FPath->SetToBegin();
    return;
  }
  FIndexEngine->ResyncPath(StorageTransaction(), FPath.get());
}

// Undoes WriteNewRecord inside a user transaction: full text, keys and
// the record, so that no index entry points at a deleted record.
void TnxServerTableCursor::UndoNewRecord(const uint8_t* record, TnxRefNr refNr) noexcept {
  TnxBaseTransaction* transaction = StorageTransaction();
  try {
    if (TnxBaseFulltextCursorEngine* fulltext = FulltextEngine())
      fulltext->RecordChanged(transaction, record, 0, nullptr, refNr);
  } catch (...) {
    nxConvertCurrentException();
  }
  try {
    if (TnxBaseIndicesEngine* indices = FTable.IndicesEngine())
      indices->DeleteRecordKeys(transaction, record, nullptr, refNr);
  } catch (...) {
    nxConvertCurrentException();
  }
  try {
    RecordEngine().DeleteRecord(transaction, refNr);
  } catch (...) {
    nxConvertCurrentException();
  }
}

// ------------------------------------------------------------ notifications

TnxResult TnxServerTableCursor::NotifyExtenders(uint8_t action, bool before,
                                                TnxExtenderArgs args) {
  const bool recordAction = action >= nxeaRecordInsert && action <= nxeaRecordDelete;
  if (TnxBaseRefIntegrityEngine* refIntegrity = recordAction ? RefIntegrityEngine() : nullptr) {
    TnxResult code;
    {
      TnxNestedOperationGuard nested;
      try {
        code = refIntegrity->Notify(action, before, args);
      } catch (...) {
        code = HandleException();
      }
    }
    if (code != 0) return code;
  }
  return TnxServerBaseCursor::NotifyExtenders(action, before, args);
}

// ------------------------------------------------------------ insert

TnxResult TnxServerTableCursor::DoRecordInsert(int32_t lockType, uint8_t insertFlags,
                                               void* buffer) {
  if (ReadOnly()) return ReadOnlyCode();
  if (!buffer) return DBIERR_INVALIDHNDL;
  if (const TnxResult code = CheckWriteAllowed()) return code;
  TWriteIntent intent(*this);
  if (intent.Code) return intent.Code;
  auto* record = static_cast<uint8_t*>(buffer);
  TnxFieldsDescriptor& fields = *FTable.FieldsDescriptor();

  TImplicitTransaction implicit(*this, true);
  if (implicit.Code) return implicit.Code;
  const TSavedPath savedPath(*this);
  bool assigned = false;
  uint32_t autoIncValue = 0;
  bool written = false;
  TnxRefNr refNr = 0;
  TRecordLockGuard recordLock(*this);
  TnxResult result = 0;
  try {
    result = AcquireWriteLock();
    if (result == 0 && (insertFlags & nxioSetDefaults) && DefaultValueHandler())
      DefaultValueHandler()->ApplyInsertDefaults(record);
    if (result == 0 && (insertFlags & nxioSetAutoInc)) ApplyAutoInc(record, assigned, autoIncValue);
    if (result == 0) result = BlobHandler().PrepareInsertedRecordBlobs(StorageTransaction(), record);
    if (result == 0 && HasNotices())
      result = NotifyExtenders(nxeaRecordInsert, true,
                               {lockType, static_cast<void*>(record), int64_t{0}});
    if (result == 0) {
      FTable.InitRecordRevision(record);
      if ((insertFlags & nxioValidate) && ValidationsHandler())
        ValidationsHandler()->ValidateRecord(nullptr, record);
      if (lockType != nxltNoLock && !StaysVisible(record)) result = DBIERR_RECLOCKFAILED;
    }
    if (result == 0) {
      WriteNewRecord(record, refNr, true);
      written = true;
      if (lockType != nxltNoLock) {
        if (!FPath->IsOnRecord() || recordLock.Lock(refNr, true) != 0)
          result = DBIERR_RECLOCKFAILED;
      }
    }
    if (result == 0 && HasNotices())
      result = NotifyExtenders(nxeaRecordInsert, false,
                               {lockType, static_cast<void*>(record), int64_t(refNr)});
    if (result == 0) result = implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  if (result == 0) {
    recordLock.Keep();
    if (assigned) ServerDatabase().SetLastAutoIncValue(int32_t(autoIncValue));
    if (FIndexEngine && FPath->KeyValid) {
      if (KeyBeforeStart(FPath->Key))
        FPath->SetToBegin();
      else if (KeyAfterEnd(FPath->Key))
        FPath->SetToEnd();
    }
    return 0;
  }
  recordLock.Release();
  if (written && !implicit.Implicit()) {
    UndoNewRecord(record, refNr);
    if (assigned) {
      try {
        SetAutoIncValueUnlocked(autoIncValue - 1);
      } catch (...) {
        nxConvertCurrentException();
      }
    }
    if (TnxBaseTransaction* transaction = StorageTransaction()) transaction->MarkCorrupt();
  }
  implicit.Rollback();
  FPath->Assign(savedPath.get());
  if (assigned) fields.SetFieldNull(FTable.AutoIncField(), record, true);
  return result;
}

// ------------------------------------------------------------ modify

TnxResult TnxServerTableCursor::DoRecordModify(void* newBuffer, bool releaseLock) {
  return ModifyRecordAt(0, static_cast<uint8_t*>(newBuffer), releaseLock);
}

TnxResult TnxServerTableCursor::ModifyRecordByRef(TnxRefNr refNr, void* record) {
  // A key filter judges the path's key: the record is reached through it.
  if (ActiveKeyFilter() || refNr == 0) {
    if (const TnxResult code = SetToRecordRef(refNr)) return code;
    return DoRecordModify(record, true);
  }
  return ModifyRecordAt(refNr, static_cast<uint8_t*>(record), true);
}

TnxResult TnxServerTableCursor::ModifyRecordAt(TnxRefNr byRef, uint8_t* newRecord,
                                               bool releaseLock) {
  if (ReadOnly()) return ReadOnlyCode();
  if (!newRecord) return DBIERR_INVALIDHNDL;
  if (const TnxResult code = CheckWriteAllowed()) return code;
  if (DefaultValueHandler()) DefaultValueHandler()->ApplyModifyDefaults(newRecord);
  if (!releaseLock && !StaysVisible(newRecord)) return DBIERR_RECLOCKFAILED;
  if (byRef == 0)
    if (const TnxResult code = FPath->GetPositionError()) return code;
  const TnxRefNr refNr = byRef != 0 ? byRef : FPath->RefNr;
  TRecordLockGuard recordLock(*this);
  if (recordLock.LockHeld(refNr) != 0) return ReturnLockFailure(DBIERR_RECLOCKFAILED);

  TImplicitTransaction implicit(*this, true);
  if (implicit.Code) return implicit.Code;
  // By reference the path is neither used nor moved: nothing to copy.
  TSavedPath savedPath(*this, byRef != 0);
  // The room of the last change, taken (an extender's change on this
  // cursor, nested, finds none and makes its own) and given back.
  std::vector<uint8_t> oldRecord = std::move(FSpareOldRecord);
  oldRecord.resize(size_t(FTable.RecordLength()));
  struct TGiveBack {
    std::vector<uint8_t>& Room;
    std::vector<uint8_t>& Spare;
    ~TGiveBack() {
      if (Spare.empty()) Spare = std::move(Room);
    }
  } giveBack{oldRecord, FSpareOldRecord};
  bool updated = false;
  bool transactionLocked = false;
  TnxResult result = 0;
  try {
    result = AcquireWriteLock();
    transactionLocked = result == 0;
    if (result == 0 && byRef == 0) result = ResyncCurrent();
    if (result == 0 && byRef == 0 && ActiveKeyFilter() && FPath->KeyValid &&
        !ActiveKeyFilter()->Evaluate(FPath->Key))
      result = DBIERR_NOCURRREC;
    if (result == 0) {
      try {
        // Kept: a change by reference comes just after the record's read.
        RecordEngine().ReadRecordKept(StorageTransaction(), FRecordBuffer.get(), refNr,
                                      FKeptRecordBlock);
      } catch (const EnxBaseException& e) {
        // By reference this read is the first to find the record gone.
        if (byRef == 0 || e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
        result = DBIERR_KEYORRECDELETED;
      }
      if (result == 0 && ActiveRecordFilter() &&
          !ActiveRecordFilter()->Evaluate(FRecordBuffer.get()))
        result = DBIERR_NOCURRREC;
    }
    if (result == 0) result = FTable.CheckRecordRevision(FRecordBuffer.get(), newRecord);
    if (result == 0) {
      std::memcpy(oldRecord.data(), FRecordBuffer.get(), oldRecord.size());
      result = BlobHandler().PrepareModifiedRecordBlobs(StorageTransaction(), newRecord);
    }
    if (result == 0 && HasNotices())
      result = NotifyExtenders(nxeaRecordModify, true,
                               {static_cast<void*>(newRecord), static_cast<void*>(oldRecord.data()),
                                releaseLock, int64_t(refNr)});
    if (result == 0) {
      TnxBaseTransaction* transaction = StorageTransaction();
      RecordEngine().UpdateRecord(transaction, newRecord, nullptr, refNr);
      updated = true;
      if (ValidationsHandler()) ValidationsHandler()->ValidateRecord(oldRecord.data(), newRecord);
      if (TnxBaseIndicesEngine* indices = FTable.IndicesEngine())
        if (const TnxResult code = indices->UpdateRecordKeys(transaction, oldRecord.data(),
                                                             nullptr, newRecord, refNr, refNr))
          RaiseCode(code);
      if (TnxBaseFulltextCursorEngine* fulltext = FulltextEngine())
        if (const TnxResult code =
                fulltext->RecordChanged(transaction, oldRecord.data(), refNr, newRecord, refNr))
          RaiseCode(code);
      // By reference the path stays where it was.
      if (byRef == 0) {
        if (StaysVisible(newRecord))
          PlacePathOn(newRecord, refNr);
        else
          savedPath.Restore();
      }
      const bool onRecord = FPath->IsOnRecord();
      bool relocked = releaseLock;
      if (!releaseLock && onRecord) {
        TRecordLockGuard again(*this);
        relocked = again.Lock(FPath->RefNr, true) == 0;
        again.Keep();
      }
      if (!relocked) {
        if (TnxBaseTransaction* t = StorageTransaction()) t->MarkCorrupt();
        result = DBIERR_RECLOCKFAILED;
      }
    }
    if (result == 0 && HasNotices())
      result = NotifyExtenders(nxeaRecordModify, false,
                               {static_cast<void*>(newRecord), static_cast<void*>(oldRecord.data()),
                                releaseLock, int64_t(refNr)});
    if (result == 0) {
      result = BlobHandler().FinishModifiedRecordBlobs(StorageTransaction(), oldRecord.data(),
                                                       newRecord);
      if (result != 0) {
        if (TnxBaseTransaction* t = StorageTransaction()) t->MarkCorrupt();
      }
    }
    if (result == 0) result = implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    if (updated && !implicit.Implicit()) {
      try {
        RecordEngine().UpdateRecord(StorageTransaction(), oldRecord.data(), nullptr, refNr);
      } catch (...) {
        nxConvertCurrentException();
      }
      if (TnxBaseTransaction* transaction = StorageTransaction()) transaction->MarkCorrupt();
    }
    implicit.Rollback();
    savedPath.Restore();
    return result;
  }
  if (releaseLock) {
    if (!recordLock.NewlyGranted())
      FTable.LockContainer().ReleaseRecordLock(
          *this, transactionLocked ? CurrentTransaction() : nullptr, refNr);
    else
      recordLock.Release(transactionLocked ? CurrentTransaction() : nullptr);
  } else {
    recordLock.Release(transactionLocked ? CurrentTransaction() : nullptr);
  }
  return 0;
}

// ------------------------------------------------------------ delete

TnxResult TnxServerTableCursor::DoRecordDelete() { return DeleteRecordAt(0); }

TnxResult TnxServerTableCursor::DeleteRecordAt(TnxRefNr byRef, bool leavePath) {
  if (ReadOnly()) return ReadOnlyCode();
  if (const TnxResult code = CheckWriteAllowed()) return code;
  if (byRef == 0)
    if (const TnxResult code = FPath->GetPositionError()) return code;
  const TnxRefNr refNr = byRef != 0 ? byRef : FPath->RefNr;
  TRecordLockGuard recordLock(*this);
  if (recordLock.LockForDelete(refNr) != 0) return ReturnLockFailure(DBIERR_LOCKED);

  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  // Placed by reference, the path is set in the spare and the two trade
  // places: nothing is copied.
  TSavedPath savedPath(*this, byRef != 0);
  TnxResult result = 0;
  bool deleted = false;
  try {
    result = AcquireWriteLock();
    uint8_t* record = FRecordBuffer.get();
    bool read = false;
    bool placed = true;
    if (result == 0 && byRef != 0) {
      try {
        RecordEngine().ReadRecord(StorageTransaction(), record, refNr);
        read = true;
      } catch (const EnxBaseException& e) {
        if (e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
        result = DBIERR_KEYORRECDELETED;
      }
      // Left where it stands, the path needs no key unless a key filter
      // asks for one.
      placed = !leavePath || ActiveKeyFilter();
      // A record the index leaves out cannot be stood on through it.
      if (result == 0 && placed && savedPath.Place(record, refNr) != 0) result = DBIERR_NOCURRREC;
      // The key just built from the record under the write lock names its
      // entry: the deletes of the keys find it. A key that could not be
      // built leaves the entry to the resynchronisation.
      if (result == 0 && placed && !FPath->KeyValid) result = ResyncCurrent();
    } else if (result == 0) {
      result = ResyncCurrent();
    }
    if (result == 0 && ActiveKeyFilter() && FPath->KeyValid &&
        !ActiveKeyFilter()->Evaluate(FPath->Key))
      result = DBIERR_NOCURRREC;
    if (result == 0 && !read) RecordEngine().ReadRecord(StorageTransaction(), record, refNr);
    if (result == 0 && ActiveRecordFilter() && !ActiveRecordFilter()->Evaluate(record))
      result = DBIERR_NOCURRREC;
    const bool notices = result == 0 && HasNotices();
    if (notices)
      result = NotifyExtenders(nxeaRecordDelete, true,
                               {static_cast<void*>(record), int64_t(refNr)});
    if (result == 0) {
      TnxBaseTransaction* transaction = StorageTransaction();
      if (TnxBaseIndicesEngine* indices = FTable.IndicesEngine())
        if (const TnxResult code = indices->DeleteRecordKeys(transaction, record, nullptr, refNr))
          RaiseCode(code);
      deleted = true;
      if (TnxBaseFulltextCursorEngine* fulltext = FulltextEngine())
        if (const TnxResult code = fulltext->RecordChanged(transaction, record, 0, nullptr, refNr))
          RaiseCode(code);
      RecordEngine().DeleteRecord(transaction, refNr);
      // The path stands on the crack with the deleted flag, with or
      // without an index. One left where it stood meets the record gone as
      // it meets another cursor's delete.
      if (placed) {
        FPath->RefNr = refNr;
        MarkPathDeleted();
      }
    }
    // Only those told before can be told after: nothing between adds one.
    if (result == 0 && notices && HasNotices())
      result = NotifyExtenders(nxeaRecordDelete, false, {static_cast<void*>(record), int64_t(refNr)});
    if (result == 0) result = BlobHandler().DeleteRecordBlobs(StorageTransaction(), record);
    if (result == 0) result = implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    if (deleted) implicit.Fail();
    implicit.Rollback();
    savedPath.Restore();
    recordLock.Release();
    return result;
  }
  if (!recordLock.NewlyGranted() && !recordLock.Unneeded())
    FTable.LockContainer().ReleaseRecordLock(*this, nullptr, refNr);
  recordLock.Release();
  return 0;
}

// ------------------------------------------------------------ record locks

TnxResult TnxServerTableCursor::DoRecordIsLocked(int32_t lockType, bool& isLocked) {
  isLocked = false;
  if (lockType == nxltNoLock) return 0;
  if (const TnxResult code = FPath->GetPositionError()) return code;
  isLocked = FTable.LockContainer().GetRecordLockState(*this, FPath->RefNr) != 0;
  return 0;
}

TnxResult TnxServerTableCursor::DoRecordRelLock(bool allLocks) {
  if (allLocks) {
    FTable.LockContainer().ReleaseCursorRecordLocks(*this);
    return 0;
  }
  if (const TnxResult code = FPath->GetPositionError()) return code;
  FTable.LockContainer().ReleaseRecordLock(*this, nullptr, FPath->RefNr);
  return 0;
}

// ------------------------------------------------------------ auto-increment

TnxResult TnxServerTableCursor::DoGetAutoIncValue(uint32_t& value) {
  value = 0;
  TnxBaseAutoIncEngine* engine = FTable.AutoIncEngine();
  if (!engine) return 0;
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  value = engine->GetLastValue(StorageTransaction());
  return 0;
}

TnxResult TnxServerTableCursor::DoSetAutoIncValue(uint32_t value) {
  if (ReadOnly()) return ReadOnlyCode();
  TWriteIntent intent(*this);
  if (intent.Code) return intent.Code;
  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  TnxResult result = AcquireWriteLock();
  if (result == 0) {
    TnxBaseAutoIncEngine* engine = FTable.AutoIncEngine();
    if (!engine) return DBIERR_NOTSUPPORTED;
    engine->SetLastValue(StorageTransaction(), value);
    result = implicit.Commit();
  }
  return result;
}

TnxResult TnxServerTableCursor::SetAutoIncValueUnlocked(uint32_t value) {
  TnxBaseAutoIncEngine* engine = FTable.AutoIncEngine();
  if (!engine) return DBIERR_NOTSUPPORTED;
  engine->SetLastValue(StorageTransaction(), value);
  return 0;
}

// ------------------------------------------------------------ BLOBs

template <class TLevel, class TWork>
TnxResult TnxServerTableCursor::WriteInLevel(TLevel& level, TWork&& work) {
  if (level.Code) return level.Code;
  TnxResult result;
  try {
    result = AcquireWriteLock();
    if (result == 0) result = work(StorageTransaction());
    if (result == 0) return level.Commit();
  } catch (...) {
    result = HandleException();
  }
  level.Fail();
  return result;
}

template <class TWork>
TnxResult TnxServerTableCursor::BlobWriteOperation(TWork&& work) {
  if (ReadOnly()) return ReadOnlyCode();
  TWriteIntent intent(*this);
  if (intent.Code) return intent.Code;
  TImplicitTransaction implicit(*this, false);
  return WriteInLevel(implicit, work);
}

TnxResult TnxServerTableCursor::DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) {
  blobNr = 0;
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    return BlobHandler().CreateBlob(transaction, fieldNo, blobNr);
  });
}

TnxResult TnxServerTableCursor::DoBlobCreateFile(int32_t fieldNo, std::string_view fileName,
                                                 TnxBlobNr& blobNr) {
  blobNr = 0;
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    return BlobHandler().CreateFileBlob(transaction, fieldNo, blobNr, std::string(fileName));
  });
}

TnxResult TnxServerTableCursor::DoBlobCreateLink(int32_t fieldNo, TnxBlobNr linkedBlobNr,
                                                 std::string_view tableName, TnxBlobNr& blobNr) {
  blobNr = 0;
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    return BlobHandler().CreateBlobLink(transaction, fieldNo, blobNr, linkedBlobNr,
                                        std::string(tableName));
  });
}

TnxResult TnxServerTableCursor::DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr) {
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    return BlobHandler().DeleteBlob(transaction, fieldNo, blobNr);
  });
}

TnxResult TnxServerTableCursor::DoBlobFree(int32_t fieldNo, TnxBlobNr blobNr) {
  bool freed = false;
  const TnxResult code = BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    return BlobHandler().FreeBlobIfEmpty(transaction, fieldNo, freed, blobNr);
  });
  if (code == 0 && freed) return DBIERR_BLOBMODIFIED;  // the caller clears the field
  return code;
}

TnxResult TnxServerTableCursor::DoBlobTruncate(int32_t fieldNo, TnxBlobNr blobNr,
                                               uint32_t newLength) {
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    return BlobHandler().TruncateBlob(transaction, fieldNo, newLength, blobNr);
  });
}

TnxResult TnxServerTableCursor::DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                            uint32_t length, const void* data) {
  if (length > 0 && !data) return DBIERR_INVALIDHNDL;
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    return BlobHandler().WriteBlob(transaction, fieldNo, position, length, data, blobNr);
  });
}

TnxResult TnxServerTableCursor::DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                           uint32_t length, TStream& stream, bool readOrigin) {
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  TnxBaseBlobHandler& handler = BlobHandler();
  // A link is the BLOB's last part read in this table.
  const TnxBaseBlobHandler::TLeaveAroundLinks around(handler, access.LinkLeave());
  return handler.ReadBlob(StorageTransaction(), fieldNo, position, length, stream, blobNr,
                          readOrigin);
}

TnxResult TnxServerTableCursor::DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr,
                                                uint32_t& length, bool readOrigin) {
  length = 0;
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  TnxBaseBlobHandler& handler = BlobHandler();
  const TnxBaseBlobHandler::TLeaveAroundLinks around(handler, access.LinkLeave());
  uint64_t full = 0;
  const TnxResult code =
      handler.GetBlobLength(StorageTransaction(), fieldNo, full, blobNr, readOrigin);
  if (code != 0) return code;
  if (full > UINT32_MAX) return EnxBaseException::ReturnThreadError(nxeBlobTooBig, "");
  length = uint32_t(full);
  return 0;
}

TnxResult TnxServerTableCursor::DoBlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) {
  cached = false;
  return BlobHandler().GetCachedBlobState(StorageTransaction(), fieldNo, cached, blobNr);
}

TnxResult TnxServerTableCursor::DoBlobGetLinkInfo(int32_t fieldNo, TnxBlobNr blobNr,
                                                  std::string& tableName,
                                                  TnxBlobNr& linkedBlobNr) {
  tableName.clear();
  linkedBlobNr = 0;
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  return BlobHandler().GetBlobLinkInfo(StorageTransaction(), fieldNo, tableName, linkedBlobNr,
                                       blobNr);
}

// ------------------------------------------------------------ table locks

TnxResult TnxServerTableCursor::DoTableIsLocked(uint8_t lockType, bool& isLocked) {
  isLocked = false;
  TnxTableLockContainer& locks = FTable.LockContainer();
  if (lockType == nxtlRead)
    isLocked = locks.GetReadLockState(*this) != 0;
  else if (lockType == nxtlWrite)
    isLocked = locks.GetWriteLockState(*this) != 0;
  else
    return DBIERR_INVALIDPARAM;
  return 0;
}

TnxResult TnxServerTableCursor::DoTableLockAcquire(uint8_t lockType) {
  TnxTableLockContainer& locks = FTable.LockContainer();
  TnxLockResult result;
  if (lockType == nxtlRead)
    result = locks.AcquireReadLock(StorageTransaction(), *this, &LockFailureReason, false);
  else if (lockType == nxtlWrite)
    result = locks.AcquireWriteLock(StorageTransaction(), *this, &LockFailureReason, false);
  else
    return DBIERR_INVALIDPARAM;
  if (!nxLockGranted(result)) return ReturnLockFailure(DBIERR_FILELOCKED);
  LockFailureReason.Clear();
  return 0;
}

TnxResult TnxServerTableCursor::DoTableLockRelease(uint8_t lockType, bool allLocks) {
  TnxTableLockContainer& locks = FTable.LockContainer();
  if (allLocks) {
    locks.ReleaseCursorTableLocks(*this);
    return 0;
  }
  if (lockType == nxtlRead)
    locks.ReleaseReadLock(*this);
  else if (lockType == nxtlWrite)
    locks.ReleaseWriteLock(*this);
  else
    return DBIERR_INVALIDPARAM;
  return 0;
}

// ------------------------------------------------------------ batch streams

namespace {

// The cursor's side of a block read. The batch holds its read access for
// the whole call, links followed included.
class TBlockReadSource : public InxBlockReadSource {
public:
  TBlockReadSource(TnxServerTableCursor& cursor, bool forward)
      : FCursor(cursor), FForward(forward) {}
  TnxResult ReadRecord(void* record) override {
    return FForward ? FCursor.DoRecordGetNext(nxltNoLock, record)
                    : FCursor.DoRecordGetPrior(nxltNoLock, record);
  }
  TnxResult GetBookmark(void* bookmark, int32_t size) override {
    return FCursor.DoGetBookmark(bookmark, size);
  }
  TnxResult GetBlobLength(int32_t fieldNo, TnxBlobNr blobNr, uint64_t& length) override {
    return FCursor.BlobHandler().GetBlobLength(FCursor.StorageTransaction(), fieldNo, length,
                                               blobNr, false);
  }
  TnxResult ReadBlob(int32_t fieldNo, TnxBlobNr blobNr, uint64_t count, TStream& stream) override {
    return FCursor.BlobHandler().ReadBlob(FCursor.StorageTransaction(), fieldNo, 0, count, stream,
                                          blobNr, false);
  }

private:
  TnxServerTableCursor& FCursor;
  bool FForward;
};

}  // namespace

TnxResult TnxServerTableCursor::DoRecordGetBatch(int32_t blockSize,
                                                 TnxRecordGetBatchExOptions options,
                                                 TStream& stream, int32_t limit, bool forward) {
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  const TnxBatchLayout layout(*FTable.FieldsDescriptor(), FTable.RecordLength(),
                              DoGetBookmarkSize());
  TBlockReadSource source(*this, forward);
  const TnxBlockReadResult result =
      nxFillBlockReadStream(stream, blockSize, options, limit, layout, source);
  return result.CallResult();
}

TnxResult TnxServerTableCursor::DoRecordInsertBatch(TStream& stream) {
  if (ReadOnly()) return ReadOnlyCode();
  if (const TnxResult code = CheckWriteAllowed()) return code;
  TnxFieldsDescriptor& fields = *FTable.FieldsDescriptor();
  const TnxBatchLayout layout(fields, FTable.RecordLength());
  TnxAppendStreamReader reader(stream, layout);
  if (const TnxResult code = reader.Check()) return code;
  if (reader.Count() == 0) return 0;
  TWriteIntent intent(*this);
  if (intent.Code) return intent.Code;
  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  TnxResult result = 0;
  bool changed = false;
  try {
    result = AcquireWriteLock();
    // With nothing to tell of each record (no extender, references or full
    // text), the records go in together once each is prepared, a data
    // block fetched once for all it takes, and then each index's keys in
    // one run, so that keys following each other share their leaf's
    // fetch. A failure fails the whole stream either way.
    const bool together = !HasNotices() && !FulltextEngine();
    std::vector<const uint8_t*> prepared;
    if (together) prepared.reserve(size_t(reader.Count()));
    std::vector<TnxBatchBlobPart> blobs;
    for (int32_t i = 0; result == 0 && i < reader.Count(); ++i) {
      if (i > 0 && i % nxBatchDeadlineStride == 0) nxCheckOperationTimeout();
      uint8_t* record = reader.Record(i);
      // Without BLOB fields the parts stay empty: no lookup per entry.
      if (!layout.BlobFields.empty()) reader.GetBlobs(i, blobs);
      TnxBaseTransaction* transaction = StorageTransaction();
      for (const TnxBatchBlobPart& part : blobs) {
        if (part.Data.empty()) {
          fields.SetFieldNull(part.FieldNo, record, true);
          continue;
        }
        TnxBlobNr blobNr = 0;
        result = BlobHandler().CreateBlob(transaction, part.FieldNo, blobNr);
        if (result == 0)
          result = BlobHandler().WriteBlob(transaction, part.FieldNo, 0, part.Data.size(),
                                           part.Data.data(), blobNr);
        changed = true;
        if (result != 0) break;
        fields.WriteFieldData(part.FieldNo, record, &blobNr);
      }
      if (result != 0) break;
      result = PrepareBatchRecord(transaction, record, together);
      if (result != 0) break;
      if (together) {
        prepared.push_back(record);
        continue;
      }
      result = WriteBatchRecord(record);
      changed = true;
    }
    if (result == 0) result = InsertPreparedTogether(prepared, changed);
    if (result == 0) result = implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    if (changed) implicit.Fail();
    implicit.Rollback();
  }
  return result;
}

TnxResult TnxServerTableCursor::PrepareBatchRecord(TnxBaseTransaction* transaction,
                                                   uint8_t* record, bool together) {
  if (DefaultValueHandler()) DefaultValueHandler()->ApplyInsertDefaults(record);
  bool assigned = false;
  uint32_t value = 0;
  ApplyAutoInc(record, assigned, value);
  TnxResult result = 0;
  // Without large objects the handler has nothing to prepare: not made
  // for a cursor that only inserts.
  if (FTable.HasBlobFields())
    result = BlobHandler().PrepareInsertedRecordBlobs(transaction, record);
  // Together means there is no one to tell.
  if (result == 0 && !together)
    result = NotifyExtenders(nxeaRecordInsert, true,
                             {nxltNoLock, static_cast<void*>(record), int64_t{0}});
  if (result != 0) return result;
  FTable.InitRecordRevision(record);
  if (ValidationsHandler()) ValidationsHandler()->ValidateRecord(nullptr, record);
  return 0;
}

TnxResult TnxServerTableCursor::WriteBatchRecord(uint8_t* record) {
  TnxRefNr refNr = 0;
  WriteNewRecord(record, refNr, false);
  return NotifyExtenders(nxeaRecordInsert, false,
                         {nxltNoLock, static_cast<void*>(record), int64_t(refNr)});
}

TnxResult TnxServerTableCursor::InsertPreparedTogether(
    const std::vector<const uint8_t*>& prepared, bool& changed) {
  if (prepared.empty()) return 0;
  // Not cleared: the record engine sets each.
  const std::unique_ptr<TnxRefNr[]> refs(new TnxRefNr[prepared.size()]);
  TnxBaseTransaction* transaction = StorageTransaction();
  // Images at one distance from each other go in with one call.
  for (size_t first = 0; first < prepared.size();) {
    size_t end = first + 1;
    const size_t stride = end < prepared.size() && prepared[end] > prepared[first]
                              ? size_t(prepared[end] - prepared[first])
                              : 0;
    while (stride != 0 && end < prepared.size() && prepared[end] > prepared[end - 1] &&
           size_t(prepared[end] - prepared[end - 1]) == stride)
      ++end;
    changed = true;
    RecordEngine().InsertRecords(transaction, prepared[first], stride, uint32_t(end - first),
                                 &refs[first]);
    first = end;
  }
  TnxBaseIndicesEngine* indices = FTable.IndicesEngine();
  return indices ? indices->InsertRecordsKeys(transaction, prepared.data(), refs.get(),
                                              prepared.size())
                 : 0;
}

TnxResult TnxServerTableCursor::DoRecordInsertImages(uint8_t* images, uint32_t count) {
  if (ReadOnly()) return ReadOnlyCode();
  if (const TnxResult code = CheckWriteAllowed()) return code;
  if (FTable.HasBlobFields()) return DBIERR_NOTSUPPORTED;
  if (count == 0) return 0;
  const size_t length = size_t(FTable.RecordLength());
  TWriteIntent intent(*this);
  if (intent.Code) return intent.Code;
  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  TnxResult result = 0;
  bool changed = false;
  try {
    result = AcquireWriteLock();
    // As a batch stream: together when no one is to hear of each record.
    const bool together = !HasNotices() && !FulltextEngine();
    // Nothing to apply to an image (no defaults, counter, record revision
    // or validations, no one to tell): the images go in as they stand.
    const bool asTheyStand = together && !DefaultValueHandler() && !ValidationsHandler() &&
                             (FTable.AutoIncField() < 0 || !FTable.AutoIncEngine()) &&
                             FTable.RecRevField() < 0;
    std::vector<const uint8_t*> prepared;
    // No keys to make either: the record engine takes the images as the
    // one run they are, no list of them made.
    const bool oneRun = asTheyStand && !FTable.IndicesEngine();
    if (oneRun) {
      for (uint32_t i = nxBatchDeadlineStride; i < count; i += nxBatchDeadlineStride)
        nxCheckOperationTimeout();
      if (result == 0) {
        const std::unique_ptr<TnxRefNr[]> refs(new TnxRefNr[count]);
        changed = true;
        RecordEngine().InsertRecords(StorageTransaction(), images, count > 1 ? length : 0, count,
                                     refs.get());
      }
    }
    if (together && !oneRun) prepared.reserve(count);
    for (uint32_t i = 0; asTheyStand && !oneRun && i < count; ++i) {
      if (i > 0 && i % nxBatchDeadlineStride == 0) nxCheckOperationTimeout();
      prepared.push_back(images + i * length);
    }
    for (uint32_t i = 0; !asTheyStand && result == 0 && i < count; ++i) {
      if (i > 0 && i % nxBatchDeadlineStride == 0) nxCheckOperationTimeout();
      uint8_t* const record = images + i * length;
      result = PrepareBatchRecord(StorageTransaction(), record, together);
      if (result != 0) break;
      if (together) {
        prepared.push_back(record);
        continue;
      }
      result = WriteBatchRecord(record);
      changed = true;
    }
    if (result == 0) result = InsertPreparedTogether(prepared, changed);
    if (result == 0) result = implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    if (changed) implicit.Fail();
    implicit.Rollback();
  }
  return result;
}

// ------------------------------------------------------------ whole tables

// While a whole-table operation runs in an implicit level of its own, the
// records it changes one by one need no level each.
class TnxServerTableCursor::TCoveredRecords {
public:
  TCoveredRecords(TnxServerTableCursor& cursor, bool covered) noexcept
      : FCursor(cursor), FWas(cursor.FLevelCovered) {
    cursor.FLevelCovered = FWas || covered;
  }
  ~TCoveredRecords() { FCursor.FLevelCovered = FWas; }
  TCoveredRecords(const TCoveredRecords&) = delete;
  TCoveredRecords& operator=(const TCoveredRecords&) = delete;

private:
  TnxServerTableCursor& FCursor;
  const bool FWas;
};

TnxResult TnxServerTableCursor::DoDeleteRecords() {
  if (ReadOnly()) return ReadOnlyCode();
  if (const TnxResult code = CheckWriteAllowed()) return code;
  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  // While the count is raised the operation deadline bounds the filters.
  ++NestedCount;
  struct TCountDown {
    int32_t& Count;
    ~TCountDown() { --Count; }
  } countDown{NestedCount};
  TnxResult result;
  const TCoveredRecords covered(*this, implicit.Implicit());
  try {
    result = AcquireWriteLock();
    if (result == 0) result = DoSetToBegin();
    while (result == 0) {
      result = DoRecordGetNext(nxltNoLock, FRecordBuffer.get());
      if (result == DBIERR_EOF) {
        result = 0;
        break;
      }
      if (result == 0) result = DoRecordDelete();
    }
    if (result == 0) return implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  implicit.Fail();
  return result;
}

TnxResult TnxServerTableCursor::EmptyPrivateTable(bool refill) {
  TnxServerRootTable& root = FTable.RootTable();
  // Nothing but the records themselves may hear of a delete: no index,
  // BLOB, full-text or integrity engine, extender or filter.
  if (root.TableKind() != nxtkPrivateTemporary || &FTable != &root || FTable.IndicesEngine() ||
      FTable.HasBlobFields() || HasExtenders() || ActiveRecordFilter() || FulltextEngine() ||
      RefIntegrityEngine())
    return DBIERR_NOTSUPPORTED;
  if (ReadOnly()) return ReadOnlyCode();
  if (const TnxResult code = CheckWriteAllowed()) return code;
  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  bool changed = false;
  TnxResult result = 0;
  try {
    result = AcquireWriteLock();
    if (result == 0) result = DoSetToBegin();
    if (result == 0) {
      TnxBaseRecordEngine& engine = RecordEngine();
      TnxBaseTransaction* transaction = StorageTransaction();
      // An implicit transaction commits here: no refill follows in it.
      if (refill && !implicit.Implicit()) {
        TnxBaseFile& file = *root.MainFile();
        file.BufferManager->ChangeWithoutUndo(file, *transaction);
      }
      // The last record first: the freed slots are then taken again in the
      // order a new table gives them.
      std::vector<TnxRefNr> refs;
      TnxChainScan scan;
      for (TnxRefNr refNr = 0;;) {
        engine.GetPriorRecord(transaction, refNr, nullptr, refNr, &scan);
        if (refNr == 0) break;
        refs.push_back(refNr);
      }
      for (const TnxRefNr refNr : refs) {
        changed = true;
        engine.DeleteRecord(transaction, refNr);
      }
    }
    if (result == 0) return implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  if (changed) implicit.Fail();
  return result;
}

bool TnxServerTableCursor::TableFailed() const noexcept {
  const TnxServerRootTable& root = FTable.RootTable();
  for (int32_t i = 0; i < root.FileCount(); ++i)
    if (root.File(i).CommitFailed()) return true;
  return false;
}

namespace {

// Same field types and places: an image of one table is an image of the
// other.
bool SameRecordLayout(TnxFieldsDescriptor& a, TnxFieldsDescriptor& b) {
  if (a.FieldCount() != b.FieldCount() || a.GetRecordLength() != b.GetRecordLength())
    return false;
  for (int32_t i = 0; i < a.FieldCount(); ++i) {
    const TnxFieldDescriptor& x = a.Field(i);
    const TnxFieldDescriptor& y = b.Field(i);
    if (x.FieldType() != y.FieldType() || x.fdLength() != y.fdLength() ||
        x.fdOffset() != y.fdOffset())
      return false;
  }
  return true;
}

// Copies chunk by chunk, at most this many bytes at a time.
constexpr uint64_t nxBlobCopyChunk = 1048576;

// Length bytes from Read (offset, count, stream) to Write (offset, count,
// bytes), a chunk at a time; the first failing code.
template <class TRead, class TWrite>
TnxResult CopyInChunks(uint64_t length, TRead&& read, TWrite&& write) {
  TnxMemoryStream chunk;
  TnxResult code = 0;
  for (uint64_t offset = 0; code == 0 && offset < length; offset += nxBlobCopyChunk) {
    const uint64_t count = std::min(nxBlobCopyChunk, length - offset);
    chunk.SetSize(0);
    chunk.Seek(0, soFromBeginning);
    code = read(offset, count, chunk);
    if (code == 0 && uint64_t(chunk.Size()) != count)
      code = EnxBaseException::ReturnThreadError(DBIERR_READERR, "");
    if (code == 0) code = write(offset, count, chunk.Memory());
  }
  return code;
}

}  // namespace

TnxResult TnxServerTableCursor::CopyBlobInto(TnxServerTableCursor& target, int32_t fieldNo,
                                             TnxBlobNr sourceNr, TnxBlobNr& targetNr,
                                             int32_t targetFieldNo) {
  if (targetFieldNo < 0) targetFieldNo = fieldNo;
  TnxBaseTransaction* sourceTransaction = StorageTransaction();
  TnxBaseTransaction* targetTransaction = target.StorageTransaction();
  uint64_t length = 0;
  TnxResult code =
      BlobHandler().GetBlobLength(sourceTransaction, fieldNo, length, sourceNr, false);
  if (code == 0) code = target.BlobHandler().CreateBlob(targetTransaction, targetFieldNo, targetNr);
  if (code != 0) return code;
  return CopyInChunks(
      length,
      [&](uint64_t offset, uint64_t count, TStream& chunk) {
        return BlobHandler().ReadBlob(sourceTransaction, fieldNo, offset, count, chunk, sourceNr,
                                      false);
      },
      [&](uint64_t offset, uint64_t count, const void* data) {
        return target.BlobHandler().WriteBlob(targetTransaction, targetFieldNo, offset, count, data,
                                              targetNr);
      });
}

namespace {

// The length of Source's BLOB, at most Cap bytes when Cap is not negative.
TnxResult CappedLength(TnxServerBaseCursor& source, int32_t fieldNo, TnxBlobNr blobNr,
                       int64_t cap, uint64_t& length) {
  uint32_t full = 0;
  const TnxResult code = source.DoBlobGetLength(fieldNo, blobNr, full, false);
  length = cap < 0 ? full : std::min<uint64_t>(full, uint64_t(cap));
  return code;
}

// Reads of Source's BLOB for CopyInChunks.
auto SourceReader(TnxServerBaseCursor& source, int32_t fieldNo, TnxBlobNr blobNr) {
  return [&source, fieldNo, blobNr](uint64_t offset, uint64_t count, TStream& chunk) {
    return source.DoBlobRead(fieldNo, blobNr, uint32_t(offset), uint32_t(count), chunk, false);
  };
}

}  // namespace

TnxResult TnxServerTableCursor::BlobCopyFrom(TnxServerBaseCursor& source, int32_t sourceFieldNo,
                                             TnxBlobNr sourceBlobNr, int32_t targetFieldNo,
                                             int32_t mode, TnxBlobNr& newBlobNr) {
  newBlobNr = 0;
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    uint64_t length = 0;
    TnxResult code = CappedLength(source, sourceFieldNo, sourceBlobNr, mode, length);
    TnxBlobNr created = 0;
    if (code == 0) code = BlobHandler().CreateBlob(transaction, targetFieldNo, created);
    if (code == 0)
      code = CopyInChunks(length, SourceReader(source, sourceFieldNo, sourceBlobNr),
                          [&](uint64_t offset, uint64_t count, const void* data) {
                            return BlobHandler().WriteBlob(transaction, targetFieldNo, offset,
                                                           count, data, created);
                          });
    if (code == 0) newBlobNr = created;
    return code;
  });
}

TnxResult TnxServerTableCursor::BlobAppendFrom(TnxServerBaseCursor& source, int32_t sourceFieldNo,
                                               int64_t length, TnxBlobNr targetNr, int32_t,
                                               TnxBlobNr sourceBlobNr) {
  TnxBaseBlobEngine* engine = FTable.BlobEngine();
  if (!engine) return DBIERR_NOTSUPPORTED;
  return BlobWriteOperation([&](TnxBaseTransaction* transaction) {
    uint64_t copied = 0;
    TnxResult code = CappedLength(source, sourceFieldNo, sourceBlobNr, length, copied);
    if (code == 0)
      code = CopyInChunks(copied, SourceReader(source, sourceFieldNo, sourceBlobNr),
                          [&](uint64_t offset, uint64_t count, const void* data) {
                            engine->WriteBlob(transaction, targetNr, offset, count, data);
                            return TnxResult(0);
                          });
    if (code == 0) engine->TruncateBlob(transaction, targetNr, copied);
    return code;
  });
}

TnxResult TnxServerTableCursor::DoCopyRecords(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                                              int32_t limit, bool validate) {
  auto* target = dynamic_cast<TnxServerTableCursor*>(targetCursor);
  if (!target) return DBIERR_INVALIDHNDL;
  if (target->Session() != Session()) return DBIERR_NOTSAMESESSION;
  if (&target->FTable == &FTable)
    return EnxBaseException::ReturnThreadError(
        nxeSameTable, "The cursors may not reference the same table for this operation.");
  TnxFieldsDescriptor& fields = *FTable.FieldsDescriptor();
  if (!SameRecordLayout(fields, *target->FTable.FieldsDescriptor()))
    return EnxBaseException::ReturnThreadError(nxeIncompatibleDictionaries, "");
  if (target->ReadOnly()) return target->ReadOnlyCode();
  if (const TnxResult code = target->CheckWriteAllowed()) return code;
  TWriteIntent intent(*target);
  if (intent.Code) return intent.Code;

  const auto savedPath = FPath->Clone();
  struct TRestore {
    TnxServerTableCursor& Cursor;
    const std::unique_ptr<TnxBaseIndexPath>& Path;
    ~TRestore() { Cursor.FPath->Assign(Path.get()); }
  } restore{*this, savedPath};

  auto implicit = std::make_unique<TImplicitTransaction>(*target, false);
  if (implicit->Code) return implicit->Code;
  const int32_t autoIncField = FTable.AutoIncField();
  uint32_t highest = 0;
  auto storeAutoInc = [&] {
    TnxBaseAutoIncEngine* engine = target->FTable.AutoIncEngine();
    if (!engine || highest == 0) return;
    TnxBaseTransaction* transaction = target->StorageTransaction();
    if (engine->GetLastValue(transaction) < highest) engine->SetLastValue(transaction, highest);
  };
  std::string sourceName;
  GetRootTableName(sourceName);
  uint8_t* record = FRecordBuffer.get();
  TnxResult result = 0;
  try {
    result = target->AcquireWriteLock();
    if (result == 0) result = DoSetToBegin();
    while (result == 0) {
      result = DoRecordGetNext(nxltNoLock, record);
      if (result == DBIERR_EOF) {
        result = 0;
        break;
      }
      if (result != 0) break;
      if (validate && target->ValidationsHandler())
        target->ValidationsHandler()->ValidateRecord(nullptr, record);
      for (const int32_t field : FTable.BlobFields()) {
        if (fields.IsFieldNull(field, record)) continue;
        const auto sourceNr =
            nxLoadUnaligned<TnxBlobNr>(fields.GetFieldDataAddress(field, record));
        if (blobMode == 0) {
          fields.SetFieldNull(field, record, true);
          continue;
        }
        TnxBlobNr targetNr = 0;
        if (blobMode == 1)
          result = CopyBlobInto(*target, field, sourceNr, targetNr);
        else
          result = target->BlobHandler().CreateBlobLink(target->StorageTransaction(), field,
                                                          targetNr, sourceNr, sourceName);
        if (result != 0) break;
        fields.WriteFieldData(field, record, &targetNr);
      }
      if (result != 0) break;
      if (autoIncField >= 0 && !fields.IsFieldNull(autoIncField, record))
        highest = std::max(
            highest, nxLoadUnaligned<uint32_t>(fields.GetFieldDataAddress(autoIncField, record)));
      TnxRefNr refNr = 0;
      target->WriteNewRecord(record, refNr, false);
      target->NotifyExtenders(nxeaRecordInsert, false,
                              {nxltNoLock, static_cast<void*>(record), int64_t(refNr)});
      TnxBaseTransaction* transaction = target->StorageTransaction();
      if (limit > 0 && implicit->Implicit() && transaction &&
          transaction->CurrentLevel->VersionCount > limit) {
        storeAutoInc();
        result = implicit->Commit();
        if (result == 0) {
          implicit = std::make_unique<TImplicitTransaction>(*target, false);
          result = implicit->Code;
          if (result == 0) result = target->AcquireWriteLock();
        }
      }
    }
    if (result == 0) {
      storeAutoInc();
      return implicit->Commit();
    }
  } catch (...) {
    result = HandleException();
  }
  implicit->Fail();
  return result;
}

// ------------------------------------------------------------ table streams

TnxResult TnxServerTableCursor::DoTableStreamGetNames(TStringList& strings) {
  strings.Clear();
  TnxBaseStreamEngine* streams = FTable.RootTable().StreamEngine();
  if (!streams) return DBIERR_NOTSUPPORTED;
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  return streams->GetStreamNames(StorageTransaction(), strings);
}

TnxResult TnxServerTableCursor::DoTableStreamRead(std::string_view name, TStream& stream) {
  TnxBaseStreamEngine* streams = FTable.RootTable().StreamEngine();
  if (!streams) return DBIERR_NOTSUPPORTED;
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  return streams->ReadStream(StorageTransaction(), name, stream);
}

template <class TWork>
TnxResult TnxServerTableCursor::TableStreamChange(TWork&& work) {
  if (ReadOnly()) return ReadOnlyCode();
  TnxBaseStreamEngine* streams = FTable.RootTable().StreamEngine();
  if (!streams) return DBIERR_NOTSUPPORTED;
  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  TnxResult result;
  try {
    result = AcquireWriteLock();
    if (result == 0) result = work(*streams, StorageTransaction());
    if (result == 0) return implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  implicit.Fail();
  return result;
}

TnxResult TnxServerTableCursor::DoTableStreamWrite(std::string_view name, TStream& stream) {
  return TableStreamChange([&](TnxBaseStreamEngine& streams, TnxBaseTransaction* transaction) {
    return streams.WriteStream(transaction, name, stream);
  });
}

TnxResult TnxServerTableCursor::DoTableStreamDelete(std::string_view name) {
  return TableStreamChange([&](TnxBaseStreamEngine& streams, TnxBaseTransaction* transaction) {
    return streams.DeleteStream(transaction, name);
  });
}

// ------------------------------------------------------------ password

TnxResult TnxServerTableCursor::DoChangePassword(std::string_view newPassword) {
  if (ReadOnly()) return ReadOnlyCode();
  TWriteIntent intent(*this);
  if (intent.Code) return intent.Code;
  TImplicitTransaction implicit(*this, false);
  if (implicit.Code) return implicit.Code;
  // The key is passed on, never put in a message; its copy is wiped.
  std::string key(newPassword);
  struct TWipe {
    std::string& Key;
    ~TWipe() { nxWipeString(Key); }
  } wipe{key};
  TnxResult result;
  try {
    result = AcquireWriteLock();
    TnxServerRootTable& root = FTable.RootTable();
    for (int32_t i = 0; result == 0 && i < root.FileCount(); ++i) {
      TnxBlockAccess access(root.File(i), 0, root.GetName());
      access.ChangeEncryptionKey(StorageTransaction(), key);
    }
    if (result == 0) return implicit.Commit();
  } catch (...) {
    result = HandleException();
  }
  implicit.Fail();
  return result;
}

// ------------------------------------------------------------ clones

TnxResult TnxServerTableCursor::DoClone(uint8_t openMode, TnxAbstractCursor*& cursor,
                                        bool keepMode) {
  cursor = nullptr;
  if (ReadOnly() && !keepMode) openMode = nxomReadOnly;
  std::string name;
  if (const TnxResult code = GetTableName(name)) return code;
  // The key is passed on, never put in a message; its copy is wiped.
  std::string password = FTable.RootTable().GetPassword();
  struct TWipe {
    std::string& Key;
    ~TWipe() { nxWipeString(Key); }
  } wipe{password};
  TnxAbstractCursor* opened = nullptr;
  // The clone joins this cursor whatever its share mode.
  TnxResult result = ServerDatabase().DoTableOpen(opened, name, password, openMode, ShareMode(),
                                                  true, Timeout());
  if (result != 0) return result;
  auto* clone = dynamic_cast<TnxServerTableCursor*>(opened);
  if (!clone) result = DBIERR_INVALIDHNDL;
  try {
    int32_t indexNo = -1;
    if (result == 0) result = DoGetIndexID(indexNo);
    if (result == 0) result = clone->DoSwitchToIndex(std::nullopt, indexNo, false);
    if (result == 0 && (FStart.Set || FEnd.Set))
      result = clone->DoRangeSet(FStart.FieldCount, FStart.PartialLength, true,
                                 FStart.Set ? FStart.Key : nullptr, !FStart.Exclusive,
                                 FEnd.FieldCount, FEnd.PartialLength, true,
                                 FEnd.Set ? FEnd.Key : nullptr, !FEnd.Exclusive);
    if (result == 0) clone->FPath->Assign(FPath.get());
    // The clone filters like its source, over its own fields.
    if (result == 0 && RecordFilter())
      if (TnxFilterEngineRef filter = RecordFilter()->Clone(clone))
        clone->AddRecordFilterEngine(std::move(filter));
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    nxFreeServerObject(opened);
    return result;
  }
  cursor = clone;
  return 0;
}

// ------------------------------------------------------------ indexes

namespace {

// The dictionary writable for a change, read-only again however it ends.
class TWritableDictionary {
public:
  explicit TWritableDictionary(TnxServerDataDict& dictionary) : FDictionary(dictionary) {
    FDictionary.MakeWritable();
  }
  ~TWritableDictionary() {
    try {
      if (!FDictionary.ReadOnly()) FDictionary.MakeReadOnly();
    } catch (...) {
      nxConvertCurrentException();
    }
  }
  TWritableDictionary(const TWritableDictionary&) = delete;
  TWritableDictionary& operator=(const TWritableDictionary&) = delete;

private:
  TnxServerDataDict& FDictionary;
};

}  // namespace

TnxResult TnxServerTableCursor::ChangeReferences(
    const std::function<bool(TnxDataDictionary&)>& edit) {
  TnxServerRootTable& root = FTable.RootTable();
  if (root.TableKind() != nxtkPrivateTemporary) return DBIERR_NOTSUPPORTED;
  bool changed = true;
  try {
    TnxPortalWriteLock portal(root.CommitPortal());
    TWritableDictionary writable(root.Dictionary());
    changed = edit(root.Dictionary());
  } catch (...) {
    root.ReferencesChanged();
    throw;
  }
  // Every cursor's engines still point into the old references.
  if (changed) root.ReferencesChanged();
  return 0;
}

// The level an index change runs in: an implicit transaction, or a level
// nested in the running one, so that a failure takes back that change
// alone. Rolled back when the guard goes without a commit.
class TnxServerTableCursor::TChangeLevel {
public:
  explicit TChangeLevel(TnxServerTableCursor& cursor) : FCursor(cursor) {
    Code = cursor.TransContext().DoTransactionStart(false, false, true, false);
    if (Code != 0) return;
    FStarted = true;
    TnxBaseTransaction* transaction = cursor.StorageTransaction();
    FDepth = transaction->CurrentLevel->GetDepth();
    FFrozen = transaction->CurrentLevel->ExtraNesting > 0;
  }
  ~TChangeLevel() { Fail(); }
  TChangeLevel(const TChangeLevel&) = delete;
  TChangeLevel& operator=(const TChangeLevel&) = delete;

  TnxResult Commit() {
    if (!FStarted) return 0;
    const TnxResult code = FCursor.TransContext().DoCommit();
    TnxBaseTransaction* transaction = FCursor.StorageTransaction();
    // A refused commit leaves the level open: it is rolled back.
    FStarted = code != 0 && transaction && transaction->CurrentLevel->GetDepth() == FDepth;
    return code;
  }
  void Fail() noexcept {
    if (!FStarted) return;
    FStarted = false;
    RollbackQuietly(FCursor.TransContext());
    // A frozen transaction took no new level: the change stays in the
    // running one, which can only be rolled back now.
    if (FFrozen)
      if (TnxBaseTransaction* transaction = FCursor.StorageTransaction()) transaction->MarkCorrupt();
  }

  TnxResult Code = 0;

private:
  TnxServerTableCursor& FCursor;
  bool FStarted = false;
  bool FFrozen = false;
  int32_t FDepth = 0;
};

// Takes one index change of a table back in memory after the storage's
// rollback took back its blocks (the stored dictionary and the index
// storage among them). The table stays open while the change is pending.
class TnxServerTableCursor::TIndexChangeUndo final : public TnxTransactionUndo {
public:
  TIndexChangeUndo(TnxServerBaseTable& table, int32_t number, bool added, int32_t defaultIndex)
      : FTable(table), FNumber(number), FAdded(added), FDefaultIndex(defaultIndex) {
    ++FTable.RootTable().UseCount;
  }
  // Committed (or undone): an added index is everyone's now.
  ~TIndexChangeUndo() override {
    try {
      EndPending();
    } catch (...) {
      nxConvertCurrentException();
    }
    --FTable.RootTable().UseCount;
  }

  void Undo() noexcept override {
    TnxServerRootTable& root = FTable.RootTable();
    try {
      TnxPortalWriteLock portal(root.CommitPortal());
      EndPending();
      TnxMainIndicesDescriptor& indices = *FTable.Descriptor()->IndicesDescriptor();
      TnxBaseIndicesEngine& engines = *FTable.IndicesEngine();
      TWritableDictionary writable(root.Dictionary());
      if (FAdded) {
        const bool engineAdded = engines.IndexEngineCount() == FNumber + 1;
        if (engineAdded) {
          const TnxBaseIndexEngine* gone = &engines.GetIndexEngine(FNumber);
          ForEachCursorOf(FTable, [&](TnxServerTableCursor& cursor) { cursor.LeaveIndex(gone); });
        }
        // The engine refers to its descriptor until it goes.
        std::unique_ptr<TnxIndexDescriptor> taken;
        if (indices.IndexCount() == FNumber + 1) taken = indices.TakeIndex(FNumber);
        if (engineAdded) engines.UnloadLastIndex();
      } else if (Dropped) {
        indices.RestoreIndex(FNumber, std::move(Dropped));
        if (engines.IndexEngineCount() == indices.IndexCount() - 1) engines.ReloadIndex(FNumber);
        ForEachCursorOf(FTable, [](TnxServerTableCursor& cursor) { cursor.RenewPath(); });
      }
      indices.SetDefaultIndex(FDefaultIndex);
    } catch (...) {
      nxConvertCurrentException();
    }
  }

  // The index a drop took out of the dictionary, kept for the undo.
  std::unique_ptr<TnxIndexDescriptor> Dropped;

  // The added index, hidden from other transactions until this one ends.
  void SetPending(const TnxIndexDescriptor& index, const TnxBaseTransaction* owner) {
    FTable.AddPendingIndex(&index, owner);
    FPending = &index;
  }

private:
  void EndPending() {
    if (!FPending) return;
    TnxPortalWriteLock portal(FTable.RootTable().CommitPortal());
    FTable.EndPendingIndex(std::exchange(FPending, nullptr));
  }

  const TnxIndexDescriptor* FPending = nullptr;
  TnxServerBaseTable& FTable;
  const int32_t FNumber;
  const bool FAdded;
  const int32_t FDefaultIndex;
};

template <class TFn>
void TnxServerTableCursor::ForEachCursorOf(TnxServerBaseTable& table, TFn&& fn) {
  table.ForEachCursor([&](TnxTableCursorLink& link) {
    if (auto* cursor = dynamic_cast<TnxServerTableCursor*>(&link)) fn(*cursor);
    return true;
  });
}

void TnxServerTableCursor::LeaveIndex(const TnxBaseIndexEngine* engine) noexcept {
  if (FSpare.Engine == engine) DropSpareIndex();
  if (!FIndexEngine || FIndexEngine != engine) return;
  if (KeyFilter()) KeyFilter()->SetActive(false);
  FreeKeys();
  FSavedPath.reset();
  FPath = std::make_unique<TnxBaseIndexPath>(nullptr);
  FPath->SetToBegin();
}

void TnxServerTableCursor::RenewPath() {
  // Its bookmark handler may be new too.
  DropSpareIndex();
  if (!FIndexEngine) return;
  std::unique_ptr<TnxBaseIndexPath> path = FIndexEngine->CreateIndexPath();
  path->Assign(FPath.get());
  FSavedPath.reset();
  FPath = std::move(path);
}

// Every record's key, in physical order.
TnxResult TnxServerTableCursor::FillIndex(TnxBaseIndexEngine& engine) {
  TnxBaseTransaction* transaction = StorageTransaction();
  std::unique_ptr<TnxBaseBulkBuilder> builder = engine.CreateBulkBuilder(transaction);
  uint32_t records = 0;
  RecordEngine().GetRecordCount(transaction, records);
  builder->ExpectRecords(records);
  std::unique_ptr<uint8_t[]> record = FTable.AllocRecordBuffer();
  TnxRefNr refNr = 0;
  TnxChainScan scan;
  for (TnxRefNr from = 0;; from = refNr) {
    RecordEngine().GetNextRecord(transaction, refNr, record.get(), from, &scan);
    if (refNr == 0) break;
    if (const TnxResult code = builder->AddRecord(refNr, record.get(), transaction)) return code;
  }
  return builder->Finish(transaction);
}

template <class TWork>
TnxResult TnxServerTableCursor::IndexChange(TWork&& work) {
  if (ReadOnly()) return ReadOnlyCode();
  if (const TnxResult code = CheckWriteAllowed()) return code;
  TWriteIntent intent(*this);
  if (intent.Code) return intent.Code;
  TChangeLevel level(*this);
  return WriteInLevel(level, work);
}

TnxResult TnxServerTableCursor::AddIndex(const TnxIndexDescriptor& index, bool makeDefault) {
  TnxBaseIndicesEngine* engines = FTable.IndicesEngine();
  TnxMainIndicesDescriptor* indices =
      FTable.Descriptor() ? FTable.Descriptor()->IndicesDescriptor() : nullptr;
  if (!engines || !indices) return DBIERR_NOTSUPPORTED;
  return IndexChange([&](TnxBaseTransaction* transaction) {
    TnxServerRootTable& root = FTable.RootTable();
    const int32_t number = indices->IndexCount();
    auto undo = std::make_unique<TIndexChangeUndo>(FTable, number, true, indices->DefaultIndex());
    TIndexChangeUndo& pending = *undo;
    CurrentTransaction()->AddUndo(std::move(undo));
    {
      TnxPortalWriteLock portal(root.CommitPortal());
      TWritableDictionary writable(root.Dictionary());
      pending.SetPending(indices->AddIndexFrom(index), transaction);
      if (makeDefault) indices->SetDefaultIndex(number);
      if (TnxBaseStreamEngine* streams = root.StreamEngine())
        root.Dictionary().SaveToStreamEngine(*streams, transaction);
      // Else the new index's blocks would be refused as foreign.
      root.RefreshFileCurrentIDs();
      engines->AddIndex(transaction, number);
    }
    return FillIndex(engines->GetIndexEngine(number));
  });
}

TnxResult TnxServerTableCursor::DropIndex(std::optional<std::string_view> indexName,
                                          int32_t indexNo) {
  TnxBaseIndicesEngine* engines = FTable.IndicesEngine();
  TnxMainIndicesDescriptor* indices =
      FTable.Descriptor() ? FTable.Descriptor()->IndicesDescriptor() : nullptr;
  if (!engines || !indices || indices->IndexCount() == 0)
    return EnxBaseException::ReturnThreadError(DBIERR_NOTINDEXED, "Table is not indexed.");
  auto resolve = [&] {
    if (indexName) indexNo = indices->GetIndexNumberByName(*indexName);
    return indexNo >= 0 && indexNo < indices->IndexCount() && indexNo < engines->IndexEngineCount();
  };
  if (!resolve()) return DBIERR_NOSUCHINDEX;
  return IndexChange([&](TnxBaseTransaction* transaction) {
    // Another session's change may have moved the numbers while the write
    // lock was awaited.
    if (!resolve()) return TnxResult(DBIERR_NOSUCHINDEX);
    TnxServerRootTable& root = FTable.RootTable();
    auto undo = std::make_unique<TIndexChangeUndo>(FTable, indexNo, false, indices->DefaultIndex());
    TIndexChangeUndo& pending = *undo;
    CurrentTransaction()->AddUndo(std::move(undo));
    TnxPortalWriteLock portal(root.CommitPortal());
    const TnxBaseIndexEngine* gone = &engines->GetIndexEngine(indexNo);
    ForEachCursorOf(FTable, [&](TnxServerTableCursor& cursor) { cursor.LeaveIndex(gone); });
    TWritableDictionary writable(root.Dictionary());
    pending.Dropped = indices->TakeIndex(indexNo);
    if (TnxBaseStreamEngine* streams = root.StreamEngine())
      root.Dictionary().SaveToStreamEngine(*streams, transaction);
    engines->DropIndex(transaction, indexNo);
    ForEachCursorOf(FTable, [](TnxServerTableCursor& cursor) { cursor.RenewPath(); });
    return TnxResult(0);
  });
}

namespace {
constexpr size_t kInMemorySortBytes = size_t(8) << 20;
}  // namespace

TnxResult TnxServerTableCursor::LoadSorted(const TnxIndexDescriptor& index) {
  const TnxSortEngineClass sortClass = nxSortEngineClass();
  if (!sortClass) return DBIERR_NOTSUPPORTED;
  return IndexChange([&](TnxBaseTransaction* transaction) {
    TnxResult result = 0;
    TnxServerFolder* folder = FTable.RootTable().Folder();
    TnxBufferManager* cache = folder ? folder->Engine().BufferManager() : nullptr;
    TnxTempStorageSortRunStore store(cache ? cache->TempFolder() : std::string());
    std::unique_ptr<TnxBaseSortEngine> sorter =
        sortClass(store, index, FTable.RootTable().Dictionary());
    // A table of a few megabytes is sorted in one piece rather than in
    // runs through the temporary storage; a larger buffer sorts slower
    // than its runs merge, its records no longer in the processor's cache.
    sorter->SetMemoryBudget(kInMemorySortBytes);
    std::unique_ptr<uint8_t[]> record = FTable.AllocRecordBuffer();
    std::unique_ptr<uint8_t[]> old = FTable.AllocRecordBuffer();
    // The slots in physical order take the records in key order.
    std::vector<TnxRefNr> slots;
    TnxRefNr refNr = 0;
    TnxChainScan scan;
    for (TnxRefNr from = 0; result == 0; from = refNr) {
      RecordEngine().GetNextRecord(transaction, refNr, record.get(), from, &scan);
      if (refNr == 0) break;
      slots.push_back(refNr);
      result = sorter->Put(record.get());
    }
    TnxBaseIndicesEngine* indices = FTable.IndicesEngine();
    if (result == 0 && indices)
      for (int32_t i = 0; i < indices->IndexEngineCount(); ++i)
        indices->GetIndexEngine(i).EmptyIndex(transaction);
    TnxBaseFulltextCursorEngine* fulltext = FulltextEngine();
    for (size_t i = 0; result == 0 && i < slots.size(); ++i) {
      result = sorter->GetNext(record.get());
      if (result == DBIERR_EOF) result = nxeNoErrorCode;
      if (result != 0) break;
      RecordEngine().UpdateRecord(transaction, record.get(), old.get(), slots[i]);
      if (indices) result = indices->InsertRecordKeys(transaction, record.get(), nullptr, slots[i]);
      if (result == 0 && fulltext)
        result = fulltext->RecordChanged(transaction, old.get(), slots[i], record.get(), slots[i]);
    }
    // The sort gave back more records than it was given.
    if (result == 0 && sorter->GetNext(nullptr) != DBIERR_EOF) result = nxeNoErrorCode;
    if (result == 0) FPath->SetToBegin();
    return result;
  });
}

}  // namespace nx
