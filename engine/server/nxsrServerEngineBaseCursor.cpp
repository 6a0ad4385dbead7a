// The server cursor base: wrappers, filters, insert options, lock-failure
// answers.
#include "nxsrServerEngineBaseCursor.h"

#include "nxllException.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdFilterEngineHub.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// The position in this array is the bit number in InsertOptions: the masks are 1, 2 and 4 in this
// order. Reordering the names changes which option each bit stands for.
constexpr std::string_view kInsertOptionNames[] = {
    "INSERT_OPTIONS_SETDEFAULT", "INSERT_OPTIONS_SETAUTOINC", "INSERT_OPTIONS_VALIDATE"};

// Only A to Z are folded, so the result does not depend on the locale. Bytes outside that range
// must match exactly.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------ construction

TnxServerBaseCursor::TnxServerBaseCursor(TnxServerDatabase* database, uint8_t openMode,
                                         int32_t timeout)
    : TnxAbstractCursor(database, timeout),
      FServerDatabase(*database),
      FTransContext(TnxAbstractTransContext::AsServer(database->TransContext())),
      FOpenMode(openMode),
      FKeyFieldsSource(new TnxKeyFieldsSource(*this)) {
  // The database pointer is dereferenced in the initializer list, so it must not be null. What is
  // checked here is whether its transaction context is a server one, since the cursor cannot work
  // without it.
  if (!FTransContext) RaiseCode(DBIERR_INVALIDHNDL);
  if (openMode == nxomReadOnly) SetReadOnly(DBIERR_TABLEREADONLY);
}

TnxServerBaseCursor::~TnxServerBaseCursor() { FreeFiltersAndHandlers(); }

// Handlers are made only if there is a table descriptor, and only as far as its fields call for
// them. Without a descriptor the cursor has neither default values nor validations.
void TnxServerBaseCursor::Construct() {
  TnxAbstractCursor::Construct();
  if (TnxBaseTableDescriptor* table = GetTableDescriptor()) {
    FDefaultValues = TnxDefaultValueHandler::CreateIfNeeded(table->FieldsDescriptor(),
                                                            nxApplyPlaceServer, this);
    switch (TnxValidationsHandler::ChecksOf(table->FieldsDescriptor())) {
      case TnxValidationsHandler::TChecks::None: break;
      // If required fields are the only checks, building the handler is put off: the flag records
      // the debt and MakeOwedValidations settles it.
      case TnxValidationsHandler::TChecks::RequiredOnly: FValidationsOwed = true; break;
      case TnxValidationsHandler::TChecks::More:
        FValidations = TnxValidationsHandler::Create(table->FieldsDescriptor(),
                                                     nxApplyPlaceServer, this);
        break;
    }
  }
}

// Call this only while FValidationsOwed is set. Construct sets the flag only after it has found a
// table descriptor, which is why the pointer is used here without a test.
void TnxServerBaseCursor::MakeOwedValidations() {
  FValidations = TnxValidationsHandler::Create(GetTableDescriptor()->FieldsDescriptor(),
                                               nxApplyPlaceServer, this);
  // The flag is cleared after Create, so if Create throws the validations are still owed.
  FValidationsOwed = false;
}

void TnxServerBaseCursor::Closing() {
  TnxAbstractCursor::Closing();
  FreeFiltersAndHandlers();
}

void TnxServerBaseCursor::BeforeDestruction() {
  // The filters and handlers were created with this cursor as their source, so they go before the
  // base class starts to take the cursor down.
  FreeFiltersAndHandlers();
  TnxAbstractCursor::BeforeDestruction();
}

// Closing, BeforeDestruction and the destructor may each call this for the same cursor. Resetting
// an empty pointer does nothing, so repeated calls do no harm. Filter handles given out earlier
// are dangling afterwards.
void TnxServerBaseCursor::FreeFiltersAndHandlers() noexcept {
  FRecordFilter.reset();
  FKeyFilter.reset();
  FValidations.reset();
  FValidationsOwed = false;
  FDefaultValues.reset();
}

// The base class sees each option first and its result is what the caller gets, even when the name
// is one of the insert options. Setting "insert_options_validate" to "TRUE" matches index 2 and
// turns on mask 4.
TnxResult TnxServerBaseCursor::DoSetOption(std::string_view name, std::string_view value) {
  const TnxResult result = TnxAbstractCursor::DoSetOption(name, value);
  for (uint8_t bit = 0; bit < 3; ++bit) {
    if (!SameTextAscii(name, kInsertOptionNames[bit])) continue;
    // Text other than "True", in whatever case, switches the option off; there is no error for an
    // unknown value.
    if (SameTextAscii(value, "True"))
      InsertOptions |= uint8_t(1u << bit);
    else
      InsertOptions &= uint8_t(~(1u << bit));
  }
  return result;
}

// ------------------------------------------------------------ filters

void TnxServerBaseCursor::StartFilterTimer() {
  // Without a time-out of its own the deadline is never read: a step of a
  // filtered scan then reads no clock.
  if (FFilterTimeout <= 0) return;
  // The deadline is an absolute clock value, so a later change of FFilterTimeout does not move it
  // until the timer is started again.
  FFilterDeadline = nxEngineClock().NowMs() + FFilterTimeout;
}

