/*
 * Builds and orders the keys of two kinds of token index. Both keep the token in a TnxTokenArea, a
 * 16-bit length followed by UTF-16 units, which cuts, optionally reverses, compares and reads it
 * back. The bit array key puts a 16-bit prefix before the area and may add a signed field value;
 * the main index key starts with the area and may add a 32-bit location. Callers make keys through
 * BuildTokenKey, since BuildKey yields none from a record. Each constructor derives the key length
 * from its descriptor, and area offsets and lengths must agree with that layout.
 */
#include "nxsdKeyEngineToken.h"

#include <algorithm>
#include <cstring>

#include "Classes.h"
#include "SysUtils.h"
#include "nxllUtils.h"
#include "nxsdKeyFieldEngineBase.h"

namespace nx {

namespace {

// The top six bits tell the halves of a surrogate pair apart: 0xD83D masks to 0xD800, a high half,
// and 0xDE00 to 0xDC00, a low half.
bool IsHighSurrogate(char16_t c) noexcept { return (c & 0xFC00) == 0xD800; }
bool IsLowSurrogate(char16_t c) noexcept { return (c & 0xFC00) == 0xDC00; }

// The constructors call this first while working out the key length for the base class, so a
// descriptor of the wrong type throws before any member is set up.
template <class TDescriptor>
TDescriptor& Descriptor(TnxBaseKeyDescriptor& descriptor) {
  auto* d = dynamic_cast<TDescriptor*>(&descriptor);
  if (!d) throw EConvertError("Invalid class typecast");
  return *d;
}

// Twice the area plus the fixed part; a negative area is refused.
int64_t TokenKeyLengthOf(int32_t maxTokenSize, int32_t fixed) {
  if (maxTokenSize < 0) throw EnxBaseKeyEngineException::CreateByCode(nxeMaxKeySize);
  // Widened before doubling, as an area of 2^30 units already needs 2^31 bytes, more than an
  // int32_t holds.
  return 2 * int64_t(maxTokenSize) + fixed;
}

int64_t BitArrayKeyLength(TnxBaseKeyDescriptor& descriptor) {
  auto& d = Descriptor<TnxBitArrayTokenKeyDescriptor>(descriptor);
  // The fixed part is the prefix and the length word, 2 bytes each, plus 2 for the field value: an
  // area of 10 units gives 24 bytes, or 26 per field.
  return TokenKeyLengthOf(d.MaxTokenSize(), d.PerField() ? 6 : 4);
}

int64_t MainIndexKeyLength(TnxBaseKeyDescriptor& descriptor) {
  auto& d = Descriptor<TnxMainIndexTokenKeyDescriptor>(descriptor);
  // Only the length word is fixed, plus 4 bytes of location: 10 units give 22 bytes, or 26 with
  // the location.
  return TokenKeyLengthOf(d.MaxTokenSize(), d.IncludeLocation() ? 6 : 2);
}

bool TokenSameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

}  // namespace

// -------------------------------------------------------------- token area

TnxTokenArea::TnxTokenArea(int32_t maxTokenSize, size_t offset, uint32_t locale,
                           uint32_t compareFlags)
    : FMaxTokenSize(maxTokenSize), FOffset(offset) {
  if (maxTokenSize < 0) throw EnxBaseKeyEngineException::CreateByCode(nxeMaxKeySize);
  // Without a locale FComparer stays unset, the compare flags have no effect and Compare works on
  // the stored bytes.
  if (locale != 0) FComparer = &GetCollationComparer(locale, compareFlags);
}

// The stored length is capped at the area's size, so a key holding a larger number cannot send
// readers past the area.
size_t TnxTokenArea::Length(const uint8_t* key) const noexcept {
  return std::min<size_t>(nxLoadUnaligned<uint16_t>(key + FOffset),
                          static_cast<size_t>(FMaxTokenSize));
}

// Stores at most FMaxTokenSize units and the count actually kept. Units behind a short token are
// not touched, so the caller must have cleared the key beforehand.
void TnxTokenArea::Write(uint8_t* key, std::u16string_view token, bool reverse) const {
  size_t n = std::min(token.size(), static_cast<size_t>(FMaxTokenSize));
  // A cut must not leave half a pair at the end. With room for 3 units, "ab" followed by a pair
  // would keep its high half as the third unit, so the length drops to 2.
  if (n > 0 && IsHighSurrogate(token[n - 1])) --n;
  nxStoreUnaligned<uint16_t>(key + FOffset, static_cast<uint16_t>(n));
  uint8_t* units = key + FOffset + 2;
  if (!reverse) {
    std::memcpy(units, token.data(), 2 * n);
    return;
  }
  // Writes from the back while keeping pairs readable. For the four units a, high, low, b, a goes
  // to place 3, the pair to places 1 and 2 still high first, and b to place 0.
  for (size_t i = 0; i < n;) {
    if (i + 1 < n && IsHighSurrogate(token[i]) && IsLowSurrogate(token[i + 1])) {
      // The pair lands on the mirrored places in its own order.
      nxStoreUnaligned<char16_t>(units + 2 * (n - 2 - i), token[i]);
      nxStoreUnaligned<char16_t>(units + 2 * (n - 1 - i), token[i + 1]);
      i += 2;
    } else {
      nxStoreUnaligned<char16_t>(units + 2 * (n - 1 - i), token[i]);
      ++i;
    }
  }
}

// A positive partial cuts both tokens to that many units first, so with 3 "abcd" and "abcx"
// compare equal. Zero or less compares them whole.
int32_t TnxTokenArea::Compare(const uint8_t* a, const uint8_t* b, int32_t partial) const {
  size_t la = Length(a), lb = Length(b);
  if (partial > 0) {
    la = std::min(la, static_cast<size_t>(partial));
    lb = std::min(lb, static_cast<size_t>(partial));
  }
  // Empty tokens are settled here, before the collation: two are equal, and one sorts before any
  // other token.
  if (la == 0 || lb == 0) return la == lb ? 0 : la == 0 ? -1 : 1;
  if (FComparer) {
    TnxWideScratch wa, wb;
    return FComparer->Compare(wa.Load(Data(a), la), wb.Load(Data(b), lb));
  }
  if (const int32_t r = nxCompareBytes(Data(a), Data(b), 2 * std::min(la, lb))) return r;
  // Reached when the common part is alike, so the length decides between "ab" and "abc".
  return nxCompareValues(la, lb);
}

std::u16string TnxTokenArea::Token(const uint8_t* key) const {
  std::u16string token(Length(key), u'\0');
  std::memcpy(token.data(), Data(key), 2 * token.size());
  return token;
}

// --------------------------------------------------------------- bit array

TnxBitArrayTokenKeyEngine::TnxBitArrayTokenKeyEngine(TnxBaseKeyDescriptor& descriptor)
    : TnxBaseKeyEngine(descriptor, BitArrayKeyLength(descriptor)),
      FPerField(Descriptor<TnxBitArrayTokenKeyDescriptor>(descriptor).PerField()),
      FReverse(Descriptor<TnxBitArrayTokenKeyDescriptor>(descriptor).Reverse()),
      FArea(Descriptor<TnxBitArrayTokenKeyDescriptor>(descriptor).MaxTokenSize(), 2,
            static_cast<uint32_t>(Descriptor<TnxBitArrayTokenKeyDescriptor>(descriptor).Locale()),
            static_cast<uint32_t>(
                Descriptor<TnxBitArrayTokenKeyDescriptor>(descriptor).CompareFlags())) {}

// The cast itself is the check; its result is not needed.
void TnxBitArrayTokenKeyEngine::PrepareDescriptor(TnxBaseKeyDescriptor& descriptor) {
  Descriptor<TnxBitArrayTokenKeyDescriptor>(descriptor);
}

void TnxBitArrayTokenKeyEngine::BuildTokenKey(uint16_t prefix, std::u16string_view token, void* key,
                                              int16_t fieldValue) const {
  auto* k = static_cast<uint8_t*>(key);
  // Must come first, as it wipes the whole key. For an area of 10 units, prefix 7 and token "cat",
  // bytes 0-1 then hold 7, 2-3 the length 3, 4-9 the units, and 10-23 stay zero.
  InitKey(k);
  nxStoreUnaligned<uint16_t>(k, prefix);
  FArea.Write(k, token, FReverse);
  if (FPerField) nxStoreUnaligned<int16_t>(k + FieldValueOffset(), fieldValue);
}

void TnxBitArrayTokenKeyEngine::InitKey(void* key) const { std::memset(key, 0, KeyLength()); }

// A record alone does not supply the prefix and token this key needs; BuildTokenKey takes them
// directly.
TnxResult TnxBitArrayTokenKeyEngine::BuildKey(const void*, void*, bool, TnxRefNr) {
  return DBIERR_NOTSUPPORTED;
}

// Prefix first, then token, then the signed field value if the key has one. The field count and
// partial length are ignored, so the token is compared whole.
int32_t TnxBitArrayTokenKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t,
                                               int32_t) const {
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  if (const int32_t r = nxCompareWord16(nxLoadUnaligned<uint16_t>(a), nxLoadUnaligned<uint16_t>(b)))
    return r;
  if (const int32_t r = FArea.Compare(a, b, 0)) return r;
  if (!FPerField) return 0;
  return nxCompareInt16(nxLoadUnaligned<int16_t>(a + FieldValueOffset()),
                        nxLoadUnaligned<int16_t>(b + FieldValueOffset()));
}

