/*
 * Describes the indexes of a table in a data dictionary as a tree: an indices list owns indexes,
 * an index owns one key descriptor, and a composite key owns key fields that name table fields by
 * number. Streaming, validation and comparison walk down this tree, each level handling its base
 * class part before its own. Readers take values in exactly the order the writers put them, and
 * class names stored ahead of the items let the right classes be built first. Field and file
 * numbers are kept in step through listeners, registered on creation and dropped on destruction.
 * Setters check that the dictionary is writable, and a composite key stores its length while
 * caching is active.
 */
#include "nxsdDataDictionaryIndices.h"

#include <algorithm>
#include <cstring>

#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdFilterDescriptorBase.h"

namespace nx {

namespace {

bool IndicesSameName(std::string_view a, std::string_view b) {
  // Asked by name at every run of a statement: most names differ in length,
  // and the one asked for is mostly spelt as it is stored.
  if (a.size() != b.size()) return false;
  // The byte compare is a short cut: names of equal length that differ in some byte go on to
  // CompareOrdinal. Two empty names compare zero bytes and so count as the same.
  return std::memcmp(a.data(), b.data(), a.size()) == 0 ||
         TStringList::CompareOrdinal(a, b, false) == 0;
}

TnxDescriptorRegistry& IndicesRegistry(TnxDescriptorFamily family) { return nxDescriptorRegistry(family); }

// The largest length an int32_t result can carry, held in 64 bits so that wider sums can be
// compared with it before they are narrowed.
constexpr int64_t kMaxKeyLength = INT32_MAX;

// Narrows by clamping instead of wrapping: -5 becomes 0 and 3000000000 becomes 2147483647, so a
// length that is too large never turns negative.
int32_t Saturated(int64_t value) noexcept {
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, kMaxKeyLength));
}

}  // namespace

// ---------------------------------------------------------------- key fields

NX_DEFINE_ITEM_CLASS(TnxKeyFieldDescriptor, TnxLocalizedDictionaryItem, "TnxKeyFieldDescriptor",
                     &IndicesRegistry(TnxDescriptorFamily::dfKeyField))

TnxKeyFieldDescriptor::TnxKeyFieldDescriptor(TnxDictionaryItem* owner)
    : TnxLocalizedDictionaryItem(owner) {}

// The listener must go before the object does, or a later field change would call into freed
// memory. This also runs for key fields that never registered.
TnxKeyFieldDescriptor::~TnxKeyFieldDescriptor() { UnregisterFieldListener(); }

// The object is built from class and owner alone, so the field number and the listener are set up
// in a second step, InitKeyField. A key field made without that step has no listener.
std::unique_ptr<TnxKeyFieldDescriptor> TnxKeyFieldDescriptor::Create(TnxDictionaryItem* owner,
                                                                     int32_t fieldNumber,
                                                                     const TnxItemClass* cls) {
  auto keyField = nxNewItemOf<TnxKeyFieldDescriptor>(cls, owner);
  keyField->InitKeyField(fieldNumber);
  return keyField;
}

// A key field with nxOwningFieldNumber finds its field through its owner and not by number, so it
// has no number to adjust when fields move and registers no listener.
void TnxKeyFieldDescriptor::InitKeyField(int32_t fieldNumber) {
  FFieldNumber = fieldNumber;
  FAscending = true;
  if (fieldNumber != nxOwningFieldNumber) RegisterFieldListener();
}

void TnxKeyFieldDescriptor::SetDescription(std::string_view description) {
  CheckWritable();
  FDescription = description;
}

void TnxKeyFieldDescriptor::SetKeyFieldEngine(std::string_view name) {
  CheckWritable();
  FKeyFieldEngine = name;
}

void TnxKeyFieldDescriptor::SetAscending(bool ascending) {
  CheckWritable();
  FAscending = ascending;
}

// The value is stored unchecked and weighed in GetKeyLengthBytes: it can shorten a byte array and
// lengthen an 8-bit string key. Zero or a negative value has no effect there.
void TnxKeyFieldDescriptor::SetOverrideLengthBytes(int32_t bytes) {
  CheckWritable();
  FOverrideLengthBytes = bytes;
}

// Counts for the string types alone, and just when it is above zero and below the field's own
// units; otherwise the full field length is used.
void TnxKeyFieldDescriptor::SetOverrideLengthChars(int32_t chars) {
  CheckWritable();
  FOverrideLengthChars = chars;
}

void TnxKeyFieldDescriptor::SetNullBehaviour(TnxNullBehaviour behaviour) {
  CheckWritable();
  FNullBehaviour = behaviour;
}

// Resolves the field anew on each call, so the answer follows later changes to the table. The
// result is null when no field is found, and callers here test for that.
TnxFieldDescriptor* TnxKeyFieldDescriptor::GetFieldDescriptor() {
  if (FFieldNumber == nxOwningFieldNumber) {
    TnxFieldDescriptor* field = nullptr;
    return FindRelated(field) ? field : nullptr;
  }
  return FindFieldOf(*this);
}

// Gives a length for the three string types and 0 for other types or a field that is not found.
// With a field of 50 units, an override of 20 gives 20, while 0 or 60 gives 50.
int32_t TnxKeyFieldDescriptor::GetKeyLengthChars() {
  const TnxFieldDescriptor* field = GetFieldDescriptor();
  if (!field) return 0;
  switch (field->FieldType()) {
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
      if (FOverrideLengthChars > 0 && FOverrideLengthChars < field->fdUnits())
        return FOverrideLengthChars;
      return field->fdUnits();
    default:
      return 0;
  }
}

// Starts from the field's full length and lets the overrides change it. A byte array of 16 with a
// byte override of 8 gives 8; an override of 20 there leaves 16. A field that is not found adds
// nothing to the key.
int32_t TnxKeyFieldDescriptor::GetKeyLengthBytes() {
  const TnxFieldDescriptor* field = GetFieldDescriptor();
  if (!field) return 0;
  int32_t bytes = field->fdLength();
  switch (field->FieldType()) {
    case nxtByteArray:
      if (FOverrideLengthBytes > 0 && FOverrideLengthBytes < bytes) bytes = FOverrideLengthBytes;
      break;
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
      if (FOverrideLengthChars > 0 && FOverrideLengthChars < field->fdUnits()) {
        // One unit is added to the characters, and wide strings take two bytes a unit: a character
        // override of 20 gives 21 bytes for the 8-bit types and 42 for nxtWideString. A byte
        // override of 30 would then raise the 21 to 30.
        bytes = FOverrideLengthChars + 1;
        if (field->FieldType() == nxtWideString) bytes *= 2;
      }
      // Room for keys longer than the text (the 8-bit types only).
      if (field->FieldType() != nxtWideString && FOverrideLengthBytes > bytes)
        bytes = FOverrideLengthBytes;
      break;
    default:
      break;
  }
  return bytes;
}