// Sets code only when it returns true. With NestedCount above zero the remaining time-out of the
// thread decides and the cursor's own filter deadline is not looked at.
bool TnxServerBaseCursor::FilterTimedOut(TnxResult& code) {
  if (NestedCount > 0) {
    if (nxGetRemainingTimeout() != 1) return false;
    code = nxeTimeOut;
    return true;
  }
  // The deadline itself is still in time. Started at 1000 with a time-out of 500, the scan goes on
  // at 1500 and stops at 1501.
  if (FFilterTimeout <= 0 || nxEngineClock().NowMs() <= FFilterDeadline) return false;
  code = nxeFilterTimeOut;
  return true;
}

// A slot has three states: empty, one plain engine, or a hub that holds several. The first filter
// is stored directly, the second turns the slot into a hub of both, and further ones join that
// hub. The hub is therefore paid for only when there is more than one filter.
void TnxServerBaseCursor::AddToSlot(TnxFilterEngineRef& slot, TnxFilterEngineRef engine) {
  if (!slot) {
    slot = std::move(engine);
  } else if (auto* hub = dynamic_cast<TnxFilterEngineHub*>(slot.get())) {
    hub->AddEngine(std::move(engine));
  } else {
    // Both engines are moved into the new hub before the slot is assigned, so the old engine lives
    // on and its handle stays usable.
    slot = TnxFilterEngineHub::CreateFromPair(std::move(slot), std::move(engine));
  }
}

int32_t TnxServerBaseCursor::FilterCount() const noexcept {
  if (!FRecordFilter) return 0;
  const auto* hub = dynamic_cast<const TnxFilterEngineHub*>(FRecordFilter.get());
  // An engine that is not a hub is the single filter in the slot.
  return hub ? hub->Count() : 1;
}

// A null handle means all filters: the slot is emptied and the call succeeds even if there was
// nothing in it. With a handle, an empty slot is an error.
TnxResult TnxServerBaseCursor::RemoveFromSlot(TnxFilterEngineRef& slot, TnxFilterHandle filter) {
  if (!filter) {
    slot.reset();
    return 0;
  }
  if (!slot) return DBIERR_INVALIDFILTERHANDLE;
  // The slot goes along with the handle because the engine called here is the one the slot owns.
  return slot->Remove(filter, slot);
}

// A null handle gets no special treatment here; it is passed on to the engine in the slot. Only an
// empty slot is refused at this level.
TnxResult TnxServerBaseCursor::ActivateInSlot(TnxFilterEngineRef& slot, TnxFilterHandle filter,
                                              bool activate) {
  if (!slot) return DBIERR_INVALIDFILTERHANDLE;
  return activate ? slot->Activate(filter) : slot->Deactivate(filter);
}

TnxResult TnxServerBaseCursor::AddFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                                         TnxFilterHandle& filter) {
  // Cleared before Run, so the caller does not keep an old handle when the engine cannot be
  // created.
  filter = nullptr;
  return Run([&] {
    TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(filterDescriptor, this);
    // The handle is the address of the engine and has to be taken before the move, which leaves
    // the local reference empty. It is good for as long as the slot keeps the engine.
    filter = engine.get();
    AddToSlot(FRecordFilter, std::move(engine));
    return TnxResult(0);
  });
}

// Takes over an engine that is already built. It does not go through Run, in contrast to
// AddFilter.
TnxFilterHandle TnxServerBaseCursor::AddRecordFilterEngine(TnxFilterEngineRef engine) {
  TnxFilterHandle handle = engine.get();
  AddToSlot(FRecordFilter, std::move(engine));
  return handle;
}

TnxResult TnxServerBaseCursor::RemoveRecordFilterEngine(TnxFilterHandle filter) {
  // Nil would empty the whole slot.
  if (!filter) return DBIERR_INVALIDFILTERHANDLE;
  return RemoveFromSlot(FRecordFilter, filter);
}

TnxResult TnxServerBaseCursor::DoAddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                                              TnxFilterHandle& filter) {
  // Key filters read their fields from the key source and not from the cursor, so field numbers in
  // such a filter refer to the active index key.
  InxFieldsSource* source = GetKeyFieldsSource();
  TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(filterDescriptor, source);
  filter = engine.get();
  AddToSlot(FKeyFilter, std::move(engine));
  return 0;
}

TnxResult TnxServerBaseCursor::AddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                                            TnxFilterHandle& filter) {
  filter = nullptr;
  return Run([&] { return DoAddKeyFilter(filterDescriptor, filter); });
}

// Zero or a negative value turns the time-out off. The session lock is taken directly here instead
// of through Run, and a cursor without such a lock simply stores the value.
TnxResult TnxServerBaseCursor::SetFilterTimeout(int32_t milliseconds) {
  RefPtr<TnxSimpleLock> lock = SessionLock();
  try {
    if (lock) lock->Enter();
  } catch (...) {
    // Enter has failed at this point, so there is nothing to leave.
    return HandleException();
  }
  FFilterTimeout = milliseconds;
  if (lock) lock->Leave();
  return 0;
}

