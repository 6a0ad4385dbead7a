// The mapping cursor, its handler base and its filter bridge.
#include "nxsrMappingCursor.h"

#include <cstring>

#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryStorage.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

// ------------------------------------------------------------ handler

TnxBaseMappingHandler::TnxBaseMappingHandler(std::unique_ptr<TnxDataDictionary> dictionary)
    : FDataDictionary(std::move(dictionary)) {
  // A null dictionary is refused here because the cursor's Construct and the filter bridge
  // dereference TableDescriptor() without a check of their own.
  if (!FDataDictionary) throw EnxBaseException::CreateByCode(DBIERR_INVALIDPARAM);
}

TnxBaseMappingHandler::~TnxBaseMappingHandler() = default;

// Called as the last step of the cursor's Construct. Until then MappingCursor() is null, so the
// field mapping calls made while the index is being presented must not depend on it. The pointer
// is not owned.
void TnxBaseMappingHandler::AttachCursor(TnxServerMappingCursor* cursor) {
  FMappingCursor = cursor;
}

TnxBaseTableDescriptor* TnxBaseMappingHandler::TableDescriptor() const noexcept {
  return FDataDictionary.get();
}

// ------------------------------------------------------------ filter bridge

TnxMappingFilterEngine::TnxMappingFilterEngine(TnxServerMappingCursor& cursor,
                                               TnxBaseFilterEngine* filter)
    : TnxBaseFilterEngine(nullptr, nullptr),
      FCursor(cursor),
      FFilter(filter),
      FBuffer(size_t(cursor.Handler().TableDescriptor()->FieldsDescriptor().GetRecordLength())) {}

// A filter given at construction wins. Otherwise the cursor's record filter is looked up anew on
// each call, so the one bridge installed in Construct follows every later change of that filter.
TnxBaseFilterEngine* TnxMappingFilterEngine::Filter() const noexcept {
  return FFilter ? FFilter : FCursor.RecordFilter();
}

// The answer comes from the wrapped filter, not from the bridge's own active flag: a missing or
// inactive filter makes the bridge inactive too.
bool TnxMappingFilterEngine::GetActive() const {
  TnxBaseFilterEngine* filter = Filter();
  return filter && filter->GetActive();
}

TnxFilterEngineRef TnxMappingFilterEngine::Clone(InxFieldsSource*) const { return nullptr; }

std::unique_ptr<TnxBaseFilterDescriptor> TnxMappingFilterEngine::GetDescriptor() const {
  throw EnxMappingFilterEngine::CreateByCode(DBIERR_NOTSUPPORTED);
}

// Record arrives in the source's layout and is converted into FBuffer, which has the presented
// record length, before the wrapped filter sees it. The buffer is reused for each test, so one
// bridge can judge only one record at a time.
bool TnxMappingFilterEngine::Evaluate(const void* record) {
  TnxBaseFilterEngine* filter = Filter();
  if (!filter || !filter->GetActive()) return true;
  // A record the handler cannot present is an error, not a record that
  // fails the filter.
  if (const TnxResult code = FCursor.Handler().CopyToExternal(record, FBuffer.data()))
    throw EnxMappingFilterEngine::CreateByCode(code);
  return filter->Evaluate(FBuffer.data());
}

// ------------------------------------------------------------ construction

TnxServerMappingCursor* TnxServerMappingCursor::Create(
    TnxServerBaseCursor* source, std::unique_ptr<TnxBaseMappingHandler> handler,
    bool sourceOwned) {
  // Source is wrapped before the arguments are checked, so an owned source is freed even when a
  // null handler makes the next line raise.
  TSourceRef ref(source, TSourceFree{sourceOwned});
  if (!source || !handler) throw EnxBaseException::CreateByCode(DBIERR_INVALIDHNDL);
  return nxCreateServerObject<TnxServerMappingCursor>(std::move(ref), std::move(handler));
}

// The base is initialised before the members, so source can still be read for the base's
// arguments; only then does FSource take it. Both parameters are rvalue references, so if the base
// constructor raises, nothing has been moved and Create's own references still free what they own.
TnxServerMappingCursor::TnxServerMappingCursor(TSourceRef&& source,
                                               std::unique_ptr<TnxBaseMappingHandler>&& handler)
    : TnxServerBaseCursor(&source->ServerDatabase(), source->OpenMode(), source->Timeout()),
      FSource(std::move(source)),
      FHandler(std::move(handler)) {}

