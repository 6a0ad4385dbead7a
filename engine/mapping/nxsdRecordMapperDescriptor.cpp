/*
 * Builds, streams and copies the tree of mappings between two table layouts. A table node owns its
 * nested nodes and at most one record mapper, which in turn owns its field mappings in a sorted
 * list. MapMatchingNames fills such a tree by walking the sorted names of both sides in step. In a
 * stream the class name comes before an object's data and is looked up in a registry on reading,
 * so the classes must be registered before CreateFromReader or Clone is used. A read that fails
 * drops the mappings or tables it had built before it raises.
 */
#include "nxsdRecordMapperDescriptor.h"

#include <iterator>

#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"

namespace nx {

namespace {

// One number serves the record mapper blocks, the base table block and the extra block of
// TnxTableMapperDescriptor. Changing it makes the readers of all of them refuse streams written
// before.
constexpr int32_t kRecordMapperBlockVersion = 1;
constexpr char kNotSupported[] = "%s class is not supported: %s";

// The exception class is a parameter, so each descriptor class raises its own type with the same
// code.
template <class TException>
[[noreturn]] void RaiseIncompatibleRecordMapper() {
  throw TException::CreateByCode(nxeIncompatibleStream);
}

template <class TException>
void CheckVersion(TnxReader& reader) {
  if (reader.ReadInteger() != kRecordMapperBlockVersion) RaiseIncompatibleRecordMapper<TException>();
}

// The one comparison of names: the fields descriptor's look-up.
int CompareNames(std::string_view a, std::string_view b) {
  // Passing false makes the comparison ignore letter case, which both IndexOfTable and the walk
  // over matching names rely on.
  return TStringList::CompareOrdinal(a, b, false);
}

// Calls Match(source index, target index) for every name both sorted lists
// hold.
template <class TMatch>
void WalkSortedNames(TStringList& source, TStringList& target, TMatch match) {
  // A merge of two sorted lists, which is right only while Sort orders names the way CompareNames
  // does. With source A, C, D and target B, C it skips A, then B, calls match(1, 1) for C and
  // stops because the target is used up.
  source.Sort();
  target.Sort();
  int32_t i = 0, j = 0;
  while (i < source.Count() && j < target.Count()) {
    const int c = CompareNames(source[i], target[j]);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      match(i, j);
      ++i;
      ++j;
    }
  }
}

}  // namespace

// ------------------------------------------------------- record mappers

TnxClassRegistry* TnxBaseRecordMapperDescriptor::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseRecordMapperDescriptor::WriteToWriter(TnxWriter& writer, int32_t version) const {
  writer.WriteIdent(ClassName());
  WriteData(writer, version);
}

std::unique_ptr<TnxBaseRecordMapperDescriptor> TnxBaseRecordMapperDescriptor::CreateFromReader(
    TnxReader& reader) {
  using E = EnxBaseRecordMapperDescriptorException;
  try {
    if (reader.NextValue() != vaIdent) RaiseIncompatibleRecordMapper<E>();
    const std::string name = reader.ReadIdent();
    const TClass* cls = nxFindRegisteredClass<TnxBaseRecordMapperDescriptor>(name);
    if (!cls)
      throw E::CreateByCodeFmt(nxeUnsupportedDescriptor, kNotSupported, "RecordMapperDescriptor",
                               name);
    std::unique_ptr<TnxBaseRecordMapperDescriptor> descriptor = cls->Create();
    // A virtual call: the class named in the stream decides how its block is read.
    descriptor->ReadData(reader);
    return descriptor;
  } catch (const EStreamError&) {
    RaiseIncompatibleRecordMapper<E>();
  }
}

void TnxBaseRecordMapperDescriptor::WriteData(TnxWriter& writer, int32_t) const {
  writer.WriteInteger(kRecordMapperBlockVersion);
}

void TnxBaseRecordMapperDescriptor::ReadData(TnxReader& reader) {
  CheckVersion<TException>(reader);
}

TnxRecordMapperDescriptor::TnxRecordMapperDescriptor() {
  // The list refuses duplicates only while it is sorted, so the two settings belong together. The
  // sorted order also gives Find its binary search.
  FMappings.SetSorted(true);
  FMappings.SetDuplicates(dupError);
}

TnxRecordMapperDescriptor::~TnxRecordMapperDescriptor() { Clear(); }

void TnxRecordMapperDescriptor::Clear() noexcept {
  // The list holds bare pointers, so the objects are deleted here before the list forgets them.
  for (int32_t i = 0; i < FMappings.Count(); ++i)
    delete static_cast<TnxFieldMapperDescriptor*>(FMappings.Objects(i));
  FMappings.Clear();
}

