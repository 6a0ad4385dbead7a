/*
 * Holds, streams, checks and compares the referential-integrity rules of a table. A custom
 * descriptor owns a list of references; a reference owns one target cursor, which tells the table
 * referred to, plus a list of sources and a list of actions. When a list is read, class names are
 * looked up in the registry of their family, the member is created with its parent as owner, and
 * only then does it read its own block. Writers and readers must therefore keep the same order.
 * Owners matter beyond lifetime, because cursors find their table by searching upwards through the
 * parents.
 */
#include "nxsdDataDictionaryRefInt.h"

#include <algorithm>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"

namespace nx {

namespace {

bool RefIntSameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

// The families and the texts message 15499 names them by.
TnxDescriptorRegistry& ReferenceRegistry() {
  // A local static is built on the first call, so the registry exists as soon as a class
  // definition asks for it, whatever the order of static initialization. Each family has its own
  // registry, which keeps, say, an action class from being accepted where a source is expected.
  static TnxDescriptorRegistry registry("ReferenceDescriptor");
  return registry;
}
TnxDescriptorRegistry& TargetCursorRegistry() {
  static TnxDescriptorRegistry registry("TargetCursorDescriptor");
  return registry;
}
TnxDescriptorRegistry& SourceRegistry() {
  static TnxDescriptorRegistry registry("SourceDescriptor");
  return registry;
}
TnxDescriptorRegistry& ActionRegistry() {
  static TnxDescriptorRegistry registry("ActionDescriptor");
  return registry;
}

// Owned lists compare member by member, in order.
template <class T>
bool RefIntSameMembers(const std::vector<std::unique_ptr<T>>& a,
                 const std::vector<std::unique_ptr<T>>& b) {
  // The form with both end iterators also compares the lengths: lists of two and three members are
  // unequal, and the shorter one is never read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x->IsEqual(*y); });
}

// Freed from the last to the first, so that nothing that is still in the
// list refers to a member already gone.
template <class T>
void FreeBackwards(std::vector<std::unique_ptr<T>>& list) noexcept {
  while (!list.empty()) list.pop_back();
}

[[noreturn]] void RefIntRaiseInvalidCast() { throw EConvertError("Invalid class typecast"); }

}  // namespace

// ------------------------------------------------------------ the custom one

NX_DEFINE_ITEM_CLASS(TnxRefIntegrityDescriptor, TnxBaseCustomDescriptor,
                     "TnxRefIntegrityDescriptor", nullptr)

TnxRefIntegrityDescriptor::TnxRefIntegrityDescriptor(TnxDictionaryItem* owner)
    : TnxBaseCustomDescriptor(owner) {}

// The vector's own destructor promises no order, so the list is emptied explicitly from the back.
TnxRefIntegrityDescriptor::~TnxRefIntegrityDescriptor() { FreeReferences(); }

void TnxRefIntegrityDescriptor::FreeReferences() noexcept { FreeBackwards(FReferences); }

// The returned object lives on the heap, so the reference to it stays valid when the list grows,
// until that member is removed or the list is read anew. Null classes select the defaults chosen
// in Create and InitReference.
TnxReferenceDescriptor& TnxRefIntegrityDescriptor::AddReference(
    const TnxItemClass* cls, const TnxItemClass* targetCursorClass) {
  CheckWritable();
  FReferences.push_back(TnxReferenceDescriptor::Create(this, cls, targetCursorClass));
  return *FReferences.back();
}

void TnxRefIntegrityDescriptor::RemoveReference(int32_t index) {
  CheckWritable();
  // An index out of range is ignored here, while Reference raises an error for it. Later members
  // move down by one: after removing 1 of 0 to 2, the former 2 is found at 1.
  if (index < 0 || index >= ReferenceCount()) return;
  FReferences.erase(FReferences.begin() + index);
}

TnxReferenceDescriptor& TnxRefIntegrityDescriptor::Reference(int32_t index) const {
  // The index must lie between 0 and the count less one; the conversion to an unsigned type below
  // is right only after this test.
  if (index < 0 || index >= ReferenceCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
  return *FReferences[static_cast<size_t>(index)];
}

void TnxRefIntegrityDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseCustomDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& reference : FReferences) {
    nxWriteRawString(writer, reference->ClassName());
    // The target cursor's class goes out ahead of the reference's block, because the reader must
    // know it to create the reference, and the cursor is made together with the reference.
    nxWriteRawString(writer, reference->TargetCursor().ClassName());
    reference->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
}

void TnxRefIntegrityDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseCustomDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // Comes before the list is emptied, so a descriptor that may not be changed keeps its
  // references.
  CheckWritable();
  FreeReferences();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    // Two names are read for each member, in the order they were written: the class of the
    // reference, then that of its target cursor. They are looked up in different registries, so
    // they cannot be swapped.
    const TnxItemClass& cls = ReadClass(reader, ReferenceRegistry());
    const TnxItemClass& targetCursorClass = ReadClass(reader, TargetCursorRegistry());
    AddReference(&cls, &targetCursorClass).ReadFromReader(reader);
  }
  reader.ReadListEnd();
}

