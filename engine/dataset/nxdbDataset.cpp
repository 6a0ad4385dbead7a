/*
 * Joins the platform's dataset class to an engine cursor: the inherited class runs the states and
 * the ring of record buffers, and the overrides here answer it with engine calls. Opening goes
 * from the cursor component to the engine cursor, the field converters and the buffer layout, and
 * closing gives them back even when a step raises. A record buffer holds the engine's record
 * image, the bookmark, the calculated fields and a small trailer, in that order, and field access
 * converts values to and from the image. FReadsSuppressed, FReadKept and FInsertPositioning are
 * shared by reading, positioning and posting, and let these leave out engine calls. FFlipOrder
 * reverses the dataset's direction, so code that moves the cursor has to take it into account.
 */
#include "nxdbDataset.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <unordered_map>

#include "DBCommon.h"
#include "IcuCodePages.h"

#include "nxdbBlobStreams.h"
#include "nxdbMemoField.h"

#include "nxllBdeStrings.h"
#include "nxllComponent.h"
#include "nxllConvertException.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDefaultValueEngine.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsdFilterEngineSimpleExpression.h"
#include "nxsdValidationEngine.h"

namespace nx {

namespace {

// The trailer is the last part of a record buffer. Its bytes 0 to 3 are cleared with each new
// record, and byte 4, at kFlagAt, holds the bookmark flag.
constexpr int32_t kTrailerSize = 5;
constexpr int32_t kFlagAt = 4;

// The codes a delete of a record that is already gone may answer.
bool IsNavigationCode(TnxErrorCode code) noexcept { return (code >> 8) == 0x22; }

bool SameAlias(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

// dsSetKey counts too, although no record is being changed in it.
bool IsEditState(TDataSetState state) noexcept {
  return state == dsEdit || state == dsInsert || state == dsSetKey;
}

// The engine's callback carries a 32-bit value: datasets are named to it by
// a number that is never reused while the process runs.
class TCallbackDatasets {
public:
  static TCallbackDatasets& Instance() {
    static TCallbackDatasets instance;
    return instance;
  }
  // The counter is raised before use, so the first dataset gets 1 and 0 is not handed out.
  // Removing a dataset does not lower the counter.
  int32_t Add(TnxDataset* dataset) {
    std::lock_guard lock(FLock);
    const int32_t id = ++FLastId;
    FDatasets.emplace(id, dataset);
    return id;
  }
  void Remove(int32_t id) noexcept {
    std::lock_guard lock(FLock);
    FDatasets.erase(id);
  }
  // Answers nullptr for a number already removed. FilterRecordCallback then accepts the record.
  TnxDataset* Find(int32_t id) {
    std::lock_guard lock(FLock);
    const auto it = FDatasets.find(id);
    return it == FDatasets.end() ? nullptr : it->second;
  }

private:
  std::mutex FLock;
  int32_t FLastId = 0;
  std::unordered_map<int32_t, TnxDataset*> FDatasets;
};

// Runs a search with the filters active and turns them off again, also
// when the search raises (its failure is then the one passed on).
class TFiltersOnGuard {
public:
  // A null FDataset means that the filters were on already. The guard then must not turn them off
  // at the end.
  TFiltersOnGuard(TnxDataset& dataset, bool needed) : FDataset(needed ? &dataset : nullptr) {
    if (FDataset) FDataset->ActivateFilters();
  }
  // A destructor is noexcept by default, and a raise from it would end the process. This one may
  // raise, so that a failed deactivation is reported after a successful search.
  ~TFiltersOnGuard() noexcept(false) {
    if (!FDataset) return;
    // Compares with the count taken at construction, not with 0. A guard made while another
    // exception unwinds sees 1 and 1 on a normal exit and may still raise, whereas 0 and then 1
    // means that the search itself failed.
    if (std::uncaught_exceptions() == FUncaught) {
      FDataset->DeactivateFilters();
      return;
    }
    try {
      FDataset->DeactivateFilters();
    } catch (...) {
    }
  }
  TFiltersOnGuard(const TFiltersOnGuard&) = delete;
  TFiltersOnGuard& operator=(const TFiltersOnGuard&) = delete;

private:
  TnxDataset* FDataset;
  int FUncaught = std::uncaught_exceptions();
};

}  // namespace

// ---------------------------------------------------------------- the pool

uint8_t* TnxRecordBufferPool::Take() {
  // A new chunk is made only when no block is free. FFree holds plain pointers into chunks that
  // FChunks owns, so the blocks live until the pool goes.
  if (FFree.empty()) {
    auto chunk = std::make_unique<uint8_t[]>(FBlockSize * kChunkBlocks);
    // Filled from the last block down to block 0, because Take works from the back of the list.
    // The blocks of a fresh chunk therefore leave in rising address order.
    for (size_t i = kChunkBlocks; i-- > 0;) FFree.push_back(chunk.get() + i * FBlockSize);
    FChunks.push_back(std::move(chunk));
  }
  uint8_t* block = FFree.back();
  FFree.pop_back();
  return block;
}

// A range test against each chunk. FreeRecordBuffer needs it to tell this pool's blocks from those
// of a retired pool, whose size differs.
bool TnxRecordBufferPool::Owns(const uint8_t* block) const noexcept {
  for (const auto& chunk : FChunks)
    if (block >= chunk.get() && block < chunk.get() + FBlockSize * kChunkBlocks) return true;
  return false;
}

// ------------------------------------------------------------- the dataset

TnxDataset::TnxDataset() : FCursor(nxCreateComponent<TnxCursor>(*this)) {
  FCallbackId = TCallbackDatasets::Instance().Add(this);
  ResolveSessionAndDatabase();
}

// The close has to happen here, because virtual calls made from the base destructor no longer
// reach this class's overrides. The callback number is removed after the close, since an open
// engine cursor may still call back with it, and FCursor goes last because closing uses it.
TnxDataset::~TnxDataset() {
  DetachBlobStreams();
  try {
    Close();
  } catch (...) {
    // The cursor and the buffers are freed on every way out of Close.
  }
  TCallbackDatasets::Instance().Remove(FCallbackId);
  FCursor.reset();
}

// The version with four decimals and the build text: the components'.
std::string TnxDataset::Version() { return nxVersionText(); }

// The cursor component's name follows the dataset's, so "Orders" gives "Orders_Cursor". It is
// built from Name() after the base has taken the value.
void TnxDataset::SetName(std::string_view value) {
  TDataSet::SetName(value);
  FCursor->SetName(Name() + "_Cursor");
}

// ---- session, database, alias

TnxBaseSession* TnxDataset::Session() const {
  // The session of the attached database wins over FSession, which counts only when there is no
  // database or the database has no session.
  if (TnxDatabase* database = FCursor->Database(); database && database->Session())
    return database->Session();
  return FSession;
}

// Fills only what is still unset, so it can run in the constructor and again in Loaded. With an
// alias set, no default database is attached, and the lookup waits for ResolveDatabase.
void TnxDataset::ResolveSessionAndDatabase() {
  if (!FSession) FSession = TnxBaseSession::GetThreadDefaultSession();
  FCursor->SetWatchedSession(FSession);
  if (FAliasName.empty() && FSession && !FCursor->Database())
    FCursor->SetDatabase(FSession->GetDefaultDatabase());
}

// Turns the alias into a database. Without an alias or a session the cursor's database stays as it
// is, and a database that already answers to the alias is kept.
void TnxDataset::ResolveDatabase() {
  TnxBaseSession* session = Session();
  if (FAliasName.empty() || !session) return;
  TnxDatabase* database = FCursor->Database();
  if (database && SameAlias(database->AliasName(), FAliasName)) return;
  FCursor->SetDatabase(session->GetDatabaseForAlias(FAliasName, true));
}

// More than a plain getter: with an alias set it may attach another database to the cursor.
// Session() reads the cursor's database without resolving it.
TnxDatabase* TnxDataset::Database() {
  ResolveDatabase();
  return FCursor->Database();
}

void TnxDataset::SetDatabase(TnxDatabase* database) {
  if (database == FCursor->Database()) return;
  // Checked after the comparison above, so assigning the current database again is allowed while
  // the dataset is open.
  CheckInactive();
  if (database) {
    // The session follows the database so that the two agree. A database without a session leaves
    // FSession unchanged.
    if (database->Session()) FSession = database->Session();
    FCursor->SetWatchedSession(FSession);
    // Only an implicit database leaves its alias here. For an explicit one the alias is emptied,
    // since ResolveDatabase would otherwise look the alias up and could replace the assigned
    // database.
    FAliasName = database->Implicit() ? database->AliasName() : std::string();
  } else {
    FAliasName.clear();
  }
  FCursor->SetDatabase(database);
}

void TnxDataset::SetAliasName(std::string_view value) {
  const std::string alias(Trim(value));
  // The same alias is only stored again, without a check, so this also works on an open dataset.
  if (SameAlias(alias, FAliasName)) {
    FAliasName = alias;
    return;
  }
  CheckInactive();
  FAliasName = alias;
  // Dropping the database makes the next call of Database() look the new alias up. An empty alias
  // keeps the database that is attached.
  if (!FAliasName.empty()) FCursor->SetDatabase(nullptr);
  DataEvent(dePropertyChange, 0);
}

void TnxDataset::SetSession(TnxBaseSession* session) {
  TnxDatabase* database = FCursor->Database();
  // Choosing the session the database already belongs to changes nothing for an open cursor, so it
  // needs no closed dataset.
  if (database && session == database->Session()) {
    FSession = session;
    FCursor->SetWatchedSession(session);
    return;
  }
  CheckInactive();
  FSession = session;
  FCursor->SetWatchedSession(session);
  if (!FAliasName.empty()) return;
  TnxDatabase* next = session ? session->GetDefaultDatabase() : nullptr;
  FCursor->SetDatabase(next);
  // An implicit default database also gives the dataset its alias, as in SetDatabase.
  if (next && next->Implicit()) FAliasName = next->AliasName();
}

void TnxDataset::SessionDestroyed(TnxBaseSession* session) {
  // Told while the session goes: nothing may escape, and the close gives
  // everything back even when it raises.
  DetachBlobStreams();
  try {
    Close();
  } catch (...) {
  }
  if (FSession == session) FSession = nullptr;
  FCursor->SetDatabase(nullptr);
}

// ---- timeouts and options

void TnxDataset::SetTimeout(int32_t value) {
  if (value == FTimeout) return;
  FTimeout = value;
  TimeoutChanged();
}

// A negative FTimeout means that the value is inherited: from the database, without one from the
// session, and at last from the constant. 0 counts as the dataset's own value and is not
// inherited.
int32_t TnxDataset::GetEffectiveTimeout() const {
  if (FTimeout >= 0) return FTimeout;
  if (TnxDatabase* database = FCursor->Database()) return database->GetEffectiveTimeout();
  if (TnxBaseSession* session = Session()) return session->GetEffectiveTimeout();
  return nxDefaultComponentTimeout;
}

void TnxDataset::TimeoutChanged() {
  if (FEngineCursor) FEngineCursor->SetTimeout(GetEffectiveTimeout());
}

void TnxDataset::SetOptions(TnxDataSetOptions value) {
  // The exclusive or leaves the bits that differ: 0101 against 0110 gives 0011. Setting an option
  // to the value it has therefore passes both checks.
  const TnxDataSetOptions changed = value ^ FOptions;
  // InternalEdit chooses between a write lock and no lock by this option, and posting and
  // cancelling read it again to interpret the engine's answer. It must not change between them.
  if ((changed & dsoOptimisticLocks) && IsEditState(State())) RaiseRes(rsnxInEditMode);
  // CreateFields reads this option during the open, so a change needs a closed dataset.
  if (changed & dsoAddKeyAsVariantField) CheckInactive();
  FOptions = value;
}

void TnxDataset::SetFlipOrder(bool value) {
  if (value == FFlipOrder) return;
  if (State() == dsInactive || State() == dsOpening) {
    FFlipOrder = value;
    return;
  }
  CheckBrowseMode();
  // The cursor is put on the active record while the old order still holds. Only then does the
  // flag turn, and Resync rebuilds the ring around that record in the new order.
  UpdateCursorPos();
  FFlipOrder = value;
  Resync(0);
}

// ---- raisers

void TnxDataset::RaiseCode(TnxErrorCode code) {
  throw EnxDatabaseError::CreateWithCode(this, code);
}

void TnxDataset::RaiseRes(std::string_view text) {
  throw EnxDatabaseError::CreateWithMessage(this, text);
}

void TnxDataset::RaiseFieldCode(const TField& field, TnxErrorCode code) {
  const TnxFieldNamedComponent name(field);
  throw EnxDatabaseError::CreateWithCode(&name, code);
}

// ---- opening and closing

void TnxDataset::SetActive(bool value) {
  // The destructor runs on each way out, also when opening or closing raises, so FActiveRuntime
  // ends up showing the state really reached and not the one asked for.
  struct TMirror {
    TnxDataset& Self;
    ~TMirror() { Self.FActiveRuntime = Self.Active(); }
  } mirror{*this};
  if (value || !Active()) {
    TDataSet::SetActive(value);
    return;
  }
  // A cancel that fails does not keep the engine cursor: the dataset
  // closes and the failure passes on.
  std::exception_ptr failure;
  try {
    Cancel();
  } catch (...) {
    failure = std::current_exception();
    // The cancel has failed, so the edit state is left by force before the base closes.
    SetState(dsBrowse);
  }
  TDataSet::SetActive(false);
  if (failure) std::rethrow_exception(failure);
}

void TnxDataset::SetActiveRuntime(bool value) {
  FActiveRuntime = value;
  SetActive(value);
}

// Session and database are resolved once more, since the loaded properties may have changed what
// the constructor found. The base may have opened the dataset already, so the runtime flag is
// applied only when it is still closed.
void TnxDataset::Loaded() {
  TDataSet::Loaded();
  ResolveSessionAndDatabase();
  if (!Active()) SetActive(FActiveRuntime);
}

void TnxDataset::CloseFromCursorComponent() {
  // The cursor goes whatever streams are open.
  DetachBlobStreams();
  SetActive(false);
}

void TnxDataset::OpenCursor(bool infoQuery) {
  FCursor->Open();
  // Without an engine cursor nothing else closes the cursor component.
  try {
    FEngineCursor = OpenEngineCursor();
  } catch (...) {
    try {
      FCursor->CloseByDataset();
    } catch (...) {
    }
    throw;
  }
  // No engine cursor and no exception means there is nothing to open. The cursor component is
  // closed again and the method returns without an error.
  if (!FEngineCursor) {
    FCursor->CloseByDataset();
    return;
  }
  // Needed before the definitions and before the base's open, because it sets FFieldsDescriptor,
  // which InternalInitFieldDefs and InternalOpen read.
  PrepareFieldConverters();
  if (infoQuery) {
    // Only the definitions were wanted: the cursor goes again.
    InternalInitFieldDefs();
    FreeFieldConverters();
    CloseEngineCursor();
    FCursor->CloseByDataset();
    return;
  }
  TDataSet::OpenCursor(false);
}

// Everything the open took is given back, also when a step raises; the
// first failure is passed on.
void TnxDataset::CloseCursor() {
  std::exception_ptr failure;
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before FPool.reset(), because FreeRecordBuffer asks the pool whether the block is
  // its own.
  FreeOldBuffer();
  FreeFieldConverters();
  CloseEngineCursor();
  FPool.reset();
  // Buffers of earlier layouts may have been in use until now. With the close done, their pools
  // can go as well.
  FRetiredPools.clear();
  try {
    FCursor->CloseByDataset();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// Everything that leans on the engine cursor is dropped before the cursor itself: the default and
// validation handlers were created with it, and the descriptor pointers came from it.
// FEngineCursor is therefore reset last.
void TnxDataset::CloseEngineCursor() {
  FDefaults.reset();
  FValidations.reset();
  FDictionary = nullptr;
  FTableDescriptor = nullptr;
  FFieldsDescriptor = nullptr;
  FHasRecRev = false;
  DetachBlobStreams();
  // The filters, the block and an unflushed batch go with the cursor.
  ClearFilterHandles();
  EndBlockRead();
  DiscardBatch();
  DropLocateCursor();
  FEngineCursor.reset();
}

void TnxDataset::PrepareFieldConverters() {
  FreeFieldConverters();
  FDictionary = FEngineCursor->GetDataDictionary();
  FTableDescriptor = FEngineCursor->GetTableDescriptor();
  FFieldsDescriptor = &FTableDescriptor->FieldsDescriptor();
  TnxFieldsDescriptor& fields = *FFieldsDescriptor;
  // One slot more than there are fields, so that a 1-based FieldNo indexes the arrays directly.
  // With 3 fields there are 4 slots, descriptor field 0 uses slot 1, and slot 0 stays empty.
  const auto slots = static_cast<size_t>(fields.GetFieldCount()) + 1;
  FToPlatform.assign(slots, {});
  FToEngine.assign(slots, {});
  FFieldOffsets.assign(slots, 0);
  FMappers.clear();
  // The slots hold unique pointers, which cannot be copied from a fill value as assign does above.
  // Clearing and resizing gives empty ones.
  FMappers.resize(slots);
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    TnxFieldDescriptor& field = fields.Field(i);
    const auto no = static_cast<size_t>(i) + 1;
    // The returned object is the receiver the two converters point to, so it is kept as long as
    // they are. It is null for a field without converters and for a class that needs no state.
    FMappers[no] = TnxBaseVclFieldMapper::CreateFieldConverters(field, FToPlatform[no],
                                                                FToEngine[no]);
    FFieldOffsets[no] = field.fdOffset();
  }
  int32_t recRev = -1;
  // Only the answer is kept, not the position: InternalEdit refuses optimistic locking for a table
  // without such a field.
  FHasRecRev = fields.FindRecRevField(recRev);
  FDefaults = TnxDefaultValueHandler::CreateIfNeeded(fields, 1, FEngineCursor.get());
  FValidations = TnxValidationsHandler::CreateIfNeeded(fields, 1, FEngineCursor.get());
}

// The converters are cleared before FMappers, because their Data may point into a mapper. Calling
// this on empty arrays does no harm, and PrepareFieldConverters starts with it.
void TnxDataset::FreeFieldConverters() noexcept {
  FDefaults.reset();
  FValidations.reset();
  FToPlatform.clear();
  FToEngine.clear();
  FFieldOffsets.clear();
  FMappers.clear();
}

// The order matters: the buffer layout needs the record length, the bookmark size and the size of
// the calculated fields, and the last is known only once the fields exist and are bound. Buffers
// come after the layout, and the first positioning after the master range.
void TnxDataset::InternalOpen() {
  FRecordLength = FFieldsDescriptor->GetRecordLength();
  CalcBookmarkSize();
  InternalInitFieldDefs();
  if (FieldCount() == 0) CreateFields();
  BindFields(true);
  CalcBufferLayout();
  AllocKeyBuffers();
  ApplyMasterRange();
  // A pending block read reads its first block after the open.
  if (FBlockReadRequest > 0) FReadsSuppressed = true;
  InternalFirst();
  SetTextFilter(Filter(), FilterOptions());
  if (OnFilterRecord()) SetCallbackFilter(true);
  if (FFilterTimeout != 500)
    CheckCode(FEngineCursor->SetFilterTimeout(static_cast<int32_t>(FFilterTimeout)));
  // Adding a filter does not turn it on. The handles are installed even while Filtered is false,
  // because FindRecord switches them on for a single search.
  if (Filtered()) ActivateFilters();
}

void TnxDataset::InternalClose() { FreeKeyBuffers(); }

void TnxDataset::DoAfterOpen() {
  // Ends the suppression that InternalOpen may have set for a pending block read, unless the
  // dataset is write-only. This must precede ApplyPendingBlockRead, which is to read its first
  // block.
  FReadsSuppressed = WriteOnly;
  ApplyPendingBlockRead();
  TDataSet::DoAfterOpen();
}

// The size depends on the active index. Without indices, or when the cursor cannot name its index,
// a bookmark is just the header. Bookmarks of another size are refused later, so the size must be
// known before any is stored.
void TnxDataset::CalcBookmarkSize() {
  int32_t indexNo = -1;
  if (FTableDescriptor->IndicesDescriptor() && FEngineCursor->GetIndexID(indexNo) != 0)
    indexNo = -1;
  SetBookmarkSize(indexNo < 0 ? nxBookmarkHeaderSize
                              : FTableDescriptor->GetBookmarkSize(indexNo));
}

void TnxDataset::CalcBufferLayout() {
  // For example, a record of 100 bytes, a bookmark of 24 and calculated fields of 10 put the
  // bookmark at 100, the calculated fields at 124 and the trailer at 134, in a block of 139 bytes.
  FBookmarkOffset = FRecordLength;
  FCalcOffset = FBookmarkOffset + BookmarkSize();
  FTrailerOffset = FCalcOffset + CalcFieldsSize();
  const auto size = static_cast<size_t>(FTrailerOffset + kTrailerSize);
  if (FPool && FPool->BlockSize() == size) return;
  // Buffers of the old layout may still be in use, so their pool is set aside until CloseCursor
  // and not destroyed here.
  if (FPool) FRetiredPools.push_back(std::move(FPool));
  FPool = std::make_unique<TnxRecordBufferPool>(size);
}

TRecordBuffer TnxDataset::AllocRecordBuffer() {
  uint8_t* buffer = FPool->Take();
  // A block taken from the free list still holds its last record, so it is cleared before use.
  std::memset(buffer, 0, FPool->BlockSize());
  return buffer;
}

void TnxDataset::FreeRecordBuffer(TRecordBuffer& buffer) {
  // A buffer of a retired layout goes with its pool.
  if (buffer && FPool && FPool->Owns(buffer)) FPool->Give(buffer);
  buffer = nullptr;
}

void TnxDataset::FreeOldBuffer() noexcept {
  if (FOldBuffer) FreeRecordBuffer(FOldBuffer);
}

// ---- field definitions and fields

void TnxDataset::InternalInitFieldDefs() {
  FieldDefs().Clear();
  TnxFieldsDescriptor& fields = *FFieldsDescriptor;
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    TnxFieldDescriptor& field = fields.Field(i);
    TFieldType dataType = ftUnknown;
    int32_t size = 0;
    TFieldAttributes attributes = 0;
    TnxBaseVclFieldMapper::GetFieldInfo(field, dataType, size, attributes);
    // A type without a platform representation gets no definition, but the numbering still follows
    // the engine's fields. If the second of three is left out, the others have FieldNo 1 and 3,
    // which match their converter slots.
    if (dataType == ftUnknown) continue;
    TFieldDef& def = FieldDefs().AddFieldDef();
    def.Name = field.Name();
    def.DataType = dataType;
    def.Size = size;
    def.FieldNo = i + 1;
    def.Attributes = attributes;
    def.Required = HasFieldAttr(attributes, faRequired);
    SetFieldDefExtras(def, field);
  }
}

void TnxDataset::SetFieldDefExtras(TFieldDef& def, TnxFieldDescriptor& field) {
  switch (field.FieldType()) {
    case nxtRecRev:
      def.InternalCalcField = true;
      break;
    case nxtBCD:
    case nxtFmtBCD:
      def.Precision = field.fdUnits();
      // Replaces the Size that GetFieldInfo gave with the field's own decimals. A field of 12
      // units and 2 decimals gets Precision 12 and Size 2.
      def.Size = field.fdDecPl();
      break;
    default:
      break;
  }
}

void TnxDataset::CreateFields() {
  TDataSet::CreateFields();
  // InternalOpen calls CreateFields only when the dataset has no fields yet, so the option adds
  // nothing to a dataset whose fields were defined beforehand.
  if (FOptions & dsoAddKeyAsVariantField) AddField(std::make_unique<TnxKeyAsVariantField>());
}

void TnxDataset::BindFields(bool binding) {
  // The base comes first, because BindConverters finds the mappers by the fields' numbers.
  TDataSet::BindFields(binding);
  if (binding) BindConverters();
  BindBlobFields(binding);
}

void TnxDataset::BindConverters() {
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TField& field = Fields(i);
    const auto no = static_cast<size_t>(field.FieldNo());
    // Calculated fields have no positive number and some types have no mapper, so both are passed
    // over. String mappers keep the address of the field's Transliterate flag, so a later change
    // works without binding again.
    if (field.FieldNo() > 0 && no < FMappers.size() && FMappers[no])
      FMappers[no]->BindField(field);
  }
}

// ---- reading records

bool TnxDataset::DoServerFilterTimeout() {
  bool cancel = false;
  if (OnServerFilterTimeout) OnServerFilterTimeout(*this, cancel);
  return cancel;
}

// The step is in the engine cursor's own direction: 1 is next, -1 is prior and 0 rereads the
// current record. GetRecord has already applied FFlipOrder.
TnxResult TnxDataset::ReadStep(int32_t step, TRecordBuffer buffer, TnxResult& bookmarkCode) {
  bookmarkCode = 0;
  // The bookmark comes with the record, in the same engine call.
  const auto read = [&] {
    // Sealed only when it is handed on (SealedBookmark).
    return FEngineCursor->RecordGetWithUnsealedBookmark(step, nxltNoLock, buffer,
                                                        buffer + FBookmarkOffset, BookmarkSize(),
                                                        bookmarkCode);
  };
  // With reads suppressed the cursor looks like an empty table: a step answers the end it was
  // heading for, and the current record answers DBIERR_BOF.
  if (step == 0) return FReadsSuppressed ? DBIERR_BOF : read();
  if (FReadsSuppressed) return step > 0 ? DBIERR_EOF : DBIERR_BOF;
  return RepeatOnFilterTimeout(read);
}

TGetResult TnxDataset::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  TnxResult code = 0;
  TnxResult bookmarkCode = 0;
  // The read-back after an insert or a key search: the record and its
  // bookmark are there.
  if (const TRecordBuffer kept = std::exchange(FReadKept, nullptr);
      kept && mode == gmCurrent) {
    // Only the record image and the bookmark, the bytes before FCalcOffset, are taken over. The
    // calculated fields are worked out anew below. The kept pointer was cleared on the way in, so
    // it serves one read at most.
    if (kept != buffer) std::memcpy(buffer, kept, static_cast<size_t>(FCalcOffset));
    std::memset(TrailerOf(buffer), 0, kTrailerSize);
    GetCalcFields(buffer);
    return grOK;
  }
  switch (mode) {
    case gmNext:
      // In flipped order the next record is the engine's prior one. The engine then reports
      // DBIERR_BOF at the end of the dataset, which is turned back into grEOF below.
      code = ReadStep(FFlipOrder ? -1 : 1, buffer, bookmarkCode);
      break;
    case gmPrior:
      code = ReadStep(FFlipOrder ? 1 : -1, buffer, bookmarkCode);
      break;
    case gmCurrent:
      code = ReadStep(0, buffer, bookmarkCode);
      break;
  }
  switch (code) {
    case 0:
      std::memset(TrailerOf(buffer), 0, kTrailerSize);
      // The record may have been read while its bookmark failed. That raises even when doCheck is
      // false, since a buffer without a bookmark could not be returned to.
      CheckCode(bookmarkCode);
      GetCalcFields(buffer);
      return grOK;
    case DBIERR_BOF:
      return FFlipOrder ? grEOF : grBOF;
    case DBIERR_EOF:
      return FFlipOrder ? grBOF : grEOF;
    default:
      if (doCheck) RaiseCode(code);
      return grError;
  }
}

