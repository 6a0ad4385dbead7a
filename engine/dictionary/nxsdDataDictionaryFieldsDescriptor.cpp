/*
 * Maintains a table's ordered field list together with the record layout derived from it, and
 * reads and writes single fields in raw record buffers by that layout. AddField, RemoveField,
 * RecalcOffsets and ReadFieldEntry keep field numbers or offsets in step with the list, and the
 * buffer routines then trust the stored offsets and FAlignedRecordLength, where the null flags
 * begin. Loading appends the fields first and only then checks the stored lengths against them. A
 * buffer has to be read with the layout it was written with, so a change of the list makes
 * existing buffers unusable with this descriptor. Items that hold a field by number hear of
 * removals through the listeners.
 */
#include "nxsdDataDictionaryFieldsDescriptor.h"

#include <algorithm>
#include <cstring>

#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

namespace {

// Decides which names count as duplicates. FieldsNameKey has to fold names the same way, or the
// scan and the index in IndexOfField would give different answers.
bool FieldsSameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

// Up to this many fields a name is looked up by a scan, which costs less
// than keeping an index.
constexpr int32_t kFieldsScannedUpTo = 16;

// Equal for the names FieldsSameName takes as one.
std::string FieldsNameKey(std::string_view name) {
  std::string key(name);
  // Only the ASCII letters a to z are folded: "Id" and "ID" both give "ID", while bytes outside
  // that range stay as they are.
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return key;
}

constexpr bool FieldsIsBlobType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

TnxDescriptorRegistry& FieldsValidationsRegistry() {
  return nxDescriptorRegistry(TnxDescriptorFamily::dfValidations);
}

// The length the field's type, units and decimals give.
int32_t NormalLength(const TnxFieldDescriptor& field) noexcept {
  // Local copies are passed on because the normalising call adjusts its arguments. The field keeps
  // the length it was read with, so ReadFieldEntry can compare the two.
  int32_t units = field.fdUnits();
  int32_t length = field.fdLength();
  bool required = field.fdRequired();
  int32_t decimals = field.fdDecPl();
  nxNormalizeFieldSpec(field.FieldType(), units, length, required, decimals);
  return length;
}

inline uint8_t* Bytes(void* p) noexcept { return static_cast<uint8_t*>(p); }
inline const uint8_t* Bytes(const void* p) noexcept { return static_cast<const uint8_t*>(p); }

}  // namespace

NX_DEFINE_ITEM_CLASS(TnxFieldsDescriptor, TnxDictionaryItem, "TnxFieldsDescriptor",
                     &nxDescriptorRegistry(TnxDescriptorFamily::dfFields))

TnxFieldsDescriptor::TnxFieldsDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

TnxFieldsDescriptor::~TnxFieldsDescriptor() {
  // Members are destroyed in reverse order of declaration, which would free the fields before the
  // validations. The explicit reset turns that order round.
  FValidations.reset();
  FreeFields();
}

std::unique_ptr<TnxFieldsDescriptor> TnxFieldsDescriptor::Create(TnxDictionaryItem* owner,
                                                                 const TnxItemClass* cls) {
  return nxNewItemOf<TnxFieldsDescriptor>(cls, owner);
}

void TnxFieldsDescriptor::FreeFields() noexcept {
  while (!FFields.empty()) FFields.pop_back();
  // With the list empty this clears the index and sets FNameIndexed again, so a list that had
  // given up its index gets a new chance to keep one.
  RebuildNameIndex();
}

// The field must already be in FFields. With 16 fields nothing is indexed; the 17th (index 16)
// finds the map empty and enters 0 to 16; the 18th enters only 17. Because emplace leaves an
// existing key alone, the lowest number wins among equal names, as it does in the scan.
void TnxFieldsDescriptor::IndexFieldName(int32_t index) {
  if (!FNameIndexed || GetFieldCount() <= kFieldsScannedUpTo) return;
  try {
    // The first field past the scanned count indexes all before it too.
    for (int32_t i = FNameIndex.empty() ? 0 : index; i <= index; ++i)
      FNameIndex.emplace(FieldsNameKey(FFields[size_t(i)]->Name()), i);
  } catch (...) {
    // A partly filled index would miss names, so it is dropped whole and look-ups scan from then
    // on. The exception stops here: adding a field still succeeds, and RebuildNameIndex can be
    // noexcept.
    FNameIndex.clear();
    FNameIndexed = false;
  }
}

