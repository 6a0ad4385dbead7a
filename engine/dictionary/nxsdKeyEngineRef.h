// The reference key engine: the key of a sequential-access index is the
// record's own reference (8 bytes, compared as a signed 64-bit number).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "nxsdDataDictionaryField.h"
#include "nxsdKeyEngineBase.h"

namespace nx {

class TnxRefKeyEngine : public TnxBaseKeyEngine, public InxFieldInfo {
  NX_PERSISTENT_CLASS(TnxRefKeyEngine, "TnxRefKeyEngine")

  // The name of the key's one field.
  static constexpr std::string_view FieldName = "RefNr";

  explicit TnxRefKeyEngine(TnxBaseKeyDescriptor& descriptor);
  // Descriptor must be a TnxRefKeyDescriptor (else EConvertError "Invalid
  // class typecast").
  static void PrepareDescriptor(TnxBaseKeyDescriptor& descriptor);

  void InitKey(void* key) const override;
  // The key is RefNr; a record the key filter rejects gets none (1), and
  // the filter needs the record (9986 without one).
  TnxResult BuildKey(const void* record, void* key, bool ignoreFilters, TnxRefNr refNr) override;
  // The same reference, without a key filter.
  bool SameKeySource(const void*, const void*, TnxRefNr refNr1,
                     TnxRefNr refNr2) const override {
    return refNr1 == refNr2 && !KeyFilter();
  }
  int32_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                      int32_t partialLength) const override;
  // The reference is all there is to compare.
  bool CoversWholeKey(int32_t, int32_t) const override { return true; }
  TnxPlainKeyOrder PlainOrder() const override { return {nxpkInt64, 0, false, false}; }
  // The two references decide.
  int32_t CompareRecordKeysPartial(const void* record1, const void* record2, int32_t fieldCount,
                                   int32_t partialLength, TnxRefNr refNr1,
                                   TnxRefNr refNr2) override;
  void KeyToVariants(const void* key, int32_t fieldIndex, std::vector<Variant>& values) override;

  bool GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName, const void* key,
                       const uint8_t*& data, bool& isNull, uint16_t& units,
                       uint16_t& fieldType) override;
  int32_t FindKeyField(std::string_view name) override;
  int32_t GetKeyFieldCount() override { return 1; }
  InxFieldInfo* GetKeyFieldEngineIntf(int32_t fieldIndex) override;
  int32_t GetKeyDataOffset() override { return 0; }

  // InxFieldInfo of the one field.
  TnxFieldType GetType() override { return nxtInt64; }
  int32_t GetUnits() override { return 0; }
  int32_t GetDecimals() override { return 0; }
  TnxLocaleDescriptor* GetLocale() override { return nullptr; }

private:
  // BuildKey under a key filter, out of line: the key of every other
  // record is the reference alone.
  [[gnu::noinline]] TnxResult BuildFilteredKey(const void* record, void* key, TnxRefNr refNr);
};

}  // namespace nx