// Grants a single skip: Free turns into Skipped and answers true, and a second call answers false,
// so the caller positions as usual. DoPost sets the state back to Needed and learns there whether
// a skip took place.
bool TnxDataset::SkipInsertPositioning() noexcept {
  if (FInsertPositioning != TInsertPositioning::Free) return false;
  FInsertPositioning = TInsertPositioning::Skipped;
  return true;
}

void TnxDataset::InternalFirst() {
  // The kept record belongs to the position being left. Without this the next gmCurrent read would
  // return it instead of the record at the new position.
  FReadKept = nullptr;
  if (SkipInsertPositioning()) return;
  if (!FReadsSuppressed)
    CheckCode(FFlipOrder ? FEngineCursor->SetToEnd() : FEngineCursor->SetToBegin());
  ResetBlockRead();
}

void TnxDataset::InternalLast() {
  FReadKept = nullptr;
  if (SkipInsertPositioning()) return;
  if (FReadsSuppressed) return;
  CheckCode(FFlipOrder ? FEngineCursor->SetToBegin() : FEngineCursor->SetToEnd());
}

// ---- field values

TRecordBuffer TnxDataset::GetActiveRecordBuffer() {
  switch (State()) {
    case dsSetKey:
      return GetKeyRecordBuffer();
    case dsOldValue:
      return FOldBuffer;
    case dsFilter:
      return FFilterBuffer;
    case dsCalcFields:
      // While calculating, the record comes from the block read if one is running, then from
      // Lookup's buffer, and otherwise from the base.
      if (FBlockCalc) return BlockRecord();
      return FLookupBuffer ? FLookupBuffer : TDataSet::GetActiveRecordBuffer();
    case dsBlockRead:
      return IsEmpty() ? nullptr : BlockRecord();
    default:
      return TDataSet::GetActiveRecordBuffer();
  }
}