TnxServerMappingCursor::~TnxServerMappingCursor() {
  // The engines over the presented dictionary go before the handler that
  // holds it; a source that stays must not keep a filter that points here.
  FKeyEngine.reset();
  FBookmarkHandler.reset();
  // Only a source that outlives this cursor needs the filter taken off. BeforeDestruction sets
  // FSourceFilter to null, so this runs only when that step did not.
  if (FSource && !FSource.get_deleter().Owned && FSourceFilter)
    FSource->RemoveRecordFilterEngine(FSourceFilter);
  FSourceFilter = nullptr;
}

// Index, key engine and buffers are prepared before the base Construct, and the source gets its
// filter bridge only after it. Example: a source without an active index reports -1,
// ChooseSourceIndex activates its index 2, and PresentIndex(2) leaves FSourceIndex at 2 and
// FPresentedIndex at 0.
void TnxServerMappingCursor::Construct() {
  TnxBaseTableDescriptor& presented = *FHandler->TableDescriptor();
  // The presented layout is never stored.
  if (TnxBaseRecordDescriptor* record = presented.RecordDescriptor()) record->SetRecordEngine("");
  if (TnxBaseAutoIncDescriptor* autoInc = presented.AutoIncDescriptor())
    autoInc->SetAutoIncEngine("");
  if (TnxBaseBlobDescriptor* blob = presented.BlobDescriptor()) blob->SetBlobEngine("");

  int32_t sourceIndex = -1;
  if (const TnxResult code = FSource->DoGetIndexID(sourceIndex)) RaiseCode(code);
  // An index already active on the source is kept, even if PresentIndex then refuses it. When none
  // suits, sourceIndex stays -1 and the cursor works without key engine and bookmark handler.
  if (sourceIndex < 0) sourceIndex = ChooseSourceIndex();
  if (sourceIndex >= 0) PresentIndex(sourceIndex);

  TnxBaseTableDescriptor* source = FSource->GetTableDescriptor();
  if (!source) RaiseCode(DBIERR_INVALIDHNDL);
  // FSourceBuffer is the one scratch record in the source's layout that the record operations
  // share, so its contents last only until the next of them. FPresentedBuffer serves scans whose
  // caller gives no buffer.
  FSourceBuffer.assign(size_t(source->FieldsDescriptor().GetRecordLength()), 0);
  FPresentedBuffer.assign(size_t(presented.FieldsDescriptor().GetRecordLength()), 0);

  TnxServerBaseCursor::Construct();
  // This bridge gets no filter of its own, so it reads the cursor's record filter at each test.
  // The source owns it; the returned handle is kept only to remove it later.
  FSourceFilter = FSource->AddRecordFilterEngine(std::make_unique<TnxMappingFilterEngine>(*this));
  FHandler->AttachCursor(this);
}

void TnxServerMappingCursor::BeforeDestruction() {
  // The source's filter bridge reads this cursor's filter: it goes first.
  if (FSource && FSourceFilter) FSource->RemoveRecordFilterEngine(FSourceFilter);
  // Clearing the handle keeps the destructor from removing the same filter a second time.
  FSourceFilter = nullptr;
  TnxServerBaseCursor::BeforeDestruction();
}

// Only composite keys list fields to check, so any other kind of key passes. For a key over source
// fields 0 and 3 that the handler maps to 1 and -1, the second field is hidden and the result is
// false.
bool TnxServerMappingCursor::KeyFullyPresented(const TnxIndexDescriptor& index) {
  auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&index.KeyDescriptor());
  if (!key) return true;
  for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
    if (FHandler->InternalToExternal(key->GetKeyField(i).FieldNumber()) < 0) return false;
  return true;
}