void TnxRecordMapperDescriptor::Add(std::unique_ptr<TnxFieldMapperDescriptor> mapping) {
  // Ownership passes only after AddObject has succeeded. If it raises, as for a duplicate target
  // name, the unique_ptr still owns the mapping and frees it.
  FMappings.AddObject(mapping->TargetFieldName(), mapping.get());
  mapping.release();
}

TnxFieldMapperDescriptor& TnxRecordMapperDescriptor::AddFieldMapping(
    std::string_view sourceFieldName, std::string_view targetFieldName, TnxDataLossAction action,
    const TnxFieldMapperDescriptorClass* cls) {
  if (!cls) cls = &nxClassOf<TnxFieldMapperDescriptor>();
  std::unique_ptr<TnxFieldMapperDescriptor> mapping =
      cls->Create(sourceFieldName, targetFieldName, action);
  // Taken before the pointer is moved away. The object itself does not move, so the reference
  // holds until the mapping is deleted by Clear.
  TnxFieldMapperDescriptor& result = *mapping;
  Add(std::move(mapping));
  return result;
}

TnxFieldMapperDescriptor& TnxRecordMapperDescriptor::GetFieldMapping(int32_t index) const {
  // The cast holds because Add is the one place that puts objects into the list.
  return *static_cast<TnxFieldMapperDescriptor*>(FMappings.Objects(index));
}

// Mappings already present are kept, so a matching target field that is mapped already raises the
// list's duplicate error. Each mapping keeps both spellings: source "Name" and target "NAME" give
// a mapping from Name to NAME.
void TnxRecordMapperDescriptor::MapMatchingNames(const TnxFieldsDescriptor& source,
                                                 const TnxFieldsDescriptor& target,
                                                 TnxDataLossAction action) {
  TStringList sourceNames, targetNames;
  source.GetFieldNames(sourceNames);
  target.GetFieldNames(targetNames);
  WalkSortedNames(sourceNames, targetNames, [&](int32_t i, int32_t j) {
    AddFieldMapping(sourceNames[i], targetNames[j], action);
  });
}

void TnxRecordMapperDescriptor::WriteData(TnxWriter& writer, int32_t version) const {
  writer.WriteInteger(kRecordMapperBlockVersion);
  // The mappings stand between list marks without a count; the reader goes on until it meets the
  // end mark.
  writer.WriteListBegin();
  for (int32_t i = 0; i < FMappings.Count(); ++i) GetFieldMapping(i).WriteToWriter(writer, version);
  writer.WriteListEnd();
  writer.WriteBoolean(FApplyDefaultsToUnmapped);
}

void TnxRecordMapperDescriptor::ReadData(TnxReader& reader) {
  Clear();
  try {
    CheckVersion<TException>(reader);
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
      std::unique_ptr<TnxFieldMapperDescriptor> mapping =
          TnxFieldMapperDescriptor::CreateFromReader(reader);
      // Two mappings of one target field: a damaged stream.
      int32_t at = 0;
      // Looked up before Add, so that a repeated target gives the incompatible-stream error and
      // not the list's own duplicate error.
      if (FMappings.Find(mapping->TargetFieldName(), at)) RaiseIncompatibleRecordMapper<TException>();
      Add(std::move(mapping));
    }
    reader.ReadListEnd();
    const TValueType flag = reader.NextValue();
    // The kind of the next value is checked first, so anything but a boolean is reported as an
    // incompatible stream.
    if (flag != vaTrue && flag != vaFalse) RaiseIncompatibleRecordMapper<TException>();
    // Read last, so a failed read leaves the earlier setting in place although the mappings are
    // gone.
    FApplyDefaultsToUnmapped = reader.ReadBoolean();
  } catch (const EnxBaseException& e) {
    Clear();
    // An unsupported field mapper class is passed on as it is, so the caller still learns the
    // class name. Other engine errors become this class's incompatible-stream exception.
    if (e.ErrorCode() == nxeUnsupportedDescriptor) throw;
    RaiseIncompatibleRecordMapper<TException>();
  } catch (const EStreamError&) {
    Clear();
    RaiseIncompatibleRecordMapper<TException>();
  }
}

// -------------------------------------------------------- table mappers

TnxBaseTableMapperDescriptor::~TnxBaseTableMapperDescriptor() = default;

TnxClassRegistry* TnxBaseTableMapperDescriptor::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

TnxBaseRecordMapperDescriptor& TnxBaseTableMapperDescriptor::CreateRecordMapper(
    const TnxBaseRecordMapperDescriptor::TClass* cls) {
  // The old mapper goes before the new one is created, so if Create raises, the node is left
  // without a record mapper.
  FRecordMapper.reset();
  if (!cls) cls = &nxClassOf<TnxRecordMapperDescriptor>();
  FRecordMapper = cls->Create();
  return *FRecordMapper;
}