bool TnxDataset::GetFieldData(TField& field, void* buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record) return false;
  const int32_t no = field.FieldNo();
  // Positive numbers are engine fields, read from the record image through their converter. Others
  // live in the calculated area. False means null, and a null buffer asks only whether there is a
  // value.
  if (no > 0) {
    const auto slot = static_cast<size_t>(no);
    if (slot >= FToPlatform.size() || !FToPlatform[slot]) return false;
    if (FFieldsDescriptor->IsFieldNull(no - 1, record)) return false;
    if (buffer)
      if (const TnxErrorCode code = FToPlatform[slot](record + FFieldOffsets[slot], buffer))
        RaiseFieldCode(field, code);
    return true;
  }
  // The filter state is not listed, because FilterRecord supplies the engine's own record image,
  // which has no calculated area behind it.
  switch (State()) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
    case dsCalcFields:
    case dsBlockRead: {
      const uint8_t* calc = CalcArea(record) + field.Offset();
      // A calculated field is stored as one byte, whose lowest bit says that a value is present,
      // followed by the value.
      if (!(calc[0] & 1)) return false;
      if (buffer) std::memcpy(buffer, calc + 1, field.DataSize());
      return true;
    }
    default:
      return false;
  }
}

bool TnxDataset::FieldBytesInPlace(const TField& field) const {
  const auto slot = static_cast<size_t>(field.FieldNo());
  if (field.FieldNo() <= 0 || slot >= FToPlatform.size() || !FToPlatform[slot] ||
      !FFieldsDescriptor)
    return false;
  const auto engineLength = static_cast<size_t>(EngineField(field).fdLength());
  // For a plain copy the sizes must agree: a 4-byte value needs a DataSize of 4 and at least 4
  // bytes in the engine's field. Otherwise reading in place would take a wrong number of bytes.
  if (const size_t bytes = nxVclPlainCopySize(FToPlatform[slot]))
    return bytes == field.DataSize() && bytes <= engineLength;
  // Text is read up to its 0 within Size characters, as the converter
  // reads it within its units.
  const int32_t units = nxVclPlainTextUnits(FToPlatform[slot]);
  // A text field of 20 units must have Size 20 and DataSize 21, the extra byte being for the
  // closing 0. The engine's field need only hold the 20 characters.
  return units >= 0 && field.DataType() == ftString && field.Size() == units &&
         field.DataSize() == static_cast<size_t>(units) + 1 &&
         static_cast<size_t>(units) <= engineLength;
}