TnxResult TnxServerBaseCursor::ActivateFilter(TnxFilterHandle filter) {
  return Run([&] { return ActivateInSlot(FRecordFilter, filter, true); });
}
TnxResult TnxServerBaseCursor::DeactivateFilter(TnxFilterHandle filter) {
  return Run([&] { return ActivateInSlot(FRecordFilter, filter, false); });
}
TnxResult TnxServerBaseCursor::RemoveFilter(TnxFilterHandle filter) {
  return Run([&] { return RemoveFromSlot(FRecordFilter, filter); });
}
TnxResult TnxServerBaseCursor::ActivateKeyFilter(TnxFilterHandle filter) {
  return Run([&] { return ActivateInSlot(FKeyFilter, filter, true); });
}
TnxResult TnxServerBaseCursor::DeactivateKeyFilter(TnxFilterHandle filter) {
  return Run([&] { return ActivateInSlot(FKeyFilter, filter, false); });
}
TnxResult TnxServerBaseCursor::RemoveKeyFilter(TnxFilterHandle filter) {
  return Run([&] { return RemoveFromSlot(FKeyFilter, filter); });
}

// Moves both filters out, which leaves the cursor unfiltered and makes the caller their owner. The
// engines are not rebuilt, so handles to them are valid again for this cursor after
// RestoreFilters.
TnxServerBaseCursor::TDetachedFilters TnxServerBaseCursor::DetachFilters() noexcept {
  return {std::move(FRecordFilter), std::move(FKeyFilter)};
}

// Filters put in the slots since DetachFilters are destroyed by these assignments, and their
// handles with them.
void TnxServerBaseCursor::RestoreFilters(TDetachedFilters& filters) noexcept {
  FRecordFilter = std::move(filters.Record);
  FKeyFilter = std::move(filters.Key);
}

InxFieldsSource* TnxServerBaseCursor::GetKeyFieldsSource() { return FKeyFieldsSource.get(); }

// The engines made here belong to this call alone: they never enter the slots, and they are freed
// when the search returns. A missing descriptor reaches the worker as a null engine.
TnxResult TnxServerBaseCursor::FindRecord(const TnxBaseFilterDescriptor* recordFilter,
                                          const TnxBaseFilterDescriptor* keyFilter,
                                          bool forward) {
  return Run([&] {
    TnxFilterEngineRef record, key;
    if (recordFilter) {
      record = TnxBaseFilterEngine::CreateForDescriptor(*recordFilter, this);
      // The engine is switched on here because no handle is given out through which the caller
      // could call ActivateFilter.
      record->SetActive(true);
    }
    if (keyFilter) {
      key = TnxBaseFilterEngine::CreateForDescriptor(*keyFilter, GetKeyFieldsSource());
      key->SetActive(true);
    }
    return DoFindRecord(record.get(), key.get(), forward);
  });
}

// ------------------------------------------------------------ lock failures

TnxResult TnxServerBaseCursor::ReturnLockFailure(TnxResult code) {
  if (LockFailureReason.Count() == 0) {
    LockFailureReason.Clear();
    return code;
  }
  std::string message(nxOriginMarker);
  message += "\r\r";
  message += LockFailureReason.Text();
  // The code is replaced before SetThreadError, so the stored error and the returned code agree. A
  // conflict inside one session thus hides the code that was passed in.
  if (LockFailureReason.IsSameSession) code = DBIERR_SESSIONLOCKCONFLICT;
  // The text has been copied into the message by now; clearing any earlier would lose it.
  LockFailureReason.Clear();
  EnxBaseException::SetThreadError(code, message);
  return code;
}

// ------------------------------------------------------------ wrappers

TnxResult TnxServerBaseCursor::SetToBegin() {
  return Run([&] { return DoSetToBegin(); });
}

TnxResult TnxServerBaseCursor::SetToCursor(TnxAbstractCursor* otherCursor) {
  // A cursor already stands where it stands, so this case succeeds without entering Run.
  if (otherCursor == this) return 0;
  return Run([&] { return DoSetToCursor(otherCursor); });
}

TnxResult TnxServerBaseCursor::SetToEnd() {
  return Run([&] { return DoSetToEnd(); });
}

TnxResult TnxServerBaseCursor::GetBookmark(void* buffer, int32_t bookmarkSize) {
  return Run([&] { return DoGetBookmark(buffer, bookmarkSize); });
}

TnxResult TnxServerBaseCursor::CompareBookmarks(const void* bookmark1, const void* bookmark2,
                                                int32_t bookmarkSize, int32_t& result) {
  // The result is 0 after a failure too, so look at the return code before using it as a
  // comparison.
  result = 0;
  return Run([&] { return DoCompareBookmarks(bookmark1, bookmark2, bookmarkSize, result); });
}

TnxResult TnxServerBaseCursor::SetToBookmark(const void* bookmark, int32_t bookmarkSize) {
  return Run([&] { return DoSetToBookmark(bookmark, bookmarkSize); });
}

TnxResult TnxServerBaseCursor::BookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                                 Variant& value) {
  value = Variant();
  return Run([&] { return DoBookmarkToVariant(bookmark, bookmarkSize, value); });
}

// Runs the work between taking read access and giving it back. The default AcquireTransactionLock
// answers DBIERR_NOTSUPPORTED, and then the work is not called at all.
template <class TWork>
TnxResult TnxServerBaseCursor::ReadBracketed(TWork&& work) {
  // This comes before the guard object is built, so a refused lock is not released.
  if (const TnxResult code = AcquireTransactionLock(false, false)) return code;
  struct TRelease {
    TnxServerBaseCursor& Cursor;
    // A destructor gives the access back on every way out, exceptions included. As a destructor it
    // must not let an exception escape, or the program ends.
    ~TRelease() { Cursor.ReleaseReadAccess(); }
  } release{*this};
  return work();
}

