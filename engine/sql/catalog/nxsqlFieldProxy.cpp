/*
 * Reads and writes one column of a table proxy in the owner's current record buffer, converting
 * between the stored bytes and a Variant. Bind caches the column's layout from the owner's
 * descriptors, and the value methods then work from that cache, so it must run again when those
 * descriptors change. Plain values sit in the record itself, while a BLOB column holds only a BLOB
 * number there and its content goes through the owner's server cursor. The field list owns the
 * proxies and finds them by name, first through a sorted name index the extender builds once per
 * server table, then by a scan.
 */
#include "nxsqlFieldProxy.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Classes.h"
#include "nxllStreams.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlTableProxy.h"

namespace nx {

namespace {

int CompareProxyFieldNames(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false);
}

bool SameProxyFieldName(std::string_view a, std::string_view b) {
  // Comparing the lengths first turns most mismatches away without a character comparison.
  return a.size() == b.size() && CompareProxyFieldNames(a, b) == 0;
}

// Shared by the whole process, and atomic so that one thread may replace it while others make
// fields.
std::atomic<TnxSqlFieldProxyFactory> gFieldProxyFactory{&nxSqlCreateFieldProxy};

// A BLOB worker's answer as a code, also when the storage below it raised.
template <class TWork>
TnxResult BlobCall(TWork&& work) {
  // Callers test the answer for non-zero, so an exception without a code of its own becomes
  // DBIERR_BLOBERROR; a 0 here would pass for success. Exceptions of other classes go through to
  // the caller.
  try {
    return work();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode() != 0 ? e.ErrorCode() : DBIERR_BLOBERROR;
  }
}

}  // namespace

TnxSqlFieldProxy* nxSqlCreateFieldProxy(TnxSqlTableProxy& table, int32_t index) {
  return new TnxSqlFieldProxy(table, index);
}

TnxSqlFieldProxyFactory nxSqlGetFieldProxyFactory() noexcept { return gFieldProxyFactory.load(); }

TnxSqlFieldProxyFactory nxSqlSetFieldProxyFactory(TnxSqlFieldProxyFactory factory) noexcept {
  // Null is replaced before it is stored, so whoever gets the factory can call it without a check.
  return gFieldProxyFactory.exchange(factory ? factory : &nxSqlCreateFieldProxy);
}

// ----------------------------------------------------------------- field

TnxSqlFieldProxy::TnxSqlFieldProxy(TnxSqlTableProxy& table, int32_t fieldIndex)
    : FFieldIndex(fieldIndex), FOwner(table) {
  Bind();
}

TnxSqlFieldProxy::~TnxSqlFieldProxy() = default;

// The descriptor pointers are borrowed from the owner and the numbers are copies of its layout.
// After a change of cursor both would describe the old table until this runs again.
void TnxSqlFieldProxy::Bind() {
  FFieldsDescriptor = &FOwner.FieldsDescriptor();
  FFieldDescriptor = &FFieldsDescriptor->Field(FFieldIndex);
  FRealType = FFieldDescriptor->FieldType();
  // FType drives the conversions and what SQL sees, so autoinc and record revision columns are
  // handled as plain unsigned numbers. FRealType keeps the stored type, by which the BLOB methods
  // choose their format.
  FType = (FRealType == nxtAutoInc || FRealType == nxtRecRev) ? nxtWord32 : FRealType;
  FIsBlob = FRealType == nxtBlob || FRealType == nxtBlobMemo || FRealType == nxtBlobGraphic ||
            FRealType == nxtBlobWideMemo;
  FOffset = FFieldDescriptor->fdOffset();
  FLength = FFieldDescriptor->fdLength();
  FUnits = FFieldDescriptor->fdUnits();
  FDecimals = FFieldDescriptor->fdDecPl();
  TnxLocaleDescriptor* locale = FFieldDescriptor->GetLocaleDescriptor();
  FCodePage = locale ? locale->GetStorageCodePage() : 0;
  // Static because the proxy keeps a pointer to it, which has to outlive this call when the owner
  // has no database proxy.
  static const TFormatSettings defaults;
  FFormatSettings = FOwner.DatabaseProxy() ? &FOwner.DatabaseProxy()->FormatSettings() : &defaults;
}