void TnxRefIntegrityDescriptor::Validate() {
  TnxBaseCustomDescriptor::Validate();
  for (const auto& reference : FReferences) reference->Validate();
}

bool TnxRefIntegrityDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  // The cast is reached only when the base comparison has found the two equal.
  return TnxBaseCustomDescriptor::IsEqual(other) &&
         RefIntSameMembers(FReferences, static_cast<const TnxRefIntegrityDescriptor&>(other).FReferences);
}

// Finds or creates: repeated calls give the same descriptor. The error for a foreign descriptor
// under the reserved name passes through from the search.
TnxRefIntegrityDescriptor& nxEnsureRefIntegrityDescriptor(TnxDataDictionary& dictionary) {
  if (TnxRefIntegrityDescriptor* found = nxFindRefIntegrityDescriptor(dictionary)) return *found;
  return static_cast<TnxRefIntegrityDescriptor&>(
      dictionary.CustomDescsDescriptor().AddCustomDescriptor(
          nxRefIntegrityDescriptorName, &TnxRefIntegrityDescriptor::ClassInfo()));
}

TnxRefIntegrityDescriptor* nxFindRefIntegrityDescriptor(const TnxBaseTableDescriptor& table) {
  const TnxCustomDescsDescriptor& list = table.CustomDescsDescriptor();
  const int32_t index = list.IndexOfCustomDescriptor(nxRefIntegrityDescriptorName);
  if (index < 0) return nullptr;
  TnxBaseCustomDescriptor& descriptor = list.CustomDescriptor(index);
  // A descriptor of another class under this name raises an error instead of giving null. Null
  // would tell nxEnsureRefIntegrityDescriptor that the name is free, and it would try to add a
  // second descriptor under it.
  if (!descriptor.Is<TnxRefIntegrityDescriptor>()) RefIntRaiseInvalidCast();
  return static_cast<TnxRefIntegrityDescriptor*>(&descriptor);
}

// ------------------------------------------------------------- references

NX_DEFINE_ITEM_CLASS(TnxReferenceDescriptor, TnxDictionaryItem, "TnxReferenceDescriptor",
                     &ReferenceRegistry())

TnxReferenceDescriptor::TnxReferenceDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// The actions go first, then the sources, and the target cursor last, so it is still there while
// the members of both lists are being destroyed.
TnxReferenceDescriptor::~TnxReferenceDescriptor() {
  FreeSourcesAndActions();
  FTargetCursor.reset();
}

void TnxReferenceDescriptor::FreeSourcesAndActions() noexcept {
  FreeBackwards(FActions);
  FreeBackwards(FSources);
}

// The way to obtain a complete reference. The constructor leaves it without a target cursor, since
// the cursor needs the finished reference as its owner; InitReference adds it. Streaming,
// Validate, IsEqual and DependsOn use FTargetCursor without a null test, so a reference built by
// other means must go through InitReference before use.
std::unique_ptr<TnxReferenceDescriptor> TnxReferenceDescriptor::Create(
    TnxDictionaryItem* owner, const TnxItemClass* cls, const TnxItemClass* targetCursorClass) {
  auto reference = nxNewItemOf<TnxReferenceDescriptor>(cls, owner);
  reference->InitReference(targetCursorClass);
  return reference;
}

void TnxReferenceDescriptor::InitReference(const TnxItemClass* targetCursorClass) {
  // Without a class the target is a table given by its name.
  FTargetCursor = nxNewItemOf<TnxBaseTargetCursorDescriptor>(
      targetCursorClass ? targetCursorClass : &TnxTableTargetCursorDescriptor::ClassInfo(), this);
}

void TnxReferenceDescriptor::SetTargetIndex(std::string_view name) {
  CheckWritable();
  FTargetIndex = name;
}