// The index holds field numbers, and a removal shifts every later one, so it is built anew instead
// of patched. Passing the last index to IndexFieldName with an empty map enters all fields.
void TnxFieldsDescriptor::RebuildNameIndex() noexcept {
  FNameIndex.clear();
  FNameIndexed = true;
  if (GetFieldCount() > 0) IndexFieldName(GetFieldCount() - 1);
}

void TnxFieldsDescriptor::CheckIndex(int32_t index) const {
  if (index < 0 || index >= GetFieldCount()) RaiseIndexOutOfBounds(index);
}

void TnxFieldsDescriptor::RaiseIndexOutOfBounds(int32_t index) const {
  RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
}

void TnxFieldsDescriptor::ReadTextValue(TnxFieldDescriptor& field, const uint8_t* data,
                                        Variant& value) {
  nxNullStringToVariant(static_cast<uint16_t>(field.GetStorageCodePage()), field.fdUnits(),
                        field.fdDecPl(), data, static_cast<size_t>(field.fdLength()), value);
}

// The version decides whether the null flags follow the fields directly or at a multiple of 4. A
// root that does not offer InxDictionaryVersion counts as current, and so does a missing root
// unless the caller requires one.
int32_t TnxFieldsDescriptor::DictionaryVersion(bool required) const {
  InxDictionaryRoot* root = GetOwningDictionary();
  if (!root) {
    if (required)
      RaiseFmt(DBIERR_OBJNOTFOUND, "No Parent of type %s could be found",
               std::string("TnxDataDictionary"));
    return nxDictionaryVersionCurrent;
  }
  if (const auto* version = dynamic_cast<const InxDictionaryVersion*>(root))
    return version->GetDictionaryVersion();
  return nxDictionaryVersionCurrent;
}

// Takes a 64-bit length so that callers can add up and test against nxMaxRecordLength before it is
// narrowed here. For a logical length of 10 the aligned one becomes 10 in a version-1 dictionary
// and 12 in a later one.
void TnxFieldsDescriptor::SetLengths(int64_t logical, int32_t dictionaryVersion) {
  FLogicalRecordLength = static_cast<int32_t>(logical);
  FAlignedRecordLength = static_cast<int32_t>(nxAlignedRecordLength(logical, dictionaryVersion));
}

// ------------------------------------------------------------------ fields

void TnxFieldsDescriptor::Clear(bool notify) {
  CheckWritable();
  // Taken before the fields go, since the second round of notifications still needs the former
  // numbers when the list is already empty.
  const int32_t count = GetFieldCount();
  // Listeners may refuse: ask them before anything is gone.
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyFieldListeners(nxPhaseBeforeRemove, i, -1);
  FValidations.reset();
  FLogicalRecordLength = 0;
  FAlignedRecordLength = 0;
  FreeFields();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyFieldListeners(nxPhaseAfterChange, i, -1);
}