void TnxBitArrayTokenKeyEngine::KeyToVariants(const void* key, int32_t fieldIndex,
                                              std::vector<Variant>& values) {
  values.clear();
  const int32_t count = FPerField ? 3 : 2;
  // -1 asks for all the fields; the positions are 0 for the prefix, 1 for the token and 2 for the
  // field value, the last only in per-field keys.
  if (fieldIndex < -1 || fieldIndex >= count) RaiseInvalidFieldIndex(fieldIndex);
  const auto* k = static_cast<const uint8_t*>(key);
  if (!k) {
    // Without a key the result keeps its usual size, one null for each value asked for.
    values.assign(fieldIndex < 0 ? size_t(count) : 1u, Variant::Null());
    return;
  }
  std::vector<Variant> all;
  all.push_back(Variant(int32_t(nxLoadUnaligned<uint16_t>(k))));
  // The token comes out as stored, so with FReverse set it reads back to front.
  std::u16string token = FArea.Token(k);
  all.push_back(token.empty() ? Variant::Null() : Variant(std::move(token)));
  if (FPerField) all.push_back(Variant(int32_t(nxLoadUnaligned<int16_t>(k + FieldValueOffset()))));
  if (fieldIndex < 0)
    values = std::move(all);
  else
    values.push_back(all[static_cast<size_t>(fieldIndex)]);
}

