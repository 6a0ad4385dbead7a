// Field types and field descriptors: the length rule that sizes every
// field in the engine, the compatibility of field types, and the
// descriptor of one column with its stream block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Variant.h"
#include "nxllMemoryManager.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdTypes.h"

namespace nx {

// ----------------------------------------------------------- length rule

// Corrects Units and Decimals into their legal ranges for the type and sets
// Length, the field's bytes in the record; clears Required for nxtAutoInc
// and nxtRecRev. A type value above nxtFmtBCD leaves all four untouched.
// The single source of every field length in the engine.
constexpr void nxNormalizeFieldSpec(TnxFieldType type, int32_t& units, int32_t& length,
                                    bool& required, int32_t& decimals) noexcept {
  if (type == nxtAutoInc || type == nxtRecRev) required = false;
  // The integer types keep a display size within their digits.
  auto digits = [&](int32_t maxDigits, int32_t bytes) {
    if (units <= 0 || units > maxDigits) units = maxDigits;
    decimals = 0;
    length = bytes;
  };
  auto fixed = [&](int32_t bytes) {
    units = 0;
    decimals = 0;
    length = bytes;
  };
  // Currency and BCD: scale 0..4 (else 4), precision up to 16 + scale.
  auto scaled = [&] {
    if (decimals < 0 || decimals > 4) decimals = 4;
    if (units <= 0 || units > 16 + decimals) units = 16 + decimals;
    if (units <= decimals) units = decimals + 1;
    length = 8;
  };
  // A positive decimals of a string type is its fixed width.
  auto stringWidth = [&] {
    if (decimals > 0) decimals = units;
  };
  // A length past the 32-bit range stops at its end: no record holds it.
  auto sized = [&](int64_t bytes) {
    length = bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
  };
  switch (type) {
    case nxtBoolean: fixed(1); break;
    case nxtChar: fixed(1); units = 1; break;
    case nxtWideChar: fixed(2); units = 1; break;
    case nxtByte: digits(3, 1); break;
    case nxtWord16: digits(5, 2); break;
    case nxtWord32: digits(10, 4); break;
    case nxtInt8: digits(3, 1); break;
    case nxtInt16: digits(5, 2); break;
    case nxtInt32: digits(10, 4); break;
    case nxtInt64: digits(20, 8); break;
    case nxtAutoInc: fixed(4); units = 10; break;
    case nxtSingle: length = 4; break;
    case nxtDouble: length = 8; break;
    case nxtExtended: length = 10; break;
    case nxtCurrency: scaled(); break;
    case nxtDate: fixed(4); break;
    case nxtTime: fixed(4); break;
    case nxtDateTime: fixed(8); break;
    case nxtInterval: fixed(8); break;
    case nxtBlob:
    case nxtBlobMemo:
    case nxtBlobGraphic:
    case nxtBlobWideMemo: fixed(8); break;
    case nxtByteArray:
      decimals = 0;
      length = units;
      break;
    case nxtShortString:
      if (units >= 256) units = 255;
      stringWidth();
      length = units + 1;
      break;
    case nxtNullString:
      stringWidth();
      sized(int64_t(units) + 1);
      break;
    case nxtWideString:
      stringWidth();
      sized((int64_t(units) + 1) * 2);
      break;
    case nxtRecRev: fixed(4); units = 10; break;
    case nxtGuid: fixed(16); break;
    case nxtBCD: scaled(); break;
    case nxtFmtBCD:
      if (decimals < 0) decimals = 0;
      if (decimals > 63) decimals = 63;
      if (units <= decimals) units = decimals + 1;
      else if (units > 64) units = 64;
      length = (units + 1) / 2 + 2;
      break;
  }
}

// Whether two types hold the same kind of value: equal, or both in one of
// {Word32, AutoInc, RecRev}, {Currency, BCD, FmtBCD}, {DateTime, Interval},
// {the four BLOB types}.
using TnxFieldTypeCompatibility =
    std::array<std::array<bool, nxFieldTypeCount>, nxFieldTypeCount>;
inline constexpr TnxFieldTypeCompatibility nxFieldTypeCompatibility = [] {
  constexpr int kGroupCount = 4;
  // Group of each type; -1 for a type compatible only with itself.
  std::array<int, nxFieldTypeCount> group{};
  group.fill(-1);
  const TnxFieldType groups[kGroupCount][4] = {
      {nxtWord32, nxtAutoInc, nxtRecRev, nxtRecRev},
      {nxtCurrency, nxtBCD, nxtFmtBCD, nxtFmtBCD},
      {nxtDateTime, nxtInterval, nxtInterval, nxtInterval},
      {nxtBlob, nxtBlobMemo, nxtBlobGraphic, nxtBlobWideMemo}};
  for (int g = 0; g < kGroupCount; ++g)
    for (TnxFieldType t : groups[g]) group[t] = g;
  TnxFieldTypeCompatibility table{};
  for (int a = 0; a < nxFieldTypeCount; ++a)
    for (int b = 0; b < nxFieldTypeCount; ++b)
      table[a][b] = a == b || (group[a] >= 0 && group[a] == group[b]);
  return table;
}();

constexpr bool nxFieldTypesCompatible(TnxFieldType a, TnxFieldType b) noexcept {
  if (!nxIsValidFieldType(a) || !nxIsValidFieldType(b)) return a == b;
  return nxFieldTypeCompatibility[a][b];
}

// ------------------------------------------------------------ field info

// A field's type information as filters, CHECK statements and key engines
// read it. Reference counting does nothing on a field descriptor: the
// descriptor belongs to its fields descriptor.
class InxFieldInfo : public virtual IInterface {
public:
  virtual TnxFieldType GetType() = 0;
  virtual int32_t GetUnits() = 0;
  virtual int32_t GetDecimals() = 0;
  // The effective locale descriptor; nothing without one.
  virtual TnxLocaleDescriptor* GetLocale() = 0;

protected:
  ~InxFieldInfo() override = default;
};

// What a fields descriptor answers its fields about names.
class InxFieldNames {
public:
  // Without regard to case; -1 when none.
  virtual int32_t GetFieldIndexByName(std::string_view name) = 0;
  // A field of the list took another name.
  virtual void FieldRenamed() {}

protected:
  ~InxFieldNames() = default;
};

// A sub-descriptor of a field that holds bytes in the field's record
// format. The field block carries it before the field's own locale, so the
// code page of the bytes it read is known only when the block is done.
class InxFieldBytesHolder {
public:
  // The bytes just read are in the field's current layout.
  virtual void FieldBlockRead() = 0;

protected:
  ~InxFieldBytesHolder() = default;
};

// --------------------------------------------------------------- the field

class TnxFieldDescriptor : public TnxLocalizedDictionaryItem, public InxFieldInfo {
  NX_DICTIONARY_ITEM_CLASS(TnxFieldDescriptor, EnxFieldDescriptorException)

public:
  explicit TnxFieldDescriptor(TnxDictionaryItem* owner);
  ~TnxFieldDescriptor() override;

