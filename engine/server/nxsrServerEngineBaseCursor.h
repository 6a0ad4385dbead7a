// The server's cursor base: every public cursor operation as a thin
// wrapper (read-only check, deadline, session lock, worker, exceptions to
// codes) around a worker that the table and mapping cursors fill in, and
// the state every server cursor shares: insert options, default-value and
// validation handlers, record and key filters with their time-out, the
// read-only answer and the text of the last lock conflict.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nxsdDefaultValueEngine.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdValidationEngine.h"
#include "nxsrFieldMapper.h"
#include "nxsrServerEngine.h"
#include "nxsrTypes.h"

namespace nx {

// Insert options: bits of TnxServerBaseCursor::InsertOptions.
inline constexpr uint8_t nxioSetDefaults = 1;
inline constexpr uint8_t nxioSetAutoInc = 2;
inline constexpr uint8_t nxioValidate = 4;
inline constexpr uint8_t nxioAll = nxioSetDefaults | nxioSetAutoInc | nxioValidate;

class TnxServerBaseCursor;
class TnxKeyFieldsSource;

// A change callback of the cursor: code and data.
using TnxCursorChangeCallback = void (*)(TnxServerBaseCursor& cursor, void* data);

class TnxServerBaseCursor : public TnxAbstractCursor {
public:
  // Open mode 0 makes the cursor read-only (10763); every insert option set.
  TnxServerBaseCursor(TnxServerDatabase* database, uint8_t openMode, int32_t timeout);
  ~TnxServerBaseCursor() override;

  TnxServerBaseCursor* AsServerBaseCursor() noexcept override { return this; }

  // The options "INSERT_OPTIONS_SETDEFAULT", "..._SETAUTOINC" and
  // "..._VALIDATE" switch their insert option: "True" (any case) sets it,
  // any other value clears it.
  TnxResult DoSetOption(std::string_view name, std::string_view value) override;
  // The filters and handlers go with the extenders' closing.
  void Closing() override;

