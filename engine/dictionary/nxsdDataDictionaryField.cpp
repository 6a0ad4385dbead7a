/*
 * Builds, edits, streams, validates and compares the descriptor of one table column, and moves
 * that column's value between record bytes and a Variant. Type, units, decimals and the required
 * flag pass through one normalising rule, which also derives the byte length that buffer access
 * and streaming use and that validation recomputes. A field owns up to two optional
 * sub-descriptors, a default value and a set of validations, whose classes come from one registry
 * per family. Changing the name, description or hidden flag, or creating or removing a
 * sub-descriptor, first checks that the descriptor is writable. When a stream is read, the default
 * value arrives before the locale, so it is told at the very end that the block is complete.
 */
#include "nxsdDataDictionaryField.h"

#include <cstring>

#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryStorage.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

namespace {

// The byte-array and string types, whose units are a buffer size.
constexpr bool IsSizedType(TnxFieldType type) noexcept {
  // The units decide the record length: 20 units take 20 bytes as nxtByteArray, 21 as
  // nxtShortString or nxtNullString, and 42 as nxtWideString, the string types adding one
  // terminator or length unit.
  return type == nxtByteArray || type == nxtShortString || type == nxtNullString ||
         type == nxtWideString;
}

// These take a fixed 8 bytes in the record whatever their units, and Validate makes sure that the
// table has a BLOB descriptor for them.
constexpr bool IsBlobType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

const char* BoolText(bool value) noexcept { return value ? "True" : "False"; }

// The default-value class a field gets when none is named.
constexpr std::string_view kConstDefaultValueName = "TnxConstDefaultValueDescriptor";

// Registries are compared by address further down, so nxDescriptorRegistry has to return the same
// object for a family on each call.
TnxDescriptorRegistry& DefaultValueRegistry() {
  return nxDescriptorRegistry(TnxDescriptorFamily::dfDefaultValue);
}

TnxDescriptorRegistry& ValidationsRegistry() {
  return nxDescriptorRegistry(TnxDescriptorFamily::dfValidations);
}

// The class of a family registry's default member, which is registered
// by its own unit.
const TnxItemClass& RegisteredClass(const TnxDictionaryItem& item,
                                    const TnxDescriptorRegistry& registry,
                                    std::string_view name) {
  // The class is looked up by name at run time, so this unit needs no include of the class itself.
  // The dereference at the end relies on RaiseFmt not returning.
  const TnxItemClass* cls = registry.Find(name);
  if (!cls)
    item.RaiseFmt(nxeUnsupportedDescriptor, "%s class is not supported: %s",
                  registry.FamilyText(), std::string(name));
  return *cls;
}

// Two absent sub-descriptors count as equal, one present and one absent as different; only two
// present ones are compared by content.
bool SameOptional(const std::unique_ptr<TnxDictionaryItem>& a,
                  const std::unique_ptr<TnxDictionaryItem>& b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}

}  // namespace

NX_DEFINE_ITEM_CLASS(TnxFieldDescriptor, TnxLocalizedDictionaryItem, "TnxFieldDescriptor",
                     &nxDescriptorRegistry(TnxDescriptorFamily::dfField))

TnxFieldDescriptor::TnxFieldDescriptor(TnxDictionaryItem* owner)
    : TnxLocalizedDictionaryItem(owner) {}

// The sub-descriptors have this field as their owner, so they are released in the body, while the
// field's other members are still alive.
TnxFieldDescriptor::~TnxFieldDescriptor() {
  FValidations.reset();
  FDefaultValue.reset();
}

// Works in two phases because InitField is virtual: called from the constructor, it would not
// reach the override of a derived class given in cls. If InitField raises, the unique_ptr frees
// the half-made field.
std::unique_ptr<TnxFieldDescriptor> TnxFieldDescriptor::Create(
    TnxDictionaryItem* owner, std::string_view name, std::string_view description,
    TnxFieldType fieldType, int32_t units, int32_t decimals, bool required,
    const TnxItemClass* cls) {
  auto field = nxNewItemOf<TnxFieldDescriptor>(cls, owner);
  field->InitField(name, description, fieldType, units, decimals, required);
  return field;
}

