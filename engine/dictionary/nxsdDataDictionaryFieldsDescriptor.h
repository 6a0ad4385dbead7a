// The fields descriptor: a table's ordered field descriptors and the
// authority on the record image, the byte array in which one row travels
// through the whole engine. It fixes where each field's bytes lie, how long
// a record is and where the null flags are, and reads and writes single
// fields of a record buffer.
//
// Record image of n fields with lengths l0 .. l(n-1):
//   0 .. L-1          the fields, packed in order; L = l0 + ... + l(n-1)
//   L .. A-1          zero padding; A = L rounded up to 4 (A = L in a
//                     version-1 dictionary)
//   A .. A+4*w-1      null flags, w = (n + 31) div 32 little-endian 32-bit
//                     words; bit i set = field i is null
// The record length is (L rounded up to 4) + 4*w for every version.
//
// Record buffers come from files and callers at any address: fields and
// flags are reached byte-wise (memcpy), never through typed pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryItem.h"
#include "nxsdFieldsSource.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

// ------------------------------------------------------- record geometry

// The dictionary version that keeps the null flags right after the fields.
inline constexpr int32_t nxDictionaryVersionUnaligned = 1;
// The version of a new dictionary.
inline constexpr int32_t nxDictionaryVersionCurrent = 3;

constexpr int64_t nxRoundUpTo4(int64_t value) noexcept { return (value + 3) & ~int64_t(3); }
// Bytes of the null flags of FieldCount fields: whole 32-bit words.
constexpr int64_t nxNullFlagsBytes(int32_t fieldCount) noexcept {
  return fieldCount > 0 ? 4 * ((int64_t(fieldCount) + 31) / 32) : 0;
}
// The aligned record length (the offset of the null flags) for a logical
// record length in a dictionary of the given version.
constexpr int64_t nxAlignedRecordLength(int64_t logical, int32_t dictionaryVersion) noexcept {
  return dictionaryVersion == nxDictionaryVersionUnaligned ? logical : nxRoundUpTo4(logical);
}
constexpr int64_t nxRecordLength(int64_t logical, int32_t fieldCount) noexcept {
  return nxRoundUpTo4(logical) + nxNullFlagsBytes(fieldCount);
}
// The longest record image the engine describes; the storage engines
// refuse far shorter ones (a record must fit a block).
inline constexpr int64_t nxMaxRecordLength = 0x7FFFFFF0;

// What the fields descriptor asks of the data dictionary above it.
class InxDictionaryVersion {
public:
  // 1, 2 or 3.
  virtual int32_t GetDictionaryVersion() const = 0;

protected:
  ~InxDictionaryVersion() = default;
};

// ------------------------------------------------------ fields descriptor

