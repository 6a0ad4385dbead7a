/*
 * Describes a table's full-text search set-up as a tree of dictionary items that can be built,
 * streamed, validated and compared. A TnxFulltextDescriptor owns full-text indexes, a blob and
 * token indices; each full-text index holds hubs of extractors, filters and token indexes, and
 * hubs may hold further hubs. Streams carry class names, which per-family registries turn back
 * into items, and each class level puts a version number before its own fields. Main indexes are
 * referred to by number, followed through change notifications. Validate also adjusts the tree: it
 * adds a missing storage handler or blob and aligns key settings.
 */
#include "nxsdDataDictionaryFulltext.h"

#include <algorithm>
#include <limits>

#include "IcuCollation.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"

namespace nx {

namespace {

// Both IndexOfFulltextIndex and the hubs' IndexOf compare through here, so the uniqueness check
// made when adding and the later lookups agree on which names are the same.
bool FulltextSameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

// Compares two optional parts by content, not by address.
template <class T>
bool FulltextSameSubDescriptor(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  // Two absent parts are equal and one absent part makes a difference. This must be settled before
  // the dereference below.
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}

// The families of the tree and the texts message 15499 names them by.
TnxDescriptorRegistry& FulltextIndexRegistry() {
  // A function-local static is built on the first call, so a class definition that asks for the
  // registry during start-up gets a finished object whatever the order of initialisation. The
  // other registries below rely on the same thing.
  static TnxDescriptorRegistry registry("FulltextIndexDescriptor");
  return registry;
}
TnxDescriptorRegistry& TokenExtractorRegistry() {
  static TnxDescriptorRegistry registry("TokenExtractorDescriptor");
  return registry;
}
TnxDescriptorRegistry& TokenFilterRegistry() {
  static TnxDescriptorRegistry registry("TokenFilterDescriptor");
  return registry;
}
TnxDescriptorRegistry& TokenIndexRegistry() {
  static TnxDescriptorRegistry registry("TokenIndexDescriptor");
  return registry;
}
TnxDescriptorRegistry& StorageHandlerRegistry() {
  static TnxDescriptorRegistry registry("BitArrayStorageHandlerDescriptor");
  return registry;
}

// Names of full-text indexes and hub entries.
void CheckEntryName(const TnxDictionaryItem& item, std::string_view name) {
  // A non-zero answer becomes an exception raised by the item, so callers go on only with an
  // accepted name.
  if (nxCheckIdentifier(name, DBIERR_INVALIDNAME, false, false) != 0)
    item.RaiseCode(DBIERR_INVALIDNAME);
}

// The class registered under the name read next in Registry; 15499 with
// FamilyText otherwise.
const TnxItemClass& ReadRegisteredClass(TnxReader& reader, const TnxDictionaryItem& item,
                                        const TnxDescriptorRegistry* registry,
                                        std::string_view familyText) {
  const std::string name = reader.ReadString();
  // A class family without a registry ends in the same error as an unknown name, so the
  // dereference at the end is reached only with a class in hand.
  const TnxItemClass* cls = registry ? registry->Find(name) : nullptr;
  if (!cls)
    item.RaiseFmt(nxeUnsupportedDescriptor, "%s class is not supported: %s", familyText, name);
  return *cls;
}

// The number an index or field reference holds, following the renumbering
// of what it refers to; the removal of the item itself is refused with
// Refusal, formatted with NameOf's answer.
template <class TNameOf>
void FollowNumber(const TnxDictionaryItem& holder, int32_t& number, int32_t phase,
                  int32_t oldNumber, int32_t newNumber, std::string_view refusal,
                  TNameOf&& nameOf) {
  // A negative number means that nothing is referred to, so no removal or renumbering can concern
  // it.
  if (number < 0) return;
  // Asked in whatever phase the call comes, before the number is touched. NameOf runs only here,
  // so the name is looked up only when there is a refusal to report.
  if (nxNumberRemovalRefused(number, phase, oldNumber, newNumber))
    holder.RaiseFmt(nxeObjectInUse, refusal, nameOf());
  // Only the after-change phase stores a new number; in any other phase the holder keeps the old
  // one.
  if (phase == nxPhaseAfterChange) number = nxNumberAfterChange(number, oldNumber, newNumber);
}

// The name of the main index Number, or the number when it cannot be
// reached.
std::string IndexName(TnxMainIndicesDescriptor* indices, int32_t number) {
  // This feeds error messages, so it must not raise an error of its own: number 7 in a list of
  // three indexes gives the text "7".
  if (indices && number >= 0 && number < indices->IndexCount())
    return indices->Index(number).Name();
  return std::to_string(number);
}

// Shared by the two holders of main index numbers in this code, the location index and the
// main-index token index; IndexName supplies the %s.
constexpr std::string_view kIndexStillReferenced =
    "Cannot remove index %s because it is still referenced by a fulltext index";

// 2 x the token area + Fixed, within what a key length can say.
int32_t TokenKeyLength(int32_t maxTokenSize, int32_t fixed) noexcept {
  // The sum is made in 64 bits because doubling can leave the 32-bit range. A size of 50 with a
  // fixed part of 6 gives 106; a size of 2147483647 would give 4294967300 and is cut to
  // 2147483647; a size of -10 would give -14 and becomes 0.
  const int64_t length = 2 * int64_t(maxTokenSize) + fixed;
  return static_cast<int32_t>(std::clamp<int64_t>(length, 0, std::numeric_limits<int32_t>::max()));
}

// Being noreturn, it lets a caller go straight on to its cast after the failed branch.
[[noreturn]] void RaiseInvalidCast() { throw EConvertError("Invalid class typecast"); }

}  // namespace

// ------------------------------------------------------------ the custom one

NX_DEFINE_ITEM_CLASS(TnxFulltextDescriptor, TnxBaseCustomDescriptor, "TnxFulltextDescriptor",
                     nullptr)

TnxFulltextDescriptor::TnxFulltextDescriptor(TnxDictionaryItem* owner)
    : TnxBaseCustomDescriptor(owner) {}

TnxFulltextDescriptor::~TnxFulltextDescriptor() {
  // Bit-array token indexes take their indexes out of the token indices
  // as they go: those must still be there.
  FreeIndexes();
  FBlob.reset();
  FIndices.reset();
}

// Takes the indexes off one at a time from the end. It does not ask whether the item is writable,
// because the destructor needs it too; ReadFromReader makes that check itself.
void TnxFulltextDescriptor::FreeIndexes() noexcept {
  while (!FIndexes.empty()) FIndexes.pop_back();
}

// Replaces the blob descriptor, with the heap blob class when none is given. References to the
// earlier blob descriptor are dead after this call.
TnxBaseBlobDescriptor& TnxFulltextDescriptor::CreateBlobDescriptor(const TnxItemClass* cls) {
  CheckWritable();
  // The old descriptor goes before the new one is made under the same name. If creation raises,
  // the item is left without a blob descriptor.
  FBlob.reset();
  FBlob = TnxBaseBlobDescriptor::Create(this, nxFulltextBlobName,
                                        cls ? cls : &TnxHeapBlobDescriptor::ClassInfo());
  return *FBlob;
}

// Replaces the token indices in the same way as the blob. The indexes held by the old ones are not
// carried over, so bit-array token indexes will find none until new ones are added.
TnxBaseIndicesDescriptor& TnxFulltextDescriptor::CreateIndicesDescriptor(const TnxItemClass* cls) {
  CheckWritable();
  FIndices.reset();
  FIndices = TnxBaseIndicesDescriptor::Create(
      this, nxFulltextIndicesName, cls ? cls : &TnxTokenIndicesDescriptor::ClassInfo());
  return *FIndices;
}

// Adds an index and returns it; the descriptor keeps ownership. A negative location number asks
// for the default one, which InitFulltextIndex works out.
TnxFulltextIndexDescriptor& TnxFulltextDescriptor::AddFulltextIndex(std::string_view name,
                                                                    const TnxItemClass* cls,
                                                                    int32_t locationIndex) {
  CheckWritable();
  // An empty name stands for the default entry name, so a second call with an empty name fails
  // with DBIERR_NAMENOTUNIQUE.
  const std::string_view actual = name.empty() ? nxDefaultFulltextEntryName : name;
  if (IndexOfFulltextIndex(actual) >= 0) RaiseCode(DBIERR_NAMENOTUNIQUE);
  // Create runs all the checks on name and location before the list is touched, so a refused index
  // leaves the list as it was.
  FIndexes.push_back(TnxFulltextIndexDescriptor::Create(this, locationIndex, actual, cls));
  return *FIndexes.back();
}

TnxFulltextIndexDescriptor& TnxFulltextDescriptor::FulltextIndex(int32_t index) const {
  if (index < 0 || index >= FulltextIndexCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
  return *FIndexes[static_cast<size_t>(index)];
}

// Linear search that gives the position of the first match, or -1. Positions shift when the list
// changes, so they should not be kept.
int32_t TnxFulltextDescriptor::IndexOfFulltextIndex(std::string_view name) const noexcept {
  for (size_t i = 0; i < FIndexes.size(); ++i)
    if (FulltextSameName(FIndexes[i]->Name(), name)) return static_cast<int32_t>(i);
  return -1;
}

// Answers items below that look for the token indices or the blob; requests for other classes go
// on to the base class.
bool TnxFulltextDescriptor::FindRelatedDescriptor(const TnxItemClass& cls,
                                                  TnxDictionaryItem*& item,
                                                  TnxDictionaryItem* origin) {
  // A stream may hold other classes of the families in these places: they
  // are not what was asked for.
  auto answer = [&](TnxDictionaryItem* own) {
    // The class that was asked for may be narrower than the one held, so the held item is offered
    // only when it really is of that class.
    item = own && own->InheritsFrom(cls) ? own : nullptr;
    // True means the question is settled, even when the item is null. An absent blob or absent
    // token indices therefore end the search here instead of sending it further up.
    return true;
  };
  if (cls.InheritsFrom(TnxTokenIndicesDescriptor::ClassInfo())) return answer(FIndices.get());
  if (cls.InheritsFrom(TnxBaseBlobDescriptor::ClassInfo())) return answer(FBlob.get());
  return TnxBaseCustomDescriptor::FindRelatedDescriptor(cls, item, origin);
}

// Layout: version, a list of entries made of class name, name, location number and body, then the
// optional blob and the optional token indices. ReadFromReader must take them in exactly this
// order.
void TnxFulltextDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseCustomDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& index : FIndexes) {
    // Class name, name and location number stand ahead of the body because the reader needs all
    // three to create the item before it can fill it.
    nxWriteRawString(writer, index->ClassName());
    nxWriteRawString(writer, index->Name());
    writer.WriteInteger(index->LocationIndexNumber());
    index->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
  WriteOptionalSubDescriptor(writer, FBlob.get(), targetVersion);
  WriteOptionalSubDescriptor(writer, FIndices.get(), targetVersion);
}

// Replaces the whole content. An exception part of the way leaves the item with what had been read
// so far, as nothing is put back.
void TnxFulltextDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseCustomDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  CheckWritable();
  // The old indexes go while the old FIndices still exists, so that their bit-array token indexes
  // can take their own indexes out of it.
  FreeIndexes();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const TnxItemClass& cls = ReadClass(reader, FulltextIndexRegistry());
    const std::string name = reader.ReadString();
    const int32_t locationIndex = reader.ReadInteger();
    // The index is created and its location number checked before the body is read. The main
    // indices must therefore be in place already: without them IsValidLocationIndex is false for
    // any number and reading fails.
    AddFulltextIndex(name, &cls, locationIndex).ReadFromReader(reader);
  }
  reader.ReadListEnd();

  FBlob.reset();
  // A null class means that the stream holds no blob descriptor, and FBlob stays empty.
  if (const TnxItemClass* cls =
          ReadOptionalClass(reader, nxDescriptorRegistry(TnxDescriptorFamily::dfBlob)))
    CreateBlobDescriptor(cls).ReadFromReader(reader);

  FIndices.reset();
  // The flag says whether token indices follow. The class name comes only after a true flag, so it
  // must not be read otherwise.
  if (reader.ReadBoolean()) {
    const TnxItemClass& cls =
        ReadRegisteredClass(reader, *this, TnxTokenIndicesDescriptor::ClassInfo().GetClassRegistry(),
                            "IndicesDescriptor");
    CreateIndicesDescriptor(&cls).ReadFromReader(reader);
  }
}

