/*
 * Builds, copies, stores and compares the description of a database table: its fields, indices,
 * record, blob and auto-increment parts, custom descriptors and nested tables. A data dictionary
 * is the root of such a tree and adds files, a stream descriptor and header settings. Parts are
 * owned from above through unique_ptr, and code that changes them calls CheckWritable first.
 * Blocks are written as a version number and then their parts in a fixed order; the readers follow
 * that order and rebuild members through the ordinary Add and Create methods, so the same checks
 * apply. A dictionary loads by clearing itself, reading and validating, and ends with default
 * contents if that fails. Once read-only, it keeps its written bytes for later saves and copies.
 */
#include "nxsdDataDictionary.h"

#include <algorithm>
#include <limits>

#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxllUtils.h"

namespace nx {

namespace {

// The last argument turns case sensitivity off, so "Orders" and "ORDERS" count as one name. List
// lookups, duplicate checks and the comparison of nested table names and encryption engines rest
// on this rule.
bool SameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

TnxDescriptorRegistry& Registry(TnxDescriptorFamily family) { return nxDescriptorRegistry(family); }

// Compares two optional parts: both absent is equal, one absent is different, and IsEqual is asked
// only when both exist.
template <class T>
bool SameSubDescriptor(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}

// Members of a list that all answer Name(), compared without regard to
// case: the position of the first one called Name, -1 when none.
template <class T>
int32_t IndexOfName(const std::vector<std::unique_ptr<T>>& list, std::string_view name) noexcept {
  // The scan runs from the front and stops at the first match. ValidateNamedMembers depends on
  // getting the lowest position.
  for (size_t i = 0; i < list.size(); ++i)
    if (SameName(list[i]->Name(), name)) return static_cast<int32_t>(i);
  return -1;
}

// Compares by position, so two lists with the same members in a different order are not equal.
template <class T>
bool SameMembers(const std::vector<std::unique_ptr<T>>& a,
                 const std::vector<std::unique_ptr<T>>& b) {
  // The size check comes first because the loop below uses positions of a to index b.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(*b[i])) return false;
  return true;
}

// Each member once by name (without regard to case), then validated.
template <class T>
void ValidateNamedMembers(const TnxDictionaryItem& list,
                          const std::vector<std::unique_ptr<T>>& members,
                          std::string_view duplicateText) {
  for (size_t i = 0; i < members.size(); ++i) {
    // A unique name is found at its own position i. With members "A", "B", "a" the lookup for i =
    // 2 gives 0, which is less than 2, so the third member is reported as the duplicate.
    if (IndexOfName(members, members[i]->Name()) < static_cast<int32_t>(i))
      list.RaiseFmt(DBIERR_NAMENOTUNIQUE, duplicateText, members[i]->Name());
    members[i]->Validate();
  }
}

// A list member as the stream holds it: class name, name, block.
template <class T>
void WriteNamedEntry(TnxWriter& writer, const T& member, int32_t targetVersion) {
  // The class name comes first because the reader must know which class to create before it can
  // hand the name and the block to the new member.
  nxWriteRawString(writer, member.ClassName());
  nxWriteRawString(writer, member.Name());
  member.WriteToWriter(writer, targetVersion);
}

// True when Item lies somewhere below Outer.
bool Encloses(const TnxDictionaryItem& outer, const TnxDictionaryItem& item) noexcept {
  // The walk starts at the owner of the item, so an item does not enclose itself.
  for (const TnxDictionaryItem* p = item.GetOwner(); p; p = p->GetOwner())
    if (p == &outer) return true;
  return false;
}

// A step of a table path names a nested table; "." and ".." are steps of
// their own.
bool IsPathStep(std::string_view name) noexcept { return name == "." || name == ".."; }

}  // namespace

// ------------------------------------------------------ custom descriptors

NX_DEFINE_ITEM_CLASS(TnxBaseCustomDescriptor, TnxDictionaryItem, "TnxBaseCustomDescriptor",
                     &Registry(TnxDescriptorFamily::dfCustom))

TnxBaseCustomDescriptor::TnxBaseCustomDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// Makes a standalone descriptor with the given owner. It does not enter the owner's list;
// AddCustomDescriptor does that.
std::unique_ptr<TnxBaseCustomDescriptor> TnxBaseCustomDescriptor::Create(
    TnxDictionaryItem* owner, std::string_view name, const TnxItemClass* cls) {
  // No descriptor exists yet that could raise the error, so the exception is thrown directly,
  // before anything is allocated.
  if (nxCheckIdentifier(name, DBIERR_INVALIDNAME, false, true) != 0)
    throw EnxBaseCustomDescriptorException::CreateByCode(DBIERR_INVALIDNAME);
  auto descriptor = nxNewItemOf<TnxBaseCustomDescriptor>(cls, owner);
  descriptor->InitCustomDescriptor(name);
  return descriptor;
}

void TnxBaseCustomDescriptor::InitCustomDescriptor(std::string_view name) { FName = name; }

void TnxBaseCustomDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (nxCheckIdentifier(FName, DBIERR_INVALIDNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDNAME);
}

// The cast is reached only after the base comparison succeeded. The names are compared exactly
// here, so "Tax" and "TAX" differ, although the list that holds them treats both as the same name.
bool TnxBaseCustomDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxDictionaryItem::IsEqual(other) &&
         FName == static_cast<const TnxBaseCustomDescriptor&>(other).FName;
}

NX_DEFINE_ITEM_CLASS(TnxCustomDescsDescriptor, TnxDictionaryItem, "TnxCustomDescsDescriptor",
                     &Registry(TnxDescriptorFamily::dfCustomDescs))

TnxCustomDescsDescriptor::TnxCustomDescsDescriptor(TnxDictionaryItem* owner)
    : TnxDictionaryItem(owner) {}

// Frees the members from the last to the first while the list object itself is still intact.
TnxCustomDescsDescriptor::~TnxCustomDescsDescriptor() {
  while (!FDescriptors.empty()) FDescriptors.pop_back();
}

std::unique_ptr<TnxCustomDescsDescriptor> TnxCustomDescsDescriptor::Create(
    TnxDictionaryItem* owner, const TnxItemClass* cls) {
  return nxNewItemOf<TnxCustomDescsDescriptor>(cls, owner);
}

