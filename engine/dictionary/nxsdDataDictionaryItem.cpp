/*
 * Builds the tree of dictionary items and moves their common data to and from the dictionary
 * stream. Links between items are plain pointers: an item joins its parent in its constructor and
 * unhooks itself from parent, children and listener lists in its destructor, so both ends of each
 * link must change together. A class name in the stream leads through a family registry to a
 * run-time class, whose factory makes the item. Requests that an item cannot answer, such as a
 * search for a descriptor, a constraint name or a write check, travel up the parent chain. Changed
 * field, file and index numbers go the other way, from a listener list straight to the items
 * registered in it.
 */
#include "nxsdDataDictionaryItem.h"

#include <algorithm>

#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryStorage.h"

namespace nx {

// ------------------------------------------------------------- registries

void TnxDescriptorRegistry::Add(std::string_view name, const TnxItemClass& cls) {
  FClasses.Register(name, cls);
}

void TnxDescriptorRegistry::Remove(const TnxItemClass& cls) noexcept { FClasses.Unregister(cls); }

const TnxItemClass* TnxDescriptorRegistry::Find(std::string_view name) const noexcept {
  return dynamic_cast<const TnxItemClass*>(FClasses.Find(name));
}

TnxDescriptorRegistry& nxDescriptorRegistry(TnxDescriptorFamily family) {
  // The family texts of message 15499, by family.
  static TnxDescriptorRegistry registries[] = {
      TnxDescriptorRegistry("FileDescriptor"),
      TnxDescriptorRegistry("FilesDescriptor"),
      TnxDescriptorRegistry("LocaleDescriptor"),
      TnxDescriptorRegistry("StreamDescriptor"),
      TnxDescriptorRegistry("FieldsDescriptor"),
      TnxDescriptorRegistry("FieldDescriptor"),
      TnxDescriptorRegistry("DefaultValueDescriptor"),
      TnxDescriptorRegistry("ValidationsDescriptor"),
      TnxDescriptorRegistry("ValidationDescriptor"),
      TnxDescriptorRegistry(""),  // base indices: never read by name
      TnxDescriptorRegistry("IndicesDescriptor"),
      TnxDescriptorRegistry("IndexDescriptor"),
      TnxDescriptorRegistry("KeyDescriptor"),
      TnxDescriptorRegistry("KeyFieldDescriptor"),
      TnxDescriptorRegistry("RecordDescriptor"),
      TnxDescriptorRegistry("RecordCompressionDescriptor"),
      TnxDescriptorRegistry("HeapDescriptor"),
      TnxDescriptorRegistry("BlockHeapDescriptor"),
      TnxDescriptorRegistry("BlobDescriptor"),
      TnxDescriptorRegistry("AutoIncDescriptor"),
      TnxDescriptorRegistry("CustomDescsDescriptor"),
      TnxDescriptorRegistry("CustomDescriptor"),
      TnxDescriptorRegistry("TablesDescriptor"),
      TnxDescriptorRegistry("TableDescriptor"),
  };
  // Compares only the number of entries. Their order must follow the enum by hand, because the
  // enum value is the index: dfFields has the value 4 and so takes the fifth entry,
  // "FieldsDescriptor". A family added in the middle of the enum needs its entry at the same place
  // here.
  static_assert(std::size(registries) == size_t(TnxDescriptorFamily::dfNestedTable) + 1);
  return registries[static_cast<size_t>(family)];
}

// ---------------------------------------------------------- run-time class

bool TnxItemClass::IsInstance(const TnxObject* object) const noexcept {
  // The cast gives null for a null object and for an object that is no dictionary item, so both
  // answer false.
  const auto* item = dynamic_cast<const TnxDictionaryItem*>(object);
  return item && item->InheritsFrom(*this);
}

bool TnxItemClass::InheritsFrom(const TnxItemClass& other) const noexcept {
  // Classes are compared by address. This works because ClassInfo() hands out one static object
  // per class.
  for (const TnxItemClass* c = this; c; c = c->FParent)
    if (c == &other) return true;
  return false;
}

TnxDescriptorRegistry* TnxItemClass::GetClassRegistry() const noexcept {
  // Only the head of a family carries a registry. Its descendants find that one by climbing, and a
  // class nearer to the caller wins over one further up.
  for (const TnxItemClass* c = this; c; c = c->FParent)
    if (c->FRegistry) return c->FRegistry;
  return nullptr;
}

std::unique_ptr<TnxDictionaryItem> TnxItemClass::NewInstance(TnxDictionaryItem* owner) const {
  if (!FFactory)
    throw EnxDictionaryItemException::CreateByCodeFmt(
        DBIERR_NOTSUPPORTED, "%s is an abstract class", std::string(FName));
  // The constructor has already entered the new item among the owner's children, yet the returned
  // pointer alone owns it. If the caller drops it, the destructor takes it out of the owner again.
  return FFactory(owner);
}

void TnxItemClass::RegisterClass(std::string_view name) const {
  TnxDescriptorRegistry* registry = GetClassRegistry();
  if (!registry)
    throw EnxBaseRegisterableDescriptorException::CreateByCodeFmt(
        DBIERR_NOTSUPPORTED, "%s belongs to no class registry", std::string(FName));
  registry->Add(name.empty() ? FName : name, *this);
}

void TnxItemClass::UnregisterClass() const noexcept {
  if (TnxDescriptorRegistry* registry = GetClassRegistry()) registry->Remove(*this);
}

const TnxItemClass* TnxItemClass::FindRegisteredClass(std::string_view name) const noexcept {
  const TnxDescriptorRegistry* registry = GetClassRegistry();
  return registry ? registry->Find(name) : nullptr;
}

// ---------------------------------------------------- number notifications

TnxNumberListeners::~TnxNumberListeners() {
  // Clears the listeners' back pointers, so that a later StopListening does not reach into a list
  // that is gone. The slot is written directly because StopListening would erase from FItems
  // during this loop.
  for (TnxDictionaryItem* item : FItems) item->FListening[static_cast<size_t>(FKind)] = nullptr;
}

void TnxNumberListeners::Add(TnxDictionaryItem& listener) {
  if (!Contains(listener)) FItems.push_back(&listener);
}

void TnxNumberListeners::Remove(TnxDictionaryItem& listener) noexcept {
  const auto it = std::find(FItems.begin(), FItems.end(), &listener);
  if (it != FItems.end()) FItems.erase(it);
}

bool TnxNumberListeners::Contains(const TnxDictionaryItem& listener) const noexcept {
  return std::find(FItems.begin(), FItems.end(), &listener) != FItems.end();
}

void TnxNumberListeners::Notify(int32_t phase, int32_t oldNumber, int32_t newNumber) {
  // A listener may leave (or be freed) while others are told: walk a copy
  // and skip whoever is no longer registered.
  const std::vector<TnxDictionaryItem*> snapshot = FItems;
  for (TnxDictionaryItem* item : snapshot) {
    // The pointer is only compared here, not followed, so a listener freed earlier in the round
    // does no harm. A listener that joins during the round is not in the copy and hears of the
    // next change first.
    if (std::find(FItems.begin(), FItems.end(), item) == FItems.end()) continue;
    switch (FKind) {
      case TnxNumberKind::nkField:
        item->FieldNumberChanged(phase, oldNumber, newNumber);
        break;
      case TnxNumberKind::nkFile:
        item->FileNumberChanged(phase, oldNumber, newNumber);
        break;
      case TnxNumberKind::nkIndex:
        item->IndexNumberChanged(phase, oldNumber, newNumber);
        break;
    }
  }
}

// ---------------------------------------------------------- keep-IDs counter

namespace {
// A counter rather than a flag, so that guards can nest: the end of an inner one leaves the outer
// one in force. Being per thread, it does not affect dictionaries read on other threads.
thread_local int32_t tKeepItemIDs = 0;

// The search includes the item it starts from. Callers that want only the roots above an item pass
// its parent.
InxDictionaryRoot* FindRoot(TnxDictionaryItem* from) noexcept {
  for (TnxDictionaryItem* p = from; p; p = p->GetOwner())
    if (InxDictionaryRoot* root = p->AsDictionaryRoot()) return root;
  return nullptr;
}
}  // namespace

InxDictionaryRoot* TnxDictionaryItem::AsDictionaryRoot() const noexcept {
  // The answer is kept, null included. While a base constructor runs, the cast cannot yet see the
  // derived class, so a root asked that early would be remembered as no root until
  // SetDictionaryRoot stores the right answer.
  if (!FSelfRootKnown) {
    FSelfRoot = dynamic_cast<InxDictionaryRoot*>(const_cast<TnxDictionaryItem*>(this));
    FSelfRootKnown = true;
  }
  return FSelfRoot;
}

int32_t nxKeepItemIDsCount() noexcept { return tKeepItemIDs; }
TnxKeepItemIDs::TnxKeepItemIDs() noexcept { ++tKeepItemIDs; }
TnxKeepItemIDs::~TnxKeepItemIDs() { --tKeepItemIDs; }

// ---------------------------------------------------------------- the item

const TnxItemClass& TnxDictionaryItem::ClassInfo() noexcept {
  static const TnxItemClass cls("TnxDictionaryItem", typeid(TnxDictionaryItem), nullptr,
                                &TnxDictionaryItem::NewItem, nullptr);
  return cls;
}

TnxDictionaryItem::TnxDictionaryItem(TnxDictionaryItem* owner) : FParent(owner) {
  // Without a root above the owner the ID stays 0. The ID is taken before AddChild, so the parent
  // sees the item with its number. At that point only this base part exists, and an AddChild
  // override must not use the item as its final class.
  if (InxDictionaryRoot* root = FindRoot(owner)) FItemID = root->NextItemID();
  if (FParent) FParent->AddChild(*this);
}

TnxDictionaryItem::~TnxDictionaryItem() {
  for (size_t kind = 0; kind < FListening.size(); ++kind)
    StopListening(static_cast<TnxNumberKind>(kind));
  // Children are freed by their owners; one that outlives this item must
  // not reach back to it.
  for (TnxDictionaryItem* child : FChildren) child->FParent = nullptr;
  FChildren.clear();
  // Goes to the parent while FParent is still set. The derived parts of this item are already
  // destroyed, so whoever keeps the names may use the reference only for its identity and base
  // data.
  if (!FConstraintName.empty() && FParent) {
    try {
      FParent->UnregisterConstraintName(*this, FConstraintName);
    } catch (...) {
      // Going away regardless; the table drops the name with its list.
    }
  }
  if (FParent) FParent->RemoveChild(*this);
}

void TnxDictionaryItem::RaiseCode(TnxErrorCode code) const {
  throw EnxDictionaryItemException::CreateByCode(code);
}

void TnxDictionaryItem::RaiseMsg(TnxErrorCode code, std::string_view msg) const {
  throw EnxDictionaryItemException::CreateByCodeMsg(code, msg);
}

void TnxDictionaryItem::Assign(const TnxPersistent* source) {
  const auto* item = dynamic_cast<const TnxDictionaryItem*>(source);
  // The classes must be identical; a descendant of this item's class is turned away too.
  if (!item || &item->ClassType() != &ClassType()) {
    TnxPersistent::Assign(source);
    return;
  }
  // The source is written out completely before anything here is read, so assigning an item to
  // itself also works. The inner scope ends the writer before the stream is rewound.
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    item->WriteToWriter(writer, nxDictionaryTargetCurrent);
  }
  stream.Seek(0, soFromBeginning);
  // Must live until ReadFromReader is done. Without it the block's ID would replace this item's
  // own, and two items could then carry the same ID. It also covers the items read within this
  // one.
  TnxKeepItemIDs keep;
  TnxReader reader(stream);
  ReadFromReader(reader);
}