// The record number is read inside ReadBracketed, while the record reads below call their workers
// straight from Run.
TnxResult TnxServerBaseCursor::GetRecNo(int32_t& recNo, uint8_t mode) {
  recNo = 0;
  return Run([&] { return ReadBracketed([&] { return DoGetRecNo(recNo, mode); }); });
}

TnxResult TnxServerBaseCursor::SetRecNo(int32_t recNo, uint8_t mode) {
  return Run([&] { return ReadBracketed([&] { return DoSetRecNo(recNo, mode); }); });
}

TnxResult TnxServerBaseCursor::RecordGet(int32_t lockType, void* record) {
  return Run([&] { return DoRecordGet(lockType, record); });
}

TnxResult TnxServerBaseCursor::RecordGetNext(int32_t lockType, void* record) {
  return Run([&] { return DoRecordGetNext(lockType, record); });
}

TnxResult TnxServerBaseCursor::RecordGetPrior(int32_t lockType, void* record) {
  return Run([&] { return DoRecordGetPrior(lockType, record); });
}

TnxResult TnxServerBaseCursor::RecordGetWithBookmark(int32_t step, int32_t lockType,
                                                     void* record, void* bookmark,
                                                     int32_t bookmarkSize,
                                                     TnxResult& bookmarkCode) {
  return ReadWithBookmark(step, lockType, record, bookmark, bookmarkSize, bookmarkCode, true);
}

TnxResult TnxServerBaseCursor::RecordGetWithUnsealedBookmark(int32_t step, int32_t lockType,
                                                             void* record, void* bookmark,
                                                             int32_t bookmarkSize,
                                                             TnxResult& bookmarkCode) {
  return ReadWithBookmark(step, lockType, record, bookmark, bookmarkSize, bookmarkCode, false);
}

// Joins a read and the fetch of its bookmark in one Run, so the two steps belong to the same call.
// Only the sign of step counts: 5 moves one record forward just as 1 does, and 0 reads the current
// record.
TnxResult TnxServerBaseCursor::ReadWithBookmark(int32_t step, int32_t lockType, void* record,
                                                void* bookmark, int32_t bookmarkSize,
                                                TnxResult& bookmarkCode, bool sealed) {
  bookmarkCode = 0;
  bool read = false;
  const TnxResult code = Run([&] {
    const TnxResult readCode = step > 0   ? DoRecordGetNext(lockType, record)
                               : step < 0 ? DoRecordGetPrior(lockType, record)
                                          : DoRecordGet(lockType, record);
    if (readCode != 0) return readCode;
    // Set between the two steps so that the code after Run can tell which of them failed.
    read = true;
    return sealed ? DoGetBookmark(bookmark, bookmarkSize)
                  : DoGetUnsealedBookmark(bookmark, bookmarkSize);
  });
  // If the read fails, its code is returned and bookmarkCode stays 0. If only the bookmark fails,
  // the call returns 0 and the failure goes to bookmarkCode, so a good record is not thrown away.
  if (!read) return code;
  bookmarkCode = code;
  return 0;
}

TnxResult TnxServerBaseCursor::RecordInsert(int32_t lockType, void* record) {
  // InsertOptions carries the bits that DoSetOption has collected; the caller has no say in them
  // per insert.
  return Run([&] { return DoRecordInsert(lockType, InsertOptions, record); });
}

// When read comes back true, the buffer holds the bookmark of the new record. False with a zero
// return code means that the insert stands but the bookmark has to be fetched separately.
TnxResult TnxServerBaseCursor::RecordInsertWithBookmark(int32_t lockType, void* record,
                                                        void* bookmark, int32_t bookmarkSize,
                                                        bool& read) {
  read = false;
  return Run([&] {
    if (const TnxResult code = DoRecordInsert(lockType, InsertOptions, record)) return code;
    read = TryPlacedBookmark(bookmark, bookmarkSize);
    return TnxResult{0};
  });
}

// Swallowing the exception matters after an insert: passing it on would report a failure for a
// record that has already been stored.
bool TnxServerBaseCursor::TryPlacedBookmark(void* bookmark, int32_t bookmarkSize) noexcept {
  // The record is in hand: a bookmark that cannot be had only means a read.
  try {
    return DoPlacedBookmark(bookmark, bookmarkSize);
  } catch (...) {
    return false;
  }
}

TnxResult TnxServerBaseCursor::RecordModify(void* record, bool releaseLock) {
  return Run([&] { return DoRecordModify(record, releaseLock); });
}

TnxResult TnxServerBaseCursor::RecordDelete(void* record) {
  // The worker gets the caller's buffer. The default one ignores it and falls back on
  // DoRecordDelete.
  return Run([&] { return DoRecordDeleteInto(record); });
}

TnxResult TnxServerBaseCursor::RecordIsLocked(int32_t lockType, bool& isLocked) {
  isLocked = false;
  return Run([&] { return DoRecordIsLocked(lockType, isLocked); });
}

TnxResult TnxServerBaseCursor::RecordRelLock(bool allLocks) {
  return Run([&] { return DoRecordRelLock(allLocks); });
}

TnxResult TnxServerBaseCursor::GetAutoIncValue(uint32_t& value) {
  value = 0;
  return Run([&] { return ReadBracketed([&] { return DoGetAutoIncValue(value); }); });
}

TnxResult TnxServerBaseCursor::SetAutoIncValue(uint32_t value) {
  // Goes through RunWrite, while reading the value goes through Run and ReadBracketed.
  return RunWrite([&] { return DoSetAutoIncValue(value); });
}