// Adds a named descriptor and returns a reference to it. The vector holds pointers, so the
// reference survives later additions that move the vector's storage, but not the removal of the
// descriptor.
TnxBaseCustomDescriptor& TnxCustomDescsDescriptor::AddCustomDescriptor(std::string_view name,
                                                                       const TnxItemClass* cls) {
  CheckWritable();
  // Create makes the same check; doing it here first raises the error from this list instead.
  if (nxCheckIdentifier(name, DBIERR_INVALIDNAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDNAME);
  if (IndexOfCustomDescriptor(name) >= 0)
    RaiseFmt(DBIERR_NAMENOTUNIQUE, "Duplicated custom descriptor name: %s", std::string(name));
  // The descriptor is complete before the list grows, so an exception from Create leaves the list
  // as it was.
  FDescriptors.push_back(TnxBaseCustomDescriptor::Create(this, name, cls));
  return *FDescriptors.back();
}

void TnxCustomDescsDescriptor::RemoveCustomDescriptor(int32_t index) {
  CheckWritable();
  // An index out of range is ignored here, whereas CustomDescriptor raises an error for it. A
  // successful removal moves later members down: after removing 1 from four members, the former 2
  // and 3 are 1 and 2.
  if (index < 0 || index >= CustomDescriptorCount()) return;
  FDescriptors.erase(FDescriptors.begin() + index);
}

int32_t TnxCustomDescsDescriptor::IndexOfCustomDescriptor(std::string_view name) const noexcept {
  return IndexOfName(FDescriptors, name);
}

void TnxCustomDescsDescriptor::ClearCustomDescriptors() {
  CheckWritable();
  while (!FDescriptors.empty()) FDescriptors.pop_back();
}

// Returns a reference that can be modified even though the method is const: the list keeps its
// shape, but the caller can still change the member.
TnxBaseCustomDescriptor& TnxCustomDescsDescriptor::CustomDescriptor(int32_t index) const {
  if (index < 0 || index >= CustomDescriptorCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
  return *FDescriptors[static_cast<size_t>(index)];
}

void TnxCustomDescsDescriptor::WriteCustomEntry(TnxWriter& writer, int32_t index,
                                                int32_t targetVersion) const {
  WriteNamedEntry(writer, CustomDescriptor(index), targetVersion);
}

// Reads one member in the order WriteNamedEntry wrote it: class, name, block. It goes through
// AddCustomDescriptor, so a stream with an invalid or repeated name is refused the same way as a
// direct call. The member is appended to those already present.
TnxBaseCustomDescriptor& TnxCustomDescsDescriptor::ReadCustomEntry(TnxReader& reader) {
  const TnxItemClass& cls = ReadClass(reader, Registry(TnxDescriptorFamily::dfCustom));
  const std::string name = reader.ReadString();
  TnxBaseCustomDescriptor& descriptor = AddCustomDescriptor(name, &cls);
  descriptor.ReadFromReader(reader);
  return descriptor;
}

void TnxCustomDescsDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  // The target is checked before this block writes its first value.
  RefuseOlderTarget(targetVersion);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  // This is the block version that ReadFromReader accepts as its minimum and maximum. A change to
  // the layout below has to be made in both methods together with this number.
  writer.WriteInteger(1);
  writer.WriteInteger(CustomDescriptorCount());
  for (int32_t i = 0; i < CustomDescriptorCount(); ++i)
    WriteCustomEntry(writer, i, targetVersion);
}

void TnxCustomDescsDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // The block holds the whole list, not members to add to the present ones.
  ClearCustomDescriptors();
  const int32_t count = ReadCount(reader);
  for (int32_t i = 0; i < count; ++i) ReadCustomEntry(reader);
}

void TnxCustomDescsDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  ValidateNamedMembers(*this, FDescriptors, "Duplicated custom descriptor name: %s");
}

bool TnxCustomDescsDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxDictionaryItem::IsEqual(other) &&
         SameMembers(FDescriptors, static_cast<const TnxCustomDescsDescriptor&>(other).FDescriptors);
}

// ------------------------------------------------------------ nested tables

NX_DEFINE_ITEM_CLASS(TnxTablesDescriptor, TnxDictionaryItem, "TnxTablesDescriptor",
                     &Registry(TnxDescriptorFamily::dfTables))

TnxTablesDescriptor::TnxTablesDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

TnxTablesDescriptor::~TnxTablesDescriptor() {
  while (!FTables.empty()) FTables.pop_back();
}

std::unique_ptr<TnxTablesDescriptor> TnxTablesDescriptor::Create(TnxDictionaryItem* owner,
                                                                 const TnxItemClass* cls) {
  return nxNewItemOf<TnxTablesDescriptor>(cls, owner);
}

// Adds an empty nested table after checking its name and depth, and returns it for the caller to
// fill. Reading a stream and copying from another table both come through here, so the same limits
// hold for them.
TnxNestedTableDescriptor& TnxTablesDescriptor::AddTable(std::string_view name,
                                                        const TnxItemClass* cls) {
  CheckWritable();
  if (nxCheckIdentifier(name, DBIERR_INVALIDTABLENAME, false, true) != 0)
    RaiseCode(DBIERR_INVALIDTABLENAME);
  // ResolveTablePath gives these two names a meaning of their own, so a table with such a name
  // could not be reached by a path.
  if (IsPathStep(name))
    RaiseMsg(DBIERR_INVALIDTABLENAME, nxErrorCodeToText(DBIERR_INVALIDTABLENAME));
  if (IndexOfTable(name) >= 0)
    RaiseFmt(DBIERR_NAMENOTUNIQUE, "Duplicated table name: %s", std::string(name));
  // The new table counts as level 1, and each nested table above this list adds one. A table
  // directly in the dictionary has depth 1, and a table inside that one has depth 2.
  int32_t depth = 1;
  for (const TnxDictionaryItem* p = GetOwner(); p; p = p->GetOwner())
    if (p->Is<TnxNestedTableDescriptor>()) ++depth;
  // The limit itself is still allowed. Because tables are read, written, copied and validated by
  // recursion, it also bounds how deep those calls can go.
  if (depth > nxMaxNestedTableDepth)
    RaiseFmt(DBIERR_INVALIDDESC, "Tables cannot be nested deeper than %d levels",
             nxMaxNestedTableDepth);
  FTables.push_back(TnxNestedTableDescriptor::Create(this, name, cls));
  return *FTables.back();
}

