/*
 * Maps BLOB fields to BLOB or string fields and string fields to BLOBs, where the record holds
 * only a BLOB number and cursors reach the content. CreateConverter picks one of four converters
 * by field types and code pages and passes the mapper as its data, so a converter works only while
 * its mapper lives. Converters that produce a BLOB clear the target number first and store the new
 * one last, so an error leaves 0. BlobToString lays the text into a scratch field and lets an
 * inner string converter finish. The mapper owns that scratch, so conversions through one mapper
 * must not overlap.
 */
#include "nxsrFieldMappersBlob.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "nxllStreams.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsrFieldMapperTexts.h"

namespace nx {

namespace {

bool IsBlob(TnxFieldType t) noexcept {
  return t == nxtBlob || t == nxtBlobMemo || t == nxtBlobGraphic || t == nxtBlobWideMemo;
}
bool IsString(TnxFieldType t) noexcept {
  return t == nxtShortString || t == nxtNullString || t == nxtWideString;
}

const TnxBlobMapper& Of(const void* data) noexcept { return *static_cast<const TnxBlobMapper*>(data); }

// Copied bytewise because a field in a record need not be aligned for a BLOB number.
TnxBlobNr LoadNr(const void* field) noexcept {
  TnxBlobNr nr = 0;
  std::memcpy(&nr, field, sizeof nr);
  return nr;
}
void StoreNr(void* field, TnxBlobNr nr) noexcept { std::memcpy(field, &nr, sizeof nr); }

// Content as bytes of an 8-bit or a UTF-16 text.
std::string_view BytesOf(const std::u16string& s) noexcept {
  // The view points into s, so the string must live until the write is done; a temporary lasts to
  // the end of the full expression that passes it on.
  return {reinterpret_cast<const char*>(s.data()), s.size() * 2};
}

// A new BLOB in the target holding Bytes; nothing for empty content. A
// failed write takes the new BLOB away again and answers the write's code.
TnxErrorCode WriteNewBlob(const TnxBlobMapper& m, std::string_view bytes, void* target) {
  StoreNr(target, 0);
  if (bytes.empty()) return nxFieldConvertNoValue;
  TnxBlobNr nr = 0;
  if (const TnxErrorCode r = m.TargetCursor->DoBlobCreate(m.TargetFieldNo, nr)) return r;
  if (const TnxErrorCode r = m.TargetCursor->DoBlobWrite(m.TargetFieldNo, nr, 0,
                                                         int64_t(bytes.size()), bytes.data())) {
    // The result of the delete is dropped so that the caller learns why the write failed. The
    // target still holds 0 at this point.
    m.TargetCursor->DoBlobDelete(m.TargetFieldNo, nr);
    return r;
  }
  StoreNr(target, nr);
  return 0;
}

// At most Cap bytes (all for Cap < 0) of the source BLOB; Out empty for an
// empty BLOB.
TnxErrorCode ReadBlob(const TnxBlobMapper& m, TnxBlobNr nr, int64_t cap, std::string& out) {
  out.clear();
  int64_t length = 0;
  if (const TnxErrorCode r = m.SourceCursor->DoBlobGetLength(m.SourceFieldNo, nr, length)) return r;
  // A negative cap leaves the length alone; with cap 84 a BLOB of 5000 bytes is read only to byte
  // 84.
  if (cap >= 0) length = std::min(length, cap);
  if (length <= 0) return 0;
  TnxMemoryStream stream;
  if (const TnxErrorCode r = m.SourceCursor->DoBlobRead(m.SourceFieldNo, nr, 0, length, stream))
    return r;
  // The stream may hold fewer bytes than were asked for, so its own size limits the copy too.
  out.assign(reinterpret_cast<const char*>(stream.Memory()), size_t(std::min(stream.Size(), length)));
  return 0;
}

// Copies instead of casting, as the bytes need not be aligned for char16_t. An odd last byte is
// dropped: 7 bytes give 3 units.
std::u16string UnitsOf(std::string_view bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// The target is cleared before the source number is loaded, so the two must not be the same
// memory. The content goes from cursor to cursor without a look at it, and an empty BLOB with a
// number is therefore still handed to BlobCopyFrom.
TnxErrorCode BlobToBlob(const void* data, const void* source, void* target) {
  const TnxBlobMapper& m = Of(data);
  StoreNr(target, 0);
  const TnxBlobNr nr = LoadNr(source);
  if (nr == 0) return nxFieldConvertNoValue;
  TnxBlobNr copy = 0;
  if (const TnxErrorCode r = m.TargetCursor->BlobCopyFrom(*m.SourceCursor, m.SourceFieldNo, nr,
                                                         m.TargetFieldNo, -1, copy))
    return r;
  StoreNr(target, copy);
  return 0;
}

// Memo re-encoding: the whole BLOB, decoded and encoded as the two types
// and code pages say.
TnxErrorCode RecodeMemo(const void* data, const void* source, void* target) {
  const TnxBlobMapper& m = Of(data);
  StoreNr(target, 0);
  const TnxBlobNr nr = LoadNr(source);
  if (nr == 0) return nxFieldConvertNoValue;
  std::string content;
  if (const TnxErrorCode r = ReadBlob(m, nr, -1, content)) return r;
  if (content.empty()) return nxFieldConvertNoValue;
  // CreateConverter pairs a wide memo source here only with an 8-bit memo target, so the target
  // type needs no test. Two 8-bit memos meet in UTF-16 on the way.
  if (m.SourceType == nxtBlobWideMemo)
    return WriteNewBlob(m, nxWideStringToString(UnitsOf(content), m.TargetCodePage), target);
  const std::u16string wide = nxStringToWideString(content, m.SourceCodePage);
  if (m.TargetType == nxtBlobWideMemo) return WriteNewBlob(m, BytesOf(wide), target);
  return WriteNewBlob(m, nxWideStringToString(wide, m.TargetCodePage), target);
}

TnxErrorCode StringToBlob(const void* data, const void* source, void* target) {
  const TnxBlobMapper& m = Of(data);
  StoreNr(target, 0);
  if (m.SourceType == nxtWideString) {
    std::u16string units(nxWideStringLength(source, m.SourceLength), u'\0');
    nxReadWideUnits(source, units.size(), units.data());
    if (units.empty()) return nxFieldConvertNoValue;
    // Only an 8-bit memo gets encoded text; the other BLOB types receive the UTF-16 bytes as they
    // are.
    if (m.TargetType == nxtBlobMemo)
      return WriteNewBlob(m, nxWideStringToString(units, m.TargetCodePage), target);
    return WriteNewBlob(m, BytesOf(units), target);
  }
  const std::string_view text = nxReadAnsiString(m.SourceType, source, m.SourceLength);
  if (text.empty()) return nxFieldConvertNoValue;
  // Re-encoding needs both code pages known: 1252 to 1251 converts, while 0 to 1251 copies the
  // bytes unchanged.
  const bool differ = m.SourceCodePage != 0 && m.TargetCodePage != 0 &&
                      m.SourceCodePage != m.TargetCodePage;
  switch (m.TargetType) {
    case nxtBlobMemo:
      if (!differ) return WriteNewBlob(m, text, target);
      return WriteNewBlob(
          m, nxWideStringToString(nxStringToWideString(text, m.SourceCodePage), m.TargetCodePage),
          target);
    case nxtBlobWideMemo: {
      // The choice matters only when one of the pages is 0, as otherwise they are equal or differ
      // is true. A null string then decodes with its own page, a short string with the target's.
      const uint32_t cp = m.SourceType == nxtNullString || differ ? m.SourceCodePage
                                                                 : m.TargetCodePage;
      return WriteNewBlob(m, BytesOf(nxStringToWideString(text, cp)), target);
    }
    default:
      return WriteNewBlob(m, text, target);
  }
}

// BLOB to string: the bounded text into the inner mapper's source field,
// then the string rules.
TnxErrorCode BlobToString(const void* data, const void* source, void* target) {
  const TnxBlobMapper& m = Of(data);
  const TnxBlobNr nr = LoadNr(source);
  if (nr == 0) return nxFieldConvertNoValue;
  std::string content;
  if (const TnxErrorCode r = ReadBlob(m, nr, m.ReadCap, content)) return r;
  if (content.empty()) return nxFieldConvertNoValue;
  std::vector<uint8_t>& image = m.Scratch;
  // The buffer still holds the previous record's text. Zeroing it removes those remains and ends a
  // shorter text, as the copies below write no terminator.
  std::fill(image.begin(), image.end(), 0);
  if (m.SourceType == nxtBlobWideMemo) {
    std::memcpy(image.data(), content.data(), content.size() & ~size_t(1));
  } else {
    // Up to the first zero byte.
    const size_t n = std::min(content.find('\0'), content.size());
    // A memo that begins with a zero byte counts as no value, like an empty one, and the target is
    // not touched.
    if (n == 0) return nxFieldConvertNoValue;
    std::memcpy(image.data(), content.data(), n);
  }
  return m.InnerConverter(image.data(), target);
}

}  // namespace

// Everything needed from the descriptors is read once here, so later changes to them go unnoticed.
// The cursors are kept as plain pointers and must outlive the mapper.
TnxBlobMapper::TnxBlobMapper(const TnxFieldDescriptor& sourceField,
                             InxFieldMapperCursor* sourceCursor,
                             const TnxFieldDescriptor& targetField,
                             InxFieldMapperCursor* targetCursor)
    : SourceCursor(sourceCursor),
      TargetCursor(targetCursor),
      SourceFieldNo(sourceField.FieldNumber()),
      TargetFieldNo(targetField.FieldNumber()),
      SourceType(sourceField.FieldType()),
      TargetType(targetField.FieldType()),
      SourceLength(sourceField.fdLength()),
      SourceCodePage(const_cast<TnxFieldDescriptor&>(sourceField).GetStorageCodePage()),
      TargetCodePage(const_cast<TnxFieldDescriptor&>(targetField).GetStorageCodePage()) {}

TnxBlobMapper::~TnxBlobMapper() = default;

// Answers null for each pair it does not serve, and then leaves converter unset. On success the
// caller owns the mapper, and converter.Data points to it without owning it.
std::unique_ptr<TnxBaseFieldMapper> TnxBlobMapper::CreateConverter(
    const TnxFieldMapperClass&, const TnxFieldDescriptor& sourceField,
    InxFieldMapperCursor* sourceCursor, const TnxFieldDescriptor& targetField,
    InxFieldMapperCursor* targetCursor, const TnxFieldMapperDescriptor* descriptor,
    TnxFieldConverter& converter) {
  const TnxFieldType s = sourceField.FieldType(), t = targetField.FieldType();
  if (!(IsBlob(s) || IsString(s)) || !(IsBlob(t) || IsString(t))) return nullptr;
  // Content lives behind the cursors: without them nothing maps.
  if (!targetCursor || (IsBlob(s) && !sourceCursor)) return nullptr;
  auto m = std::make_unique<TnxBlobMapper>(sourceField, sourceCursor, targetField, targetCursor);
  TnxFieldConvertProc proc = nullptr;
  if (IsString(s)) {
    if (!IsBlob(t)) return nullptr;
    proc = &StringToBlob;
  } else if (IsBlob(t)) {
    // Two 8-bit memos are recoded only when both pages are known and differ; a change between
    // 8-bit and wide is always recoded. Other pairs, such as graphic to memo, are copied byte for
    // byte.
    const bool memoPair = (s == nxtBlobMemo && t == nxtBlobMemo && m->SourceCodePage != 0 &&
                           m->TargetCodePage != 0 && m->SourceCodePage != m->TargetCodePage) ||
                          (s == nxtBlobMemo && t == nxtBlobWideMemo) ||
                          (s == nxtBlobWideMemo && t == nxtBlobMemo);
    proc = memoPair ? &RecodeMemo : &BlobToBlob;
  } else {
    // The room of the target, plus one character, in source bytes: at most
    // four bytes make one character of an 8-bit text.
    const int64_t room = int64_t(nxStringRoom(t, targetField.fdLength()));
    const bool wide = s == nxtBlobWideMemo;
    // A null string target of 21 bytes has room for 20, so 42 bytes are read from a wide memo and
    // 84 from other BLOBs. Without the extra character, a wide text of 25 units would arrive as
    // exactly 20 and seem to fit whole.
    m->ReadCap = wide ? (room + 1) * 2 : (room + 1) * 4;
    const TnxFieldType textType = wide ? nxtWideString : nxtNullString;
    const int32_t units = int32_t(wide ? m->ReadCap / 2 : m->ReadCap);
    m->TextField = TnxFieldDescriptor::Create(nullptr, "F", "", textType, units, 0, false);
    // The inner converter has to decode with the BLOB's code page, which it can learn only from
    // the locale of this temporary field.
    if (m->SourceCodePage != 0) {
      TnxLocaleDescriptor& locale = m->TextField->CreateLocaleDescriptor();
      locale.SetLocale(1033);
      locale.SetOverrideStorageCodePage(uint16_t(m->SourceCodePage));
    }
    m->Scratch.assign(size_t(m->TextField->fdLength()), 0);
    // Passing the descriptor on lets its best-fit or checked choice govern the string step. No
    // cursors are needed, because the text is already in memory.
    m->Inner = TnxBaseFieldMapper::FindConverter(*m->TextField, nullptr, targetField, nullptr,
                                                 descriptor, m->InnerConverter);
    if (!m->InnerConverter) return nullptr;
    proc = &BlobToString;
  }
  converter.Proc = proc;
  converter.Data = m.get();
  return m;
}

}  // namespace nx
