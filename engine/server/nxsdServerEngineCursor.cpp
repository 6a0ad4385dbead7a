// The abstract cursor: field reads, the filter wrappers and the cursor as a
// fields source.
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdNativeVariantConverter.h"
#include "nxllStreams.h"
#include "nxllWideString.h"
#include "nxsdServerEngine.h"

namespace nx {

// Gives cursors their field reads, filter calls and field lookups on top of the record, blob and
// filter calls of the concrete engine. GetFieldValue tries the cheapest way first: the
// descriptor's own plain read, then NumberFieldValue, then BlobFieldValue for blobs, and the
// general converter for what is left. The four filter calls differ only in the descriptor they
// build and the member they pass it to. A cursor joins its database's list in Construct and leaves
// it in BeforeDestruction, with the destructor removing it again in case it is still there.
TnxAbstractCursor::TnxAbstractCursor(TnxAbstractDatabase* database, int32_t timeout)
    : TnxAbstractTimeoutObject(database, database->SessionLock(), timeout),
      FDatabase(database) {}

TnxAbstractCursor::~TnxAbstractCursor() {
  if (FDatabase) FDatabase->Cursors().RemoveDestroyed(this);
}

void TnxAbstractCursor::Construct() { FDatabase->Cursors().Append(this); }

void TnxAbstractCursor::BeforeDestruction() {
  TnxAbstractTimeoutObject::BeforeDestruction();
  // Mostly unlinked as the free began.
  FDatabase->Cursors().RemoveDestroyed(this);
}

// Inline (only this file asks): a client reads every field of every row
// through it.
inline TnxFieldsDescriptor* TnxAbstractCursor::Fields() {
  TnxBaseTableDescriptor* table = GetTableDescriptor();
  return table ? &table->FieldsDescriptor() : nullptr;
}

namespace {

// False when the kind or the field's length is not one read here.
bool NumberFieldValue(const TnxFieldDescriptor& field, const TnxFieldsDescriptor& fields,
                      int32_t fieldNo, const void* record, Variant& value) {
  const TnxFieldType type = field.FieldType();
  const int32_t length = field.fdLength();
  // The bytes the value reader takes for this kind. A field declared shorter is not read here: an
  // nxtInt32 of length 2 needs 4, so the answer is false and GetFieldValue goes on to the general
  // converter.
  size_t need = 0;
  switch (type) {
    case nxtBoolean: case nxtByte: case nxtInt8: need = 1; break;
    case nxtInt16: case nxtWord16: need = 2; break;
    case nxtInt32: case nxtWord32: case nxtAutoInc: case nxtRecRev: case nxtSingle: need = 4; break;
    case nxtInt64: case nxtDouble: need = 8; break;
    default: return false;
  }
  // The sign is tested before the cast, as -1 cast to size_t would be huge and pass as long
  // enough.
  if (length < 0 || size_t(length) < need) return false;
  // A null field is a finished answer: true with a Null value, so the caller looks no further.
  if (fields.TestNullFlag(fieldNo, record)) {
    value.SetNull();
    return true;
  }
  return nxPlainNumberToVariant(type, static_cast<const uint8_t*>(record) + field.fdOffset(),
                                value);
}

// A BLOB field's value, read through the cursor; a failing read answers
// its code. Apart from the row's plain fields, which it would slow.
[[gnu::noinline]] TnxResult BlobFieldValue(TnxAbstractCursor& cursor,
                                           const TnxFieldsDescriptor& fields,
                                           TnxFieldDescriptor& field, const void* record,
                                           int32_t fieldNo, Variant& value) {
  // Asked before the blob number is loaded, since a null field has no number to follow.
  if (fields.IsFieldNull(fieldNo, record)) {
    value = Variant::Null();
    return 0;
  }
  // The number sits at the field's offset in the record, which need not be aligned for its type.
  const auto blobNr = nxLoadUnaligned<TnxBlobNr>(fields.GetFieldDataAddress(fieldNo, record));
  uint32_t length = 0;
  // The length comes first because it sizes the buffer for the single read below.
  if (const TnxResult code = cursor.BlobGetLength(fieldNo, blobNr, length, false)) return code;
  // An empty blob gives Null, just as a null field does, so a reader of the value cannot tell the
  // two apart.
  if (length == 0) {
    value = Variant::Null();
    return 0;
  }
  // Reads count bytes from offset 0 straight into the caller's buffer, which must hold at least
  // that many.
  auto read = [&](void* buffer, uint32_t count) {
    TnxStaticMemoryStream stream(buffer, count);
    return cursor.BlobRead(fieldNo, blobNr, 0, count, stream, false);
  };
  switch (field.FieldType()) {
    case nxtBlobWideMemo: {
      // Whole characters only: an odd last byte is no character.
      std::u16string text(length / 2, u'\0');
      // A length of 7 gives 3 characters and reads 6 bytes. A length of 1 gives none: the read is
      // skipped and the value is an empty string, not Null.
      if (!text.empty())
        if (const TnxResult code = read(text.data(), static_cast<uint32_t>(text.size() * 2)))
          return code;
      value = Variant(std::move(text));
      break;
    }
    case nxtBlobMemo: {
      std::string bytes(length, '\0');
      if (const TnxResult code = read(bytes.data(), length)) return code;
      // The bytes are in the field's storage code page, so they are converted to wide text before
      // they are handed out.
      value = Variant(nxStringToWideString(bytes, field.GetStorageCodePage()));
      break;
    }
    // Plain and graphic blobs end here and keep their bytes unconverted.
    default: {
      std::vector<uint8_t> bytes(length);
      if (const TnxResult code = read(bytes.data(), length)) return code;
      value = Variant::FromBytes(std::move(bytes), 1);
      break;
    }
  }
  return 0;
}

}  // namespace

void TnxAbstractCursor::GetFieldValue(const void* record, int32_t fieldNo, Variant& value) {
  TnxFieldsDescriptor* fields = Fields();
  // Without a table descriptor there is nothing to read by, so this raises, while the lookups at
  // the end of the file answer with a neutral value.
  if (!fields) RaiseCode(DBIERR_INVALIDHNDL);
  // A client reads every field of every row: the commonest kinds are read
  // as nxNativeToVariant reads them, without its tables of kinds and sizes.
  if (record && fields->ReadPlainValue(fieldNo, record, value)) return;
  TnxFieldDescriptor& field = fields->Field(fieldNo);
  const TnxFieldType type = field.FieldType();
  // False means only that the kind or length is not handled there; the value is then read by the
  // ways below.
  if (record && NumberFieldValue(field, *fields, fieldNo, record, value)) return;
  if (type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
      type == nxtBlobWideMemo) {
    // The blob helper returns codes; they become exceptions here, as this method has no result to
    // carry them.
    if (const TnxResult code = BlobFieldValue(*this, *fields, field, record, fieldNo, value))
      RaiseCode(code);
    return;
  }
  // The field's bytes, or Null; Field has checked the number.
  const uint8_t* data = fields->GetFieldDataAddress(fieldNo, record);
  if (!data) {
    value = Variant::Null();
    return;
  }
  nxNativeToVariant(type, static_cast<uint16_t>(field.GetStorageCodePage()), field.fdUnits(),
                    field.fdDecPl(), data, static_cast<size_t>(field.fdLength()), value);
}

// Refuses by raising, as there is no result to return a code in.
void TnxAbstractCursor::ForceImplicitTransactions() { RaiseCode(DBIERR_NOTSUPPORTED); }

// Two results are kept apart: the return value tells how the record read went, bookmarkCode how
// the bookmark did. A record that was read is thus still reported as read when its bookmark fails.
TnxResult TnxAbstractCursor::RecordGetWithBookmark(int32_t step, int32_t lockType, void* record,
                                                   void* bookmark, int32_t bookmarkSize,
                                                   TnxResult& bookmarkCode) {
  bookmarkCode = 0;
  // Only the sign of step counts: 5 moves one record on, just as 1 does, and 0 reads the current
  // one.
  const TnxResult code = step > 0   ? RecordGetNext(lockType, record)
                         : step < 0 ? RecordGetPrior(lockType, record)
                                    : RecordGet(lockType, record);
  // No bookmark is taken after a failed read; bookmarkCode is then 0 and says nothing, so check
  // the return value first.
  if (code == 0) bookmarkCode = GetBookmark(bookmark, bookmarkSize);
  return code;
}

TnxResult TnxAbstractCursor::RecordInsertWithBookmark(int32_t lockType, void* record,
                                                      void* /*bookmark*/,
                                                      int32_t /*bookmarkSize*/, bool& read) {
  // Tells the caller that only the insert was done: the record was not read back and the bookmark
  // buffer was left untouched.
  read = false;
  return RecordInsert(lockType, record);
}

TnxResult TnxAbstractCursor::RecordGetForKeyWithBookmark(int32_t fieldCount, int32_t partialLength,
                                                         bool keyIsBuilt, const void* key,
                                                         void* record, bool forward, bool first,
                                                         void* /*bookmark*/,
                                                         int32_t /*bookmarkSize*/, bool& read) {
  // As with the insert, false says the bookmark was not filled, even when the record itself was
  // found.
  read = false;
  return RecordGetForKey(fieldCount, partialLength, keyIsBuilt, key, record, forward, first);
}

namespace {

using TAddFilter = TnxResult (TnxAbstractCursor::*)(const TnxBaseFilterDescriptor&,
                                                     TnxFilterHandle&);

// Wraps the byte code or the callback in a descriptor for the record or
// key form of AddFilter; the engine keeps what it needs of it.
TnxResult AddExpression(TnxAbstractCursor& cursor, TAddFilter add, const TnxCANExpr& byteCode,
                        TnxFilterHandle& filter) {
  // Cleared before anything can fail, so a caller that gets an error never sees a stale handle.
  filter = nullptr;
  // Building the descriptor is inside the guard as well, so a failure there comes back as a code
  // like one from the add itself.
  return nxGuardCall([&] {
    const TnxSimpleExpressionFilterDescriptor descriptor(byteCode);
    return (cursor.*add)(descriptor, filter);
  });
}

TnxResult AddCallback(TnxAbstractCursor& cursor, TAddFilter add, int32_t data,
                      TnxFilterCallback callback, TnxFilterHandle& filter) {
  filter = nullptr;
  // Lives only for this call, so an engine must not keep a pointer to it.
  const TnxCallbackFilterDescriptor descriptor(data, callback);
  return (cursor.*add)(descriptor, filter);
}

}  // namespace

TnxResult TnxAbstractCursor::AddSimpleExpressionFilter(const TnxCANExpr& filterByteCode,
                                                       TnxFilterHandle& filter) {
  // The member pointer picks the record form; the key calls below pass AddKeyFilter to the same
  // helper.
  return AddExpression(*this, &TnxAbstractCursor::AddFilter, filterByteCode, filter);
}

TnxResult TnxAbstractCursor::AddCallbackFilter(int32_t data, TnxFilterCallback callback,
                                               TnxFilterHandle& filter) {
  return AddCallback(*this, &TnxAbstractCursor::AddFilter, data, callback, filter);
}

TnxResult TnxAbstractCursor::AddKeySimpleExpressionFilter(const TnxCANExpr& filterByteCode,
                                                          TnxFilterHandle& filter) {
  return AddExpression(*this, &TnxAbstractCursor::AddKeyFilter, filterByteCode, filter);
}

TnxResult TnxAbstractCursor::AddKeyCallbackFilter(int32_t data, TnxFilterCallback callback,
                                                  TnxFilterHandle& filter) {
  return AddCallback(*this, &TnxAbstractCursor::AddKeyFilter, data, callback, filter);
}

bool TnxAbstractCursor::GetFieldDataInfo(int32_t fieldIndex, const void* record,
                                         uint16_t& fieldType, uint16_t& units, bool& isNull,
                                         const uint8_t*& data) {
  TnxFieldsDescriptor* fields = Fields();
  // With no descriptor the answer is false and the output arguments are left as they were.
  return fields && fields->GetFieldDataInfo(fieldIndex, record, fieldType, units, isNull, data);
}

int32_t TnxAbstractCursor::GetFieldIndexByName(std::string_view name) {
  TnxFieldsDescriptor* fields = Fields();
  // -1 stands for no such field, since 0 is a valid index.
  return fields ? fields->GetFieldIndexByName(name) : -1;
}

int32_t TnxAbstractCursor::FieldCount() {
  TnxFieldsDescriptor* fields = Fields();
  // A count of 0 lets a loop over the fields end at once when there is no descriptor.
  return fields ? fields->FieldCount() : 0;
}

InxFieldInfo* TnxAbstractCursor::GetFieldInterface(int32_t fieldIndex) {
  TnxFieldsDescriptor* fields = Fields();
  // The result belongs to the table's descriptor, not to the caller, and is null when the cursor
  // has none.
  return fields ? fields->GetFieldInterface(fieldIndex) : nullptr;
}

}  // namespace nx