// Raises an error for an unknown name; callers that want to test for a table use IndexOfTable,
// which answers -1.
TnxNestedTableDescriptor& TnxTablesDescriptor::GetTable(std::string_view name) const {
  const int32_t index = IndexOfTable(name);
  if (index < 0) RaiseCode(DBIERR_NOSUCHTABLE);
  return *FTables[static_cast<size_t>(index)];
}

int32_t TnxTablesDescriptor::IndexOfTable(std::string_view name) const noexcept {
  return IndexOfName(FTables, name);
}

void TnxTablesDescriptor::GetTableNames(TStringList& list) const {
  list.Clear();
  // The list receives plain pointers next to the names. This descriptor still owns the tables, so
  // the pointers are good only until a table is removed.
  for (const auto& table : FTables) list.AddObject(table->Name(), table.get());
}

void TnxTablesDescriptor::ClearTables() {
  CheckWritable();
  while (!FTables.empty()) FTables.pop_back();
}

TnxNestedTableDescriptor& TnxTablesDescriptor::Table(int32_t index) const {
  if (index < 0 || index >= TableCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
  return *FTables[static_cast<size_t>(index)];
}

void TnxTablesDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  RefuseOlderTarget(targetVersion);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(TableCount());
  // A nested table writes its own complete block here, including its own list of tables, so the
  // whole subtree is stored depth first.
  for (const auto& table : FTables) WriteNamedEntry(writer, *table, targetVersion);
}

void TnxTablesDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // As with custom descriptors, the block replaces the present list. Old tables left in place
  // could clash with the names about to be read.
  ClearTables();
  const int32_t count = ReadCount(reader);
  for (int32_t i = 0; i < count; ++i) {
    const TnxItemClass& cls = ReadClass(reader, Registry(TnxDescriptorFamily::dfNestedTable));
    const std::string name = reader.ReadString();
    // The table joins the list first and is then filled. If its block cannot be read it stays
    // there half filled, and the dictionary's LoadFromStream removes it by clearing everything.
    AddTable(name, &cls).ReadFromReader(reader);
  }
}

void TnxTablesDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  ValidateNamedMembers(*this, FTables, "Duplicated table descriptor name: %s");
}

bool TnxTablesDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxDictionaryItem::IsEqual(other) &&
         SameMembers(FTables, static_cast<const TnxTablesDescriptor&>(other).FTables);
}

// ---------------------------------------------------------------- tables

NX_DEFINE_ABSTRACT_ITEM_CLASS(TnxBaseTableDescriptor, TnxLocalizedDictionaryItem,
                              "TnxBaseTableDescriptor", nullptr)

TnxBaseTableDescriptor::TnxBaseTableDescriptor(TnxDictionaryItem* owner)
    : TnxLocalizedDictionaryItem(owner) {}

// The dictionary's destructor has already called ReleaseTable when this runs for a dictionary; the
// second call then finds empty pointers and does nothing.
TnxBaseTableDescriptor::~TnxBaseTableDescriptor() { ReleaseTable(); }

// Creates the three parts that a table has from the start; the record, blob, auto-increment and
// indices parts stay absent until asked for. It must run before Clear, ReadFromReader or Validate,
// which use these three without testing for null.
void TnxBaseTableDescriptor::InitTable() {
  FFieldsDescriptor = TnxFieldsDescriptor::Create(this);
  FCustomDescs = TnxCustomDescsDescriptor::Create(this);
  FTables = TnxTablesDescriptor::Create(this);
}

// Frees the parts without asking CheckWritable, so it also works for a read-only table.
void TnxBaseTableDescriptor::ReleaseTable() noexcept {
  // The registry holds plain pointers to items inside the other parts, so it goes before them. An
  // item that unregisters its name while being destroyed then finds no registry, and
  // UnregisterConstraintName returns at once.
  FConstraintNames.reset();
  FCustomDescs.reset();
  FIndicesDescriptor.reset();
  FFieldsDescriptor.reset();
  FRecordDescriptor.reset();
  FBlobDescriptor.reset();
  FAutoIncDescriptor.reset();
  FTables.reset();
}

// Empties the table but keeps the fields, custom descriptor and nested table lists as objects. The
// argument has no effect at this level; the dictionary's own Clear uses it to decide about default
// contents.
void TnxBaseTableDescriptor::Clear(bool) {
  CheckWritable();
  FCustomDescs->ClearCustomDescriptors();
  RemoveIndicesDescriptor();
  FFieldsDescriptor->Clear(false);
  RemoveRecordDescriptor();
  RemoveBlobDescriptor();
  RemoveLocaleDescriptor();
  RemoveAutoIncDescriptor();
  FTables->ClearTables();
}

std::string TnxBaseTableDescriptor::GetTableName() const { return {}; }