// Tries three choices in order: the first reference key without a filter, then the default index,
// then the first composite key that is unfiltered and fully presented. With index 0 composite and
// default, and index 1 an unfiltered reference key, 1 is chosen. Without the reference key it is
// 0, or the next fitting index if 0 has a field the handler hides.
int32_t TnxServerMappingCursor::ChooseSourceIndex() {
  TnxBaseTableDescriptor* table = FSource->GetTableDescriptor();
  TnxMainIndicesDescriptor* indices = table ? table->IndicesDescriptor() : nullptr;
  if (!indices || indices->IndexCount() == 0) return -1;
  // A key filter can keep records out of an index, and choosing such an index would hide them from
  // callers who never asked for it.
  auto unfiltered = [&](int32_t i) { return indices->Index(i).KeyDescriptor().Filter() == nullptr; };
  auto isRef = [&](int32_t i) {
    return dynamic_cast<TnxRefKeyDescriptor*>(&indices->Index(i).KeyDescriptor()) != nullptr;
  };
  auto isPresentedComp = [&](int32_t i) {
    return dynamic_cast<TnxCompKeyDescriptor*>(&indices->Index(i).KeyDescriptor()) &&
           unfiltered(i) && KeyFullyPresented(indices->Index(i));
  };
  int32_t chosen = -1;
  for (int32_t i = 0; i < indices->IndexCount() && chosen < 0; ++i)
    if (isRef(i) && unfiltered(i)) chosen = i;
  const int32_t defaultIndex = indices->DefaultIndex();
  // The range tests must come before isPresentedComp, which uses the number to fetch the index; a
  // negative or too large default is passed over.
  if (chosen < 0 && defaultIndex >= 0 && defaultIndex < indices->IndexCount() &&
      isPresentedComp(defaultIndex))
    chosen = defaultIndex;
  for (int32_t i = 0; i < indices->IndexCount() && chosen < 0; ++i)
    if (isPresentedComp(i)) chosen = i;
  if (chosen < 0) return -1;
  // The choice takes effect on the source at once. A failed switch raises instead of trying
  // another index or going on without one.
  if (const TnxResult code = FSource->DoSwitchToIndex(std::nullopt, chosen, false))
    RaiseCode(code);
  return chosen;
}

// Adds a counterpart of the source's index to the presented dictionary and renumbers its key
// fields to presented numbers. Callers pass a number of 0 or more; only the upper bound is checked
// here.
void TnxServerMappingCursor::PresentIndex(int32_t sourceIndex) {
  TnxBaseTableDescriptor* table = FSource->GetTableDescriptor();
  TnxMainIndicesDescriptor* indices = table ? table->IndicesDescriptor() : nullptr;
  if (!indices || sourceIndex >= indices->IndexCount()) RaiseCode(DBIERR_NOSUCHINDEX);
  const TnxIndexDescriptor& from = indices->Index(sourceIndex);
  // A key field nobody sees cannot be kept in order through this cursor.
  if (!KeyFullyPresented(from)) RaiseCode(DBIERR_NOTSUPPORTED);

  TnxBaseTableDescriptor& presented = *FHandler->TableDescriptor();
  TnxIndexDescriptor& index = presented.CreateIndicesDescriptor().AddIndexFrom(from, 0);
  if (auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&index.KeyDescriptor())) {
    for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
      TnxKeyFieldDescriptor& field = key->GetKeyField(i);
      const int32_t number = field.FieldNumber();
      // If source field 5 is presented as field 2, the key field is told that 5 became 2. The new
      // number cannot be negative, because KeyFullyPresented has already accepted every field of a
      // composite key.
      field.FieldNumberChanged(nxPhaseAfterChange, number, FHandler->InternalToExternal(number));
    }
  }
  // Created after the loop, so that the engine is given a key descriptor that already carries
  // presented field numbers.
  FKeyEngine = TnxBaseKeyEngine::CreateForDescriptor(index.KeyDescriptor());
  // The source's index number: bookmarks stay those of the source's path.
  FBookmarkHandler = std::make_unique<TnxBookmarkHandler>(sourceIndex, FKeyEngine.get());
  FBookmarkBuffer.assign(size_t(FBookmarkHandler->GetBookmarkSize()), 0);
  // The same index has two numbers: FSourceIndex is its place in the source's dictionary,
  // FPresentedIndex its place in the presented one, where it is the only index reported.
  FSourceIndex = sourceIndex;
  FPresentedIndex = 0;
}

void TnxServerMappingCursor::DropPresentedIndex() {
  // The bookmark handler holds a plain pointer to the key engine, and the engine was made from the
  // key descriptor, so they go in that order before the descriptors are removed.
  FBookmarkHandler.reset();
  FKeyEngine.reset();
  FBookmarkBuffer.clear();
  FHandler->TableDescriptor()->RemoveIndicesDescriptor();
  FSourceIndex = -1;
  FPresentedIndex = -1;
}