// Checks the parts and, through the token indexes, also changes some of them.
void TnxFulltextDescriptor::Validate() {
  TnxBaseCustomDescriptor::Validate();
  // The indexes must come first. Their token indexes set the keys held in FIndices and a simple
  // storage handler may create FBlob, so the two checks that follow see the final state, including
  // a blob made just now.
  for (const auto& index : FIndexes) index->Validate();
  if (FBlob) FBlob->Validate();
  if (FIndices) FIndices->Validate();
}

// Full-text indexes are compared position by position, so the same indexes in another order count
// as different. A missing blob or missing token indices match only another missing one.
bool TnxFulltextDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseCustomDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFulltextDescriptor&>(other);
  return std::equal(FIndexes.begin(), FIndexes.end(), o.FIndexes.begin(), o.FIndexes.end(),
                    [](const auto& a, const auto& b) { return a->IsEqual(*b); }) &&
         FulltextSameSubDescriptor(FBlob, o.FBlob) && FulltextSameSubDescriptor(FIndices, o.FIndices);
}

// Looks up the full-text descriptor among the table's custom descriptors under its fixed name.
// Null means the table has none; a descriptor of an unexpected class under that name raises
// EConvertError instead.
TnxFulltextDescriptor* nxFindFulltextDescriptor(const TnxBaseTableDescriptor& table,
                                                const TnxItemClass* cls) {
  const TnxCustomDescsDescriptor& list = table.CustomDescsDescriptor();
  const int32_t index = list.IndexOfCustomDescriptor(nxFulltextDescriptorName);
  if (index < 0) return nullptr;
  TnxBaseCustomDescriptor& descriptor = list.CustomDescriptor(index);
  // Two tests are needed: the first honours the class the caller asked for, the second protects
  // the static_cast when that class lies outside the TnxFulltextDescriptor branch.
  if (!descriptor.InheritsFrom(cls ? *cls : TnxFulltextDescriptor::ClassInfo()) ||
      !descriptor.Is<TnxFulltextDescriptor>())
    RaiseInvalidCast();
  return static_cast<TnxFulltextDescriptor*>(&descriptor);
}

// Adds nothing to its base class but a class of its own, by which FindRelatedDescriptor recognises
// a request for the full-text descriptor's token indices.
NX_DEFINE_ITEM_CLASS(TnxTokenIndicesDescriptor, TnxBaseIndicesDescriptor,
                     "TnxTokenIndicesDescriptor", nullptr)

TnxTokenIndicesDescriptor::TnxTokenIndicesDescriptor(TnxDictionaryItem* owner)
    : TnxBaseIndicesDescriptor(owner) {}

// -------------------------------------------------------- the tree's items

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseFulltextDictionaryItem, TnxLocalizedDictionaryItem,
                              "TnxBaseFulltextDictionaryItem", nullptr)

TnxBaseFulltextDictionaryItem::TnxBaseFulltextDictionaryItem(TnxDictionaryItem* owner)
    : TnxLocalizedDictionaryItem(owner) {}

// Searches the chain of owners; the answer is null while the item hangs under no full-text
// descriptor, and callers have to allow for that.
TnxFulltextDescriptor* TnxBaseFulltextDictionaryItem::GetFulltextDescriptor() const noexcept {
  TnxFulltextDescriptor* descriptor = nullptr;
  TryGetParentOf(descriptor);
  return descriptor;
}

// Goes through the related-descriptor search, so it works from any depth of the tree. Null means
// that no main indices can be reached.
TnxMainIndicesDescriptor* TnxBaseFulltextDictionaryItem::GetMainIndices() {
  TnxMainIndicesDescriptor* indices = nullptr;
  FindRelated(indices);
  return indices;
}

// Without a locale descriptor both values are 0, so the key settings that Validate derives from
// them are defined in that case too.
void TnxBaseFulltextDictionaryItem::GetLocaleAndFlags(int32_t& locale, int32_t& flags) {
  const TnxLocaleDescriptor* descriptor = GetLocaleDescriptor();
  locale = descriptor ? static_cast<int32_t>(descriptor->GetLocale()) : 0;
  flags = descriptor ? static_cast<int32_t>(descriptor->GetCompareFlags()) : 0;
}

void TnxBaseFulltextDictionaryItem::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  // This level has no fields, yet it writes its version number. Every level does so, and its
  // reader expects one there; leaving one out would shift everything that follows in the stream.
  writer.WriteInteger(1);
}

