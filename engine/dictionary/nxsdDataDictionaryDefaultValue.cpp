/*
 * Persists the settings that say where and when a field's default applies, and keeps a stored
 * constant's bytes in step with the field that owns it. The base class writes and reads the
 * settings, and the constant adds its own version and raw bytes after them. The constant's
 * recorded layout and its bytes form a pair: ConformToField renews both before the value is read,
 * set or streamed. The remaining kinds hold no data of their own and add just a type check on
 * construction.
 */
#include "nxsdDataDictionaryDefaultValue.h"

#include <cstring>

#include "nxllBdeStrings.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

namespace {

// The block version of the default-value settings and their marker.
constexpr std::string_view kDefaultValueIdent = "BDVD";
constexpr int32_t kDefaultValueVersion = 1;
constexpr int32_t kConstVersion = 1;

}  // namespace

std::string nxUnsupportedFieldTypeText(std::string_view className, TnxFieldType type) {
  return "\"" + std::string(className) + "\" is not supported for field type \"" +
         std::string(nxFieldTypeName(type)) + "\"";
}

// ------------------------------------------------------------- the base

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseDefaultValueDescriptor, TnxDictionaryItem,
                              "TnxBaseDefaultValueDescriptor",
                              &nxDescriptorRegistry(TnxDescriptorFamily::dfDefaultValue))

TnxBaseDefaultValueDescriptor::TnxBaseDefaultValueDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// The pointer starts as null, so a look-up that finds no field descriptor above this one yields
// null, which callers take to mean detached.
TnxFieldDescriptor* TnxBaseDefaultValueDescriptor::GetField() const noexcept {
  TnxFieldDescriptor* field = nullptr;
  TryGetParentOf(field);
  return field;
}

// A detached descriptor or a field whose type is not valid passes. The validity test must come
// before the bit test, since nxFieldTypeBit shifts by the type's value. With nxBlobFieldTypes
// (0x20380000, bits 19, 20, 21 and 29), a type of value 20 gives 0x00100000, which is in the set
// and raises.
void TnxBaseDefaultValueDescriptor::CheckFieldType(TnxFieldTypeSet types) const {
  const TnxFieldDescriptor* field = GetField();
  if (field && nxIsValidFieldType(field->FieldType()) &&
      (types & nxFieldTypeBit(field->FieldType())) != 0)
    RaiseMsg(DBIERR_INVALIDFLDDESC, nxUnsupportedFieldTypeText(ClassName(), field->FieldType()));
}

void TnxBaseDefaultValueDescriptor::SetApplyAt(TnxApplyAtSet value) {
  CheckWritable();
  FApplyAt = value & nxApplyAtBoth;
}

void TnxBaseDefaultValueDescriptor::SetApplyOnInsert(bool value) {
  CheckWritable();
  FApplyOnInsert = value;
}

void TnxBaseDefaultValueDescriptor::SetApplyOnModify(bool value) {
  CheckWritable();
  FApplyOnModify = value;
}

void TnxBaseDefaultValueDescriptor::SetOverwriteNonNull(bool value) {
  CheckWritable();
  FOverwriteNonNull = value;
}

void TnxBaseDefaultValueDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  // Nothing is written in place of the settings here, so any value other than the default would be
  // lost silently; it is refused instead.
  if (targetVersion < nxDictionaryTargetCurrentLayout) {
    // The older layout has no room for the settings: only the defaults
    // can be written.
    if (!FApplyOnInsert || FApplyOnModify || FOverwriteNonNull || FApplyAt != nxApplyAtBoth)
      RaiseCode(DBIERR_SERVERVERSION);
    return;
  }
  writer.WriteIdent(kDefaultValueIdent);
  writer.WriteInteger(kDefaultValueVersion);
  writer.WriteBoolean(FApplyOnInsert);
  writer.WriteBoolean(FApplyOnModify);
  writer.WriteBoolean(FOverwriteNonNull);
  // The set goes out as two booleans, server first; ReadFromReader depends on this order.
  writer.WriteBoolean((FApplyAt & nxApplyAtServer) != 0);
  writer.WriteBoolean((FApplyAt & nxApplyAtClient) != 0);
}

void TnxBaseDefaultValueDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  // The marker is only peeked at, so whatever follows stays for the descendant to read. Without a
  // marker the defaults are assigned explicitly, because this descriptor may already hold other
  // settings.
  if (reader.NextValue() != vaIdent) {
    FApplyAt = nxApplyAtBoth;
    FApplyOnInsert = true;
    FApplyOnModify = false;
    FOverwriteNonNull = false;
    return;
  }
  reader.ReadIdent();
  ReadBlockVersion(reader, kDefaultValueVersion, kDefaultValueVersion);
  FApplyOnInsert = reader.ReadBoolean();
  FApplyOnModify = reader.ReadBoolean();
  FOverwriteNonNull = reader.ReadBoolean();
  // Two statements fix the order of the reads; as operands of one | expression they could be
  // evaluated either way round. Server true and client false give 1.
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  FApplyAt =
      static_cast<TnxApplyAtSet>((server ? nxApplyAtServer : 0) | (client ? nxApplyAtClient : 0));
}

void TnxBaseDefaultValueDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  // The virtual call brings in the class's full set of refused types, which can be wider than the
  // BLOB set its constructor checked.
  CheckFieldType(GetUnsupportedFieldTypes());
}

// The cached engine class takes no part, being a look-up result and not a setting.
bool TnxBaseDefaultValueDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxBaseDefaultValueDescriptor&>(other);
  return FApplyAt == o.FApplyAt && FApplyOnInsert == o.FApplyOnInsert &&
         FApplyOnModify == o.FApplyOnModify && FOverwriteNonNull == o.FOverwriteNonNull;
}

// ------------------------------------------------------------ constants

NX_DEFINE_ITEM_CLASS(TnxConstDefaultValueDescriptor, TnxBaseDefaultValueDescriptor,
                     "TnxConstDefaultValueDescriptor", nullptr)

TnxConstDefaultValueDescriptor::TnxConstDefaultValueDescriptor(TnxDictionaryItem* owner)
    : TnxBaseDefaultValueDescriptor(owner) {
  CheckFieldType(nxBlobFieldTypes);
  // A detached descriptor keeps the default layout and an empty value.
  if (CurrentSpec(FSpec)) FValue.assign(static_cast<size_t>(FSpec.Length), 0);
}

bool TnxConstDefaultValueDescriptor::CurrentSpec(TnxConstFieldSpec& spec) const {
  TnxFieldDescriptor* field = GetField();
  if (!field) return false;
  spec.FieldType = field->FieldType();
  spec.CodePage = static_cast<uint16_t>(field->GetStorageCodePage());
  spec.Units = field->fdUnits();
  spec.Decimals = field->fdDecPl();
  // Field lengths are never negative; a damaged one must not size a buffer.
  spec.Length = field->fdLength() > 0 ? field->fdLength() : 0;
  return true;
}

// Does nothing without a field or when the layout is unchanged. Otherwise, if a field grows from
// 11 to 21 bytes, FValue becomes 21 zero bytes while the 11 old ones move to oldValue, to be read
// with the old layout.
void TnxConstDefaultValueDescriptor::ConformToField(bool convert) {
  TnxConstFieldSpec current;
  if (!CurrentSpec(current) || current == FSpec) return;
  const TnxConstFieldSpec old = FSpec;
  // Allocated before any member changes, so a failed allocation leaves the old value and layout
  // intact.
  TnxDynByteArray oldValue(static_cast<size_t>(current.Length), 0);
  oldValue.swap(FValue);
  // Recorded before the conversion, so a value that cannot be converted raises once; later calls
  // find the layouts equal and return at once.
  FSpec = current;
  if (!convert) return;
  try {
    Variant value;
    const uint8_t none = 0;
    nxNativeToVariant(old.FieldType, old.CodePage, old.Units, old.Decimals,
                      oldValue.empty() ? &none : oldValue.data(), oldValue.size(), value);
    if (!FValue.empty()) GetField()->SetValueToBuffer(FValue.data(), value);
  } catch (...) {
    // The conversion may have written part of the value before it failed.
    std::fill(FValue.begin(), FValue.end(), uint8_t{0});
    RaiseCode(DBIERR_INVALIDFLDXFORM);
  }
}

void TnxConstDefaultValueDescriptor::GetValueAsVariant(Variant& value) {
  // May replace the stored bytes and raise 10002, so even reading the value can change this
  // descriptor.
  ConformToField(true);
  TnxFieldDescriptor* field = GetField();
  if (!field) {
    value = Variant::Null();
    return;
  }
  // A zero-length value still needs an address to be read from.
  uint8_t none = 0;
  field->GetValueFromBuffer(FValue.empty() ? &none : FValue.data(), value);
}