// Tests the number against the table passed in, which need not be the one this key field belongs
// to. A table without a fields descriptor gives false instead of an error.
bool TnxKeyFieldDescriptor::IsValidForTable(TnxDictionaryItem& table) {
  const TnxFieldsDescriptor* fields = FindFieldsOf(table);
  return fields && FFieldNumber >= 0 && FFieldNumber < fields->GetFieldCount();
}

// nbFilterNull settles the answer before the field is looked at. Otherwise a field that is not
// found counts as one that may be null, the cautious answer for a caller that relies on there
// being no nulls.
bool TnxKeyFieldDescriptor::MayBeNull() {
  if (FNullBehaviour == nbFilterNull) return false;
  const TnxFieldDescriptor* field = GetFieldDescriptor();
  return !field || !field->fdRequired();
}

// The field's locale comes ahead of the owner's, so a key field without a locale of its own
// follows the field it indexes. The base class is asked just when there is no field.
TnxLocaleDescriptor* TnxKeyFieldDescriptor::GetInheritedLocaleDescriptor() {
  if (TnxFieldDescriptor* field = GetFieldDescriptor()) return field->GetLocaleDescriptor();
  return TnxLocalizedDictionaryItem::GetInheritedLocaleDescriptor();
}

// Called through the listener registered in InitKeyField. The shared helper does the work; what is
// particular to this class is the text for a field that an index still needs.
void TnxKeyFieldDescriptor::FieldNumberChanged(int32_t phase, int32_t oldNumber,
                                               int32_t newNumber) {
  ApplyFieldNumberChange(*this,
                         "Cannot remove field %s because it is still referenced by an index",
                         phase, oldNumber, newNumber);
}

void TnxKeyFieldDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  // The older layout has no place for length overrides, nor for an own locale unless
  // KeepsLocaleInOlderBlock says otherwise. The test comes before the first write, so a refusal
  // leaves nothing of this item in the writer.
  if (!current && ((OwnLocaleDescriptor() && !KeepsLocaleInOlderBlock()) ||
                   FOverrideLengthBytes > 0 || FOverrideLengthChars > 0))
    RaiseCode(DBIERR_SERVERVERSION);
  TnxLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(current ? 2 : 1);
  nxWriteRawString(writer, FDescription);
  nxWriteRawString(writer, FKeyFieldEngine);
  writer.WriteBoolean(FAscending);
  if (current) {
    WriteLocaleBlock(writer, targetVersion);
    writer.WriteInteger(FOverrideLengthBytes);
    writer.WriteInteger(FOverrideLengthChars);
    // Stored by name, not by number, so the stream does not depend on the enum's values. The name
    // table must stay in the order of the enum, because reading turns a position in it back into a
    // value.
    nxWriteRawString(writer, nxNullBehaviourNames[FNullBehaviour]);
  }
}

void TnxKeyFieldDescriptor::ReadFromReader(TnxReader& reader) {
  TnxLocalizedDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  FDescription = reader.ReadString();
  FKeyFieldEngine = reader.ReadString();
  FAscending = reader.ReadBoolean();
  // A version 1 block ends here. Reading on would consume values of whatever follows, so the
  // locale, the overrides and the null behaviour are left as they were.
  if (version < 2) return;
  // Drops an own locale from before the read, so that it cannot survive when the block brings
  // none.
  RemoveLocaleDescriptor();
  ReadLocaleBlock(reader);
  FOverrideLengthBytes = reader.ReadInteger();
  FOverrideLengthChars = reader.ReadInteger();
  const std::string name = reader.ReadString();
  const auto it = std::find_if(nxNullBehaviourNames.begin(), nxNullBehaviourNames.end(),
                               [&](std::string_view n) { return IndicesSameName(n, name); });
  // An unknown name stops the read instead of falling back to a default, which would silently
  // change how the key treats nulls.
  if (it == nxNullBehaviourNames.end()) RaiseCode(nxeIncompatibleStream);
  FNullBehaviour = static_cast<TnxNullBehaviour>(it - nxNullBehaviourNames.begin());
}

// With 5 fields the numbers 0 to 4 pass. When no fields descriptor can be reached there is nothing
// to test against and the number is accepted, but a key field that relies on its owner must find
// its field.
void TnxKeyFieldDescriptor::Validate() {
  TnxLocalizedDictionaryItem::Validate();
  bool valid = true;
  if (FFieldNumber == nxOwningFieldNumber) {
    valid = GetFieldDescriptor() != nullptr;
  } else if (const TnxFieldsDescriptor* fields = FindFieldsOf(*this)) {
    valid = FFieldNumber >= 0 && FFieldNumber < fields->GetFieldCount();
  }
  if (!valid) RaiseFmt(DBIERR_INVALIDDESCNUM, "Invalid field number: %d", FFieldNumber);
}

// The engine name is compared with IndicesSameName, the description byte for byte. The base
// comparison has to come first, since the cast below needs the other item to be a key field too.
bool TnxKeyFieldDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxKeyFieldDescriptor&>(other);
  return FFieldNumber == o.FFieldNumber && FDescription == o.FDescription &&
         IndicesSameName(FKeyFieldEngine, o.FKeyFieldEngine) && FAscending == o.FAscending &&
         FOverrideLengthBytes == o.FOverrideLengthBytes &&
         FOverrideLengthChars == o.FOverrideLengthChars && FNullBehaviour == o.FNullBehaviour;
}

// ---------------------------------------------------------- text key fields

NX_DEFINE_ITEM_CLASS(TnxTextKeyFieldDescriptor, TnxKeyFieldDescriptor,
                     "TnxTextKeyFieldDescriptor", nullptr)

TnxTextKeyFieldDescriptor::TnxTextKeyFieldDescriptor(TnxDictionaryItem* owner)
    : TnxKeyFieldDescriptor(owner) {}

void TnxTextKeyFieldDescriptor::SetIgnoreCase(bool ignoreCase) {
  CheckWritable();
  FIgnoreCase = ignoreCase;
}

// The ignore-case flag has its own version number behind the base part, so it is written in the
// same form for older and current targets.
void TnxTextKeyFieldDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxKeyFieldDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteBoolean(FIgnoreCase);
}