void TnxFieldDescriptor::InitField(std::string_view name, std::string_view description,
                                   TnxFieldType fieldType, int32_t units, int32_t decimals,
                                   bool required) {
  // The checks run before the first assignment, so a refused call leaves the members as they were.
  // Zero units pass here for a sized type; Validate is the one that refuses them.
  if (nxCheckIdentifier(name, DBIERR_INVALIDFIELDNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDFIELDNAME);
  // A negative size would make the record buffer shorter than the field's
  // own bytes.
  if (IsSizedType(fieldType) && units < 0) RaiseMsg(DBIERR_INVALIDFLDDESC, "Units must be > 0");
  FName = name;
  FDescription = description;
  FFieldType = fieldType;
  FUnits = units;
  FDecPl = decimals;
  FRequired = required;
  // Must follow the assignments, as it corrects the stored values in place. An nxtShortString
  // given 300 units ends with 255 units and a length of 256; an nxtAutoInc loses its required
  // flag.
  RecalcSize();
}

// FLength is purely a result here, while the other values are both read and corrected. Normalising
// a second time changes nothing, and Validate depends on that.
void TnxFieldDescriptor::RecalcSize() noexcept {
  nxNormalizeFieldSpec(FFieldType, FUnits, FLength, FRequired, FDecPl);
}

void TnxFieldDescriptor::SetName(std::string_view name) {
  CheckWritable();
  if (nxCheckIdentifier(name, DBIERR_INVALIDFIELDNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDFIELDNAME);
  // A field whose owner does not implement InxFieldNames is renamed without a uniqueness check and
  // without a notification.
  auto* fields = dynamic_cast<InxFieldNames*>(GetOwner());
  if (fields && fields->GetFieldIndexByName(name) >= 0)
    RaiseMsg(DBIERR_NAMENOTUNIQUE, nxErrorCodeToText(DBIERR_NAMENOTUNIQUE));
  FName = name;
  // Sent only after FName has changed, so that an owner which reads the names again sees the new
  // one.
  if (fields) fields->FieldRenamed();
}

void TnxFieldDescriptor::SetDescription(std::string_view description) {
  CheckWritable();
  FDescription = description;
}

void TnxFieldDescriptor::SetHidden(bool hidden) {
  CheckWritable();
  FHidden = hidden;
}

TnxDictionaryItem& TnxFieldDescriptor::CreateSubDescriptor(std::unique_ptr<TnxDictionaryItem>& slot,
                                                           const TnxDescriptorRegistry& family,
                                                           std::string_view defaultName,
                                                           const TnxItemClass* cls) {
  CheckWritable();
  const TnxItemClass& c = cls ? *cls : RegisteredClass(*this, family, defaultName);
  // A class passed by the caller may belong to another family, for example a validations class
  // meant for the default-value slot. It is refused before the slot is touched, so the old
  // sub-descriptor survives the error.
  if (c.GetClassRegistry() != &family)
    RaiseFmt(nxeUnsupportedDescriptor, "%s class is not supported: %s", family.FamilyText(),
             std::string(c.ClassName()));
  // The old sub-descriptor goes before the new one is made, so the field never owns two of one
  // family. If NewInstance throws, the slot stays empty.
  slot.reset();
  slot = c.NewInstance(this);
  return *slot;
}

TnxDictionaryItem& TnxFieldDescriptor::CreateDefaultValueDescriptor(const TnxItemClass* cls) {
  return CreateSubDescriptor(FDefaultValue, DefaultValueRegistry(), kConstDefaultValueName, cls);
}

void TnxFieldDescriptor::RemoveDefaultValueDescriptor() {
  CheckWritable();
  FDefaultValue.reset();
}

TnxDictionaryItem& TnxFieldDescriptor::CreateValidationsDescriptor(const TnxItemClass* cls) {
  return CreateSubDescriptor(FValidations, ValidationsRegistry(), "TnxFieldValidationsDescriptor",
                             cls);
}

void TnxFieldDescriptor::RemoveValidationsDescriptor() {
  CheckWritable();
  FValidations.reset();
}

// Neither this method nor SetValueToBuffer adds FOffset: the caller passes the address of the
// field's own bytes, with FLength bytes available there. Only reading accepts a null pointer.
void TnxFieldDescriptor::GetValueFromBuffer(const void* buffer, Variant& value) {
  if (!buffer) {
    value = Variant::Null();
    return;
  }
  nxNativeToVariant(FFieldType, static_cast<uint16_t>(GetStorageCodePage()), FUnits, FDecPl,
                    buffer, static_cast<size_t>(FLength), value);
}

void TnxFieldDescriptor::SetValueToBuffer(void* buffer, const Variant& value) {
  const auto length = static_cast<size_t>(FLength);
  if (nxVarIsNullOrEmpty(value)) {
    std::memset(buffer, 0, length);
    return;
  }
  try {
    nxVariantToNativeLocale(FFieldType, static_cast<uint16_t>(GetStorageCodePage()), length,
                            buffer, value, FDecPl, FUnits);
  } catch (...) {
    // A conversion can fail after writing part of the value, so the bytes are cleared to keep a
    // mixture of old and new data out of the record.
    std::memset(buffer, 0, length);
    throw;
  }
}

bool TnxFieldDescriptor::FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                                               TnxDictionaryItem* origin) {
  const TnxDescriptorRegistry* family = cls.GetClassRegistry();
  // For the two families a field owns, the answer is true even when the slot is empty, and item is
  // then null. Classes of other families are left to the base class.
  if (family == &DefaultValueRegistry()) {
    item = FDefaultValue.get();
    return true;
  }
  if (family == &ValidationsRegistry()) {
    item = FValidations.get();
    return true;
  }
  return TnxLocalizedDictionaryItem::FindRelatedDescriptor(cls, item, origin);
}

void TnxFieldDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  // The version 1 block has no place for a locale or validations, so writing fails instead of
  // dropping them silently.
  if (!current && (OwnLocaleDescriptor() || FValidations)) RaiseCode(DBIERR_SERVERVERSION);
  // The order from here on is the stream format and must match ReadFromReader: offset, length,
  // default value, hidden flag, then in version 3 the locale and the validations. Version 2, which
  // ends after the locale, is still read but not written.
  writer.WriteInteger(current ? 3 : 1);
  writer.WriteInteger(FOffset);
  writer.WriteInteger(FLength);
  WriteOptionalSubDescriptor(writer, FDefaultValue.get(), targetVersion);
  writer.WriteBoolean(FHidden);
  if (current) {
    WriteLocaleBlock(writer, targetVersion);
    WriteOptionalSubDescriptor(writer, FValidations.get(), targetVersion);
  }
}

