// Token key engines: the keys of full-text indexes, made from tokens by
// the full-text engines (never from records).
//
// Bit-array token key: 16-bit prefix (the full-text engine's segment
// number), 16-bit token length n in UTF-16 units, the token area of the
// maximum token size in units (the first n used; reversed for a reverse
// index), and with per-field the 16-bit field value in the unit after the
// area. Main-index token key: 16-bit length, the token area, and with
// include-location the 32-bit location in the last 4 bytes. The rest of a
// key is zero; all numbers little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "IcuCollation.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdKeyEngineBase.h"

namespace nx {

// What the two token keys share: the token area, its cut and its order.
class TnxTokenArea {
public:
  // MaxTokenSize: units of the area (15494 when negative); Offset: the
  // area's first byte; Locale 0 compares the raw bytes.
  TnxTokenArea(int32_t maxTokenSize, size_t offset, uint32_t locale, uint32_t compareFlags);

  int32_t MaxTokenSize() const noexcept { return FMaxTokenSize; }
  size_t AreaBytes() const noexcept { return 2 * static_cast<size_t>(FMaxTokenSize); }
  // The stored length, cut to the area.
  size_t Length(const uint8_t* key) const noexcept;
  // Length and units of Token into the key: at most the area, never half a
  // surrogate pair; reversed with each pair kept in its own order.
  void Write(uint8_t* key, std::u16string_view token, bool reverse) const;
  // An empty token first; with a locale the locale's order, else the raw
  // bytes of the shorter length, then the shorter first. A positive
  // Partial cuts both lengths to it.
  int32_t Compare(const uint8_t* a, const uint8_t* b, int32_t partial) const;
  std::u16string Token(const uint8_t* key) const;
  const uint8_t* Data(const uint8_t* key) const noexcept { return key + FOffset + 2; }

private:
  int32_t FMaxTokenSize;
  size_t FOffset;  // of the length; the units follow it
  const TCollationComparer* FComparer = nullptr;
};

class TnxBitArrayTokenKeyEngine : public TnxBaseKeyEngine {
  NX_PERSISTENT_CLASS(TnxBitArrayTokenKeyEngine, "TnxBitArrayTokenKeyEngine")

  // Descriptor must be a TnxBitArrayTokenKeyDescriptor (else EConvertError
  // "Invalid class typecast").
  explicit TnxBitArrayTokenKeyEngine(TnxBaseKeyDescriptor& descriptor);
  static void PrepareDescriptor(TnxBaseKeyDescriptor& descriptor);

  int32_t MaxTokenSize() const noexcept { return FArea.MaxTokenSize(); }
  bool PerField() const noexcept { return FPerField; }
  bool Reverse() const noexcept { return FReverse; }

  void BuildTokenKey(uint16_t prefix, std::u16string_view token, void* key,
                     int16_t fieldValue) const;

  void InitKey(void* key) const override;
  // 12289: these keys are made by BuildTokenKey only.
  TnxResult BuildKey(const void* record, void* key, bool ignoreFilters, TnxRefNr refNr) override;
  // The prefixes, then the tokens, then (per field) the field values; field
  // count and partial length take no part.
  int32_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                      int32_t partialLength) const override;
  // Prefix (integer), token (wide string; Null when empty) and, per field,
  // the field value; an index selects one.
  void KeyToVariants(const void* key, int32_t fieldIndex, std::vector<Variant>& values) override;

  // The key's fields are not offered (12289).
  bool GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName, const void* key,
                       const uint8_t*& data, bool& isNull, uint16_t& units,
                       uint16_t& fieldType) override;
  int32_t FindKeyField(std::string_view name) override;
  int32_t GetKeyFieldCount() override;
  InxFieldInfo* GetKeyFieldEngineIntf(int32_t fieldIndex) override;
  int32_t GetKeyDataOffset() override;

private:
  size_t FieldValueOffset() const noexcept { return 4 + FArea.AreaBytes(); }

  bool FPerField;
  bool FReverse;
  TnxTokenArea FArea;
};

class TnxMainIndexTokenKeyEngine : public TnxBaseKeyEngine {
  NX_PERSISTENT_CLASS(TnxMainIndexTokenKeyEngine, "TnxMainIndexTokenKeyEngine")

  static constexpr std::string_view TokenFieldName = "Token";
  static constexpr std::string_view LocationFieldName = "Location";

  // Descriptor must be a TnxMainIndexTokenKeyDescriptor (else EConvertError
  // "Invalid class typecast").
  explicit TnxMainIndexTokenKeyEngine(TnxBaseKeyDescriptor& descriptor);
  ~TnxMainIndexTokenKeyEngine() override;
  static void PrepareDescriptor(TnxBaseKeyDescriptor& descriptor);
  // Its keys come from the full-text engine, not from records.
  static bool SupportsRebuild() { return false; }

  int32_t MaxTokenSize() const noexcept { return FArea.MaxTokenSize(); }
  bool IncludeLocation() const noexcept { return FIncludeLocation; }

  void BuildTokenKey(std::u16string_view token, uint32_t location, void* key) const;
  // Where a key built with the location holds it.
  size_t LocationOffset() const noexcept { return KeyLength() - 4u; }

  void InitKey(void* key) const override;
  // 1: a record gives no key.
  TnxResult BuildKey(const void* record, void* key, bool ignoreFilters, TnxRefNr refNr) override;
  // The tokens (cut to a positive partial length); the location takes no
  // part.
  int32_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                      int32_t partialLength) const override;
  int32_t CompareKeysFull(const void* key1, const void* key2) const override;
  // -1 or 0: the token (Null when empty or without a key); 1: the location.
  void KeyToVariants(const void* key, int32_t fieldIndex, std::vector<Variant>& values) override;

  // "Token" (0: the stored length as units, an empty token null) and, with
  // the location, "Location" (1).
  bool GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName, const void* key,
                       const uint8_t*& data, bool& isNull, uint16_t& units,
                       uint16_t& fieldType) override;
  int32_t FindKeyField(std::string_view name) override;
  int32_t GetKeyFieldCount() override { return FIncludeLocation ? 2 : 1; }
  InxFieldInfo* GetKeyFieldEngineIntf(int32_t fieldIndex) override;
  // Not offered (12289).
  int32_t GetKeyDataOffset() override;

private:
  class TFieldInfo : public InxFieldInfo {
  public:
    TFieldInfo(TnxFieldType type, int32_t units, TnxLocaleDescriptor* locale)
        : FType(type), FUnits(units), FLocale(locale) {}
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }
    TnxFieldType GetType() override { return FType; }
    int32_t GetUnits() override { return FUnits; }
    int32_t GetDecimals() override { return 0; }
    TnxLocaleDescriptor* GetLocale() override { return FLocale; }

  private:
    TnxFieldType FType;
    int32_t FUnits;
    TnxLocaleDescriptor* FLocale;
  };


  bool FIncludeLocation;
  TnxTokenArea FArea;
  std::unique_ptr<TnxLocaleDescriptor> FLocaleDescriptor;
  std::unique_ptr<TFieldInfo> FTokenInfo;
  std::unique_ptr<TFieldInfo> FLocationInfo;
};

}  // namespace nx
