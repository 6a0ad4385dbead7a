/*
 * Packs a record into its null bitmap plus the used part of each non-null field, and unpacks it
 * again. Both constructors go through Prepare, which turns the fields descriptor into a flat list
 * of types, offsets and lengths and decides whether the layout is usable at all. CompressRecord
 * and DecompressRecord then walk that list in the same order, so the bitmap alone tells the
 * decoder which fields follow. Compression answers 0 for a record it cannot pack, while
 * decompression raises.
 */
#include "nxseRecordCompressionEngineSmart.h"

#include <cstring>

#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxllUtils.h"

namespace nx {

namespace {

// Climbs from the descriptor through its owners and stops at the nearest table, so a nested
// table's fields win over those of the table around it.
const TnxFieldsDescriptor& FieldsOfOwner(TnxBaseRecordCompressionDescriptor* descriptor) {
  for (TnxDictionaryItem* item = descriptor; item; item = item->GetOwner())
    if (auto* table = dynamic_cast<TnxBaseTableDescriptor*>(item)) return table->FieldsDescriptor();
  throw EnxSmartRecordCompressionEngineException::CreateByCodeMsg(
      DBIERR_INVALIDDESC, "A fields descriptor is required");
}

// Bytes of a wide string up to and including its zero code unit within
// Limit bytes; 0 when there is none.
uint32_t WideLength(const uint8_t* p, uint32_t limit) {
  // Steps by whole code units, so zeros that straddle two units do not count: 41 00 00 42 gives 0,
  // 41 00 00 00 gives 4.
  for (uint32_t i = 0; i + 1 < limit; i += 2)
    if (p[i] == 0 && p[i + 1] == 0) return i + 2;
  return 0;
}

uint32_t NullLength(const uint8_t* p, uint32_t limit) {
  const void* zero = std::memchr(p, 0, limit);
  return zero ? uint32_t(static_cast<const uint8_t*>(zero) - p) + 1 : 0;
}

}  // namespace

TnxSmartRecordCompressionEngine::TnxSmartRecordCompressionEngine(
    TnxBaseRecordCompressionDescriptor* descriptor)
    : TnxBaseRecordCompressionEngine(descriptor) {
  Prepare(FieldsOfOwner(descriptor));
}

TnxSmartRecordCompressionEngine::TnxSmartRecordCompressionEngine(
    TnxBaseRecordCompressionDescriptor* descriptor, const TnxFieldsDescriptor& fields)
    : TnxBaseRecordCompressionEngine(descriptor) {
  Prepare(fields);
}

void TnxSmartRecordCompressionEngine::Prepare(const TnxFieldsDescriptor& fields) {
  // Kept by pointer, not owned: the descriptor must outlive the engine, because DecompressRecord
  // calls InitRecord through it.
  FFieldsDescriptor = &fields;
  const int32_t count = fields.GetFieldCount();
  FFlagsOffset = uint32_t(fields.GetNullFlagsOffset());
  FFlagBytes = uint32_t(count + 7) / 8;
  uint64_t position = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TnxFieldDescriptor& field = fields.Field(i);
    FFields.push_back({field.FieldType(), uint32_t(position), uint32_t(field.fdLength())});
    // Offsets are the running sum of the lengths; 64 bits keep the sum from wrapping before the
    // check below.
    position += uint32_t(field.fdLength());
  }
  // With these bounds the packed size never exceeds the record length, so it fits the uint16_t
  // result.
  FUsable = count > 0 && position <= FFlagsOffset &&
            uint64_t(FFlagsOffset) + FFlagBytes <= uint64_t(fields.GetRecordLength()) &&
            fields.GetRecordLength() <= 65535;
}

void TnxSmartRecordCompressionEngine::RaiseDamaged() {
  throw EnxSmartRecordCompressionEngineException::CreateByCodeMsg(
      DBIERR_FILECORRUPT, "A compressed record is damaged");
}

uint16_t TnxSmartRecordCompressionEngine::CompressRecord(const uint8_t* record, uint8_t* output) {
  if (!FUsable) return 0;
  const uint8_t* flags = record + FFlagsOffset;
  std::memcpy(output, flags, FFlagBytes);
  uint32_t size = FFlagBytes;
  for (size_t i = 0; i < FFields.size(); ++i) {
    if (nxBitArrayTestBit(flags, int32_t(i))) continue;
    const TField& field = FFields[i];
    const uint8_t* data = record + field.Offset;
    uint32_t length = field.Length;
    switch (field.Type) {
      case nxtShortString:
        // A length byte of 5 takes 6 bytes; 30 in a 21-byte field gives 31 and fails the check
        // below.
        length = field.Length > 0 ? data[0] + 1u : 0;
        break;
      case nxtNullString:
        length = NullLength(data, field.Length);
        break;
      case nxtWideString:
        length = WideLength(data, field.Length);
        break;
      default:
        break;
    }
    // Not representable: kept raw rather than read past the field.
    if (length == 0 || length > field.Length) return 0;
    std::memcpy(output + size, data, length);
    size += length;
  }
  return uint16_t(size);
}

void TnxSmartRecordCompressionEngine::DecompressRecord(const uint8_t* data, uint32_t size,
                                                       uint8_t* record) {
  if (!FUsable || size < FFlagBytes) RaiseDamaged();
  // Must come before the bitmap is copied in, and supplies what null fields and the unused ends of
  // strings hold.
  FFieldsDescriptor->InitRecord(record);
  uint8_t* flags = record + FFlagsOffset;
  std::memcpy(flags, data, FFlagBytes);
  uint32_t pos = FFlagBytes;
  for (size_t i = 0; i < FFields.size(); ++i) {
    if (nxBitArrayTestBit(flags, int32_t(i))) continue;
    const TField& field = FFields[i];
    // The subtraction cannot wrap: pos starts at no more than size and grows only by lengths
    // already checked against this limit.
    const uint32_t limit = std::min(field.Length, size - pos);
    uint32_t length = field.Length;
    switch (field.Type) {
      case nxtShortString:
        length = limit > 0 ? data[pos] + 1u : 0;
        break;
      case nxtNullString:
        length = NullLength(data + pos, limit);
        break;
      case nxtWideString:
        length = WideLength(data + pos, limit);
        break;
      default:
        break;
    }
    if (length == 0 || length > limit) RaiseDamaged();
    std::memcpy(record + field.Offset, data + pos, length);
    pos += length;
  }
}

void nxRegisterRecordCompressionEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxNullRecordCompressionEngine>("Null");
  TnxBaseSubEngine::RegisterEngine<TnxSmartRecordCompressionEngine>("Smart");
}

void nxUnregisterRecordCompressionEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxSmartRecordCompressionEngine>();
  TnxBaseSubEngine::UnregisterEngine<TnxNullRecordCompressionEngine>();
}

}  // namespace nx