// The field queries from here to GetKeyDataOffset raise instead of returning, so callers must not
// ask a bit array key for its fields.
bool TnxBitArrayTokenKeyEngine::GetKeyFieldInfo(int32_t, std::string_view, const void*,
                                                const uint8_t*&, bool&, uint16_t&, uint16_t&) {
  RaiseNotSupported();
}
int32_t TnxBitArrayTokenKeyEngine::FindKeyField(std::string_view) { RaiseNotSupported(); }
int32_t TnxBitArrayTokenKeyEngine::GetKeyFieldCount() { RaiseNotSupported(); }
InxFieldInfo* TnxBitArrayTokenKeyEngine::GetKeyFieldEngineIntf(int32_t) { RaiseNotSupported(); }
int32_t TnxBitArrayTokenKeyEngine::GetKeyDataOffset() { RaiseNotSupported(); }

// -------------------------------------------------------------- main index

TnxMainIndexTokenKeyEngine::TnxMainIndexTokenKeyEngine(TnxBaseKeyDescriptor& descriptor)
    : TnxBaseKeyEngine(descriptor, MainIndexKeyLength(descriptor)),
      FIncludeLocation(Descriptor<TnxMainIndexTokenKeyDescriptor>(descriptor).IncludeLocation()),
      FArea(Descriptor<TnxMainIndexTokenKeyDescriptor>(descriptor).MaxTokenSize(), 0,
            static_cast<uint32_t>(Descriptor<TnxMainIndexTokenKeyDescriptor>(descriptor).Locale()),
            static_cast<uint32_t>(
                Descriptor<TnxMainIndexTokenKeyDescriptor>(descriptor).CompareFlags())) {
  auto& d = Descriptor<TnxMainIndexTokenKeyDescriptor>(descriptor);
  // The locale descriptor has to be filled before FTokenInfo is made, which receives a bare
  // pointer to it while the engine keeps ownership. Without a locale that pointer is null.
  if (d.Locale() != 0) {
    FLocaleDescriptor = TnxLocaleDescriptor::Create();
    FLocaleDescriptor->SetLocale(static_cast<uint32_t>(d.Locale()));
    FLocaleDescriptor->SetCompareFlags(static_cast<uint32_t>(d.CompareFlags()));
  }
  FTokenInfo =
      std::make_unique<TFieldInfo>(nxtWideString, FArea.MaxTokenSize(), FLocaleDescriptor.get());
  FLocationInfo = std::make_unique<TFieldInfo>(nxtAutoInc, 4, nullptr);
}