// ------------------------------------------------------------ abstract cursor

TnxDataDictionary* TnxServerMappingCursor::GetDataDictionary() {
  return FHandler ? FHandler->DataDictionary() : nullptr;
}

TnxBaseTableDescriptor* TnxServerMappingCursor::GetTableDescriptor() {
  return FHandler ? FHandler->TableDescriptor() : nullptr;
}

TnxResult TnxServerMappingCursor::GetTableName(std::string& name) {
  return FSource->GetTableName(name);
}

TnxResult TnxServerMappingCursor::GetRecordCountAsyncEx(uint8_t, TnxAbstractTaskInfo*& taskInfo) {
  // Cleared although the call is refused, so the caller is not left with an old pointer that looks
  // like a running task.
  taskInfo = nullptr;
  return DBIERR_NOTSUPPORTED;
}

void TnxServerMappingCursor::SetChangeCallback(TnxCursorChangeCallback callback, void* data) {
  std::lock_guard guard(FPadlock);
  TnxServerBaseCursor::SetChangeCallback(callback, data);
}

namespace {

// What PresentScannedRecord needs to convert a record and pass it on. It lives on the stack of
// ScanRecords and is valid only until that call returns.
struct TScanBridge {
  TnxBaseMappingHandler& Handler;
  uint8_t* Presented;
  TnxRecordScanCallback Callback;
  void* Data;
};

// Stands between the source's scan and the caller's callback. A null record is passed on
// unconverted. A failed conversion raises, because the return value belongs to the caller's
// callback and has no room for an error code.
uint8_t PresentScannedRecord(void* userData, void* value, const uint8_t* record,
                             TnxRefNr refNr) {
  auto& bridge = *static_cast<TScanBridge*>(userData);
  if (record) {
    if (const TnxResult code = bridge.Handler.CopyToExternal(record, bridge.Presented))
      throw EnxBaseException::CreateByCode(code);
    record = bridge.Presented;
  }
  return bridge.Callback ? bridge.Callback(bridge.Data, value, record, refNr) : 0;
}

}  // namespace

// Works only when the source is itself a table cursor, as the scan is not reached through the base
// cursor; over any other source it raises.
void TnxServerMappingCursor::ScanRecords(uint8_t* buffer, bool backward,
                                         TnxIndexKeyCallback keyCallback, void* keyData,
                                         TnxRecordScanCallback recordCallback, void* recordData,
                                         void* state) {
  auto* table = dynamic_cast<TnxServerTableCursor*>(FSource.get());
  if (!table) RaiseCode(DBIERR_NOTSUPPORTED);
  // The source's keys have the presented key's layout: they pass as they
  // are.
  TScanBridge bridge{*FHandler, buffer ? buffer : FPresentedBuffer.data(), recordCallback,
                     recordData};
  // The source gets a buffer only if the caller gave one, so a null buffer means the same to it as
  // in a direct call. The record callback is likewise left null when the caller has none, which
  // spares the conversion.
  table->ScanRecords(buffer ? FSourceBuffer.data() : nullptr, backward, keyCallback, keyData,
                     recordCallback ? &PresentScannedRecord : nullptr, &bridge, state);
}

// ------------------------------------------------------------ workers

TnxResult TnxServerMappingCursor::Present(TnxResult code, void* record) {
  // Callers run the source operation as the first argument, so FSourceBuffer is already filled
  // here. On a failure code the caller's record stays untouched, and a null record means that only
  // the source's result is wanted.
  if (code != 0 || !record) return code;
  return FHandler->CopyToExternal(FSourceBuffer.data(), record);
}

// With presented field 1 mapped to source field 4, the output is 4 and the result 0. Without a
// counterpart the output is negative, so callers must test the code before using it.
TnxResult TnxServerMappingCursor::SourceField(int32_t fieldNo, int32_t& sourceFieldNo) {
  sourceFieldNo = FHandler->ExternalToInternal(fieldNo);
  return sourceFieldNo < 0 ? DBIERR_INVALIDPARAM : 0;
}