  // --- public operations (the wrappers)
  TnxResult SetToBegin() override;
  TnxResult SetToCursor(TnxAbstractCursor* otherCursor) override;
  TnxResult SetToEnd() override;
  TnxResult FindRecord(const TnxBaseFilterDescriptor* recordFilter,
                       const TnxBaseFilterDescriptor* keyFilter, bool forward) override;
  TnxResult GetBookmark(void* buffer, int32_t bookmarkSize) override;
  TnxResult CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t bookmarkSize,
                             int32_t& result) override;
  TnxResult SetToBookmark(const void* bookmark, int32_t bookmarkSize) override;
  TnxResult BookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                              Variant& value) override;
  TnxResult CheckRecNoSupport() override { return 0; }
  TnxResult GetRecNo(int32_t& recNo, uint8_t mode) override;
  TnxResult SetRecNo(int32_t recNo, uint8_t mode) override;
  TnxResult RecordGet(int32_t lockType, void* record) override;
  TnxResult RecordGetNext(int32_t lockType, void* record) override;
  TnxResult RecordGetPrior(int32_t lockType, void* record) override;
  // Both in one public-operation frame.
  TnxResult RecordGetWithBookmark(int32_t step, int32_t lockType, void* record, void* bookmark,
                                  int32_t bookmarkSize, TnxResult& bookmarkCode) override;
  TnxResult RecordGetWithUnsealedBookmark(int32_t step, int32_t lockType, void* record,
                                          void* bookmark, int32_t bookmarkSize,
                                          TnxResult& bookmarkCode) override;
  TnxResult RecordInsert(int32_t lockType, void* record) override;
  // Both in one public-operation frame; DoPlacedBookmark answers Read.
  TnxResult RecordInsertWithBookmark(int32_t lockType, void* record, void* bookmark,
                                     int32_t bookmarkSize, bool& read) override;
  TnxResult RecordModify(void* record, bool releaseLock) override;
  TnxResult RecordDelete(void* record) override;
  TnxResult RecordIsLocked(int32_t lockType, bool& isLocked) override;
  TnxResult RecordRelLock(bool allLocks) override;
  TnxResult GetAutoIncValue(uint32_t& value) override;
  TnxResult SetAutoIncValue(uint32_t value) override;
  TnxResult AddFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                      TnxFilterHandle& filter) override;
  TnxResult SetFilterTimeout(int32_t milliseconds) override;
  TnxResult ActivateFilter(TnxFilterHandle filter) override;
  TnxResult DeactivateFilter(TnxFilterHandle filter) override;
  TnxResult RemoveFilter(TnxFilterHandle filter) override;
  TnxResult SwitchToIndex(std::optional<std::string_view> indexName, int32_t indexNo,
                          bool posnOnRec) override;
  TnxResult GetIndexID(int32_t& indexNo) override;
  TnxResult SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                     bool keyIsBuilt, const void* key) override;
  TnxResult RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsBuilt,
                            const void* key, void* record, bool forward, bool first) override;
  // Both in one public-operation frame, as the insert's.
  TnxResult RecordGetForKeyWithBookmark(int32_t fieldCount, int32_t partialLength,
                                        bool keyIsBuilt, const void* key, void* record,
                                        bool forward, bool first, void* bookmark,
                                        int32_t bookmarkSize, bool& read) override;
  TnxResult RangeReset() override;
  TnxResult RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsBuilt,
                     const void* startKey, bool startInclusive, int32_t endFieldCount,
                     int32_t endPartialLength, bool endKeyIsBuilt, const void* endKey,
                     bool endInclusive) override;
  TnxResult CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsBuilt,
                        const void* key1, bool key2IsBuilt, const void* key2,
                        int32_t& result) override;
  TnxResult AddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                         TnxFilterHandle& filter) override;
  TnxResult ActivateKeyFilter(TnxFilterHandle filter) override;
  TnxResult DeactivateKeyFilter(TnxFilterHandle filter) override;
  TnxResult RemoveKeyFilter(TnxFilterHandle filter) override;
  TnxResult RecordGetBatch(int32_t blockSize, TnxRecordGetBatchExOptions options, TStream& stream,
                           int32_t limit, bool forward) override;
  TnxResult RecordInsertBatch(TStream& stream) override;
  TnxResult CopyRecords(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                        int32_t limit) override;
  TnxResult CopyRecordsEx(TnxAbstractCursor* targetCursor, uint8_t blobMode, int32_t limit,
                          bool validate) override;
  TnxResult DeleteRecords() override;
  TnxResult BlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) override;
  TnxResult BlobCreateFile(int32_t fieldNo, std::string_view fileName,
                           TnxBlobNr& blobNr) override;
  TnxResult BlobDelete(int32_t fieldNo, TnxBlobNr blobNr) override;
  TnxResult BlobFree(int32_t fieldNo, TnxBlobNr blobNr) override;
  TnxResult BlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                     TStream& stream, bool readOrigin) override;
  TnxResult BlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                      const void* data) override;
  TnxResult BlobTruncate(int32_t fieldNo, TnxBlobNr blobNr, uint32_t newLength) override;
  TnxResult BlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                          bool readOrigin) override;
  TnxResult BlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) override;
  TnxResult TableStreamGetNames(TStringList& strings) override;
  TnxResult TableStreamWrite(std::string_view name, TStream& stream) override;
  TnxResult TableStreamRead(std::string_view name, TStream& stream) override;
  TnxResult TableStreamDelete(std::string_view name) override;
  TnxResult TableIsLocked(uint8_t lockType, bool& isLocked) override;
  TnxResult TableLockAcquire(uint8_t lockType) override;
  TnxResult TableLockRelease(uint8_t lockType, bool allLocks) override;
  TnxResult Clone(uint8_t openMode, TnxAbstractCursor*& cursor) override;
  TnxResult ChangePassword(std::string_view newPassword) override;
  TnxResult GetRecordCount(uint32_t& count, bool useIndexCount) override;
  TnxResult GetRecordCountAsync(TnxAbstractTaskInfo*& taskInfo) override;
  TnxResult GetRecordCountEx(uint8_t mode, uint32_t& count, bool useIndexCount) override;
  // 12289 here; the table cursor counts in the background.
  TnxResult GetRecordCountAsyncEx(uint8_t mode, TnxAbstractTaskInfo*& taskInfo) override;
  void ForceImplicitTransactions() override { FForceImplicitTransactions = true; }

  // --- workers. A cursor kind fills those it supports; the rest answer
  // 12289 "Capability not supported." here.
  void SetChangeCallback(TnxCursorChangeCallback callback, void* data) noexcept {
    FChangeCallback = callback;
    FChangeData = data;
  }
  virtual TnxResult GetRootTableName(std::string& name);
  // The position of the cursor's path (1 BOF .. 5 EOF, 0 none).
  virtual uint8_t GetPositionState() { return 0; }
  virtual TnxResult RenameField(int32_t fieldNo, std::string_view newName);
  virtual TnxResult AcquireTransactionLock(bool forWrite, bool noWait);
  virtual void ReleaseReadAccess() {}
  // The running transaction's commit error (0 without one).
  virtual TnxResult CheckWriteAllowed();
  virtual TnxResult DoSetToBegin();
  virtual TnxResult DoSetToCursor(TnxAbstractCursor* otherCursor);
  virtual TnxResult DoSetToEnd();
  // The filters are engines made for this search (nil: none).
  virtual TnxResult DoFindRecord(TnxBaseFilterEngine* recordFilter,
                                 TnxBaseFilterEngine* keyFilter, bool forward);
  virtual int32_t DoGetBookmarkSize() { return 0; }
  virtual TnxResult DoGetBookmark(void* buffer, int32_t bookmarkSize);
  // A cursor whose bookmarks can come unsealed answers them so here.
  virtual TnxResult DoGetUnsealedBookmark(void* buffer, int32_t bookmarkSize) {
    return DoGetBookmark(buffer, bookmarkSize);
  }
  virtual TnxResult DoCompareBookmarks(const void* bookmark1, const void* bookmark2,
                                       int32_t bookmarkSize, int32_t& result);
  virtual TnxResult DoSetToBookmark(const void* bookmark, int32_t bookmarkSize);
  virtual TnxResult DoBookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                        Variant& value);
  virtual TnxResult DoGetRecNo(int32_t& recNo, uint8_t mode);
  virtual TnxResult DoSetRecNo(int32_t recNo, uint8_t mode);
  virtual TnxResult DoRecordGet(int32_t lockType, void* record);
  virtual TnxResult DoRecordGetNext(int32_t lockType, void* record);
  virtual TnxResult DoRecordGetPrior(int32_t lockType, void* record);
  virtual TnxResult DoRecordInsert(int32_t lockType, uint8_t insertFlags, void* record);
  // After a successful DoRecordInsert or DoRecordGetForKey: the bookmark
  // of the record (unsealed), when the record as inserted or read is what
  // a read of it at the cursor would give.
  virtual bool DoPlacedBookmark(void* /*bookmark*/, int32_t /*bookmarkSize*/) { return false; }
  virtual TnxResult DoRecordModify(void* record, bool releaseLock);
  virtual TnxResult DoRecordDelete();
  // RecordDelete's worker: Record (nil: none) receives the deleted record
  // where the cursor kind hands it back; the table cursor leaves it alone.
  virtual TnxResult DoRecordDeleteInto(void* record);
  virtual TnxResult DoRecordIsLocked(int32_t lockType, bool& isLocked);
  virtual TnxResult DoRecordRelLock(bool allLocks);
  virtual TnxResult DoGetAutoIncValue(uint32_t& value);
  virtual TnxResult DoSetAutoIncValue(uint32_t value);
  virtual TnxResult SetAutoIncValueUnlocked(uint32_t value);
  // The key of the active index as fields.
  virtual InxFieldsSource* GetKeyFieldsSource();
  // The key engine of the active index (nil without one).
  virtual TnxBaseKeyEngine* ActiveKeyEngine() { return nullptr; }
  // Like AddFilter, over the key fields source and into the key filter.
  virtual TnxResult DoAddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                                   TnxFilterHandle& filter);
  virtual TnxResult DoSwitchToIndex(std::optional<std::string_view> indexName, int32_t indexNo,
                                    bool posnOnRec);
  virtual TnxResult DoGetIndexID(int32_t& indexNo);
  virtual TnxResult DoSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                               const void* keyData, bool keyIsBuilt);
  virtual TnxResult DoRecordGetForKey(int32_t fieldCount, int32_t partialLength,
                                      bool firstSearch, bool forward, void* record,
                                      const void* keyData, bool keyIsBuilt);
  virtual TnxResult DoRangeReset();
  virtual TnxResult DoRangeSet(int32_t startFieldCount, int32_t startPartialLength,
                               bool startKeyIsBuilt, const void* startKey, bool startInclusive,
                               int32_t endFieldCount, int32_t endPartialLength,
                               bool endKeyIsBuilt, const void* endKey, bool endInclusive);
  virtual TnxResult DoCompareKeys(const void* key1, const void* key2, bool key1IsBuilt,
                                  bool key2IsBuilt, int32_t fieldCount, int32_t partialLength,
                                  int32_t& result);
  virtual TnxResult DoRecordGetBatch(int32_t blockSize, TnxRecordGetBatchExOptions options,
                                     TStream& stream, int32_t limit, bool forward);
  virtual TnxResult DoRecordInsertBatch(TStream& stream);
  virtual TnxResult DoCopyRecords(TnxAbstractCursor* target, uint8_t blobMode, int32_t limit,
                                  bool validate);
  virtual TnxResult DoDeleteRecords();
  virtual TnxResult DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr);
  virtual TnxResult DoBlobCreateFile(int32_t fieldNo, std::string_view fileName,
                                     TnxBlobNr& blobNr);
  virtual TnxResult DoBlobCreateLink(int32_t fieldNo, TnxBlobNr linkedBlobNr,
                                     std::string_view tableName, TnxBlobNr& blobNr);
  virtual TnxResult DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr);
  virtual TnxResult DoBlobFree(int32_t fieldNo, TnxBlobNr blobNr);
  virtual TnxResult DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                               uint32_t length, TStream& stream, bool readOrigin);
  virtual TnxResult DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                uint32_t length, const void* data);
  virtual TnxResult DoBlobTruncate(int32_t fieldNo, TnxBlobNr blobNr, uint32_t newLength);
  virtual TnxResult DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                                    bool readOrigin);
  virtual TnxResult DoBlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached);
  // The linked table's name and BLOB when BlobNr is a link; TableName
  // empty otherwise.
  virtual TnxResult DoBlobGetLinkInfo(int32_t fieldNo, TnxBlobNr blobNr, std::string& tableName,
                                      TnxBlobNr& linkedBlobNr);
  // True for a link; the failure's code raised.
  bool BlobGetLinkInfo(int32_t fieldNo, std::string& tableName, TnxBlobNr& linkedBlobNr,
                       TnxBlobNr blobNr);
  // A copy of Source's BLOB in this cursor's table (Mode as the mappers
  // pass it).
  virtual TnxResult BlobCopyFrom(TnxServerBaseCursor& source, int32_t sourceFieldNo,
                                 TnxBlobNr sourceBlobNr, int32_t targetFieldNo, int32_t mode,
                                 TnxBlobNr& newBlobNr);
  virtual TnxResult DoTableStreamGetNames(TStringList& strings);
  virtual TnxResult DoTableStreamWrite(std::string_view name, TStream& stream);
  virtual TnxResult DoTableStreamRead(std::string_view name, TStream& stream);
  virtual TnxResult DoTableStreamDelete(std::string_view name);
  virtual TnxResult DoTableIsLocked(uint8_t lockType, bool& isLocked);
  virtual TnxResult DoTableLockAcquire(uint8_t lockType);
  virtual TnxResult DoTableLockRelease(uint8_t lockType, bool allLocks);
  virtual TnxResult DoClone(uint8_t openMode, TnxAbstractCursor*& cursor, bool keepMode);
  virtual TnxResult DoChangePassword(std::string_view newPassword);
  virtual TnxResult GetTablePassword(std::string& password);
  virtual TnxResult DoGetRecordCount(uint8_t mode, uint32_t& count, bool useIndexCount);
  TnxResult NoOpZero() { return 0; }

  // --- shared state
  TnxServerDatabase& ServerDatabase() const noexcept { return FServerDatabase; }
  TnxServerTransContext& TransContext() const noexcept { return *FTransContext; }
  // The context's running transaction (nil without one).
  TnxServerTransContextOwnedTransaction* CurrentTransaction() const noexcept {
    return FTransContext->Transaction();
  }
  uint8_t OpenMode() const noexcept { return FOpenMode; }
  bool ReadOnly() const noexcept { return FReadOnly; }
  TnxResult ReadOnlyCode() const noexcept { return FReadOnlyCode; }
  // Used by the SQL engine.
  void SetReadOnly(TnxResult code = DBIERR_TABLEREADONLY) noexcept {
    FReadOnly = true;
    FReadOnlyCode = code;
  }
  bool ForcesImplicitTransactions() const noexcept { return FForceImplicitTransactions; }
  bool Temporary() const noexcept { return FTemporary; }
  uint8_t InsertOptions = nxioAll;
  TnxDefaultValueHandler* DefaultValueHandler() const noexcept { return FDefaultValues.get(); }
  TnxValidationsHandler* ValidationsHandler() {
    if (FValidationsOwed) MakeOwedValidations();
    return FValidations.get();
  }
  // The record filter / key filter: one engine, a hub, or nil.
  TnxBaseFilterEngine* RecordFilter() const noexcept { return FRecordFilter.get(); }
  // The record filters added and not removed, active or not (the SQL
  // planner's trace shows it).
  int32_t FilterCount() const noexcept;
  TnxBaseFilterEngine* KeyFilter() const noexcept { return FKeyFilter.get(); }
  // An engine made elsewhere joins the record filter; the answer is its
  // handle for RemoveRecordFilterEngine.
  TnxFilterHandle AddRecordFilterEngine(TnxFilterEngineRef engine);
  TnxResult RemoveRecordFilterEngine(TnxFilterHandle filter);
  // Active means present and with an active engine.
  bool RecordFilterActive() const { return FRecordFilter && FRecordFilter->GetActive(); }
  bool KeyFilterActive() const { return FKeyFilter && FKeyFilter->GetActive(); }
  int32_t FilterTimeout() const noexcept { return FFilterTimeout; }
  // Deadline := now + filter time-out, on the engine clock.
  void StartFilterTimer();
  // Outside a count: past the deadline, with 15444. During a count
  // (NestedCount above 0) the operation deadline decides, with 15461.
  bool FilterTimedOut(TnxResult& code);
  // Above 0 while a count scans the table.
  int32_t NestedCount = 0;
  // What the lock containers write a conflict into.
  TnxLockFailureReason LockFailureReason;
  // Code, with the conflict text (when there is one) as the thread's last
  // error; 10254 for a conflict with this cursor's own session. Clears the
  // reason.
  TnxResult ReturnLockFailure(TnxResult code);
  // The cursor as the mappers see it.
  InxFieldMapperCursor& MapperCursor() noexcept { return FMapperCursor; }