TnxBaseSourceDescriptor& TnxReferenceDescriptor::AddSource(const TnxItemClass* cls) {
  CheckWritable();
  FSources.push_back(nxNewItemOf<TnxBaseSourceDescriptor>(
      cls ? cls : &TnxFieldSourceDescriptor::ClassInfo(), this));
  return *FSources.back();
}

TnxBaseActionDescriptor& TnxReferenceDescriptor::AddAction(const TnxItemClass* cls) {
  CheckWritable();
  FActions.push_back(nxNewItemOf<TnxBaseActionDescriptor>(
      cls ? cls : &TnxBlockDeleteActionDescriptor::ClassInfo(), this));
  return *FActions.back();
}

TnxBaseSourceDescriptor& TnxReferenceDescriptor::Source(int32_t index) const {
  if (index < 0 || index >= SourceCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
  return *FSources[static_cast<size_t>(index)];
}

TnxBaseActionDescriptor& TnxReferenceDescriptor::Action(int32_t index) const {
  if (index < 0 || index >= ActionCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
  return *FActions[static_cast<size_t>(index)];
}

// The target cursor's block is written without its class name, which the owning list has already
// put in front of this block. Sources and actions differ: each brings its class name along. Both
// lists are written even when empty, so the reader can rely on finding two.
void TnxReferenceDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  FTargetCursor->WriteToWriter(writer, targetVersion);
  nxWriteRawString(writer, FTargetIndex);
  writer.WriteListBegin();
  for (const auto& source : FSources) WriteClassAndBlock(writer, *source, targetVersion);
  writer.WriteListEnd();
  writer.WriteListBegin();
  for (const auto& action : FActions) WriteClassAndBlock(writer, *action, targetVersion);
  writer.WriteListEnd();
}

void TnxReferenceDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // The cursor already exists in the right class, as AddReference created it from the stored name,
  // so it is filled in place.
  FTargetCursor->ReadFromReader(reader);
  FTargetIndex = reader.ReadString();
  CheckWritable();
  // Reading replaces the lists; without this the stored members would be appended to those already
  // there.
  FreeSourcesAndActions();
  // The first list holds the sources and the second the actions. Nothing in the stream tells them
  // apart but this order and the registry each is looked up in.
  reader.ReadListBegin();
  while (!reader.EndOfList()) AddSource(&ReadClass(reader, SourceRegistry())).ReadFromReader(reader);
  reader.ReadListEnd();
  reader.ReadListBegin();
  while (!reader.EndOfList()) AddAction(&ReadClass(reader, ActionRegistry())).ReadFromReader(reader);
  reader.ReadListEnd();
}

void TnxReferenceDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  FTargetCursor->Validate();
  for (const auto& source : FSources) source->Validate();
  for (const auto& action : FActions) action->Validate();
}

bool TnxReferenceDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxReferenceDescriptor&>(other);
  // The order inside each list counts: the same two sources the other way round make the
  // references unequal.
  return FTargetCursor->IsEqual(*o.FTargetCursor) && RefIntSameName(FTargetIndex, o.FTargetIndex) &&
         RefIntSameMembers(FSources, o.FSources) && RefIntSameMembers(FActions, o.FActions);
}

// Tells whether this reference uses the given index, as a change or removal of the index would
// matter to it. Index names can repeat between tables, so the name alone is not enough: an index
// named ByCode in table A does not count when the target is ByCode in table B. Items that are not
// indexes never match.
bool TnxReferenceDescriptor::DependsOn(const TnxDictionaryItem& item) const {
  if (!item.Is<TnxIndexDescriptor>()) return false;
  const auto& index = static_cast<const TnxIndexDescriptor&>(item);
  if (!RefIntSameName(index.Name(), FTargetIndex)) return false;
  TnxBaseTableDescriptor* table = nullptr;
  // The parent search has to succeed before table is dereferenced; an index outside a table gives
  // false.
  return index.TryGetParentOf(table) && FTargetCursor->DependsOn(*table);
}

// --------------------------------------------------------- target cursors

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseTargetCursorDescriptor, TnxDictionaryItem,
                              "TnxBaseTargetCursorDescriptor", &TargetCursorRegistry())

TnxBaseTargetCursorDescriptor::TnxBaseTargetCursorDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// The empty name stands for no table; the concrete cursors override this.
std::string TnxBaseTargetCursorDescriptor::GetTableName() const { return {}; }