void TnxFieldDescriptor::ReadFromReader(TnxReader& reader) {
  TnxLocalizedDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 3);
  FOffset = reader.ReadInteger();
  // Needed before the default value is created, because the size check and the constant's buffer
  // both depend on it.
  FLength = reader.ReadInteger();
  // The block replaces what it holds: a copy must not keep the target's
  // own sub-descriptors.
  FDefaultValue.reset();
  if (const TnxItemClass* cls = ReadOptionalClass(reader, DefaultValueRegistry())) {
    // A constant is made with the field's length of bytes, which the stream
    // must hold: a damaged length must not size it first.
    const TnxItemClass* constant = DefaultValueRegistry().Find(kConstDefaultValueName);
    // InheritsFrom also covers classes derived from the constant one. With a length of 1000000 and
    // 50 bytes left in the stream, reading stops here, before anything of that size is allocated.
    if (constant && cls->InheritsFrom(*constant) && FLength > reader.BytesLeft())
      RaiseCode(nxeIncompatibleStream);
    CreateDefaultValueDescriptor(cls).ReadFromReader(reader);
  }
  FHidden = reader.ReadBoolean();
  // A version 1 block carries no locale, so the one the target already has is left alone; the same
  // goes for validations below version 3.
  if (version >= 2) {
    RemoveLocaleDescriptor();
    ReadLocaleBlock(reader);
  }
  if (version >= 3) {
    FValidations.reset();
    if (const TnxItemClass* cls = ReadOptionalClass(reader, ValidationsRegistry()))
      CreateValidationsDescriptor(cls).ReadFromReader(reader);
  }
  // Has to stay the last step, since the locale read above can change the code page of the default
  // value's bytes. The cast gives null, and the call is skipped, when there is no default value or
  // it holds no field bytes.
  if (auto* holder = dynamic_cast<InxFieldBytesHolder*>(FDefaultValue.get()))
    holder->FieldBlockRead();
}