void TnxBaseFulltextDictionaryItem::ReadFromReader(TnxReader& reader) {
  TnxLocalizedDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

// --- full-text indexes

NX_DEFINE_ITEM_CLASS(TnxFulltextIndexDescriptor, TnxBaseFulltextDictionaryItem,
                     "TnxFulltextIndexDescriptor", &FulltextIndexRegistry())

TnxFulltextIndexDescriptor::TnxFulltextIndexDescriptor(TnxDictionaryItem* owner)
    : TnxBaseFulltextDictionaryItem(owner) {}

TnxFulltextIndexDescriptor::~TnxFulltextIndexDescriptor() {
  // The token indexes find their index names through this index: it must
  // still be whole while they go.
  FTokenIndexes.reset();
  FFilters.reset();
  FExtractors.reset();
}

// Creation in two steps: the item is built for its owner first, then InitFulltextIndex does the
// work that may raise. If it does, the unique_ptr destroys the half-made index.
std::unique_ptr<TnxFulltextIndexDescriptor> TnxFulltextIndexDescriptor::Create(
    TnxDictionaryItem* owner, int32_t locationIndex, std::string_view name,
    const TnxItemClass* cls) {
  auto index = CreateItem<TnxFulltextIndexDescriptor>(cls, owner);
  index->InitFulltextIndex(locationIndex, name);
  return index;
}

// Sets up name, location and the three hubs. The owner must already lead to the main indices,
// because a location index is required from the start.
void TnxFulltextIndexDescriptor::InitFulltextIndex(int32_t locationIndex,
                                                   std::string_view name) {
  CheckEntryName(*this, name);
  FName = name;
  // If no index qualifies, FindDefaultLocationIndex answers -1, and the check below raises with
  // that number in its text.
  if (locationIndex < 0) locationIndex = FindDefaultLocationIndex();
  CheckLocationIndex(locationIndex);
  FLocationIndex = locationIndex;
  // The hubs exist from here on for the life of the index, which is why streaming, Validate and
  // IsEqual use them without a null test.
  FExtractors = CreateItem<TnxTokenExtractorHubDescriptor>(nullptr, this);
  FFilters = CreateItem<TnxTokenFilterHubDescriptor>(nullptr, this);
  FTokenIndexes = CreateItem<TnxTokenIndexHubDescriptor>(nullptr, this);
  // Comes last, so that notices about renumbered main indexes are asked for only once the location
  // number has been accepted and the hubs stand.
  RegisterIndexListener();
}

void TnxFulltextIndexDescriptor::SetLocationIndexNumber(int32_t number) {
  CheckWritable();
  CheckLocationIndex(number);
  FLocationIndex = number;
}

// A location index must lead from one 32-bit number to one record. It therefore has to refuse
// duplicates and have a composite key of exactly one field, of type Word32 or AutoInc. A unique
// key over two such fields does not qualify, nor does a single field of another type.
bool TnxFulltextIndexDescriptor::IsValidLocationIndex(int32_t number) {
  TnxMainIndicesDescriptor* indices = GetMainIndices();
  // The range test comes before Index is called. No reachable main indices means that no number is
  // valid.
  if (!indices || number < 0 || number >= indices->IndexCount()) return false;
  TnxIndexDescriptor& index = indices->Index(number);
  if (index.DuplicatesMode() == nxIndexDuplicates) return false;
  // Only the composite key class offers a list of key fields, so the class is tested before the
  // cast.
  if (!index.KeyDescriptor().Is<TnxCompKeyDescriptor>()) return false;
  auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
  if (key.GetKeyFieldCount() != 1) return false;
  const TnxFieldDescriptor* field = key.GetKeyField(0).GetFieldDescriptor();
  // The field can be null when the key names one that cannot be found; such an index does not
  // qualify.
  return field && (field->FieldType() == nxtWord32 || field->FieldType() == nxtAutoInc);
}

// The table's default index is preferred, then the lowest number that qualifies. If the default is
// 0 and unsuitable while 2 and 3 both qualify, the answer is 2.
int32_t TnxFulltextIndexDescriptor::FindDefaultLocationIndex() {
  TnxMainIndicesDescriptor* indices = GetMainIndices();
  if (!indices) return -1;
  if (IsValidLocationIndex(indices->DefaultIndex())) return indices->DefaultIndex();
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (IsValidLocationIndex(i)) return i;
  return -1;
}

void TnxFulltextIndexDescriptor::CheckLocationIndex(int32_t number) {
  if (!IsValidLocationIndex(number))
    RaiseFmt(DBIERR_INVALIDDESC, "Invalid location index (%d)", number);
}

// The number is checked at each call, since the main indices may have changed since it was set.
// Passing the check also proves that GetMainIndices is not null here.
TnxIndexDescriptor& TnxFulltextIndexDescriptor::GetLocationIndex() {
  CheckLocationIndex(FLocationIndex);
  return GetMainIndices()->Index(FLocationIndex);
}

// Keeps FLocationIndex on the same index when main indexes are renumbered, and refuses the removal
// of that index while this one refers to it.
void TnxFulltextIndexDescriptor::IndexNumberChanged(int32_t phase, int32_t oldNumber,
                                                    int32_t newNumber) {
  FollowNumber(*this, FLocationIndex, phase, oldNumber, newNumber, kIndexStillReferenced,
               [&] { return IndexName(GetMainIndices(), FLocationIndex); });
}

// Name and location number are not in this block: TnxFulltextDescriptor writes them ahead of it
// because the reader needs them to create the index.
void TnxFulltextIndexDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseFulltextDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  FExtractors->WriteToWriter(writer, targetVersion);
  FFilters->WriteToWriter(writer, targetVersion);
  FTokenIndexes->WriteToWriter(writer, targetVersion);
}

void TnxFulltextIndexDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseFulltextDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // The hubs were made by InitFulltextIndex and are filled in place, in the order in which they
  // were written.
  FExtractors->ReadFromReader(reader);
  FFilters->ReadFromReader(reader);
  FTokenIndexes->ReadFromReader(reader);
}

void TnxFulltextIndexDescriptor::Validate() {
  TnxBaseFulltextDictionaryItem::Validate();
  CheckEntryName(*this, FName);
  // The location index was valid when set, but its key, its fields or its duplicates mode may have
  // been altered since, so it is tested again.
  CheckLocationIndex(FLocationIndex);
  FExtractors->Validate();
  FFilters->Validate();
  FTokenIndexes->Validate();
}

// The base comparison runs first, and the cast to this class is made only when it has succeeded.
bool TnxFulltextIndexDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseFulltextDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFulltextIndexDescriptor&>(other);
  return FLocationIndex == o.FLocationIndex && FExtractors->IsEqual(*o.FExtractors) &&
         FFilters->IsEqual(*o.FFilters) && FTokenIndexes->IsEqual(*o.FTokenIndexes);
}

// --- the levels below a full-text index

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseFulltextIndexDictionaryItem, TnxBaseFulltextDictionaryItem,
                              "TnxBaseFulltextIndexDictionaryItem", nullptr)

TnxBaseFulltextIndexDictionaryItem::TnxBaseFulltextIndexDictionaryItem(TnxDictionaryItem* owner)
    : TnxBaseFulltextDictionaryItem(owner) {}

// Nearest full-text index among the owners, at whatever hub depth the item sits. Null when there
// is none.
TnxFulltextIndexDescriptor* TnxBaseFulltextIndexDictionaryItem::GetFulltextIndex() const noexcept {
  TnxFulltextIndexDescriptor* index = nullptr;
  TryGetParentOf(index);
  return index;
}

void TnxBaseFulltextIndexDictionaryItem::WriteToWriter(TnxWriter& writer,
                                                       int32_t targetVersion) const {
  TnxBaseFulltextDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxBaseFulltextIndexDictionaryItem::ReadFromReader(TnxReader& reader) {
  TnxBaseFulltextDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

// Level for items that carry a number. For an entry of a hub the number is its position there,
// which TnxHubEntries sets and keeps up to date.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxNumberedFulltextIndexDictionaryItem,
                              TnxBaseFulltextIndexDictionaryItem,
                              "TnxNumberedFulltextIndexDictionaryItem", nullptr)

TnxNumberedFulltextIndexDictionaryItem::TnxNumberedFulltextIndexDictionaryItem(
    TnxDictionaryItem* owner)
    : TnxBaseFulltextIndexDictionaryItem(owner) {}

void TnxNumberedFulltextIndexDictionaryItem::WriteToWriter(TnxWriter& writer,
                                                           int32_t targetVersion) const {
  TnxBaseFulltextIndexDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FNumber);
}

void TnxNumberedFulltextIndexDictionaryItem::ReadFromReader(TnxReader& reader) {
  TnxBaseFulltextIndexDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // The number is compared, not taken over. Add has already given the entry its position, so the
  // third entry of a list must find 2 in the stream; anything else means that the stream does not
  // fit the tree being built.
  if (reader.ReadInteger() != FNumber) RaiseCode(nxeIncompatibleStream);
}

// Common level of extractors and filters; token indexes branch off one level higher. It has no
// fields of its own, only its version number in the stream.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseTokenSourceDescriptor,
                              TnxNumberedFulltextIndexDictionaryItem,
                              "TnxBaseTokenSourceDescriptor", nullptr)

TnxBaseTokenSourceDescriptor::TnxBaseTokenSourceDescriptor(TnxDictionaryItem* owner)
    : TnxNumberedFulltextIndexDictionaryItem(owner) {}

void TnxBaseTokenSourceDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxNumberedFulltextIndexDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxBaseTokenSourceDescriptor::ReadFromReader(TnxReader& reader) {
  TnxNumberedFulltextIndexDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

// ------------------------------------------------------------------ hubs

template <class TEntry>
void TnxHubEntries<TEntry>::CheckPosition(const TnxDictionaryItem& hub, int32_t position) const {
  if (position < 0 || position >= Count())
    hub.RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", position);
}

template <class TEntry>
TEntry& TnxHubEntries<TEntry>::Entry(const TnxDictionaryItem& hub, int32_t position) const {
  CheckPosition(hub, position);
  return *FEntries[static_cast<size_t>(position)].second;
}

template <class TEntry>
const std::string& TnxHubEntries<TEntry>::Name(const TnxDictionaryItem& hub,
                                               int32_t position) const {
  CheckPosition(hub, position);
  return FEntries[static_cast<size_t>(position)].first;
}

// Gives the first position with that name, or -1. Add uses it to keep names unique within one hub;
// the same name may occur in another hub.
template <class TEntry>
int32_t TnxHubEntries<TEntry>::IndexOf(std::string_view name) const noexcept {
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (FulltextSameName(FEntries[i].first, name)) return static_cast<int32_t>(i);
  return -1;
}

// Creates an entry of the class under the hub's ownership and returns it. The name is kept beside
// the entry, not in it, so an entry learns its own name only through the hub.
template <class TEntry>
TEntry& TnxHubEntries<TEntry>::Add(TnxDictionaryItem& hub, std::string_view name,
                                   const TnxItemClass& cls) {
  hub.CheckWritable();
  CheckEntryName(hub, name);
  if (IndexOf(name) >= 0) hub.RaiseCode(DBIERR_NAMENOTUNIQUE);
  auto entry = TnxBaseFulltextDictionaryItem::CreateItem<TEntry>(&cls, &hub);
  // Count is taken before the entry is appended, so the number equals the position it is about to
  // get: 0 for the first, 1 for the second.
  entry->SetNumber(Count());
  FEntries.emplace_back(std::string(name), std::move(entry));
  return *FEntries.back().second;
}

// Removes one entry and closes the gap. A position outside the list is ignored, unlike in Entry
// and Name, which raise.
template <class TEntry>
void TnxHubEntries<TEntry>::Delete(TnxDictionaryItem& hub, int32_t position) {
  hub.CheckWritable();
  if (position < 0 || position >= Count()) return;
  const auto at = FEntries.begin() + position;
  // The entry is destroyed while its pair, name included, is still in the list. A bit-array token
  // index looks up its name through the hub in its destructor to remove its indexes; erasing first
  // would leave it without that name.
  at->second.reset();
  FEntries.erase(at);
  // Restores the rule that number equals position. After position 1 of four entries is deleted,
  // the former 2 and 3 become 1 and 2.
  for (int32_t i = position; i < Count(); ++i) FEntries[static_cast<size_t>(i)].second->SetNumber(i);
}

// The version of Free for callers that change the hub: it refuses when the hub is not writable.
template <class TEntry>
void TnxHubEntries<TEntry>::Clear(TnxDictionaryItem& hub) {
  hub.CheckWritable();
  Free();
}

template <class TEntry>
void TnxHubEntries<TEntry>::Free() noexcept {
  // From the end, so the remaining entries keep their positions and need no new numbers. As in
  // Delete, each entry goes before its name does.
  while (!FEntries.empty()) {
    FEntries.back().second.reset();
    FEntries.pop_back();
  }
}

template <class TEntry>
void TnxHubEntries<TEntry>::Write(TnxWriter& writer, int32_t targetVersion) const {
  writer.WriteListBegin();
  for (const auto& [name, entry] : FEntries) {
    // Here the name comes before the class name, the reverse of the list in
    // TnxFulltextDescriptor::WriteToWriter. Read follows this order, so the two layouts must not
    // be made alike on one side only.
    nxWriteRawString(writer, name);
    nxWriteRawString(writer, entry->ClassName());
    entry->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
}

namespace {

// Hubs may hold hubs. A stream can nest them only this deep, so that a
// damaged or hostile one cannot exhaust the stack.
constexpr int32_t kMaxHubNesting = 32;

// Has to name every hub class. A new kind of hub that is missing here would not count towards the
// nesting limit.
bool IsHub(const TnxDictionaryItem& item) noexcept {
  return item.Is<TnxTokenExtractorHubDescriptor>() || item.Is<TnxTokenFilterHubDescriptor>() ||
         item.Is<TnxTokenIndexHubDescriptor>();
}

// Counts the hub itself and the hubs among its owners; other owners in between add nothing. A hub
// held directly by a full-text index has depth 1, a hub inside that one depth 2.
int32_t HubNesting(const TnxDictionaryItem& hub) noexcept {
  int32_t depth = 0;
  for (const TnxDictionaryItem* p = &hub; p; p = p->GetOwner())
    if (IsHub(*p)) ++depth;
  return depth;
}

}  // namespace

// Replaces the entries with those of the stream. Entries that are hubs come back here through
// their own ReadFromReader, so the stream decides how deep this goes.
template <class TEntry>
void TnxHubEntries<TEntry>::Read(TnxDictionaryItem& hub, TnxReader& reader) {
  Clear(hub);
  // Tested before the list is opened and so before any further descent: depth 32 is still read,
  // depth 33 raises.
  if (HubNesting(hub) > kMaxHubNesting) hub.RaiseCode(nxeIncompatibleStream);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const std::string name = reader.ReadString();
    // Each of the three entry classes names its registry in its class definition, so extractors,
    // filters and token indexes can be created only from their own family.
    const TnxDescriptorRegistry& registry = *TEntry::ClassInfo().GetClassRegistry();
    const TnxItemClass& cls = ReadRegisteredClass(reader, hub, &registry, registry.FamilyText());
    // The entry joins the hub before its body is read. It needs its number for the comparison with
    // the stream and its owner for HubNesting to count the levels above it.
    Add(hub, name, cls).ReadFromReader(reader);
  }
  reader.ReadListEnd();
}

// Names are checked again along with the entries, and the first failure ends the walk with an
// exception.
template <class TEntry>
void TnxHubEntries<TEntry>::Validate(const TnxDictionaryItem& hub) const {
  for (const auto& [name, entry] : FEntries) {
    CheckEntryName(hub, name);
    entry->Validate();
  }
}

template <class TEntry>
bool TnxHubEntries<TEntry>::IsEqual(const TnxHubEntries& other) const {
  return std::equal(FEntries.begin(), FEntries.end(), other.FEntries.begin(),
                    other.FEntries.end(),
                    [](const auto& a, const auto& b) { return a.second->IsEqual(*b.second); });
}

// The member bodies stand in this source file, so other translation units can link only to the
// instantiations made here. A further entry class needs its own line.
template class TnxHubEntries<TnxBaseTokenExtractorDescriptor>;
template class TnxHubEntries<TnxBaseTokenFilterDescriptor>;
template class TnxHubEntries<TnxBaseTokenIndexDescriptor>;

// --- the three bases that carry entries

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseTokenExtractorDescriptor, TnxBaseTokenSourceDescriptor,
                              "TnxBaseTokenExtractorDescriptor", &TokenExtractorRegistry())

TnxBaseTokenExtractorDescriptor::TnxBaseTokenExtractorDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTokenSourceDescriptor(owner) {}

TnxBaseTokenExtractorDescriptor::~TnxBaseTokenExtractorDescriptor() = default;

// Gives each extractor a filter hub of its own. Filters have no such hub, so the creation of hubs
// within hubs ends there.
void TnxBaseTokenExtractorDescriptor::InitFulltextItem() {
  TnxBaseTokenSourceDescriptor::InitFulltextItem();
  FFilters = CreateItem<TnxTokenFilterHubDescriptor>(nullptr, this);
}

void TnxBaseTokenExtractorDescriptor::WriteToWriter(TnxWriter& writer,
                                                    int32_t targetVersion) const {
  TnxBaseTokenSourceDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  FFilters->WriteToWriter(writer, targetVersion);
}

void TnxBaseTokenExtractorDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenSourceDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FFilters->ReadFromReader(reader);
}

void TnxBaseTokenExtractorDescriptor::Validate() {
  TnxBaseTokenSourceDescriptor::Validate();
  FFilters->Validate();
}

// The cast is made only after the base comparison has succeeded, so the order of the two operands
// matters.
bool TnxBaseTokenExtractorDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseTokenSourceDescriptor::IsEqual(other) &&
         FFilters->IsEqual(*static_cast<const TnxBaseTokenExtractorDescriptor&>(other).FFilters);
}