// Each BLOB operation asks for the cursor anew instead of keeping it, so a closed database or a
// missing cursor raises DBIERR_INVALIDHNDL rather than being used.
TnxServerBaseCursor& TnxSqlFieldProxy::Cursor() const {
  TnxServerBaseCursor* cursor = FOwner.GetCursor();
  if (!cursor || FOwner.DatabaseClosed()) RaiseField(DBIERR_INVALIDHNDL);
  return *cursor;
}

[[noreturn]] void TnxSqlFieldProxy::RaiseField(TnxResult code) const {
  throw EnxSqlFieldProxyException::CreateByCode(code);
}

std::string TnxSqlFieldProxy::GetName() const {
  return FFieldDescriptor ? FFieldDescriptor->Name() : FName;
}

std::string TnxSqlFieldProxy::GetDescription() const {
  return FFieldDescriptor ? FFieldDescriptor->Description() : std::string();
}

bool TnxSqlFieldProxy::IsNull() const {
  return FFieldsDescriptor->IsFieldNull(FFieldIndex, FOwner.RecordBuffer());
}

void TnxSqlFieldProxy::SetNull() {
  FFieldsDescriptor->SetFieldNull(FFieldIndex, FOwner.RecordBuffer(), true);
}

int32_t TnxSqlFieldProxy::GetBitLength() const {
  switch (FType) {
    case nxtBlobMemo:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
    case nxtBlobWideMemo:
      return GetDataLength() * 8;
    case nxtGuid:
      return 320;
    default:
      return GetDataLength() * 4;
  }
}

bool TnxSqlFieldProxy::IsHidden() const noexcept {
  return FFieldDescriptor && FFieldDescriptor->Hidden();
}

TnxLocaleDescriptor* TnxSqlFieldProxy::GetLocaleDescriptor() const {
  return FFieldDescriptor ? FFieldDescriptor->GetLocaleDescriptor() : nullptr;
}

uint32_t TnxSqlFieldProxy::GetLocaleId() const {
  const TnxLocaleDescriptor* locale = GetLocaleDescriptor();
  return locale ? locale->GetLocale() : nxSqlDefaultLocale;
}

// Points into whichever record buffer the owner has now; fetch it again after the owner moves to
// another buffer.
uint8_t* TnxSqlFieldProxy::GetDataPointer() const noexcept {
  return FOwner.RecordBuffer() + FOffset;
}

// The value comes from one of three places: the grouping key's segment when the row carries a key,
// the BLOB storage, or the bytes in the record.
void TnxSqlFieldProxy::GetValue(const InxSqlGroupingKeyView* groupingRow, Variant& value) const {
  if (groupingRow && groupingRow->HasGroupingKey()) {
    const std::string name = GetName();
    const int32_t segment = groupingRow->FindSegment(name);
    // A column outside the key has no single value for the group, so this raises instead of
    // falling back to the current record.
    if (segment < 0)
      throw Exception("Referenced field \"" + name + "\" must be in the grouping list.");
    if (groupingRow->SegmentIsNull(segment)) {
      value = Variant::Null();
      return;
    }
    // Segment bytes are decoded with the column's own type, code page and length, so a segment
    // must have the same format as the field in the record.
    nxNativeToVariant(FType, uint16_t(FCodePage), FUnits, FDecimals,
                      groupingRow->SegmentData(segment), size_t(FLength), value);
    return;
  }
  if (IsNull()) {
    value = Variant::Null();
    return;
  }
  // The record bytes of a BLOB column are its BLOB number, so the conversion below must not see
  // them.
  if (FIsBlob) {
    GetBlobValue(value);
    return;
  }
  nxNativeToVariant(FType, uint16_t(FCodePage), FUnits, FDecimals, GetDataPointer(),
                    size_t(FLength), value);
}