TnxFieldDescriptor& TnxFieldsDescriptor::AddField(std::string_view name,
                                                  std::string_view description,
                                                  TnxFieldType fieldType, int32_t units,
                                                  int32_t decimals, bool required,
                                                  const TnxItemClass* cls) {
  CheckWritable();
  if (nxCheckIdentifier(name, DBIERR_INVALIDFIELDNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDFIELDNAME);
  if (IndexOfField(name) >= 0)
    RaiseFmt(DBIERR_NAMENOTUNIQUE, "Duplicated field name: %s", std::string(name));
  // Fetched before the field is created, so that a missing dictionary raises while the descriptor
  // is still unchanged.
  const int32_t version = DictionaryVersion(true);
  auto field =
      TnxFieldDescriptor::Create(this, name, description, fieldType, units, decimals, required, cls);
  const int64_t logical = int64_t(FLogicalRecordLength) + field->fdLength();
  // Tested before the append, so a refusal frees the new field and leaves list and lengths as they
  // were. The count is one higher because the new field needs a flag too: the 33rd field adds a
  // whole flag word.
  if (nxRecordLength(logical, GetFieldCount() + 1) > nxMaxRecordLength)
    RaiseCode(nxeMaxRecordSize);
  field->SetFieldNumber(GetFieldCount());
  // The new field starts where the present ones end. FLogicalRecordLength must therefore still
  // hold the old total, and SetLengths comes last.
  field->SetOffset(FLogicalRecordLength);
  FFields.push_back(std::move(field));
  // Comes after push_back because IndexFieldName reads the name from the list.
  IndexFieldName(GetFieldCount() - 1);
  SetLengths(logical, version);
  return *FFields.back();
}

void TnxFieldsDescriptor::RemoveField(int32_t index) {
  CheckWritable();
  if (index < 0 || index >= GetFieldCount()) return;
  const int32_t version = DictionaryVersion(false);
  // A listener refuses by raising, so it is asked before the list is touched.
  NotifyFieldListeners(nxPhaseBeforeRemove, index, -1);
  const auto pos = FFields.begin() + index;
  // Held until the end of the method: its offset is where the following fields move to, and its
  // length is what the record loses.
  std::unique_ptr<TnxFieldDescriptor> removed = std::move(*pos);
  FFields.erase(pos);
  int64_t offset = removed->fdOffset();
  // Closes the gap. With lengths 4, 10 and 2 at offsets 0, 4 and 14, removing index 1 gives the
  // last field number 1 and offset 4. The logical length then falls from 16 to 6.
  for (int32_t i = index; i < GetFieldCount(); ++i) {
    TnxFieldDescriptor& field = *FFields[static_cast<size_t>(i)];
    field.SetFieldNumber(i);
    field.SetOffset(static_cast<int32_t>(offset));
    offset += field.fdLength();
  }
  RebuildNameIndex();
  SetLengths(int64_t(FLogicalRecordLength) - removed->fdLength(), version);
  // Sent only when later fields have moved down. After the last field is removed, no remaining
  // number has changed.
  if (index < GetFieldCount()) NotifyFieldListeners(nxPhaseAfterChange, index, -1);
}

void TnxFieldsDescriptor::RecalcOffsets() {
  int64_t sum = 0;
  // The first pass only settles the sizes and their total, so a record that is too long raises
  // before any offset is changed. The second pass then packs the fields.
  for (const auto& field : FFields) {
    field->RecalcSize();
    sum += field->fdLength();
  }
  if (nxRecordLength(sum, GetFieldCount()) > nxMaxRecordLength) RaiseCode(nxeMaxRecordSize);
  sum = 0;
  for (const auto& field : FFields) {
    field->SetOffset(static_cast<int32_t>(sum));
    sum += field->fdLength();
  }
  // A version-1 dictionary keeps its flags right after the fields until it
  // is raised (AlignRecordLength).
  SetLengths(sum, DictionaryVersion(false));
}

void TnxFieldsDescriptor::AlignRecordLength() {
  // Moves the null flags: with a logical length of 10 they go from offset 10 to 12, so records
  // laid out before no longer match. The record length stays the same, as nxRecordLength rounds
  // the logical length in every version.
  FAlignedRecordLength = static_cast<int32_t>(nxRoundUpTo4(FLogicalRecordLength));
}

// Returns the lowest index among equal names by either path, which Validate relies on to find
// duplicates.
int32_t TnxFieldsDescriptor::IndexOfField(std::string_view name) const noexcept {
  if (FNameIndexed && GetFieldCount() > kFieldsScannedUpTo) {
    try {
      const auto it = FNameIndex.find(FieldsNameKey(name));
      return it == FNameIndex.end() ? -1 : it->second;
    } catch (...) {
      // Out of memory for the key: the scan below needs none.
    }
  }
  for (size_t i = 0; i < FFields.size(); ++i)
    if (FieldsSameName(FFields[i]->Name(), name)) return static_cast<int32_t>(i);
  return -1;
}

int32_t TnxFieldsDescriptor::GetFieldIndexByName(std::string_view name) {
  return IndexOfField(name);
}

void TnxFieldsDescriptor::GetFieldNames(TStringList& list) const {
  list.Clear();
  // The objects are plain pointers to fields this descriptor goes on owning; they are valid only
  // as long as the field stays in the list.
  for (const auto& field : FFields) list.AddObject(field->Name(), field.get());
}

// When no field has the type, index keeps the value the caller gave it.
bool TnxFieldsDescriptor::FindFieldOfType(TnxFieldType fieldType, int32_t& index) const noexcept {
  for (size_t i = 0; i < FFields.size(); ++i)
    if (FFields[i]->FieldType() == fieldType) {
      index = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

bool TnxFieldsDescriptor::FindAutoIncField(int32_t& index) const noexcept {
  return FindFieldOfType(nxtAutoInc, index);
}

bool TnxFieldsDescriptor::FindRecRevField(int32_t& index) const noexcept {
  return FindFieldOfType(nxtRecRev, index);
}

bool TnxFieldsDescriptor::CollectBlobFields(std::vector<int32_t>* list) const {
  if (list) list->clear();
  for (size_t i = 0; i < FFields.size(); ++i) {
    if (!FieldsIsBlobType(FFields[i]->FieldType())) continue;
    // Without a list the first hit settles the answer. Getting past the loop without one therefore
    // means that there is no BLOB field.
    if (!list) return true;
    list->push_back(static_cast<int32_t>(i));
  }
  return list && !list->empty();
}

bool TnxFieldsDescriptor::IsLayoutCompatible(const TnxFieldsDescriptor& other,
                                             std::vector<int32_t>* list) const {
  if (GetFieldCount() != other.GetFieldCount()) return false;
  if (list) list->clear();
  bool compatible = false;
  for (size_t i = 0; i < FFields.size(); ++i) {
    const TnxFieldDescriptor& a = *FFields[i];
    const TnxFieldDescriptor& b = *other.FFields[i];
    // Only byte length and type count here; fields with different names or descriptions can still
    // be compatible.
    compatible = a.fdLength() == b.fdLength() && nxFieldTypesCompatible(a.FieldType(), b.FieldType());
    if (!compatible) return false;
    if (list && FieldsIsBlobType(a.FieldType())) list->push_back(static_cast<int32_t>(i));
  }
  return compatible;
}

// ------------------------------------------------------ record validations

TnxDictionaryItem& TnxFieldsDescriptor::CreateValidationsDescriptor(const TnxItemClass* cls) {
  CheckWritable();
  TnxDescriptorRegistry& registry = FieldsValidationsRegistry();
  const std::string_view defaultName = "TnxFieldsValidationsDescriptor";
  const TnxItemClass* c = cls ? cls : registry.Find(defaultName);
  // A class passed in must come from the validations registry itself, compared by address, so a
  // class of another descriptor family is refused. The same test catches a default class that is
  // not registered.
  if (!c || c->GetClassRegistry() != &registry)
    RaiseFmt(nxeUnsupportedDescriptor, "%s class is not supported: %s", registry.FamilyText(),
             std::string(c ? c->ClassName() : defaultName));
  // The old validations go before the new ones are made, so if NewInstance raises, the descriptor
  // is left with none.
  FValidations.reset();
  FValidations = c->NewInstance(this);
  return *FValidations;
}

void TnxFieldsDescriptor::RemoveValidationsDescriptor() {
  CheckWritable();
  FValidations.reset();
}

void TnxFieldsDescriptor::NotifyFieldListeners(int32_t phase, int32_t oldNumber,
                                               int32_t newNumber) {
  FListeners.Notify(phase, oldNumber, newNumber);
}

// --------------------------------------------------------- record geometry

void TnxFieldsDescriptor::SetRecordLengths(int32_t logical, int32_t aligned) {
  // Summed in 64 bits, so that field lengths read from a stream cannot wrap round to a matching
  // total.
  int64_t sum = 0;
  for (const auto& field : FFields) sum += field->fdLength();
  if (logical != sum)
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "Logical record length is wrong. Expected %d found %d.",
             static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX)), logical);
  // Both forms are accepted whatever the dictionary's version: for a logical length of 10, an
  // aligned one of 10 or 12 passes and 11 raises. The version only chooses the expected number
  // named in the message.
  if (aligned != logical && aligned != nxRoundUpTo4(logical))
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "Aligned record length is wrong. Expected %d found %d.",
             static_cast<int32_t>(nxAlignedRecordLength(logical, DictionaryVersion(false))),
             aligned);
  if (nxRecordLength(logical, GetFieldCount()) > nxMaxRecordLength) RaiseCode(nxeMaxRecordSize);
  // Assigned only after every check has passed, so a refused pair leaves the present lengths in
  // force.
  FLogicalRecordLength = logical;
  FAlignedRecordLength = aligned;
}