// Base of the filters and of the filter hub. Unlike extractors and token indexes it owns no
// further hub, and its stream block is just the version number.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseTokenFilterDescriptor, TnxBaseTokenSourceDescriptor,
                              "TnxBaseTokenFilterDescriptor", &TokenFilterRegistry())

TnxBaseTokenFilterDescriptor::TnxBaseTokenFilterDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTokenSourceDescriptor(owner) {}

void TnxBaseTokenFilterDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseTokenSourceDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxBaseTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenSourceDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

// Base of the token indexes and of their hub. Each carries its own filter hub beside its number.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseTokenIndexDescriptor, TnxNumberedFulltextIndexDictionaryItem,
                              "TnxBaseTokenIndexDescriptor", &TokenIndexRegistry())

TnxBaseTokenIndexDescriptor::TnxBaseTokenIndexDescriptor(TnxDictionaryItem* owner)
    : TnxNumberedFulltextIndexDictionaryItem(owner) {}

TnxBaseTokenIndexDescriptor::~TnxBaseTokenIndexDescriptor() = default;

void TnxBaseTokenIndexDescriptor::InitFulltextItem() {
  TnxNumberedFulltextIndexDictionaryItem::InitFulltextItem();
  FFilters = CreateItem<TnxTokenFilterHubDescriptor>(nullptr, this);
}

// Finds the entry's name by its number, which works because the hub keeps numbers equal to
// positions. The answer is empty when the owner is not a token index hub, as for the top hub of a
// full-text index, or when the number lies outside the list.
std::string TnxBaseTokenIndexDescriptor::GetNameInHub() const {
  const TnxDictionaryItem* parent = GetOwner();
  if (!parent || !parent->Is<TnxTokenIndexHubDescriptor>()) return {};
  const auto& hub = static_cast<const TnxTokenIndexHubDescriptor&>(*parent);
  if (Number() < 0 || Number() >= hub.GetTokenIndexCount()) return {};
  return hub.GetTokenIndexName(Number());
}

void TnxBaseTokenIndexDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxNumberedFulltextIndexDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  FFilters->WriteToWriter(writer, targetVersion);
}

void TnxBaseTokenIndexDescriptor::ReadFromReader(TnxReader& reader) {
  TnxNumberedFulltextIndexDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FFilters->ReadFromReader(reader);
}

void TnxBaseTokenIndexDescriptor::Validate() {
  TnxNumberedFulltextIndexDictionaryItem::Validate();
  FFilters->Validate();
}

bool TnxBaseTokenIndexDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxNumberedFulltextIndexDictionaryItem::IsEqual(other) &&
         FFilters->IsEqual(*static_cast<const TnxBaseTokenIndexDescriptor&>(other).FFilters);
}

// --- the hubs

NX_DEFINE_ITEM_CLASS(TnxTokenExtractorHubDescriptor, TnxBaseTokenExtractorDescriptor,
                     "TnxTokenExtractorHubDescriptor", nullptr)

TnxTokenExtractorHubDescriptor::TnxTokenExtractorHubDescriptor(TnxDictionaryItem* owner)
    : TnxHubDescriptor(owner) {}

// The class falls back to the field extractor. The name is passed on as given, with no default for
// an empty one, unlike in the two Add methods for filters and token indexes.
TnxBaseTokenExtractorDescriptor& TnxTokenExtractorHubDescriptor::AddTokenExtractor(
    std::string_view name, const TnxItemClass* cls) {
  return FEntries.Add(*this, name, cls ? *cls : TnxFieldTokenExtractorDescriptor::ClassInfo());
}

NX_DEFINE_ITEM_CLASS(TnxTokenFilterHubDescriptor, TnxBaseTokenFilterDescriptor,
                     "TnxTokenFilterHubDescriptor", nullptr)

TnxTokenFilterHubDescriptor::TnxTokenFilterHubDescriptor(TnxDictionaryItem* owner)
    : TnxHubDescriptor(owner) {}

// An empty name becomes the default entry name, so only one filter per hub can be added that way.
// Without a class the single-character separator filter is made.
TnxBaseTokenFilterDescriptor& TnxTokenFilterHubDescriptor::AddTokenFilter(
    std::string_view name, const TnxItemClass* cls) {
  return FEntries.Add(*this, name.empty() ? nxDefaultFulltextEntryName : name,
                      cls ? *cls : TnxWideCharSeparatorTokenFilterDescriptor::ClassInfo());
}

NX_DEFINE_ITEM_CLASS(TnxTokenIndexHubDescriptor, TnxBaseTokenIndexDescriptor,
                     "TnxTokenIndexHubDescriptor", nullptr)

TnxTokenIndexHubDescriptor::TnxTokenIndexHubDescriptor(TnxDictionaryItem* owner)
    : TnxHubDescriptor(owner) {}

// As with filters, an empty name means the default one; the class falls back to the bit-array
// token index.
TnxBaseTokenIndexDescriptor& TnxTokenIndexHubDescriptor::AddTokenIndex(std::string_view name,
                                                                       const TnxItemClass* cls) {
  return FEntries.Add(*this, name.empty() ? nxDefaultFulltextEntryName : name,
                      cls ? *cls : TnxBitArrayTokenIndexDescriptor::ClassInfo());
}

// ------------------------------------------------------------ extractors

NX_DEFINE_ITEM_CLASS(TnxFieldTokenExtractorDescriptor, TnxBaseTokenExtractorDescriptor,
                     "TnxFieldTokenExtractorDescriptor", nullptr)

TnxFieldTokenExtractorDescriptor::TnxFieldTokenExtractorDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTokenExtractorDescriptor(owner) {
  // No field has been chosen yet. The listener makes FieldNumberChanged follow the field once a
  // number is set.
  FFieldNumber = -1;
  RegisterFieldListener();
}

// The number is not checked here, so it can be set before the field exists; Validate makes up for
// that.
void TnxFieldTokenExtractorDescriptor::SetFieldNumber(int32_t number) {
  CheckWritable();
  FFieldNumber = number;
}

// Follows the field through renumbering and carries the message for a removal that is refused
// while this extractor still refers to the field.
void TnxFieldTokenExtractorDescriptor::FieldNumberChanged(int32_t phase, int32_t oldNumber,
                                                          int32_t newNumber) {
  ApplyFieldNumberChange(*this, "Cannot remove field %s because it is still referenced by an index",
                         phase, oldNumber, newNumber);
}

void TnxFieldTokenExtractorDescriptor::WriteToWriter(TnxWriter& writer,
                                                     int32_t targetVersion) const {
  TnxBaseTokenExtractorDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FFieldNumber);
}

void TnxFieldTokenExtractorDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenExtractorDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FFieldNumber = reader.ReadInteger();
}

void TnxFieldTokenExtractorDescriptor::Validate() {
  TnxBaseTokenExtractorDescriptor::Validate();
  // Checked only when a field list can be reached. A detached extractor passes with whatever
  // number it holds.
  if (FindFieldsOf(*this) && !FindFieldOf(*this))
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Invalid field number: %d", FFieldNumber);
}

bool TnxFieldTokenExtractorDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseTokenExtractorDescriptor::IsEqual(other) &&
         FFieldNumber == static_cast<const TnxFieldTokenExtractorDescriptor&>(other).FFieldNumber;
}

// --------------------------------------------------------------- filters

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseSeparatorTokenFilterDescriptor, TnxBaseTokenFilterDescriptor,
                              "TnxBaseSeparatorTokenFilterDescriptor", nullptr)

TnxBaseSeparatorTokenFilterDescriptor::TnxBaseSeparatorTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseTokenFilterDescriptor(owner) {}

void TnxBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t distance) {
  CheckWritable();
  FSeparatorDistance = distance;
}

void TnxBaseSeparatorTokenFilterDescriptor::WriteToWriter(TnxWriter& writer,
                                                          int32_t targetVersion) const {
  TnxBaseTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FSeparatorDistance);
}

void TnxBaseSeparatorTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenFilterDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FSeparatorDistance = reader.ReadInteger();
}

// Filter that holds one UTF-16 unit as its separator, so a character beyond U+FFFF, which takes
// two units, cannot be expressed here.
NX_DEFINE_ITEM_CLASS(TnxWideCharSeparatorTokenFilterDescriptor,
                     TnxBaseSeparatorTokenFilterDescriptor,
                     "TnxWideCharSeparatorTokenFilterDescriptor", nullptr)

TnxWideCharSeparatorTokenFilterDescriptor::TnxWideCharSeparatorTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseSeparatorTokenFilterDescriptor(owner) {}

void TnxWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t c) {
  CheckWritable();
  FSeparatorChar = c;
}

void TnxWideCharSeparatorTokenFilterDescriptor::WriteToWriter(TnxWriter& writer,
                                                              int32_t targetVersion) const {
  TnxBaseSeparatorTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(static_cast<int32_t>(FSeparatorChar));
}

void TnxWideCharSeparatorTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseSeparatorTokenFilterDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  const int32_t c = reader.ReadInteger();
  // The stream holds a full integer, but the field has 16 bits. Without this test the value
  // 0x10041 would be cut to 0x0041 and silently become the letter A.
  if (c < 0 || c > 0xFFFF) RaiseCode(nxeIncompatibleStream);
  FSeparatorChar = static_cast<char16_t>(c);
}

// Holds a set of character categories in place of a single separator character.
NX_DEFINE_ITEM_CLASS(TnxCategorySeparatorTokenFilterDescriptor,
                     TnxBaseSeparatorTokenFilterDescriptor,
                     "TnxCategorySeparatorTokenFilterDescriptor", nullptr)

TnxCategorySeparatorTokenFilterDescriptor::TnxCategorySeparatorTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseSeparatorTokenFilterDescriptor(owner) {}

void TnxCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(
    const TnxCharacterCategories& categories) {
  CheckWritable();
  FCategories = categories;
}

void TnxCategorySeparatorTokenFilterDescriptor::WriteToWriter(TnxWriter& writer,
                                                              int32_t targetVersion) const {
  TnxBaseSeparatorTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  // The set is written as a raw block of fixed size with no length before it, so writer and reader
  // must agree on the size of TStored.
  const TnxCharacterCategories::TStored stored = FCategories.ToStored();
  writer.Write(stored.data(), static_cast<int64_t>(stored.size()));
}

void TnxCategorySeparatorTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseSeparatorTokenFilterDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  TnxCharacterCategories::TStored stored{};
  // The remaining length is tested first, so a stream that is too short is reported as
  // incompatible before the block is read.
  if (reader.BytesLeft() < static_cast<int64_t>(stored.size())) RaiseCode(nxeIncompatibleStream);
  reader.Read(stored.data(), static_cast<int64_t>(stored.size()));
  FCategories = TnxCharacterCategories::FromStored(stored);
}

// Base of the filters described by locale mapping flags. The lowercase and uppercase classes
// answer with a fixed value and stream no data; only the custom class stores flags.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseLocaleMappingTokenFilterDescriptor,
                              TnxBaseTokenFilterDescriptor,
                              "TnxBaseLocaleMappingTokenFilterDescriptor", nullptr)

TnxBaseLocaleMappingTokenFilterDescriptor::TnxBaseLocaleMappingTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseTokenFilterDescriptor(owner) {}

int32_t TnxBaseLocaleMappingTokenFilterDescriptor::GetMappingFlags() const {
  // Reached only when a derived class does not override the method. There is no return statement,
  // so the method depends on RaiseFmt leaving by exception.
  RaiseFmt(DBIERR_NOTSUPPORTED, "%s is an abstract class", ClassName());
}

void TnxBaseLocaleMappingTokenFilterDescriptor::WriteToWriter(TnxWriter& writer,
                                                              int32_t targetVersion) const {
  TnxBaseTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxBaseLocaleMappingTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenFilterDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

// Its class alone says which mapping is meant: the flag, one of those LCMapString takes on
// Windows, is fixed in the code and never streamed.
NX_DEFINE_ITEM_CLASS(TnxLowercaseLocaleMappingTokenFilterDescriptor,
                     TnxBaseLocaleMappingTokenFilterDescriptor,
                     "TnxLowercaseLocaleMappingTokenFilterDescriptor", nullptr)

TnxLowercaseLocaleMappingTokenFilterDescriptor::TnxLowercaseLocaleMappingTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseLocaleMappingTokenFilterDescriptor(owner) {}

int32_t TnxLowercaseLocaleMappingTokenFilterDescriptor::GetMappingFlags() const {
  return static_cast<int32_t>(LCMAP_LOWERCASE);
}

NX_DEFINE_ITEM_CLASS(TnxUppercaseLocaleMappingTokenFilterDescriptor,
                     TnxBaseLocaleMappingTokenFilterDescriptor,
                     "TnxUppercaseLocaleMappingTokenFilterDescriptor", nullptr)

TnxUppercaseLocaleMappingTokenFilterDescriptor::TnxUppercaseLocaleMappingTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseLocaleMappingTokenFilterDescriptor(owner) {}

int32_t TnxUppercaseLocaleMappingTokenFilterDescriptor::GetMappingFlags() const {
  return static_cast<int32_t>(LCMAP_UPPERCASE);
}

NX_DEFINE_ITEM_CLASS(TnxCustomLocaleMappingTokenFilterDescriptor,
                     TnxBaseLocaleMappingTokenFilterDescriptor,
                     "TnxCustomLocaleMappingTokenFilterDescriptor", nullptr)

TnxCustomLocaleMappingTokenFilterDescriptor::TnxCustomLocaleMappingTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseLocaleMappingTokenFilterDescriptor(owner) {}

// The flags are kept as given, and neither this setter nor the reader below checks them.
void TnxCustomLocaleMappingTokenFilterDescriptor::SetMappingFlags(int32_t flags) {
  CheckWritable();
  FFlags = flags;
}

void TnxCustomLocaleMappingTokenFilterDescriptor::WriteToWriter(TnxWriter& writer,
                                                                int32_t targetVersion) const {
  TnxBaseLocaleMappingTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FFlags);
}

void TnxCustomLocaleMappingTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseLocaleMappingTokenFilterDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FFlags = reader.ReadInteger();
}

// The same pattern as the locale mapping filters, here for string folding: two classes with fixed
// flags and a custom one that stores them.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseFoldStringTokenFilterDescriptor,
                              TnxBaseTokenFilterDescriptor,
                              "TnxBaseFoldStringTokenFilterDescriptor", nullptr)

TnxBaseFoldStringTokenFilterDescriptor::TnxBaseFoldStringTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseTokenFilterDescriptor(owner) {}

int32_t TnxBaseFoldStringTokenFilterDescriptor::GetFoldFlags() const {
  RaiseFmt(DBIERR_NOTSUPPORTED, "%s is an abstract class", ClassName());
}

void TnxBaseFoldStringTokenFilterDescriptor::WriteToWriter(TnxWriter& writer,
                                                           int32_t targetVersion) const {
  TnxBaseTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxBaseFoldStringTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenFilterDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

NX_DEFINE_ITEM_CLASS(TnxPreComposeFoldStringTokenFilterDescriptor,
                     TnxBaseFoldStringTokenFilterDescriptor,
                     "TnxPreComposeFoldStringTokenFilterDescriptor", nullptr)

TnxPreComposeFoldStringTokenFilterDescriptor::TnxPreComposeFoldStringTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseFoldStringTokenFilterDescriptor(owner) {}

// The Windows folding flag for precomposed characters, in which a base letter and its accent
// become one character where such a character exists, as e plus U+0301 becomes U+00E9.
int32_t TnxPreComposeFoldStringTokenFilterDescriptor::GetFoldFlags() const {
  return static_cast<int32_t>(MAP_PRECOMPOSED);
}

NX_DEFINE_ITEM_CLASS(TnxDecomposeFoldStringTokenFilterDescriptor,
                     TnxBaseFoldStringTokenFilterDescriptor,
                     "TnxDecomposeFoldStringTokenFilterDescriptor", nullptr)

TnxDecomposeFoldStringTokenFilterDescriptor::TnxDecomposeFoldStringTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseFoldStringTokenFilterDescriptor(owner) {}

// The opposite direction: U+00E9 is taken apart into e and U+0301.
int32_t TnxDecomposeFoldStringTokenFilterDescriptor::GetFoldFlags() const {
  return static_cast<int32_t>(MAP_COMPOSITE);
}

NX_DEFINE_ITEM_CLASS(TnxCustomFoldStringTokenFilterDescriptor,
                     TnxBaseFoldStringTokenFilterDescriptor,
                     "TnxCustomFoldStringTokenFilterDescriptor", nullptr)

TnxCustomFoldStringTokenFilterDescriptor::TnxCustomFoldStringTokenFilterDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseFoldStringTokenFilterDescriptor(owner) {}

// As with the custom mapping flags, the value is stored unchecked.
void TnxCustomFoldStringTokenFilterDescriptor::SetFoldFlags(int32_t flags) {
  CheckWritable();
  FFlags = flags;
}

void TnxCustomFoldStringTokenFilterDescriptor::WriteToWriter(TnxWriter& writer,
                                                             int32_t targetVersion) const {
  TnxBaseFoldStringTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FFlags);
}

void TnxCustomFoldStringTokenFilterDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseFoldStringTokenFilterDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FFlags = reader.ReadInteger();
}

// ------------------------------------------------------------ token indexes

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseBitArrayStorageHandlerDescriptor,
                              TnxBaseFulltextIndexDictionaryItem,
                              "TnxBaseBitArrayStorageHandlerDescriptor",
                              &StorageHandlerRegistry())

