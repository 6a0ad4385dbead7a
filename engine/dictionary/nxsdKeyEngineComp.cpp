#include "nxsdKeyEngineComp.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "SysUtils.h"
#include "nxllUtils.h"

namespace nx {

namespace {

TnxCompKeyDescriptor& CompDescriptor(TnxBaseKeyDescriptor& descriptor) {
  auto* comp = dynamic_cast<TnxCompKeyDescriptor*>(&descriptor);
  if (!comp) throw EConvertError("Invalid class typecast");
  return *comp;
}

int32_t NullFlagBytesOf(int32_t keyFieldCount, bool nullFlags) noexcept {
  return nullFlags ? (keyFieldCount + 7) / 8 : 0;
}

// The flags and every key field's slot; the base refuses what does not fit.
int64_t CompKeyLength(TnxBaseKeyDescriptor& descriptor, bool nullFlags) {
  TnxCompKeyDescriptor& comp = CompDescriptor(descriptor);
  int64_t length = NullFlagBytesOf(comp.GetKeyFieldCount(), nullFlags);
  for (int32_t i = 0; i < comp.GetKeyFieldCount(); ++i) {
    const int32_t bytes = comp.GetKeyField(i).GetKeyLengthBytes();
    if (bytes < 0) return -1;
    length += bytes;
  }
  return length;
}

const uint8_t* KeyBytes(const void* p) noexcept { return static_cast<const uint8_t*>(p); }

// The prefix of Bytes as four big-endian words.
TnxSortPrefix PrefixOfBytes(const uint8_t* bytes) noexcept {
  TnxSortPrefix prefix;
  for (size_t w = 0; w < std::size(prefix.Words); ++w) {
    uint64_t word;
    std::memcpy(&word, bytes + 8 * w, 8);
    prefix.Words[w] = __builtin_bswap64(word);
  }
  return prefix;
}

}  // namespace

TnxCompKeyEngine::TnxCompKeyEngine(TnxBaseKeyDescriptor& descriptor)
    : TnxCompKeyEngine(descriptor, true) {}

TnxCompKeyEngine::TnxCompKeyEngine(TnxBaseKeyDescriptor& descriptor, bool nullFlags)
    : TnxBaseKeyEngine(descriptor, CompKeyLength(descriptor, nullFlags)) {
  TnxCompKeyDescriptor& comp = CompDescriptor(descriptor);
  comp.FindRelated(FFields);
  if (FFields) FRecordNullFlags = FFields->GetNullFlagsOffset();
  const int32_t count = comp.GetKeyFieldCount();
  FNullFlagBytes = NullFlagBytesOf(count, nullFlags);
  FNames.SetSorted(true);
  FNames.SetDuplicates(dupIgnore);
  int32_t offset = FNullFlagBytes;
  for (int32_t i = 0; i < count; ++i) {
    TnxKeyFieldDescriptor& keyField = comp.GetKeyField(i);
    FKeyFields.push_back(TnxCompositeKeyFieldEngine::CreateForDescriptor(keyField));
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields.back();
    FSlotOffsets.push_back(offset);
    offset += engine.KeyLengthBytes();
    FNullsLast.push_back(engine.NullsLast());
    std::string name = keyField.GetFieldDescriptor()->Name();
    if (!keyField.KeyFieldEngine().empty()) name += "_" + keyField.KeyFieldEngine();
    FNames.AddObject(name, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
  }
  // The slots were sized from the same descriptors as the key.
  if (offset != KeyLength()) throw TException::CreateByCode(nxeMaxKeySize);
  if (count == 1 && FNullFlagBytes <= 1) {
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields[0];
    const int32_t bytes = engine.KeyLengthBytes();
    if (engine.CopiesField() && engine.CopyLength() == bytes && (bytes == 4 || bytes == 8))
      FWordBytes = bytes;
  }
}

TnxCompKeyEngine::~TnxCompKeyEngine() = default;

void TnxCompKeyEngine::PrepareDescriptor(TnxBaseKeyDescriptor& descriptor) {
  TnxCompKeyDescriptor& comp = CompDescriptor(descriptor);
  for (int32_t i = 0; i < comp.GetKeyFieldCount(); ++i)
    TnxCompositeKeyFieldEngine::PrepareDescriptorByName(comp.GetKeyField(i));
}

TnxCompositeKeyFieldEngine& TnxCompKeyEngine::GetKeyFieldEngine(int32_t n) const {
  if (n < 0 || n >= KeyFieldCount()) RaiseInvalidFieldIndex(n);
  return *FKeyFields[static_cast<size_t>(n)];
}

// ------------------------------------------------------------------- keys

void TnxCompKeyEngine::InitKey(void* key) const {
  std::memset(key, 0, KeyLength());
  std::memset(key, 0xFF, static_cast<size_t>(FNullFlagBytes));
}

template <size_t Bytes>
void TnxCompKeyEngine::BuildWordKey(const uint8_t* field, uint8_t* key) const noexcept {
  // InitKey's flag byte with the one field's bit cleared.
  if (FNullFlagBytes > 0) key[0] = 0xFE;
  std::memcpy(key + FNullFlagBytes, field, Bytes);
}

TnxResult TnxCompKeyEngine::BuildKey(const void* record, void* key, bool ignoreFilters,
                                     TnxRefNr refNr) {
  // A word key no filter can refuse, built without the frame the loop over
  // fields needs: every record a table changes comes here for each index.
  if (FWordBytes != 0 && record && key && (ignoreFilters || !KeyFilter())) {
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields[0];
    const uint8_t* rec = KeyBytes(record);
    if (!(FNullFlagBytes > 0 && IsNullInRecord(rec, engine.FieldNumber())) &&
        (ignoreFilters || !engine.FilterNonNulls())) {
      if (FWordBytes == 4)
        BuildWordKey<4>(rec + engine.FieldOffset(), static_cast<uint8_t*>(key));
      else
        BuildWordKey<8>(rec + engine.FieldOffset(), static_cast<uint8_t*>(key));
      return 0;
    }
  }
  return BuildAnyKey(record, key, ignoreFilters, refNr);
}

bool TnxCompKeyEngine::SameKeySource(const void* record1, const void* record2, TnxRefNr,
                                     TnxRefNr) const {
  if (KeyFilter()) return false;
  const uint8_t* a = KeyBytes(record1);
  const uint8_t* b = KeyBytes(record2);
  for (const std::unique_ptr<TnxCompositeKeyFieldEngine>& engine : FKeyFields) {
    const int32_t field = engine->FieldNumber();
    if (FNullFlagBytes > 0 && IsNullInRecord(a, field) != IsNullInRecord(b, field)) return false;
    const int32_t offset = engine->FieldOffset();
    if (std::memcmp(a + offset, b + offset, size_t(std::max(engine->FieldLength(), 0))) != 0)
      return false;
  }
  return true;
}

TnxResult TnxCompKeyEngine::BuildAnyKey(const void* record, void* key, bool ignoreFilters,
                                        TnxRefNr) {
  if (!record || !key) return DBIERR_INVALIDPARAM;
  if (!ignoreFilters && !FilterAccepts(record)) return nxKeyFiltered;
  const uint8_t* rec = KeyBytes(record);
  auto* k = static_cast<uint8_t*>(key);
  if (FWordBytes != 0) {
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields[0];
    const bool isNull = FNullFlagBytes > 0 && IsNullInRecord(rec, engine.FieldNumber());
    if (isNull || (engine.FilterNonNulls() && !ignoreFilters)) {
      InitKey(key);
      return !isNull || (engine.FilterNulls() && !ignoreFilters) ? nxKeyFiltered : 0;
    }
    if (FWordBytes == 4)
      BuildWordKey<4>(rec + engine.FieldOffset(), k);
    else
      BuildWordKey<8>(rec + engine.FieldOffset(), k);
    return 0;
  }
  InitKey(key);
  for (int32_t i = 0; i < KeyFieldCount(); ++i) {
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields[static_cast<size_t>(i)];
    const bool isNull = FNullFlagBytes > 0 && IsNullInRecord(rec, engine.FieldNumber());
    if (isNull) {
      if (engine.FilterNulls() && !ignoreFilters) return nxKeyFiltered;
      continue;
    }
    if (engine.FilterNonNulls() && !ignoreFilters) return nxKeyFiltered;
    engine.BuildKey(rec + engine.FieldOffset(), k + FSlotOffsets[static_cast<size_t>(i)]);
    if (FNullFlagBytes > 0) k[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  }
  return 0;
}

void TnxCompKeyEngine::BuildKeyFromFields(std::span<const uint8_t* const> fields,
                                          void* key) const {
  auto* k = static_cast<uint8_t*>(key);
  // The word key covers the whole key: nothing to clear first (a lookup by
  // key per outer row comes here).
  if (FWordBytes != 0 && !fields.empty()) {
    if (FWordBytes == 4)
      BuildWordKey<4>(fields[0], k);
    else
      BuildWordKey<8>(fields[0], k);
    return;
  }
  InitKey(key);
  const size_t count = std::min(fields.size(), FKeyFields.size());
  for (size_t i = 0; i < count; ++i) {
    FKeyFields[i]->BuildKey(fields[i], k + FSlotOffsets[i]);
    if (FNullFlagBytes > 0) k[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  }
}

int32_t TnxCompKeyEngine::FullFields(int32_t fieldCount, int32_t partialLength) const noexcept {
  const int32_t count = KeyFieldCount();
  if (fieldCount <= 0) return partialLength > 0 ? 0 : count;
  return partialLength > 0 ? std::min(fieldCount, count - 1) : std::min(fieldCount, count);
}

int32_t TnxCompKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                                      int32_t partialLength) const {
  const uint8_t* a = KeyBytes(key1);
  const uint8_t* b = KeyBytes(key2);
  const int32_t full = FullFields(fieldCount, partialLength);
  const bool partial = partialLength > 0 && full < KeyFieldCount();
  for (int32_t i = 0; i < full + (partial ? 1 : 0); ++i) {
    const bool nullA = IsNullInKey(a, i), nullB = IsNullInKey(b, i);
    int32_t r;
    if (nullA || nullB) {
      r = nullA == nullB ? 0 : nullA ? NullSign(i) : -NullSign(i);
    } else {
      const TnxCompositeKeyFieldEngine& engine = *FKeyFields[static_cast<size_t>(i)];
      const size_t offset = static_cast<size_t>(FSlotOffsets[static_cast<size_t>(i)]);
      r = i == full && engine.HasPartialCompareKeys()
              ? engine.PartialCompareKeys(a + offset, b + offset, partialLength)
              : engine.CompareKeys(a + offset, b + offset);
    }
    if (r != 0) return r;
  }
  return 0;
}

int32_t TnxCompKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  if (FKeyFields.size() != 1) return TnxCompKeyEngine::CompareKeys(key1, key2, 0, 0);
  const uint8_t* a = KeyBytes(key1);
  const uint8_t* b = KeyBytes(key2);
  const bool nullA = IsNullInKey(a, 0), nullB = IsNullInKey(b, 0);
  if (nullA || nullB) return nullA == nullB ? 0 : nullA ? NullSign(0) : -NullSign(0);
  const size_t offset = static_cast<size_t>(FSlotOffsets[0]);
  return FKeyFields[0]->CompareKeys(a + offset, b + offset);
}

TnxPartialKeyOrder TnxCompKeyEngine::PartialOrder() const {
  if (FKeyFields.size() != 1 || FNullFlagBytes > 1 || !FKeyFields[0]->HasPartialCompareKeys())
    return {};
  TnxPartialKeyOrder order;
  order.Field = FKeyFields[0].get();
  order.Offset = static_cast<uint32_t>(FSlotOffsets[0]);
  order.NullFlag = FNullFlagBytes > 0;
  order.NullsLast = FNullsLast[0];
  return order;
}

TnxPlainKeyOrder TnxCompKeyEngine::PlainOrder() const {
  if (FKeyFields.size() != 1 || FNullFlagBytes > 1) return {};
  using TOrder = TnxCompositeKeyFieldEngine::TPlainOrder;
  TnxPlainKeyOrder order;
  switch (FKeyFields[0]->PlainOrder()) {
    case TOrder::Int32: order.Kind = nxpkInt32; break;
    case TOrder::UInt32: order.Kind = nxpkUInt32; break;
    case TOrder::Int64: order.Kind = nxpkInt64; break;
    default: return {};
  }
  order.Offset = static_cast<uint8_t>(FSlotOffsets[0]);
  order.NullFlag = FNullFlagBytes > 0;
  order.NullsLast = FNullsLast[0];
  return order;
}

int32_t TnxCompKeyEngine::CompareRecordKeysPartial(const void* record1, const void* record2,
                                                   int32_t fieldCount, int32_t partialLength,
                                                   TnxRefNr, TnxRefNr) {
  const uint8_t* a = KeyBytes(record1);
  const uint8_t* b = KeyBytes(record2);
  const int32_t full = FullFields(fieldCount, partialLength);
  const bool partial = partialLength > 0 && full < KeyFieldCount();
  for (int32_t i = 0; i < full + (partial ? 1 : 0); ++i) {
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields[static_cast<size_t>(i)];
    const bool nullA = FNullFlagBytes > 0 && IsNullInRecord(a, engine.FieldNumber());
    const bool nullB = FNullFlagBytes > 0 && IsNullInRecord(b, engine.FieldNumber());
    int32_t r;
    if (nullA || nullB) {
      r = nullA == nullB ? 0 : nullA ? NullSign(i) : -NullSign(i);
    } else {
      const size_t offset = static_cast<size_t>(engine.FieldOffset());
      r = i == full && engine.HasPartialCompareFields()
              ? engine.PartialCompareFields(a + offset, b + offset, partialLength)
              : engine.CompareFields(a + offset, b + offset);
    }
    if (r != 0) return r;
  }
  return 0;
}

bool TnxCompKeyEngine::HasSortPrefix() const {
  return KeyFieldCount() > 0 && FKeyFields[0]->HasSortPrefix();
}

// Read in place (no call into the bit-array helpers): tested for every key
// field of every record compared or sorted.
TnxSortPrefix TnxCompKeyEngine::RecordSortPrefix(const void* record) const {
  static_assert(std::endian::native == std::endian::little);
  uint8_t bytes[TnxSortPrefix::Bytes] = {};
  const uint8_t* rec = KeyBytes(record);
  size_t at = 0;
  // Field after field while each one before fitted whole: equal bytes up
  // to a field's start then mean equal fields before it, as the compare
  // goes on to that field only then.
  for (int32_t i = 0; i < KeyFieldCount() && at < sizeof bytes; ++i) {
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields[static_cast<size_t>(i)];
    if (!engine.HasSortPrefix()) break;
    if (FNullFlagBytes > 0) {
      // Nulls tie among themselves, before or after every value.
      const bool isNull = IsNullInRecord(rec, engine.FieldNumber());
      bytes[at++] = !isNull ? 1 : NullSign(i) < 0 ? 0 : 2;
      if (isNull) continue;
      if (at == sizeof bytes) break;
    }
    const uint8_t* field = rec + engine.FieldOffset();
    const size_t room = sizeof bytes - at;
    const size_t width = i + 1 < KeyFieldCount() ? engine.SortPrefixWidth(field) : 0;
    if (width == 0 || width > room) {
      engine.SortPrefix(field, bytes + at, room);
      break;
    }
    engine.SortPrefix(field, bytes + at, width);
    at += width;
  }
  return PrefixOfBytes(bytes);
}

namespace {

// The bytes of a zero-terminated text in its room of Room bytes, before
// its terminator, written to Out and the rest of Out's Size bytes left as
// they were (zero): what PrefixText writes for an ascending, case-sensitive
// text, read sixteen or eight bytes at a time. Out has eight bytes to
// spare past Size, which may take zero bytes. Answers the text's length
// when Length is asked for, else the bytes written.
inline size_t PrefixZeroTerminated(const uint8_t* text, size_t room, uint8_t* out, size_t size,
                                   bool length) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  // The lowest flagged byte of a word is its first zero byte (a borrow only
  // flags bytes above it).
  const auto zeros = [](uint64_t word) { return (word - kOnes) & ~word & (kOnes << 7); };
  const size_t limit = std::min(room, size);
  size_t at = 0;
#if defined(__SSE2__)
  // Sixteen bytes and then the sixteen that end at the limit, which
  // overlap them, each with the bytes from its first zero on cleared: a
  // prefix holds 31 text bytes at most.
  if (limit >= 16 && limit <= 32) {
    // Sixteen bytes of ones, then sixteen of zeros: from 16 - n on, a mask
    // of the first n bytes of sixteen.
    alignas(16) static constexpr uint8_t kFirst[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto first = [&](uint32_t n) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirst + 16 - n));
    };
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    if (const uint32_t found = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_setzero_si128())));
        found != 0) {
      const uint32_t end = uint32_t(std::countr_zero(found));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_and_si128(head, first(end)));
      return end;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
    // The head's bytes in the tail are not zero: its first zero is new.
    const size_t tailAt = limit - 16;
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + tailAt));
    const uint32_t found = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(tail, _mm_setzero_si128())));
    if (found != 0) {
      const uint32_t end = uint32_t(std::countr_zero(found));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + tailAt), _mm_and_si128(tail, first(end)));
      return tailAt + end;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + tailAt), tail);
    at = limit;
  }