protected:
  // The handlers are built over the table's fields (GetTableDescriptor).
  void Construct() override;
  void BeforeDestruction() override;
  // Takes the record filter or key filter out: the caller holds it until
  // it puts it back with RestoreFilters.
  struct TDetachedFilters {
    TnxFilterEngineRef Record;
    TnxFilterEngineRef Key;
  };
  TDetachedFilters DetachFilters() noexcept;
  void RestoreFilters(TDetachedFilters& filters) noexcept;
  TnxFilterEngineRef& KeyFilterRef() noexcept { return FKeyFilter; }
  void SetTemporary() noexcept { FTemporary = true; }
  void FreeFiltersAndHandlers() noexcept;
  void MakeOwedValidations();
  bool NoRecords = false;
  // The public-operation frame: deadline, session lock, worker, codes.
  template <class TWork>
  TnxResult Run(TWork&& work) noexcept {
    return Guard(nxeaNone, nxgoLock, nxNoArgs, std::forward<TWork>(work));
  }

private:
  class TMapperCursor : public InxFieldMapperCursor {
  public:
    explicit TMapperCursor(TnxServerBaseCursor& cursor) : FCursor(cursor) {}
    TnxBaseTableDescriptor& GetTableDescriptor() override;
    TnxResult DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, int64_t& length) override;
    TnxResult DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr, int64_t position, int64_t length,
                         TStream& stream) override;
    TnxResult DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) override;
    TnxResult DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr, int64_t position, int64_t length,
                          const void* data) override;
    TnxResult DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr) override;
    TnxResult BlobCopyFrom(InxFieldMapperCursor& source, int32_t sourceFieldNo,
                           TnxBlobNr sourceBlobNr, int32_t targetFieldNo, int32_t mode,
                           TnxBlobNr& newBlobNr) override;
    TnxResult DoGetAutoIncValue(uint32_t& value) override;
    TnxResult SetAutoIncValueUnlocked(uint32_t value) override;
    TnxServerBaseCursor& Cursor() const noexcept { return FCursor; }

  private:
    TnxServerBaseCursor& FCursor;
  };

  // Run for a writing operation: a read-only cursor answers its code.
  template <class TWork>
  TnxResult RunWrite(TWork&& work) noexcept {
    if (FReadOnly) return FReadOnlyCode;
    return Run(std::forward<TWork>(work));
  }
  // Adds Engine to Slot: the first becomes the slot, the second makes a
  // hub over both, later ones join the hub.
  static void AddToSlot(TnxFilterEngineRef& slot, TnxFilterEngineRef engine);
  static TnxResult RemoveFromSlot(TnxFilterEngineRef& slot, TnxFilterHandle filter);
  static TnxResult ActivateInSlot(TnxFilterEngineRef& slot, TnxFilterHandle filter,
                                  bool activate);
  template <class TWork>
  TnxResult ReadBracketed(TWork&& work);
  TnxResult ReadWithBookmark(int32_t step, int32_t lockType, void* record, void* bookmark,
                             int32_t bookmarkSize, TnxResult& bookmarkCode, bool sealed);
  bool TryPlacedBookmark(void* bookmark, int32_t bookmarkSize) noexcept;

  TnxServerDatabase& FServerDatabase;
  TnxServerTransContext* FTransContext;
  uint8_t FOpenMode;
  bool FReadOnly = false;
  TnxResult FReadOnlyCode = 0;
  bool FTemporary = false;
  bool FForceImplicitTransactions = false;
  TnxCursorChangeCallback FChangeCallback = nullptr;
  void* FChangeData = nullptr;
  std::unique_ptr<TnxDefaultValueHandler> FDefaultValues;
  std::unique_ptr<TnxValidationsHandler> FValidations;
  // Required fields only: their checks are made when a record is first
  // validated, so that a cursor that only reads makes none.
  bool FValidationsOwed = false;
  TnxFilterEngineRef FRecordFilter;
  TnxFilterEngineRef FKeyFilter;
  int32_t FFilterTimeout = 0;
  int64_t FFilterDeadline = 0;
  TMapperCursor FMapperCursor{*this};
  RefPtr<TnxKeyFieldsSource> FKeyFieldsSource;
};

// The key of a cursor's active index as fields: each question goes to the
// key engine of the index active at that moment.
class TnxKeyFieldsSource : public TnxInterfacedObject, public InxFieldsSource {
public:
  explicit TnxKeyFieldsSource(TnxServerBaseCursor& cursor) : FCursor(cursor) {}

  int32_t AddRef() noexcept override { return TnxInterfacedObject::AddRef(); }
  int32_t Release() noexcept override { return TnxInterfacedObject::Release(); }
  bool GetFieldDataInfo(int32_t fieldIndex, const void* record, uint16_t& fieldType,
                        uint16_t& units, bool& isNull, const uint8_t*& data) override;
  void GetFieldValue(const void* record, int32_t fieldIndex, Variant& value) override;
  bool CanReadBlobs() override;
  int32_t GetFieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override;
  InxFieldInfo* GetFieldInterface(int32_t fieldIndex) override;
  TnxObject* GetCursor() override;
  int32_t GetDataOffset() override;

private:
  // Raises 10764 without an active index.
  TnxBaseKeyEngine& Engine() const;
  TnxServerBaseCursor& FCursor;
};

}  // namespace nx