int32_t TnxFieldsDescriptor::GetRecordLength() const noexcept {
  if (CacheActive()) return FCachedRecordLength;
  // Starts from the logical length, not the aligned one. Three fields with a logical length of 10
  // give 12 + 4 = 16 bytes in any version, even where the flags start at 10.
  return static_cast<int32_t>(nxRecordLength(FLogicalRecordLength, GetFieldCount()));
}

void TnxFieldsDescriptor::BeginCache() {
  // Computed before the base class begins the cache, so that readers do not meet an active cache
  // with an outdated length. A nested call keeps the value already taken.
  if (!CacheActive())
    FCachedRecordLength =
        static_cast<int32_t>(nxRecordLength(FLogicalRecordLength, GetFieldCount()));
  TnxDictionaryItem::BeginCache();
}

// -------------------------------------------------- record buffer routines

void TnxFieldsDescriptor::InitRecord(void* record) const noexcept {
  if (!record || FFields.empty()) return;
  const size_t length = static_cast<size_t>(GetRecordLength());
  // A record of the usual size cleared by two fixed stores that may
  // overlap, without the library's call.
  if (length >= 16 && length <= 32) {
    // For a length of 20 the two stores cover bytes 0 to 15 and 4 to 19. They leave no gap up to
    // 32, twice the store's size, which is why the range ends there; the next branch works alike
    // up to 64.
    std::memset(record, 0, 16);
    std::memset(Bytes(record) + length - 16, 0, 16);
  } else if (length > 32 && length <= 64) {
    std::memset(record, 0, 32);
    std::memset(Bytes(record) + length - 32, 0, 32);
  } else {
    std::memset(record, 0, length);
  }
  // Up to eight fields have one flag byte: a store, not a library call.
  const size_t flagBytes = (FFields.size() + 7) / 8;
  // Only bytes holding some field's flag are set, not the whole flag word. Nine fields set two
  // bytes, including the unused bits 9 to 15, and the other two bytes of the word stay zero.
  uint8_t* const flags = Bytes(record) + FAlignedRecordLength;
  if (flagBytes == 1)
    *flags = 0xFF;
  else
    std::memset(flags, 0xFF, flagBytes);
}