TnxBaseBitArrayStorageHandlerDescriptor::TnxBaseBitArrayStorageHandlerDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseFulltextIndexDictionaryItem(owner) {}

// Storage handler whose only rule is that the full-text descriptor must have a blob descriptor.
NX_DEFINE_ITEM_CLASS(TnxSimpleBitArrayStorageHandlerDescriptor,
                     TnxBaseBitArrayStorageHandlerDescriptor,
                     "TnxSimpleBitArrayStorageHandlerDescriptor", nullptr)

TnxSimpleBitArrayStorageHandlerDescriptor::TnxSimpleBitArrayStorageHandlerDescriptor(
    TnxDictionaryItem* owner)
    : TnxBaseBitArrayStorageHandlerDescriptor(owner) {}

void TnxSimpleBitArrayStorageHandlerDescriptor::Validate() {
  TnxBaseBitArrayStorageHandlerDescriptor::Validate();
  TnxFulltextDescriptor* fulltext = GetFulltextDescriptor();
  // Validation supplies the missing blob, of the default class. CreateBlobDescriptor calls
  // CheckWritable, so this needs a writable dictionary; once the blob exists, nothing is changed.
  // TnxFulltextDescriptor::Validate checks the new blob after the indexes.
  if (fulltext && !fulltext->BlobDescriptor()) fulltext->CreateBlobDescriptor();
}

// Token index that works with up to two indexes in the token indices, one forward and one reverse.
// It does not own them but finds them by a name built from its own place in the tree.
NX_DEFINE_ITEM_CLASS(TnxBitArrayTokenIndexDescriptor, TnxBaseTokenIndexDescriptor,
                     "TnxBitArrayTokenIndexDescriptor", nullptr)

TnxBitArrayTokenIndexDescriptor::TnxBitArrayTokenIndexDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTokenIndexDescriptor(owner) {}

TnxBitArrayTokenIndexDescriptor::~TnxBitArrayTokenIndexDescriptor() {
  FStorageHandler.reset();
  // Both removals look up names through the owners and may raise. An exception must not leave a
  // destructor, as that would end the program.
  try {
    RemoveIndexDescriptor({});
    RemoveIndexDescriptor(nxReverseIndexSuffix);
  } catch (...) {
    // Going away regardless: the indexes stay behind in the token indices,
    // where validation of the dictionary no longer finds an owner for them.
  }
}

// Changes only this descriptor. The keys of the forward and reverse indexes take over the size
// when Validate calls AlignKey; the same holds for SetPerField.
void TnxBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t size) {
  CheckWritable();
  FMaxTokenSize = size;
}

void TnxBitArrayTokenIndexDescriptor::SetPerField(bool value) {
  CheckWritable();
  FPerField = value;
}

void TnxBitArrayTokenIndexDescriptor::SetAllFields(bool value) {
  CheckWritable();
  FAllFields = value;
}

void TnxBitArrayTokenIndexDescriptor::SetSegmentMap(bool value) {
  CheckWritable();
  FSegmentMap = value;
}

// Joins the full-text index name, the name in the hub and the optional suffix with '$': index Docs
// and entry Words give Docs$Words, and with suffix X Docs$Words$X. The name is never stored, so
// finding an index depends on both parts staying the same and on the owners still being there.
std::string TnxBitArrayTokenIndexDescriptor::BuildIndexName(std::string_view suffix) const {
  const TnxFulltextIndexDescriptor* index = GetFulltextIndex();
  std::string name = index ? index->Name() : std::string();
  name += '$';
  name += GetNameInHub();
  if (!suffix.empty()) {
    name += '$';
    name += suffix;
  }
  return name;
}

namespace {

// "Fulltext$Indices" as the item finds it; nothing when absent.
TnxBaseIndicesDescriptor* FindTokenIndices(TnxDictionaryItem& item) {
  TnxDictionaryItem* found = nullptr;
  item.FindRelatedDescriptor(TnxTokenIndicesDescriptor::ClassInfo(), found, &item);
  // The search may settle on nothing, so null and class are both tested before the cast.
  return found && found->Is<TnxBaseIndicesDescriptor>()
             ? static_cast<TnxBaseIndicesDescriptor*>(found)
             : nullptr;
}

}  // namespace

// Null covers both cases, no token indices at all and no index of that name; callers take either
// as absent.
TnxIndexDescriptor* TnxBitArrayTokenIndexDescriptor::FindIndexDescriptor(std::string_view suffix) {
  TnxBaseIndicesDescriptor* indices = FindTokenIndices(*this);
  return indices ? indices->GetIndexByName(BuildIndexName(suffix)) : nullptr;
}

void TnxBitArrayTokenIndexDescriptor::RemoveIndexDescriptor(std::string_view suffix) {
  TnxBaseIndicesDescriptor* indices = FindTokenIndices(*this);
  if (!indices) return;
  const std::string name = BuildIndexName(suffix);
  // Asking first makes the removal of an absent index do nothing, so the destructor can call this
  // for both suffixes without knowing which indexes exist.
  if (indices->GetIndexByName(name)) indices->RemoveIndexByName(name);
}

TnxBaseBitArrayStorageHandlerDescriptor& TnxBitArrayTokenIndexDescriptor::CreateStorageHandler(
    const TnxItemClass* cls) {
  CheckWritable();
  // The old handler goes before the new one is made; if creation raises, the token index is left
  // without a handler.
  FStorageHandler.reset();
  FStorageHandler = CreateItem<TnxBaseBitArrayStorageHandlerDescriptor>(
      cls ? cls : &TnxSimpleBitArrayStorageHandlerDescriptor::ClassInfo(), this);
  return *FStorageHandler;
}

void TnxBitArrayTokenIndexDescriptor::FreeStorageHandler() {
  CheckWritable();
  FStorageHandler.reset();
}

void TnxBitArrayTokenIndexDescriptor::WriteToWriter(TnxWriter& writer,
                                                    int32_t targetVersion) const {
  TnxBaseTokenIndexDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FMaxTokenSize);
  writer.WriteBoolean(FPerField);
  writer.WriteBoolean(FAllFields);
  writer.WriteBoolean(FSegmentMap);
}

void TnxBitArrayTokenIndexDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenIndexDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FMaxTokenSize = reader.ReadInteger();
  FPerField = reader.ReadBoolean();
  FAllFields = reader.ReadBoolean();
  FSegmentMap = reader.ReadBoolean();
}

// Copies this descriptor's settings into the key of one of its indexes. A null index means that
// this direction is not in use.
void TnxBitArrayTokenIndexDescriptor::AlignKey(TnxIndexDescriptor* index, bool reverse,
                                               int32_t locale, int32_t flags) {
  if (!index) return;
  // An index that carries the expected name but another key class cannot take these settings, so
  // it is refused before the cast.
  if (!index->KeyDescriptor().Is<TnxBitArrayTokenKeyDescriptor>()) RaiseCode(DBIERR_INVALIDDESC);
  auto& key = static_cast<TnxBitArrayTokenKeyDescriptor&>(index->KeyDescriptor());
  // Each value is compared before it is set because the setters call CheckWritable. A key that is
  // already aligned can thus be validated in a dictionary that is not writable.
  if (key.PerField() != FPerField) key.SetPerField(FPerField);
  if (key.MaxTokenSize() != FMaxTokenSize) key.SetMaxTokenSize(FMaxTokenSize);
  if (key.Reverse() != reverse) key.SetReverse(reverse);
  if (key.Locale() != locale) key.SetLocale(locale);
  if (key.CompareFlags() != flags) key.SetCompareFlags(flags);
}

// Settings flow one way, from this descriptor and its locale into the keys. A value set directly
// on such a key is overwritten here when it differs.
void TnxBitArrayTokenIndexDescriptor::Validate() {
  TnxBaseTokenIndexDescriptor::Validate();
  int32_t locale = 0;
  int32_t flags = 0;
  GetLocaleAndFlags(locale, flags);
  TnxIndexDescriptor* forward = GetIndexDescriptor();
  TnxIndexDescriptor* reverse = GetReverseIndexDescriptor();
  // The two keys differ only in the reverse flag; size, per-field setting, locale and compare
  // flags are the same for both.
  AlignKey(forward, false, locale, flags);
  AlignKey(reverse, true, locale, flags);
  // A handler is needed as soon as either index exists. It must be made before the next line,
  // whose call is what brings in the blob.
  if ((forward || reverse) && !FStorageHandler) CreateStorageHandler();
  if (FStorageHandler) FStorageHandler->Validate();
}

bool TnxBitArrayTokenIndexDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseTokenIndexDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxBitArrayTokenIndexDescriptor&>(other);
  return FMaxTokenSize == o.FMaxTokenSize && FPerField == o.FPerField &&
         FAllFields == o.FAllFields && FSegmentMap == o.FSegmentMap &&
         FulltextSameSubDescriptor(FStorageHandler, o.FStorageHandler);
}