void TnxTextKeyFieldDescriptor::ReadFromReader(TnxReader& reader) {
  TnxKeyFieldDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FIgnoreCase = reader.ReadBoolean();
}

bool TnxTextKeyFieldDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxKeyFieldDescriptor::IsEqual(other) &&
         FIgnoreCase == static_cast<const TnxTextKeyFieldDescriptor&>(other).FIgnoreCase;
}

NX_DEFINE_ITEM_CLASS(TnxExtTextKeyFieldDescriptor, TnxTextKeyFieldDescriptor,
                     "TnxExtTextKeyFieldDescriptor", nullptr)

TnxExtTextKeyFieldDescriptor::TnxExtTextKeyFieldDescriptor(TnxDictionaryItem* owner)
    : TnxTextKeyFieldDescriptor(owner) {}

// Writes the locale in one of two forms: a full locale block as version 2 for the current layout,
// or an id with five flags as version 1 for older targets.
void TnxExtTextKeyFieldDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  const TnxLocaleDescriptor* locale = OwnLocaleDescriptor();
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  // The older form has no slot for a storage code page, so a locale that overrides it is refused
  // before the base part is written.
  if (!current && locale && locale->OverrideStorageCodePage() != 0)
    RaiseCode(DBIERR_SERVERVERSION);
  TnxTextKeyFieldDescriptor::WriteToWriter(writer, targetVersion);
  if (current) {
    writer.WriteInteger(2);
    WriteLocaleBlock(writer, targetVersion);
    return;
  }
  writer.WriteInteger(1);
  // Without a locale the id is 0 and the five flags are false. They are still written, so the
  // older block has the same number of values either way and the reader need not branch before it
  // has consumed them.
  writer.WriteInteger(locale ? static_cast<int32_t>(locale->GetLocale()) : 0);
  writer.WriteBoolean(locale && locale->IgnoreKanaType());
  writer.WriteBoolean(locale && locale->IgnoreNonSpace());
  writer.WriteBoolean(locale && locale->IgnoreSymbols());
  writer.WriteBoolean(locale && locale->IgnoreWidth());
  writer.WriteBoolean(locale && locale->StringSort());
}

void TnxExtTextKeyFieldDescriptor::ReadFromReader(TnxReader& reader) {
  TnxTextKeyFieldDescriptor::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  // The base part may already have read a locale from its own block. It is dropped here, and what
  // this block holds decides.
  RemoveLocaleDescriptor();
  if (version == 2) {
    ReadLocaleBlock(reader);
    return;
  }
  const auto localeId = static_cast<uint32_t>(reader.ReadInteger());
  // The five options follow every id, 0 included: that is what the block
  // holds.
  bool options[5];
  for (bool& option : options) option = reader.ReadBoolean();
  // An id of 0 stands for no locale of its own. No descriptor is created then, so the key field
  // goes on inheriting its locale.
  if (localeId == 0) return;
  TnxLocaleDescriptor& locale = CreateLocaleDescriptor();
  locale.SetLocale(localeId);
  // The positions follow the order in WriteToWriter: kana type, non-space, symbols, width, string
  // sort. Changing the order on one side would swap options without any error.
  locale.SetIgnoreKanaType(options[0]);
  locale.SetIgnoreNonSpace(options[1]);
  locale.SetIgnoreSymbols(options[2]);
  locale.SetIgnoreWidth(options[3]);
  locale.SetStringSort(options[4]);
}

// ---------------------------------------------------------------------- keys

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseKeyDescriptor, TnxDictionaryItem, "TnxBaseKeyDescriptor",
                              &IndicesRegistry(TnxDescriptorFamily::dfKey))

TnxBaseKeyDescriptor::TnxBaseKeyDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

// Defined here, where the filter header is included, because deleting the owned filter needs its
// complete type.
TnxBaseKeyDescriptor::~TnxBaseKeyDescriptor() = default;

// The class is a reference and has no default: this base is abstract, so the caller must name a
// concrete key class.
std::unique_ptr<TnxBaseKeyDescriptor> TnxBaseKeyDescriptor::Create(TnxDictionaryItem* owner,
                                                                   const TnxItemClass& cls) {
  return nxNewItemOf<TnxBaseKeyDescriptor>(&cls, owner);
}

// Accepts any table, since the base knows of nothing that ties it to one. Derived keys narrow
// this, as the composite key does with its fields.
bool TnxBaseKeyDescriptor::IsValidForTable(TnxDictionaryItem&) { return true; }

// Raises instead of returning 0, which a caller could take for a real length. A key that can work
// out its length overrides this.
int32_t TnxBaseKeyDescriptor::GetKeyLength() {
  RaiseFmt(DBIERR_NOTSUPPORTED, "%s has no key length", std::string(ClassName()));
}

// Without knowledge of the key's contents, true is the cautious answer; the composite key asks its
// key fields instead.
bool TnxBaseKeyDescriptor::MayContainNulls() { return true; }

// Takes over ownership and frees the filter held before. Passing null removes the filter.
void TnxBaseKeyDescriptor::SetFilter(std::unique_ptr<TnxBaseFilterDescriptor> filter) {
  CheckWritable();
  FFilter = std::move(filter);
}

void TnxBaseKeyDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  // Older layouts cannot hold a filter. Leaving it out would turn a filtered index into a full
  // one, so the write is refused before it starts.
  if (targetVersion < nxDictionaryTargetCurrentLayout && FFilter) RaiseCode(DBIERR_SERVERVERSION);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  if (targetVersion < nxDictionaryTargetCurrentLayout) return;
  // The identifier marks that a base key part follows. Older blocks go straight on to the derived
  // class's integer, and the reader tells the two apart by the type of the next value.
  writer.WriteIdent("BKD");
  writer.WriteInteger(1);
  writer.WriteBoolean(FFilter != nullptr);
  if (!FFilter) return;
  // The filter is written to memory first because its size has to stand in front of its bytes.
  TnxMemoryStream filter;
  if (const TnxErrorCode code = nxWriteFilterDescriptor(filter, *FFilter)) RaiseCode(code);
  writer.WriteInteger(static_cast<int64_t>(filter.Size()));
  writer.Write(filter.Memory(), filter.Size());
}

void TnxBaseKeyDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  // Cleared before the early returns below, so a block without a filter leaves none behind from an
  // earlier state.
  FFilter.reset();
  // Blocks written for older targets have no part of their own here.
  if (reader.NextValue() != vaIdent) return;
  reader.ReadIdent();
  ReadBlockVersion(reader, 1, 1);
  if (!reader.ReadBoolean()) return;
  const int64_t size = reader.ReadInt64();
  // Checked before the buffer is allocated: a damaged size could be negative or ask for far more
  // memory than the stream has data.
  if (size < 0 || size > reader.BytesLeft()) RaiseCode(nxeIncompatibleStream);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  reader.Read(bytes.data(), size);
  // The filter is read from its own copy of the bytes. It cannot run past its block, and the outer
  // reader stands right behind it however much the filter consumes.
  TnxStaticMemoryStream filter(static_cast<const void*>(bytes.data()), size);
  if (const TnxErrorCode code = nxReadFilterDescriptor(filter, FFilter)) RaiseCode(code);
}

NX_DEFINE_ITEM_CLASS(TnxRefKeyDescriptor, TnxBaseKeyDescriptor, "TnxRefKeyDescriptor", nullptr)

TnxRefKeyDescriptor::TnxRefKeyDescriptor(TnxDictionaryItem* owner)
    : TnxBaseKeyDescriptor(owner) {}

// This class has no values of its own, yet it writes a version number, which ReadFromReader must
// consume to stay in step with what follows.
void TnxRefKeyDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxRefKeyDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseKeyDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

NX_DEFINE_ITEM_CLASS(TnxCompKeyDescriptor, TnxBaseKeyDescriptor, "TnxCompKeyDescriptor", nullptr)

TnxCompKeyDescriptor::TnxCompKeyDescriptor(TnxDictionaryItem* owner)
    : TnxBaseKeyDescriptor(owner) {}

// Releases the key fields from last to first while the key that owns them still exists, as their
// destructors still have listeners to unregister.
TnxCompKeyDescriptor::~TnxCompKeyDescriptor() {
  while (!FKeyFields.empty()) FKeyFields.pop_back();
}

// The class used when a caller of InsertKeyField names none. Reading does not depend on it, since
// the stream names the class of each key field.
const TnxItemClass& TnxCompKeyDescriptor::GetKeyFieldClass() const {
  return TnxKeyFieldDescriptor::ClassInfo();
}

TnxKeyFieldDescriptor& TnxCompKeyDescriptor::AddKeyField(int32_t fieldNumber,
                                                         const TnxItemClass* cls) {
  return InsertKeyField(GetKeyFieldCount(), fieldNumber, cls);
}

// Positions run from 0 to the count, the count itself meaning append. With 2 key fields, 0, 1 and
// 2 are accepted and 3 raises.
TnxKeyFieldDescriptor& TnxCompKeyDescriptor::InsertKeyField(int32_t position, int32_t fieldNumber,
                                                            const TnxItemClass* cls) {
  CheckWritable();
  if (position < 0 || position > GetKeyFieldCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", position);
  // Created before the list is touched, so a failure here leaves the key as it was.
  auto keyField = TnxKeyFieldDescriptor::Create(this, fieldNumber, cls ? cls : &GetKeyFieldClass());
  FKeyLength = -1;
  // The list holds pointers, so the returned reference stays good when the list grows or later key
  // fields move, until this key field is removed.
  return **FKeyFields.insert(FKeyFields.begin() + position, std::move(keyField));
}

TnxKeyFieldDescriptor& TnxCompKeyDescriptor::GetKeyField(int32_t position) const {
  if (position < 0 || position >= GetKeyFieldCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", position);
  return *FKeyFields[static_cast<size_t>(position)];
}

void TnxCompKeyDescriptor::ClearKeyFields() {
  CheckWritable();
  while (!FKeyFields.empty()) FKeyFields.pop_back();
  FKeyLength = -1;
}

bool TnxCompKeyDescriptor::IsValidForTable(TnxDictionaryItem& table) {
  // The empty test is needed because all_of is true for an empty list, and a key without fields
  // would then fit any table.
  if (!TnxBaseKeyDescriptor::IsValidForTable(table) || FKeyFields.empty()) return false;
  return std::all_of(FKeyFields.begin(), FKeyFields.end(),
                     [&](const auto& keyField) { return keyField->IsValidForTable(table); });
}

// Adds up in 64 bits, so long keys cannot overflow on the way, and caps the sum at kMaxKeyLength.
int64_t TnxCompKeyDescriptor::KeyFieldsLength() {
  int64_t length = 0;
  for (const auto& keyField : FKeyFields) length += keyField->GetKeyLengthBytes();
  return std::min(length, kMaxKeyLength);
}

int64_t TnxCompKeyDescriptor::ComputeKeyLength() {
  // Adds one byte for each started group of eight key fields. Two key fields of 4 and 21 bytes
  // give 25 + (2 + 7) / 8 = 26; eight key fields add 1 byte and nine add 2.
  return KeyFieldsLength() + (int64_t(GetKeyFieldCount()) + 7) / 8;
}

int32_t TnxCompKeyDescriptor::GetKeyLength() {
  // Field sizes and numbers may still change while the dictionary is
  // writable; only a cached dictionary keeps the answer.
  if (FKeyLength >= 0 && CacheActive()) return FKeyLength;
  // The sum is capped before the extra bytes are added, so it can still pass the int32_t range by
  // a little; Saturated brings it back.
  return Saturated(ComputeKeyLength());
}

void TnxCompKeyDescriptor::BeginCache() {
  // Taken here, by the one thread that makes the dictionary read only:
  // readers on other threads then only read it.
  if (!CacheActive()) FKeyLength = Saturated(ComputeKeyLength());
  // Comes after the length is stored, so the length is in place when caching becomes active. A
  // nested call finds caching active and does not write FKeyLength again, which other threads may
  // be reading.
  TnxBaseKeyDescriptor::BeginCache();
}

// Back to -1, which means no stored length. GetKeyLength then computes on each call, even if
// caching should still be active after the base call.
void TnxCompKeyDescriptor::EndCache() {
  FKeyLength = -1;
  TnxBaseKeyDescriptor::EndCache();
}

// One key field that may be null is enough. A key without key fields answers false.
bool TnxCompKeyDescriptor::MayContainNulls() {
  return std::any_of(FKeyFields.begin(), FKeyFields.end(),
                     [](const auto& keyField) { return keyField->MayBeNull(); });
}

void TnxCompKeyDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetKeyFieldCount());
  // Class name and field number stand ahead of each key field's own block, because the reader
  // needs both to create the object before that object can read the rest.
  for (const auto& keyField : FKeyFields) {
    nxWriteRawString(writer, keyField->ClassName());
    writer.WriteInteger(keyField->FieldNumber());
    keyField->WriteToWriter(writer, targetVersion);
  }
}

void TnxCompKeyDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseKeyDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // The block holds the whole list, not key fields to add.
  ClearKeyFields();
  const int32_t count = ReadCount(reader);
  const TnxDescriptorRegistry& registry = IndicesRegistry(TnxDescriptorFamily::dfKeyField);
  for (int32_t i = 0; i < count; ++i) {
    const TnxItemClass& cls = ReadClass(reader, registry);
    const int32_t fieldNumber = reader.ReadInteger();
    // Going through AddKeyField sets the number and registers the listener as for a key field
    // added by hand; the new object then reads its own block. The dictionary must therefore be
    // writable while it is read.
    AddKeyField(fieldNumber, &cls).ReadFromReader(reader);
  }
}

void TnxCompKeyDescriptor::Validate() {
  TnxBaseKeyDescriptor::Validate();
  if (FKeyFields.empty())
    RaiseMsg(DBIERR_INVALIDDESC, "Composite key requires a minimum of one field");
  for (const auto& keyField : FKeyFields) keyField->Validate();
}

// Key fields are compared position by position, so a key on fields 1, 2 differs from one on 2, 1.
// The counts are compared first, which keeps the loop inside both lists.
bool TnxCompKeyDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxCompKeyDescriptor&>(other);
  if (GetKeyFieldCount() != o.GetKeyFieldCount()) return false;
  for (size_t i = 0; i < FKeyFields.size(); ++i)
    if (!FKeyFields[i]->IsEqual(*o.FKeyFields[i])) return false;
  return true;
}

NX_DEFINE_ITEM_CLASS(TnxNoNullCompKeyDescriptor, TnxCompKeyDescriptor,
                     "TnxNoNullCompKeyDescriptor", nullptr)

TnxNoNullCompKeyDescriptor::TnxNoNullCompKeyDescriptor(TnxDictionaryItem* owner)
    : TnxCompKeyDescriptor(owner) {}

// Adds a bare version number behind the composite key's part. The rule that sets this class apart
// lives in Validate and needs nothing in the stream.
void TnxNoNullCompKeyDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxCompKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxNoNullCompKeyDescriptor::ReadFromReader(TnxReader& reader) {
  TnxCompKeyDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

// The composite checks run first. A key field whose field cannot be found is passed over here,
// because there is then no required flag to test.
void TnxNoNullCompKeyDescriptor::Validate() {
  TnxCompKeyDescriptor::Validate();
  for (int32_t i = 0; i < GetKeyFieldCount(); ++i) {
    const TnxFieldDescriptor* field = GetKeyField(i).GetFieldDescriptor();
    if (field && !field->fdRequired())
      RaiseMsg(DBIERR_INVALIDDESC, "Field \"" + field->Name() + "\" is not marked as required");
  }
}

// ------------------------------------------------------------------- indexes

NX_DEFINE_ITEM_CLASS(TnxIndexDescriptor, TnxDictionaryItem, "TnxIndexDescriptor",
                     &IndicesRegistry(TnxDescriptorFamily::dfIndex))

TnxIndexDescriptor::TnxIndexDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

// The key has this index as its owner, so it is released while the index is still intact; the
// index's own listener goes after it.
TnxIndexDescriptor::~TnxIndexDescriptor() {
  FKeyDescriptor.reset();
  UnregisterFileListener();
}

std::unique_ptr<TnxIndexDescriptor> TnxIndexDescriptor::Create(TnxDictionaryItem* owner,
                                                               std::string_view name,
                                                               int32_t fileNumber,
                                                               const TnxItemClass* keyClass,
                                                               const TnxItemClass* cls) {
  auto index = nxNewItemOf<TnxIndexDescriptor>(cls, owner);
  index->InitIndex(name, fileNumber, keyClass);
  return index;
}

// Makes an index outside any list. With no owner there is no list position to take a number from,
// so the caller supplies it; inside a list AddIndex and Renumber do that.
std::unique_ptr<TnxIndexDescriptor> TnxIndexDescriptor::CreateDetached(
    int32_t indexNumber, const TnxItemClass* keyClass, int32_t fileNumber, std::string_view name,
    const TnxItemClass* cls) {
  auto index = Create(nullptr, name, fileNumber, keyClass, cls);
  index->SetIndexNumber(indexNumber);
  return index;
}

// The name is checked before anything is set; if it fails, the exception also destroys the
// half-built index in Create. The file number is not checked here: AddIndex and Validate do that.
void TnxIndexDescriptor::InitIndex(std::string_view name, int32_t fileNumber,
                                   const TnxItemClass* keyClass) {
  if (nxCheckIdentifier(name, DBIERR_INVALIDINDEXNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDINDEXNAME);
  FName = name;
  FFileNumber = fileNumber;
  RegisterFileListener();
  // A null class means a composite key. The key is always created here, which is why the other
  // methods use FKeyDescriptor without a null test.
  FKeyDescriptor = TnxBaseKeyDescriptor::Create(
      this, keyClass ? *keyClass : TnxCompKeyDescriptor::ClassInfo());
  FIndexEngine = nxDefaultEngineName;
}

void TnxIndexDescriptor::SetIndexEngine(std::string_view name) {
  CheckWritable();
  FIndexEngine = name;
}

void TnxIndexDescriptor::SetDescription(std::string_view description) {
  CheckWritable();
  FDescription = description;
}

void TnxIndexDescriptor::SetDuplicatesMode(uint8_t mode) {
  CheckWritable();
  if (mode > nxIndexDuplicates)
    RaiseFmt(DBIERR_INVALIDDESC, "Invalid duplicates mode: %d", static_cast<int32_t>(mode));
  FDuplicatesMode = mode;
}

// Looks at the files of the table passed in, not at those of the owner. A table without a files
// descriptor raises an error, while a file number out of range or an unsuitable key just gives
// false.
bool TnxIndexDescriptor::IsValidForTable(TnxDictionaryItem& table) {
  TnxDictionaryItem* found = table.GetRelatedDescriptor(TnxFilesDescriptor::ClassInfo());
  if (!found)
    RaiseFmt(DBIERR_OBJNOTFOUND, "No related Descriptor of type %s could be found",
             std::string(TnxFilesDescriptor::ClassInfo().ClassName()));
  const auto& files = static_cast<const TnxFilesDescriptor&>(*found);
  return FFileNumber >= 0 && FFileNumber < files.FileCount() &&
         FKeyDescriptor->IsValidForTable(table);
}

// Null covers a missing files descriptor as well as a file number outside it, so a caller need not
// test the number first.
TnxFileDescriptor* TnxIndexDescriptor::GetFileDescriptor() {
  TnxFilesDescriptor* files = nullptr;
  if (!FindRelated(files) || !files || FFileNumber < 0 || FFileNumber >= files->FileCount())
    return nullptr;
  return &files->File(FFileNumber);
}

// Called when files are added, removed or renumbered, so that FFileNumber goes on pointing at the
// same file. The text is for a file that an index still needs.
void TnxIndexDescriptor::FileNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) {
  ApplyFileNumberChange(*this, "Cannot remove file %d because it is still referenced by an index",
                        phase, oldNumber, newNumber);
}

void TnxIndexDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  // Just nxIndexUniqueUnlessNull needs the version 2 block. The two other modes fit the version 1
  // boolean, so indexes using them can still be written for older targets.
  const bool mode1 = FDuplicatesMode == nxIndexUniqueUnlessNull;
  if (mode1 && targetVersion < nxDictionaryTargetDuplicatesMode1) RaiseCode(DBIERR_SERVERVERSION);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(mode1 ? 2 : 1);
  nxWriteRawString(writer, FIndexEngine);
  nxWriteRawString(writer, FDescription);
  if (mode1)
    writer.WriteInteger(static_cast<int32_t>(FDuplicatesMode));
  else
    writer.WriteBoolean(FDuplicatesMode == nxIndexDuplicates);
  // The key comes last and without its class name, so whoever reads this block must already have
  // created the index with the same key class.
  FKeyDescriptor->WriteToWriter(writer, targetVersion);
}

void TnxIndexDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  FIndexEngine = reader.ReadString();
  FDescription = reader.ReadString();
  if (version == 1) {
    FDuplicatesMode = reader.ReadBoolean() ? nxIndexDuplicates : nxIndexUnique;
  } else {
    const int32_t mode = reader.ReadInteger();
    // Tested while still 32 bits wide: a stored 257 cast to uint8_t first would become 1 and slip
    // through.
    if (mode < nxIndexUnique || mode > nxIndexDuplicates) RaiseCode(nxeIncompatibleStream);
    FDuplicatesMode = static_cast<uint8_t>(mode);
  }
  // Fills the key that InitIndex created. Its class must match the one that was written;
  // ReadIndexEntry and AddIndexFrom see to that when they create the index.
  FKeyDescriptor->ReadFromReader(reader);
}

void TnxIndexDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (nxCheckIdentifier(FName, DBIERR_INVALIDINDEXNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDINDEXNAME);
  CheckFileNumber(*this, FFileNumber);
  FKeyDescriptor->Validate();
}

// The index number is not compared here, so equal definitions at different positions are equal.
// The index name must match byte for byte, although lookups by name use IndicesSameName.
bool TnxIndexDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxIndexDescriptor&>(other);
  return FName == o.FName && FDescription == o.FDescription &&
         IndicesSameName(FIndexEngine, o.FIndexEngine) && FFileNumber == o.FFileNumber &&
         FDuplicatesMode == o.FDuplicatesMode && FKeyDescriptor->IsEqual(*o.FKeyDescriptor);
}

// ------------------------------------------------------------------- indices

NX_DEFINE_ITEM_CLASS(TnxBaseIndicesDescriptor, TnxDictionaryItem, "TnxBaseIndicesDescriptor",
                     &IndicesRegistry(TnxDescriptorFamily::dfBaseIndices))

TnxBaseIndicesDescriptor::TnxBaseIndicesDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner), FIndicesEngine(nxDefaultEngineName) {}

TnxBaseIndicesDescriptor::~TnxBaseIndicesDescriptor() { FreeIndexes(); }

std::unique_ptr<TnxBaseIndicesDescriptor> TnxBaseIndicesDescriptor::Create(
    TnxDictionaryItem* owner, std::string_view headerSection, const TnxItemClass* cls) {
  auto indices = nxNewItemOf<TnxBaseIndicesDescriptor>(cls, owner);
  indices->SetHeaderSection(headerSection);
  return indices;
}

// Frees from last to first and tells no listener. Clear sends the notifications around this call
// when they are wanted.
void TnxBaseIndicesDescriptor::FreeIndexes() noexcept {
  while (!FIndexes.empty()) FIndexes.pop_back();
}

// Indexes in front of the change keep their numbers, so work starts at from. After index 1 of 4 is
// taken out, the former 2 and 3 become 1 and 2.
void TnxBaseIndicesDescriptor::Renumber(int32_t from) noexcept {
  for (int32_t i = from; i < IndexCount(); ++i) FIndexes[static_cast<size_t>(i)]->SetIndexNumber(i);
}

const TnxItemClass& TnxBaseIndicesDescriptor::GetKeyDescriptorClass() const {
  return TnxCompKeyDescriptor::ClassInfo();
}

const TnxItemClass& TnxBaseIndicesDescriptor::GetIndexDescriptorClass() const {
  return TnxIndexDescriptor::ClassInfo();
}

// The pair of numbers tells the event: -1 and n for an index added at n, n and -1 for one removed
// from n.
void TnxBaseIndicesDescriptor::NotifyIndexListeners(int32_t phase, int32_t oldNumber,
                                                    int32_t newNumber) {
  FListeners.Notify(phase, oldNumber, newNumber);
}

// The first round runs before anything is freed, so a listener that raises leaves the list whole.
// Numbers go from high to low, so a removal never shifts one still to be reported. In the second
// round the list is already empty, which is why the count is taken at the start.
void TnxBaseIndicesDescriptor::Clear(bool notify) {
  CheckWritable();
  const int32_t count = IndexCount();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyIndexListeners(nxPhaseBeforeRemove, i, -1);
  FreeIndexes();
  FIndicesEngine = nxDefaultEngineName;
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyIndexListeners(nxPhaseAfterChange, i, -1);
}