TnxResult TnxServerMappingCursor::GetRootTableName(std::string& name) {
  return FSource->GetRootTableName(name);
}
// The cursor has no position of its own. Position, movement and transaction locks are the
// source's, so moving the source directly moves this cursor too.
uint8_t TnxServerMappingCursor::GetPositionState() { return FSource->GetPositionState(); }
TnxResult TnxServerMappingCursor::AcquireTransactionLock(bool forWrite, bool noWait) {
  return FSource->AcquireTransactionLock(forWrite, noWait);
}
void TnxServerMappingCursor::ReleaseReadAccess() { FSource->ReleaseReadAccess(); }
TnxResult TnxServerMappingCursor::CheckWriteAllowed() { return FSource->CheckWriteAllowed(); }
TnxResult TnxServerMappingCursor::DoSetToBegin() { return FSource->DoSetToBegin(); }
TnxResult TnxServerMappingCursor::DoSetToEnd() { return FSource->DoSetToEnd(); }

// One layer is peeled off each side per call. With nested mappings the source is again a mapping
// cursor and peels the next layer, until the innermost source receives a cursor of its own level.
TnxResult TnxServerMappingCursor::DoSetToCursor(TnxAbstractCursor* otherCursor) {
  // Another mapping cursor stands where its source stands.
  if (auto* other = dynamic_cast<TnxServerMappingCursor*>(otherCursor))
    otherCursor = other->FSource.get();
  return FSource->DoSetToCursor(otherCursor);
}

// The record filter is written for presented fields and needs a bridge for this one search; the
// key filter passes unchanged because both keys have the same layout. The bridge is destroyed on
// return.
TnxResult TnxServerMappingCursor::DoFindRecord(TnxBaseFilterEngine* recordFilter,
                                               TnxBaseFilterEngine* keyFilter, bool forward) {
  std::unique_ptr<TnxMappingFilterEngine> bridge;
  if (recordFilter) {
    bridge = std::make_unique<TnxMappingFilterEngine>(*this, recordFilter);
    bridge->SetActive(true);
  }
  return FSource->DoFindRecord(bridge.get(), keyFilter, forward);
}

int32_t TnxServerMappingCursor::DoGetBookmarkSize() { return FSource->DoGetBookmarkSize(); }

TnxResult TnxServerMappingCursor::DoGetBookmark(void* buffer, int32_t bookmarkSize) {
  return FSource->DoGetBookmark(buffer, bookmarkSize);
}