// Token index that refers by number to an index among the table's main indices, in contrast to the
// bit-array one, which finds its indexes by name in the token indices.
NX_DEFINE_ITEM_CLASS(TnxMainIndexTokenIndexDescriptor, TnxBaseTokenIndexDescriptor,
                     "TnxMainIndexTokenIndexDescriptor", nullptr)

TnxMainIndexTokenIndexDescriptor::TnxMainIndexTokenIndexDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTokenIndexDescriptor(owner) {
  RegisterIndexListener();
}

// Stored without a check, so the number can be set before the index exists. GetMainIndex and
// Validate raise if it still does not fit.
void TnxMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t number) {
  CheckWritable();
  FMainIndex = number;
}

void TnxMainIndexTokenIndexDescriptor::SetIgnoreCase(bool value) {
  CheckWritable();
  FIgnoreCase = value;
}

// Without reachable main indices there is nothing to check against and the number passes.
// Otherwise it must be in range, and the index must use the main-index token key.
void TnxMainIndexTokenIndexDescriptor::CheckMainIndex(int32_t number) {
  TnxMainIndicesDescriptor* indices = GetMainIndices();
  if (!indices) return;
  if (number < 0 || number >= indices->IndexCount()) RaiseCode(DBIERR_NOSUCHINDEX);
  if (!indices->Index(number).KeyDescriptor().Is<TnxMainIndexTokenKeyDescriptor>())
    RaiseMsg(DBIERR_INVALIDDESC, "Index must use a TnxMainIndexTokenIndexKeyDescriptor");
}

TnxIndexDescriptor* TnxMainIndexTokenIndexDescriptor::GetMainIndex() {
  CheckMainIndex(FMainIndex);
  TnxMainIndicesDescriptor* indices = GetMainIndices();
  // Null only when the main indices cannot be reached; a wrong number has already raised in
  // CheckMainIndex.
  return indices ? &indices->Index(FMainIndex) : nullptr;
}

// The same treatment as for the location index: the number follows its index, and removing the
// index is refused.
void TnxMainIndexTokenIndexDescriptor::IndexNumberChanged(int32_t phase, int32_t oldNumber,
                                                          int32_t newNumber) {
  FollowNumber(*this, FMainIndex, phase, oldNumber, newNumber, kIndexStillReferenced,
               [&] { return IndexName(GetMainIndices(), FMainIndex); });
}

void TnxMainIndexTokenIndexDescriptor::WriteToWriter(TnxWriter& writer,
                                                     int32_t targetVersion) const {
  TnxBaseTokenIndexDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FMainIndex);
  writer.WriteBoolean(FIgnoreCase);
}

void TnxMainIndexTokenIndexDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTokenIndexDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FMainIndex = reader.ReadInteger();
  FIgnoreCase = reader.ReadBoolean();
}

void TnxMainIndexTokenIndexDescriptor::Validate() {
  TnxBaseTokenIndexDescriptor::Validate();
  TnxIndexDescriptor* index = GetMainIndex();
  // No main indices in reach, so there is no key to align.
  if (!index) return;
  int32_t locale = 0;
  int32_t flags = 0;
  GetLocaleAndFlags(locale, flags);
  // Ignoring case is added to the locale's own compare flags. When FIgnoreCase is false those
  // flags stay as they are, so case may still be ignored if the locale says so.
  if (FIgnoreCase) flags |= static_cast<int32_t>(NORM_IGNORECASE);
  // The cast relies on GetMainIndex having checked the key class just before.
  auto& key = static_cast<TnxMainIndexTokenKeyDescriptor&>(index->KeyDescriptor());
  // Compared before being set, as in AlignKey, so that nothing is written when the key already
  // agrees.
  if (key.Locale() != locale) key.SetLocale(locale);
  if (key.CompareFlags() != flags) key.SetCompareFlags(flags);
}

bool TnxMainIndexTokenIndexDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseTokenIndexDescriptor::IsEqual(other) &&
         FMainIndex == static_cast<const TnxMainIndexTokenIndexDescriptor&>(other).FMainIndex;
}

// ------------------------------------------------------------- token keys

NX_DEFINE_ITEM_CLASS(TnxBitArrayTokenKeyDescriptor, TnxBaseKeyDescriptor,
                     "TnxBitArrayTokenKeyDescriptor", nullptr)

TnxBitArrayTokenKeyDescriptor::TnxBitArrayTokenKeyDescriptor(TnxDictionaryItem* owner)
    : TnxBaseKeyDescriptor(owner) {}

void TnxBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t size) {
  CheckWritable();
  FMaxTokenSize = size;
}

void TnxBitArrayTokenKeyDescriptor::SetPerField(bool value) {
  CheckWritable();
  FPerField = value;
}

void TnxBitArrayTokenKeyDescriptor::SetReverse(bool value) {
  CheckWritable();
  FReverse = value;
}

void TnxBitArrayTokenKeyDescriptor::SetLocale(int32_t locale) {
  CheckWritable();
  FLocale = locale;
}

void TnxBitArrayTokenKeyDescriptor::SetCompareFlags(int32_t flags) {
  CheckWritable();
  FCompareFlags = flags;
}

int32_t TnxBitArrayTokenKeyDescriptor::GetKeyLength() {
  // Two bytes for each token character plus a fixed part, which is 2 bytes longer when the key is
  // kept per field. A token size of 50 gives 104, or 106 per field.
  return TokenKeyLength(FMaxTokenSize, FPerField ? 6 : 4);
}

void TnxBitArrayTokenKeyDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FMaxTokenSize);
  writer.WriteBoolean(FPerField);
  writer.WriteBoolean(FReverse);
  writer.WriteInteger(FLocale);
  writer.WriteInteger(FCompareFlags);
}

void TnxBitArrayTokenKeyDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseKeyDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FMaxTokenSize = reader.ReadInteger();
  FPerField = reader.ReadBoolean();
  FReverse = reader.ReadBoolean();
  FLocale = reader.ReadInteger();
  FCompareFlags = reader.ReadInteger();
}

// Key for a main index that serves a TnxMainIndexTokenIndexDescriptor. That descriptor sets locale
// and compare flags during Validate; token size and location setting belong to the key alone.
NX_DEFINE_ITEM_CLASS(TnxMainIndexTokenKeyDescriptor, TnxBaseKeyDescriptor,
                     "TnxMainIndexTokenKeyDescriptor", nullptr)

TnxMainIndexTokenKeyDescriptor::TnxMainIndexTokenKeyDescriptor(TnxDictionaryItem* owner)
    : TnxBaseKeyDescriptor(owner) {}

void TnxMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t size) {
  CheckWritable();
  FMaxTokenSize = size;
}

void TnxMainIndexTokenKeyDescriptor::SetIncludeLocation(bool value) {
  CheckWritable();
  FIncludeLocation = value;
}

void TnxMainIndexTokenKeyDescriptor::SetLocale(int32_t locale) {
  CheckWritable();
  FLocale = locale;
}

void TnxMainIndexTokenKeyDescriptor::SetCompareFlags(int32_t flags) {
  CheckWritable();
  FCompareFlags = flags;
}

int32_t TnxMainIndexTokenKeyDescriptor::GetKeyLength() {
  // The fixed part is 2 bytes, or 6 with the location included: a token size of 50 gives 102 or
  // 106.
  return TokenKeyLength(FMaxTokenSize, FIncludeLocation ? 6 : 2);
}

void TnxMainIndexTokenKeyDescriptor::WriteToWriter(TnxWriter& writer,
                                                   int32_t targetVersion) const {
  // An older target has no place for the location setting, so writing is refused before the first
  // byte of this key goes out, instead of dropping the setting.
  if (FIncludeLocation && targetVersion < nxTargetTokenKeyLocation)
    RaiseCode(DBIERR_SERVERVERSION);
  TnxBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  // Version 2 is used only when the location is included. A key without it keeps the version 1
  // layout, which readers that know only that version can still take.
  writer.WriteInteger(FIncludeLocation ? 2 : 1);
  writer.WriteInteger(FMaxTokenSize);
  writer.WriteInteger(FLocale);
  writer.WriteInteger(FCompareFlags);
  // In this layout the flag is written only when it is true, so version 1 has no byte here.
  if (FIncludeLocation) writer.WriteBoolean(true);
}

void TnxMainIndexTokenKeyDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseKeyDescriptor::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  FMaxTokenSize = reader.ReadInteger();
  FLocale = reader.ReadInteger();
  FCompareFlags = reader.ReadInteger();
  // The version is tested first, so the flag is read only when it is there. Version 1 also resets
  // the member to false, which matters when an item is read a second time.
  FIncludeLocation = version >= 2 && reader.ReadBoolean();
}

}  // namespace nx
