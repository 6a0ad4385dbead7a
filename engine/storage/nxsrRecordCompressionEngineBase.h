// Record compression: what a record engine stores in place of a record
// image. An engine answers 0 for an image it stores raw.
#pragma once

#include <cstdint>
#include <memory>

#include "nxsrSubEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxNullRecordCompressionEngineException,
                            EnxBaseRecordCompressionEngineException)

class TnxBaseRecordCompressionEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TnxBaseRecordCompressionEngine,
                                   TnxBaseRecordCompressionDescriptor,
                                   TnxBaseRecordCompressionDescriptor*>;
  using TException = EnxBaseRecordCompressionEngineException;
  static constexpr std::string_view KindWord = "RecordCompression";

  // The owner ID is the descriptor's item ID (0 without one).
  explicit TnxBaseRecordCompressionEngine(TnxBaseRecordCompressionDescriptor* descriptor) noexcept
      : TnxBaseSubEngine(descriptor ? descriptor->ItemID() : 0), Descriptor(descriptor) {}

  static TnxClassRegistry* GetClassRegistry() noexcept;
  static void AdjustDescriptor(TnxBaseRecordCompressionDescriptor& descriptor) {
    (void)descriptor;
  }
  static void PrepareDescriptorByName(TnxBaseRecordCompressionDescriptor& descriptor) {
    TnxBaseSubEngine::PrepareDescriptorByName<TnxBaseRecordCompressionEngine>(&descriptor);
  }
  // Nil gives the null engine; else the named one (15503 when unknown).
  static std::unique_ptr<TnxBaseRecordCompressionEngine> CreateForDescriptor(
      TnxBaseRecordCompressionDescriptor* descriptor);

  // The compressed size in Output (at most the record length); 0 means
  // the record is to be stored raw.
  virtual uint16_t CompressRecord(const uint8_t* record, uint8_t* output) = 0;
  // Rebuilds the image from Size bytes; bytes that do not describe one
  // raise 8962.
  virtual void DecompressRecord(const uint8_t* data, uint32_t size, uint8_t* record) = 0;

  TnxBaseRecordCompressionDescriptor* const Descriptor;
};

// Stores every record raw.
class TnxNullRecordCompressionEngine : public TnxBaseRecordCompressionEngine {
  NX_SUB_ENGINE_CLASS(TnxNullRecordCompressionEngine, "TnxNullRecordCompressionEngine")
  using TnxBaseRecordCompressionEngine::TnxBaseRecordCompressionEngine;

  uint16_t CompressRecord(const uint8_t* record, uint8_t* output) override;
  // 12289: nothing is ever compressed.
  void DecompressRecord(const uint8_t* data, uint32_t size, uint8_t* record) override;
};

}  // namespace nx