// Copies the structure of another table: its own locale, its fields and, by recursion, its nested
// tables. Indices, blob, auto-increment and custom descriptors are not taken over, and the record
// descriptor is made new instead of copied.
void TnxBaseTableDescriptor::InitFromTable(TnxBaseTableDescriptor& source) {
  CheckWritable();
  // Clearing a table that is its own source would leave nothing to copy.
  if (&source == this) return;
  // Clearing would free a source inside this table, and a source around it
  // would grow while it is copied: such a source is copied as it is now.
  if (Encloses(*this, source) || Encloses(source, *this)) {
    // The snapshot is a separate tree without an owner, so neither table encloses the other and
    // the copy into it takes the direct path below. Copying a dictionary into its own nested table
    // "A", for example, would otherwise add tables to the very list being walked.
    auto snapshot = TnxDataDictionary::Create();
    snapshot->InitFromTable(source);
    // The qualified call stays in this method even for a derived class, whose override continues
    // its own work after this returns.
    TnxBaseTableDescriptor::InitFromTable(*snapshot);
    return;
  }
  Clear(false);
  if (const TnxLocaleDescriptor* locale = source.OwnLocaleDescriptor())
    CreateLocaleDescriptor(&locale->ClassType()).Assign(*locale);
  const TnxFieldsDescriptor& fields = source.FieldsDescriptor();
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const TnxFieldDescriptor& field = fields.Field(i);
    // The copy keeps the class of the source field. The sixth argument is false for every field,
    // whatever the source has, and a locale is not part of AddField, so it is copied separately
    // below.
    TnxFieldDescriptor& copy =
        FFieldsDescriptor->AddField(field.Name(), field.Description(), field.FieldType(),
                                    field.fdUnits(), field.fdDecPl(), false, &field.ClassType());
    if (const TnxLocaleDescriptor* locale = field.OwnLocaleDescriptor())
      copy.CreateLocaleDescriptor(&locale->ClassType()).Assign(*locale);
  }
  const TnxTablesDescriptor& tables = source.TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i) {
    TnxNestedTableDescriptor& table = tables.Table(i);
    // The nested table is filled only after it has its place in this tree. AddTable applies the
    // depth limit at the new position, so a subtree that fits in the source may be refused here.
    FTables->AddTable(table.Name(), &table.ClassType()).InitFromTable(table);
  }
  // The cast holds because the class is requested by name in the same statement.
  auto& record = static_cast<TnxHeapRecordDescriptor&>(
      CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record.SetRecordEngine("Variable");
  record.CreateRecordCompressionDescriptor();
}

// Tests an index before it is added, without changing anything. An empty constraint name skips the
// lookup, so any number of indices can go without one; a name already registered in this table
// refuses the item.
bool TnxBaseTableDescriptor::CanAcceptItem(TnxIndexDescriptor& item) {
  if (!item.ConstraintName().empty() && FindConstraint(item.ConstraintName())) return false;
  return item.IsValidForTable(*this);
}

TnxBaseRecordDescriptor& TnxBaseTableDescriptor::CreateRecordDescriptor(const TnxItemClass* cls) {
  CheckWritable();
  // The old descriptor is destroyed before its successor is made, so the two never exist side by
  // side. If Create throws, the table is left without a record descriptor.
  FRecordDescriptor.reset();
  FRecordDescriptor = TnxBaseRecordDescriptor::Create(this, "Record", cls);
  return *FRecordDescriptor;
}

TnxBaseBlobDescriptor& TnxBaseTableDescriptor::CreateBlobDescriptor(const TnxItemClass* cls) {
  CheckWritable();
  FBlobDescriptor.reset();
  FBlobDescriptor =
      TnxBaseBlobDescriptor::Create(this, "Blob", cls ? cls : &TnxHeapBlobDescriptor::ClassInfo());
  return *FBlobDescriptor;
}

TnxBaseAutoIncDescriptor& TnxBaseTableDescriptor::CreateAutoIncDescriptor(
    const TnxItemClass* cls) {
  CheckWritable();
  FAutoIncDescriptor.reset();
  FAutoIncDescriptor = TnxBaseAutoIncDescriptor::Create(this, "AutoInc", cls);
  return *FAutoIncDescriptor;
}

// Replaces the indices with an empty set of the given class, or of the default main class when
// none is given. The class is checked before the old indices are removed, so an unsupported class
// costs nothing.
TnxMainIndicesDescriptor& TnxBaseTableDescriptor::CreateIndicesDescriptor(
    const TnxItemClass* cls) {
  CheckWritable();
  const TnxItemClass& c = cls ? *cls : TnxMainIndicesDescriptor::ClassInfo();
  // The table's indices are always main indices: they keep the default.
  if (!c.InheritsFrom(TnxMainIndicesDescriptor::ClassInfo()))
    RaiseFmt(nxeUnsupportedDescriptor, "%s class is not supported: %s",
             Registry(TnxDescriptorFamily::dfMainIndices).FamilyText(),
             std::string(c.ClassName()));
  RemoveIndicesDescriptor();
  auto indices = TnxBaseIndicesDescriptor::Create(this, "Indices", &c);
  // Create returns the base type. The InheritsFrom check above is what makes this downcast valid,
  // and release hands the ownership over without a copy.
  FIndicesDescriptor.reset(static_cast<TnxMainIndicesDescriptor*>(indices.release()));
  return *FIndicesDescriptor;
}

void TnxBaseTableDescriptor::RemoveRecordDescriptor() {
  CheckWritable();
  FRecordDescriptor.reset();
}

void TnxBaseTableDescriptor::RemoveBlobDescriptor() {
  CheckWritable();
  FBlobDescriptor.reset();
}

void TnxBaseTableDescriptor::RemoveAutoIncDescriptor() {
  CheckWritable();
  FAutoIncDescriptor.reset();
}

void TnxBaseTableDescriptor::RemoveIndicesDescriptor() {
  CheckWritable();
  if (!FIndicesDescriptor) return;
  // Whoever holds an index number hears of its removal (and may refuse).
  FIndicesDescriptor->Clear(true);
  // This is reached only if Clear returned normally. A refusal by exception leaves the descriptor
  // in place.
  FIndicesDescriptor.reset();
}

// CheckWritable is reached only when the indices have to be created; existing ones are returned
// without it.
TnxMainIndicesDescriptor& TnxBaseTableDescriptor::EnsureIndicesDescriptor() {
  return FIndicesDescriptor ? *FIndicesDescriptor : CreateIndicesDescriptor();
}

void TnxBaseTableDescriptor::ClearAll() {
  CheckWritable();
  Clear(false);
}

// Answers null both for an unknown name and for a table where no name is registered, since the
// registry exists only while it has entries.
TnxDictionaryItem* TnxBaseTableDescriptor::FindConstraint(std::string_view name) const {
  int32_t index = -1;
  if (!FConstraintNames || !FConstraintNames->Find(name, index)) return nullptr;
  return static_cast<TnxDictionaryItem*>(FConstraintNames->Objects(index));
}

