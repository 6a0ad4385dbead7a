// The cursor dataset: the class library's dataset bound to one engine
// cursor. Its record buffers hold the engine's record image as the cursor
// reads and writes it; field values go through the converters chosen once
// per open, and navigation, editing and bookmarks map onto the cursor's
// calls. How the cursor is obtained is left to descendants (a table, a
// statement).
//
// Record buffer: record image (RecordLength), bookmark (BookmarkSize),
// calculated fields (CalcFieldsSize), a trailer of 4 reserved bytes and the
// bookmark flag. All buffers of one layout come from one pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DB.h"
#include "nxdbBase.h"
#include "nxdbConversion.h"
#include "nxllBdeStrings.h"
#include "nxllConvertException.h"
#include "nxllStreams.h"
#include "nxsdFilterDescriptorBase.h"
#include "nxsrBookmarkHandler.h"
#include "nxsrRecordBatchStreams.h"

namespace nx {

class TnxDefaultValueHandler;
class TnxValidationsHandler;
class TnxBaseBlobStream;

using TnxDataSetOptions = uint8_t;
inline constexpr TnxDataSetOptions dsoOptimisticLocks = 1;
inline constexpr TnxDataSetOptions dsoAddKeyAsVariantField = 2;
inline constexpr TnxDataSetOptions dsoRecNoSupport = 4;

inline constexpr char rsnxNotEditing[] = "DataSet not in editing mode";
inline constexpr char rsnxNoActiveBuffer[] = "Could not retrieve the active buffer";
inline constexpr char rsnxInEditMode[] = "DataSet in editing mode";
inline constexpr char rsnxRecRevRequired[] = "A RecRev field is required for optimistic locking";
inline constexpr char rsnxBatchAppendNotStarted[] = "BeginBatchAppend was not called";

// A batch append stream is flushed once it grows beyond this many bytes,
// unless BeginBatchAppend names another threshold.
inline constexpr int64_t nxDefaultBatchFlushThreshold = int64_t{1} << 20;

// The length of an append-stream entry: the record image plus, for each
// BLOB with data, its length word and bytes. 15490 when it would not fit
// the entry's signed 32-bit length.
TnxResult nxBatchEntryLength(int32_t recordLength, std::span<const int64_t> blobSizes,
                             int32_t& length);

// How the Filter text is read: the platform's filter syntax, or an SQL
// WHERE condition that the SQL engine evaluates.
enum TnxFilterType : uint8_t { ftSimple, ftSqlWhere };

// Equal blocks handed out and taken back without an allocation per block:
// chunks are added as the ring grows and all go when the pool goes.
class TnxRecordBufferPool {
public:
  explicit TnxRecordBufferPool(size_t blockSize) : FBlockSize(blockSize) {}
  size_t BlockSize() const noexcept { return FBlockSize; }
  uint8_t* Take();
  void Give(uint8_t* block) noexcept { FFree.push_back(block); }
  bool Owns(const uint8_t* block) const noexcept;

private:
  static constexpr size_t kChunkBlocks = 16;
  size_t FBlockSize;
  std::vector<std::unique_ptr<uint8_t[]>> FChunks;
  std::vector<uint8_t*> FFree;
};

class TnxDataset : public TDataSet, public TnxCursorDataset, public InxNamedComponent {
public:
  TnxDataset();
  ~TnxDataset() override;
  std::string ClassName() const override { return "TnxDataset"; }

  // ---- where the records come from
  TnxBaseSession* Session() const;
  void SetSession(TnxBaseSession* session);
  TnxDatabase* Database();
  void SetDatabase(TnxDatabase* database);
  const std::string& AliasName() const noexcept { return FAliasName; }
  void SetAliasName(std::string_view value);
  void ResolveSessionAndDatabase();

  int32_t Timeout() const noexcept { return FTimeout; }
  void SetTimeout(int32_t value);
  // Timeout, else the database's, else the session's, else 10000.
  int32_t GetEffectiveTimeout() const;
  // Passes the effective timeout to an open engine cursor.
  void TimeoutChanged();