#endif
  for (; at + 8 <= limit; at += 8) {
    const uint64_t word = nxLoadUnaligned<uint64_t>(text + at);
    if (const uint64_t found = zeros(word); found != 0) {
      const uint32_t bits = uint32_t(std::countr_zero(found)) & ~7u;
      const uint64_t kept = word & ((uint64_t(1) << bits) - 1);
      std::memcpy(out + at, &kept, 8);
      return at + bits / 8;
    }
    std::memcpy(out + at, &word, 8);
  }
  if (at < limit) {
    // The last bytes from the word that ends with them, the bytes before
    // them shifted out: no byte outside the room is read.
    const size_t tail = limit - at;
    uint64_t word = 0;
    if (limit >= 8) {
      word = nxLoadUnaligned<uint64_t>(text + limit - 8) >> (8 * (8 - tail));
    } else {
      for (size_t i = 0; i < tail; ++i) word |= uint64_t(text[at + i]) << (8 * i);
    }
    // Bytes past the tail read as zeros: the first zero found may be one.
    const uint64_t found = zeros(word);
    const uint32_t bits = found != 0 ? uint32_t(std::countr_zero(found)) & ~7u : 64;
    const uint64_t kept = bits < 64 ? word & ((uint64_t(1) << bits) - 1) : word;
    std::memcpy(out + at, &kept, 8);
    if (bits / 8 < tail) return at + bits / 8;
    at = limit;
  }
  if (!length) return at;
  // Past the prefix's room the text's length still decides its width.
  for (; at < room; ++at)
    if (text[at] == 0) return at;
  return room;
}

}  // namespace