bool TnxSqlFieldProxy::StoreWholeNumber(int64_t whole) noexcept {
  // Testing FType leaves out autoinc columns, which appear as nxtWord32. A number such as
  // 3000000000 is above INT32_MAX (2147483647) and answers false, as read-only values do; SetValue
  // then goes on to SetOtherValue, which converts or raises.
  if (FType != nxtInt32 || FLength != 4 || whole < INT32_MIN || whole > INT32_MAX ||
      FOwner.ValuesReadOnly())
    return false;
  uint8_t* record = FOwner.RecordBuffer();
  nxStoreUnaligned(record + FOffset, static_cast<int32_t>(whole));
  FFieldsDescriptor->ClearNullFlag(FFieldIndex, record);
  return true;
}

bool TnxSqlFieldProxy::SetOtherValue(const Variant& value, uint8_t assignOption,
                                     bool applyDecimals) {
  if (FOwner.ValuesReadOnly())
    throw Exception(Format("The value of column %s.%s cannot be modified in this context",
                           FOwner.TableName(), GetName()));
  if (value.IsNullOrEmpty()) {
    // The BLOB has to be freed before the field is set null: GetBlobRef answers 0 for a null
    // field, so in the other order the stored BLOB would never be deleted.
    if (FIsBlob) FreeBlob();
    SetNull();
    return false;
  }
  if (FIsBlob) {
    SetBlobValue(value);
    return true;
  }
  uint8_t* record = FOwner.RecordBuffer();
  // The flag's old state is kept because it is cleared before the conversion, which may raise; the
  // handler puts it back only where it was set.
  const bool wasNull = FFieldsDescriptor->TestNullFlag(FFieldIndex, record);
  FFieldsDescriptor->ClearNullFlag(FFieldIndex, record);
  try {
    nxVariantToNative(*FFormatSettings, FType, uint16_t(FCodePage), assignOption != 0,
                      size_t(FLength), GetDataPointer(), value, applyDecimals ? FDecimals : 0,
                      FUnits);
  } catch (const std::exception& e) {
    // The field stays as it was, and the message names it.
    if (wasNull) FFieldsDescriptor->SetFieldNull(FFieldIndex, record, true);
    throw Exception(std::string(e.what()) + " [Field: " + GetName() + "]");
  }
  return true;
}

// The null flag is not looked at: a null field answers whatever bytes the record holds.
std::vector<uint8_t> TnxSqlFieldProxy::GetDataBytes() const {
  const uint8_t* data = GetDataPointer();
  return std::vector<uint8_t>(data, data + FLength);
}

void TnxSqlFieldProxy::SetDataBytes(const std::vector<uint8_t>& bytes) {
  // Copies no more than the field holds: with FLength 4, six bytes are cut to four, and two bytes
  // leave the field's last two as they were.
  std::memcpy(GetDataPointer(), bytes.data(), std::min(bytes.size(), size_t(FLength)));
  FFieldsDescriptor->ClearNullFlag(FFieldIndex, FOwner.RecordBuffer());
}

// ------------------------------------------------------------------ BLOBs

TnxBlobNr TnxSqlFieldProxy::GetBlobRef() const {
  // 0 stands for "no BLOB" throughout these methods, so a null field never yields a leftover
  // number from the record.
  if (IsNull()) return 0;
  TnxBlobNr blobNr = 0;
  std::memcpy(&blobNr, GetDataPointer(), sizeof blobNr);
  return blobNr;
}

void TnxSqlFieldProxy::SetBlobRef(TnxBlobNr blobNr) {
  if (blobNr == 0) {
    SetNull();
    return;
  }
  std::memcpy(GetDataPointer(), &blobNr, sizeof blobNr);
  FFieldsDescriptor->SetFieldNull(FFieldIndex, FOwner.RecordBuffer(), false);
}