  TnxDataSetOptions Options() const noexcept { return FOptions; }
  void SetOptions(TnxDataSetOptions value);
  bool FlipOrder() const noexcept { return FFlipOrder; }
  void SetFlipOrder(bool value);
  // Milliseconds per filtered search.
  uint32_t FilterTimeout() const noexcept { return FFilterTimeout; }
  void SetFilterTimeout(uint32_t value);
  TnxFilterType FilterType() const noexcept { return FFilterType; }
  void SetFilterType(TnxFilterType value) { ChangeFilter(value, Filter(), FilterOptions()); }
  // After a filter change, go to the first record.
  bool FilterResync = true;
  // Asked when a filtered search times out; without it the search goes on.
  std::function<void(TnxDataset& sender, bool& cancel)> OnServerFilterTimeout;
  bool ActiveRuntime() const noexcept { return FActiveRuntime; }
  void SetActiveRuntime(bool value);
  // "%5.4f %s": the engine's version and build text.
  static std::string Version();

  TnxCursor& CursorComponent() const noexcept { return *FCursor; }
  // Nil unless open.
  TnxAbstractCursor* EngineCursor() const noexcept { return FEngineCursor.get(); }
  TnxFieldsDescriptor* FieldsDescriptor() const noexcept { return FFieldsDescriptor; }
  int32_t RecordLength() const noexcept { return FRecordLength; }

  // ---- operations of the cursor
  void LockTable(uint8_t lockType, bool acquire);
  void GetKeyAsVariant(Variant& value);
  void GotoCurrent(TnxDataset& other);
  // Posts keeping the record locked and in edit mode.
  void PostAndEdit();
  virtual bool Exists() const { return Active(); }

  // ---- filters and value searches
  // Replaces the engine's text filter (added inactive); an empty text only
  // removes it.
  void SetTextFilter(std::string_view text, TFilterOptions options);
  // Replaces the engine's callback filter; with `install` a new one asks
  // OnFilterRecord about each record.
  void SetCallbackFilter(bool install);
  void ActivateFilters();
  void DeactivateFilters();
  void ChangeFilter(TnxFilterType type, std::string_view text, TFilterOptions options);
  std::unique_ptr<TnxBaseFilterDescriptor> BuildSearchFilter(std::string_view keyFields,
                                                             const Variant& keyValues,
                                                             TLocateOptions options);
  // Finds the first record (in the dataset's order) matching the values;
  // with `position` the dataset's cursor stays on it, else it is read into
  // the temporary buffer and the cursor goes back where it was.
  virtual bool LocateRecord(std::string_view keyFields, const Variant& keyValues,
                            TLocateOptions options, bool position);

  void SetFiltered(bool value) override;
  void SetFilterText(std::string_view value) override {
    ChangeFilter(FFilterType, value, FilterOptions());
  }
  void SetFilterOptions(TFilterOptions value) override {
    ChangeFilter(FFilterType, Filter(), value);
  }
  void SetOnFilterRecord(TFilterRecordEvent value) override;
  bool FindRecord(bool restart, bool goForward) override;
  bool Locate(std::string_view keyFields, const Variant& keyValues,
              TLocateOptions options) override;
  Variant Lookup(std::string_view keyFields, const Variant& keyValues,
                 std::string_view resultFields) override;

  // ---- block reads: Next fetches blocks of BlockReadSize bytes and the
  // fields read each record in place in the block.
  TnxRecordGetBatchExOptions BlockReadOptions() const noexcept { return FBlockReadOptions; }
  void SetBlockReadOptions(TnxRecordGetBatchExOptions value) { FBlockReadOptions = value; }
  // Kept across close and open; above 0 the dataset is unidirectional.
  void SetBlockReadSize(int32_t value) override;
  // Drops the block; in dsBlockRead reads the first one again.
  void ResetBlockRead();
  // The BLOB bytes of the current block record (gboBlobs); False when the
  // field has none (null, empty, or not read).
  bool GetBlockReadBlob(int32_t fieldNo, std::span<const uint8_t>& data) const;
  TBookmark GetBookmark() const override;

  // ---- batch append: posted inserts collect in one append stream that
  // one engine call inserts. Begin/End nest; the outermost End flushes.
  // A failed flush raises and keeps the batch as posted, for a retry.
  void BeginBatchAppend(int64_t flushThreshold = nxDefaultBatchFlushThreshold);
  void EndBatchAppend();
  bool InBatchAppend() const noexcept { return FBatchNesting > 0; }
  void PostToBatch();
  void FlushBatch();
  // The BLOB value of a field (1-based number) for the record being
  // inserted in batch mode; made when missing.
  TnxMemoryStream& BatchBlobStream(int32_t fieldNo);
  // The batch not yet flushed; nil when there is none.
  TnxMemoryStream* BatchStream() const noexcept { return FBatchStream.get(); }
  void Post() override;