// With a presented index the source's bookmarks are compared here, by the presented key engine.
// This fits because the handler was built with the source's index number. The size must match
// exactly; without an index the source compares.
TnxResult TnxServerMappingCursor::DoCompareBookmarks(const void* bookmark1,
                                                     const void* bookmark2,
                                                     int32_t bookmarkSize, int32_t& result) {
  if (!FBookmarkHandler)
    return FSource->DoCompareBookmarks(bookmark1, bookmark2, bookmarkSize, result);
  if (bookmarkSize != FBookmarkHandler->GetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  return FBookmarkHandler->CompareBookmarks(bookmark1, bookmark2, result, bookmarkSize);
}

TnxResult TnxServerMappingCursor::DoSetToBookmark(const void* bookmark, int32_t bookmarkSize) {
  return FSource->DoSetToBookmark(bookmark, bookmarkSize);
}

TnxResult TnxServerMappingCursor::DoBookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                                      Variant& value) {
  if (!FBookmarkHandler) return FSource->DoBookmarkToVariant(bookmark, bookmarkSize, value);
  if (bookmarkSize != FBookmarkHandler->GetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  return FBookmarkHandler->BookmarkToVariant(bookmark, bookmarkSize, value);
}

TnxResult TnxServerMappingCursor::DoGetRecNo(int32_t& recNo, uint8_t mode) {
  return FSource->DoGetRecNo(recNo, mode);
}
TnxResult TnxServerMappingCursor::DoSetRecNo(int32_t recNo, uint8_t mode) {
  return FSource->DoSetRecNo(recNo, mode);
}

// The source always reads into FSourceBuffer, even for a null record, so a caller can move or lock
// without receiving data. The next and prior variants work the same way.
TnxResult TnxServerMappingCursor::DoRecordGet(int32_t lockType, void* record) {
  return Present(FSource->DoRecordGet(lockType, FSourceBuffer.data()), record);
}
TnxResult TnxServerMappingCursor::DoRecordGetNext(int32_t lockType, void* record) {
  return Present(FSource->DoRecordGetNext(lockType, FSourceBuffer.data()), record);
}
TnxResult TnxServerMappingCursor::DoRecordGetPrior(int32_t lockType, void* record) {
  return Present(FSource->DoRecordGetPrior(lockType, FSourceBuffer.data()), record);
}

// FSourceBuffer still holds the record of an earlier operation. Without InitRecord, fields the
// handler does not present would carry that record's values into the new one.
TnxResult TnxServerMappingCursor::DoRecordInsert(int32_t lockType, uint8_t insertFlags,
                                                 void* record) {
  if (const TnxResult code = CheckWritable()) return code;
  if (!record) return DBIERR_INVALIDPARAM;
  // What the handler does not set stays null.
  FSource->GetTableDescriptor()->FieldsDescriptor().InitRecord(FSourceBuffer.data());
  if (const TnxResult code = FHandler->CopyToInternal(record, FSourceBuffer.data())) return code;
  // The caller sees what the insert filled in (numbers, defaults).
  return Present(FSource->DoRecordInsert(lockType, insertFlags, FSourceBuffer.data()), record);
}

TnxResult TnxServerMappingCursor::DoRecordModify(void* record, bool releaseLock) {
  if (const TnxResult code = CheckWritable()) return code;
  if (!record) return DBIERR_INVALIDPARAM;
  // The stored record is the base for the change: if only field B of A, B and C is presented, A
  // and C keep their stored values and B alone is replaced. Starting from an empty record would
  // wipe the fields the caller cannot see.
  if (const TnxResult code = FSource->DoRecordGet(nxltNoLock, FSourceBuffer.data())) return code;
  if (const TnxResult code = FHandler->CopyToInternal(record, FSourceBuffer.data())) return code;
  return Present(FSource->DoRecordModify(FSourceBuffer.data(), releaseLock), record);
}

TnxResult TnxServerMappingCursor::DoRecordDelete() {
  if (const TnxResult code = CheckWritable()) return code;
  return FSource->DoRecordDelete();
}

TnxResult TnxServerMappingCursor::DoRecordDeleteInto(void* record) {
  if (!record) return DoRecordDelete();
  if (const TnxResult code = CheckWritable()) return code;
  // The record is read before it goes: that is what the caller gets back.
  if (const TnxResult code = FSource->DoRecordGet(nxltNoLock, FSourceBuffer.data())) return code;
  // The delete runs before Present is entered, so the caller's record is filled from the earlier
  // read only if the delete succeeded.
  return Present(FSource->DoRecordDelete(), record);
}

// Record locks are queried and released on the source; nothing about them is tracked here.
TnxResult TnxServerMappingCursor::DoRecordIsLocked(int32_t lockType, bool& isLocked) {
  return FSource->DoRecordIsLocked(lockType, isLocked);
}
TnxResult TnxServerMappingCursor::DoRecordRelLock(bool allLocks) {
  return FSource->DoRecordRelLock(allLocks);
}
TnxResult TnxServerMappingCursor::DoGetAutoIncValue(uint32_t& value) {
  return FSource->DoGetAutoIncValue(value);
}
TnxResult TnxServerMappingCursor::DoSetAutoIncValue(uint32_t value) {
  return FSource->DoSetAutoIncValue(value);
}
TnxResult TnxServerMappingCursor::SetAutoIncValueUnlocked(uint32_t value) {
  return FSource->SetAutoIncValueUnlocked(value);
}

TnxResult TnxServerMappingCursor::DoAddKeyFilter(const TnxBaseFilterDescriptor&,
                                                 TnxFilterHandle& filter) {
  filter = nullptr;
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxServerMappingCursor::DoSwitchToIndex(std::optional<std::string_view> indexName,
                                                  int32_t indexNo, bool posnOnRec) {
  // Any name is refused, and so is every number but -1, including 0, the number of the presented
  // index itself.
  if (indexName || indexNo != -1) return DBIERR_NOTSUPPORTED;
  if (FPresentedIndex < 0) return 0;
  // The source switches first. If it refuses, the presented index stays and both cursors still
  // agree; dropping it first would leave the source on an index that this cursor no longer
  // reports.
  if (const TnxResult code = FSource->DoSwitchToIndex(std::nullopt, -1, posnOnRec)) return code;
  DropPresentedIndex();
  return 0;
}

TnxResult TnxServerMappingCursor::DoGetIndexID(int32_t& indexNo) {
  indexNo = FPresentedIndex;
  return 0;
}

TnxResult TnxServerMappingCursor::DoDeleteRecords() {
  if (const TnxResult code = CheckWritable()) return code;
  return FSource->DoDeleteRecords();
}

// As in the other BLOB calls, only the field number is translated; BLOB numbers are the source's
// own. With presented field 2 mapped to source field 7, the BLOB is created for field 7. An
// unmapped field returns before the source is called and leaves blobNr unwritten.
TnxResult TnxServerMappingCursor::DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobCreate(field, blobNr);
}
TnxResult TnxServerMappingCursor::DoBlobCreateFile(int32_t fieldNo, std::string_view fileName,
                                                   TnxBlobNr& blobNr) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobCreateFile(field, fileName, blobNr);
}
TnxResult TnxServerMappingCursor::DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobDelete(field, blobNr);
}
TnxResult TnxServerMappingCursor::DoBlobFree(int32_t fieldNo, TnxBlobNr blobNr) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobFree(field, blobNr);
}
// Position and length count within the BLOB's content, which the mapping does not change, so they
// pass as given.
TnxResult TnxServerMappingCursor::DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                             uint32_t length, TStream& stream, bool readOrigin) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobRead(field, blobNr, position, length, stream, readOrigin);
}
TnxResult TnxServerMappingCursor::DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr,
                                              uint32_t position, uint32_t length,
                                              const void* data) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobWrite(field, blobNr, position, length, data);
}
TnxResult TnxServerMappingCursor::DoBlobTruncate(int32_t fieldNo, TnxBlobNr blobNr,
                                                 uint32_t newLength) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobTruncate(field, blobNr, newLength);
}
TnxResult TnxServerMappingCursor::DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr,
                                                  uint32_t& length, bool readOrigin) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobGetLength(field, blobNr, length, readOrigin);
}
TnxResult TnxServerMappingCursor::DoBlobIsCached(int32_t fieldNo, TnxBlobNr blobNr,
                                                 bool& cached) {
  int32_t field;
  if (const TnxResult code = SourceField(fieldNo, field)) return code;
  return FSource->DoBlobIsCached(field, blobNr, cached);
}