bool TnxFieldsDescriptor::IsFieldNull(int32_t index, const void* record) const {
  CheckIndex(index);
  return !record || TestNullFlag(index, record);
}

void TnxFieldsDescriptor::SetFieldNull(int32_t index, void* record, bool isNull) const {
  // The index is checked before the record, so a wrong index raises even when there is no record
  // to change.
  CheckIndex(index);
  if (!record) return;
  uint8_t* flags = Bytes(record) + FAlignedRecordLength;
  if (isNull) {
    const TnxFieldDescriptor& field = *FFields[static_cast<size_t>(index)];
    nxBitArraySetBit(flags, index);
    // Clears the old value as well, because GetFieldDataInfo hands out the address of these bytes
    // even for a null field.
    std::memset(Bytes(record) + field.fdOffset(), 0, static_cast<size_t>(field.fdLength()));
  } else {
    // The bytes are not touched: a field that was made null before now reads as all zero bytes
    // until something is written to it.
    nxBitArrayClearBit(flags, index);
  }
}

void TnxFieldsDescriptor::WriteFieldData(int32_t index, void* record, const void* source) const {
  CheckIndex(index);
  if (!record) return;
  if (!source) {
    SetFieldNull(index, record, true);
    return;
  }
  const TnxFieldDescriptor& field = *FFields[static_cast<size_t>(index)];
  nxBitArrayClearBit(Bytes(record) + FAlignedRecordLength, index);
  // The source must hold at least fdLength bytes and must not overlap the field. No conversion
  // takes place; the bytes have to be in the field's own format.
  std::memcpy(Bytes(record) + field.fdOffset(), source, static_cast<size_t>(field.fdLength()));
}

void TnxFieldsDescriptor::ReadFieldData(int32_t index, const void* record, void* dest,
                                        bool& isNull) const {
  CheckIndex(index);
  isNull = !record || TestNullFlag(index, record);
  // For a null field dest keeps its old content, so callers have to look at isNull first. Passing
  // no dest asks for the null state alone.
  if (isNull || !dest) return;
  const TnxFieldDescriptor& field = *FFields[static_cast<size_t>(index)];
  std::memcpy(dest, Bytes(record) + field.fdOffset(), static_cast<size_t>(field.fdLength()));
}

bool TnxFieldsDescriptor::GetFieldDataPointer(int32_t index, void* record, uint8_t*& data,
                                              uint16_t& length, TnxFieldType& fieldType) const {
  if (index < 0 || index >= GetFieldCount()) return false;
  const TnxFieldDescriptor& field = *FFields[static_cast<size_t>(index)];
  fieldType = field.FieldType();
  length = static_cast<uint16_t>(field.fdLength());
  if (!record || TestNullFlag(index, record)) {
    data = nullptr;
    return false;
  }
  data = Bytes(record) + field.fdOffset();
  return true;
}