void TnxConstDefaultValueDescriptor::SetValueFromVariant(const Variant& value) {
  CheckWritable();
  // The old value is about to be overwritten, so converting it would be wasted work and could fail
  // needlessly.
  ConformToField(false);
  TnxFieldDescriptor* field = GetField();
  // A detached descriptor or a zero-length field ignores the new value without an error.
  if (!field || FValue.empty()) return;
  field->SetValueToBuffer(FValue.data(), value);
}

void TnxConstDefaultValueDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseDefaultValueDescriptor::WriteToWriter(writer, targetVersion);
  // Writing follows the field's later changes as reading the value would.
  const_cast<TnxConstDefaultValueDescriptor*>(this)->ConformToField(true);
  // No byte count is written: the reader takes the length from its own field, which must therefore
  // have its length before the constant is read.
  writer.WriteInteger(kConstVersion);
  writer.Write(FValue.data(), static_cast<int64_t>(FValue.size()));
}

void TnxConstDefaultValueDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseDefaultValueDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, kConstVersion, kConstVersion);
  // The stream holds the field's length of bytes, as the writer conformed
  // them: the old bytes are replaced, not converted.
  ConformToField(false);
  // Checked before reading, as the length comes from the field and not from the stream.
  if (static_cast<int64_t>(FValue.size()) > reader.BytesLeft()) RaiseCode(nxeIncompatibleStream);
  reader.Read(FValue.data(), static_cast<int64_t>(FValue.size()));
}

// Settles layout properties that became known after the bytes were read. If 8 bytes are held and
// the field's length is 8 but its decimals now differ from the recorded ones, just FSpec changes,
// and a later ConformToField will not convert bytes that are already right. With a different
// length the old layout stays, and the next ConformToField handles the change.
void TnxConstDefaultValueDescriptor::FieldBlockRead() {
  TnxConstFieldSpec current;
  if (CurrentSpec(current) && current.Length == static_cast<int32_t>(FValue.size()))
    FSpec = current;
}

// Compares the bytes as they stand, without conforming either side; the recorded layouts are not
// compared.
bool TnxConstDefaultValueDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseDefaultValueDescriptor::IsEqual(other) &&
         FValue == static_cast<const TnxConstDefaultValueDescriptor&>(other).FValue;
}

// ------------------------------------------------------------ the others

NX_DEFINE_ITEM_CLASS(TnxCurrentDateTimeDefaultValueDescriptor, TnxBaseDefaultValueDescriptor,
                     "TnxCurrentDateTimeDefaultValueDescriptor", nullptr)
NX_DEFINE_ITEM_CLASS(TnxCurrentUserDefaultValueDescriptor, TnxBaseDefaultValueDescriptor,
                     "TnxCurrentUserDefaultValueDescriptor", nullptr)
NX_DEFINE_ITEM_CLASS(TnxAutoGuidDefaultValueDescriptor, TnxBaseDefaultValueDescriptor,
                     "TnxAutoGuidDefaultValueDescriptor", nullptr)
NX_DEFINE_ITEM_CLASS(TnxEmptyDefaultValueDescriptor, TnxBaseDefaultValueDescriptor,
                     "TnxEmptyDefaultValueDescriptor", nullptr)

TnxCurrentDateTimeDefaultValueDescriptor::TnxCurrentDateTimeDefaultValueDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseDefaultValueDescriptor(owner) {
  // Refuses only the BLOB types; the narrower choice of this class is enforced by Validate. A type
  // of value 14 passes here, but its bit is set in 0x7FFC7FFF and validation raises 10001.
  CheckFieldType(nxBlobFieldTypes);
}

TnxCurrentUserDefaultValueDescriptor::TnxCurrentUserDefaultValueDescriptor(TnxDictionaryItem* owner)
    : TnxBaseDefaultValueDescriptor(owner) {
  CheckFieldType(nxBlobFieldTypes);
}

TnxAutoGuidDefaultValueDescriptor::TnxAutoGuidDefaultValueDescriptor(TnxDictionaryItem* owner)
    : TnxBaseDefaultValueDescriptor(owner) {
  // A type of value 26 is accepted here and refused by Validate, whose mask 0x77FFFFFF leaves bit
  // 27 clear.
  CheckFieldType(nxBlobFieldTypes);
}

TnxEmptyDefaultValueDescriptor::TnxEmptyDefaultValueDescriptor(TnxDictionaryItem* owner)
    : TnxBaseDefaultValueDescriptor(owner) {
  // The date, time and interval types get past this check as well and are refused on validation.
  CheckFieldType(nxBlobFieldTypes);
}

}  // namespace nx