void TnxDictionaryItem::CheckWritable() {
  // The data dictionary overrides this operation; every other item asks it.
  for (TnxDictionaryItem* p = FParent; p; p = p->FParent)
    if (p->AsDictionaryRoot()) {
      // The nearest root decides. An item with no root above it passes without a check.
      p->CheckWritable();
      return;
    }
}

void TnxDictionaryItem::BeginCache() {
  // The switch is not counted: after two calls of BeginCache a single EndCache turns it off. The
  // flag is set before the children are visited, and they are visited through a copy because their
  // overrides may change the list.
  if (FCacheActive) return;
  FCacheActive = true;
  for (TnxDictionaryItem* child : std::vector<TnxDictionaryItem*>(FChildren)) child->BeginCache();
}

void TnxDictionaryItem::EndCache() {
  if (!FCacheActive) return;
  FCacheActive = false;
  for (TnxDictionaryItem* child : std::vector<TnxDictionaryItem*>(FChildren)) child->EndCache();
}

void TnxDictionaryItem::AddChild(TnxDictionaryItem& item) { FChildren.push_back(&item); }

void TnxDictionaryItem::RemoveChild(TnxDictionaryItem& item) noexcept {
  // From the end: an owner frees its children last first, so a table of
  // n fields goes in n steps, not n squared.
  const auto it = std::find(FChildren.rbegin(), FChildren.rend(), &item);
  // A reverse iterator's base() lies one element further on. With children A, B, C and B found,
  // it.base() points to C, while std::next(it).base() points to B, the element to erase.
  if (it != FChildren.rend()) FChildren.erase(std::next(it).base());
}