  // ---- overrides of the class library's dataset
  void SetName(std::string_view value) override;
  void SetActive(bool value) override;
  void Loaded() override;
  bool GetFieldData(TField& field, void* buffer) override;
  bool FieldBytesInPlace(const TField& field) const override;
  const uint8_t* NativeFieldBytes(const TField& field) override;
  void SetFieldData(TField& field, const void* buffer) override;
  TRecordBuffer GetActiveRecordBuffer() override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int32_t CompareBookmarks(const TBookmark& b1, const TBookmark& b2) override;
  bool GetCurrentRecord(TRecordBuffer buffer) override;
  void SetRecNo(int32_t value) override;
  void DataEvent(TDataEvent event, intptr_t info) override;

  // ---- BLOB fields (nxdbBlobStreams.cpp). While a stream is open the
  // dataset refuses to cancel, close, delete, edit, insert, post, refresh
  // and scroll. A stream is ended by nxCloseBlobStream, which stores a memo
  // and tells the field; one merely destroyed stores and marks nothing.
  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;
  // Frees the field's BLOB in the active record when it is empty.
  void CloseBlob(TField& field) override;
  bool GetFieldValue(TField& field, Variant& value) override;
  void SetFieldValue(TField& field, const Variant& value) override;
  void CheckNoBlobStreams();
  bool HasBlobStreams() const noexcept { return FFirstBlobStream != nullptr; }
  // The field's BLOB number in Record; `none` for a null field or number 0.
  void GetBlobNr(TRecordBuffer record, const TField& field, bool& none, TnxBlobNr& blobNr) const;
  // Number 0 makes the field null.
  void SetBlobNr(TRecordBuffer record, const TField& field, TnxBlobNr blobNr);
  // Creates the field's BLOB in Record when it has none.
  void EnsureBlob(TRecordBuffer record, const TField& field, TnxBlobNr& blobNr);
  void FreeBlob(TRecordBuffer record, TField& field);
  void TruncateBlob(TRecordBuffer record, const TField& field, int64_t length);
  // A bound data field whose engine type holds a BLOB number.
  bool IsEngineBlobField(const TField& field) const;
  // The engine's descriptor of a bound data field.
  TnxFieldDescriptor& EngineField(const TField& field) const;

  // ---- raisers naming the dataset
  [[noreturn]] void RaiseCode(TnxErrorCode code);
  void CheckCode(TnxErrorCode code) {
    if (code != 0) RaiseCode(code);
  }
  [[noreturn]] void RaiseRes(std::string_view text);
  template <class... TArgs>
  [[noreturn]] void RaiseCodeFmt(TnxErrorCode code, std::string_view fmt, const TArgs&... args) {
    throw EnxDatabaseError::CreateFmtWithCode(this, code, fmt, args...);
  }
  // Raises a converter's refusal naming the field of this dataset.
  [[noreturn]] void RaiseFieldCode(const TField& field, TnxErrorCode code);

  // ---- provider support (nxdbProvider.cpp)
  bool PSIsSQLBased() override { return true; }
  bool PSIsSQLSupported() override { return true; }
  std::string PSGetQuoteChar() override { return "\""; }
  void PSStartTransaction() override;
  void PSEndTransaction(bool commit) override;
  bool PSInTransaction() override;
  void PSReset() override;
  std::unique_ptr<EUpdateError> PSGetUpdateException(std::exception_ptr e,
                                                     const EUpdateError* prev) override;
  int32_t PSExecuteStatement(std::string_view sql, const TParams& params,
                             std::unique_ptr<TDataSet>* resultSet) override;

  // ---- InxNamedComponent
  std::string GetDisplayName() const override { return Name(); }
  std::string GetClassName() const override { return ClassName(); }

