/*
 * Describes the rules a dictionary can attach to its fields and records (bounds, no change, an SQL
 * condition) and the named lists that own them. A list checks name and class, creates the
 * validation with itself as owner, and streams it as class name, name and block. On reading, the
 * validation is added to its list before its block is read, because a min/max rule finds its
 * field, and so the length of its bounds, through its owners. Each class level writes its base's
 * part first and then its own, and the reading methods follow the same order.
 */
#include "nxsdDataDictionaryValidation.h"

#include <algorithm>

#include "Classes.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"

namespace nx {

namespace {

// Each class level puts its own version ahead of its own values, so one level's layout can change
// without touching the others. A change in what a level writes needs a new number here and a
// reader that accepts both.
constexpr int32_t kValidationVersion = 1;
constexpr int32_t kMinMaxVersion = 1;
constexpr int32_t kNoChangeVersion = 1;
constexpr int32_t kSqlCheckVersion = 1;
constexpr int32_t kValidationsVersion = 1;

bool IsIdentifier(std::string_view name) {
  return nxCheckIdentifier(name, DBIERR_INVALIDNAME, false, true) == 0;
}

// Lookup and the duplicate test both compare through this, so AddValidation and Validate agree on
// what counts as the same name.
bool SameNames(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

// An absent bound equals only an absent bound.
bool SameBounds(const std::optional<TnxDynByteArray>& a, const std::optional<TnxDynByteArray>& b) {
  // An unset minimum therefore differs from a minimum whose bytes are all zero.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Only a presence flag and the raw bytes are written, with no length; ReadBound has to be given
// the length.
void WriteBound(TnxWriter& writer, const std::optional<TnxDynByteArray>& bound) {
  writer.WriteBoolean(bound.has_value());
  if (bound) writer.Write(bound->data(), static_cast<int64_t>(bound->size()));
}

TnxDescriptorRegistry& ValidationRegistry() {
  return nxDescriptorRegistry(TnxDescriptorFamily::dfValidation);
}

}  // namespace

// --------------------------------------------------------- one validation

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseFieldValidationDescriptor, TnxDictionaryItem,
                              "TnxBaseFieldValidationDescriptor", &ValidationRegistry())

TnxBaseFieldValidationDescriptor::TnxBaseFieldValidationDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// The name is checked before anything is built, so a bad one creates no object. The exception is
// thrown directly because this is a static function with no item to raise from.
std::unique_ptr<TnxBaseFieldValidationDescriptor> TnxBaseFieldValidationDescriptor::Create(
    TnxDictionaryItem* owner, std::string_view name, const TnxItemClass& cls) {
  if (!IsIdentifier(name))
    throw EnxBaseFieldValidationDescriptorException::CreateByCode(DBIERR_INVALIDNAME);
  auto validation = nxNewItemOf<TnxBaseFieldValidationDescriptor>(&cls, owner);
  validation->InitValidation(name);
  return validation;
}

void TnxBaseFieldValidationDescriptor::InitValidation(std::string_view name) {
  FName = name;
  // A new validation applies at the server until SetApplyAt or a stream says otherwise.
  FApplyAt = nxApplyAtServer;
}

void TnxBaseFieldValidationDescriptor::SetApplyAt(TnxApplyAtSet value) {
  CheckWritable();
  // Bits outside server and client are dropped without an error.
  FApplyAt = value & nxApplyAtBoth;
}

TnxFieldDescriptor* TnxBaseFieldValidationDescriptor::GetField() const noexcept {
  TnxFieldDescriptor* field = nullptr;
  // The result stays null when no field is found among the owners, as for a rule that belongs to a
  // whole record; callers must test for it.
  TryGetParentOf(field);
  return field;
}

// Each field type is one bit in the unsupported set, and a set bit for this field's type raises.
// Without a field, or with a type that is not valid, there is nothing to test and the check
// passes.
void TnxBaseFieldValidationDescriptor::CheckFieldType() const {
  const TnxFieldDescriptor* field = GetField();
  if (field && nxIsValidFieldType(field->FieldType()) &&
      (GetUnsupportedFieldTypes() & nxFieldTypeBit(field->FieldType())) != 0)
    RaiseMsg(DBIERR_INVALIDFLDDESC, nxUnsupportedFieldTypeText(ClassName(), field->FieldType()));
}

void TnxBaseFieldValidationDescriptor::WriteToWriter(TnxWriter& writer,
                                                     int32_t targetVersion) const {
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  RefuseOlderTarget(targetVersion);
  const TnxApplyAtSet applyAt = GetApplyAt();
  writer.WriteInteger(kValidationVersion);
  // The set is stored as two booleans, server first, so the stream does not depend on the bit
  // values of the flags.
  writer.WriteBoolean((applyAt & nxApplyAtServer) != 0);
  writer.WriteBoolean((applyAt & nxApplyAtClient) != 0);
}

void TnxBaseFieldValidationDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, kValidationVersion, kValidationVersion);
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  FApplyAt =
      static_cast<TnxApplyAtSet>((server ? nxApplyAtServer : 0) | (client ? nxApplyAtClient : 0));
}

void TnxBaseFieldValidationDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (!IsIdentifier(FName)) RaiseCode(DBIERR_INVALIDNAME);
}

bool TnxBaseFieldValidationDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  // This cast is valid only if the base comparison has already refused an item of another class,
  // so that call must stay first.
  const auto& o = static_cast<const TnxBaseFieldValidationDescriptor&>(other);
  if (GetApplyAt() != o.GetApplyAt()) return false;
  // Two absent key fields match, but an absent one does not match a present one, even if the
  // present one has default settings.
  if (!FKeyField || !o.FKeyField) return !FKeyField && !o.FKeyField;
  return FKeyField->IsEqual(*o.FKeyField);
}

// Replaces any key field already there. A reference returned earlier is dead after this call or
// after ReadKeyField, since both release the old object.
TnxKeyFieldDescriptor& TnxBaseFieldValidationDescriptor::CreateKeyField(const TnxItemClass* cls) {
  CheckWritable();
  FKeyField.reset();
  FKeyField = TnxKeyFieldDescriptor::Create(this, nxOwningFieldNumber, cls);
  return *FKeyField;
}

// The base WriteToWriter does not call this. Descendants that store a key field call it after
// their own values and must call ReadKeyField at the same place.
void TnxBaseFieldValidationDescriptor::WriteKeyField(TnxWriter& writer,
                                                     int32_t targetVersion) const {
  WriteOptionalSubDescriptor(writer, FKeyField.get(), targetVersion);
}

void TnxBaseFieldValidationDescriptor::ReadKeyField(TnxReader& reader) {
  // Released before the class is read, so a stream without a key field leaves none behind.
  FKeyField.reset();
  const TnxItemClass* cls =
      ReadOptionalClass(reader, nxDescriptorRegistry(TnxDescriptorFamily::dfKeyField));
  if (!cls) return;
  FKeyField = TnxKeyFieldDescriptor::Create(this, nxOwningFieldNumber, cls);
  FKeyField->ReadFromReader(reader);
}

// Shared by the single-field rules. A missing key field is created with the default class, so
// validating can change the descriptor, and CreateKeyField then requires it to be writable.
void TnxBaseFieldValidationDescriptor::ValidateFieldAndKeyField() {
  CheckFieldType();
  if (!FKeyField) CreateKeyField(nullptr);
  FKeyField->Validate();
}

// Common base of the rules that are not tied to a single field. TnxFieldsValidationsDescriptor
// accepts only descendants of this class.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseFieldsValidationDescriptor, TnxBaseFieldValidationDescriptor,
                              "TnxBaseFieldsValidationDescriptor", nullptr)

TnxBaseFieldsValidationDescriptor::TnxBaseFieldsValidationDescriptor(TnxDictionaryItem* owner)
    : TnxBaseFieldValidationDescriptor(owner) {}

// ---------------------------------------------------------------- min/max

NX_DEFINE_ITEM_CLASS(TnxMinMaxValidationDescriptor, TnxBaseFieldValidationDescriptor,
                     "TnxMinMaxValidationDescriptor", nullptr)

TnxMinMaxValidationDescriptor::TnxMinMaxValidationDescriptor(TnxDictionaryItem* owner)
    : TnxBaseFieldValidationDescriptor(owner) {}

size_t TnxMinMaxValidationDescriptor::FieldLength() const {
  TnxDictionaryItem& field = GetParentOfClass(TnxFieldDescriptor::ClassInfo());
  const int32_t length = static_cast<TnxFieldDescriptor&>(field).fdLength();
  // The sign is tested before the conversion, because a negative length cast to size_t would
  // become an enormous size.
  return length > 0 ? static_cast<size_t>(length) : 0;
}

// Under a field, the bytes are cut or padded with zeros at the end: for a field of length 4, one
// byte 5 is stored as 5, 0, 0, 0, and six bytes keep their first four. Without a field they are
// kept as given.
void TnxMinMaxValidationDescriptor::SetBound(std::optional<TnxDynByteArray>& bound,
                                             const TnxDynByteArray& bytes) {
  CheckWritable();
  TnxDynByteArray value = bytes;
  if (GetField()) value.resize(FieldLength(), 0);
  bound = std::move(value);
}