int32_t TnxBaseTableDescriptor::GetFieldIndexByName(std::string_view name) const {
  return FFieldsDescriptor ? FFieldsDescriptor->IndexOfField(name) : -1;
}

int32_t TnxBaseTableDescriptor::GetIndexNumberByName(std::string_view name) const {
  return FIndicesDescriptor ? FIndicesDescriptor->GetIndexNumberByName(name) : -1;
}

int32_t TnxBaseTableDescriptor::GetBookmarkSize(int32_t indexNumber) const {
  // Without indices the header size is the answer for any index number, and the number is not
  // checked.
  if (!FIndicesDescriptor) return nxBookmarkHeaderSize;
  if (indexNumber < 0 || indexNumber >= FIndicesDescriptor->IndexCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", indexNumber);
  // Key lengths saturate at the largest int32; so does the bookmark.
  const int64_t size = int64_t(nxBookmarkHeaderSize) +
                       FIndicesDescriptor->Index(indexNumber).KeyDescriptor().GetKeyLength();
  // The sum is made in 64 bits: a key length of 2147483647 plus the header would overflow an
  // int32. The result is capped at 2147483647 instead.
  return static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
}

TnxBaseTableDescriptor* TnxBaseTableDescriptor::GetParentTable() const noexcept {
  TnxBaseTableDescriptor* parent = nullptr;
  TryGetParentOf(parent);
  return parent;
}

// Walks a path step by step from the given table. From table T, "A:..:B" goes to A inside T, back
// up to T, then to B inside T. An empty path or "." gives the starting table, and an unknown name
// raises an error through GetTable.
TnxBaseTableDescriptor& TnxBaseTableDescriptor::ResolveTablePath(TnxBaseTableDescriptor& table,
                                                                 std::string_view path) {
  TnxBaseTableDescriptor* current = &table;
  std::string rest(path);
  std::string head;
  std::string tail;
  while (!rest.empty()) {
    nxSplitAtCharSet(rest, ":", head, tail);
    if (head == "..") {
      TnxBaseTableDescriptor* parent = current->GetParentTable();
      // A ".." at the outermost table has nowhere to go and is reported like a missing table.
      if (!parent) current->RaiseCode(DBIERR_NOSUCHTABLE);
      current = parent;
    } else if (head != ".") {
      current = &current->TablesDescriptor().GetTable(head);
    }
    // The remainder becomes the next input, and the loop ends when nothing is left.
    rest.swap(tail);
  }
  return *current;
}

// Records which item holds a constraint name. The pointer is not owned, so an item must unregister
// before it is destroyed, unless the registry itself goes first as in ReleaseTable.
void TnxBaseTableDescriptor::RegisterConstraintName(TnxDictionaryItem& item,
                                                    const std::string& name) {
  if (!FConstraintNames) {
    // The list is set up completely before it is put in place. It is sorted without regard to
    // case, so "PK_A" and "pk_a" collide.
    auto names = std::make_unique<TStringList>();
    names->SetCaseSensitive(false);
    names->SetSorted(true);
    FConstraintNames = std::move(names);
  }
  int32_t index = -1;
  // The holder is not compared, so registering the same item twice under one name is an error as
  // well.
  if (FConstraintNames->Find(name, index))
    RaiseMsg(DBIERR_NAMENOTUNIQUE, "Constraint name already in use: \"" + name + "\"");
  FConstraintNames->AddObject(name, &item);
}

void TnxBaseTableDescriptor::UnregisterConstraintName(TnxDictionaryItem& item,
                                                      const std::string& name) {
  int32_t index = -1;
  if (!FConstraintNames || !FConstraintNames->Find(name, index)) return;
  // Only the item's own registration goes: another item may hold the name.
  if (FConstraintNames->Objects(index) != &item) return;
  FConstraintNames->Delete(index);
  // An empty registry is dropped, which brings back the state before the first registration.
  if (FConstraintNames->Count() == 0) FConstraintNames.reset();
}

// Finds the part of this table that matches the requested class. Requests for the families listed
// are settled here; others pass to the base class together with the origin.
bool TnxBaseTableDescriptor::FindRelatedDescriptor(const TnxItemClass& cls,
                                                   TnxDictionaryItem*& item,
                                                   TnxDictionaryItem* origin) {
  // Returns true even when the item is null, which ends the search at this table. If a caller asks
  // for TnxHeapBlobDescriptor and the table has a blob descriptor of an unrelated class, the
  // answer is "none", not a blob from elsewhere.
  auto answer = [&](TnxDictionaryItem* own) {
    item = own && own->InheritsFrom(cls) ? own : nullptr;
    return true;
  };
  if (cls.InheritsFrom(TnxTablesDescriptor::ClassInfo())) return answer(FTables.get());
  if (cls.InheritsFrom(TnxCustomDescsDescriptor::ClassInfo())) return answer(FCustomDescs.get());
  if (cls.InheritsFrom(TnxFieldsDescriptor::ClassInfo())) return answer(FFieldsDescriptor.get());
  if (cls.InheritsFrom(TnxMainIndicesDescriptor::ClassInfo()))
    return answer(FIndicesDescriptor.get());
  if (cls.InheritsFrom(TnxBaseBlobDescriptor::ClassInfo())) return answer(FBlobDescriptor.get());
  if (cls.InheritsFrom(TnxBaseRecordDescriptor::ClassInfo()))
    return answer(FRecordDescriptor.get());
  if (cls.InheritsFrom(TnxBaseAutoIncDescriptor::ClassInfo()))
    return answer(FAutoIncDescriptor.get());
  return TnxLocalizedDictionaryItem::FindRelatedDescriptor(cls, item, origin);
}

// Writes every part under its own identifier, absent ones included, so the reader meets the same
// sequence for any table. Order and spelling must agree with ReadFromReader.
void TnxBaseTableDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  RefuseOlderTarget(targetVersion);
  TnxLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteIdent("LocaleDescriptor");
  WriteLocaleBlock(writer, targetVersion);
  writer.WriteIdent("RecordDescriptor");
  WriteOptionalSubDescriptor(writer, FRecordDescriptor.get(), targetVersion);
  writer.WriteIdent("BlobDescriptor");
  WriteOptionalSubDescriptor(writer, FBlobDescriptor.get(), targetVersion);
  writer.WriteIdent("FieldsDescriptor");
  WriteOptionalSubDescriptor(writer, FFieldsDescriptor.get(), targetVersion);
  writer.WriteIdent("IndicesDescriptor");
  WriteOptionalSubDescriptor(writer, FIndicesDescriptor.get(), targetVersion);
  writer.WriteIdent("AutoIncDescriptor");
  WriteOptionalSubDescriptor(writer, FAutoIncDescriptor.get(), targetVersion);
  writer.WriteIdent("CustomDescsDescriptor");
  WriteOptionalSubDescriptor(writer, FCustomDescs.get(), targetVersion);
  writer.WriteIdent("TablesDescriptor");
  WriteOptionalSubDescriptor(writer, FTables.get(), targetVersion);
}

