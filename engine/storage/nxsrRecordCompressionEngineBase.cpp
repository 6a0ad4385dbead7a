/*
 * Chooses the record compression engine for a descriptor and supplies the fallback that compresses
 * nothing, whose answer of 0 keeps each record raw and whose DecompressRecord therefore only
 * raises.
 */
#include "nxsrRecordCompressionEngineBase.h"

namespace nx {

TnxClassRegistry* TnxBaseRecordCompressionEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseRecordCompressionEngine> TnxBaseRecordCompressionEngine::CreateForDescriptor(
    TnxBaseRecordCompressionDescriptor* descriptor) {
  // No descriptor means no compression, so callers get a working engine object instead of a null
  // pointer.
  if (!descriptor) return std::make_unique<TnxNullRecordCompressionEngine>(nullptr);
  return GetEngineClass<TnxBaseRecordCompressionEngine>(descriptor->RecordCompressionEngine())
      .Create(descriptor);
}

uint16_t TnxNullRecordCompressionEngine::CompressRecord(const uint8_t* record, uint8_t* output) {
  (void)record;
  (void)output;
  return 0;
}

void TnxNullRecordCompressionEngine::DecompressRecord(const uint8_t* data, uint32_t size,
                                                      uint8_t* record) {
  (void)data;
  (void)size;
  (void)record;
  throw EnxNullRecordCompressionEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
}

}  // namespace nx
