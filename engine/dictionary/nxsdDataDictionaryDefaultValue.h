// Default-value descriptors: how the engine fills a field when a record is
// inserted or modified (a stored constant, the current date and time, the
// current user name, a new GUID or an empty value), and where and when it
// does so. The descriptors only hold and persist the settings; the
// default-value engines apply them.
//
// A default-value descriptor is owned by its field descriptor and is made
// complete by its constructor (the field creates it through the class's
// factory alone), so every constructor here finishes its own part.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Variant.h"
#include "nxllClasses.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryField.h"

namespace nx {

// ------------------------------------------------------------ apply places

// Where a default value or a validation is applied: a set of places in one
// byte, bit n standing for place n (0 the server cursor, 1 the client
// dataset).
using TnxApplyAtSet = uint8_t;
inline constexpr TnxApplyAtSet nxApplyAtServer = 1;
inline constexpr TnxApplyAtSet nxApplyAtClient = 2;
inline constexpr TnxApplyAtSet nxApplyAtBoth = nxApplyAtServer | nxApplyAtClient;
inline constexpr int32_t nxApplyPlaceServer = 0;
inline constexpr int32_t nxApplyPlaceClient = 1;

// Whether the set holds the place; a place outside 0..7 never applies.
constexpr bool nxApplyAtContains(TnxApplyAtSet set, int32_t place) noexcept {
  return place >= 0 && place <= 7 && ((set >> place) & 1) != 0;
}

// Field types as a 32-bit set: bit n stands for the type of value n.
using TnxFieldTypeSet = uint32_t;
constexpr TnxFieldTypeSet nxFieldTypeBit(TnxFieldType type) noexcept {
  return TnxFieldTypeSet{1} << static_cast<uint32_t>(type);
}
// The four BLOB types.
inline constexpr TnxFieldTypeSet nxBlobFieldTypes = 0x20380000;
static_assert(nxBlobFieldTypes ==
              (nxFieldTypeBit(nxtBlob) | nxFieldTypeBit(nxtBlobMemo) |
               nxFieldTypeBit(nxtBlobGraphic) | nxFieldTypeBit(nxtBlobWideMemo)));

// "\"<class>\" is not supported for field type \"<type>\"": the text of
// 10001 when a descriptor does not accept its field's type.
std::string nxUnsupportedFieldTypeText(std::string_view className, TnxFieldType type);

// ------------------------------------------------------------- the base

class TnxBaseDefaultValueDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseDefaultValueDescriptor, EnxBaseDefaultValueDescriptorException)

public:
  // Applied at the server and the client, on insert only, never over a
  // value that is not null. A field of a BLOB type refuses every default
  // (10001).
  explicit TnxBaseDefaultValueDescriptor(TnxDictionaryItem* owner);

  // The refused field types.
  virtual TnxFieldTypeSet GetUnsupportedFieldTypes() const noexcept { return nxBlobFieldTypes; }

  TnxApplyAtSet ApplyAt() const noexcept { return FApplyAt; }
  bool ApplyOnInsert() const noexcept { return FApplyOnInsert; }
  bool ApplyOnModify() const noexcept { return FApplyOnModify; }
  bool OverwriteNonNull() const noexcept { return FOverwriteNonNull; }
  // Whether the default applies at Place (0 server, 1 client).
  bool AppliesAt(int32_t place) const noexcept { return nxApplyAtContains(FApplyAt, place); }
  // Each requires a writable dictionary. Only the two known flags are kept.
  void SetApplyAt(TnxApplyAtSet value);
  void SetApplyOnInsert(bool value);
  void SetApplyOnModify(bool value);
  void SetOverwriteNonNull(bool value);

  // The owning field descriptor; nothing for a detached descriptor.
  TnxFieldDescriptor* GetField() const noexcept;

  // The engine class the default-value engines found for this descriptor,
  // kept for the descriptor's lifetime so that the look-up runs once.
  // Atomic: a shared dictionary's cursors look it up from many threads.
  const TnxClass* CachedEngineClass() const noexcept {
    return FEngineClass.load(std::memory_order_acquire);
  }
  void SetCachedEngineClass(const TnxClass* cls) const noexcept {
    FEngineClass.store(cls, std::memory_order_release);
  }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // 10001 when the owning field's type is refused.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Raises 10001 when the owning field's type is refused; Types is the set
  // checked. Called at the end of every class's constructor, so that the
  // exception is of the class being created.
  void CheckFieldType(TnxFieldTypeSet types) const;