// Replaces the contents with the block in the stream. Optional parts are removed before their
// entry is read, so a part that is absent in the stream is absent afterwards too.
void TnxBaseTableDescriptor::ReadFromReader(TnxReader& reader) {
  TnxLocalizedDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);

  RemoveLocaleDescriptor();
  ReadExpectedIdent(reader, "LocaleDescriptor");
  ReadLocaleBlock(reader);

  RemoveRecordDescriptor();
  ReadExpectedIdent(reader, "RecordDescriptor");
  if (const TnxItemClass* cls = ReadOptionalClass(reader, Registry(TnxDescriptorFamily::dfRecord)))
    CreateRecordDescriptor(cls).ReadFromReader(reader);

  RemoveBlobDescriptor();
  ReadExpectedIdent(reader, "BlobDescriptor");
  if (const TnxItemClass* cls = ReadOptionalClass(reader, Registry(TnxDescriptorFamily::dfBlob)))
    CreateBlobDescriptor(cls).ReadFromReader(reader);

  ReadExpectedIdent(reader, "FieldsDescriptor");
  // The fields descriptor is filled in place, not created again, because InitTable already made
  // it. The same goes for the custom descriptors and nested tables below.
  ReadFixedSubDescriptor(reader, *FFieldsDescriptor);

  RemoveIndicesDescriptor();
  ReadExpectedIdent(reader, "IndicesDescriptor");
  if (const TnxItemClass* cls =
          ReadOptionalClass(reader, Registry(TnxDescriptorFamily::dfMainIndices)))
    CreateIndicesDescriptor(cls).ReadFromReader(reader);

  RemoveAutoIncDescriptor();
  ReadExpectedIdent(reader, "AutoIncDescriptor");
  if (const TnxItemClass* cls =
          ReadOptionalClass(reader, Registry(TnxDescriptorFamily::dfAutoInc)))
    CreateAutoIncDescriptor(cls).ReadFromReader(reader);

  ReadExpectedIdent(reader, "CustomDescsDescriptor");
  ReadFixedSubDescriptor(reader, *FCustomDescs);
  ReadExpectedIdent(reader, "TablesDescriptor");
  ReadFixedSubDescriptor(reader, *FTables);
}

// Requires a record descriptor, also for nested tables, which are checked by recursion through the
// last call. Blob, indices and auto-increment parts may be missing and are checked only when
// present.
void TnxBaseTableDescriptor::Validate() {
  TnxLocalizedDictionaryItem::Validate();
  if (!FFieldsDescriptor)
    RaiseMsg(DBIERR_INVALIDRECSTRUCT, "FieldsDescriptor requires a minimum of one field");
  if (!FRecordDescriptor) RaiseMsg(DBIERR_INVALIDDESC, "A record descriptor is required");
  FFieldsDescriptor->Validate();
  FRecordDescriptor->Validate();
  if (FBlobDescriptor) FBlobDescriptor->Validate();
  if (FIndicesDescriptor) FIndicesDescriptor->Validate();
  if (FAutoIncDescriptor) FAutoIncDescriptor->Validate();
  FCustomDescs->Validate();
  FTables->Validate();
}

// Two tables are equal when the base data and all eight parts' owned descriptors match, absent
// ones included; the registry of constraint names is not compared.
bool TnxBaseTableDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxBaseTableDescriptor&>(other);
  return SameSubDescriptor(FFieldsDescriptor, o.FFieldsDescriptor) &&
         SameSubDescriptor(FBlobDescriptor, o.FBlobDescriptor) &&
         SameSubDescriptor(FRecordDescriptor, o.FRecordDescriptor) &&
         SameSubDescriptor(FIndicesDescriptor, o.FIndicesDescriptor) &&
         SameSubDescriptor(FAutoIncDescriptor, o.FAutoIncDescriptor) &&
         SameSubDescriptor(FCustomDescs, o.FCustomDescs) && SameSubDescriptor(FTables, o.FTables);
}

NX_DEFINE_ITEM_CLASS(TnxNestedTableDescriptor, TnxBaseTableDescriptor,
                     "TnxNestedTableDescriptor", &Registry(TnxDescriptorFamily::dfNestedTable))

TnxNestedTableDescriptor::TnxNestedTableDescriptor(TnxDictionaryItem* owner)
    : TnxBaseTableDescriptor(owner) {}

std::unique_ptr<TnxNestedTableDescriptor> TnxNestedTableDescriptor::Create(
    TnxDictionaryItem* owner, std::string_view name, const TnxItemClass* cls) {
  if (nxCheckIdentifier(name, DBIERR_INVALIDTABLENAME, false, true) != 0)
    throw EnxNestedTableDescriptorException::CreateByCode(DBIERR_INVALIDTABLENAME);
  auto table = nxNewItemOf<TnxNestedTableDescriptor>(cls, owner);
  // The parts must exist before anyone fills the table, so the caller receives one that is ready
  // for ReadFromReader or InitFromTable.
  table->InitTable();
  table->InitNestedTable(name);
  return table;
}

void TnxNestedTableDescriptor::InitNestedTable(std::string_view name) { FName = name; }

// Builds the full path by asking the parents first. Under an outermost table with an empty name,
// "Lines" inside "Orders" gives ":Orders:Lines".
std::string TnxNestedTableDescriptor::GetTableName() const {
  const TnxBaseTableDescriptor* parent = GetParentTable();
  if (!parent) return FName;
  return parent->GetTableName() + ":" + FName;
}

