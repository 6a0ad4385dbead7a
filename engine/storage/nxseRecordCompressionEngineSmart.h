// Field-aware record compression, as table files store it: the first
// (n + 7) div 8 bytes of the null bitmap, then each non-null field in
// field order cut to its value (a short string to its length byte and
// characters, a null-terminated string to its terminator, a wide string
// to its zero code unit, any other type whole).
//
// An image the layout cannot represent exactly (a length byte past its
// field, no terminator inside it) is stored raw; decoding checks every
// length against its field and the stored bytes and raises 8962.
#pragma once

#include <cstdint>
#include <vector>

#include "nxsrRecordCompressionEngineBase.h"

namespace nx {

class TnxFieldsDescriptor;

NX_DECLARE_ENGINE_EXCEPTION(EnxSmartRecordCompressionEngineException,
                            EnxBaseRecordCompressionEngineException)

class TnxSmartRecordCompressionEngine : public TnxBaseRecordCompressionEngine {
  NX_SUB_ENGINE_CLASS(TnxSmartRecordCompressionEngine, "TnxSmartRecordCompressionEngine")

  // The fields of the table, root or nested, whose record descriptor
  // holds the descriptor; 10004 when it has no such owner.
  explicit TnxSmartRecordCompressionEngine(TnxBaseRecordCompressionDescriptor* descriptor);
  TnxSmartRecordCompressionEngine(TnxBaseRecordCompressionDescriptor* descriptor,
                                  const TnxFieldsDescriptor& fields);

  uint16_t CompressRecord(const uint8_t* record, uint8_t* output) override;
  void DecompressRecord(const uint8_t* data, uint32_t size, uint8_t* record) override;

private:
  struct TField {
    TnxFieldType Type;
    uint32_t Offset;
    uint32_t Length;
  };
  void Prepare(const TnxFieldsDescriptor& fields);
  [[noreturn]] static void RaiseDamaged();

  const TnxFieldsDescriptor* FFieldsDescriptor = nullptr;
  std::vector<TField> FFields;
  uint32_t FFlagsOffset = 0;
  uint32_t FFlagBytes = 0;
  // False when the fields do not lie inside the record: every record is
  // then stored raw.
  bool FUsable = false;
};

void nxRegisterRecordCompressionEngines();
void nxUnregisterRecordCompressionEngines() noexcept;

}  // namespace nx