class TnxFieldsDescriptor : public TnxDictionaryItem,
                            public InxFieldsSource,
                            public InxFieldNames {
  NX_DICTIONARY_ITEM_CLASS(TnxFieldsDescriptor, EnxFieldsDescriptorException)

public:
  explicit TnxFieldsDescriptor(TnxDictionaryItem* owner);
  ~TnxFieldsDescriptor() override;
  // The creating operation of the family (TnxFieldsDescriptor without Cls).
  static std::unique_ptr<TnxFieldsDescriptor> Create(TnxDictionaryItem* owner,
                                                     const TnxItemClass* cls = nullptr);

  // The descriptor belongs to its table: interface references do not count.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

  // --- fields

  // Frees the record validations and all fields. With Notify, listeners
  // hear phase 1 for every field from the last to the first before, and
  // phase 0 for every former number from the last to the first after.
  virtual void Clear(bool notify);
  // Appends a field created through Cls (TnxFieldDescriptor without one).
  // 10038 for a name that is not an identifier, 10009 "Duplicated field
  // name: %s" for a name present without regard to case, 8712 without a
  // data dictionary above, 10003 when the record would grow too long.
  TnxFieldDescriptor& AddField(std::string_view name, std::string_view description,
                               TnxFieldType fieldType, int32_t units, int32_t decimals,
                               bool required, const TnxItemClass* cls = nullptr);
  // An index out of range does nothing; a listener may refuse (15502).
  void RemoveField(int32_t index);
  // Packs the offsets again, normalising every field's size.
  void RecalcOffsets();
  // A = L rounded up to 4, when a version-1 dictionary is raised.
  void AlignRecordLength();

  int32_t FieldCount() override { return static_cast<int32_t>(FFields.size()); }
  int32_t GetFieldCount() const noexcept { return static_cast<int32_t>(FFields.size()); }
  // 9999 "Index out of bounds: %d".
  // Inline: rows read their fields through it many times each.
  TnxFieldDescriptor& Field(int32_t index) const {
    if (static_cast<uint32_t>(index) >= FFields.size()) [[unlikely]]
      RaiseIndexOutOfBounds(index);
    return *FFields[static_cast<size_t>(index)];
  }
  // Without regard to case; -1 when none.
  int32_t GetFieldIndexByName(std::string_view name) override;
  void FieldRenamed() override { RebuildNameIndex(); }
  int32_t IndexOfField(std::string_view name) const noexcept;
  // Clears List, then every name with its field descriptor as object.
  void GetFieldNames(TStringList& list) const;
  bool FindAutoIncField(int32_t& index) const noexcept;
  bool FindRecRevField(int32_t& index) const noexcept;
  // Without a list: whether any BLOB field exists. With one: the list is
  // cleared and filled with every BLOB field index; answers whether any.
  bool CollectBlobFields(std::vector<int32_t>* list) const;
  // Equal field counts, and field by field equal lengths and compatible
  // types; List (cleared first) receives the BLOB field indexes passed on
  // the way. Two descriptors without fields are not compatible.
  bool IsLayoutCompatible(const TnxFieldsDescriptor& other, std::vector<int32_t>* list) const;

  // --- record validations

  TnxDictionaryItem* ValidationsDescriptor() const noexcept { return FValidations.get(); }
  // Without Cls the registered TnxFieldsValidationsDescriptor.
  TnxDictionaryItem& CreateValidationsDescriptor(const TnxItemClass* cls = nullptr);
  void RemoveValidationsDescriptor();

  void NotifyFieldListeners(int32_t phase, int32_t oldNumber, int32_t newNumber);

  // --- record geometry

  int32_t GetLogicalRecordLength() const noexcept { return FLogicalRecordLength; }
  int32_t GetAlignedRecordLength() const noexcept { return FAlignedRecordLength; }
  // L and A as a stream holds them: L must be what the fields add up to
  // and every field must lie inside it, A must be L or L rounded up to 4,
  // and the record must not grow too long; 15498 otherwise.
  void SetRecordLengths(int32_t logical, int32_t aligned);
  int32_t GetNullFlagsOffset() const noexcept { return FAlignedRecordLength; }
  // The cached value while the cache is active.
  int32_t GetRecordLength() const noexcept;

  // --- record buffer routines (range-checked ones raise 9999 "Index out
  // of bounds: %d")

  // Zeroes the record and marks every field null.
  void InitRecord(void* record) const noexcept;
  // True without a record.
  bool IsFieldNull(int32_t index, const void* record) const;
  // No checks. Inline: readers test it once per field read.
  bool TestNullFlag(int32_t index, const void* record) const noexcept {
    const auto* flags = static_cast<const uint8_t*>(record) + FAlignedRecordLength;
    return (flags[static_cast<uint32_t>(index) >> 3] >> (index & 7)) & 1;
  }
  // The value of a 32-bit integer or 8-bit text field in Record (Index
  // checked) as nxNativeToVariant reads it, Null when its flag is set;
  // false, Value untouched, for every other kind. Inline: a client reads
  // every field of every row through a cursor.
  bool ReadPlainValue(int32_t index, const void* record, Variant& value) const {
    TnxFieldDescriptor& field = Field(index);
    const TnxFieldType type = field.FieldType();
    const uint8_t* data = static_cast<const uint8_t*>(record) + field.fdOffset();
    if (type == nxtInt32 && field.fdLength() >= 4) {
      if (TestNullFlag(index, record))
        value.SetNull();
      else
        value.SetInteger(nxLoadUnaligned<int32_t>(data));
      return true;
    }
    if (type != nxtNullString) return false;
    if (TestNullFlag(index, record))
      value.SetNull();
    else
      ReadTextValue(field, data, value);
    return true;
  }
  // Null zeroes the field's bytes; not null leaves them as they are.
  void SetFieldNull(int32_t index, void* record, bool isNull) const;
  // SetFieldNull(False) without checks, for writers that checked Index.
  void ClearNullFlag(int32_t index, void* record) const noexcept {
    auto* flags = static_cast<uint8_t*>(record) + FAlignedRecordLength;
    flags[static_cast<uint32_t>(index) >> 3] &= static_cast<uint8_t>(~(1u << (index & 7)));
  }
  // Copies fdLength bytes from Source and clears the flag; without Source
  // the field becomes null.
  void WriteFieldData(int32_t index, void* record, const void* source) const;
  // Copies fdLength bytes to Dest when the field is not null.
  void ReadFieldData(int32_t index, const void* record, void* dest, bool& isNull) const;
  // False for an index out of range (outputs untouched). Otherwise type and
  // length are set; True with the field's address when it is not null.
  bool GetFieldDataPointer(int32_t index, void* record, uint8_t*& data, uint16_t& length,
                           TnxFieldType& fieldType) const;
  // Nothing without a record or for a null field; no range check.
  uint8_t* GetFieldDataAddress(int32_t index, void* record) const noexcept;
  const uint8_t* GetFieldDataAddress(int32_t index, const void* record) const noexcept;
  void GetFieldValue(const void* record, int32_t index, Variant& value) override;
  // Null or Empty make the field null; any other value is converted into
  // the field's bytes.
  void SetFieldValue(void* record, int32_t index, const Variant& value);
  void SetFieldValueByName(void* record, std::string_view name, const Variant& value);

  // --- InxFieldsSource

  bool GetFieldDataInfo(int32_t fieldIndex, const void* record, uint16_t& fieldType,
                        uint16_t& units, bool& isNull, const uint8_t*& data) override;
  bool CanReadBlobs() override { return false; }
  InxFieldInfo* GetFieldInterface(int32_t fieldIndex) override;
  TnxObject* GetCursor() override { return nullptr; }
  int32_t GetDataOffset() override { return 0; }

  // --- stream

  // One field as the fields block lists it: class name, name, description,
  // type name, units, decimals, required, then the field's block. The
  // older dictionary layout lists its fields the same way.
  void WriteFieldEntry(TnxWriter& writer, int32_t index, int32_t targetVersion) const;
  // Creates the field from its entry, appends it with the next number and
  // lets it read its block. An unknown type name raises 15498; a stored
  // length other than the type's raises 15498.
  TnxFieldDescriptor& ReadFieldEntry(TnxReader& reader);

  TnxNumberListeners* GetNumberListeners() noexcept override { return &FListeners; }
  void BeginCache() override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void CheckIndex(int32_t index) const;
  [[noreturn]] void RaiseIndexOutOfBounds(int32_t index) const;
  // ReadPlainValue's text, out of line with the code page's look-up: the
  // readers that inline ReadPlainValue then keep no register across a call.
  static void ReadTextValue(TnxFieldDescriptor& field, const uint8_t* data, Variant& value);
  // The first field of the type.
  bool FindFieldOfType(TnxFieldType fieldType, int32_t& index) const noexcept;
  // The owning dictionary's version; 8712 without a dictionary when
  // Required, else the current version.
  int32_t DictionaryVersion(bool required) const;
  void SetLengths(int64_t logical, int32_t dictionaryVersion);
  void FreeFields() noexcept;
  // The name index follows every change of the list, so that a look-up
  // (also by readers sharing the descriptor) never writes.
  void IndexFieldName(int32_t index);
  void RebuildNameIndex() noexcept;

  std::unique_ptr<TnxDictionaryItem> FValidations;
  int32_t FLogicalRecordLength = 0;
  int32_t FAlignedRecordLength = 0;
  int32_t FCachedRecordLength = 0;
  TnxNumberListeners FListeners{TnxNumberKind::nkField};
  std::vector<std::unique_ptr<TnxFieldDescriptor>> FFields;
  // Field numbers by name with ASCII letters folded, the first of equal
  // names; unused (empty) when it could not be kept.
  std::unordered_map<std::string, int32_t> FNameIndex;
  bool FNameIndexed = true;
};

// What items that hold a field by its number share (key fields, field
// sources): the field found in the fields descriptor above them, and the
// number rule. Negative numbers name no field of the list.
class TnxFieldBoundDescriptor {
public:
  int32_t FieldNumber() const noexcept { return FFieldNumber; }

protected:
  ~TnxFieldBoundDescriptor() = default;
  // The fields descriptor reachable from Item; nothing when none.
  static TnxFieldsDescriptor* FindFieldsOf(TnxDictionaryItem& item);
  // The field at the number there; nothing when there is none.
  TnxFieldDescriptor* FindFieldOf(TnxDictionaryItem& item) const;
  // Phase 1: the removal of the field is refused with 15502 and Refusal,
  // filled with the field's name. Phase 0: the number follows the change.
  void ApplyFieldNumberChange(TnxDictionaryItem& item, std::string_view refusal, int32_t phase,
                              int32_t oldNumber, int32_t newNumber);

  int32_t FFieldNumber = 0;
};

}  // namespace nx