  // The creating operation of the family: the item under Owner, the name
  // checked (10038), the values stored and normalised. A negative units
  // value for the byte-array and string types raises 10001.
  static std::unique_ptr<TnxFieldDescriptor> Create(TnxDictionaryItem* owner,
                                                    std::string_view name,
                                                    std::string_view description,
                                                    TnxFieldType fieldType, int32_t units,
                                                    int32_t decimals, bool required,
                                                    const TnxItemClass* cls = nullptr);
  static void NormalizeFieldSpec(TnxFieldType fieldType, int32_t& units, int32_t& length,
                                 bool& required, int32_t& decimals) noexcept {
    nxNormalizeFieldSpec(fieldType, units, length, required, decimals);
  }

  const std::string& Name() const noexcept { return FName; }
  int32_t FieldNumber() const noexcept { return FNumber; }
  const std::string& Description() const noexcept { return FDescription; }
  TnxFieldType FieldType() const noexcept { return FFieldType; }
  int32_t fdUnits() const noexcept { return FUnits; }
  int32_t fdDecPl() const noexcept { return FDecPl; }
  int32_t fdOffset() const noexcept { return FOffset; }
  int32_t fdLength() const noexcept { return FLength; }
  bool fdRequired() const noexcept { return FRequired; }
  bool Hidden() const noexcept { return FHidden; }
  TnxDictionaryItem* DefaultValueDescriptor() const noexcept { return FDefaultValue.get(); }
  TnxDictionaryItem* ValidationsDescriptor() const noexcept { return FValidations.get(); }

  // 10038 for a name that is not an identifier, 10009 when the fields
  // descriptor has a field of that name (this one included).
  void SetName(std::string_view name);
  void SetDescription(std::string_view description);
  void SetHidden(bool hidden);
  // Kept by the fields descriptor.
  void SetFieldNumber(int32_t number) noexcept { FNumber = number; }
  void SetOffset(int32_t offset) noexcept { FOffset = offset; }
  // Normalises the stored type, units, length, required flag and decimals.
  void RecalcSize() noexcept;

  // Without Cls the registered TnxConstDefaultValueDescriptor.
  TnxDictionaryItem& CreateDefaultValueDescriptor(const TnxItemClass* cls = nullptr);
  void RemoveDefaultValueDescriptor();
  // Without Cls the registered TnxFieldValidationsDescriptor.
  TnxDictionaryItem& CreateValidationsDescriptor(const TnxItemClass* cls = nullptr);
  void RemoveValidationsDescriptor();

  // The field's value in a record (Null without one).
  void GetValueFromBuffer(const void* buffer, Variant& value);
  // Null or Empty zero the field's bytes; a failed conversion zeroes them
  // too and propagates.
  void SetValueToBuffer(void* buffer, const Variant& value);

  // InxFieldInfo
  TnxFieldType GetType() override { return FFieldType; }
  int32_t GetUnits() override { return FUnits; }
  int32_t GetDecimals() override { return FDecPl; }
  TnxLocaleDescriptor* GetLocale() override { return GetLocaleDescriptor(); }

  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create.
  virtual void InitField(std::string_view name, std::string_view description,
                         TnxFieldType fieldType, int32_t units, int32_t decimals, bool required);

private:
  // Replaces Slot with a new member of Family (DefaultName without Cls).
  TnxDictionaryItem& CreateSubDescriptor(std::unique_ptr<TnxDictionaryItem>& slot,
                                         const TnxDescriptorRegistry& family,
                                         std::string_view defaultName, const TnxItemClass* cls);

  std::string FName;
  int32_t FNumber = 0;
  std::string FDescription;
  TnxFieldType FFieldType = nxtBoolean;
  int32_t FUnits = 0;
  int32_t FDecPl = 0;
  int32_t FOffset = 0;
  int32_t FLength = 0;
  std::unique_ptr<TnxDictionaryItem> FDefaultValue;
  std::unique_ptr<TnxDictionaryItem> FValidations;
  bool FRequired = false;
  bool FHidden = false;
};

}  // namespace nx