TnxResult TnxServerBaseCursor::SwitchToIndex(std::optional<std::string_view> indexName,
                                             int32_t indexNo, bool posnOnRec) {
  return Run([&] { return DoSwitchToIndex(indexName, indexNo, posnOnRec); });
}

TnxResult TnxServerBaseCursor::GetIndexID(int32_t& indexNo) {
  // -1 is preset because 0 could be taken for an index number.
  indexNo = -1;
  return Run([&] { return DoGetIndexID(indexNo); });
}

TnxResult TnxServerBaseCursor::SetToKey(uint8_t searchAction, int32_t fieldCount,
                                        int32_t partialLength, bool keyIsBuilt,
                                        const void* key) {
  return Run(
      [&] { return DoSetToKey(searchAction, fieldCount, partialLength, key, keyIsBuilt); });
}

// The worker expects first before forward, while this method has them the other way round. Both
// are bool, so the compiler does not notice a mix-up.
TnxResult TnxServerBaseCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength,
                                               bool keyIsBuilt, const void* key, void* record,
                                               bool forward, bool first) {
  return Run([&] {
    return DoRecordGetForKey(fieldCount, partialLength, first, forward, record, key, keyIsBuilt);
  });
}

TnxResult TnxServerBaseCursor::RecordGetForKeyWithBookmark(int32_t fieldCount,
                                                           int32_t partialLength, bool keyIsBuilt,
                                                           const void* key, void* record,
                                                           bool forward, bool first,
                                                           void* bookmark, int32_t bookmarkSize,
                                                           bool& read) {
  read = false;
  return Run([&] {
    if (const TnxResult code = DoRecordGetForKey(fieldCount, partialLength, first, forward,
                                                 record, key, keyIsBuilt))
      return code;
    // A null record skips the bookmark: the caller has then only asked whether the key exists or
    // moved to it, and read stays false.
    read = record && TryPlacedBookmark(bookmark, bookmarkSize);
    return TnxResult{0};
  });
}

TnxResult TnxServerBaseCursor::RangeReset() {
  return Run([&] { return DoRangeReset(); });
}

TnxResult TnxServerBaseCursor::RangeSet(int32_t startFieldCount, int32_t startPartialLength,
                                        bool startKeyIsBuilt, const void* startKey,
                                        bool startInclusive, int32_t endFieldCount,
                                        int32_t endPartialLength, bool endKeyIsBuilt,
                                        const void* endKey, bool endInclusive) {
  // A range counts only if it is set as a whole. Whether the worker returns an error or throws,
  // the range is reset, so the cursor is not left with just one of its ends.
  return Run([&] {
    TnxResult result = 0;
    try {
      result = DoRangeSet(startFieldCount, startPartialLength, startKeyIsBuilt, startKey,
                          startInclusive, endFieldCount, endPartialLength, endKeyIsBuilt,
                          endKey, endInclusive);
    } catch (...) {
      DoRangeReset();
      // The first exception is passed on unchanged; the result of the reset is ignored here and
      // below, so the caller sees the original cause.
      throw;
    }
    if (result != 0) DoRangeReset();
    return result;
  });
}

TnxResult TnxServerBaseCursor::CompareKeys(int32_t fieldCount, int32_t partialLength,
                                           bool key1IsBuilt, const void* key1, bool key2IsBuilt,
                                           const void* key2, int32_t& result) {
  result = 0;
  return Run([&] {
    // The worker wants both keys first and then both flags, so the arguments are regrouped here.
    return DoCompareKeys(key1, key2, key1IsBuilt, key2IsBuilt, fieldCount, partialLength,
                         result);
  });
}

TnxResult TnxServerBaseCursor::RecordGetBatch(int32_t blockSize,
                                              TnxRecordGetBatchExOptions options,
                                              TStream& stream, int32_t limit, bool forward) {
  return Run([&] { return DoRecordGetBatch(blockSize, options, stream, limit, forward); });
}

TnxResult TnxServerBaseCursor::RecordInsertBatch(TStream& stream) {
  return RunWrite([&] { return DoRecordInsertBatch(stream); });
}

TnxResult TnxServerBaseCursor::CopyRecords(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                                           int32_t limit) {
  // The short form asks for validation; CopyRecordsEx lets the caller choose.
  return Run([&] { return DoCopyRecords(targetCursor, blobMode, limit, true); });
}

TnxResult TnxServerBaseCursor::CopyRecordsEx(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                                             int32_t limit, bool validate) {
  return Run([&] { return DoCopyRecords(targetCursor, blobMode, limit, validate); });
}

TnxResult TnxServerBaseCursor::DeleteRecords() {
  return Run([&] { return DoDeleteRecords(); });
}

TnxResult TnxServerBaseCursor::BlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) {
  // Preset so that a failed create does not leave an old blob number with the caller.
  blobNr = 0;
  return RunWrite([&] { return DoBlobCreate(fieldNo, blobNr); });
}

TnxResult TnxServerBaseCursor::BlobCreateFile(int32_t fieldNo, std::string_view fileName,
                                              TnxBlobNr& blobNr) {
  blobNr = 0;
  return RunWrite([&] { return DoBlobCreateFile(fieldNo, fileName, blobNr); });
}

TnxResult TnxServerBaseCursor::BlobDelete(int32_t fieldNo, TnxBlobNr blobNr) {
  return RunWrite([&] { return DoBlobDelete(fieldNo, blobNr); });
}

