/*
 * Runs a server cursor as a table of an SQL statement: reading, index and range selection, scans
 * with callbacks, single and batched inserts, and index building. BindCursor ties the proxy to a
 * cursor, and field proxies, scans and inserts then share one record buffer through FCurrent,
 * which scans may point at engine memory for a while. FEof tells whether that buffer holds a
 * record. Range methods build a key first and then set the cursor's range, stepping aside for an
 * active extra index. Batched inserts run from BeginBatchInsert to EndBatchInsert, and rows in
 * between may be held here rather than in the table.
 */
#include "nxsqlTableProxy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "Classes.h"
#include "IcuCodePages.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsdDefaultValueEngine.h"
#include "nxsdKeyEngineComp.h"
#include "nxsrRecordBatchStreams.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"

namespace nx {

namespace {

constexpr uint8_t kCountInRange = 4;        // range and filters respected
constexpr uint8_t kInsertFlagsAll = 7;      // defaults, autoinc, validation
constexpr uint8_t kInsertFlagsAsIs = 6;     // autoinc, validation
constexpr uint8_t kPositionAfterLast = 5;

bool IsBlobType(TnxFieldType type) {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

}  // namespace

// The proxy takes over the cursor at once: if anything here throws, the cursor is freed before the
// exception goes on, so the caller must not free it again. When the root table's name matches the
// one asked for, the table's own spelling is kept; otherwise the name stays as the caller gave it.
// The database proxy is told last, when the fields stand.
TnxSqlTableProxy::TnxSqlTableProxy(TnxSqlNode* owner, std::string_view alias,
                                   std::string_view tableName, TnxServerBaseCursor* cursor,
                                   TnxSqlDatabaseProxy* databaseProxy)
    : FAlias(alias), FDatabaseProxy(databaseProxy), FOwnerNode(owner) {
  try {
    BindCursor(cursor);
    std::string rootName;
    if (cursor->GetRootTableName(rootName) == 0 &&
        rootName.size() == tableName.size() &&
        TStringList::CompareOrdinal(rootName, tableName, false) == 0)
      FTableName = rootName;
    else
      FTableName = tableName;
    TnxSqlFieldProxyFactory factory = nxSqlGetFieldProxyFactory();
    FFieldList.Reserve(size_t(FFieldsDescriptor->GetFieldCount()));
    for (int32_t i = 0; i < FFieldsDescriptor->GetFieldCount(); ++i)
      FFieldList.Add(factory(*this, i));
    if (FDatabaseProxy) FDatabaseProxy->TableProxyCreated(*this);
  } catch (...) {
    FFieldList.Clear();
    nxFreeServerObject(cursor);
    throw;
  }
}

// Everything set here is derived from the cursor, so it must be set again as a whole when the
// cursor changes. A new record buffer is made as well, which leaves field proxies bound to the old
// one: ReplaceCursorFrom calls Bind on each field afterwards. FTableCursor and FRecordEngine stay
// null for a cursor that is no table cursor, and callers test for that.
void TnxSqlTableProxy::BindCursor(TnxServerBaseCursor* cursor) {
  FCursor = cursor;
  FTableCursor = cursor->AsServerTableCursor();
  FRecordEngine = FTableCursor ? FTableCursor->TableRecordEngine() : nullptr;
  FFieldsDescriptor = &cursor->GetTableDescriptor()->FieldsDescriptor();
  FRecordLength = FFieldsDescriptor->GetRecordLength();
  FRecord.assign(size_t(FRecordLength), 0);
  FCurrent = FRecord.data();
  FFieldsDescriptor->InitRecord(FCurrent);
  // The right side runs only when no such field was found, so FAutoIncField is either a valid
  // field index or -1, whatever the search left in it.
  FFieldsDescriptor->FindAutoIncField(FAutoIncField) || (FAutoIncField = -1);
  FHasBlobFields = false;
  for (int32_t i = 0; i < FFieldsDescriptor->GetFieldCount(); ++i)
    if (IsBlobType(FFieldsDescriptor->Field(i).FieldType())) FHasBlobFields = true;
}

// The order matters. The close handler goes first, so that the table can't call a proxy half torn
// down. The destroy callbacks come while fields and cursor still exist, and the database is told
// before the cursor it is handed is freed.
TnxSqlTableProxy::~TnxSqlTableProxy() {
  if (!FDatabaseClosed) SetCloseRequestHandler(nullptr, nullptr);
  // The loop walks the vector itself, so a callback must not add or remove notifications. Whatever
  // a callback throws is swallowed, because an exception leaving a destructor ends the program.
  for (const TNotification& notification : FDestroyNotifications) {
    try {
      notification.Callback(*this, notification.Data);
    } catch (...) {
    }
  }
  FDestroyNotifications.clear();
  FreeExtraIndices();
  FFieldList.Clear();
  // A closed database's proxy may be gone.
  if (FDatabaseProxy && !FDatabaseClosed) FDatabaseProxy->TableProxyDestroyed(*this, FCursor);
  if (!FCursorNotOwned) ReleaseCursor();
}

// For a cursor that still lives but now belongs to someone else. Taking the handler off locks the
// cursor's table, so this must come before the cursor is freed; for one already gone there is
// ForgetFreedCursor. Afterwards the destructor leaves the cursor alone, and methods that use
// FCursor without a test must not be called.
void TnxSqlTableProxy::ForgetCursor() {
  SetCloseRequestHandler(nullptr, nullptr);
  FCursorNotOwned = true;
  FCursor = nullptr;
  FTableCursor = nullptr;
  FRecordEngine = nullptr;
}

// Touches the proxy's own fields only. SetCloseRequestHandler would reach through FTableCursor
// into memory that is already released.
void TnxSqlTableProxy::ForgetFreedCursor() noexcept {
  FCloseRequest = nullptr;
  FCloseRequestData = nullptr;
  FCursorNotOwned = true;
  FCursor = nullptr;
  FTableCursor = nullptr;
  FRecordEngine = nullptr;
}

// Does nothing once the database is closed or closing; the cursor is then not this proxy's to
// free. The exchange clears FCursor before the call, so a second release can't free the same
// object.
void TnxSqlTableProxy::ReleaseCursor() noexcept {
  if (FDatabaseClosed || (FDatabaseProxy && FDatabaseProxy->Closing())) return;
  nxFreeServerObject(std::exchange(FCursor, nullptr));
  FTableCursor = nullptr;
  FRecordEngine = nullptr;
}

// Once FDatabaseClosed is set, the proxy no longer calls the database proxy from its destructor,
// no longer changes the handler at the table and no longer frees its cursor. The handler fields
// are cleared here directly, since SetCloseRequestHandler would now return at once.
void TnxSqlTableProxy::DatabaseProxyClosing() noexcept {
  FDatabaseClosed = true;
  FCloseRequest = nullptr;
  FCloseRequestData = nullptr;
}

namespace {

// The server's own text for the code it just answered (a referential
// integrity violation names its reference), else none.
std::string TpThreadMessageFor(TnxResult code) {
  // The text is taken only when the thread's last error has the very code being raised. A message
  // left by some earlier, different failure would otherwise be attached to this one.
  TnxErrorCode lastCode = 0;
  std::string message;
  EnxBaseException::GetThreadError(lastCode, message);
  return lastCode == TnxErrorCode(code) ? message : std::string();
}

}  // namespace

// Used by the insert paths, while most other cursor calls fail through RaiseTable. The two throw
// different exception classes, so changing one for the other changes which handlers catch the
// error.
[[noreturn]] void TnxSqlTableProxy::RaiseDatabase(TnxResult code) const {
  const std::string message = TpThreadMessageFor(code);
  if (!message.empty()) throw EnxSqlDatabaseProxyException::CreateByCodeMsg(code, message);
  throw EnxSqlDatabaseProxyException::CreateByCode(code);
}

[[noreturn]] void TnxSqlTableProxy::RaiseTable(TnxResult code) const {
  const std::string message = TpThreadMessageFor(code);
  if (!message.empty()) throw EnxSqlTableProxyException::CreateByCodeMsg(code, message);
  throw EnxSqlTableProxyException::CreateByCode(code);
}

// The caller owns the returned proxy. It has a cursor of its own but the same alias, name and
// database proxy. Once the constructor has been entered it answers for the cloned cursor, also
// when it throws, so nothing is freed here after that point.
TnxSqlTableProxy* TnxSqlTableProxy::Clone(TnxSqlNode* owner) {
  TnxAbstractCursor* clone = nullptr;
  if (const TnxResult code = FCursor->DoClone(FCursor->OpenMode(), clone, false)) RaiseTable(code);
  auto* cursor = clone ? clone->AsServerBaseCursor() : nullptr;
  if (!cursor) {
    nxFreeServerObject(clone);
    RaiseTable(DBIERR_INVALIDHNDL);
  }
  auto* table = new TnxSqlTableProxy(owner, FAlias, FTableName, cursor, FDatabaseProxy);
  table->SetTemporaryTable(true);
  return table;
}

// ------------------------------------------------------------ fields

int32_t TnxSqlTableProxy::GetFieldCount() const noexcept { return FFieldList.Count(); }

TnxSqlFieldProxy& TnxSqlTableProxy::GetField(int32_t index) const {
  if (index < 0 || index >= GetFieldCount())
    throw ERangeError(Format("Field Index out of range (%d)", int64_t(index)));
  return FFieldList.GetField(index);
}

// For loops that already run within GetFieldCount; the index isn't tested here. GetField is the
// one to use for an index from elsewhere.
TnxSqlFieldProxy& TnxSqlTableProxy::GetFieldNoCheck(int32_t index) const noexcept {
  return FFieldList.GetField(index);
}

TnxSqlFieldProxy* TnxSqlTableProxy::FindField(std::string_view name) const {
  return FFieldList.FindField(name);
}

TnxSqlFieldProxy& TnxSqlTableProxy::GetFirstVisibleField() const {
  for (int32_t i = 0; i < GetFieldCount(); ++i)
    if (!GetFieldNoCheck(i).IsHidden()) return GetFieldNoCheck(i);
  throw Exception("No visible fields in table");
}

int32_t TnxSqlTableProxy::GetVisibleFieldCount() const {
  int32_t count = 0;
  for (int32_t i = 0; i < GetFieldCount(); ++i)
    if (!GetFieldNoCheck(i).IsHidden()) ++count;
  return count;
}

void TnxSqlTableProxy::InitRecordBuffer() { FFieldsDescriptor->InitRecord(FCurrent); }

void TnxSqlTableProxy::ApplyInsertDefaults() {
  if (TnxDefaultValueHandler* handler = FCursor->DefaultValueHandler())
    handler->ApplyInsertDefaults(FCurrent);
}

// The option is asked for once and kept as long as the proxy lives, so a later change of it isn't
// seen here. Without a database proxy the stored value is empty and the answer is false.
bool TnxSqlTableProxy::IsNonStrictAssignment() {
  if (!FNonStrictAssignment) {
    std::string value;
    if (FDatabaseProxy) FDatabaseProxy->GetOption("NONSTRICTASSIGNMENT", value);
    FNonStrictAssignment = value;
  }
  return *FNonStrictAssignment == "1";
}

int32_t TnxSqlTableProxy::GetActiveIndexNumber() {
  int32_t number = -1;
  if (const TnxResult code = FCursor->DoGetIndexID(number)) RaiseTable(code);
  return number;
}

bool TnxSqlTableProxy::IsPositionedAtEnd() {
  return FCursor->GetPositionState() == kPositionAfterLast;
}

// The index hangs on the table and not on this proxy, so that proxies over the same table can
// share it. The pointer is borrowed, and null when there is no table cursor.
const std::vector<std::pair<std::string, int32_t>>* TnxSqlTableProxy::GetSharedFieldNameIndex() {
  if (!FTableCursor) return nullptr;
  // The cursor's own table: a nested table has columns of its own.
  TnxServerBaseTable& table = FTableCursor->Table();
  auto* extender = table.FindExtender<TnxSqlFieldProxyListExtender>();
  if (!extender) {
    // Complete before it is attached; a second one attached by a racing
    // connection is never found, as the first attached answers.
    TnxBaseEngineExtender::Create<TnxSqlFieldProxyListExtender>(nullptr, &table, *this);
    extender = table.FindExtender<TnxSqlFieldProxyListExtender>();
  }
  return &extender->Names();
}

// ---------------------------------------------------------- virtual ops

TnxMainIndicesDescriptor* TnxSqlTableProxy::Indices() const {
  TnxBaseTableDescriptor* table = FCursor ? FCursor->GetTableDescriptor() : nullptr;
  return table ? table->IndicesDescriptor() : nullptr;
}

int32_t TnxSqlTableProxy::GetIndexCount() {
  const TnxMainIndicesDescriptor* indices = Indices();
  return indices ? indices->IndexCount() + ExtraIndexCount() : 0;
}

// Setting to the beginning stands before the first record, so Next reads that first one. An empty
// range gives false with FEof set and raises nothing.
bool TnxSqlTableProxy::First() {
  if (const TnxResult code = FCursor->DoSetToBegin()) RaiseTable(code);
  return Next();
}

bool TnxSqlTableProxy::Next() {
  const TnxResult code = FCursor->DoRecordGetNext(nxltNoLock, FCurrent);
  FEof = code != 0;
  // Only the end ends the data; any other failure is an error, never a
  // shorter result.
  if (code != 0 && code != DBIERR_EOF) RaiseTable(code);
  return !FEof;
}

// Clears the buffer along with setting the flag, so fields read afterwards show an initialised
// record and not the last row.
void TnxSqlTableProxy::SetEof() {
  FFieldsDescriptor->InitRecord(FCurrent);
  FEof = true;
}

// During a scan OnScanRecord keeps the record's number in FScanRefNr, and that one wins over the
// cursor's position. Outside scans it is 0 and the cursor is asked. The result 0 means no record:
// at the end, or without a table cursor.
uint64_t TnxSqlTableProxy::GetRecordRef() {
  if (FScanRefNr != 0) return FScanRefNr;
  if (FEof || !FTableCursor) return 0;
  return FTableCursor->CurrentRecordRef();
}

TnxResult TnxSqlTableProxy::GetRecordByID(int32_t lockType, uint64_t refNr) {
  if (!FTableCursor) return DBIERR_NOTSUPPORTED;
  TnxResult code = 0;
  if (lockType == nxltNoLock) {
    // Placed and read in one call; a record not stood on leaves the end
    // flag as it was.
    bool placed = false;
    code = FTableCursor->GetRecordAtRef(refNr, FCurrent, placed);
    if (!placed) return code;
  } else {
    // A locked read takes two steps, placing and then reading. If the placing fails, it returns
    // before FEof is touched, as the unlocked branch does for a record it could not stand on.
    if (const TnxResult r = FTableCursor->SetToRecordRef(refNr)) return r;
    code = FCursor->DoRecordGet(lockType, FCurrent);
  }
  FEof = code != 0;
  return code;
}

TnxResult TnxSqlTableProxy::GetRecordByRef(uint64_t refNr) {
  // Straight from the record engine only inside the cursor's transaction,
  // which keeps what it reads consistent.
  TnxBaseTransaction* transaction = FTableCursor ? FTableCursor->StorageTransaction() : nullptr;
  if (!FRecordEngine || !transaction) return GetRecordByID(nxltNoLock, refNr);
  // The cursor is placed as well as the record read, so later calls that work at the cursor's
  // position find this record. ReadRecordByRef leaves the cursor where it stood.
  if (const TnxResult code = FTableCursor->SetToRecordRef(refNr)) return code;
  return ReadRecordByRef(refNr);
}

TnxResult TnxSqlTableProxy::ReadRecordByRef(uint64_t refNr) {
  TnxBaseTransaction* transaction = FTableCursor ? FTableCursor->StorageTransaction() : nullptr;
  // This is the same test that GetRecordByRef makes, so that method goes on to GetRecordByID and
  // doesn't come back here. The two can't call each other in a circle.
  if (!FRecordEngine || !transaction) return GetRecordByRef(refNr);
  // The record engine reports failure by throwing, while callers expect a result code, so engine
  // exceptions are turned into their code. FEof then stays as it was; other kinds of exception
  // pass through.
  try {
    FRecordEngine->ReadRecord(transaction, FCurrent, refNr);
  } catch (const EnxBaseException& e) {
    return e.GetErrorCode();
  }
  FEof = false;
  return 0;
}

int32_t TnxSqlTableProxy::GetRecordCount() {
  uint32_t count = 0;
  if (const TnxResult code = FCursor->DoGetRecordCount(kCountInRange, count, false))
    RaiseTable(code);
  return int32_t(count);
}

// Field numbers of the cursor's active index in key order. The list is empty in physical order
// (-1) and for a key that isn't composite, and ranges then have no segments to use. The reference
// is to a member that is refilled after an index switch, so don't hold it across SetActiveIndex or
// IndexesChanged.
const std::vector<int32_t>& TnxSqlTableProxy::KeyFields() {
  // Read once per index switch: ranges are built per outer row.
  if (!FKeyFieldsKnown) {
    FKeyFields.clear();
    // EqualKeyEngine judged its engine against the old field list, so its remembered answer must
    // go together with that list.
    FEqualKeysOf = nullptr;
    const int32_t number = GetActiveIndexNumber();
    const TnxMainIndicesDescriptor* indices = FCursor->GetTableDescriptor()->IndicesDescriptor();
    if (number >= 0 && indices && number < indices->IndexCount())
      if (auto* key = indices->Index(number).KeyDescriptor().AsCompKey())
        for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
          FKeyFields.push_back(key->GetKeyField(i).FieldNumber());
    FKeyFieldsKnown = true;
  }
  return FKeyFields;
}

int32_t TnxSqlTableProxy::GetKeyFieldCount() {
  if (FActiveExtraIndex) return FActiveExtraIndex->GetKeyFieldCount();
  return int32_t(KeyFields().size());
}

void TnxSqlTableProxy::SetActiveIndex(std::string_view name) {
  // Asked again per outer row of a join: the index the table has already.
  if (FExtraIndices.empty() && !FActiveExtraIndex && name == FActiveIndexName) return;
  // Extra indexes are looked up before the table's own, so they win when names are equal. That is
  // also why the quick return above needs FExtraIndices to be empty. The cursor isn't switched
  // here, so the cached key fields stay right for the index it still has.
  if (TnxSqlTableProxy* extra = FindExtraIndex(name)) {
    FActiveExtraIndex = extra;
    FActiveIndexName = name;
    return;
  }
  // On the way back from an extra index FActiveIndexName holds the extra's name, so the second
  // test keeps this from returning before the cursor has been dealt with. If the switch below
  // fails, name, extra index and key fields all stay as they were.
  if (name == FActiveIndexName && !FActiveExtraIndex) return;
  // No name: the table's default index (-1, physical order, without one).
  const TnxMainIndicesDescriptor* indices = Indices();
  const TnxResult code =
      name.empty() ? FCursor->DoSwitchToIndex(std::nullopt, indices ? indices->DefaultIndex() : -1,
                                              false)
                   : FCursor->DoSwitchToIndex(name, -1, false);
  if (code != 0)
    throw EnxSqlDatabaseProxyException::CreateByCodeMsg(
        code, "Unable to set active index to \"" + std::string(name) + "\" on table \"" +
                  FTableName + "\". Reason: " + std::string(nxOriginMarker));
  FActiveIndexName = name;
  FActiveExtraIndex = nullptr;
  FKeyFieldsKnown = false;
}

void TnxSqlTableProxy::IndexesChanged() noexcept { FKeyFieldsKnown = false; }

// A scan through the table's cursor: each record the engine hands goes to
// the proxy's callback, in the engine's buffer unless the proxy reads into
// its own.
struct TnxSqlTableProxy::TScan {
  TnxSqlTableProxy* Table;
  void* UserData;
  TnxSqlScanCallback Callback;
  // These two point at the proxy's own FCurrent and FScanRefNr, so the static callback changes
  // what the field proxies read. TScanRestore must put both back when the scan ends.
  uint8_t** Current;
  uint64_t* RefNr;
  bool OwnBuffer;
  std::exception_ptr Failure;
  // True for a record the scan's condition refuses: it goes by unseen.
  TnxSqlScanPretest Pretest = nullptr;
};

// Called by the engine for each record; 0 goes on and 1 stops the scan. The pointer and the number
// are set before the pretest and the callback run, since both may read fields through the proxy.
// No exception may cross the engine, so it is kept in Failure and the scan is stopped.
uint8_t TnxSqlTableProxy::OnScanRecord(void* data, void*, const uint8_t* record, uint64_t refNr) {
  auto& s = *static_cast<TScan*>(data);
  if (!s.OwnBuffer) *s.Current = const_cast<uint8_t*>(record);
  *s.RefNr = refNr;
  try {
    if (s.Pretest && s.Pretest(s.UserData, record)) return 0;
    return s.Callback(*s.Table, s.UserData) ? 0 : 1;
  } catch (...) {
    // Carried past the engine's scan and raised again afterwards.
    s.Failure = std::current_exception();
    return 1;
  }
}

// Without this FCurrent would still point into an engine buffer after the scan, and GetRecordRef
// would go on answering with the last scanned record.
TnxSqlTableProxy::TScanRestore::~TScanRestore() {
  Self.FCurrent = Saved;
  Self.FScanRefNr = 0;
}

// Fills the record buffer with the segment values and copies it to key, or sets key to null for an
// open bound. It overwrites the current record, so values must not be read from that buffer by the
// caller afterwards.
void TnxSqlTableProxy::BuildKey(std::span<const Variant> values, int32_t used, uint8_t*& key) {
  InitRecordBuffer();
  const std::vector<int32_t>& fields = KeyFields();
  static const Variant empty;
  int32_t working = used;
  // Goes from the last segment down, and working drops only while the tail is empty or null. With
  // used 3 and values 5, null, empty: segment 2 gives 2, segment 1 gives 1, and 5 stops it, so a
  // key is made. A single null keeps working at 1 and searches for null; a single empty value
  // brings it to 0 and opens the bound.
  for (int32_t segment = used - 1; segment >= 0; --segment) {
    const Variant& value = size_t(segment) < values.size() ? values[size_t(segment)] : empty;
    GetField(fields[size_t(segment)]).SetValue(value, 1, false);
    if (segment == working - 1 && (value.IsEmpty() || (value.IsNull() && working > 1)))
      --working;
  }
  if (working >= 1) {
    std::memcpy(key, FCurrent, size_t(FRecordLength));
  } else {
    key = nullptr;  // an open bound
  }
}

// Sets the cursor's range from values for the leading key fields. Counts larger than the key has
// fields are cut down, and a partialLength above 0 takes one more segment into the key: with
// startCount 1 and three key fields, BuildKey gets 2 segments while DoRangeSet still gets 1 field
// plus the length.
void TnxSqlTableProxy::SetRange(std::span<const Variant> startValues,
                                std::span<const Variant> endValues, int32_t startCount,
                                int32_t endCount, bool startInclusive, bool endInclusive,
                                int32_t partialLength) {
  if (FActiveExtraIndex)
    return FActiveExtraIndex->SetRange(startValues, endValues, startCount, endCount,
                                       startInclusive, endInclusive, partialLength);
  // One key at both ends of an extra index's only column: its run.
  if (FExtraKeys && startCount >= 1 && endCount >= 1 && startInclusive && endInclusive &&
      partialLength == 0 && !startValues.empty() && !endValues.empty() &&
      ProbeExtraRange(startValues[0], endValues[0]))
    return;
  const int32_t segments = GetKeyFieldCount();
  const int32_t startFields = std::min(segments, startCount);
  const int32_t endFields = std::min(segments, endCount);
  const int32_t extra = partialLength > 0 ? 1 : 0;
  // Made at the first range: most proxies never set one.
  const size_t length = size_t(FRecordLength);
  // One buffer holds both keys, the start key in the first half and the end key in the second.
  // BuildKey overwrites FCurrent each time, so the start key must be copied out before the end key
  // is built.
  if (FRangeKeys.size() != 2 * length) FRangeKeys.assign(2 * length, 0);
  uint8_t* startKey = FRangeKeys.data();
  uint8_t* endKey = startKey + length;
  BuildKey(startValues, std::min(segments, startFields + extra), startKey);
  // One key serves both bounds when they are the same values (FindKey).
  if (startValues.data() == endValues.data() && startValues.size() == endValues.size() &&
      startFields == endFields)
    endKey = startKey;
  else
    BuildKey(endValues, std::min(segments, endFields + extra), endKey);
  // Each range set or reset on the cursor in this code is announced by this call first. A new path
  // that changes the range needs it too.
  CursorRangeChanging();
  if (const TnxResult code =
          FCursor->DoRangeSet(startFields, partialLength, false, startKey, startInclusive,
                              endFields, partialLength, false, endKey, endInclusive))
    RaiseTable(code);
}

// Gives the engine that can build a key for the first count fields straight from field bytes, or
// null when the slower way through a record is needed. On success FEqualKey is large enough for
// the key. The null answer is remembered as well, so a table that doesn't fit isn't examined again
// for each outer row.
TnxCompKeyEngine* TnxSqlTableProxy::EqualKeyEngine(int32_t count) {
  TnxBaseKeyEngine* keys = FTableCursor ? FTableCursor->ActiveKeyEngine() : nullptr;
  // Asked per outer row of a join: the answer holds while the index and
  // its key fields stay (a switch or a change of indexes forgets it).
  if (keys && FKeyFieldsKnown && keys == FEqualKeysOf && count == FEqualKeysCount)
    return FEqualKeys;
  const std::vector<int32_t>& fields = KeyFields();
  TnxCompKeyEngine* comp = nullptr;
  // The exact type is asked for, since a descendant engine may build its keys differently. The
  // field counts must agree too: the list comes from the descriptor, the engine from the cursor,
  // and a mismatch means they don't describe the same key.
  if (keys && typeid(*keys) == typeid(TnxCompKeyEngine) && count <= kEqualKeyFields &&
      count <= int32_t(fields.size()) &&
      static_cast<TnxCompKeyEngine*>(keys)->KeyFieldCount() == int32_t(fields.size())) {
    comp = static_cast<TnxCompKeyEngine*>(keys);
    if (FEqualKey.size() < comp->KeyLength()) FEqualKey.assign(comp->KeyLength(), 0);
  }
  FEqualKeysOf = keys;
  FEqualKeysCount = count;
  FEqualKeys = comp;
  return comp;
}

// Three answers: Built leaves the key in FEqualKey, Null means a column is null and nothing can be
// equal to it, and NotBuilt sends the caller to another way. In each case count is set to the
// fields that can be used, the smaller of key fields and columns. The bytes are taken without
// conversion, so each column must have its key field's type and length.
TnxSqlTableProxy::TEqualKey TnxSqlTableProxy::BuildEqualKey(
    std::span<TnxSqlFieldProxy* const> columns, int32_t& count) {
  count = std::min(int32_t(KeyFields().size()), int32_t(columns.size()));
  // A plain composite key of these fields is built from the columns' bytes
  // as they stand, without a record between (a range per outer row).
  TnxCompKeyEngine* keys = EqualKeyEngine(count);
  if (!keys) return TEqualKey::NotBuilt;
  std::array<const uint8_t*, kEqualKeyFields> images;
  for (int32_t i = 0; i < count; ++i) {
    const TnxSqlFieldProxy& from = *columns[size_t(i)];
    if (from.IsNull()) return TEqualKey::Null;
    images[size_t(i)] = from.GetDataPointer();
  }
  keys->BuildKeyFromFields({images.data(), size_t(count)}, FEqualKey.data());
  return TEqualKey::Built;
}

// False means a column was null: no row can match, and the cursor's range is left as it was. The
// caller must then treat the result as empty and not read on, since the cursor still has its
// previous range.
bool TnxSqlTableProxy::SetEqualRange(std::span<TnxSqlFieldProxy* const> columns) {
  int32_t count = 0;
  switch (BuildEqualKey(columns, count)) {
    case TEqualKey::Null: return false;
    case TEqualKey::Built:
      CursorRangeChanging();
      // The true before FEqualKey hands over a key already built; the false further down hands
      // over a record from which the cursor makes the key itself. Mixing them up would read a key
      // as a record.
      if (const TnxResult code = FCursor->DoRangeSet(count, 0, true, FEqualKey.data(), true,
                                                     count, 0, true, FEqualKey.data(), true))
        RaiseTable(code);
      return true;
    case TEqualKey::NotBuilt: break;
  }
  const std::vector<int32_t>& fields = KeyFields();
  // The key is read from a record: the table's own buffer, as BuildKey
  // fills it.
  InitRecordBuffer();
  for (int32_t i = 0; i < count; ++i) {
    const TnxSqlFieldProxy& from = *columns[size_t(i)];
    if (from.IsNull()) return false;
    TnxSqlFieldProxy& to = GetField(fields[size_t(i)]);
    // The null flag must be cleared by hand, because the bytes are copied past SetValue.
    // InitRecordBuffer may have left the field marked null, and the key would then be made for
    // null. The copy takes the key field's length from the source column, so both must be of the
    // same layout.
    FFieldsDescriptor->SetFieldNull(to.FieldIndex(), FCurrent, false);
    std::memcpy(to.GetDataPointer(), from.GetDataPointer(), size_t(to.GetDataLength()));
  }
  CursorRangeChanging();
  if (const TnxResult code =
          FCursor->DoRangeSet(count, 0, false, FCurrent, true, count, 0, false, FCurrent, true))
    RaiseTable(code);
  return true;
}

// Sets the range and scans it in one engine call where it can, else does the two one after the
// other. The type test keeps descendants off the short way, which would go past whatever they
// override. False means a null column, and the callback was not called.
bool TnxSqlTableProxy::ScanEqualRange(std::span<TnxSqlFieldProxy* const> columns, void* userData,
                                      bool backward, TnxSqlScanCallback callback) {
  int32_t count = 0;
  const TEqualKey built = typeid(*this) == typeid(TnxSqlTableProxy) && !FActiveExtraIndex
                              ? BuildEqualKey(columns, count)
                              : TEqualKey::NotBuilt;
  if (built == TEqualKey::Null) return false;
  if (built == TEqualKey::NotBuilt) {
    if (!SetEqualRange(columns)) return false;
    ScanRecords(userData, backward, false, callback);
    return true;
  }
  ScanEqualKey(count, userData, backward, callback);
  return true;
}

// Makes FEqualKey from raw field images. Unlike BuildEqualKey it has no null answer, so the caller
// must pass images of values that aren't null. False changes nothing in the cursor; the caller has
// to search some other way.
bool TnxSqlTableProxy::BuildImagesKey(std::span<const uint8_t* const> images) {
  if (typeid(*this) != typeid(TnxSqlTableProxy) || FActiveExtraIndex) return false;
  TnxCompKeyEngine* keys = EqualKeyEngine(int32_t(images.size()));
  if (!keys) return false;
  keys->BuildKeyFromFields(images, FEqualKey.data());
  return true;
}

bool TnxSqlTableProxy::ScanEqualImages(std::span<const uint8_t* const> images, void* userData,
                                       bool backward, TnxSqlScanCallback callback) {
  if (!BuildImagesKey(images)) return false;
  ScanEqualKey(int32_t(images.size()), userData, backward, callback);
  return true;
}

// The result tells whether the question was answered at all, and held carries the answer. With a
// false result held is false too, but says nothing about the row. FEof is set only for an answered
// call, as no record has been read into the buffer.
bool TnxSqlTableProxy::HoldsEqualImages(std::span<const uint8_t* const> images, bool& held) {
  held = false;
  if (!BuildImagesKey(images)) return false;
  CursorRangeChanging();
  bool answered = false;
  if (const TnxResult code =
          FTableCursor->HoldsEqualKey(FEqualKey.data(), int32_t(images.size()), answered, held))
    RaiseTable(code);
  if (answered) FEof = true;
  return answered;
}

// Expects a key in FEqualKey and a table cursor, which its callers have made sure of. The inner
// block ends before the stored exception is thrown, so FCurrent is already back in the proxy's own
// buffer when a handler sees it.
void TnxSqlTableProxy::ScanEqualKey(int32_t count, void* userData, bool backward,
                                    TnxSqlScanCallback callback) {
  FEof = false;
  TScan scan{this, userData, callback, &FCurrent, &FScanRefNr, false, nullptr};
  {
    TScanRestore restore{*this, FCurrent};
    CursorRangeChanging();
    if (const TnxResult code = FTableCursor->ScanEqualKey(FEqualKey.data(), count, backward,
                                                          &OnScanRecord, &scan))
      RaiseTable(code);
  }
  if (scan.Failure) std::rethrow_exception(scan.Failure);
  FEof = true;
}

void TnxSqlTableProxy::FindKey(const Variant& value) {
  if (FActiveExtraIndex) return FActiveExtraIndex->FindKey(value);
  if (FExtraKeys && ProbeExtraKeys(value)) return;
  // A value of a plain composite key's first field: its key made from the
  // field's bytes once the value is stored, not from the record by the
  // cursor (a probe per outer row). Null and empty values bound as SetRange
  // makes them.
  if (!value.IsEmpty() && !value.IsNull() && typeid(*this) == typeid(TnxSqlTableProxy))
    if (TnxCompKeyEngine* keys = EqualKeyEngine(1)) {
      InitRecordBuffer();
      TnxSqlFieldProxy& field = GetField(KeyFields()[0]);
      field.SetValue(value, 1, false);
      // Storing the value may turn it into null, and then there are no bytes to make a key from.
      // SetRange below handles that case.
      if (!field.IsNull()) {
        const uint8_t* image = field.GetDataPointer();
        keys->BuildKeyFromFields({&image, 1}, FEqualKey.data());
        CursorRangeChanging();
        if (const TnxResult code = FCursor->DoRangeSet(1, 0, true, FEqualKey.data(), true, 1, 0,
                                                       true, FEqualKey.data(), true))
          RaiseTable(code);
        return;
      }
    }
  // Both spans start at the same value, so SetRange sees one key for both bounds and builds it
  // once.
  SetRange({&value, 1}, {&value, 1}, 1, 1, true, true, 0);
}

TnxResult TnxSqlTableProxy::ResetRange() {
  if (FActiveExtraIndex) return FActiveExtraIndex->ResetRange();
  CursorRangeChanging();
  return FCursor->DoRangeReset();
}

// ------------------------------------------------------------------ scans

TnxSqlTableProxy& TnxSqlTableProxy::ScanRecords(void* userData, bool backward, bool useOwnBuffer,
                                                TnxSqlScanCallback callback) {
  FEof = false;
  if (FActiveExtraIndex) {
    ScanThroughExtraIndex(userData, backward, callback);
  } else if (FTableCursor) {
    uint8_t* const saved = FCurrent;
    TScan scan{this, userData, callback, &FCurrent, &FScanRefNr, useOwnBuffer, nullptr,
               FScanPretest};
    TScanRestore restore{*this, saved};
    // With useOwnBuffer the engine reads into FCurrent, so the callback may change the record;
    // without it FCurrent points at the engine's record and must be treated as read-only.
    FTableCursor->ScanRecords(useOwnBuffer ? FCurrent : nullptr, backward, nullptr, nullptr,
                              &OnScanRecord, &scan, nullptr,
                              FScanPretest ? FScanRecordPretest : nullptr);
    if (scan.Failure) std::rethrow_exception(scan.Failure);
  } else {
    // Only a backward scan places the cursor; a forward one goes on from where it stands. A step
    // that finds no further record ends the loop by EOF or BOF, and other codes raise.
    if (const TnxResult code = backward ? FCursor->DoSetToEnd() : TnxResult(0)) RaiseTable(code);
    for (;;) {
      const TnxResult code = backward ? FCursor->DoRecordGetPrior(nxltNoLock, FCurrent)
                                      : FCursor->DoRecordGetNext(nxltNoLock, FCurrent);
      if (code == DBIERR_EOF || code == DBIERR_BOF) break;
      if (code != 0) RaiseTable(code);
      if (!callback(*this, userData)) break;
    }
  }
  FEof = true;
  return *this;
}

bool TnxSqlTableProxy::ScanEngineRecords(void* data, TEngineScanCallback callback,
                                         const std::exception_ptr& failure) {
  if (typeid(*this) != typeid(TnxSqlTableProxy) || FActiveExtraIndex || !FTableCursor ||
      FScanPretest)
    return false;
  FEof = false;
  {
    TScanRestore restore{*this, FCurrent};
    FTableCursor->ScanRecords(nullptr, false, nullptr, nullptr, callback, data, nullptr, nullptr);
    // The callback belongs to the caller and stores its exception in the caller's own variable.
    // The parameter is therefore a reference: it is empty when this method is called and may be
    // filled by the time it is read here.
    if (failure) std::rethrow_exception(failure);
  }
  FEof = true;
  return true;
}

// Needs a table cursor, which both callers test. It hands out record numbers from the index
// entries and leaves FCurrent alone, so fields can't be read inside the callback.
void TnxSqlTableProxy::ScanKeyReferences(bool backward, TnxSqlReferenceCallback callback,
                                         void* data) {
  struct TKeyScan {
    TnxSqlReferenceCallback Callback;
    void* Data;
    std::exception_ptr Failure;
  } scan{callback, data, nullptr};
  // Without a record callback the engine reads no record: 0 goes on, 2
  // stops on the entry.
  const auto onKey = [](void* userData, const void*, TnxRefNr refNr) -> uint8_t {
    auto& s = *static_cast<TKeyScan*>(userData);
    try {
      return s.Callback(s.Data, refNr) ? 0 : 2;
    } catch (...) {
      s.Failure = std::current_exception();
      return 2;
    }
  };
  FTableCursor->ScanRecords(nullptr, backward, onKey, &scan, nullptr, nullptr, nullptr);
  if (scan.Failure) std::rethrow_exception(scan.Failure);
}

void TnxSqlTableProxy::ScanIndexKeys(TnxSqlRefNrSet* set, TnxSqlIndexKeyCallback callback,
                                     void* data) {
  if (!FTableCursor || !FTableCursor->IndexEngine()) return;
  struct TSetScan {
    TnxSqlRefNrSet* Set;
    TnxSqlIndexKeyCallback Callback;
    void* Data;
  } scan{set, callback, data};
  ScanKeyReferences(
      false,
      [](void* userData, uint64_t refNr) {
        auto& s = *static_cast<TSetScan*>(userData);
        return s.Callback(s.Data, s.Set, refNr);
      },
      &scan);
}

bool TnxSqlTableProxy::ScanRangeReferences(bool backward, TnxSqlReferenceCallback callback,
                                           void* data) {
  // A record filter or pretest has to see the record, and here only index entries are read. With
  // either one active the references would include refused rows, so the caller is told to scan in
  // the ordinary way.
  if (typeid(*this) != typeid(TnxSqlTableProxy) || FActiveExtraIndex || !FTableCursor ||
      !FTableCursor->IndexEngine() || FTableCursor->RecordFilterActive() || FScanPretest)
    return false;
  FEof = false;
  ScanKeyReferences(backward, callback, data);
  FEof = true;
  return true;
}

// --------------------------------------------------------------- writing

void TnxSqlTableProxy::UpdateAutoInc(bool assigned, const uint8_t* record) {
  if (!assigned || FAutoIncField < 0 || !FDatabaseProxy) return;
  if (FFieldsDescriptor->IsFieldNull(FAutoIncField, record)) return;
  uint32_t value = 0;
  // Copied rather than read through a cast pointer, since a field may stand at any offset in the
  // record and need not be aligned.
  std::memcpy(&value, FFieldsDescriptor->GetFieldDataAddress(FAutoIncField, record),
              sizeof value);
  if (value != 0) FDatabaseProxy->SetLastAutoIncValue(int32_t(value));
}

// Null and 0 both ask for a value. A table without such a field gives true as well; that does no
// harm, because UpdateAutoInc tests for the field again.
bool TnxSqlTableProxy::AutoIncToBeAssigned(const uint8_t* record) const {
  if (FAutoIncField < 0 || FFieldsDescriptor->IsFieldNull(FAutoIncField, record)) return true;
  uint32_t value = 0;
  std::memcpy(&value, FFieldsDescriptor->GetFieldDataAddress(FAutoIncField, record),
              sizeof value);
  return value == 0;
}

TnxResult TnxSqlTableProxy::InsertWithFlags(uint8_t flags) {
  const bool assigned = AutoIncToBeAssigned(FCurrent);
  const TnxResult code = FCursor->DoRecordInsert(nxltNoLock, flags, FCurrent);
  if (code != 0) return code;
  FEof = false;
  // The value the insert gave the record itself: the table's counter may
  // have moved on for another session meanwhile.
  UpdateAutoInc(assigned, FCurrent);
  return 0;
}

inline void TnxSqlTableProxy::TakeBatchImage() noexcept {
  const size_t length = size_t(FRecordLength);
  nxCopyShort(FBatchImageRows.data() + size_t(FBatchCount) * length, FCurrent, length);
  ++FBatchCount;
  FEof = false;
}

TnxResult TnxSqlTableProxy::InsertRecord(bool noRaise) {
  // The image of a batch with room, taken here: a call and its register
  // saves fewer per row than through AppendToBatch.
  if (FBatchImages && FBatchCount < nxSqlBatchRecords) {
    TakeBatchImage();
    return 0;
  }
  if (FBatchMode && HasBatchStream()) {
    AppendToBatch();
    return 0;
  }
  const TnxResult code = InsertWithFlags(kInsertFlagsAll);
  if (code != 0 && !noRaise) RaiseDatabase(code);
  return code;
}

// Straight into the table's own cursor, no stream between: where no
// counter is to be read back and the cursor is the table's.
bool TnxSqlTableProxy::ImagesInsertFits() const noexcept {
  return FTableCursor && static_cast<TnxServerBaseCursor*>(FTableCursor) == FCursor &&
         FAutoIncField < 0 && !FHasBlobFields;
}

void TnxSqlTableProxy::InsertRecordImages(uint8_t* images, size_t count) {
  if (count == 0) return;
  const size_t length = size_t(FRecordLength);
  if (ImagesInsertFits()) {
    // Rows held from before must reach the table ahead of these, or the order of insertion would
    // change.
    if (FBatchMode) FlushBatch();
    // At most 1048576 images go in per call, so the count fits its 32-bit parameter. For 2500000
    // images that makes parts of 1048576, 1048576 and 402848.
    constexpr size_t kPart = size_t(1) << 20;
    size_t done = 0;
    while (done < count) {
      const size_t part = std::min(count - done, kPart);
      const TnxResult code =
          FTableCursor->DoRecordInsertImages(images + done * length, uint32_t(part));
      // Refused before anything went in: record by record below.
      if (code == DBIERR_NOTSUPPORTED && done == 0) break;
      if (code != 0) RaiseDatabase(code);
      done += part;
      FEof = false;
    }
    if (done == count) return;
  }
  // InsertRecord works on FCurrent, so the caller's record is saved and put back after the loop.
  // Here each row goes the usual way with defaults, counter and batch handling.
  const std::vector<uint8_t> current(FCurrent, FCurrent + length);
  for (size_t i = 0; i < count; ++i) {
    InitRecordBuffer();
    std::memcpy(FCurrent, images + i * length, length);
    InsertRecord(false);
  }
  std::memcpy(FCurrent, current.data(), length);
}

// 6 is 7 without the lowest bit, which is the one for defaults. The row goes straight to the
// cursor even in batch mode, so it doesn't wait behind rows still held.
TnxResult TnxSqlTableProxy::InsertRecordAsIs() { return InsertWithFlags(kInsertFlagsAsIs); }

TnxResult TnxSqlTableProxy::ModifyRecord() { return FCursor->DoRecordModify(FCurrent, true); }

// First half of a change by reference: reads the record under a write lock into FCurrent, where
// the new values are then set before ModifyRecordByRef. The plain way places the cursor on the
// record.
TnxResult TnxSqlTableProxy::GetRecordForChange(uint64_t refNr) {
  if (!FTableCursor || FCursor != FTableCursor) return GetRecordByID(nxltWriteLock, refNr);
  const TnxResult code = FTableCursor->GetRecordByRefLocked(refNr, nxltWriteLock, FCurrent);
  FEof = code != 0;
  return code;
}

TnxResult TnxSqlTableProxy::ModifyRecordByRef(uint64_t refNr) {
  // This way ignores refNr and changes the record the cursor stands on, so GetRecordForChange must
  // have come just before for the same record, with no move between.
  if (!FTableCursor || FCursor != FTableCursor) return ModifyRecord();
  return FTableCursor->ModifyRecordByRef(refNr, FCurrent);
}

TnxResult TnxSqlTableProxy::DeleteRecord() { return FCursor->DoRecordDelete(); }

TnxResult TnxSqlTableProxy::DeleteRecordByRef(uint64_t refNr) {
  if (!FTableCursor) return DBIERR_NOTSUPPORTED;
  return FTableCursor->DeleteRecordByRef(refNr, true);
}

void TnxSqlTableProxy::DeleteAllRecords() {
  if (const TnxResult code = FCursor->DoDeleteRecords()) RaiseTable(code);
}

namespace {

// The batch stream of the thread's last insert, kept for its next one: a
// small result is then filled without mapping fresh memory (two system
// calls and the page faults of every statement).
thread_local std::unique_ptr<TnxMemoryStream> tSpareBatchStream;
// Larger buffers are given back when a batch ends, so that one wide insert doesn't tie up memory
// in each thread for good.
constexpr int64_t kSpareBatchStreamReserve = int64_t(1) << 20;
// The same for the rows of a batch of images. Every row is written whole
// before it goes in, so the room is neither cleared nor zero-filled: a
// result of a few rows would otherwise fill 256 of them with zeros.
thread_local std::vector<uint8_t> tSpareBatchImageRows;

}  // namespace

// Picks one of three ways: images held in a buffer, a stream, or no batch at all for tables with
// BLOB fields, where FBatchMode is set but rows go in singly. Each call needs its EndBatchInsert,
// which TnxSqlBatchInsertGuard makes sure of.
void TnxSqlTableProxy::BeginBatchInsert() {
  FBatchMode = true;
  FBatchCount = 0;
  FBatchFlushed = false;
  // BLOB columns hold BLOB numbers the stream would read as offsets: such
  // tables insert record by record.
  if (FHasBlobFields) return;
  // Nothing to read back from the engine: the images go in as they stand,
  // without a stream written and read again.
  FBatchImages = ImagesInsertFits();
  if (FBatchImages) {
    if (FBatchImageRows.empty()) FBatchImageRows.swap(tSpareBatchImageRows);
    const size_t rows = size_t(FRecordLength) * nxSqlBatchRecords;
    if (FBatchImageRows.size() < rows) FBatchImageRows.resize(rows);
    return;
  }
  FBatchStream = tSpareBatchStream
                     ? std::move(tSpareBatchStream)
                     : std::make_unique<TnxMemoryStream>(
                           int64_t(FRecordLength) * nxSqlBatchRecords + 1032);
  FBatchLayout = std::make_unique<TnxBatchLayout>(*FFieldsDescriptor, FRecordLength);
  FBatchWriter = std::make_unique<TnxAppendStreamWriter>(*FBatchStream, *FBatchLayout);
  FBatchAssigned.clear();
}

void TnxSqlTableProxy::AppendToBatch() {
  if (FBatchCount >= nxSqlBatchRecords) FlushBatch();
  if (FBatchImages) {
    TakeBatchImage();
    return;
  }
  // Where the image will stand: behind the entry's length word.
  const int64_t image = FBatchStream->Position() + 4;
  if (AutoIncToBeAssigned(FCurrent)) FBatchAssigned.push_back(image);
  FBatchWriter->Add(FCurrent);
  ++FBatchCount;
  FEof = false;
}

// Sends the held rows and empties the batch; without any it does nothing. A refused batch raises
// with its count unchanged, so the batch must then be ended with discard, or the same rows would
// be sent again.
void TnxSqlTableProxy::FlushBatch() {
  if (FBatchImages) {
    if (FBatchCount == 0) return;
    if (const TnxResult code =
            FTableCursor->DoRecordInsertImages(FBatchImageRows.data(), uint32_t(FBatchCount)))
      RaiseDatabase(code);
    FBatchCount = 0;
    FBatchFlushed = true;
    return;
  }
  if (!FBatchStream || FBatchCount == 0) return;
  FBatchWriter->Finish();
  if (const TnxResult code = FCursor->DoRecordInsertBatch(*FBatchStream)) RaiseDatabase(code);
  // The engine wrote each assigned value into the stream's image.
  if (!FBatchAssigned.empty())
    UpdateAutoInc(true, FBatchStream->Memory() + FBatchAssigned.back());
  FBatchAssigned.clear();
  FBatchCount = 0;
  FBatchWriter = std::make_unique<TnxAppendStreamWriter>(*FBatchStream, *FBatchLayout);
}

// Lets the caller take over the rows of a batch none of which has reached the table yet. Once a
// flush has happened it refuses, because the caller would get only the rest. After true the batch
// is empty and ending it inserts nothing; count can be 0.
bool TnxSqlTableProxy::TakeHeldImages(std::vector<uint8_t>& rows, uint32_t& count) {
  if (!FBatchMode || !FBatchImages || FBatchFlushed) return false;
  count = uint32_t(FBatchCount);
  const size_t bytes = size_t(FBatchCount) * size_t(FRecordLength);
  rows.assign(FBatchImageRows.data(), FBatchImageRows.data() + bytes);
  FBatchCount = 0;
  return true;
}

void TnxSqlTableProxy::EndBatchInsert(bool discard) {
  struct TLeave {
    TnxSqlTableProxy& Self;
    // Runs after the flush, also when that throws, so the proxy leaves batch mode in any case. The
    // writer goes before the layout and the stream, since it was made from references to both.
    ~TLeave() {
      Self.FBatchWriter.reset();
      Self.FBatchLayout.reset();
      if (Self.FBatchStream && !tSpareBatchStream &&
          Self.FBatchStream->Reserved() <= kSpareBatchStreamReserve)
        tSpareBatchStream = std::move(Self.FBatchStream);
      Self.FBatchStream.reset();
      Self.FBatchAssigned.clear();
      // Kept for the next batch as the stream is: only when small.
      if (Self.FBatchImageRows.capacity() > size_t(kSpareBatchStreamReserve))
        std::vector<uint8_t>().swap(Self.FBatchImageRows);
      else if (tSpareBatchImageRows.empty())
        Self.FBatchImageRows.swap(tSpareBatchImageRows);
      Self.FBatchImages = false;
      Self.FBatchCount = 0;
      Self.FBatchMode = false;
    }
  } leave{*this};
  if ((FBatchStream || FBatchImages) && !discard) FlushBatch();
}

// It may throw, because the last rows are often inserted only here and their failure must reach
// the statement. While another exception is unwinding, the rows are dropped instead, as a second
// exception would end the program. Comparing with FUncaught and not with 0 lets a guard work
// during an outer unwinding: 1 against 1 flushes, 2 against 1 discards.
TnxSqlBatchInsertGuard::~TnxSqlBatchInsertGuard() noexcept(false) {
  const bool unwinding = std::uncaught_exceptions() > FUncaught;
  if (unwinding) {
    FTable.EndBatchInsert(true);
  } else {
    FTable.EndBatchInsert(false);
  }
}

// ------------------------------------------------------- notifications

void TnxSqlTableProxy::CloseRequested(TnxTableCursorLink&, void* context) {
  auto* self = static_cast<TnxSqlTableProxy*>(context);
  if (self->FCloseRequest) self->FCloseRequest(*self, self->FCloseRequestData);
}

void TnxSqlTableProxy::SetCloseRequestHandler(TnxSqlTableProxyCallback callback, void* data) {
  if (!FTableCursor || FDatabaseClosed || (FDatabaseProxy && FDatabaseProxy->Closing())) return;
  // The table calls the handler under its cursor padlock: change it there.
  std::lock_guard lock(FTableCursor->Table().CursorPadlock());
  FCloseRequest = callback;
  FCloseRequestData = data;
  FTableCursor->TnxTableCursorLink::SetChangeCallback(callback ? &CloseRequested : nullptr,
                                                      callback ? this : nullptr);
}

// The same pair may be added twice and is then called twice. The returned position holds only
// until something is removed, and removal goes by callback, not by position.
int32_t TnxSqlTableProxy::AddDestroyNotification(TnxSqlTableProxyCallback callback, void* data) {
  FDestroyNotifications.push_back({callback, data});
  return int32_t(FDestroyNotifications.size()) - 1;
}

void TnxSqlTableProxy::RemoveDestroyNotification(TnxSqlTableProxyCallback callback) {
  std::erase_if(FDestroyNotifications,
                [callback](const TNotification& n) { return n.Callback == callback; });
}

void TnxSqlTableProxy::RemoveDestroyNotification(TnxSqlTableProxyCallback callback, void* data) {
  std::erase_if(FDestroyNotifications, [callback, data](const TNotification& n) {
    return n.Callback == callback && n.Data == data;
  });
}

// --------------------------------------------------------------- indexes

namespace {

bool SameTableName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && TStringList::CompareOrdinal(a, b, false) == 0;
}

bool IsTextKeyType(TnxFieldType type) {
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString;
}

bool IsLargeObjectType(TnxFieldType type) { return IsBlobType(type) || type == nxtByteArray; }

// Without a locale the key engine compares 8-bit strings by their bytes;
// one byte per character keeps a prefix of characters a prefix of bytes.
bool IsByteOrderedText(TnxKeyFieldDescriptor& keyField, const TnxLocaleDescriptor* locale) {
  if (locale && locale->GetLocale() != 0) return false;
  const TnxFieldDescriptor* field = keyField.GetFieldDescriptor();
  if (!field || (field->FieldType() != nxtShortString && field->FieldType() != nxtNullString))
    return false;
  TCodePageInfo info;
  return GetCodePageInfo(ResolveCodePage(locale ? locale->GetStorageCodePage() : 0), info) &&
         info.MaxCharSize == 1;
}

TnxSqlIndexSegmentInfo SegmentInfo(TnxKeyFieldDescriptor& keyField) {
  TnxSqlIndexSegmentInfo info;
  TnxTextKeyFieldDescriptor* text = keyField.AsTextKeyField();
  info.FieldNumber = keyField.FieldNumber();
  info.IgnoreCase = text && text->IgnoreCase();
  info.Ascending = keyField.Ascending();
  info.IsTextKey = text != nullptr;
  info.NullBehaviour = keyField.NullBehaviour();
  info.LocaleDescriptor = keyField.GetLocaleDescriptor();
  info.ByteOrdered = text && IsByteOrderedText(keyField, info.LocaleDescriptor);
  return info;
}

uint32_t SegmentLocaleId(const TnxSqlIndexSegmentInfo& segment) {
  return segment.IsTextKey && segment.LocaleDescriptor ? segment.LocaleDescriptor->GetLocale()
                                                       : 0;
}

// Text without a locale descriptor doesn't count here, so skipCaseSensitiveText lets such an index
// through.
bool IsCaseSensitiveText(const TnxSqlIndexSegmentInfo& segment) {
  return segment.IsTextKey && segment.LocaleDescriptor && !segment.IgnoreCase;
}

}  // namespace

void TnxSqlTableProxy::GetIndexName(int32_t number, std::string& name) {
  // Extra indexes answer after the dictionary's.
  const TnxMainIndicesDescriptor* indices = Indices();
  const int32_t dictionary = indices ? indices->IndexCount() : 0;
  // With 3 dictionary indexes and 2 extra ones, 0 to 2 come from the dictionary, 3 and 4 are
  // FExtraIndices 0 and 1, and -1 or 5 gives the name for an unknown index.
  if (number >= 0 && number < dictionary)
    name = indices->Index(number).Name();
  else if (number >= dictionary && number - dictionary < ExtraIndexCount())
    name = FExtraIndices[size_t(number - dictionary)].first;
  else
    name = nxSqlUnknownIndexName;
}

// Knows the dictionary's indexes only. An extra index isn't found here, though GetIndexName can
// name it.
int32_t TnxSqlTableProxy::GetIndexNumber(std::string_view name) {
  const TnxMainIndicesDescriptor* indices = Indices();
  return indices ? indices->GetIndexNumberByName(name) : -1;
}

void TnxSqlTableProxy::GetIndexInfo(std::string_view name, uint8_t& duplicatesMode,
                                    std::string& constraintName,
                                    TnxSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                                    bool& filtered) {
  if (TnxSqlTableProxy* extra = FindExtraIndex(name)) {
    // The extra table's columns carry this table's names.
    extra->GetIndexInfo(name, duplicatesMode, constraintName, segments, segmentCount, filtered);
    // Callers use the field numbers with this proxy, and the extra table may hold its columns at
    // other positions. The name is the link between the two.
    for (TnxSqlIndexSegmentInfo& segment : segments)
      if (TnxSqlFieldProxy* own = FindField(extra->GetField(segment.FieldNumber).GetName()))
        segment.FieldNumber = own->FieldIndex();
    return;
  }
  const TnxMainIndicesDescriptor* indices = Indices();
  TnxIndexDescriptor* index = indices ? indices->GetIndexByName(name) : nullptr;
  if (!index) RaiseTable(DBIERR_NOSUCHINDEX);
  duplicatesMode = index->DuplicatesMode();
  constraintName = index->ConstraintName();
  filtered = index->KeyDescriptor().Filter() != nullptr;
  segments.clear();
  if (auto* key = index->KeyDescriptor().AsCompKey())
    for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
      segments.push_back(SegmentInfo(key->GetKeyField(i)));
  segmentCount = int32_t(segments.size());
}

// Appends to names and returns how many were added; names isn't cleared, so the caller starts with
// an empty list if it wants only these. Only indexes whose first key field is the given field
// count, as a search on a later one can't use the key order.
int32_t TnxSqlTableProxy::GetIndicesForField(TnxSqlFieldProxy& field, bool textMatch,
                                             bool nullsSearched, bool skipCaseSensitiveText,
                                             TnxSqlStringArray& names) {
  // Extra indexes over the column come first.
  int32_t found = 0;
  for (const auto& entry : FExtraIndices)
    if (TnxSqlFieldProxy* column = entry.second->FindField(field.GetName()))
      found += entry.second->GetIndicesForField(*column, textMatch, nullsSearched,
                                                skipCaseSensitiveText, names);
  const TnxMainIndicesDescriptor* indices = Indices();
  if (!indices) return found;
  const TnxLocaleDescriptor* fieldLocale = textMatch ? field.GetLocaleDescriptor() : nullptr;
  for (int32_t number = 0; number < indices->IndexCount(); ++number) {
    TnxIndexDescriptor& index = indices->Index(number);
    TnxCompKeyDescriptor* key = index.KeyDescriptor().AsCompKey();
    if (!key || key->Filter() || key->GetKeyFieldCount() == 0) continue;
    const TnxSqlIndexSegmentInfo first = SegmentInfo(key->GetKeyField(0));
    if (first.FieldNumber != field.FieldIndex()) continue;
    if (textMatch && !(first.IsTextKey && first.IgnoreCase)) continue;
    // An index whose first field leaves out just what is searched for can't answer: null keys
    // missing in a search for nulls, the others missing in a search for values.
    if (first.NullBehaviour == (nullsSearched ? nbFilterNull : nbFilterNonNull)) continue;
    if (textMatch && (!fieldLocale || fieldLocale->GetLocale() != SegmentLocaleId(first)))
      continue;
    if (skipCaseSensitiveText && IsCaseSensitiveText(first)) continue;
    // An index that leaves out keys with a null anywhere misses rows of a
    // search on its first column, whether that searches nulls or not.
    bool filtersNull = false;
    // Example: with an index on A and B where B leaves out nulls, a row with A 5 and B null has no
    // entry, and a search for A 5 would lose it.
    for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
      filtersNull = filtersNull || key->GetKeyField(i).NullBehaviour() == nbFilterNull;
    if (filtersNull) continue;
    names.push_back(index.Name());
    ++found;
  }
  return found;
}

// A default index alone isn't enough: the one for sequential access is a default index too, but no
// key.
bool TnxSqlTableProxy::HasPrimaryKey() {
  const TnxMainIndicesDescriptor* indices = Indices();
  if (!indices || indices->DefaultIndex() < 0) return false;
  return indices->Index(indices->DefaultIndex()).Name() != nxSqlSequentialAccessIndexName;
}

// Estimates the room a block needs for a few keys and compares it with the usable size of the
// dictionary's first file; exactly equal doesn't fit.
bool TnxSqlTableProxy::IndexFitsPageSize(TnxIndexDescriptor& index) {
  TnxBaseKeyDescriptor& key = index.KeyDescriptor();
  const bool referenceKey = dynamic_cast<TnxRefKeyDescriptor*>(&key) != nullptr;
  auto* composite = dynamic_cast<TnxCompKeyDescriptor*>(&key);
  int64_t length = key.GetKeyLength();
  // A detached key finds no fields: its length comes from this table's.
  if (composite && !index.GetOwner()) {
    length = 0;
    for (int32_t i = 0; i < composite->GetKeyFieldCount(); ++i)
      length += FFieldsDescriptor->Field(composite->GetKeyField(i).FieldNumber()).fdLength();
    // One null bit per field, rounded up to bytes. Fields of 4 and 10 bytes give 14, plus 1 for
    // two flags, makes 15.
    if (!dynamic_cast<TnxNoNullCompKeyDescriptor*>(composite))
      length += (composite->GetKeyFieldCount() + 7) / 8;
  }
  // Longer keys are rounded up to a multiple of 4, so 33 becomes 36; up to 32 the length stays as
  // it is.
  if (length > 32) length = (length + 3) / 4 * 4;
  const bool nullFlags = composite && !dynamic_cast<TnxNoNullCompKeyDescriptor*>(composite);
  const int64_t f = index.DuplicatesMode() != nxIndexUnique && !referenceKey &&
                            (index.DuplicatesMode() != nxIndexUniqueUnlessNull || nullFlags)
                        ? 1
                        : 0;
  const int64_t r = referenceKey ? 0 : 1;
  // For a composite key of length 15 that allows duplicates, f and r are 1: the first term is 4 *
  // 27 + 44 = 152, the second 3 * 23 + 40 = 109, so the block must offer more than 152. A unique
  // index has f 0 and needs more than 120.
  const int64_t required = std::max(4 * (length + 8 * f + 4) + 44, 3 * (length + 8 * r) + 40);
  TnxDataDictionary* dictionary = FCursor->GetDataDictionary();
  if (!dictionary || dictionary->FilesDescriptor().FileCount() == 0) return false;
  return dictionary->FilesDescriptor().File(0).GetUsableBlockSize() > required;
}

// Adds an index over the named columns, replacing a dictionary index of that name. A return
// without exception doesn't prove that the index exists: it is left out when the key doesn't fit
// the block, and result codes other than a key violation end quietly. A caller that depends on it
// should ask GetIndexNumber.
void TnxSqlTableProxy::AddIndex(std::string_view name, std::span<const std::string> columnNames,
                                uint8_t duplicatesMode, bool primaryKey, bool ignoreCase) {
  if (primaryKey && HasPrimaryKey())
    throw Exception(Format("Table %s already has a primary key", FTableName));
  if (!FTableCursor) RaiseTable(DBIERR_NOTSUPPORTED);
  if (GetIndexNumber(name) >= 0) {
    // The cursor is left without index when it was on this one.
    if (SameTableName(name, FActiveIndexName)) FActiveIndexName = nxSqlUnknownIndexName;
    FTableCursor->DropIndex(name, -1);
    IndexesChanged();
  }
  std::unique_ptr<TnxIndexDescriptor> index = TnxIndexDescriptor::CreateDetached(
      GetIndexCount(), &TnxCompKeyDescriptor::ClassInfo(), 0, name);
  index->SetDuplicatesMode(duplicatesMode);
  // The cast holds because CreateDetached was given this very class for the key.
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  for (const std::string& column : columnNames) {
    TnxSqlFieldProxy* field = FindField(column);
    if (!field) throw Exception(Format("Error in AddIndex list. Unknown column:%s", column));
    const TnxFieldType type = field->RealType();
    if (IsTextKeyType(type))
      static_cast<TnxTextKeyFieldDescriptor&>(
          key.AddKeyField(field->FieldIndex(), &TnxTextKeyFieldDescriptor::ClassInfo()))
          .SetIgnoreCase(ignoreCase);
    else if (!IsLargeObjectType(type))
      key.AddKeyField(field->FieldIndex());
  }
  if (!IndexFitsPageSize(*index)) return;
  const TnxResult code = FTableCursor->AddIndex(*index, false);
  IndexesChanged();
  // The table fills the new index as it adds it: a unique key found twice
  // is the failure of filling it, and nothing was added.
  if (code == DBIERR_KEYVIOL) RaiseTable(code);
  if (code != 0) return;
  // The engine reported success, so a name that still isn't found means the descriptors don't show
  // the index, and going on would use one that can't be selected.
  if (GetIndexNumber(name) < 0) throw EAbort("Operation aborted");
}

// Takes over the other proxy's cursor and deletes that proxy, so the caller must drop its pointer.
// Only the number of fields is compared; that their types agree is up to the caller. Field proxies
// handed out earlier by this proxy stay valid.
void TnxSqlTableProxy::ReplaceCursorFrom(TnxSqlTableProxy* other) {
  if (other->FFieldsDescriptor->GetFieldCount() != FFieldsDescriptor->GetFieldCount())
    RaiseTable(DBIERR_INVALIDRECSTRUCT);
  // The close-request handlers name their proxies: neither may stay on a
  // cursor that changes hands.
  const TnxSqlTableProxyCallback closeRequest = FCloseRequest;
  void* const closeRequestData = FCloseRequestData;
  SetCloseRequestHandler(nullptr, nullptr);
  other->SetCloseRequestHandler(nullptr, nullptr);
  const std::string remembered = other->FActiveIndexName;
  // Extra indexes hold the rows of the cursor that goes.
  FreeExtraIndices();
  TnxServerBaseCursor* const mine = FCursor;
  BindCursor(other->FCursor);
  // The old cursor is given to the other proxy, whose destructor then releases it under the usual
  // rules of ownership and closing.
  other->BindCursor(mine);
  other->SetOwnerNode(nullptr);
  delete other;
  // The field proxies still refer to the former descriptor and record buffer until they are bound
  // again, so this must come before any field is used.
  for (int32_t i = 0; i < GetFieldCount(); ++i) GetFieldNoCheck(i).Bind();
  FEof = false;
  FScanRefNr = 0;
  IndexesChanged();
  // A name no index can have keeps SetActiveIndex from returning early when the new cursor's index
  // has the same name as the old one's. The switch is then really made on the new cursor.
  FActiveIndexName = nxSqlMustMatchNoIndexName;
  SetActiveIndex(remembered == nxSqlUnknownIndexName ? std::string_view() : remembered);
  if (closeRequest) SetCloseRequestHandler(closeRequest, closeRequestData);
}

}  // namespace nx