  // ---- TnxCursorDataset
  std::string DatasetName() const override { return Name(); }
  void ResolveDatabase() override;
  void CheckDatasetInactive() override { CheckInactive(); }
  void CloseDataset() override { CloseFromCursorComponent(); }
  void DatabaseTimeoutChanged() override { TimeoutChanged(); }
  void ReleaseStatement() override {}
  bool IsTableDataset() const override { return true; }
  bool IsStatementDataset() const override { return false; }
  [[noreturn]] void RaiseDatasetError(std::string_view msg) override { RaiseRes(msg); }
  void SessionDestroyed(TnxBaseSession* session) override;

protected:
  // The descendant's cursor; nil leaves the dataset closed.
  virtual TnxServerObjectPtr<TnxAbstractCursor> OpenEngineCursor() = 0;
  virtual void CloseEngineCursor();
  virtual void CloseFromCursorComponent();
  virtual void PrepareFieldConverters();
  virtual void FreeFieldConverters() noexcept;
  virtual void CalcBookmarkSize();
  virtual void CalcBufferLayout();
  virtual void AllocKeyBuffers() {}
  virtual void FreeKeyBuffers() {}
  virtual TRecordBuffer GetKeyRecordBuffer() { return nullptr; }
  virtual void ApplyMasterRange() {}
  virtual void SetFieldDefExtras(TFieldDef& def, TnxFieldDescriptor& field);
  virtual void DoPost(bool keepLock);
  void DoPostAtCursor(bool keepLock);
  void InternalPostKeepLock() { DoPost(true); }

