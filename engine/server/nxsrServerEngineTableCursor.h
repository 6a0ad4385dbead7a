// The server cursor on one open table: its position is a path in the
// active index (or in physical order without one), with a range of keys
// and the base cursor's filters; it reads under the table's transaction
// lock (or, shared and outside a transaction, the table's commit portal).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nxsrBlobHandlerBase.h"
#include "nxsrFulltextEngineBase.h"
#include "nxsrRefIntEngineBase.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerEngineTable.h"

namespace nx {

class TnxServerTaskInfo;
class TnxServerGetRecCountTaskInfo;
// A scan's count after each record; True stops it with 13062.
using TnxCountProgress = std::function<bool(uint32_t counted)>;

// A number no other cursor got, never 0.
uint32_t nxNextWriteIntentId() noexcept;

class TnxServerTableCursor : public TnxServerBaseCursor,
                             public TnxTableCursorLink,
                             public InxLockCursor,
                             public InxServerTableLockCursor {
public:
  // Made through nxCreateServerObject; it links into Table's cursors and
  // starts without index, at the beginning.
  TnxServerTableCursor(TnxServerDatabase* database, TnxServerBaseTable& table, bool cachedBlobs,
                       uint8_t shareMode, uint8_t openMode, int32_t timeout);
  ~TnxServerTableCursor() override;

  TnxServerTableCursor* AsServerTableCursor() noexcept override { return this; }

  // A cursor, read-write and exclusive, on a new private temporary table
  // (kind 3) made from Dictionary; the table goes with its last cursor.
  // Raises the creation's code.
  static TnxServerTableCursor* CreateTemporary(TnxServerDatabase* database, int32_t timeout,
                                               const TnxDataDictionary& dictionary);

  using TnxServerBaseCursor::SetChangeCallback;

  // --- the abstract cursor
  TnxDataDictionary* GetDataDictionary() override;
  TnxBaseTableDescriptor* GetTableDescriptor() override;
  TnxResult GetTableName(std::string& name) override;
  // The abstract cursor's read, the commonest kinds taken from the table's
  // fields without its virtual look-up and larger frame.
  void GetFieldValue(const void* record, int32_t fieldNo, Variant& value) final;
  // The public step, with the table's own step in the public frame: a
  // client reading a result back calls it once a row.
  TnxResult RecordGetNext(int32_t lockType, void* record) final;

  // --- lock holder
  InxTransactionSession* GetLockSession() override;
  TnxResult LockTableExclusive() override;
  void FreeWithTable() noexcept override;

  // --- workers
  TnxResult GetRootTableName(std::string& name) override;
  uint8_t GetPositionState() override { return FPath ? FPath->Position : 0; }
  TnxResult AcquireTransactionLock(bool forWrite, bool noWait) override;
  void ReleaseReadAccess() override;
  TnxResult DoSetToBegin() override;
  TnxResult DoSetToEnd() override;
  TnxResult DoSetToCursor(TnxAbstractCursor* otherCursor) override;
  TnxResult DoFindRecord(TnxBaseFilterEngine* recordFilter, TnxBaseFilterEngine* keyFilter,
                         bool forward) override;
  int32_t DoGetBookmarkSize() override;
  TnxResult DoGetBookmark(void* buffer, int32_t bookmarkSize) override;
  TnxResult DoGetUnsealedBookmark(void* buffer, int32_t bookmarkSize) override;
  TnxResult DoCompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t bookmarkSize,
                               int32_t& result) override;
  TnxResult DoSetToBookmark(const void* bookmark, int32_t bookmarkSize) override;
  TnxResult DoBookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                Variant& value) override;
  TnxResult DoGetRecNo(int32_t& recNo, uint8_t mode) override;
  TnxResult DoSetRecNo(int32_t recNo, uint8_t mode) override;
  TnxResult DoRecordGet(int32_t lockType, void* record) override;
  TnxResult DoRecordGetNext(int32_t lockType, void* record) final;
  TnxResult DoRecordGetPrior(int32_t lockType, void* record) override;
  TnxBaseKeyEngine* ActiveKeyEngine() override;
  TnxResult DoSwitchToIndex(std::optional<std::string_view> indexName, int32_t indexNo,
                            bool posnOnRec) override;
  TnxResult DoGetIndexID(int32_t& indexNo) override;
  TnxResult DoSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                       const void* keyData, bool keyIsBuilt) override;
  TnxResult DoRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool firstSearch,
                              bool forward, void* record, const void* keyData,
                              bool keyIsBuilt) override;
  TnxResult DoRangeReset() override;
  TnxResult DoRangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsBuilt,
                       const void* startKey, bool startInclusive, int32_t endFieldCount,
                       int32_t endPartialLength, bool endKeyIsBuilt, const void* endKey,
                       bool endInclusive) override;
  TnxResult DoCompareKeys(const void* key1, const void* key2, bool key1IsBuilt, bool key2IsBuilt,
                          int32_t fieldCount, int32_t partialLength, int32_t& result) override;
  TnxResult GetTablePassword(std::string& password) override;
  TnxResult DoGetRecordCount(uint8_t mode, uint32_t& count, bool useIndexCount) override;
  // A finished task with the count when no scan is needed; else a count
  // task on its own thread, which holds the session lock until it ends.
  // The cursor frees its count task when it closes.
  TnxResult GetRecordCountAsyncEx(uint8_t mode, TnxAbstractTaskInfo*& taskInfo) override;
  // The count task's scan from the beginning (see CountByScan).
  TnxResult CountInTask(uint8_t mode, uint32_t& count, const TnxCountProgress& progress);
  // The count task goes: the cursor no longer points to it.
  void ForgetCountTask(TnxServerTaskInfo* task) noexcept;
  void FreeCountTask() noexcept;
  // The write transaction lock, the table marked changed. Inline for a
  // write after another in the same transaction with no link changed
  // since, found held (every record of a run asks).
  [[gnu::always_inline]] TnxResult AcquireWriteLock() {
    return WriteLockHeld() ? 0 : LockForWrite();
  }
  // The current transaction holds the table's write lock, found by this
  // cursor since its links last changed.
  [[gnu::always_inline]] bool WriteLockHeld() {
    const TnxServerTransContextOwnedTransaction* transaction = CurrentTransaction();
    return transaction && FWriteLockedFor == nxTransactionKey(transaction) &&
           FWriteLockedAt == transaction->LinkChanges() && transaction->GetCommitError() == 0;
  }
  // Only on a private temporary table that this cursor alone uses.
  TnxResult RenameField(int32_t fieldNo, std::string_view newName) override;

  // Reading an option asks the root table first; the cursor's own options
  // answer only when the table has none of that name (8712).
  TnxResult DoGetOption(std::string_view name, std::string& value) override;

  // The SQL engine's scan from the current position within range and
  // filters (without index: the whole table, the record callback only):
  // each key to KeyCallback, each record (read into Buffer when given, else
  // where the engine holds it, good during the call) to RecordCallback; a callback that stops leaves the cursor on its record,
  // otherwise the cursor ends at the end (beginning when Backward).
  // Pretest may let records it refuses go by (TnxRecordPretest). Raises
  // the read access's failure.
  void ScanRecords(uint8_t* buffer, bool backward, TnxIndexKeyCallback keyCallback,
                   void* keyData, TnxRecordScanCallback recordCallback, void* recordData,
                   void* state, TnxRecordPretest* pretest = nullptr);

  // DoRangeSet with Key (built) as both inclusive ends over FieldCount
  // fields, then ScanRecords forwards (backwards) without buffer or key
  // callback, in one call under one read access; without filters the
  // index engine may read a whole key it holds at most once by a single
  // search. The range's code; raises the read access's failure.
  TnxResult ScanEqualKey(const void* key, int32_t fieldCount, bool backward,
                         TnxRecordScanCallback recordCallback, void* recordData);
  // Whether ScanEqualKey would find a record, told from the index alone
  // (Held), the cursor left as ScanEqualKey leaves it past the range; 0
  // with Answered false under a filter, which only the records can answer.
  TnxResult HoldsEqualKey(const void* key, int32_t fieldCount, bool& answered, bool& held);

  // The cursor on the record with that reference (in the active index
  // when there is one): 8708 when it is gone (another session deleted it),
  // the cursor then stays where it was.
  TnxResult SetToRecordRef(TnxRefNr refNr);
  // SetToRecordRef, then DoRecordGet without a lock into Record: the same
  // answers, the cursor placed the same way; Placed tells whether the
  // first step stood on the record. In physical order without filters the
  // record is read once, under one read access.
  TnxResult GetRecordAtRef(TnxRefNr refNr, void* record, bool& placed);
  // SetToRecordRef, then DoRecordDelete, the record read once: under the
  // delete's write lock, the path placed on the key built from it (8708
  // when the record is gone, as either step answers). On failure the
  // cursor stays where it was. LeavePath: the path stays where it stands,
  // and the record need not be in the active index: the delete of each of
  // a statement's rows.
  TnxResult DeleteRecordByRef(TnxRefNr refNr, bool leavePath = false);
  // SetToRecordRef, then DoRecordGet into Record, the cursor left where it
  // stands: the record is not looked up in the active index (8708 when it
  // is gone).
  TnxResult GetRecordByRefLocked(TnxRefNr refNr, int32_t lockType, void* record);
  // SetToRecordRef, then DoRecordModify releasing the lock, the cursor left
  // where it stands: the record is looked up in no index, before or after
  // the change (8708 when it is gone).
  TnxResult ModifyRecordByRef(TnxRefNr refNr, void* record);
  // The reference of the record the cursor stands on, 0 when on none.
  TnxRefNr CurrentRecordRef() const noexcept { return FPath->IsOnRecord() ? FPath->RefNr : 0; }
  // The table's record engine, for direct reads by reference inside the
  // cursor's transaction (StorageTransaction); nil without one.
  TnxBaseRecordEngine* TableRecordEngine() const noexcept { return FTable.RecordEngine(); }

  // -1 before the range, 0 inside, 1 after (0 without index).
  int32_t CheckKeyInRange(const void* key) const;
  // The record's key into the current-key buffer: 1 when the index leaves
  // the record out, else the range test.
  TnxResult CheckRecordInRange(const void* record, bool& outside, TnxRefNr refNr);

  TnxServerBaseTable& Table() const noexcept { return FTable; }
  TnxServerRootTable& RootTable() const noexcept { return FTable.RootTable(); }
  TnxBaseIndexEngine* IndexEngine() const noexcept { return FIndexEngine; }
  TnxBaseIndexPath& Path() const noexcept { return *FPath; }
  uint8_t* RecordBuffer() const noexcept { return FRecordBuffer.get(); }
  bool Shared() const noexcept { return FShared; }
  uint8_t ShareMode() const noexcept { return FShareMode; }
  // The storage's view of the context's running transaction (nil: none).
  TnxBaseTransaction* StorageTransaction() const noexcept { return CurrentTransaction(); }

  struct TRangeSide {
    uint8_t* Key = nullptr;
    int32_t FieldCount = 0;
    int32_t PartialLength = 0;
    bool Exclusive = false;
    bool Set = false;
    // Over every field of the key, no prefix: compared as whole keys.
    bool Whole = false;
  };
  const TRangeSide& RangeStart() const noexcept { return FStart; }
  const TRangeSide& RangeEnd() const noexcept { return FEnd; }


  // --- records, locks, BLOBs and batch streams
  using TnxServerBaseCursor::NotifyExtenders;
  // The referential-integrity engine first, inside a nested operation;
  // the extenders only when it lets the change go on.
  TnxResult NotifyExtenders(uint8_t action, bool before, TnxExtenderArgs args) override;
  // The transaction's commit error; 10763 inside a snapshot transaction on
  // a table that is not temporary. Inline: every write asks first.
  [[gnu::always_inline]] TnxResult CheckWriteAllowed() final {
    const TnxServerTransContextOwnedTransaction* transaction = CurrentTransaction();
    if (!transaction) return 0;
    if (const int32_t error = transaction->GetCommitError()) return error;
    if (transaction->IsSnapshot() && !Temporary() &&
        FTable.RootTable().TableKind() != nxtkPrivateTemporary)
      return DBIERR_TABLEREADONLY;
    return 0;
  }
  // The bookmark when no extender, integrity engine or filter stands
  // between the record inserted and a read of it.
  bool DoPlacedBookmark(void* bookmark, int32_t bookmarkSize) override;
  bool InsertPlacesCursor() const noexcept override { return true; }
  TnxResult DoRecordInsert(int32_t lockType, uint8_t insertFlags, void* record) override;
  TnxResult DoRecordModify(void* record, bool releaseLock) override;
  TnxResult DoRecordDelete() override;
  TnxResult DoRecordIsLocked(int32_t lockType, bool& isLocked) override;
  TnxResult DoRecordRelLock(bool allLocks) override;
  TnxResult DoGetAutoIncValue(uint32_t& value) override;
  TnxResult DoSetAutoIncValue(uint32_t value) override;
  TnxResult SetAutoIncValueUnlocked(uint32_t value) override;
  TnxResult DoRecordGetBatch(int32_t blockSize, TnxRecordGetBatchExOptions options,
                             TStream& stream, int32_t limit, bool forward) override;
  // The stream is checked whole before the first insert.
  TnxResult DoRecordInsertBatch(TStream& stream) override;
  // Count record images, one after another, inserted as a batch stream's
  // would be, in order; each image may be changed (defaults, counters). A
  // table with BLOB fields answers DBIERR_NOTSUPPORTED, nothing inserted.
  TnxResult DoRecordInsertImages(uint8_t* images, uint32_t count);
  TnxResult DoCopyRecords(TnxAbstractCursor* target, uint8_t blobMode, int32_t limit,
                          bool validate) override;
  TnxResult DoDeleteRecords() override;
  // Every record of a private temporary table deleted straight through its
  // record engine, inside the running transaction (a rollback brings them
  // back), the last first; the cursor then stands at the beginning. 12289
  // when the table has an index, BLOBs or anything else that hears of a
  // delete: such a table is emptied record by record. Refill: the caller
  // fills the table again in the same transaction, at its top level, and
  // never reads it after a rollback of that transaction: its blocks change
  // there without undo images, and a rollback leaves the table failed
  // (TableFailed).
  TnxResult EmptyPrivateTable(bool refill = false);
  // A file of the table serves no block any more (a failed commit, or a
  // refill rolled back): the table can only go.
  bool TableFailed() const noexcept;
  TnxResult DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) override;
  TnxResult DoBlobCreateFile(int32_t fieldNo, std::string_view fileName,
                             TnxBlobNr& blobNr) override;
  TnxResult DoBlobCreateLink(int32_t fieldNo, TnxBlobNr linkedBlobNr, std::string_view tableName,
                             TnxBlobNr& blobNr) override;
  TnxResult DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr) override;
  // 13058 when the BLOB was empty and is freed: the caller clears the
  // field.
  TnxResult DoBlobFree(int32_t fieldNo, TnxBlobNr blobNr) override;
  TnxResult DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                       TStream& stream, bool readOrigin) override;
  TnxResult DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                        const void* data) override;
  TnxResult DoBlobTruncate(int32_t fieldNo, TnxBlobNr blobNr, uint32_t newLength) override;
  TnxResult DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                            bool readOrigin) override;
  TnxResult DoBlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) override;
  TnxResult DoBlobGetLinkInfo(int32_t fieldNo, TnxBlobNr blobNr, std::string& tableName,
                              TnxBlobNr& linkedBlobNr) override;
  TnxResult DoTableStreamGetNames(TStringList& strings) override;
  TnxResult DoTableStreamWrite(std::string_view name, TStream& stream) override;
  TnxResult DoTableStreamRead(std::string_view name, TStream& stream) override;
  TnxResult DoTableStreamDelete(std::string_view name) override;
  // A second cursor on the table, on this one's index, range and
  // position; read-only when this one is, unless KeepMode.
  TnxResult DoClone(uint8_t openMode, TnxAbstractCursor*& cursor, bool keepMode) override;
  // Re-keys every file of the table.
  TnxResult DoChangePassword(std::string_view newPassword) override;
  TnxResult DoTableIsLocked(uint8_t lockType, bool& isLocked) override;
  // 10245 on a conflict.
  TnxResult DoTableLockAcquire(uint8_t lockType) override;
  TnxResult DoTableLockRelease(uint8_t lockType, bool allLocks) override;

  // --- index upkeep, each in a transaction level of its own under the
  // table's write lock; a rollback of that level (or of a transaction it
  // went into) takes the dictionary and the indices engine back as well.
  // A copy of Index becomes the table's last index, with the keys of every
  // record (9729 when a unique key repeats: nothing changed).
  TnxResult AddIndex(const TnxIndexDescriptor& index, bool makeDefault);
  // The references of a private temporary table, which no restructure can
  // reach by name, changed in place by Edit (true: something changed). Edit
  // may touch nothing but the references. 12289 for any other table.
  TnxResult ChangeReferences(const std::function<bool(TnxDataDictionary&)>& edit);
  // By name when one is given, else by number: 10757 for a table without
  // indexes, 9997 for an index it lacks. Cursors on the index are left
  // without index, at the beginning.
  TnxResult DropIndex(std::optional<std::string_view> indexName, int32_t indexNo);
  // The table's records rewritten in the order of Index's key through the
  // registered sort engine (12289 without one), in the slots they had, so
  // that physical order is key order; every index is built again.
  TnxResult LoadSorted(const TnxIndexDescriptor& index);
  // A copy of Source's BLOB made through this cursor's BLOB handler; Mode
  // is the most bytes to copy, -1 for all.
  TnxResult BlobCopyFrom(TnxServerBaseCursor& source, int32_t sourceFieldNo,
                         TnxBlobNr sourceBlobNr, int32_t targetFieldNo, int32_t mode,
                         TnxBlobNr& newBlobNr) override;
  // Source's BLOB (at most Length bytes, -1 for all) written straight into
  // this table's BLOB TargetNr, past any pending change of the handler,
  // which is then cut to the copied length.
  TnxResult BlobAppendFrom(TnxServerBaseCursor& source, int32_t sourceFieldNo, int64_t length,
                           TnxBlobNr targetNr, int32_t fieldNo, TnxBlobNr sourceBlobNr);

  // Made on first use: the null handler without BLOB storage, else the
  // caching handler when the cursor was opened with cached BLOBs, else the
  // pass-through handler.
  TnxBaseBlobHandler& BlobHandler() { return FBlobHandler ? *FBlobHandler : MakeBlobHandler(); }
  // A holder's pointer to this cursor, cleared when the cursor goes first
  // (a database frees its cursors newest first).
  void SetHolderLink(TnxServerTableCursor** link) noexcept { FHolderLink = link; }
  // Made again when the table's references changed since.
  [[gnu::always_inline]] TnxBaseRefIntegrityEngine* RefIntegrityEngine() {
    if (FRefIntegrityMade && FRefIntegrityVersion == FTable.RootTable().ReferencesVersion())
      return FRefIntegrity.get();
    return MakeRefIntegrityEngine();
  }
  TnxBaseFulltextCursorEngine* FulltextEngine() {
    return FFulltextMade ? FFulltext.get() : MakeFulltextEngine();
  }
  // The write-intent pseudo record: 2,147,483,647 in the high half and a
  // number no other cursor has in the low half.
  uint64_t WriteIntentRefNr() const noexcept;