TnxResult TnxServerBaseCursor::BlobFree(int32_t fieldNo, TnxBlobNr blobNr) {
  return RunWrite([&] { return DoBlobFree(fieldNo, blobNr); });
}

TnxResult TnxServerBaseCursor::BlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                        uint32_t length, TStream& stream, bool readOrigin) {
  return Run([&] { return DoBlobRead(fieldNo, blobNr, position, length, stream, readOrigin); });
}

TnxResult TnxServerBaseCursor::BlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                         uint32_t length, const void* data) {
  return RunWrite([&] { return DoBlobWrite(fieldNo, blobNr, position, length, data); });
}

TnxResult TnxServerBaseCursor::BlobTruncate(int32_t fieldNo, TnxBlobNr blobNr,
                                            uint32_t newLength) {
  return RunWrite([&] { return DoBlobTruncate(fieldNo, blobNr, newLength); });
}

TnxResult TnxServerBaseCursor::BlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                                             bool readOrigin) {
  length = 0;
  return Run([&] { return DoBlobGetLength(fieldNo, blobNr, length, readOrigin); });
}

TnxResult TnxServerBaseCursor::BlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) {
  cached = false;
  return Run([&] { return DoBlobIsCached(fieldNo, blobNr, cached); });
}

TnxResult TnxServerBaseCursor::TableStreamGetNames(TStringList& strings) {
  return Run([&] { return DoTableStreamGetNames(strings); });
}

TnxResult TnxServerBaseCursor::TableStreamWrite(std::string_view name, TStream& stream) {
  return RunWrite([&] { return DoTableStreamWrite(name, stream); });
}

TnxResult TnxServerBaseCursor::TableStreamRead(std::string_view name, TStream& stream) {
  return Run([&] { return DoTableStreamRead(name, stream); });
}

TnxResult TnxServerBaseCursor::TableStreamDelete(std::string_view name) {
  return RunWrite([&] { return DoTableStreamDelete(name); });
}

TnxResult TnxServerBaseCursor::TableIsLocked(uint8_t lockType, bool& isLocked) {
  isLocked = false;
  return Run([&] { return DoTableIsLocked(lockType, isLocked); });
}

TnxResult TnxServerBaseCursor::TableLockAcquire(uint8_t lockType) {
  return Run([&] { return DoTableLockAcquire(lockType); });
}

TnxResult TnxServerBaseCursor::TableLockRelease(uint8_t lockType, bool allLocks) {
  return Run([&] { return DoTableLockRelease(lockType, allLocks); });
}

TnxResult TnxServerBaseCursor::Clone(uint8_t openMode, TnxAbstractCursor*& cursor) {
  cursor = nullptr;
  return Run([&] { return DoClone(openMode, cursor, false); });
}

TnxResult TnxServerBaseCursor::ChangePassword(std::string_view newPassword) {
  return RunWrite([&] { return DoChangePassword(newPassword); });
}

TnxResult TnxServerBaseCursor::GetRecordCount(uint32_t& count, bool useIndexCount) {
  count = 0;
  // Mode 4 is the fixed choice of this short form; GetRecordCountEx with mode 4 makes the same
  // worker call.
  return Run([&] { return DoGetRecordCount(4, count, useIndexCount); });
}

TnxResult TnxServerBaseCursor::GetRecordCountEx(uint8_t mode, uint32_t& count,
                                                bool useIndexCount) {
  count = 0;
  return Run([&] { return DoGetRecordCount(mode, count, useIndexCount); });
}

TnxResult TnxServerBaseCursor::GetRecordCountAsync(TnxAbstractTaskInfo*& taskInfo) {
  return GetRecordCountAsyncEx(4, taskInfo);
}

// The mode is ignored and no task is started. The null pointer tells the caller that there is
// nothing to wait for or free.
TnxResult TnxServerBaseCursor::GetRecordCountAsyncEx(uint8_t, TnxAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return DBIERR_NOTSUPPORTED;
}

// ------------------------------------------------------------ default workers