void TnxDictionaryItem::RegisterConstraintName(TnxDictionaryItem& item, const std::string& name) {
  // At the top of a tree the request ends without effect, so an item outside any table can hold a
  // name that nobody has registered.
  if (FParent) FParent->RegisterConstraintName(item, name);
}

void TnxDictionaryItem::UnregisterConstraintName(TnxDictionaryItem& item,
                                                 const std::string& name) {
  if (FParent) FParent->UnregisterConstraintName(item, name);
}

void TnxDictionaryItem::FieldNumberChanged(int32_t, int32_t, int32_t) {}
void TnxDictionaryItem::FileNumberChanged(int32_t, int32_t, int32_t) {}
void TnxDictionaryItem::IndexNumberChanged(int32_t, int32_t, int32_t) {}

bool TnxDictionaryItem::FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                                              TnxDictionaryItem* origin) {
  // The item itself is tried before its parent. The origin is handed on unchanged, so that an
  // override further up can still tell which item asked.
  if (InheritsFrom(cls)) {
    item = this;
    return true;
  }
  if (FParent) return FParent->FindRelatedDescriptor(cls, item, origin);
  item = nullptr;
  return false;
}

void TnxDictionaryItem::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  // A target of 20000 or more gets version 3 with all parts; 19999 gets version 1, which holds the
  // strings alone and leaves out the ID and the constraint name without raising.
  writer.WriteInteger(current ? 3 : 1);
  writer.WriteListBegin();
  if (FCustomStrings)
    for (int32_t i = 0; i < FCustomStrings->Count(); ++i)
      nxWriteRawString(writer, FCustomStrings->Strings(i));
  writer.WriteListEnd();
  if (current) {
    writer.WriteInteger(static_cast<int32_t>(FItemID));
    nxWriteRawString(writer, FConstraintName);
  }
}