protected:
  void Construct() override;
  void BeforeDestruction() override;

private:
  // Read access for one worker: taken in the constructor (Code tells how
  // it went), given back when it goes.
  class TReadAccess {
  public:
    explicit TReadAccess(TnxServerTableCursor& cursor)
        : FCursor(cursor), Code(cursor.AcquireTransactionLock(false, false)) {}
    ~TReadAccess() { Release(); }
    void Release() noexcept {
      if (Code == 0 && !FReleased) FCursor.ReleaseReadAccess();
      FReleased = true;
    }
    TnxResult Reacquire() {
      Code = FCursor.AcquireTransactionLock(false, false);
      FReleased = Code != 0;
      return Code;
    }
    // Left around the link a BLOB read or length of the table follows,
    // which is the last thing it reads in the table; inside a step's
    // record filter the step's access is left with it (TLinkGap).
    TnxBaseBlobHandler::TLinkLeave LinkLeave() noexcept { return {&ReleaseThrough, this}; }

  private:
    static void ReleaseThrough(void* access) noexcept {
      auto& self = *static_cast<TReadAccess*>(access);
      self.Release();
      self.FCursor.LeaveStepForLink();
    }

    TnxServerTableCursor& FCursor;

  public:
    TnxResult Code;

  private:
    bool FReleased = false;
  };
  // The start of ScanEqualKey and HoldsEqualKey under Access: its failure
  // raised; no index, no key or a key past the index's fields answered;
  // the range reset.
  TnxResult StartEqualKey(const TReadAccess& access, const void* key, int32_t fieldCount);

  // A step's record filter, during which a BLOB read of this cursor that
  // follows a link into another table leaves the step's read access too
  // (LeaveStepForLink), not only its own: a committer of both tables may
  // hold the other table's commit portal while it waits for this one's.
  // Only when the step's access is the cursor's one level (a batch read,
  // which holds its own around the steps, keeps it for its whole call)
  // and a portal's: inside a transaction the read is the transaction's
  // table lock, held to its end. Close takes the levels left back and
  // answers whether there were any: a commit may then have changed or
  // deleted the record being filtered, and the caller reads it again
  // (FilterRecord).
  class TLinkGap {
  public:
    explicit TLinkGap(TnxServerTableCursor& cursor) noexcept
        : FCursor(cursor),
          FOuter(std::exchange(cursor.FLinkGap, cursor.FPortalReads == 1 ? this : nullptr)) {}
    ~TLinkGap() { Close(); }
    TLinkGap(const TLinkGap&) = delete;
    TLinkGap& operator=(const TLinkGap&) = delete;
    bool Close() noexcept {
      if (FClosed) return FLeft > 0;
      FClosed = true;
      FCursor.FLinkGap = FOuter;
      for (int32_t i = 0; i < FLeft; ++i) FCursor.RetakeReadAccess();
      return FLeft > 0;
    }

  private:
    friend class TnxServerTableCursor;
    TnxServerTableCursor& FCursor;
    TLinkGap* const FOuter;
    int32_t FLeft = 0;
    bool FClosed = false;
  };

  // Index upkeep changes the descriptor, the engines and every cursor's
  // index and path under the commit portal's write side: a worker that
  // reads them without read access holds the read side meanwhile. Taken
  // after any lock wait, never before one.
  class TIndexFence {
  public:
    explicit TIndexFence(TnxServerTableCursor& cursor)
        : FLock(cursor.FTable.RootTable().CommitPortal()) {}

  private:
    TnxPortalReadLock FLock;
  };

  // Inline, with the three below: every step of a scan asks them.
  TnxBaseRecordEngine& RecordEngine() const {
    TnxBaseRecordEngine* engine = FTable.RecordEngine();
    if (!engine) RaiseNoRecordEngine();
    return *engine;
  }
  [[noreturn]] static void RaiseNoRecordEngine();
  // The key filter / record filter when active, else nil.
  TnxBaseFilterEngine* ActiveKeyFilter() const {
    return KeyFilterActive() ? KeyFilter() : nullptr;
  }
  TnxBaseFilterEngine* ActiveRecordFilter() const {
    return RecordFilterActive() ? RecordFilter() : nullptr;
  }
  // Key data as a key (copied) or a record image (built) into Key.
  TnxResult LoadKey(const void* keyData, bool keyIsBuilt, uint8_t* key);
  // 9986 for a field count or partial length the active key cannot have.
  TnxResult CheckKeyExtent(int32_t fieldCount, int32_t partialLength) const;
  int32_t CompareBound(const TRangeSide& side, const void* key) const;
  bool KeyBeforeStart(const void* key) const;
  bool KeyAfterEnd(const void* key) const;
  void AdjustToRange();
  void FillBounds(TnxIndexRangeBound& start, TnxIndexRangeBound& end) const;
  // The step of next (forward) or prior: range, filters, record locks.
  TnxResult Step(bool forward, int32_t lockType, void* record);
  // AcquireTransactionLock within a transaction, apart from the reader
  // outside one, who needs no frame for it.
  [[gnu::noinline]] TnxResult AcquireInTransaction(
      TnxServerTransContextOwnedTransaction* transaction, bool forWrite, bool noWait);
  // Step's general case, under the read access Step took.
  [[gnu::noinline]] TnxResult StepWithAccess(TReadAccess& access, bool forward,
                                             int32_t lockType, void* record);
  // The record filter on the image in Buffer of the record the path stands
  // on, under the read access of a step or record read: 0 accepted, 8195
  // (no current record) refused. A linked BLOB read in the filter may have
  // left the access meanwhile (TLinkGap): the record is then read again,
  // and filtered again, its new image in Buffer, when a commit changed it
  // (what the filter answered or raised goes); gone, it answers 8708 with
  // the path marked deleted (or the path's error when an index drop reset
  // it). The filter's exception is raised only for the record unchanged.
  TnxResult FilterRecord(TnxBaseFilterEngine& filter, uint8_t* buffer);
  // The record the path stands on into Image, under read access: 8708,
  // the path marked deleted, when it is gone.
  TnxResult RereadCurrent(uint8_t* image);
  // A link followed by a BLOB read of this cursor inside a TLinkGap,
  // after the read left its own access: the step's one level goes too.
  void LeaveStepForLink() noexcept;
  // A level of portal read access a TLinkGap left, taken back.
  void RetakeReadAccess() noexcept;
  // One entry on, the record read into Buffer; 8706/8705 at the end.
  TnxResult StepOnce(bool forward, uint8_t* buffer);
  // The path's record is gone: it stands deleted where it was.
  void MarkPathDeleted() noexcept;
  // With an index the path re-found; 8708 when its record went meanwhile.
  TnxResult ResyncCurrent();
  // The record lock for LockType on RefNr; Granted tells whether this
  // call took it.
  TnxResult LockRecord(TnxRefNr refNr, bool noWait, bool& newlyGranted);
  void FreeKeys() noexcept;
  // The transaction link of this level chain on the table, nil when none.
  TnxServerTransactionLevelTableLink* FindLink(TnxServerTransaction& transaction) const;
  TnxResult WaitForLink(TnxServerTransactionLevelTableLink& link, bool noWait);
  // With Progress from the beginning; without, the last record's number
  // may answer at once.
  TnxResult CountByScan(uint8_t mode, uint32_t& count,
                        const TnxCountProgress* progress = nullptr);
  bool CountNeedsScan(uint8_t mode, bool useIndexCount) const;
  TnxServerGetRecCountTaskInfo* FCountTask = nullptr;
  // A cursor on Engine, which is about to go, is left without index at
  // the beginning.
  void LeaveIndex(const TnxBaseIndexEngine* engine) noexcept;
  // The path made again on its engine, whose bookmark handler may be new.
  void RenewPath();
  // Each table cursor of Table (this one's table), under its cursor padlock.
  template <class TFn>
  static void ForEachCursorOf(TnxServerBaseTable& table, TFn&& fn);
  TnxResult FillIndex(TnxBaseIndexEngine& engine);
  // Work (given the storage transaction) in a level of its own under the
  // write intent and the table's write lock; committed when it answers 0.
  template <class TWork>
  TnxResult IndexChange(TWork&& work);

  TnxServerBaseTable& FTable;
  std::unique_ptr<uint8_t[]> FRecordBuffer;
  uint8_t FShareMode;
  bool FShared;
  TnxBaseIndexEngine* FIndexEngine = nullptr;
  std::unique_ptr<TnxBaseIndexPath> FPath;
  // The data block of the last record read in key order, kept pinned
  // between calls.
  TnxKeptBlock FKeptRecordBlock;
  // The record lock GetRecordByRefLocked last took new, with the lock
  // container's removals seen just after: unmoved, the lock is still held.
  TnxRefNr FLockTakenFor = 0;
  uint64_t FLockTakenAtRemovals = 0;
  // The old record's room of a change, kept for the next.
  std::vector<uint8_t> FSpareOldRecord;
  // The moves of the physical-order scan the cursor steps through, so
  // that a looped block chain ends the scan however many steps it takes.
  TnxChainScan FRecordScan;
  // The path a write restores when it fails, or a placement by reference
  // tries, kept between calls so that each does not allocate one (empty
  // while a call holds it).
  std::unique_ptr<TnxBaseIndexPath> FSavedPath;
  uint8_t* FCurrentKey = nullptr;
  TRangeSide FStart;
  TRangeSide FEnd;
  // The path and key buffers of the index left last, taken again when the
  // cursor goes back to it (an UPDATE leaves its key index for its changes
  // and comes back at its next run). Touched where FPath is.
  using TKeyBuffers = std::array<uint8_t*, 3>;  // current, range start, range end
  struct TSpareIndex {
    TnxBaseIndexEngine* Engine = nullptr;
    std::unique_ptr<TnxBaseIndexPath> Path;
    TKeyBuffers Keys{};
  };
  TSpareIndex FSpare;
  void DropSpareIndex() noexcept;
  // The key buffers taken from the cursor, which is left without them.
  TKeyBuffers TakeKeyBuffers() noexcept;
  // The read accesses held, nested; the commit portal is entered for
  // reading while there is one.
  int32_t FPortalReads = 0;
  // The gap of the record filter running now (nil: none, or one that may
  // not leave the access).
  TLinkGap* FLinkGap = nullptr;
  // The record as it is after a gap, to compare with what the filter saw;
  // made on first use.
  std::unique_ptr<uint8_t[]> FGapRecord;
  // The transaction (by its key) and its count of link changes when a read
  // last found a granted lock on the table: until either moves, a read
  // needs no search through the levels' links.
  uint64_t FReadLockedFor = 0;
  uint64_t FReadLockedAt = 0;
  // The same for a write that found the table held for writing and marked
  // its links changed: until either moves, the links are found and marked.
  uint64_t FWriteLockedFor = 0;
  uint64_t FWriteLockedAt = 0;
  bool FLinked = false;

  // --- records (guards and steps)
  class TWriteIntent;
  class TImplicitTransaction;
  class TRecordLockGuard;
  class TSavedPath;
  class TChangeLevel;
  class TIndexChangeUndo;
  class TCoveredRecords;
  class TFulltextBlobs : public InxFulltextBlobCursor {
  public:
    explicit TFulltextBlobs(TnxServerTableCursor& cursor) : FCursor(cursor) {}
    TnxResult DoBlobGetLength(int32_t fieldNo, uint32_t& length, bool oldVersion,
                              TnxBlobNr blobNr) override;
    TnxResult DoBlobRead(int32_t fieldNo, uint32_t offset, bool oldVersion, TStream& dest,
                         uint32_t count, TnxBlobNr blobNr) override;

  private:
    TnxServerTableCursor& FCursor;
  };
  // The BLOB handler, full-text and referential-integrity engines go
  // while the whole cursor is there.
  void FreeRecordParts() noexcept;
  // The first use's (or, for the references, a changed table's) making of
  // the record parts: every write asks for them.
  TnxBaseBlobHandler& MakeBlobHandler();
  TnxBaseRefIntegrityEngine* MakeRefIntegrityEngine();
  TnxBaseFulltextCursorEngine* MakeFulltextEngine();
  void MarkTableChanged();
  // AcquireWriteLock past its inline answer.
  TnxResult LockForWrite();
  // True, the table's links marked changed, when the transaction holds the
  // table for writing and can commit; false, nothing done, otherwise.
  bool MarkChangedIfWriteLocked(TnxServerTransaction& transaction);
  // Whether a record action has anyone to tell: the referential actions
  // or an extender (the arguments are not built otherwise).
  [[gnu::always_inline]] bool HasNotices() { return HasExtenders() || RefIntegrityEngine(); }
  // Included in the index, inside the range, accepted by both filters.
  bool StaysVisible(const void* record);
  // The next auto-increment value for a null or 0 field.
  void ApplyAutoInc(uint8_t* record, bool& assigned, uint32_t& value);
  // Record, keys and full text; raises with nothing of the record left.
  void WriteNewRecord(const uint8_t* record, TnxRefNr& refNr, bool placePath);
  void PlacePathOn(const uint8_t* record, TnxRefNr refNr);
  // DoRecordDelete on the record the path stands on (ByRef 0) or, with an
  // index, on the record ByRef, the path placed on it under the write lock
  // unless LeavePath.
  TnxResult DeleteRecordAt(TnxRefNr byRef, bool leavePath = false);
  // DoRecordModify on the record the path stands on (ByRef 0) or on the
  // record ByRef, the path left as it was.
  TnxResult ModifyRecordAt(TnxRefNr byRef, uint8_t* newRecord, bool releaseLock);
  // A batch's record before it is written: defaults, auto-increment, its
  // BLOBs' preparation, the extenders told (unless no one is to hear),
  // revision and validations.
  TnxResult PrepareBatchRecord(TnxBaseTransaction* transaction, uint8_t* record, bool together);
  // A prepared record written alone, the extenders told after.
  TnxResult WriteBatchRecord(uint8_t* record);
  // Prepared records written together, then each index's keys in one run.
  TnxResult InsertPreparedTogether(const std::vector<const uint8_t*>& prepared, bool& changed);
  void UndoNewRecord(const uint8_t* record, TnxRefNr refNr) noexcept;
  // TargetFieldNo below 0: the same field number.
  TnxResult CopyBlobInto(TnxServerTableCursor& target, int32_t fieldNo, TnxBlobNr sourceNr,
                         TnxBlobNr& targetNr, int32_t targetFieldNo = -1);
  // Work (given the storage transaction) under the table's write lock in
  // Level (an implicit transaction or a level of its own): committed when
  // it answers 0, else undone.
  template <class TLevel, class TWork>
  TnxResult WriteInLevel(TLevel& level, TWork&& work);
  template <class TWork>
  TnxResult BlobWriteOperation(TWork&& work);
  template <class TWork>
  TnxResult TableStreamChange(TWork&& work);

  struct TServerObjectFree {
    void operator()(TnxAbstractServerObject* object) const noexcept { nxFreeServerObject(object); }
  };
  std::unique_ptr<TnxBaseBlobHandler, TServerObjectFree> FBlobHandler;
  std::unique_ptr<TnxBaseRefIntegrityEngine> FRefIntegrity;
  bool FRefIntegrityMade = false;
  uint32_t FRefIntegrityVersion = 0;
  std::unique_ptr<TnxBaseFulltextCursorEngine> FFulltext;
  bool FFulltextMade = false;
  TFulltextBlobs FFulltextBlobs{*this};
  const uint32_t FWriteIntentId = nxNextWriteIntentId();
  const bool FCachedBlobs;
  // An implicit level of a whole-table operation covers each record's
  // change: failing, it is rolled back whole.
  bool FLevelCovered = false;
  TnxServerTableCursor** FHolderLink = nullptr;
};