TnxResult TnxServerBaseCursor::GetRootTableName(std::string& name) {
  name.clear();
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::RenameField(int32_t, std::string_view) {
  return DBIERR_NOTSUPPORTED;
}
// While this default is in force, GetRecNo, SetRecNo and GetAutoIncValue fail before their workers
// are reached.
TnxResult TnxServerBaseCursor::AcquireTransactionLock(bool, bool) { return DBIERR_NOTSUPPORTED; }
// Without a current transaction there is nothing to object to and the answer is 0. Otherwise an
// error recorded for the commit is returned, so further writes can be turned down early.
TnxResult TnxServerBaseCursor::CheckWriteAllowed() {
  TnxServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  return transaction ? transaction->GetCommitError() : 0;
}
// This and the plain workers below only answer DBIERR_NOTSUPPORTED. A cursor class that offers an
// operation supplies its own worker, and the public wrapper stays the same.
TnxResult TnxServerBaseCursor::DoSetToBegin() { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoSetToCursor(TnxAbstractCursor*) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoSetToEnd() { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoFindRecord(TnxBaseFilterEngine*, TnxBaseFilterEngine*, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoGetBookmark(void*, int32_t) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoCompareBookmarks(const void*, const void*, int32_t, int32_t&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoSetToBookmark(const void*, int32_t) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoBookmarkToVariant(const void*, int32_t, Variant&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoGetRecNo(int32_t&, uint8_t) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoSetRecNo(int32_t, uint8_t) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoRecordGet(int32_t, void*) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoRecordGetNext(int32_t, void*) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoRecordGetPrior(int32_t, void*) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoRecordInsert(int32_t, uint8_t, void*) {
  // A read-only cursor gives its read-only reason first, so the caller learns why writing is
  // refused even where inserts are not supported. Modify and delete below follow the same rule.
  return FReadOnly ? FReadOnlyCode : DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoRecordModify(void*, bool) {
  return FReadOnly ? FReadOnlyCode : DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoRecordDelete() {
  return FReadOnly ? FReadOnlyCode : DBIERR_NOTSUPPORTED;
}
// For cursors that have no use for the buffer: overriding DoRecordDelete is then enough to serve
// RecordDelete.
TnxResult TnxServerBaseCursor::DoRecordDeleteInto(void*) { return DoRecordDelete(); }
TnxResult TnxServerBaseCursor::DoRecordIsLocked(int32_t, bool&) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoRecordRelLock(bool) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoGetAutoIncValue(uint32_t&) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoSetAutoIncValue(uint32_t) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::SetAutoIncValueUnlocked(uint32_t) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoSwitchToIndex(std::optional<std::string_view>, int32_t, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoGetIndexID(int32_t&) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoSetToKey(uint8_t, int32_t, int32_t, const void*, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoRecordGetForKey(int32_t, int32_t, bool, bool, void*,
                                                 const void*, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoRangeReset() { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoRangeSet(int32_t, int32_t, bool, const void*, bool, int32_t,
                                          int32_t, bool, const void*, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoCompareKeys(const void*, const void*, bool, bool, int32_t,
                                             int32_t, int32_t&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoRecordGetBatch(int32_t, TnxRecordGetBatchExOptions, TStream&,
                                                int32_t, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoRecordInsertBatch(TStream&) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoCopyRecords(TnxAbstractCursor*, uint8_t, int32_t, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoDeleteRecords() { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoBlobCreate(int32_t, TnxBlobNr&) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoBlobCreateFile(int32_t, std::string_view, TnxBlobNr&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoBlobCreateLink(int32_t, TnxBlobNr, std::string_view,
                                                TnxBlobNr&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoBlobGetLinkInfo(int32_t, TnxBlobNr, std::string& tableName,
                                                 TnxBlobNr& linkedBlobNr) {
  // Both outputs are cleared although the call fails, so nothing from an earlier lookup is left in
  // them.
  tableName.clear();
  linkedBlobNr = 0;
  return DBIERR_NOTSUPPORTED;
}
// Throws on a failed lookup instead of returning a code, so with the default worker it throws each
// time. An empty table name is the sign for a blob that is not a link. The blob number comes last
// here but second in the worker.
bool TnxServerBaseCursor::BlobGetLinkInfo(int32_t fieldNo, std::string& tableName,
                                          TnxBlobNr& linkedBlobNr, TnxBlobNr blobNr) {
  if (const TnxResult code = DoBlobGetLinkInfo(fieldNo, blobNr, tableName, linkedBlobNr))
    throw EnxServerException::CreateByCode(code);
  return !tableName.empty();
}
TnxResult TnxServerBaseCursor::DoBlobDelete(int32_t, TnxBlobNr) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoBlobFree(int32_t, TnxBlobNr) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoBlobRead(int32_t, TnxBlobNr, uint32_t, uint32_t, TStream&,
                                          bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoBlobWrite(int32_t, TnxBlobNr, uint32_t, uint32_t, const void*) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoBlobTruncate(int32_t, TnxBlobNr, uint32_t) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoBlobGetLength(int32_t, TnxBlobNr, uint32_t&, bool) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoBlobIsCached(int32_t, TnxBlobNr, bool&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::BlobCopyFrom(TnxServerBaseCursor&, int32_t, TnxBlobNr, int32_t,
                                            int32_t, TnxBlobNr& newBlobNr) {
  // A caller that overlooks the error code gets blob number 0 and not a leftover value.
  newBlobNr = 0;
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoTableStreamGetNames(TStringList&) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoTableStreamWrite(std::string_view, TStream&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoTableStreamRead(std::string_view, TStream&) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoTableStreamDelete(std::string_view) {
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoTableIsLocked(uint8_t, bool&) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoTableLockAcquire(uint8_t) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoTableLockRelease(uint8_t, bool) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::DoClone(uint8_t, TnxAbstractCursor*& cursor, bool) {
  // Cleared here as well because the worker can be called without Clone, which does its own
  // clearing.
  cursor = nullptr;
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoChangePassword(std::string_view) { return DBIERR_NOTSUPPORTED; }
TnxResult TnxServerBaseCursor::GetTablePassword(std::string& password) {
  password.clear();
  return DBIERR_NOTSUPPORTED;
}
TnxResult TnxServerBaseCursor::DoGetRecordCount(uint8_t, uint32_t&, bool) {
  return DBIERR_NOTSUPPORTED;
}

// ------------------------------------------------------------ mapper view

TnxBaseTableDescriptor& TnxServerBaseCursor::TMapperCursor::GetTableDescriptor() {
  // The mapper wants a reference, which cannot be null, so a cursor without a table descriptor has
  // to be reported by an exception.
  TnxBaseTableDescriptor* table = FCursor.GetTableDescriptor();
  if (!table) throw EnxBaseException::CreateByCode(DBIERR_INVALIDHNDL);
  return *table;
}

TnxResult TnxServerBaseCursor::TMapperCursor::DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr,
                                                              int64_t& length) {
  // The worker writes 32 bits and the mapper expects 64, hence the local variable. Starting from 0
  // gives length a defined value even if the worker fails without writing one.
  uint32_t value = 0;
  const TnxResult result = FCursor.DoBlobGetLength(fieldNo, blobNr, value, false);
  length = value;
  return result;
}

TnxResult TnxServerBaseCursor::TMapperCursor::DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr,
                                                         int64_t position, int64_t length,
                                                         TStream& stream) {
  // The worker takes 32-bit values, so larger ones are refused instead of cut. Position 4294967295
  // passes; 4294967296 would turn into 0 in the cast and read from the start of the blob.
  if (position < 0 || length < 0 || position > UINT32_MAX || length > UINT32_MAX)
    return DBIERR_INVALIDPARAM;
  return FCursor.DoBlobRead(fieldNo, blobNr, uint32_t(position), uint32_t(length), stream, false);
}

TnxResult TnxServerBaseCursor::TMapperCursor::DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) {
  // Calls the worker directly and not the public BlobCreate, so RunWrite is not involved and an
  // exception goes straight to the mapper's caller. The other methods of this class do likewise.
  return FCursor.DoBlobCreate(fieldNo, blobNr);
}

TnxResult TnxServerBaseCursor::TMapperCursor::DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr,
                                                          int64_t position, int64_t length,
                                                          const void* data) {
  // The same limits as for reading. Here a cut position would overwrite data at the wrong place.
  if (position < 0 || length < 0 || position > UINT32_MAX || length > UINT32_MAX)
    return DBIERR_INVALIDPARAM;
  return FCursor.DoBlobWrite(fieldNo, blobNr, uint32_t(position), uint32_t(length), data);
}

TnxResult TnxServerBaseCursor::TMapperCursor::DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr) {
  return FCursor.DoBlobDelete(fieldNo, blobNr);
}

TnxResult TnxServerBaseCursor::TMapperCursor::BlobCopyFrom(InxFieldMapperCursor& source,
                                                           int32_t sourceFieldNo,
                                                           TnxBlobNr sourceBlobNr,
                                                           int32_t targetFieldNo, int32_t mode,
                                                           TnxBlobNr& newBlobNr) {
  newBlobNr = 0;
  // The copy needs the server cursor behind the source, which only another TMapperCursor can give.
  // Another kind of mapper cursor is refused and newBlobNr stays 0.
  auto* other = dynamic_cast<TMapperCursor*>(&source);
  if (!other) return DBIERR_INVALIDHNDL;
  return FCursor.BlobCopyFrom(other->Cursor(), sourceFieldNo, sourceBlobNr, targetFieldNo, mode,
                              newBlobNr);
}

TnxResult TnxServerBaseCursor::TMapperCursor::DoGetAutoIncValue(uint32_t& value) {
  // Skips ReadBracketed, which the public GetAutoIncValue uses, so read access is neither taken
  // nor released here.
  return FCursor.DoGetAutoIncValue(value);
}

TnxResult TnxServerBaseCursor::TMapperCursor::SetAutoIncValueUnlocked(uint32_t value) {
  return FCursor.SetAutoIncValueUnlocked(value);
}

// ------------------------------------------------------------ key fields

TnxBaseKeyEngine& TnxKeyFieldsSource::Engine() const {
  // The engine is looked up on each call and not kept. A key filter that holds this source
  // therefore follows the cursor when another index becomes active.
  TnxBaseKeyEngine* engine = FCursor.ActiveKeyEngine();
  // Without an active index there are no key fields to read. The exception reaches whoever
  // evaluates or creates the key filter.
  if (!engine) throw EnxBaseException::CreateByCode(DBIERR_NOASSOCINDEX);
  return *engine;
}

bool TnxKeyFieldsSource::GetFieldDataInfo(int32_t fieldIndex, const void* record,
                                          uint16_t& fieldType, uint16_t& units, bool& isNull,
                                          const uint8_t*& data) {
  // The field index counts within the key, and the record pointer is handed to the key engine as
  // it is. The methods below forward in the same way and so also throw when no index is active.
  return Engine().GetFieldDataInfo(fieldIndex, record, fieldType, units, isNull, data);
}
void TnxKeyFieldsSource::GetFieldValue(const void* record, int32_t fieldIndex, Variant& value) {
  Engine().GetFieldValue(record, fieldIndex, value);
}
bool TnxKeyFieldsSource::CanReadBlobs() { return Engine().CanReadBlobs(); }
// A name is resolved by the engine active at this moment, so the index found belongs to that key.
int32_t TnxKeyFieldsSource::GetFieldIndexByName(std::string_view name) {
  return Engine().GetFieldIndexByName(name);
}
int32_t TnxKeyFieldsSource::FieldCount() { return Engine().FieldCount(); }
InxFieldInfo* TnxKeyFieldsSource::GetFieldInterface(int32_t fieldIndex) {
  return Engine().GetFieldInterface(fieldIndex);
}
TnxObject* TnxKeyFieldsSource::GetCursor() { return Engine().GetCursor(); }
int32_t TnxKeyFieldsSource::GetDataOffset() { return Engine().GetDataOffset(); }

}  // namespace nx