void TnxSqlFieldProxy::GetBlobValue(Variant& value) const {
  const TnxBlobNr blobNr = GetBlobRef();
  if (blobNr == 0) {
    value = Variant::Null();
    return;
  }
  TnxServerBaseCursor& cursor = Cursor();
  uint32_t length = 0;
  // A value that cannot be read raises: keeping another row's value would
  // answer wrongly.
  if (const TnxResult code = BlobCall([&] { return cursor.DoBlobGetLength(FFieldIndex, blobNr, length, false); }))
    RaiseField(code);
  // An empty BLOB reads as null, matching SetBlobValue, which stores empty data as null.
  if (length == 0) {
    value = Variant::Null();
    return;
  }
  TnxMemoryStream stream;
  if (const TnxResult code = BlobCall([&] { return cursor.DoBlobRead(FFieldIndex, blobNr, 0, length, stream, false); }))
    RaiseField(code);
  const size_t size = size_t(stream.Size());
  const uint8_t* data = stream.Memory();
  if (FRealType == nxtBlobWideMemo) {
    // Whole UTF-16 units only: 7 bytes give 3 characters and the odd last byte is dropped.
    std::u16string text(size / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
    value = Variant(std::move(text));
  } else if (FRealType == nxtBlobMemo) {
    value = Variant(nxStringToWideString(
        std::string_view(reinterpret_cast<const char*>(data), size), FCodePage));
  } else {
    value = Variant::FromBytes(data, size, 1);
  }
}

// Byte arrays go in unchanged. Wide text is narrowed to the column's code page for nxtBlobMemo and
// otherwise stored as UTF-16. Any other value is first written as text, so the integer 42 takes 2
// bytes in an nxtBlobMemo column and 4 in an nxtBlobWideMemo one.
std::vector<uint8_t> TnxSqlFieldProxy::BlobBytes(const Variant& value) const {
  const auto bytesOf = [](const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + size);
  };
  if (value.IsByteArray()) return value.BytesRef();  // every element, whatever the bounds
  if (value.VarType() == varOleStr) {
    const std::u16string& text = value.WideRef();
    if (FRealType == nxtBlobMemo) {
      const std::string narrow = nxWideStringBufferToString(text.data(), text.size(), FCodePage);
      return bytesOf(narrow.data(), narrow.size());
    }
    return bytesOf(text.data(), text.size() * 2);
  }
  const std::string text = value.AsString(*FFormatSettings);
  if (FRealType == nxtBlobWideMemo) {
    const std::u16string wide = nxStringToWideString(text, 0);
    return bytesOf(wide.data(), wide.size() * 2);
  }
  return bytesOf(text.data(), text.size());
}

void TnxSqlFieldProxy::SetBlobValue(const Variant& value) {
  // Converted before storage is touched, so a value that fails to convert leaves the old BLOB as
  // it was.
  const std::vector<uint8_t> data = BlobBytes(value);
  const TnxBlobNr blobNr = GetBlobRef();
  TnxServerBaseCursor& cursor = Cursor();
  const uint32_t size = uint32_t(data.size());
  if (blobNr == 0) {
    if (data.empty()) {
      SetNull();
      return;
    }
    TnxBlobNr created = 0;
    if (const TnxResult code = BlobCall([&] { return cursor.DoBlobCreate(FFieldIndex, created); })) RaiseField(code);
    if (const TnxResult code = BlobCall([&] { return cursor.DoBlobWrite(FFieldIndex, created, 0, size, data.data()); })) {
      // Nothing half made stays behind.
      BlobCall([&] { return cursor.DoBlobDelete(FFieldIndex, created); });
      RaiseField(code);
    }
    // The record receives the number only after the write succeeded; until then the field stays
    // null and refers to nothing unfinished.
    SetBlobRef(created);
    return;
  }
  if (data.empty()) {
    if (const TnxResult code = BlobCall([&] { return cursor.DoBlobDelete(FFieldIndex, blobNr); })) RaiseField(code);
    SetNull();
    return;
  }
  uint32_t length = 0;
  if (const TnxResult code = BlobCall([&] { return cursor.DoBlobGetLength(FFieldIndex, blobNr, length, false); }))
    RaiseField(code);
  // Writing from offset 0 replaces only the first size bytes. Going from 10 bytes to 4 without the
  // truncation would leave the old bytes 4 to 9 at the end.
  if (length > size)
    if (const TnxResult code = BlobCall([&] { return cursor.DoBlobTruncate(FFieldIndex, blobNr, size); })) RaiseField(code);
  if (const TnxResult code = BlobCall([&] { return cursor.DoBlobWrite(FFieldIndex, blobNr, 0, size, data.data()); }))
    RaiseField(code);
}