  // ---- the class library's hooks
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  int32_t GetRecordSize() const override { return FRecordLength; }
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return FEngineCursor != nullptr; }
  void InternalFirst() override;
  void InternalLast() override;
  void InternalInitFieldDefs() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalDelete() override;
  void InternalPost() override { DoPost(false); }
  void InternalCancel() override;
  void InternalEdit() override;
  void InternalGotoBookmark(std::span<const uint8_t> bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const override;
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override;
  int32_t GetRecordCount() const override;
  int32_t GetRecNo() const override;
  bool GetCanModify() const override { return false; }
  bool IsSequenced() const override;
  void CreateFields() override;
  void BindFields(bool binding) override;
  void DoAfterOpen() override;
  void ClearCalcFields(TRecordBuffer buffer) override;

  // ---- BLOB fields (nxdbBlobStreams.cpp)
  std::unique_ptr<TField> CreateField(const TFieldDef& def) override;
  void DoBeforeCancel() override;
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforePost() override;
  void DoBeforeRefresh() override;
  void DoBeforeScroll() override;

  bool ReadsSuppressed() const noexcept { return FReadsSuppressed; }
  bool WriteOnly = false;

  // ---- block reads
  void BlockReadNext() override;
  // Fills Stream with the next block of the engine cursor.
  virtual TnxResult ReadBlock(TnxMemoryStream& stream);

  // ---- for the index dataset and the table
  // The second cursor a value search may keep; goes with index, range,
  // filter and cursor changes.
  virtual void DropLocateCursor() {}
  TnxBaseTableDescriptor* TableDescriptor() const noexcept { return FTableDescriptor; }
  TnxDefaultValueHandler* DefaultValues() const noexcept { return FDefaults.get(); }
  void SetReadsSuppressed(bool value) noexcept { FReadsSuppressed = value; }
  // Asks OnServerFilterTimeout; True cancels the search.
  bool DoServerFilterTimeout();
  // Runs Work with the fields showing Record in dsFilter.
  template <class TWork>
  void WithFilterRecord(TRecordBuffer record, const TWork& work) {
    const TTempStateGuard guard(*this, dsFilter, FFilterBuffer, record);
    work();
  }
  // Buffer holds the current record as a read would give it, its bookmark
  // at BookmarkArea: the next read of the current record takes it.
  void KeepCurrentRead(TRecordBuffer buffer) noexcept { FReadKept = buffer; }
  uint8_t* BookmarkArea(TRecordBuffer buffer) const noexcept { return buffer + FBookmarkOffset; }

private:
  // Puts the dataset in a temporary state showing one record, and back,
  // also when the work in between raises.
  class TTempStateGuard {
  public:
    TTempStateGuard(TnxDataset& dataset, TDataSetState state, TRecordBuffer& slot,
                    TRecordBuffer record)
        : FDataset(dataset), FSlot(slot), FPriorRecord(slot) {
      FSlot = record;
      FPriorState = FDataset.SetTempState(state);
    }
    ~TTempStateGuard() {
      FDataset.RestoreState(FPriorState);
      FSlot = FPriorRecord;
    }
    TTempStateGuard(const TTempStateGuard&) = delete;
    TTempStateGuard& operator=(const TTempStateGuard&) = delete;

  private:
    TnxDataset& FDataset;
    TRecordBuffer& FSlot;
    TRecordBuffer FPriorRecord;
    TDataSetState FPriorState = dsInactive;
  };
  // A post leaves no inserted record behind for a later read.
  struct TInsertedReadGuard {
    explicit TInsertedReadGuard(TnxDataset& dataset) noexcept : Dataset(dataset) {}
    ~TInsertedReadGuard() { Dataset.FReadKept = nullptr; }
    TInsertedReadGuard(const TInsertedReadGuard&) = delete;
    TInsertedReadGuard& operator=(const TInsertedReadGuard&) = delete;
    TnxDataset& Dataset;
  };
  // ---- BLOB fields (nxdbBlobStreams.cpp)
  friend class TnxBaseBlobStream;
  friend class TnxBlobStream;
  // Lists the bound BLOB fields and tells memo fields their storage.
  void BindBlobFields(bool binding);
  // CloseBlob for every bound BLOB field left modified (a cancel, a delete).
  void FreeBlobFieldBuffers();
  // Cuts every open stream loose: the dataset or its cursor goes.
  void DetachBlobStreams() noexcept;
  // Rereads the record whose bookmark Record holds into Dest; -1 when
  // Record has no bookmark (an inserted record).
  TnxResult RereadRecord(TRecordBuffer record, uint8_t* dest);
  TnxBaseBlobStream* FFirstBlobStream = nullptr;
  TnxBaseBlobStream* FLastBlobStream = nullptr;
  std::vector<TBlobField*> FBlobFields;
  // Every bound BLOB field, the engine's or not: a post clears their
  // Modified.
  std::vector<TBlobField*> FAllBlobFields;

  // Engine prior, current or next (Step below, at or above 0) with the
  // record's bookmark into Buffer, and the filter time-out repeat.
  TnxResult ReadStep(int32_t step, TRecordBuffer buffer, TnxResult& bookmarkCode);
  // Repeats an engine read while it times out in a filtered search and
  // OnServerFilterTimeout does not cancel.
  template <class TRead>
  TnxResult RepeatOnFilterTimeout(TRead read);
  // The engine's per-record callback: the dataset of `id` judges `record`.
  static bool FilterRecordCallback(int32_t id, const void* record);
  bool FilterRecord(const void* record);
  void ClearFilterHandles() noexcept { FTextFilter = FCallbackFilter = nullptr; }
  // Hands every bound data field to its converter object.
  void BindConverters();
  void FreeOldBuffer() noexcept;
  uint8_t* TrailerOf(TRecordBuffer buffer) const noexcept { return buffer + FTrailerOffset; }
  // The bookmark of a record read, sealed in place: reads take it unsealed.
  uint8_t* SealedBookmark(TRecordBuffer buffer) const noexcept {
    nxSealBookmark(buffer + FBookmarkOffset, BookmarkSize());
    return buffer + FBookmarkOffset;
  }
  // Runs the dictionary's checks on a record; their failures reach the
  // program as this dataset's errors.
  template <class TCheck>
  void RunRecordChecks(const TCheck& check);

  // ---- block reads
  // Enters dsBlockRead when a size was asked for before the open.
  void ApplyPendingBlockRead();
  void LoadBlock();
  void EndBlockRead() noexcept;
  // The record the fields read in dsBlockRead (and while its calculated
  // fields are computed); nil when there is none.
  TRecordBuffer BlockRecord() const noexcept {
    return FBlockIndex > 0 ? const_cast<TRecordBuffer>(FBlockEntries[size_t(FBlockIndex - 1)].Record.data())
                           : nullptr;
  }
  // Calculated fields of a block record live in the temporary buffer.
  uint8_t* CalcArea(TRecordBuffer record) const noexcept {
    return (State() == dsBlockRead || FBlockCalc ? TempBuffer() : record) + FCalcOffset;
  }

  // ---- batch append
  void FreeBatchBlobStreams() noexcept { FBatchBlobs.clear(); }
  void DiscardBatch() noexcept;

  TnxComponentPtr<TnxCursor> FCursor;
  TnxBaseSession* FSession = nullptr;
  std::string FAliasName;
  int32_t FTimeout = -1;
  TnxDataSetOptions FOptions = 0;
  bool FFlipOrder = false;
  bool FActiveRuntime = false;
  bool FReadsSuppressed = false;
  bool FHasRecRev = false;

  TnxServerObjectPtr<TnxAbstractCursor> FEngineCursor;
  TnxDataDictionary* FDictionary = nullptr;
  TnxBaseTableDescriptor* FTableDescriptor = nullptr;
  TnxFieldsDescriptor* FFieldsDescriptor = nullptr;
  std::unique_ptr<TnxDefaultValueHandler> FDefaults;
  std::unique_ptr<TnxValidationsHandler> FValidations;

  // By field number, one slot more than the field count (slot 0 unused).
  std::vector<TnxVclFieldConverter> FToPlatform;
  std::vector<TnxVclFieldConverter> FToEngine;
  std::vector<int32_t> FFieldOffsets;
  std::vector<std::unique_ptr<TnxBaseVclFieldMapper>> FMappers;

  int32_t FRecordLength = 0;
  int32_t FBookmarkOffset = 0;
  int32_t FCalcOffset = 0;
  int32_t FTrailerOffset = 0;
  std::unique_ptr<TnxRecordBufferPool> FPool;
  // Pools of earlier layouts while buffers of theirs may still be out.
  std::vector<std::unique_ptr<TnxRecordBufferPool>> FRetiredPools;
  TRecordBuffer FOldBuffer = nullptr;
  // The buffer of a record just inserted or found by key that already
  // holds what a read of it would give, with its bookmark; the next read
  // of the current record takes it from there instead of from the engine.
  TRecordBuffer FReadKept = nullptr;
  // Where the post of an insert stands with the cursor's positioning
  // before it: an engine cursor that places itself by the record inserted
  // needs none, and the ring learns that the cursor did not move.
  enum class TInsertPositioning : uint8_t { Needed, Free, Skipped };
  TInsertPositioning FInsertPositioning = TInsertPositioning::Needed;
  // True (and Skipped) when a positioning before an insert is left out.
  bool SkipInsertPositioning() noexcept;

  uint32_t FFilterTimeout = 500;
  TnxFilterType FFilterType = ftSimple;
  TnxFilterHandle FTextFilter = nullptr;
  TnxFilterHandle FCallbackFilter = nullptr;
  // Names this dataset to the engine's callback, which carries 32 bits.
  int32_t FCallbackId = 0;
  // What dsFilter shows while the callback runs.
  TRecordBuffer FFilterBuffer = nullptr;
  // What dsCalcFields shows while Lookup reads its result.
  TRecordBuffer FLookupBuffer = nullptr;

  // ---- block reads
  TnxRecordGetBatchExOptions FBlockReadOptions = gboBlobs | gboBookmarks;
  int32_t FBlockReadRequest = 0;
  std::unique_ptr<TnxMemoryStream> FBlockStream;
  // The checked entries of the block, in place in FBlockStream.
  std::vector<TnxBlockReadEntry> FBlockEntries;
  int32_t FBlockIndex = 0;  // 1-based; 0: no current block record
  bool FBlockEnd = false;
  // True while the calculated fields of a block record are computed.
  bool FBlockCalc = false;

  // ---- batch append
  int32_t FBatchNesting = 0;
  int64_t FBatchThreshold = nxDefaultBatchFlushThreshold;
  std::unique_ptr<TnxMemoryStream> FBatchStream;
  // The last flushed batch's stream, emptied: the next batch writes into
  // memory already mapped instead of faulting in new pages.
  std::unique_ptr<TnxMemoryStream> FSpareBatchStream;
  // By field number (slot 0 unused).
  std::vector<std::unique_ptr<TnxMemoryStream>> FBatchBlobs;
  std::vector<uint8_t> FBatchCopy;
  // The BLOB fields of the open cursor's records, made at the first post.
  std::unique_ptr<TnxBatchLayout> FBatchLayout;
};

template <class TRead>
TnxResult TnxDataset::RepeatOnFilterTimeout(TRead read) {
  for (;;) {
    const TnxResult code = read();
    if (code != nxeFilterTimeOut || DoServerFilterTimeout()) return code;
  }
}

// The engine's checks raise engine exceptions: they reach the program as
// this dataset's errors, so the error events see them.
template <class TCheck>
void TnxDataset::RunRecordChecks(const TCheck& check) {
  try {
    check();
  } catch (const EDatabaseError&) {
    throw;
  } catch (const EnxBaseException& e) {
    RaiseCode(nxConvertException(e));
  }
}

}  // namespace nx