void TnxCompKeyEngine::RecordSortPrefixes(const uint8_t* records, size_t stride, size_t count,
                                          std::vector<TnxSortPrefix>& out) const {
  static_assert(std::endian::native == std::endian::little);
  enum class TKind : uint8_t { Other, Int32, UInt32, Int64, Text };
  struct TStep {
    const TnxCompositeKeyFieldEngine* Engine;
    TKind Kind;
    bool Last;
    uint8_t NullMark;
    uint8_t NullMask;
    size_t NullByte;
    size_t Offset;
    size_t Room;
  };
  // Each field takes a byte at least: no more steps than the prefix's.
  TStep steps[TnxSortPrefix::Bytes];
  size_t stepCount = 0;
  for (int32_t i = 0; i < KeyFieldCount() && stepCount < std::size(steps); ++i) {
    const TnxCompositeKeyFieldEngine& engine = *FKeyFields[static_cast<size_t>(i)];
    if (!engine.HasSortPrefix()) break;
    TStep& step = steps[stepCount++];
    step.Engine = &engine;
    step.Last = i + 1 == KeyFieldCount();
    step.NullMark = NullSign(i) < 0 ? 0 : 2;
    step.NullByte = size_t(FRecordNullFlags) + (uint32_t(engine.FieldNumber()) >> 3);
    step.NullMask = uint8_t(1u << (engine.FieldNumber() & 7));
    step.Offset = size_t(engine.FieldOffset());
    step.Room = size_t(std::max(engine.KeyLengthBytes() - 1, 0));
    using TPlain = TnxCompositeKeyFieldEngine::TPlainOrder;
    switch (engine.PlainOrder()) {
      case TPlain::Int32: step.Kind = TKind::Int32; break;
      case TPlain::UInt32: step.Kind = TKind::UInt32; break;
      case TPlain::Int64: step.Kind = TKind::Int64; break;
      default:
        step.Kind = engine.FieldType() == nxtNullString && engine.Ascending() &&
                            (engine.CompareFlags() & NORM_IGNORECASE) == 0
                        ? TKind::Text
                        : TKind::Other;
    }
  }
  constexpr size_t kBytes = TnxSortPrefix::Bytes;
  // Eight bytes past the prefix: a field's last word is stored whole.
  using TBytes = uint8_t[kBytes + 8];
  // One record's prefix bytes, step after step, written over zeros.
  const auto steppedBytes = [&](const uint8_t* rec, TBytes& bytes) {
    size_t at = 0;
    for (size_t s = 0; s < stepCount && at < kBytes; ++s) {
      const TStep& step = steps[s];
      if (FNullFlagBytes > 0) {
        const bool isNull = (rec[step.NullByte] & step.NullMask) != 0;
        bytes[at++] = !isNull ? 1 : step.NullMark;
        if (isNull) continue;
        if (at == kBytes) break;
      }
      const uint8_t* const field = rec + step.Offset;
      const size_t room = kBytes - at;
      // Integers most significant byte first; past the prefix's end the
      // bytes fall into the spare ones.
      size_t width = 0;
      switch (step.Kind) {
        case TKind::Int32: {
          const uint32_t value = __builtin_bswap32(nxLoadUnaligned<uint32_t>(field) ^ 0x80000000u);
          std::memcpy(bytes + at, &value, 4);
          width = 4;
          break;
        }
        case TKind::UInt32: {
          const uint32_t value = __builtin_bswap32(nxLoadUnaligned<uint32_t>(field));
          std::memcpy(bytes + at, &value, 4);
          width = 4;
          break;
        }
        case TKind::Int64: {
          const uint64_t value =
              __builtin_bswap64(nxLoadUnaligned<uint64_t>(field) ^ (uint64_t(1) << 63));
          std::memcpy(bytes + at, &value, 8);
          width = 8;
          break;
        }
        case TKind::Text: {
          const size_t length =
              PrefixZeroTerminated(field, step.Room, bytes + at, room, !step.Last);
          width = step.Last ? 0 : length + 1;
          break;
        }
        case TKind::Other:
          width = step.Last ? 0 : step.Engine->SortPrefixWidth(field);
          if (width == 0 || width > room) {
            step.Engine->SortPrefix(field, bytes + at, room);
            width = 0;
          } else {
            step.Engine->SortPrefix(field, bytes + at, width);
          }
          break;
      }
      if (step.Last || width == 0 || width > room) break;
      at += width;
    }
  };

  // A record none of whose fields the steps reach is null has every field
  // at one place: integers, then at most one text as the last field the
  // prefix takes. Those places, the null markers laid down once, and the
  // null flags to test are found here; the rows then skip the steps'
  // choices.
  struct TPlaced {
    size_t Offset;
    size_t At;
    uint64_t Flip;
    bool Wide;
  };
  TPlaced ints[std::size(steps)];
  size_t intCount = 0;
  const TStep* text = nullptr;
  size_t textAt = 0;
  TBytes markers = {};
  struct TNullTest {
    size_t Byte;
    uint8_t Mask;
  };
  TNullTest nullTests[std::size(steps)];
  size_t nullTestCount = 0;
  bool placed = true;
  size_t at = 0;
  for (size_t s = 0; s < stepCount && at < kBytes && placed; ++s) {
    const TStep& step = steps[s];
    if (FNullFlagBytes > 0) {
      size_t t = 0;
      while (t < nullTestCount && nullTests[t].Byte != step.NullByte) ++t;
      if (t == nullTestCount) nullTests[nullTestCount++] = {step.NullByte, 0};
      nullTests[t].Mask |= step.NullMask;
      markers[at++] = 1;
      if (at == kBytes) break;
    }
    size_t width = 0;
    switch (step.Kind) {
      case TKind::Int32: ints[intCount++] = {step.Offset, at, 0x80000000u, false}; width = 4; break;
      case TKind::UInt32: ints[intCount++] = {step.Offset, at, 0, false}; width = 4; break;
      case TKind::Int64:
        ints[intCount++] = {step.Offset, at, uint64_t(1) << 63, true};
        width = 8;
        break;
      case TKind::Text:
        // Its width varies: only the prefix's last field keeps the places.
        placed = step.Last || s + 1 == stepCount;
        text = &step;
        textAt = at;
        break;
      case TKind::Other: placed = false; break;
    }
    if (step.Last || width == 0 || width > kBytes - at) break;
    at += width;
  }

  for (size_t r = 0; r < count; ++r) {
    const uint8_t* const rec = records + r * stride;
    bool present = placed;
    for (size_t t = 0; t < nullTestCount && present; ++t)
      present = (rec[nullTests[t].Byte] & nullTests[t].Mask) == 0;
    TBytes bytes;
    if (present) {
      std::memcpy(bytes, markers, sizeof bytes);
      for (size_t i = 0; i < intCount; ++i) {
        const TPlaced& field = ints[i];
        if (field.Wide) {
          const uint64_t value = __builtin_bswap64(nxLoadUnaligned<uint64_t>(rec + field.Offset) ^ field.Flip);
          std::memcpy(bytes + field.At, &value, 8);
        } else {
          const uint32_t value =
              __builtin_bswap32(nxLoadUnaligned<uint32_t>(rec + field.Offset) ^ uint32_t(field.Flip));
          std::memcpy(bytes + field.At, &value, 4);
        }
      }
      if (text)
        PrefixZeroTerminated(rec + text->Offset, text->Room, bytes + textAt, kBytes - textAt, false);
    } else {
      std::memset(bytes, 0, sizeof bytes);
      steppedBytes(rec, bytes);
    }
    out.push_back(PrefixOfBytes(bytes));
  }
}