TnxMainIndexTokenKeyEngine::~TnxMainIndexTokenKeyEngine() = default;

void TnxMainIndexTokenKeyEngine::PrepareDescriptor(TnxBaseKeyDescriptor& descriptor) {
  Descriptor<TnxMainIndexTokenKeyDescriptor>(descriptor);
}

void TnxMainIndexTokenKeyEngine::BuildTokenKey(std::u16string_view token, uint32_t location,
                                               void* key) const {
  auto* k = static_cast<uint8_t*>(key);
  InitKey(k);
  FArea.Write(k, token, false);
  if (FIncludeLocation) nxStoreUnaligned<uint32_t>(k + LocationOffset(), location);
}

void TnxMainIndexTokenKeyEngine::InitKey(void* key) const { std::memset(key, 0, KeyLength()); }

// Reports the record as filtered, so it gets no key from this engine and the buffer is left alone.
TnxResult TnxMainIndexTokenKeyEngine::BuildKey(const void*, void*, bool, TnxRefNr) {
  return nxKeyFiltered;
}

// The location takes no part: keys with the same token and different locations compare equal. The
// partial length counts token units, not bytes.
int32_t TnxMainIndexTokenKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t,
                                                int32_t partialLength) const {
  return FArea.Compare(static_cast<const uint8_t*>(key1), static_cast<const uint8_t*>(key2),
                       partialLength);
}

int32_t TnxMainIndexTokenKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  return CompareKeys(key1, key2, 0, 0);
}

void TnxMainIndexTokenKeyEngine::KeyToVariants(const void* key, int32_t fieldIndex,
                                               std::vector<Variant>& values) {
  values.clear();
  if (fieldIndex < -1 || fieldIndex >= GetKeyFieldCount()) RaiseInvalidFieldIndex(fieldIndex);
  const auto* k = static_cast<const uint8_t*>(key);
  if (fieldIndex == 1) {
    // Widened to 64 bits so that a location of 2^31 or more stays positive.
    values.push_back(k ? Variant(int64_t(nxLoadUnaligned<uint32_t>(k + LocationOffset())))
                       : Variant::Null());
    return;
  }
  std::u16string token = k ? FArea.Token(k) : std::u16string();
  values.push_back(token.empty() ? Variant::Null() : Variant(std::move(token)));
}

// A given name takes precedence over the index, and false leaves the outputs unset. On success
// data points into the caller's key, so it is valid only as long as that buffer.
bool TnxMainIndexTokenKeyEngine::GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName,
                                                 const void* key, const uint8_t*& data,
                                                 bool& isNull, uint16_t& units,
                                                 uint16_t& fieldType) {
  if (!fieldName.empty()) fieldIndex = FindKeyField(fieldName);
  if (fieldIndex < 0 || fieldIndex >= GetKeyFieldCount()) return false;
  const auto* k = static_cast<const uint8_t*>(key);
  if (fieldIndex == 0) {
    fieldType = nxtWideString;
    units = k ? static_cast<uint16_t>(FArea.Length(k)) : 0;
    // An empty token counts as null, as in KeyToVariants, and a missing key ends here too because
    // its units are 0.
    isNull = units == 0;
    data = isNull ? nullptr : FArea.Data(k);
  } else {
    fieldType = nxtAutoInc;
    units = 4;
    isNull = !k;
    data = k ? k + LocationOffset() : nullptr;
  }
  return true;
}

// The location's name is known only when the key stores one; otherwise it gives -1 like an unknown
// name.
int32_t TnxMainIndexTokenKeyEngine::FindKeyField(std::string_view name) {
  if (TokenSameName(name, TokenFieldName)) return 0;
  if (FIncludeLocation && TokenSameName(name, LocationFieldName)) return 1;
  return -1;
}

// The engine owns the returned objects, so a caller must not free them or use them after the
// engine is gone.
InxFieldInfo* TnxMainIndexTokenKeyEngine::GetKeyFieldEngineIntf(int32_t fieldIndex) {
  if (fieldIndex == 0) return FTokenInfo.get();
  if (fieldIndex == 1 && FIncludeLocation) return FLocationInfo.get();
  return nullptr;
}

int32_t TnxMainIndexTokenKeyEngine::GetKeyDataOffset() { RaiseNotSupported(); }

}  // namespace nx