void TnxFieldDescriptor::Validate() {
  TnxLocalizedDictionaryItem::Validate();
  if (nxCheckIdentifier(FName, DBIERR_INVALIDFIELDNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDFIELDNAME);

  // The rule runs on copies, so a wrong stored value is reported and not quietly corrected. An
  // nxtWord16 field stored with 9 units normalises to 5 and raises "Expected 5 found 9".
  int32_t units = FUnits;
  int32_t length = FLength;
  bool required = FRequired;
  int32_t decimals = FDecPl;
  nxNormalizeFieldSpec(FFieldType, units, length, required, decimals);
  if (units != FUnits)
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "fdUnits is wrong for field %d (%s). Expected %d found %d.",
             FNumber, FName, units, FUnits);
  if (decimals != FDecPl)
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "fdDecPl is wrong for field %d (%s). Expected %d found %d.",
             FNumber, FName, decimals, FDecPl);
  if (required != FRequired)
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "fdRequired is wrong for field %d (%s). Expected %s found %s.",
             FNumber, FName, BoolText(required), BoolText(FRequired));
  if (length != FLength)
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "fdLength is wrong for field %d (%s). Expected %d found %d.",
             FNumber, FName, length, FLength);

  if (FDefaultValue) FDefaultValue->Validate();
  if (FValidations) FValidations->Validate();

  // Validation can change the table here: the first auto-increment or BLOB field makes the table
  // create the storage descriptor it lacks, and later fields find it present.
  if (FFieldType == nxtAutoInc || IsBlobType(FFieldType)) {
    InxTableStorageDescriptors* table = nullptr;
    // Climbs the owner chain and stops at the nearest owner that offers table storage. If there is
    // none, nothing is created and no error is raised.
    for (TnxDictionaryItem* p = GetOwner(); p && !table; p = p->GetOwner())
      table = dynamic_cast<InxTableStorageDescriptors*>(p);
    if (table && FFieldType == nxtAutoInc && !table->GetAutoIncDescriptor())
      table->CreateAutoIncDescriptor();
    if (table && IsBlobType(FFieldType) && !table->GetBlobDescriptor())
      table->CreateBlobDescriptor();
  }
  // The comparisons above cannot catch this case: an nxtByteArray of 0 units has length 0 and is
  // already in normal form.
  if (IsSizedType(FFieldType) && FUnits <= 0) RaiseMsg(DBIERR_INVALIDFLDDESC, "Units must be > 0");
}

bool TnxFieldDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  // The static_cast below is valid only if the base comparison has turned away items of another
  // class, so this test must come first.
  if (!TnxLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFieldDescriptor&>(other);
  // Types match by compatibility group, not by identity: an nxtWord32 field with 10 units that is
  // not required can equal an nxtAutoInc field, both being 4 bytes long. The field number is not
  // compared here.
  return FName == o.FName && FDescription == o.FDescription &&
         nxFieldTypesCompatible(FFieldType, o.FFieldType) && FUnits == o.FUnits &&
         FDecPl == o.FDecPl && FOffset == o.FOffset && FLength == o.FLength &&
         FRequired == o.FRequired && SameOptional(FDefaultValue, o.FDefaultValue) &&
         SameOptional(FValidations, o.FValidations) && FHidden == o.FHidden;
}

}  // namespace nx