bool TnxCompKeyEngine::KeyHasNullField(const void* key) const {
  for (int32_t i = 0; i < KeyFieldCount(); ++i)
    if (IsNullInKey(KeyBytes(key), i)) return true;
  return false;
}

void TnxCompKeyEngine::KeyToVariants(const void* key, int32_t fieldIndex,
                                     std::vector<Variant>& values) {
  values.clear();
  if (fieldIndex < -1 || fieldIndex >= KeyFieldCount()) RaiseInvalidFieldIndex(fieldIndex);
  const uint8_t* k = KeyBytes(key);
  const int32_t first = fieldIndex < 0 ? 0 : fieldIndex;
  const int32_t last = fieldIndex < 0 ? KeyFieldCount() : fieldIndex + 1;
  for (int32_t i = first; i < last; ++i) {
    Variant value;
    if (!k || IsNullInKey(k, i))
      value = Variant::Null();
    else
      FKeyFields[static_cast<size_t>(i)]->KeyToVariant(k + FSlotOffsets[static_cast<size_t>(i)],
                                                       value);
    values.push_back(std::move(value));
  }
}

// ------------------------------------------------------------- the fields

bool TnxCompKeyEngine::GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName,
                                       const void* key, const uint8_t*& data, bool& isNull,
                                       uint16_t& units, uint16_t& fieldType) {
  if (!fieldName.empty()) fieldIndex = FindKeyField(fieldName);
  if (fieldIndex < 0 || fieldIndex >= KeyFieldCount()) return false;
  TnxCompositeKeyFieldEngine& engine = *FKeyFields[static_cast<size_t>(fieldIndex)];
  const uint8_t* k = KeyBytes(key);
  fieldType = static_cast<uint16_t>(engine.GetType() & 0x7F);
  units = static_cast<uint16_t>(engine.GetUnits());
  isNull = !k || IsNullInKey(k, fieldIndex);
  data = isNull ? nullptr : k + FSlotOffsets[static_cast<size_t>(fieldIndex)];
  if (data && engine.FieldType() == nxtShortString) {
    // A damaged length byte must not lead a reader past the slot.
    const int32_t room = std::max(engine.KeyLengthBytes() - 1, 0);
    units = static_cast<uint16_t>(std::min<int32_t>(data[0], room));
    ++data;
  }
  return true;
}

int32_t TnxCompKeyEngine::FindKeyField(std::string_view name) {
  int32_t index;
  if (!FNames.Find(name, index)) return -1;
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(FNames.Objects(index)));
}

InxFieldInfo* TnxCompKeyEngine::GetKeyFieldEngineIntf(int32_t fieldIndex) {
  if (fieldIndex < 0 || fieldIndex >= KeyFieldCount()) return nullptr;
  return FKeyFields[static_cast<size_t>(fieldIndex)].get();
}

}  // namespace nx