TnxBaseTableDescriptor* TnxBaseTargetCursorDescriptor::OwningTable() const noexcept {
  // Null is the answer when no parent is a table, so callers have to test for it.
  TnxBaseTableDescriptor* table = nullptr;
  TryGetParentOf(table);
  return table;
}

// Carries no data, only a version number. Every class level writes such a number of its own, so
// one level can gain fields without disturbing the levels above or below it. The reader must take
// a number for each level, even for the empty ones.
void TnxBaseTargetCursorDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TnxBaseTargetCursorDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

bool TnxBaseTargetCursorDescriptor::DependsOn(const TnxDictionaryItem& item) const {
  if (!item.Is<TnxBaseTableDescriptor>()) return false;
  try {
    // GetTableName is virtual, so the kind of cursor decides how the name is found. The relative
    // cursor resolves its path at this moment and may raise, which is why the comparison stands
    // inside the try block. Exceptions outside the engine's own family still pass through.
    return RefIntSameName(static_cast<const TnxBaseTableDescriptor&>(item).GetTableName(),
                    GetTableName());
  } catch (const EnxBaseException&) {
    // A path that leads nowhere names no table.
    return false;
  }
}

NX_DEFINE_ITEM_CLASS(TnxCloneTargetCursorDescriptor, TnxBaseTargetCursorDescriptor,
                     "TnxCloneTargetCursorDescriptor", nullptr)

TnxCloneTargetCursorDescriptor::TnxCloneTargetCursorDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTargetCursorDescriptor(owner) {}

// The target is the table that holds the reference itself, so a table can refer to its own rows.
// The name is asked for anew on each call and so follows a rename; without a table it is empty.
std::string TnxCloneTargetCursorDescriptor::GetTableName() const {
  const TnxBaseTableDescriptor* table = OwningTable();
  return table ? table->GetTableName() : std::string();
}

void TnxCloneTargetCursorDescriptor::WriteToWriter(TnxWriter& writer,
                                                   int32_t targetVersion) const {
  TnxBaseTargetCursorDescriptor::WriteToWriter(writer, targetVersion);
  // A second version number after that of the base level; this class has no data of its own
  // either.
  writer.WriteInteger(1);
}

void TnxCloneTargetCursorDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTargetCursorDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
}

NX_DEFINE_ITEM_CLASS(TnxTableTargetCursorDescriptor, TnxBaseTargetCursorDescriptor,
                     "TnxTableTargetCursorDescriptor", nullptr)

TnxTableTargetCursorDescriptor::TnxTableTargetCursorDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTargetCursorDescriptor(owner) {}

// Storing an empty password overwrites the bytes of the current one before the string is
// destroyed.
TnxTableTargetCursorDescriptor::~TnxTableTargetCursorDescriptor() { StorePassword({}); }

void TnxTableTargetCursorDescriptor::StorePassword(std::string password) noexcept {
  // The old secret must not linger in freed memory.
  volatile char* p = FPassword.data();
  // The writes go through a volatile pointer, since a compiler may drop ordinary writes to memory
  // that is about to be freed. They must come before the swap, while FPassword still holds the old
  // text.
  for (size_t i = 0; i < FPassword.size(); ++i) p[i] = 0;
  // Swapping needs no allocation and cannot throw, as noexcept demands. The overwritten buffer
  // leaves with the parameter.
  FPassword.swap(password);
}

void TnxTableTargetCursorDescriptor::SetTableName(std::string_view name) {
  CheckWritable();
  // The name is checked before it is assigned, so a refused name leaves the previous one in place.
  // Validate passes the same two flags; change them together.
  if (const TnxErrorCode code = nxValidateTableName(name, true, false)) RaiseCode(code);
  FTableName = name;
}

void TnxTableTargetCursorDescriptor::SetPassword(std::string_view password) {
  CheckWritable();
  StorePassword(std::string(password));
}

void TnxTableTargetCursorDescriptor::WriteToWriter(TnxWriter& writer,
                                                   int32_t targetVersion) const {
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  // The older layout has no place for a password. Raising is preferred to losing it silently, and
  // it happens before anything is written. An empty password loses nothing, so such a cursor can
  // still go to an older target.
  if (!current && !FPassword.empty()) RaiseCode(DBIERR_SERVERVERSION);
  TnxBaseTargetCursorDescriptor::WriteToWriter(writer, targetVersion);
  // Version 2 is the name and the password, version 1 the name alone. The number must agree with
  // what follows, because the reader decides by it whether to expect a password.
  writer.WriteInteger(current ? 2 : 1);
  nxWriteRawString(writer, FTableName);
  if (current) nxWriteRawString(writer, FPassword);
}

void TnxTableTargetCursorDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTargetCursorDescriptor::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  FTableName = reader.ReadString();
  // A version 1 block ends after the name, so reading on would take the next item's data. The
  // password is then set to empty, which also wipes one held before the read.
  StorePassword(version >= 2 ? reader.ReadString() : std::string());
}

// Reading stores the name unchecked, so this is where a bad name from a stream is caught.
void TnxTableTargetCursorDescriptor::Validate() {
  TnxBaseTargetCursorDescriptor::Validate();
  if (const TnxErrorCode code = nxValidateTableName(FTableName, true, false)) RaiseCode(code);
}

bool TnxTableTargetCursorDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseTargetCursorDescriptor::IsEqual(other) &&
         RefIntSameName(FTableName, static_cast<const TnxTableTargetCursorDescriptor&>(other).FTableName);
}

NX_DEFINE_ITEM_CLASS(TnxRelativeTargetCursorDescriptor, TnxBaseTargetCursorDescriptor,
                     "TnxRelativeTargetCursorDescriptor", nullptr)

TnxRelativeTargetCursorDescriptor::TnxRelativeTargetCursorDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTargetCursorDescriptor(owner) {}

void TnxRelativeTargetCursorDescriptor::SetTablePath(std::string_view path) {
  // The path is kept as given; its form and its target are examined in Validate.
  CheckWritable();
  FTablePath = path;
}

// Chooses the starting table by the first character of the path: ".Lines" starts at the table that
// holds this reference, "Lines" at the data dictionary above it. An empty path also starts at the
// dictionary, and testing for it first is needed because front() is undefined on an empty string.
// Without a starting table an error is raised.
TnxBaseTableDescriptor& TnxRelativeTargetCursorDescriptor::ResolveTable() const {
  TnxBaseTableDescriptor* from = nullptr;
  if (!FTablePath.empty() && FTablePath.front() == '.') {
    from = OwningTable();
  } else {
    TnxDataDictionary* dictionary = nullptr;
    if (TryGetParentOf(dictionary)) from = dictionary;
  }
  if (!from) RaiseCode(DBIERR_NOSUCHTABLE);
  return TnxBaseTableDescriptor::ResolveTablePath(*from, FTablePath);
}

// Resolved on each call, so the result follows changes in the dictionary. A path that cannot be
// resolved raises an error, which DependsOn turns into false.
std::string TnxRelativeTargetCursorDescriptor::GetTableName() const {
  return ResolveTable().GetTableName();
}

void TnxRelativeTargetCursorDescriptor::WriteToWriter(TnxWriter& writer,
                                                      int32_t targetVersion) const {
  TnxBaseTargetCursorDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  nxWriteRawString(writer, FTablePath);
}

void TnxRelativeTargetCursorDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseTargetCursorDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // Only the text is read. Resolving it needs the parents and the target table in place, which
  // need not be so while a dictionary is still loading.
  FTablePath = reader.ReadString();
}

void TnxRelativeTargetCursorDescriptor::Validate() {
  TnxBaseTargetCursorDescriptor::Validate();
  // The form of the path is checked first, so a malformed one is reported as an invalid name and
  // not as a missing table.
  if (nxValidateChildPath(FTablePath) != 0) RaiseCode(DBIERR_INVALIDTABLENAME);
  // The table itself is not needed; the call is made for the error it raises when the path leads
  // nowhere.
  ResolveTable();
}

bool TnxRelativeTargetCursorDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseTargetCursorDescriptor::IsEqual(other) &&
         RefIntSameName(FTablePath,
                  static_cast<const TnxRelativeTargetCursorDescriptor&>(other).FTablePath);
}

// ------------------------------------------------- sources and actions

void TnxSkipOnNullItem::SetSkipOnNull(bool skip) {
  CheckWritable();
  FSkipOnNull = skip;
}

void TnxSkipOnNullItem::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  // The older layout cannot express the option. A set option is refused before anything is
  // written, while one that is off can be left out, as a version 1 block is read back as off.
  if (!current && FSkipOnNull) RaiseCode(DBIERR_SERVERVERSION);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(current ? 2 : 1);
  if (current) writer.WriteBoolean(FSkipOnNull);
}

void TnxSkipOnNullItem::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  // The order of the two conditions matters: the boolean is read only when the version says it is
  // there. For version 1 nothing is consumed and the option becomes false.
  FSkipOnNull = version >= 2 && reader.ReadBoolean();
}