void TnxDictionaryItem::ReadFromReader(TnxReader& reader) {
  // Version 1 has only the strings, version 2 adds the ID, version 3 the constraint name. Parts
  // that the block lacks keep their present values in this item.
  const int32_t version = ReadBlockVersion(reader, 1, 3);
  // The block holds the strings, not additions to what was there.
  if (FCustomStrings) FCustomStrings->Clear();
  reader.ReadListBegin();
  while (!reader.EndOfList()) GetCustomStrings().Add(reader.ReadString());
  reader.ReadListEnd();
  if (version >= 2) {
    // The ID is taken from the stream even when it is not used; otherwise the next read would
    // start at the wrong value.
    const auto id = static_cast<uint32_t>(reader.ReadInteger());
    if (nxKeepItemIDsCount() <= 0) FItemID = id;
  }
  // Goes through the setter, so a name from the stream is checked and registered like any other
  // and may raise. By then the strings and the ID have already been replaced.
  if (version >= 3) SetConstraintName(reader.ReadString());
}

void TnxDictionaryItem::Validate() {}

bool TnxDictionaryItem::IsEqual(const TnxDictionaryItem& other) const {
  return &ClassType() == &other.ClassType();
}

bool TnxDictionaryItem::DependsOn(const TnxDictionaryItem&) const { return false; }

InxDictionaryRoot* TnxDictionaryItem::GetOwningDictionary() const noexcept {
  return FindRoot(FParent);
}

bool TnxDictionaryItem::TryGetParentOfClass(const TnxItemClass& cls,
                                            TnxDictionaryItem*& item) const noexcept {
  // Starts at the parent: an item that is itself of the class is not an answer, unlike in
  // FindRelatedDescriptor.
  for (TnxDictionaryItem* p = FParent; p; p = p->FParent)
    if (p->InheritsFrom(cls)) {
      item = p;
      return true;
    }
  item = nullptr;
  return false;
}