const uint8_t* TnxFieldsDescriptor::GetFieldDataAddress(int32_t index,
                                                        const void* record) const noexcept {
  // Callers on the row path check their indexes; a wrong one must still
  // not reach outside the field list.
  if (!record || index < 0 || index >= GetFieldCount() || TestNullFlag(index, record))
    return nullptr;
  return Bytes(record) + FFields[static_cast<size_t>(index)]->fdOffset();
}

uint8_t* TnxFieldsDescriptor::GetFieldDataAddress(int32_t index, void* record) const noexcept {
  // The cast to const void* selects the other overload; without it the method would call itself.
  // Removing const from the result is sound because the caller passed a writable record.
  return const_cast<uint8_t*>(GetFieldDataAddress(index, static_cast<const void*>(record)));
}

void TnxFieldsDescriptor::GetFieldValue(const void* record, int32_t index, Variant& value) {
  CheckIndex(index);
  // A null field, or a missing record, reaches the field as a null address, so the field's own
  // code decides what value it gives.
  FFields[static_cast<size_t>(index)]->GetValueFromBuffer(GetFieldDataAddress(index, record),
                                                          value);
}

void TnxFieldsDescriptor::SetFieldValue(void* record, int32_t index, const Variant& value) {
  CheckIndex(index);
  // Comes before the test for a record, as SetFieldNull accepts a missing one.
  if (nxVarIsNullOrEmpty(value)) {
    SetFieldNull(index, record, true);
    return;
  }
  if (!record) return;
  TnxFieldDescriptor& field = *FFields[static_cast<size_t>(index)];
  // SetValueToBuffer is given only the address of the field's bytes, so the flag, which lies
  // elsewhere in the record, has to be cleared here.
  nxBitArrayClearBit(Bytes(record) + FAlignedRecordLength, index);
  field.SetValueToBuffer(Bytes(record) + field.fdOffset(), value);
}

void TnxFieldsDescriptor::SetFieldValueByName(void* record, std::string_view name,
                                              const Variant& value) {
  // An unknown name yields -1, which SetFieldValue rejects as an index out of bounds.
  SetFieldValue(record, IndexOfField(name), value);
}

bool TnxFieldsDescriptor::GetFieldDataInfo(int32_t fieldIndex, const void* record,
                                           uint16_t& fieldType, uint16_t& units, bool& isNull,
                                           const uint8_t*& data) {
  if (fieldIndex < 0 || fieldIndex >= GetFieldCount()) return false;
  const TnxFieldDescriptor& field = *FFields[static_cast<size_t>(fieldIndex)];
  isNull = !record || TestNullFlag(fieldIndex, record);
  fieldType = field.FieldType();
  units = static_cast<uint16_t>(field.fdUnits());
  // Set for a null field too; data is nullptr only when there is no record. Readers therefore have
  // to go by isNull and not by the pointer.
  data = record ? Bytes(record) + field.fdOffset() : nullptr;
  if (field.FieldType() == nxtShortString && data) {
    // The length byte of a damaged record must not lead a reader past the
    // field.
    const int32_t room = std::max(field.fdLength() - 1, 0);
    // The first byte holds the text's length and the text follows it. In a field of 11 bytes a
    // length byte of 7 gives 7 units, while 200 is cut to 10. The pointer then moves past the
    // length byte to the text.
    units = static_cast<uint16_t>(std::min<int32_t>(data[0], room));
    ++data;
  }
  return true;
}

InxFieldInfo* TnxFieldsDescriptor::GetFieldInterface(int32_t fieldIndex) {
  if (fieldIndex < 0 || fieldIndex >= GetFieldCount()) return nullptr;
  return FFields[static_cast<size_t>(fieldIndex)].get();
}

// ------------------------------------------------------------------ stream

void TnxFieldsDescriptor::WriteFieldEntry(TnxWriter& writer, int32_t index,
                                          int32_t targetVersion) const {
  const TnxFieldDescriptor& field = Field(index);
  // The class name and the creation arguments come before the field's own block, because
  // ReadFieldEntry must create the field before that field can read the block. Both methods have
  // to keep the same order.
  nxWriteRawString(writer, field.ClassName());
  nxWriteRawString(writer, field.Name());
  nxWriteRawString(writer, field.Description());
  // Stored by name, so the stream does not depend on the numeric values of the field types.
  nxWriteRawString(writer, nxFieldTypeName(field.FieldType()));
  writer.WriteInteger(field.fdUnits());
  writer.WriteInteger(field.fdDecPl());
  writer.WriteBoolean(field.fdRequired());
  field.WriteToWriter(writer, targetVersion);
}