private:
  TnxApplyAtSet FApplyAt = nxApplyAtBoth;
  bool FApplyOnInsert = true;
  bool FApplyOnModify = false;
  bool FOverwriteNonNull = false;
  mutable std::atomic<const TnxClass*> FEngineClass{nullptr};
};

// ------------------------------------------------------------ constants

// The field layout a constant's bytes were made for.
struct TnxConstFieldSpec {
  TnxFieldType FieldType = nxtBoolean;
  uint16_t CodePage = 0;
  int32_t Units = 0;
  int32_t Decimals = 0;
  int32_t Length = 0;

  friend bool operator==(const TnxConstFieldSpec&, const TnxConstFieldSpec&) = default;
};

// A stored constant in the field's record format. The constant follows
// later changes of its field's type or size lazily: reading its value or
// writing it to a stream converts the old bytes, setting a new value
// discards them.
class TnxConstDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor,
                                       public InxFieldBytesHolder {
  NX_DICTIONARY_ITEM_CLASS(TnxConstDefaultValueDescriptor, EnxConstDefaultValueDescriptorException)

public:
  // Records the field's current layout; the value is that many
  // zero bytes.
  explicit TnxConstDefaultValueDescriptor(TnxDictionaryItem* owner);

  // When the field's type, storage code page, units, decimals or length
  // differ from the recorded ones, the value becomes zero bytes of the
  // field's length and the field's layout is recorded. With Convert
  // the old value is first read with the old layout and written
  // into the new bytes; a failure there raises 10002 (the layout is
  // updated all the same and the value stays zero).
  void ConformToField(bool convert);
  // The value, conformed with conversion; Null for a detached descriptor.
  void GetValueAsVariant(Variant& value);
  // Requires a writable dictionary. Conforms without conversion, then
  // writes the value through the field (Null and Empty give zero bytes); a
  // failed conversion leaves zero bytes and propagates.
  void SetValueFromVariant(const Variant& value);

  // The bytes as they stand (not conformed).
  const TnxDynByteArray& Value() const noexcept { return FValue; }
  const TnxConstFieldSpec& Spec() const noexcept { return FSpec; }

  // Writes the value conformed with conversion (10002 when that fails).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  // Reads the field's length of bytes (15498 when the stream holds fewer).
  void ReadFromReader(TnxReader& reader) override;
  bool IsEqual(const TnxDictionaryItem& other) const override;
  // InxFieldBytesHolder: the bytes read were written for the field as its
  // whole block describes it, so its layout is taken unconverted.
  void FieldBlockRead() override;

private:
  // The owning field's current layout; false without a field.
  bool CurrentSpec(TnxConstFieldSpec& spec) const;

  TnxConstFieldSpec FSpec;
  TnxDynByteArray FValue;
};

// ------------------------------------------------------------ the others

// The current date and time: nxtDate, nxtTime and nxtDateTime fields.
class TnxCurrentDateTimeDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxCurrentDateTimeDefaultValueDescriptor,
                           EnxCurrentDateTimeDefaultValueDescriptorException)

public:
  explicit TnxCurrentDateTimeDefaultValueDescriptor(TnxDictionaryItem* owner);
  TnxFieldTypeSet GetUnsupportedFieldTypes() const noexcept override { return 0x7FFC7FFF; }
};

// The session's user name: nxtShortString, nxtNullString and nxtWideString
// fields.
class TnxCurrentUserDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxCurrentUserDefaultValueDescriptor,
                           EnxCurrentUserDefaultValueDescriptorException)

public:
  explicit TnxCurrentUserDefaultValueDescriptor(TnxDictionaryItem* owner);
  TnxFieldTypeSet GetUnsupportedFieldTypes() const noexcept override { return 0x7C7FFFFF; }
};

// A new GUID: nxtGuid fields.
class TnxAutoGuidDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxAutoGuidDefaultValueDescriptor,
                           EnxAutoGuidDefaultValueDescriptorException)

public:
  explicit TnxAutoGuidDefaultValueDescriptor(TnxDictionaryItem* owner);
  TnxFieldTypeSet GetUnsupportedFieldTypes() const noexcept override { return 0x77FFFFFF; }
};

// An empty value (zero bytes): every type but the date and time types, the
// interval and the four BLOB types.
class TnxEmptyDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxEmptyDefaultValueDescriptor, EnxEmptyDefaultValueDescriptorException)

public:
  explicit TnxEmptyDefaultValueDescriptor(TnxDictionaryItem* owner);
  // The wide memo is a BLOB like the other three.
  TnxFieldTypeSet GetUnsupportedFieldTypes() const noexcept override {
    return 0x003F8000 | nxFieldTypeBit(nxtBlobWideMemo);
  }
};

}  // namespace nx