TnxIndexDescriptor& TnxBaseIndicesDescriptor::AddIndex(std::string_view name, int32_t fileNumber,
                                                       uint8_t duplicatesMode,
                                                       std::string_view description,
                                                       const TnxItemClass* keyClass,
                                                       const TnxItemClass* indexClass) {
  CheckWritable();
  if (nxCheckIdentifier(name, DBIERR_INVALIDINDEXNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDINDEXNAME);
  // Uses the same comparison as later lookups, so a name that is accepted here can always be told
  // apart from the others.
  if (GetIndexByName(name))
    RaiseFmt(DBIERR_INDEXEXISTS, "Duplicated index name: %s", std::string(name));
  TnxFilesDescriptor* files = nullptr;
  // The range is tested just when a files descriptor can be reached. A list standing on its own
  // takes any number here.
  if (FindRelated(files) && files && (fileNumber < 0 || fileNumber >= files->FileCount()))
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Invalid file number: %d", fileNumber);
  auto index = TnxIndexDescriptor::Create(this, name, fileNumber,
                                          keyClass ? keyClass : &GetKeyDescriptorClass(),
                                          indexClass ? indexClass : &GetIndexDescriptorClass());
  index->SetDuplicatesMode(duplicatesMode);
  index->SetDescription(description);
  const int32_t number = IndexCount();
  // Number and position are settled before the listeners are called, so they find the new index in
  // the list under the number they are given.
  index->SetIndexNumber(number);
  FIndexes.push_back(std::move(index));
  NotifyIndexListeners(nxPhaseAfterChange, -1, number);
  return *FIndexes[static_cast<size_t>(number)];
}

// Maps the flag to two of the modes; unique-unless-null can be chosen through AddIndex alone.
TnxIndexDescriptor& TnxBaseIndicesDescriptor::AddIndexByFlag(std::string_view name,
                                                             int32_t fileNumber,
                                                             bool allowDuplicates,
                                                             std::string_view description,
                                                             const TnxItemClass* keyClass,
                                                             const TnxItemClass* indexClass) {
  return AddIndex(name, fileNumber, allowDuplicates ? nxIndexDuplicates : nxIndexUnique,
                  description, keyClass, indexClass);
}

TnxIndexDescriptor& TnxBaseIndicesDescriptor::Index(int32_t number) const {
  if (number < 0 || number >= IndexCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", number);
  return *FIndexes[static_cast<size_t>(number)];
}

TnxIndexDescriptor* TnxBaseIndicesDescriptor::GetIndexByName(std::string_view name) const noexcept {
  const int32_t number = GetIndexNumberByName(name);
  return number >= 0 ? FIndexes[static_cast<size_t>(number)].get() : nullptr;
}

// Searches from the front and returns the first match, or -1. Validate relies on getting the first
// one to detect duplicates.
int32_t TnxBaseIndicesDescriptor::GetIndexNumberByName(std::string_view name) const noexcept {
  for (size_t i = 0; i < FIndexes.size(); ++i)
    if (IndicesSameName(FIndexes[i]->Name(), name)) return static_cast<int32_t>(i);
  return -1;
}

// The pointer returned by TakeIndex is dropped at once, which frees the index. A number out of
// range is ignored without an error.
void TnxBaseIndicesDescriptor::RemoveIndex(int32_t number) { TakeIndex(number); }

// Takes the index out and hands its ownership to the caller. It keeps this list as its owner item,
// which RestoreIndex asks for when it is put back.
std::unique_ptr<TnxIndexDescriptor> TnxBaseIndicesDescriptor::TakeIndex(int32_t number) {
  CheckWritable();
  if (number < 0 || number >= IndexCount()) return nullptr;
  // Sent while the index is still in place: a listener that cannot do without it may raise, and
  // nothing has changed yet.
  NotifyIndexListeners(nxPhaseBeforeRemove, number, -1);
  std::unique_ptr<TnxIndexDescriptor> index = std::move(FIndexes[static_cast<size_t>(number)]);
  FIndexes.erase(FIndexes.begin() + number);
  // Has to come before the second notification, so that listeners see the remaining indexes under
  // their final numbers.
  Renumber(number);
  NotifyIndexListeners(nxPhaseAfterChange, number, -1);
  return index;
}

// The counterpart of TakeIndex: it accepts an index made for this list and puts it at the given
// position, moving later ones up. A number equal to the count puts it at the end.
void TnxBaseIndicesDescriptor::RestoreIndex(int32_t number,
                                            std::unique_ptr<TnxIndexDescriptor> index) {
  CheckWritable();
  if (!index || index->GetOwner() != this || number < 0 || number > IndexCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", number);
  FIndexes.insert(FIndexes.begin() + number, std::move(index));
  Renumber(number);
  NotifyIndexListeners(nxPhaseAfterChange, -1, number);
}

// An unknown name is ignored, so a caller may remove an index without asking first whether it
// exists.
void TnxBaseIndicesDescriptor::RemoveIndexByName(std::string_view name) {
  const int32_t number = GetIndexNumberByName(name);
  if (number >= 0) RemoveIndex(number);
}

void TnxBaseIndicesDescriptor::SetIndicesEngine(std::string_view name) {
  CheckWritable();
  FIndicesEngine = name;
}

// Both class names, the name and the file number are written here and not by the index itself,
// because ReadIndexEntry needs them to create the index before it can read its own block.
void TnxBaseIndicesDescriptor::WriteIndexEntry(TnxWriter& writer, int32_t number,
                                               int32_t targetVersion) const {
  const TnxIndexDescriptor& index = Index(number);
  nxWriteRawString(writer, index.ClassName());
  nxWriteRawString(writer, index.KeyDescriptor().ClassName());
  nxWriteRawString(writer, index.Name());
  writer.WriteInteger(index.FileNumber());
  index.WriteToWriter(writer, targetVersion);
}

TnxIndexDescriptor& TnxBaseIndicesDescriptor::ReadIndexEntry(TnxReader& reader) {
  const TnxItemClass& cls = ReadClass(reader, IndicesRegistry(TnxDescriptorFamily::dfIndex));
  const TnxItemClass& keyClass = ReadClass(reader, IndicesRegistry(TnxDescriptorFamily::dfKey));
  const std::string name = reader.ReadString();
  const int32_t fileNumber = reader.ReadInteger();
  const int32_t number = IndexCount();
  // The index joins the list before its block is read. No listener is told and names are not
  // compared at this point; Validate finds duplicates later.
  FIndexes.push_back(TnxIndexDescriptor::Create(this, name, fileNumber, &keyClass, &cls));
  TnxIndexDescriptor& index = *FIndexes.back();
  index.SetIndexNumber(number);
  index.ReadFromReader(reader);
  return index;
}

void TnxBaseIndicesDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  RefuseOlderTarget(targetVersion);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  nxWriteRawString(writer, FIndicesEngine);
  writer.WriteInteger(IndexCount());
  for (int32_t i = 0; i < IndexCount(); ++i) WriteIndexEntry(writer, i, targetVersion);
}

void TnxBaseIndicesDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // Held in a local because Clear sets the engine back to the default; assigning the member right
  // away would lose the name just read.
  std::string engine = reader.ReadString();
  // The block holds the whole list, not indexes to add.
  Clear(false);
  FIndicesEngine = std::move(engine);
  const int32_t count = ReadCount(reader);
  for (int32_t i = 0; i < count; ++i) ReadIndexEntry(reader);
}

void TnxBaseIndicesDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (FIndexes.empty())
    RaiseMsg(DBIERR_INVALIDINDEXSTRUCT, "IndicesDescriptor requires a minimum of one index");
  // A list of 256 indexes passes and one of 257 raises.
  if (IndexCount() > 256) RaiseCode(DBIERR_TOOMANYINDEXES);
  for (int32_t i = 0; i < IndexCount(); ++i) {
    TnxIndexDescriptor& index = *FIndexes[static_cast<size_t>(i)];
    // The search returns the first match, so a result below i means an earlier index has the same
    // name. With A, B, A the third finds 0, which is below 2; a unique name finds itself.
    if (GetIndexNumberByName(index.Name()) < i)
      RaiseFmt(DBIERR_NAMENOTUNIQUE, "Duplicated index name: %s", index.Name());
    // Sets the numbers right again on the way, so after a successful pass each index's number
    // equals its position.
    index.SetIndexNumber(i);
    index.Validate();
  }
}