const uint8_t* TnxDataset::NativeFieldBytes(const TField& field) {
  // Browsing, the usual case, needs no walk through the states.
  TRecordBuffer record = State() != dsBrowse ? GetActiveRecordBuffer()
                         : IsEmpty()         ? nullptr
                                             : ActiveBuffer();
  // A negative FieldNo becomes a huge number here and so fails the size test below, together with
  // numbers that are too large.
  const auto slot = static_cast<size_t>(field.FieldNo());
  if (!record || slot == 0 || slot >= FFieldOffsets.size() ||
      FFieldsDescriptor->TestNullFlag(field.FieldNo() - 1, record))
    return nullptr;
  // Points into the record buffer, so it holds only while that buffer keeps this record. No
  // converter is looked at here: the bytes have the platform's format only for fields that
  // FieldBytesInPlace accepts.
  return record + FFieldOffsets[slot];
}

void TnxDataset::SetFieldData(TField& field, const void* buffer) {
  const TDataSetState state = State();
  switch (state) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      RaiseRes(rsnxNotEditing);
  }
  TRecordBuffer record =
      state == dsInsert || state == dsEdit ? ActiveBuffer() : GetActiveRecordBuffer();
  if (!record) RaiseRes(rsnxNoActiveBuffer);
  const int32_t no = field.FieldNo();
  if (no <= 0) {
    uint8_t* calc = CalcArea(record) + field.Offset();
    // A null value only clears the presence byte that GetFieldData tests. The old value bytes stay
    // behind it unread.
    calc[0] = buffer ? 1 : 0;
    if (buffer) std::memcpy(calc + 1, buffer, field.DataSize());
  } else {
    // Key values are meant for a search and not stored in the table, so read-only fields accept
    // them. Filter state lets read-only fields through as well, while calculating code may not
    // write engine fields at all.
    if (state == dsCalcFields ||
        (field.ReadOnly() && state != dsSetKey && state != dsFilter) ||
        (field.FieldKind() == fkInternalCalc && state != dsSetKey))
      RaiseFieldCode(field, DBIERR_READONLYFLD);
    // Runs before the record is touched, so a validation that raises leaves the old value in
    // place.
    field.Validate(buffer);
    const auto slot = static_cast<size_t>(no);
    if (slot >= FToEngine.size() || !FToEngine[slot]) RaiseFieldCode(field, DBIERR_READONLYFLD);
    // A refused value leaves the record as it was, null flag included.
    if (buffer) {
      if (const TnxErrorCode code = FToEngine[slot](buffer, record + FFieldOffsets[slot]))
        RaiseFieldCode(field, code);
      FFieldsDescriptor->ClearNullFlag(no - 1, record);
    } else {
      FFieldsDescriptor->SetFieldNull(no - 1, record, true);
    }
  }
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field));
}