bool TnxNestedTableDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseTableDescriptor::IsEqual(other) &&
         SameName(FName, static_cast<const TnxNestedTableDescriptor&>(other).FName);
}

// -------------------------------------------------------- data dictionary

NX_DEFINE_ITEM_CLASS(TnxDataDictionary, TnxBaseTableDescriptor, "TnxDataDictionary", nullptr)

TnxDataDictionary::TnxDataDictionary(TnxDictionaryItem* owner) : TnxBaseTableDescriptor(owner) {
  // The dictionary is its own root, so items below it can reach the tree's shared state through
  // it.
  SetDictionaryRoot(this);
}

std::unique_ptr<TnxDataDictionary> TnxDataDictionary::Create(const TnxItemClass* cls) {
  auto dictionary = nxNewItemOf<TnxDataDictionary>(cls, nullptr);
  dictionary->InitDictionary();
  return dictionary;
}

// The order matters: ClearAll uses the parts made by InitTable and the files descriptor without
// testing for null. It also brings in the default contents of a new dictionary.
void TnxDataDictionary::InitDictionary() {
  InitTable();
  FFiles = TnxFilesDescriptor::Create(this);
  ClearAll();
}

TnxDataDictionary::~TnxDataDictionary() {
  // Teardown must not be refused: parts that ask CheckWritable while being destroyed would
  // otherwise raise an error inside a destructor.
  FReadOnly = false;
  // Called here and not left to the base destructor, so the table's parts go while the
  // dictionary's own members still exist.
  ReleaseTable();
  FStreamDescriptor.reset();
  FFiles.reset();
}

void TnxDataDictionary::SetVersion(int32_t version) {
  CheckWritable();
  if (version < 1 || version > nxDictionaryVersionCurrent)
    RaiseFmt(DBIERR_INVALIDDESC, "Invalid dictionary version: %d", version);
  FVersion = version;
}

void TnxDataDictionary::SetHeaderSignature(std::string_view signature) {
  CheckWritable();
  // The length must be exactly four characters; which characters they are is not checked here.
  if (signature.size() != 4)
    RaiseFmt(DBIERR_INVALIDDESC, "Invalid header signature: %s", std::string(signature));
  FHeaderSignature = signature;
}

void TnxDataDictionary::SetEncryptionEngine(std::string_view name) {
  CheckWritable();
  FEncryptionEngine = name;
}

TnxBaseStreamDescriptor& TnxDataDictionary::CreateStreamDescriptor(const TnxItemClass* cls) {
  CheckWritable();
  FStreamDescriptor.reset();
  FStreamDescriptor = TnxBaseStreamDescriptor::Create(this, "Stream", cls);
  return *FStreamDescriptor;
}

void TnxDataDictionary::RemoveStreamDescriptor() {
  CheckWritable();
  FStreamDescriptor.reset();
}

// Resets everything, including the stored images, which describe the old contents. With keepEmpty
// the dictionary has no stream, record, file or index, which suits LoadFromStream as it fills them
// in; without it the default contents are put back.
void TnxDataDictionary::Clear(bool keepEmpty) {
  CheckWritable();
  FReadOnly = false;
  FSavedImage.reset();
  ForgetWrittenImage();
  FBaseName.clear();
  TnxBaseTableDescriptor::Clear(keepEmpty);
  EndCache();
  FFiles->Clear(false);
  FVersion = nxDictionaryVersionCurrent;
  RemoveStreamDescriptor();
  FHeaderSignature = nxHeaderSignatureCurrent;
  FEncryptionEngine.clear();
  if (!keepEmpty) MakeDefaultContents();
}

// Supplies the stream and record descriptors that CheckValid insists on, plus one data file and
// the sequential access index as the default index.
void TnxDataDictionary::MakeDefaultContents() {
  CreateStreamDescriptor();
  CreateRecordDescriptor();
  FFiles->AddFile("", 0, nullptr, nxDefaultDataFileDescription);
  TnxMainIndicesDescriptor& indices = CreateIndicesDescriptor();
  indices.AddIndex(nxSequentialAccessIndexName, 0, nxIndexUnique, nxSequentialAccessIndexName,
                   &TnxRefKeyDescriptor::ClassInfo());
  indices.SetDefaultIndex(0);
}

// More than a test: when the change is allowed, it also drops the loaded image, because those
// bytes will no longer match the contents. Call it before a change, not as a plain query.
void TnxDataDictionary::CheckWritable() {
  if (FReadOnly) RaiseCode(nxeDictionaryReadOnly);
  FLoadedImage.reset();
}

void TnxDataDictionary::InitFromTable(TnxBaseTableDescriptor& source) {
  TnxBaseTableDescriptor::InitFromTable(source);
  // The result has no indices at all, not even the sequential access index of the default
  // contents.
  RemoveIndicesDescriptor();
}

bool TnxDataDictionary::FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                                              TnxDictionaryItem* origin) {
  auto answer = [&](TnxDictionaryItem* own) {
    item = own && own->InheritsFrom(cls) ? own : nullptr;
    return true;
  };
  if (cls.InheritsFrom(TnxFilesDescriptor::ClassInfo())) return answer(FFiles.get());
  if (cls.InheritsFrom(TnxBaseStreamDescriptor::ClassInfo()))
    return answer(FStreamDescriptor.get());
  return TnxBaseTableDescriptor::FindRelatedDescriptor(cls, item, origin);
}

// Copies another dictionary by way of its stored form, so the copy shares no descriptors with the
// source and passes the same validation as a loaded one. Other kinds of source go to the base
// class.
void TnxDataDictionary::Assign(const TnxPersistent* source) {
  const auto* dictionary = dynamic_cast<const TnxDataDictionary*>(source);
  if (!dictionary) {
    TnxBaseTableDescriptor::Assign(source);
    return;
  }
  CheckWritable();
  if (dictionary == this) return;
  // A frozen source already has its bytes, so they are loaded directly without writing the tree
  // again.
  if (dictionary->FReadOnly && dictionary->FSavedImage) {
    TnxStaticMemoryStream image(dictionary->FSavedImage->data(),
                                int64_t(dictionary->FSavedImage->size()));
    LoadFromStream(image, dictionary->BaseName());
    // This has to follow the load, since each CheckWritable call during loading drops the loaded
    // image. Both dictionaries then share one block of bytes.
    FLoadedImage = dictionary->FSavedImage;
    return;
  }
  TnxMemoryStream stream;
  dictionary->SaveToStream(stream, nxDictionaryTargetCurrent);
  LoadFromStream(stream, dictionary->BaseName());
}