TnxBaseTableMapperDescriptor& TnxBaseTableMapperDescriptor::AddTable(std::string_view name,
                                                                     const TClass* cls) {
  if (IndexOfTable(name) >= 0)
    throw TException::CreateByCodeFmt(DBIERR_NAMENOTUNIQUE, "Duplicated table name: %s", name);
  if (!cls) cls = &nxClassOf<TnxBaseTableMapperDescriptor>();
  std::unique_ptr<TnxBaseTableMapperDescriptor> table = cls->Create();
  // A plain back pointer that owns nothing; the parent owns the child through FTables.
  table->FParent = this;
  table->FName = name;
  FTables.push_back(std::move(table));
  // The node lives on the heap, so this reference stays valid when the vector grows.
  return *FTables.back();
}

int32_t TnxBaseTableMapperDescriptor::IndexOfTable(std::string_view name) const noexcept {
  for (size_t i = 0; i < FTables.size(); ++i)
    if (CompareNames(FTables[i]->FName, name) == 0) return int32_t(i);
  return -1;
}

// Name, MapTo and the parent link are left as they are.
void TnxBaseTableMapperDescriptor::ClearTables() noexcept {
  FRecordMapper.reset();
  FTables.clear();
}

std::unique_ptr<TnxBaseTableMapperDescriptor> TnxBaseTableMapperDescriptor::Clone() const {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    // Calls WriteData and not WriteToWriter, so the stream holds no class name for the root; the
    // class is found through ClassName() below.
    WriteData(writer, nxDictionaryTargetCurrent);
    writer.FlushBuffer();
  }
  // Writing left the position at the end, so it must go back before the reader starts.
  stream.SetPosition(0);
  const TClass* cls = nxFindRegisteredClass<TnxBaseTableMapperDescriptor>(ClassName());
  if (!cls)
    throw TException::CreateByCodeFmt(nxeUnsupportedDescriptor, kNotSupported,
                                      "TableMapperDescriptor", ClassName());
  std::unique_ptr<TnxBaseTableMapperDescriptor> copy = cls->Create();
  TnxReader reader(stream);
  // Reads from depth 0, so the nesting limit applies to copies too. The copy has no parent, even
  // when this node has one.
  copy->ReadData(reader);
  return copy;
}

void TnxBaseTableMapperDescriptor::WriteToWriter(TnxWriter& writer, int32_t version) const {
  writer.WriteIdent(ClassName());
  WriteData(writer, version);
}

std::unique_ptr<TnxBaseTableMapperDescriptor> TnxBaseTableMapperDescriptor::CreateFromReader(
    TnxReader& reader) {
  return CreateFromReader(reader, 0);
}

std::unique_ptr<TnxBaseTableMapperDescriptor> TnxBaseTableMapperDescriptor::CreateFromReader(
    TnxReader& reader, int32_t depth) {
  using E = EnxBaseTableMapperDescriptorException;
  try {
    // Reading recurses once per level, and this bounds the recursion. The root is depth 0, so a
    // table at depth 64 is still read and one at depth 65 is refused.
    if (depth > nxMaxMapperNesting || reader.NextValue() != vaIdent) RaiseIncompatibleRecordMapper<E>();
    const std::string name = reader.ReadIdent();
    const TClass* cls = nxFindRegisteredClass<TnxBaseTableMapperDescriptor>(name);
    if (!cls)
      throw E::CreateByCodeFmt(nxeUnsupportedDescriptor, kNotSupported, "TableMapperDescriptor",
                               name);
    std::unique_ptr<TnxBaseTableMapperDescriptor> descriptor = cls->Create();
    descriptor->ReadData(reader, depth);
    return descriptor;
  } catch (const EStreamError&) {
    RaiseIncompatibleRecordMapper<E>();
  }
}

void TnxBaseTableMapperDescriptor::WriteData(TnxWriter& writer, int32_t version) const {
  writer.WriteInteger(kRecordMapperBlockVersion);
  writer.WriteRawString(FName);
  writer.WriteRawString(FMapTo);
  // The flag tells the reader whether a record mapper follows. The parent link is not written, as
  // ReadData sets it again.
  writer.WriteBoolean(FRecordMapper != nullptr);
  if (FRecordMapper) FRecordMapper->WriteToWriter(writer, version);
  writer.WriteInteger(int32_t(FTables.size()));
  for (const auto& table : FTables) table->WriteToWriter(writer, version);
}