void TnxDataset::InternalInitRecord(TRecordBuffer buffer) {
  FFieldsDescriptor->InitRecord(buffer);
  if (FDefaults) FDefaults->ApplyInsertDefaults(buffer);
  // Clears bytes 0 to 3 only. The bookmark flag in byte 4 is left as it was.
  std::memset(TrailerOf(buffer), 0, kFlagAt);
}

void TnxDataset::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + FCalcOffset, 0, static_cast<size_t>(CalcFieldsSize()));
}

// ---- editing

void TnxDataset::InternalEdit() {
  if (FReadsSuppressed) RaiseCode(DBIERR_NOCURRREC);
  if (FOptions & dsoOptimisticLocks) {
    // Without a lock another session can change the record during the edit, and the revision field
    // is what optimistic locking relies on to notice it.
    if (!FHasRecRev)
      throw EnxDatabaseError::CreateWithMessageCode(this, DBIERR_NOTSUPPORTED,
                                                    rsnxRecRevRequired);
    CheckCode(FEngineCursor->RecordGet(nxltNoLock, ActiveBuffer()));
  } else {
    // The record is read again together with the write lock, so the edit starts from its current
    // content. The lock lasts until RecordModify releases it or InternalCancel does.
    CheckCode(FEngineCursor->RecordGet(nxltWriteLock, ActiveBuffer()));
  }
}