void TnxMinMaxValidationDescriptor::SetBoundValue(std::optional<TnxDynByteArray>& bound,
                                                  const Variant& value) {
  CheckWritable();
  // A null or empty value removes the bound instead of storing a zero.
  if (VarIsNullOrEmpty(value)) {
    bound.reset();
    return;
  }
  TnxDynByteArray bytes(FieldLength(), 0);
  // The field does the conversion into its own storage form. For a field of length 0 it is
  // skipped, and the bound is then present but empty.
  if (!bytes.empty()) GetField()->SetValueToBuffer(bytes.data(), value);
  bound = std::move(bytes);
}

void TnxMinMaxValidationDescriptor::GetBoundValue(const std::optional<TnxDynByteArray>& bound,
                                                  Variant& value) const {
  const size_t length = FieldLength();
  if (!bound) {
    value = Variant::Null();
    return;
  }
  // Read at the field's length, whatever the bound held.
  TnxDynByteArray bytes = *bound;
  // Works on a copy, so reading never alters the stored bound. At least one byte is kept so that
  // data() points at real storage even for a field of length 0.
  bytes.resize(std::max<size_t>(length, 1), 0);
  GetField()->GetValueFromBuffer(bytes.data(), value);
}

void TnxMinMaxValidationDescriptor::SetMinimum(const TnxDynByteArray& bytes) {
  SetBound(FMinimum, bytes);
}
void TnxMinMaxValidationDescriptor::SetMaximum(const TnxDynByteArray& bytes) {
  SetBound(FMaximum, bytes);
}
void TnxMinMaxValidationDescriptor::ClearMinimum() {
  CheckWritable();
  FMinimum.reset();
}
void TnxMinMaxValidationDescriptor::ClearMaximum() {
  CheckWritable();
  FMaximum.reset();
}
void TnxMinMaxValidationDescriptor::GetMinimumValue(Variant& value) const {
  GetBoundValue(FMinimum, value);
}
void TnxMinMaxValidationDescriptor::GetMaximumValue(Variant& value) const {
  GetBoundValue(FMaximum, value);
}
void TnxMinMaxValidationDescriptor::SetMinimumValue(const Variant& value) {
  SetBoundValue(FMinimum, value);
}
void TnxMinMaxValidationDescriptor::SetMaximumValue(const Variant& value) {
  SetBoundValue(FMaximum, value);
}

// Brings bounds set before a change of field length back into line. This only cuts or pads bytes
// and converts no values: when a field grows from 2 to 4 bytes, 1, 0 becomes 1, 0, 0, 0. Absent
// bounds stay absent.
void TnxMinMaxValidationDescriptor::ConformBoundsToField() {
  if (!GetField()) return;
  const size_t length = FieldLength();
  if (FMinimum) FMinimum->resize(length, 0);
  if (FMaximum) FMaximum->resize(length, 0);
}

void TnxMinMaxValidationDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseFieldValidationDescriptor::WriteToWriter(writer, targetVersion);
  // The reader takes the field's length for each bound: a bound of another
  // length would put every value after it out of step.
  const_cast<TnxMinMaxValidationDescriptor*>(this)->ConformBoundsToField();
  writer.WriteInteger(kMinMaxVersion);
  WriteBound(writer, FMinimum);
  WriteBound(writer, FMaximum);
  WriteKeyField(writer, targetVersion);
}

// An absent bound takes only its flag from the stream. For a present one, the caller's length must
// equal the length in force when it was written.
void TnxMinMaxValidationDescriptor::ReadBound(TnxReader& reader,
                                              std::optional<TnxDynByteArray>& bound,
                                              size_t length) {
  bound.reset();
  if (!reader.ReadBoolean()) return;
  // Tested before the buffer is allocated, so a damaged stream or a wrong field length raises
  // instead of asking for more bytes than remain.
  if (static_cast<int64_t>(length) > reader.BytesLeft()) RaiseCode(nxeIncompatibleStream);
  TnxDynByteArray bytes(length, 0);
  reader.Read(bytes.data(), static_cast<int64_t>(length));
  bound = std::move(bytes);
}

void TnxMinMaxValidationDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseFieldValidationDescriptor::ReadFromReader(reader);
  // The owning field must already have its final length here. With 4 instead of 8, the maximum's
  // flag would be read from the middle of the minimum.
  const size_t length = FieldLength();
  ReadBlockVersion(reader, kMinMaxVersion, kMinMaxVersion);
  ReadBound(reader, FMinimum, length);
  ReadBound(reader, FMaximum, length);
  ReadKeyField(reader);
}