TnxDictionaryItem& TnxDictionaryItem::GetParentOfClass(const TnxItemClass& cls) const {
  TnxDictionaryItem* item = nullptr;
  if (!TryGetParentOfClass(cls, item))
    RaiseFmt(DBIERR_OBJNOTFOUND, "No Parent of type %s could be found",
             std::string(cls.ClassName()));
  return *item;
}

TnxDictionaryItem* TnxDictionaryItem::GetRelatedDescriptor(const TnxItemClass& cls) {
  TnxDictionaryItem* item = nullptr;
  if (!FindRelatedDescriptor(cls, item, this))
    RaiseFmt(DBIERR_OBJNOTFOUND, "No related Descriptor of type %s could be found",
             std::string(cls.ClassName()));
  return item;
}

int32_t TnxDictionaryItem::ForEachDependentItem(const TnxDictionaryItem& target, bool recursive,
                                                const TDependentCallback& callback) {
  int32_t last = 0;
  WalkDependents(target, recursive, callback, last);
  return last;
}

bool TnxDictionaryItem::WalkDependents(const TnxDictionaryItem& target, bool recursive,
                                       const TDependentCallback& callback, int32_t& last) {
  // The copy keeps the loop valid when a callback changes FChildren, but its pointers are still
  // followed, so items must stay alive until the walk has passed them.
  for (TnxDictionaryItem* child : std::vector<TnxDictionaryItem*>(FChildren)) {
    if (child->DependsOn(target)) {
      // Only 1 stops the walk. Callbacks that answer 0, then 2, with no more dependents, make
      // ForEachDependentItem return 2.
      last = callback(*child);
      if (last == 1) return true;
    }
    // Descends even when the child itself does not depend on the target, since something below it
    // may. The shared last carries the latest result across the levels.
    if (recursive && child->WalkDependents(target, true, callback, last)) return true;
  }
  return false;
}

TStringList& TnxDictionaryItem::GetCustomStrings() {
  // Made on first use, so items without strings carry no list. To ask whether there are any,
  // HasCustomStrings does not create one.
  if (!FCustomStrings) FCustomStrings = std::make_unique<TStringList>();
  return *FCustomStrings;
}

void TnxDictionaryItem::SetConstraintName(std::string_view name) {
  if (nxCheckIdentifier(name, DBIERR_INVALIDNAME, true, true) != 0)
    RaiseCode(DBIERR_INVALIDNAME);
  if (name == FConstraintName) return;
  const std::string newName(name);
  // The new name is registered first: if that raises, the old name is still registered and stored,
  // and nothing has changed.
  if (!newName.empty()) RegisterConstraintName(*this, newName);
  if (!FConstraintName.empty()) {
    try {
      UnregisterConstraintName(*this, FConstraintName);
    } catch (...) {
      // The old name could not be released and stays in force, so the new one is given back before
      // the error goes on. Otherwise the item would hold two names.
      if (!newName.empty()) UnregisterConstraintName(*this, newName);
      throw;
    }
  }
  FConstraintName = newName;
}

bool TnxDictionaryItem::RegisterFieldListener() {
  return RegisterListener(
      nxDescriptorRegistry(TnxDescriptorFamily::dfFields).Find("TnxFieldsDescriptor"),
      TnxNumberKind::nkField);
}

bool TnxDictionaryItem::RegisterFileListener() {
  return RegisterListener(&TnxFilesDescriptor::ClassInfo(), TnxNumberKind::nkFile);
}

bool TnxDictionaryItem::RegisterIndexListener() {
  return RegisterListener(
      nxDescriptorRegistry(TnxDescriptorFamily::dfMainIndices).Find("TnxMainIndicesDescriptor"),
      TnxNumberKind::nkIndex);
}

bool TnxDictionaryItem::RegisterListener(const TnxItemClass* cls, TnxNumberKind kind) {
  if (!cls) return false;
  TnxDictionaryItem* source = nullptr;
  // Both tests are needed: the search may answer true with a null item when the sub-descriptor is
  // absent.
  if (!FindRelatedDescriptor(*cls, source, this) || !source) return false;
  TnxNumberListeners* list = source->GetNumberListeners();
  if (!list || list->Kind() != kind) return false;
  ListenTo(*source, kind);
  return true;
}