void TnxDataset::DataEvent(TDataEvent event, intptr_t info) {
  // The old record lives exactly as long as the edit state.
  if (event == deUpdateState) {
    // The test for an existing copy keeps a repeated state event from overwriting the old values
    // with edited ones. The copy covers the whole block, calculated fields and trailer included.
    if (State() == dsEdit && !FOldBuffer && FPool) {
      FOldBuffer = AllocRecordBuffer();
      std::memcpy(FOldBuffer, ActiveBuffer(), FPool->BlockSize());
    } else if (State() != dsEdit) {
      FreeOldBuffer();
    }
    // A batch record's BLOB values live exactly as long as its insert.
    if (State() != dsInsert) FreeBatchBlobStreams();
    if (State() != dsEdit && State() != dsInsert) FreeBlobFieldBuffers();
  }
  TDataSet::DataEvent(event, info);
}

void TnxDataset::DoPost(bool keepLock) {
  // Needed is set before posting, so positioning during the post is not skipped. The former state
  // tells whether the cursor was left off its place for this insert.
  const bool unpositioned = std::exchange(FInsertPositioning, TInsertPositioning::Needed) ==
                            TInsertPositioning::Skipped;
  try {
    DoPostAtCursor(keepLock);
  } catch (...) {
    // The cursor is where the engine left it, not where the ring thinks.
    if (unpositioned) CursorPosChanged();
    throw;
  }
}

void TnxDataset::DoPostAtCursor(bool keepLock) {
  TDataSet::InternalPost();
  TRecordBuffer record = ActiveBuffer();
  if (State() == dsEdit) {
    // The modify defaults come before the validations, so that the validations see the values that
    // will be stored. An insert got its defaults earlier, in InternalInitRecord.
    RunRecordChecks([&] {
      if (FDefaults) FDefaults->ApplyModifyDefaults(record);
      if (FValidations) FValidations->ValidateRecord(FOldBuffer, record);
    });
    TnxResult code = FEngineCursor->RecordModify(record, !keepLock);
    // An unlocked record can vanish during the edit. Both codes for that are reported as
    // DBIERR_RECMOVEDORDELETED, while with a write lock they pass unchanged.
    if ((FOptions & dsoOptimisticLocks) &&
        (code == DBIERR_KEYORRECDELETED || code == DBIERR_NOCURRREC))
      code = DBIERR_RECMOVEDORDELETED;
    CheckCode(code);
  } else if (State() == dsInsert) {
    RunRecordChecks([&] {
      if (FValidations) FValidations->ValidateRecord(nullptr, record);
    });
    bool read = false;
    CheckCode(FEngineCursor->RecordInsertWithBookmark(keepLock ? nxltWriteLock : nxltNoLock,
                                                      record, record + FBookmarkOffset,
                                                      BookmarkSize(), read));
    // The engine has read the stored record and its bookmark back into this buffer, so the next
    // gmCurrent read can use them without another engine call.
    if (read && !FReadsSuppressed) FReadKept = record;
  }
  // Reached only when the post succeeded, so after a failure the BLOB fields still count as
  // modified.
  for (TBlobField* blob : FAllBlobFields) blob->Modified = false;
}

void TnxDataset::InternalCancel() {
  // An insert has taken no record lock, so only an edit has something to release. In optimistic
  // mode a record that is gone is no failure, since its lock was never held.
  if (State() != dsEdit) return;
  const TnxResult code = FEngineCursor->RecordRelLock(false);
  if ((FOptions & dsoOptimisticLocks) &&
      (code == DBIERR_KEYORRECDELETED || code == DBIERR_NOCURRREC))
    return;
  CheckCode(code);
}

void TnxDataset::InternalDelete() {
  if (!FReadsSuppressed) {
    const TnxResult code = FEngineCursor->RecordDelete(nullptr);
    // Codes from 0x2200 to 0x22FF are let through, because a record already deleted elsewhere
    // gives the result that was wanted. Other codes raise.
    if (!IsNavigationCode(code)) CheckCode(code);
  }
  if (State() == dsEdit) InternalInitRecord(ActiveBuffer());
}

void TnxDataset::InternalAddRecord(TRecordBuffer buffer, bool /*append*/) {
  CheckCode(FEngineCursor->RecordInsert(nxltNoLock, buffer));
}

void TnxDataset::PostAndEdit() {
  // Does nothing during a batch append.
  if (InBatchAppend()) return;
  const TInsertedReadGuard insertedRead(*this);
  UpdateRecord();
  // UpdateRecord may run code that ends the edit, so the state is tested after it.
  if (State() != dsEdit && State() != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation([this] { InternalPostKeepLock(); }, OnPostError);
  // The posted record now counts as an existing one under edit. After an insert this makes the
  // following post send RecordModify and not a second insert.
  SetState(dsEdit);
  Resync(rmExact);
  DoAfterPost();
  DoBeforeEdit();
  GetCalcFields(ActiveBuffer());
  // The posted record is the one now edited.
  if (FOldBuffer) std::memcpy(FOldBuffer, ActiveBuffer(), FPool->BlockSize());
  SetModified(false);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

// ---- bookmarks and positions

void TnxDataset::GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const {
  std::memcpy(data, buffer + FBookmarkOffset, static_cast<size_t>(BookmarkSize()));
  // Only the copy handed out is sealed. The bookmark in the record buffer stays as the engine
  // wrote it.
  nxSealBookmark(data, BookmarkSize());
}

void TnxDataset::SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) {
  std::memcpy(buffer + FBookmarkOffset, data, static_cast<size_t>(BookmarkSize()));
}

TBookmarkFlag TnxDataset::GetBookmarkFlag(TRecordBuffer buffer) const {
  if (State() == dsBlockRead) const_cast<TnxDataset*>(this)->RaiseCode(DBIERR_NOTSUPPORTED);
  return static_cast<TBookmarkFlag>(TrailerOf(buffer)[kFlagAt]);
}

// Does nothing during a block read, where the getter raises.
void TnxDataset::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) {
  if (State() == dsInactive || State() == dsBlockRead) return;
  TrailerOf(buffer)[kFlagAt] = static_cast<uint8_t>(value);
}

void TnxDataset::InternalGotoBookmark(std::span<const uint8_t> bookmark) {
  FReadKept = nullptr;
  if (FReadsSuppressed) return;
  // A bookmark of another index or table never reaches the engine.
  if (bookmark.empty() || bookmark.size() != static_cast<size_t>(BookmarkSize()))
    RaiseCode(DBIERR_BOOKMARKMISMATCH);
  CheckCode(FEngineCursor->SetToBookmark(bookmark.data(), BookmarkSize()));
}