TnxFieldDescriptor& TnxFieldsDescriptor::ReadFieldEntry(TnxReader& reader) {
  const TnxItemClass& cls = ReadClass(reader, nxDescriptorRegistry(TnxDescriptorFamily::dfField));
  const std::string name = reader.ReadString();
  const std::string description = reader.ReadString();
  // Only a starting value: it is either replaced by the type looked up or given up when the
  // unknown name raises.
  TnxFieldType fieldType = nxtBoolean;
  if (!nxFieldTypeFromName(reader.ReadString(), fieldType)) RaiseCode(nxeIncompatibleStream);
  const int32_t units = reader.ReadInteger();
  const int32_t decimals = reader.ReadInteger();
  const bool required = reader.ReadBoolean();
  const int32_t number = GetFieldCount();
  // The field joins the list before its block is read and checked, so a raise further down leaves
  // a partly filled list. Duplicate names are not refused here; Validate finds them.
  FFields.push_back(TnxFieldDescriptor::Create(this, name, description, fieldType, units,
                                               decimals, required, &cls));
  IndexFieldName(number);
  TnxFieldDescriptor& field = *FFields.back();
  field.SetFieldNumber(number);
  field.ReadFromReader(reader);

  // Offsets and lengths come from a file: a field that does not lie where
  // its predecessors end, or whose length is not its type's, would send
  // every record routine and every reader of the field's bytes outside it.
  const int64_t expectedOffset =
      number == 0 ? 0
                  : int64_t(FFields[static_cast<size_t>(number - 1)]->fdOffset()) +
                        FFields[static_cast<size_t>(number - 1)]->fdLength();
  // If the previous field lies at offset 4 with 10 bytes, this one must be at 14. As every entry
  // is held to this, the offsets also stay in ascending order without gaps.
  if (field.fdOffset() != expectedOffset)
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "fdOffset is wrong for field %d (%s). Expected %d found %d.",
             number, field.Name(), static_cast<int32_t>(std::min<int64_t>(expectedOffset, INT32_MAX)),
             field.fdOffset());
  // Worked out after ReadFromReader, so that it rests on what the field holds once its block is
  // read.
  const int32_t length = NormalLength(field);
  if (field.fdLength() != length)
    RaiseFmt(DBIERR_INVALIDRECSTRUCT, "fdLength is wrong for field %d (%s). Expected %d found %d.",
             number, field.Name(), length, field.fdLength());
  if (nxRecordLength(expectedOffset + length, number + 1) > nxMaxRecordLength)
    RaiseCode(nxeMaxRecordSize);
  return field;
}

void TnxFieldsDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  RefuseOlderTarget(targetVersion);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  // The block's version. Version 2 ends with the optional validations entry, which ReadFromReader
  // does not look for in a version-1 block.
  writer.WriteInteger(2);
  writer.WriteInteger(GetFieldCount());
  for (int32_t i = 0; i < GetFieldCount(); ++i) WriteFieldEntry(writer, i, targetVersion);
  writer.WriteInteger(FLogicalRecordLength);
  writer.WriteInteger(FAlignedRecordLength);
  WriteOptionalSubDescriptor(writer, FValidations.get(), targetVersion);
}

void TnxFieldsDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  // The block holds the whole list, not fields to add to the present ones.
  Clear(false);
  const int32_t count = ReadCount(reader);
  for (int32_t i = 0; i < count; ++i) ReadFieldEntry(reader);
  const int32_t logical = reader.ReadInteger();
  const int32_t aligned = reader.ReadInteger();
  // Needs the complete list, since it compares the stored length with the sum of the fields. Until
  // this call the lengths are still the zeros set by Clear.
  SetRecordLengths(logical, aligned);
  if (version >= 2)
    if (const TnxItemClass* cls = ReadOptionalClass(reader, FieldsValidationsRegistry()))
      CreateValidationsDescriptor(cls).ReadFromReader(reader);
}

void TnxFieldsDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (FFields.empty())
    RaiseMsg(DBIERR_INVALIDRECSTRUCT, "FieldsDescriptor requires a minimum of one field");
  int64_t sum = 0;
  bool autoInc = false;
  bool recRev = false;
  for (int32_t i = 0; i < GetFieldCount(); ++i) {
    TnxFieldDescriptor& field = *FFields[static_cast<size_t>(i)];
    if (field.fdOffset() != sum)
      RaiseFmt(DBIERR_INVALIDRECSTRUCT,
               "fdOffset is wrong for field %d (%s). Expected %d found %d.", i, field.Name(),
               static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX)), field.fdOffset());
    // The look-up gives the first of equal names, so a unique name returns i itself. With "Id" at
    // 0 and "ID" at 3, the check at 3 gets 0 and raises.
    if (IndexOfField(field.Name()) < i)
      RaiseFmt(DBIERR_NAMENOTUNIQUE, "Duplicated field name: %s", field.Name());
    // Numbers are put right rather than checked, so validating can change the fields.
    field.SetFieldNumber(i);
    field.Validate();
    // At most one field of this type, and one of nxtRecRev below, may exist. FindAutoIncField and
    // FindRecRevField return just the first match and would hide a second.
    if (field.FieldType() == nxtAutoInc) {
      if (autoInc) RaiseCode(nxeDuplicateAutoInc);
      autoInc = true;
    }
    if (field.FieldType() == nxtRecRev) {
      if (recRev) RaiseCode(nxeDuplicateRecRev);
      recRev = true;
    }
    sum += field.fdLength();
  }
  // The stored lengths place the null flags and size every record buffer.
  SetRecordLengths(FLogicalRecordLength, FAlignedRecordLength);
  if (FValidations) FValidations->Validate();
}

bool TnxFieldsDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  // The cast is unchecked, so other has to be a TnxFieldsDescriptor by this point.
  const auto& o = static_cast<const TnxFieldsDescriptor&>(other);
  if (GetFieldCount() != o.GetFieldCount() ||
      FLogicalRecordLength != o.FLogicalRecordLength ||
      FAlignedRecordLength != o.FAlignedRecordLength)
    return false;
  // Two descriptors without validations are equal in this respect, and one with and one without
  // are not. IsEqual is called only when both exist.
  if (!FValidations || !o.FValidations) {
    if (FValidations || o.FValidations) return false;
  } else if (!FValidations->IsEqual(*o.FValidations)) {
    return false;
  }
  for (size_t i = 0; i < FFields.size(); ++i)
    if (!FFields[i]->IsEqual(*o.FFields[i])) return false;
  return true;
}

// ------------------------------------------------------- field-bound items

TnxFieldsDescriptor* TnxFieldBoundDescriptor::FindFieldsOf(TnxDictionaryItem& item) {
  TnxFieldsDescriptor* fields = nullptr;
  return item.FindRelated(fields) ? fields : nullptr;
}

TnxFieldDescriptor* TnxFieldBoundDescriptor::FindFieldOf(TnxDictionaryItem& item) const {
  TnxFieldsDescriptor* fields = FindFieldsOf(item);
  // A negative number, or one past the end of the list, gives nullptr here, whereas Field would
  // raise.
  if (!fields || FFieldNumber < 0 || FFieldNumber >= fields->GetFieldCount()) return nullptr;
  return &fields->Field(FFieldNumber);
}

void TnxFieldBoundDescriptor::ApplyFieldNumberChange(TnxDictionaryItem& item,
                                                     std::string_view refusal, int32_t phase,
                                                     int32_t oldNumber, int32_t newNumber) {
  // A negative number names no field of the list, so changes to the list neither concern this item
  // nor can be refused by it.
  if (FFieldNumber < 0) return;
  if (nxNumberRemovalRefused(FFieldNumber, phase, oldNumber, newNumber)) {
    // The field is still in the list during the phase before removal, so its name can be shown. If
    // no field is found, the message carries the number instead.
    const TnxFieldDescriptor* field = FindFieldOf(item);
    item.RaiseFmt(nxeObjectInUse, refusal, field ? field->Name() : std::to_string(FFieldNumber));
  }
  // By now the list has been renumbered, so the held number has to follow, or it would point to a
  // neighbouring field. In the earlier phase it stays as it is, because another listener may still
  // refuse.
  if (phase == nxPhaseAfterChange)
    FFieldNumber = nxNumberAfterChange(FFieldNumber, oldNumber, newNumber);
}

}  // namespace nx