// Streams, table locks and passwords belong to the source's table and involve no field numbers or
// record layout, so these calls need no translation.
TnxResult TnxServerMappingCursor::DoTableStreamGetNames(TStringList& strings) {
  return FSource->DoTableStreamGetNames(strings);
}
TnxResult TnxServerMappingCursor::DoTableStreamWrite(std::string_view name, TStream& stream) {
  return FSource->DoTableStreamWrite(name, stream);
}
TnxResult TnxServerMappingCursor::DoTableStreamRead(std::string_view name, TStream& stream) {
  return FSource->DoTableStreamRead(name, stream);
}
TnxResult TnxServerMappingCursor::DoTableStreamDelete(std::string_view name) {
  return FSource->DoTableStreamDelete(name);
}
TnxResult TnxServerMappingCursor::DoTableIsLocked(uint8_t lockType, bool& isLocked) {
  return FSource->DoTableIsLocked(lockType, isLocked);
}
TnxResult TnxServerMappingCursor::DoTableLockAcquire(uint8_t lockType) {
  return FSource->DoTableLockAcquire(lockType);
}
TnxResult TnxServerMappingCursor::DoTableLockRelease(uint8_t lockType, bool allLocks) {
  return FSource->DoTableLockRelease(lockType, allLocks);
}
TnxResult TnxServerMappingCursor::DoChangePassword(std::string_view newPassword) {
  return FSource->DoChangePassword(newPassword);
}
TnxResult TnxServerMappingCursor::GetTablePassword(std::string& password) {
  return FSource->GetTablePassword(password);
}
// The source does the counting. This cursor's record filter can influence the result only through
// the bridge installed on the source.
TnxResult TnxServerMappingCursor::DoGetRecordCount(uint8_t mode, uint32_t& count,
                                                   bool useIndexCount) {
  return FSource->DoGetRecordCount(mode, count, useIndexCount);
}

}  // namespace nx