void TnxDataset::InternalSetToRecord(TRecordBuffer buffer) {
  // An insert that needs no position leaves the cursor where it is, and DoPost later makes up for
  // that if the post fails.
  if (SkipInsertPositioning()) {
    FReadKept = nullptr;
    return;
  }
  InternalGotoBookmark({SealedBookmark(buffer), static_cast<size_t>(BookmarkSize())});
}

bool TnxDataset::BookmarkValid(const TBookmark& bookmark) {
  if (!Active() || bookmark.empty() || FReadsSuppressed) return false;
  CheckBiDirectional();
  if (bookmark.size() != static_cast<size_t>(BookmarkSize())) return false;
  // The test really moves the engine cursor, so the base must forget the position it assumed,
  // whatever the answer.
  CursorPosChanged();
  if (FEngineCursor->SetToBookmark(bookmark.data(), BookmarkSize()) != 0) return false;
  // Setting the position alone does not prove that the record still exists, so it is read as well,
  // without a buffer to fill.
  return FEngineCursor->RecordGet(nxltNoLock, nullptr) == 0;
}

// A failing comparison raises: its code read as an order would pass for
// "greater".
int32_t TnxDataset::CompareBookmarks(const TBookmark& b1, const TBookmark& b2) {
  // Empty bookmarks are left to the base. The engine only receives two of the current size.
  if (b1.empty() || b2.empty()) return TDataSet::CompareBookmarks(b1, b2);
  CheckActive();
  const auto size = static_cast<size_t>(BookmarkSize());
  if (b1.size() != size || b2.size() != size) RaiseCode(DBIERR_BOOKMARKMISMATCH);
  int32_t result = 0;
  CheckCode(FEngineCursor->CompareBookmarks(b1.data(), b2.data(), BookmarkSize(), result));
  // The engine compares in its own order, so a flipped dataset turns the sign: -1 becomes 1.
  return FFlipOrder ? -result : result;
}

bool TnxDataset::GetCurrentRecord(TRecordBuffer buffer) {
  if (FReadsSuppressed || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent)
    return false;
  UpdateCursorPos();
  return FEngineCursor->RecordGet(nxltNoLock, buffer) == 0;
}

int32_t TnxDataset::GetRecordCount() const {
  CheckActive();
  auto* self = const_cast<TnxDataset*>(this);
  uint32_t count = 0;
  self->CheckCode(FEngineCursor->GetRecordCount(count, false));
  return static_cast<int32_t>(count);
}

// Record numbers need the option, a dataset that can move both ways and an engine cursor that
// answers 0, meaning that it supports them. GetRecNo otherwise answers -1, and SetRecNo does
// nothing.
bool TnxDataset::IsSequenced() const {
  return !IsUniDirectional() && (FOptions & dsoRecNoSupport) && FEngineCursor &&
         FEngineCursor->CheckRecNoSupport() == 0;
}

int32_t TnxDataset::GetRecNo() const {
  if (!IsSequenced()) return -1;
  CheckActive();
  auto* self = const_cast<TnxDataset*>(this);
  self->UpdateCursorPos();
  int32_t recNo = -1;
  if (FEngineCursor->GetRecNo(recNo, FFlipOrder ? 1 : 0) != 0) return -1;
  return recNo;
}

void TnxDataset::SetRecNo(int32_t value) {
  CheckBrowseMode();
  if (!IsSequenced()) return;
  CheckActive();
  CheckBiDirectional();
  DoBeforeScroll();
  if (FEngineCursor->SetRecNo(value, FFlipOrder ? 1 : 0) != 0) return;
  Resync(rmCenter);
  DoAfterScroll();
}