void TnxDictionaryItem::ListenTo(TnxDictionaryItem& source, TnxNumberKind kind) {
  TnxNumberListeners* list = source.GetNumberListeners();
  if (!list || list->Kind() != kind) return;
  auto& slot = FListening[static_cast<size_t>(kind)];
  // Already in this list: returning here keeps the item's place in the order of notification.
  if (slot == list) return;
  // There is one slot per kind, so the old list is left before the new one is joined. The slot is
  // set only after Add has succeeded; should Add raise, the item simply listens to nothing of this
  // kind.
  StopListening(kind);
  list->Add(*this);
  slot = list;
}

void TnxDictionaryItem::StopListening(TnxNumberKind kind) noexcept {
  auto& slot = FListening[static_cast<size_t>(kind)];
  if (!slot) return;
  slot->Remove(*this);
  slot = nullptr;
}

// --- stream helpers

void TnxDictionaryItem::RefuseOlderTarget(int32_t targetVersion) const {
  // Raises through the virtual RaiseCode, as the helpers below do, so the caller sees the
  // exception class of the concrete item.
  if (targetVersion < nxDictionaryTargetCurrentLayout) RaiseCode(DBIERR_SERVERVERSION);
}

int32_t TnxDictionaryItem::ReadBlockVersion(TnxReader& reader, int32_t minVersion,
                                            int32_t maxVersion) const {
  const int32_t version = reader.ReadInteger();
  if (version < minVersion || version > maxVersion) RaiseCode(nxeIncompatibleStream);
  return version;
}

void TnxDictionaryItem::ReadExpectedIdent(TnxReader& reader, std::string_view ident) const {
  // The kind of the next value is tested first, so ReadIdent runs only when an identifier is
  // really there.
  if (reader.NextValue() != vaIdent || reader.ReadIdent() != ident)
    RaiseCode(nxeIncompatibleStream);
}

int32_t TnxDictionaryItem::ReadCount(TnxReader& reader) const {
  const int32_t count = reader.ReadInteger();
  // Bounds the count before a caller loops or allocates by it. With 5 bytes left after the count,
  // 5 passes and 6 is refused.
  if (count < 0 || count > reader.BytesLeft()) RaiseCode(nxeIncompatibleStream);
  return count;
}

const TnxItemClass& TnxDictionaryItem::ReadClass(TnxReader& reader,
                                                 const TnxDescriptorRegistry& registry) const {
  const std::string name = reader.ReadString();
  const TnxItemClass* cls = registry.Find(name);
  if (!cls)
    RaiseFmt(nxeUnsupportedDescriptor, "%s class is not supported: %s", registry.FamilyText(),
             name);
  return *cls;
}

const TnxItemClass* TnxDictionaryItem::ReadOptionalClass(
    TnxReader& reader, const TnxDescriptorRegistry& registry) const {
  if (!reader.ReadBoolean()) return nullptr;
  return &ReadClass(reader, registry);
}

void TnxDictionaryItem::ReadFixedSubDescriptor(TnxReader& reader,
                                               TnxDictionaryItem& existing) const {
  if (!reader.ReadBoolean()) RaiseCode(nxeIncompatibleStream);
  const std::string name = reader.ReadString();
  const TnxItemClass* cls = existing.ClassType().FindRegisteredClass(name);
  // An unregistered name gives null and fails here as well. A registered descendant is refused
  // too, because the existing object is filled in place and cannot change its class.
  if (cls != &existing.ClassType()) RaiseCode(nxeIncompatibleStream);
  existing.ReadFromReader(reader);
}

void TnxDictionaryItem::WriteOptionalSubDescriptor(TnxWriter& writer, const TnxDictionaryItem* sub,
                                                   int32_t targetVersion) {
  // The counterpart of ReadOptionalClass: for an absent descriptor the false Boolean is all that
  // is written.
  writer.WriteBoolean(sub != nullptr);
  if (sub) WriteClassAndBlock(writer, *sub, targetVersion);
}

void TnxDictionaryItem::WriteClassAndBlock(TnxWriter& writer, const TnxDictionaryItem& sub,
                                           int32_t targetVersion) {
  // Writes the class's own name, not another name it may be registered under, so reading the
  // stream back needs the class registered under its own name. The name precedes the block because
  // the reader must make the item before it can read the contents.
  nxWriteRawString(writer, sub.ClassName());
  sub.WriteToWriter(writer, targetVersion);
}

}  // namespace nx