// The class information names TnxDictionaryItem as the ancestor although the C++ base is
// TnxSkipOnNullItem, which has no class definition of its own here. The action base further down
// does the same.
NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseSourceDescriptor, TnxDictionaryItem,
                              "TnxBaseSourceDescriptor", &SourceRegistry())

TnxBaseSourceDescriptor::TnxBaseSourceDescriptor(TnxDictionaryItem* owner)
    : TnxSkipOnNullItem(owner) {}

NX_DEFINE_ITEM_CLASS(TnxFieldSourceDescriptor, TnxBaseSourceDescriptor,
                     "TnxFieldSourceDescriptor", nullptr)

TnxFieldSourceDescriptor::TnxFieldSourceDescriptor(TnxDictionaryItem* owner)
    : TnxBaseSourceDescriptor(owner) {
  // No field is chosen yet; -1 stays until SetFieldNumber or a read replaces it.
  FFieldNumber = -1;
  // The source keeps a field number, which can change as fields are added, moved or removed;
  // registering is what lets it hear of that through FieldNumberChanged.
  RegisterFieldListener();
}

void TnxFieldSourceDescriptor::SetFieldNumber(int32_t number) {
  // The number is not checked against the fields here; Validate does that.
  CheckWritable();
  FFieldNumber = number;
}

void TnxFieldSourceDescriptor::FieldNumberChanged(int32_t phase, int32_t oldNumber,
                                                  int32_t newNumber) {
  // The change is applied by a helper that is handed this object, so the rules for each phase live
  // there and not in this class.
  ApplyFieldNumberChange(*this, "Cannot remove field %s because it is still referenced by an index",
                         phase, oldNumber, newNumber);
}

void TnxFieldSourceDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseSourceDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FFieldNumber);
}

void TnxFieldSourceDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseSourceDescriptor::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FFieldNumber = reader.ReadInteger();
}

void TnxFieldSourceDescriptor::Validate() {
  TnxBaseSourceDescriptor::Validate();
  // Looks for the field through the parents, so a source can be valid only inside a dictionary
  // that has the field.
  if (!FindFieldOf(*this)) RaiseFmt(DBIERR_INVALIDDESC, "Invalid field number: %d", FFieldNumber);
}

bool TnxFieldSourceDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  // Fields are compared by number, not by name, so sources from two dictionaries can be equal and
  // yet mean differently named fields.
  return TnxBaseSourceDescriptor::IsEqual(other) &&
         FFieldNumber == static_cast<const TnxFieldSourceDescriptor&>(other).FFieldNumber;
}

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseActionDescriptor, TnxDictionaryItem,
                              "TnxBaseActionDescriptor", &ActionRegistry())

TnxBaseActionDescriptor::TnxBaseActionDescriptor(TnxDictionaryItem* owner)
    : TnxSkipOnNullItem(owner) {}

// Defines an action class that holds no data beyond the option of its base: the class itself says
// what is to be done. The class name is also the text registered for it, so renaming a class
// changes the name used in streams and stored dictionaries would no longer match. The block still
// has its own version number to allow later growth.
#define NX_DEFINE_REF_INTEGRITY_ACTION(Name)                                   \
  NX_DEFINE_ITEM_CLASS(Name, TnxBaseActionDescriptor, #Name, nullptr)          \
  Name::Name(TnxDictionaryItem* owner) : TnxBaseActionDescriptor(owner) {}     \
  void Name::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {   \
    TnxBaseActionDescriptor::WriteToWriter(writer, targetVersion);             \
    writer.WriteInteger(1);                                                    \
  }                                                                            \
  void Name::ReadFromReader(TnxReader& reader) {                               \
    TnxBaseActionDescriptor::ReadFromReader(reader);                           \
    ReadBlockVersion(reader, 1, 1);                                            \
  }

// In the current layout each of these writes, after the common item data, the number 2, the skip
// option and then its own number 1. For an older target it is 1 and 1, without the option.
NX_DEFINE_REF_INTEGRITY_ACTION(TnxCascadeDeleteActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxClearDeleteActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxSetDefaultDeleteActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxBlockDeleteActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxCascadeModifyActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxClearModifyActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxSetDefaultModifyActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxBlockModifyActionDescriptor)
NX_DEFINE_REF_INTEGRITY_ACTION(TnxTargetRequiredActionDescriptor)

#undef NX_DEFINE_REF_INTEGRITY_ACTION

}  // namespace nx