void TnxDataset::GotoCurrent(TnxDataset& other) {
  CheckBiDirectional();
  CheckBrowseMode();
  if (FReadsSuppressed) return;
  if (&other != this) {
    other.CheckBrowseMode();
    // A position can be taken over only from a dataset of the same session.
    if (other.Session() != Session()) RaiseCode(DBIERR_DIFFERENTTABLES);
    // The other engine cursor may stand elsewhere in its ring, so it is first put on the record
    // that dataset shows.
    other.UpdateCursorPos();
    CheckCode(FEngineCursor->SetToCursor(other.FEngineCursor.get()));
  }
  DoBeforeScroll();
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// ---- other operations

void TnxDataset::LockTable(uint8_t lockType, bool acquire) {
  CheckActive();
  CheckCode(acquire ? FEngineCursor->TableLockAcquire(lockType)
                    : FEngineCursor->TableLockRelease(lockType, false));
}

void TnxDataset::GetKeyAsVariant(Variant& value) {
  if (State() == dsBlockRead) {
    // A block's records carry a bookmark only when it was asked for. It then lies directly behind
    // the record image, hence the offset FRecordLength.
    if (!(FBlockReadOptions & gboBookmarks)) RaiseCode(DBIERR_NOTSUPPORTED);
    if (TRecordBuffer record = IsEmpty() ? nullptr : BlockRecord()) {
      CheckCode(FEngineCursor->BookmarkToVariant(record + FRecordLength, BookmarkSize(), value));
      return;
    }
    value = Variant::Null();
    return;
  }
  if (Active() && !IsEmpty() && State() != dsInsert &&
      GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
    CheckCode(FEngineCursor->BookmarkToVariant(SealedBookmark(ActiveBuffer()), BookmarkSize(),
                                               value));
    return;
  }
  value = Variant::Null();
}

// ------------------------------------------------------------- filters

void TnxDataset::SetTextFilter(std::string_view text, TFilterOptions options) {
  if (FTextFilter) {
    TnxFilterHandle old = FTextFilter;
    // The member is cleared before the removal, so a removal that raises leaves no stale handle
    // for ActivateFilters to use.
    FTextFilter = nullptr;
    CheckCode(FEngineCursor->RemoveFilter(old));
  }
  if (text.empty()) return;
  std::unique_ptr<TnxBaseFilterDescriptor> descriptor;
  // A simple filter is parsed here against the dataset's fields. Other text is widened and handed
  // to the engine as SQL.
  if (FFilterType == ftSimple) {
    const TExprParser parser(*this, text, options);
    descriptor = TnxSimpleExpressionFilterDescriptor::CreateFromExpression(
        parser.FilterData().data(), parser.DataSize());
  } else {
    descriptor = std::make_unique<TnxSqlFilterDescriptor>(AnsiToWide(text));
  }
  CheckCode(FEngineCursor->AddFilter(*descriptor, FTextFilter));
}

void TnxDataset::SetCallbackFilter(bool install) {
  if (FCallbackFilter) {
    TnxFilterHandle old = FCallbackFilter;
    FCallbackFilter = nullptr;
    CheckCode(FEngineCursor->RemoveFilter(old));
  }
  // Passes the dataset's number, not its address, so a late call for a destroyed dataset finds
  // nothing instead of a dead pointer.
  if (install)
    CheckCode(FEngineCursor->AddCallbackFilter(FCallbackId, &FilterRecordCallback,
                                               FCallbackFilter));
}

bool TnxDataset::FilterRecordCallback(int32_t id, const void* record) {
  TnxDataset* dataset = TCallbackDatasets::Instance().Find(id);
  return !dataset || dataset->FilterRecord(record);
}

bool TnxDataset::FilterRecord(const void* record) {
  bool accept = true;
  if (!OnFilterRecord()) return accept;
  // The fields read the engine's record image in place.
  const TTempStateGuard guard(*this, dsFilter, FFilterBuffer,
                              static_cast<TRecordBuffer>(const_cast<void*>(record)));
  OnFilterRecord()(*this, accept);
  return accept;
}

void TnxDataset::ActivateFilters() {
  if (FTextFilter) CheckCode(FEngineCursor->ActivateFilter(FTextFilter));
  if (FCallbackFilter) CheckCode(FEngineCursor->ActivateFilter(FCallbackFilter));
}

void TnxDataset::DeactivateFilters() {
  if (FTextFilter) CheckCode(FEngineCursor->DeactivateFilter(FTextFilter));
  if (FCallbackFilter) CheckCode(FEngineCursor->DeactivateFilter(FCallbackFilter));
}

void TnxDataset::ChangeFilter(TnxFilterType type, std::string_view text, TFilterOptions options) {
  if (type == FFilterType && text == Filter() && options == FilterOptions()) return;
  // Set before SetTextFilter runs, since that method chooses the kind of descriptor by it.
  FFilterType = type;
  if (Active()) {
    CheckBrowseMode();
    DropLocateCursor();
    SetTextFilter(text, options);
    if (Filtered() && FTextFilter) {
      CheckCode(FEngineCursor->ActivateFilter(FTextFilter));
      if (FilterResync) First();
    }
  }
  // The base keeps the text and options only after the engine has accepted the new filter. If that
  // raises, Filter() still answers the old text.
  TDataSet::SetFilterText(text);
  TDataSet::SetFilterOptions(options);
}

void TnxDataset::SetFiltered(bool value) {
  if (!Active()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    DropLocateCursor();
    if (FilterResync) InternalFirst();
    if (value)
      ActivateFilters();
    else
      DeactivateFilters();
    TDataSet::SetFiltered(value);
  }
  // Stands outside the comparison, so setting Filtered to the value it already has also moves to
  // the first record.
  if (FilterResync) First();
}

void TnxDataset::SetOnFilterRecord(TFilterRecordEvent value) {
  if (!value && !OnFilterRecord()) return;
  if (Active()) {
    CheckBrowseMode();
    // Without a handler the callback accepts every record.
    SetCallbackFilter(true);
    if (Filtered()) {
      // SetCallbackFilter has replaced the handle, and a new handle starts inactive. The handler
      // is then stored before First, because First already reads records through it.
      CheckCode(FEngineCursor->ActivateFilter(FCallbackFilter));
      TDataSet::SetOnFilterRecord(std::move(value));
      First();
      return;
    }
  }
  TDataSet::SetOnFilterRecord(std::move(value));
}

void TnxDataset::SetFilterTimeout(uint32_t value) {
  FFilterTimeout = value;
  if (FEngineCursor) CheckCode(FEngineCursor->SetFilterTimeout(static_cast<int32_t>(value)));
}

// ------------------------------------------------------------- searches

bool TnxDataset::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  if (FReadsSuppressed) return false;
  UpdateCursorPos();
  // The search moves the engine cursor whether or not it finds anything, so the assumed position
  // is given up beforehand.
  CursorPosChanged();
  TnxResult code = 0;
  {
    // The guard lives in an inner block, so the filters are off again before Resync refills the
    // ring. The dataset then shows the found record among its unfiltered neighbours.
    const TFiltersOnGuard filters(*this, !Filtered());
    TRecordBuffer buffer = TempBuffer();
    // Forward in normal order and backward in flipped order both use the engine's next step. A
    // flipped forward search starts from the engine's end and steps to prior records.
    if (goForward != FFlipOrder) {
      if (restart) CheckCode(FEngineCursor->SetToBegin());
      code = RepeatOnFilterTimeout([&] { return FEngineCursor->RecordGetNext(nxltNoLock, buffer); });
    } else {
      if (restart) CheckCode(FEngineCursor->SetToEnd());
      code = RepeatOnFilterTimeout([&] { return FEngineCursor->RecordGetPrior(nxltNoLock, buffer); });
    }
  }
  if (code != 0) return false;
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxDataset::BuildSearchFilter(
    std::string_view keyFields, const Variant& keyValues, TLocateOptions options) {
  std::vector<const TField*> fields;
  for (TField* field : GetFieldList(keyFields)) fields.push_back(field);
  const TExprData expression = BuildSearchExpression(fields, keyValues, options);
  return TnxSimpleExpressionFilterDescriptor::CreateFromExpression(expression.data(),
                                                                   expression.size());
}

bool TnxDataset::LocateRecord(std::string_view keyFields, const Variant& keyValues,
                              TLocateOptions options, bool position) {
  CheckBrowseMode();
  CursorPosChanged();
  if (FReadsSuppressed) return false;
  const auto descriptor = BuildSearchFilter(keyFields, keyValues, options);
  TnxResult code = RepeatOnFilterTimeout(
      [&] { return FEngineCursor->FindRecord(descriptor.get(), nullptr, !FFlipOrder); });
  // Lookup asks for no positioning: it needs only the found record, which is read into the
  // temporary buffer where Lookup picks it up.
  if (code == 0 && !position) code = FEngineCursor->RecordGet(nxltNoLock, TempBuffer());
  return code == 0;
}

bool TnxDataset::Locate(std::string_view keyFields, const Variant& keyValues,
                        TLocateOptions options) {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  // A record deleted between the search and the reread is searched again.
  constexpr int kRetries = 100;
  for (int attempt = 0;; ++attempt) {
    if (!LocateRecord(keyFields, keyValues, options, true)) return false;
    try {
      Resync(rmExact | rmCenter);
      break;
    } catch (const EnxDatabaseError& e) {
      // Only a record deleted meanwhile starts another search; other errors pass on at once.
      // Attempts run from 0 to 100, so the last of 101 searches lets this error through too.
      if (e.ErrorCode() != DBIERR_KEYORRECDELETED || attempt == kRetries) throw;
    }
  }
  DoAfterScroll();
  return true;
}

Variant TnxDataset::Lookup(std::string_view keyFields, const Variant& keyValues,
                           std::string_view resultFields) {
  CheckBiDirectional();
  if (!LocateRecord(keyFields, keyValues, 0, false)) return Variant::Null();
  TRecordBuffer buffer = TempBuffer();
  // The temporary state makes the fields below read their values from this buffer, so the active
  // record is left alone.
  const TTempStateGuard guard(*this, dsCalcFields, FLookupBuffer, buffer);
  GetCalcFields(buffer);
  const std::vector<TField*> fields = GetFieldList(resultFields);
  // One result field gives its plain value. Otherwise the answer is an array in the order of
  // resultFields.
  if (fields.size() == 1) return fields[0]->Value();
  std::vector<Variant> values;
  for (TField* field : fields) values.push_back(field->Value());
  return VarArrayOf(std::move(values));
}

}  // namespace nx