// A copy of the path, in the cursor's spare path (a nested call on the
// same cursor finds none and makes its own): what a write restores when it
// fails, or where a placement tries the path before the cursor takes it.
// Given back if the cursor's path still belongs to the same index.
//
// Placing, the copy is not made: the spare is set on the record as the
// path would be (SetToRecordFor) and trades places with it, so that the
// path it holds is the cursor's as it was, untouched, and a restore trades
// them back.
class TnxServerTableCursor::TSavedPath {
public:
  [[gnu::always_inline]] explicit TSavedPath(TnxServerTableCursor& cursor, bool placing = false)
      : FCursor(cursor), FPath(std::move(cursor.FSavedPath)), FPlacing(placing) {
    const TnxBaseIndexPath& path = *cursor.FPath;
    if (FPath && FPath->IndexEngine == path.IndexEngine) {
      if (!placing) FPath->Assign(&path);
    } else {
      FPath = path.Clone();
    }
  }
  [[gnu::always_inline]] ~TSavedPath() {
    if (!FCursor.FSavedPath && FCursor.FPath && FCursor.FPath->IndexEngine == FPath->IndexEngine)
      FCursor.FSavedPath = std::move(FPath);
  }
  TSavedPath(const TSavedPath&) = delete;
  TSavedPath& operator=(const TSavedPath&) = delete;

  // Made placing: the cursor's path on Record, as its SetToRecord would
  // set it; on failure the path stays as it was.
  TnxResult Place(const void* record, TnxRefNr refNr) {
    if (const TnxResult r = FPath->SetToRecordFor(*FCursor.FPath, record, refNr)) return r;
    FCursor.FPath.swap(FPath);
    FPlaced = FCursor.FPath.get();
    return 0;
  }
  // The cursor's path as it was when the copy was made (when placing, as
  // it was before Place).
  void Restore() {
    if (FPlaced && FCursor.FPath.get() == FPlaced) {
      FCursor.FPath.swap(FPath);
      FPlaced = nullptr;
    } else if (FPlaced || !FPlacing) {
      FCursor.FPath->Assign(FPath.get());
    }
  }

  const TnxBaseIndexPath* get() const noexcept { return FPath.get(); }
  TnxBaseIndexPath* get() noexcept { return FPath.get(); }

private:
  TnxServerTableCursor& FCursor;
  std::unique_ptr<TnxBaseIndexPath> FPath;
  const bool FPlacing;
  TnxBaseIndexPath* FPlaced = nullptr;
};

}  // namespace nx