bool TnxBaseIndicesDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxBaseIndicesDescriptor&>(other);
  if (IndexCount() != o.IndexCount() || !IndicesSameName(FIndicesEngine, o.FIndicesEngine)) return false;
  for (size_t i = 0; i < FIndexes.size(); ++i)
    if (!FIndexes[i]->IsEqual(*o.FIndexes[i])) return false;
  return true;
}

// -------------------------------------------------------------- main indices

NX_DEFINE_ITEM_CLASS(TnxMainIndicesDescriptor, TnxBaseIndicesDescriptor,
                     "TnxMainIndicesDescriptor", &IndicesRegistry(TnxDescriptorFamily::dfMainIndices))

TnxMainIndicesDescriptor::TnxMainIndicesDescriptor(TnxDictionaryItem* owner)
    : TnxBaseIndicesDescriptor(owner) {}

// With 3 indexes, -1 selects 0, 2 stays 2 and 3 raises. An empty list gets -1 whatever is asked
// for, so no number points at an index that is not there.
void TnxMainIndicesDescriptor::SetDefaultIndex(int32_t number) {
  CheckWritable();
  if (IndexCount() == 0) {
    FDefaultIndex = -1;
  } else if (number < 0) {
    FDefaultIndex = 0;
  } else if (number >= IndexCount()) {
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Invalid default index number: %d", number);
  } else {
    FDefaultIndex = number;
  }
}

TnxIndexDescriptor& TnxMainIndicesDescriptor::AddIndexFrom(const TnxIndexDescriptor& source) {
  return AddIndexFrom(source, source.FileNumber());
}

// Copies by streaming: AddIndex checks the name and file number and creates the same index and key
// classes, then the source's block fills in the rest. That block holds neither name nor file
// number, so the fileNumber passed here is kept.
TnxIndexDescriptor& TnxMainIndicesDescriptor::AddIndexFrom(const TnxIndexDescriptor& source,
                                                           int32_t fileNumber) {
  CheckWritable();
  TnxIndexDescriptor& index =
      AddIndex(source.Name(), fileNumber, source.DuplicatesMode(), source.Description(),
               &source.KeyDescriptor().ClassType(), &source.ClassType());
  try {
    TnxMemoryStream stream;
    {
      // The inner scope ends the writer before the stream is rewound and read from the start.
      TnxWriter writer(stream);
      source.WriteToWriter(writer, nxDictionaryTargetCurrent);
    }
    stream.Seek(0, soFromBeginning);
    // The copy and everything in it keep the IDs of this dictionary.
    TnxKeepItemIDs keep;
    TnxReader reader(stream);
    index.ReadFromReader(reader);
  } catch (...) {
    // The listeners have already been told of the new index, so it is removed in the normal way,
    // which tells them again, and the error goes on to the caller.
    RemoveIndex(index.IndexNumber());
    throw;
  }
  return index;
}

// Listeners are told first, then the default index follows the change. The phase before a removal
// is skipped, since the list has not changed and the removal may still be refused.
void TnxMainIndicesDescriptor::NotifyIndexListeners(int32_t phase, int32_t oldNumber,
                                                    int32_t newNumber) {
  TnxBaseIndicesDescriptor::NotifyIndexListeners(phase, oldNumber, newNumber);
  if (phase != nxPhaseAfterChange) return;
  FDefaultIndex = nxNumberAfterChange(FDefaultIndex, oldNumber, newNumber);
  // If no default is left while there are indexes, the first one takes over, so a list with
  // indexes does not end up with a negative default.
  if (IndexCount() > 0 && FDefaultIndex < 0) FDefaultIndex = 0;
}

void TnxMainIndicesDescriptor::Clear(bool notify) {
  TnxBaseIndicesDescriptor::Clear(notify);
  // Needed when notify is false, because the default is then not adjusted through
  // NotifyIndexListeners. The list is empty by now, so the result is -1.
  SetDefaultIndex(-1);
}

void TnxMainIndicesDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseIndicesDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FDefaultIndex);
}

void TnxMainIndicesDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseIndicesDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // Read after the indexes, because SetDefaultIndex tests the number against the count. A stored
  // number past the last index raises, and a negative one selects the first.
  SetDefaultIndex(reader.ReadInteger());
}

// Runs the list checks first, then settles the default by the rules of SetDefaultIndex: a negative
// default becomes 0, and one beyond the last index raises. Validating can thus change the
// descriptor.
void TnxMainIndicesDescriptor::Validate() {
  TnxBaseIndicesDescriptor::Validate();
  if (IndexCount() == 0)
    FDefaultIndex = -1;
  else if (FDefaultIndex < 0)
    FDefaultIndex = 0;
  else if (FDefaultIndex >= IndexCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Invalid default index number: %d", FDefaultIndex);
}

// Two lists with the same indexes but different defaults are not equal.
bool TnxMainIndicesDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseIndicesDescriptor::IsEqual(other) &&
         FDefaultIndex == static_cast<const TnxMainIndicesDescriptor&>(other).FDefaultIndex;
}

}  // namespace nx