void TnxMinMaxValidationDescriptor::Validate() {
  TnxBaseFieldValidationDescriptor::Validate();
  ValidateFieldAndKeyField();
}

bool TnxMinMaxValidationDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseFieldValidationDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxMinMaxValidationDescriptor&>(other);
  // Bounds are compared as raw bytes, not as field values; the key fields were already compared by
  // the base.
  return SameBounds(FMinimum, o.FMinimum) && SameBounds(FMaximum, o.FMaximum);
}

// -------------------------------------------------------------- no change

NX_DEFINE_ITEM_CLASS(TnxNoChangeValidationDescriptor, TnxBaseFieldValidationDescriptor,
                     "TnxNoChangeValidationDescriptor", nullptr)

TnxNoChangeValidationDescriptor::TnxNoChangeValidationDescriptor(TnxDictionaryItem* owner)
    : TnxBaseFieldValidationDescriptor(owner) {}

// The rule has no values of its own, so its part of the block is just a version and the key field.
void TnxNoChangeValidationDescriptor::WriteToWriter(TnxWriter& writer,
                                                    int32_t targetVersion) const {
  TnxBaseFieldValidationDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(kNoChangeVersion);
  WriteKeyField(writer, targetVersion);
}

void TnxNoChangeValidationDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseFieldValidationDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, kNoChangeVersion, kNoChangeVersion);
  ReadKeyField(reader);
}

void TnxNoChangeValidationDescriptor::Validate() {
  TnxBaseFieldValidationDescriptor::Validate();
  ValidateFieldAndKeyField();
}

// -------------------------------------------------------------- SQL check

NX_DEFINE_ITEM_CLASS(TnxSqlCheckValidationDescriptor, TnxBaseFieldsValidationDescriptor,
                     "TnxSqlCheckValidationDescriptor", nullptr)

TnxSqlCheckValidationDescriptor::TnxSqlCheckValidationDescriptor(TnxDictionaryItem* owner)
    : TnxBaseFieldsValidationDescriptor(owner) {}

void TnxSqlCheckValidationDescriptor::SetApplyAt(TnxApplyAtSet value) {
  CheckWritable();
  // This rule can only be set to run at the server: asking for both leaves server, and asking for
  // client alone leaves an empty set.
  FApplyAt = value & nxApplyAtServer;
}

void TnxSqlCheckValidationDescriptor::SetConstraint(std::u16string_view constraint) {
  CheckWritable();
  FConstraint = constraint;
}

void TnxSqlCheckValidationDescriptor::SetErrorMessage(std::string_view message) {
  CheckWritable();
  FErrorMessage = message;
}

void TnxSqlCheckValidationDescriptor::WriteToWriter(TnxWriter& writer,
                                                    int32_t targetVersion) const {
  TnxBaseFieldsValidationDescriptor::WriteToWriter(writer, targetVersion);
  // Version, constraint, then message. Unlike the single-field rules, no key field follows, and
  // the reader expects none.
  writer.WriteInteger(kSqlCheckVersion);
  writer.WriteRawWideString(FConstraint);
  nxWriteRawString(writer, FErrorMessage);
}

void TnxSqlCheckValidationDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseFieldsValidationDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, kSqlCheckVersion, kSqlCheckVersion);
  FConstraint = reader.ReadWideString();
  FErrorMessage = reader.ReadString();
}

bool TnxSqlCheckValidationDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseFieldsValidationDescriptor::IsEqual(other) &&
         FConstraint == static_cast<const TnxSqlCheckValidationDescriptor&>(other).FConstraint;
}

// ------------------------------------------------------------------ lists

NX_DEFINE_ITEM_CLASS(TnxFieldValidationsDescriptor, TnxDictionaryItem,
                     "TnxFieldValidationsDescriptor",
                     &nxDescriptorRegistry(TnxDescriptorFamily::dfValidations))

TnxFieldValidationsDescriptor::TnxFieldValidationsDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// Clearing here destroys the validations while the list that owns them is still a complete object,
// not during the later destruction of members.
TnxFieldValidationsDescriptor::~TnxFieldValidationsDescriptor() { FValidations.clear(); }

// Descendants override this to narrow what the list accepts; AddValidation applies the answer to
// each class it is given.
const TnxItemClass& TnxFieldValidationsDescriptor::GetValidationClass() const noexcept {
  return TnxBaseFieldValidationDescriptor::ClassInfo();
}