// Deletes the stored BLOB but leaves its number in the record, so the caller must set the field
// null or give it a new reference afterwards, as SetOtherValue does.
void TnxSqlFieldProxy::FreeBlob() {
  const TnxBlobNr blobNr = GetBlobRef();
  if (blobNr == 0) return;
  if (const TnxResult code = BlobCall([&] { return Cursor().DoBlobDelete(FFieldIndex, blobNr); })) RaiseField(code);
}

// Only the yes or no answer is used; the linked table and number are discarded. A null field
// answers false without needing an open cursor.
bool TnxSqlFieldProxy::IsBlobLink() const {
  const TnxBlobNr blobNr = GetBlobRef();
  if (blobNr == 0) return false;
  std::string tableName;
  TnxBlobNr linked = 0;
  return Cursor().BlobGetLinkInfo(FFieldIndex, tableName, linked, blobNr);
}

// ------------------------------------------------------------ field list

void TnxSQLFieldList::Add(TnxSqlFieldProxy* field) {
  // Holds the field while the name is fetched and the vector grows, since either may raise;
  // ownership passes to the list only once the entry is in.
  std::unique_ptr<TnxSqlFieldProxy> owned(field);
  FFields.push_back({field, field->GetName()});
  owned.release();
}

// Pointers handed out earlier by GetField or FindField dangle after this.
void TnxSQLFieldList::Clear() noexcept {
  for (const TEntry& entry : FFields) delete entry.Field;
  FFields.clear();
}

TnxSqlFieldProxy* TnxSQLFieldList::FindField(std::string_view name) const {
  if (!FOwner.IsTemporaryTable() && !FOwner.IsVirtualTable() && FOwner.TableCursor()) {
    if (const auto* index = FOwner.GetSharedFieldNameIndex()) {
      // Needs the index sorted by the same comparison the extender sorts with. The search stops at
      // the first name not below the wanted one, so equality is still to be checked, and the
      // position must lie within this list, which may hold fewer columns than the index.
      auto it = std::lower_bound(index->begin(), index->end(), name,
                                 [](const auto& entry, std::string_view n) {
                                   return CompareProxyFieldNames(entry.first, n) < 0;
                                 });
      if (it != index->end() && SameProxyFieldName(it->first, name) && it->second < Count())
        return FFields[size_t(it->second)].Field;
    }
  }
  for (const TEntry& entry : FFields)
    if (SameProxyFieldName(entry.Name, name)) return entry.Field;
  return nullptr;
}

TnxSqlFieldProxyListExtender::TnxSqlFieldProxyListExtender(TnxEngineExtenderOwner* owner,
                                                           TnxExtendableServerObject* extended,
                                                           TnxSqlTableProxy& table)
    : TnxBaseEngineExtender(owner, extended) {
  // Read once, so that all names come from the same factory even if another thread replaces it
  // meanwhile.
  const TnxSqlFieldProxyFactory factory = nxSqlGetFieldProxyFactory();
  const int32_t count = table.FieldsDescriptor().GetFieldCount();
  FNames.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    // Made only to ask its name, since a factory's field class may override GetName, and deleted
    // at the end of each pass.
    std::unique_ptr<TnxSqlFieldProxy> field(factory(table, i));
    FNames.emplace_back(field->GetName(), i);
  }
  // Stable, so names equal but for case stay in column order and the binary search meets the
  // lowest field index first, the same column the plain scan would find.
  std::stable_sort(FNames.begin(), FNames.end(), [](const auto& a, const auto& b) {
    return CompareProxyFieldNames(a.first, b.first) < 0;
  });
}

// The index is only a store of names attached to the table, so every notification is answered with
// 0 and changes nothing.
TnxResult TnxSqlFieldProxyListExtender::Notify(uint8_t, bool, TnxExtenderArgs) { return 0; }

}  // namespace nx