// Version, header signature and base name are not compared, so an upgraded dictionary can equal
// the one it came from.
bool TnxDataDictionary::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseTableDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxDataDictionary&>(other);
  return SameName(FEncryptionEngine, o.FEncryptionEngine) &&
         SameSubDescriptor(FStreamDescriptor, o.FStreamDescriptor) &&
         SameSubDescriptor(FFiles, o.FFiles);
}

// Validates the whole dictionary and, on request, raises an old version first. CheckWritable is
// called only where something has to change, so a read-only dictionary that is already current
// passes with upgrade set.
void TnxDataDictionary::CheckValid(bool upgrade) {
  if (upgrade) {
    // The two steps are consecutive tests, not alternatives: version 1 becomes 2 with its record
    // length aligned, then 3, while version 2 takes only the second step.
    if (FVersion == 1) {
      CheckWritable();
      FVersion = 2;
      FieldsDescriptor().AlignRecordLength();
    }
    if (FVersion == 2) {
      CheckWritable();
      FVersion = 3;
    }
    if (FHeaderSignature == nxHeaderSignatureOld) {
      CheckWritable();
      FHeaderSignature = nxHeaderSignatureCurrent;
    }
  }
  // The stream descriptor and the files belong to the dictionary, so the table's Validate does not
  // cover them and they are checked here first.
  if (!FStreamDescriptor) RaiseMsg(DBIERR_INVALIDDESC, "A stream descriptor is required");
  FStreamDescriptor->Validate();
  FFiles->Validate();
  Validate();
}

int32_t TnxDataDictionary::GetUsableBlockSize(uint8_t blockSizeCode) {
  // The code is unsigned, so only the upper bound needs a test.
  if (blockSizeCode > nxMaxBlockSizeCode)
    RaiseFmt(DBIERR_INVALIDDESC, "Invalid block size code: %d", blockSizeCode);
  return nxBlockSizeBytes(blockSizeCode);
}

// Returns the counter after raising it. Clear does not reset it, so numbers do not start over when
// the dictionary is loaded again.
uint32_t TnxDataDictionary::NextItemID() { return ++FItemIDCounter; }

// Makes the dictionary read-only and keeps its bytes for Assign. The flag is set first, so the
// contents cannot change between the decision and the write. A second call finds the image and
// returns.
void TnxDataDictionary::Freeze() {
  MakeReadOnly();
  if (FSavedImage) return;
  TnxMemoryStream stream;
  SaveToStream(stream, nxDictionaryTargetCurrent);
  FSavedImage = std::make_shared<const std::vector<uint8_t>>(
      stream.Memory(), stream.Memory() + stream.Size());
}

void TnxDataDictionary::MakeReadOnly() {
  FReadOnly = true;
  BeginCache();
}

void TnxDataDictionary::LoadFromStream(TStream& stream, std::string_view baseName) {
  // A read-only dictionary may be in use by other threads: it is refused
  // before anything changes.
  CheckWritable();
  // The view may point into FBaseName, which Clear empties, so the name is copied first.
  const std::string name(baseName);
  // From here the previous contents are lost whatever happens: a failure leaves the default
  // contents, neither the old ones nor a half-read tree.
  try {
    Clear(true);
    FBaseName = name;
    stream.Seek(0, soFromBeginning);
    {
      TnxReader reader(stream);
      ReadDictionaryStream(reader);
    }
    // Nothing is upgraded on loading: an older version or signature stays as the stream had it.
    CheckValid(false);
  } catch (const EReadError&) {
    // The stream ends inside a value or holds one of the wrong kind.
    Clear(false);
    RaiseCode(nxeIncompatibleStream);
  } catch (...) {
    Clear(false);
    throw;
  }
}

// Writes the dictionary for a target version. A writable one is written afresh on each call, since
// its contents may have changed; a read-only one reuses its last image.
void TnxDataDictionary::SaveToStream(TStream& stream, int32_t targetVersion) const {
  if (!FReadOnly) {
    TnxWriter writer(stream);
    WriteDictionaryStream(writer, targetVersion);
    writer.FlushBuffer();
    return;
  }
  // Nothing changes a read-only dictionary: the bytes written last time
  // for this target are the bytes.
  std::shared_ptr<const TWrittenImage> image;
  {
    // The lock covers only the copy of the pointer. The shared ownership keeps the bytes alive
    // even if another thread replaces the image meanwhile.
    std::lock_guard<std::mutex> lock(FWrittenImageLock);
    image = FWrittenImage;
  }
  // One image is kept, for one target, so alternating between two targets writes the tree each
  // time. Two threads that both miss build equal bytes, and the later one stays stored.
  if (!image || image->TargetVersion != targetVersion) {
    TMemoryStream written;
    {
      TnxWriter writer(written);
      WriteDictionaryStream(writer, targetVersion);
      // The writer buffers, so the bytes must be flushed before the memory stream is read below.
      writer.FlushBuffer();
    }
    image = std::make_shared<const TWrittenImage>(TWrittenImage{
        targetVersion, std::vector<uint8_t>(written.Memory(), written.Memory() + written.Size())});
    std::lock_guard<std::mutex> lock(FWrittenImageLock);
    FWrittenImage = image;
  }
  stream.WriteBuffer(image->Bytes.data(), int64_t(image->Bytes.size()));
}

// Called when the contents are cleared, so that a dictionary made read-only again later does not
// save the bytes of its former contents.
void TnxDataDictionary::ForgetWrittenImage() noexcept {
  std::lock_guard<std::mutex> lock(FWrittenImageLock);
  FWrittenImage.reset();
}

}  // namespace nx