TnxBaseFieldValidationDescriptor& TnxFieldValidationsDescriptor::AddValidation(
    std::string_view name, const TnxItemClass* cls) {
  CheckWritable();
  if (!IsIdentifier(name)) RaiseCode(DBIERR_INVALIDNAME);
  // Names are unique within one list only; the same name may appear in another field's list.
  if (IndexOfValidation(name) >= 0)
    RaiseFmt(DBIERR_NAMENOTUNIQUE, "Duplicated validation descriptor name: %s", std::string(name));
  const TnxItemClass& required = GetValidationClass();
  const TnxItemClass& c = cls ? *cls : required;
  // TnxSqlCheckValidationDescriptor passes in both kinds of list because it descends from both
  // bases, while TnxMinMaxValidationDescriptor is refused by TnxFieldsValidationsDescriptor.
  if (!c.InheritsFrom(required))
    RaiseFmt(DBIERR_INVALIDPARAM, "%s.AddValidation: aClass must be of type %s but is of type %s",
             ClassName(), std::string(required.ClassName()), std::string(c.ClassName()));
  FValidations.push_back(TnxBaseFieldValidationDescriptor::Create(this, name, c));
  // The list holds pointers, so this reference stays valid when more validations are added, until
  // this one is removed or the list is cleared.
  return *FValidations.back();
}

// An index out of range is ignored. Removal destroys the validation and moves those after it down
// by one, so indexes held by callers go stale.
void TnxFieldValidationsDescriptor::RemoveValidation(int32_t index) {
  CheckWritable();
  if (index < 0 || index >= ValidationCount()) return;
  FValidations.erase(FValidations.begin() + index);
}

int32_t TnxFieldValidationsDescriptor::IndexOfValidation(std::string_view name) const noexcept {
  for (size_t i = 0; i < FValidations.size(); ++i)
    if (SameNames(FValidations[i]->Name(), name)) return static_cast<int32_t>(i);
  return -1;
}

void TnxFieldValidationsDescriptor::ClearValidations() {
  CheckWritable();
  FValidations.clear();
}

void TnxFieldValidationsDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  RefuseOlderTarget(targetVersion);
  writer.WriteInteger(kValidationsVersion);
  writer.WriteInteger(ValidationCount());
  for (const auto& validation : FValidations) {
    // Class name and name precede the block because the reader needs both to create the object
    // that will read it.
    nxWriteRawString(writer, validation->ClassName());
    nxWriteRawString(writer, validation->Name());
    validation->WriteToWriter(writer, targetVersion);
  }
}

void TnxFieldValidationsDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, kValidationsVersion, kValidationsVersion);
  const int32_t count = ReadCount(reader);
  // The block holds the list, not additions to it.
  FValidations.clear();
  for (int32_t i = 0; i < count; ++i) {
    const TnxItemClass& cls = ReadClass(reader, ValidationRegistry());
    const std::string name = reader.ReadString();
    // Going through AddValidation puts stored entries under the same checks as new ones, so a
    // duplicate name or unsuitable class in the stream raises. The list must be writable for this.
    AddValidation(name, &cls).ReadFromReader(reader);
  }
}

void TnxFieldValidationsDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  // Compares each pair once: for three entries, 1 with 0, then 2 with 0 and 2 with 1. Names are
  // settled before any single validation is checked.
  for (size_t i = 0; i < FValidations.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameNames(FValidations[i]->Name(), FValidations[j]->Name()))
        RaiseFmt(DBIERR_NAMENOTUNIQUE, "Duplicated validation descriptor name: %s",
                 FValidations[i]->Name());
  for (const auto& validation : FValidations) validation->Validate();
}

bool TnxFieldValidationsDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFieldValidationsDescriptor&>(other);
  if (FValidations.size() != o.FValidations.size()) return false;
  // Compared position by position, so two lists with the same rules in a different order are not
  // equal.
  for (size_t i = 0; i < FValidations.size(); ++i)
    if (!FValidations[i]->IsEqual(*o.FValidations[i])) return false;
  return true;
}

NX_DEFINE_ITEM_CLASS(TnxFieldsValidationsDescriptor, TnxFieldValidationsDescriptor,
                     "TnxFieldsValidationsDescriptor", nullptr)

TnxFieldsValidationsDescriptor::TnxFieldsValidationsDescriptor(TnxDictionaryItem* owner)
    : TnxFieldValidationsDescriptor(owner) {}

// Also limits what can be read from a stream, since ReadFromReader adds its entries through
// AddValidation.
const TnxItemClass& TnxFieldsValidationsDescriptor::GetValidationClass() const noexcept {
  return TnxBaseFieldsValidationDescriptor::ClassInfo();
}

}  // namespace nx