void TnxBaseTableMapperDescriptor::ReadData(TnxReader& reader, int32_t depth) {
  ClearTables();
  try {
    CheckVersion<TException>(reader);
    FName = reader.ReadString();
    FMapTo = reader.ReadString();
    const TValueType flag = reader.NextValue();
    if (flag != vaTrue && flag != vaFalse) RaiseIncompatibleRecordMapper<TException>();
    if (reader.ReadBoolean()) FRecordMapper = TnxBaseRecordMapperDescriptor::CreateFromReader(reader);
    const int32_t count = reader.ReadInteger();
    // A nested table takes at least its class name's two bytes.
    if (count < 0 || int64_t(count) * 2 > reader.BytesLeft()) RaiseIncompatibleRecordMapper<TException>();
    for (int32_t i = 0; i < count; ++i) {
      std::unique_ptr<TnxBaseTableMapperDescriptor> table = CreateFromReader(reader, depth + 1);
      // Set after the child has been read completely, so a ReadData override cannot rely on
      // Parent().
      table->FParent = this;
      FTables.push_back(std::move(table));
    }
  } catch (const EnxBaseException& e) {
    ClearTables();
    // Keeps the error for an unregistered class at whatever depth it arose; each enclosing table
    // clears itself and passes it on.
    if (e.ErrorCode() == nxeUnsupportedDescriptor) throw;
    RaiseIncompatibleRecordMapper<TException>();
  } catch (const EStreamError&) {
    ClearTables();
    RaiseIncompatibleRecordMapper<TException>();
  }
}

void TnxTableMapperDescriptor::MapMatchingNames(const TnxBaseTableDescriptor& source,
                                                const TnxBaseTableDescriptor& target,
                                                TnxDataLossAction action) {
  // The cast is valid because the class is named in the call. Any earlier record mapper is
  // replaced here, but nested tables are not removed, so a matching name that is already present
  // makes AddTable raise. Call ClearTables before filling a node again.
  auto& records = static_cast<TnxRecordMapperDescriptor&>(
      CreateRecordMapper(&nxClassOf<TnxRecordMapperDescriptor>()));
  records.MapMatchingNames(source.FieldsDescriptor(), target.FieldsDescriptor(), action);
  TStringList sourceNames, targetNames;
  source.TablesDescriptor().GetTableNames(sourceNames);
  target.TablesDescriptor().GetTableNames(targetNames);
  WalkSortedNames(sourceNames, targetNames, [&](int32_t i, int32_t j) {
    // The node takes the source's spelling of the table name.
    auto& nested = static_cast<TnxTableMapperDescriptor&>(
        AddTable(sourceNames[i], &nxClassOf<TnxTableMapperDescriptor>()));
    // The objects beside the names are the nested table descriptors, so sorting must move them
    // together with their names. The recursion ends at tables that share no nested table name.
    nested.MapMatchingNames(*static_cast<const TnxBaseTableDescriptor*>(sourceNames.Objects(i)),
                            *static_cast<const TnxBaseTableDescriptor*>(targetNames.Objects(j)),
                            action);
  });
}

void TnxTableMapperDescriptor::WriteData(TnxWriter& writer, int32_t version) const {
  TnxBaseTableMapperDescriptor::WriteData(writer, version);
  // Written after the base's data and thus after all nested tables, so every node of this class
  // ends with its own version.
  writer.WriteInteger(kRecordMapperBlockVersion);
}

void TnxTableMapperDescriptor::ReadData(TnxReader& reader, int32_t depth) {
  // Stands outside the try block, so errors from the base, including the one for an unregistered
  // class, pass through unchanged.
  TnxBaseTableMapperDescriptor::ReadData(reader, depth);
  try {
    // Only the closing version is read here. If it is missing or different, the tables already
    // read are dropped, so that no half-accepted tree remains.
    CheckVersion<TException>(reader);
  } catch (...) {
    ClearTables();
    RaiseIncompatibleRecordMapper<TException>();
  }
}

// ------------------------------------------------------------ registration

namespace {

// The base table class is registered as well, since AddTable creates it by default and its name
// can therefore stand in a stream.
void RegisterTableBase() {
  TnxBaseTableMapperDescriptor::RegisterClass<TnxBaseTableMapperDescriptor>();
}
void RegisterTable() { TnxBaseTableMapperDescriptor::RegisterClass<TnxTableMapperDescriptor>(); }
void RegisterRecord() {
  TnxBaseRecordMapperDescriptor::RegisterClass<TnxRecordMapperDescriptor>();
}

// Each entry pairs a registration with its removal, so a new descriptor class needs both. The
// classes of the field mappings are not in this table, yet they must be registered too before a
// record mapper with mappings can be read.
const TnxClassRegistration kRecordMapperRegistrations[] = {
    {&RegisterTableBase, &nxUnregisterFamilyClass<TnxBaseTableMapperDescriptor>},
    {&RegisterTable, &nxUnregisterFamilyClass<TnxTableMapperDescriptor>},
    {&RegisterRecord, &nxUnregisterFamilyClass<TnxRecordMapperDescriptor>},
};

}  // namespace

void nxRegisterMapperDescriptors() { nxRunClassRegistrations(kRecordMapperRegistrations); }
void nxUnregisterMapperDescriptors() noexcept { nxUndoClassRegistrations(kRecordMapperRegistrations); }

}  // namespace nx
