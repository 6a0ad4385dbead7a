// The base of every data-dictionary descriptor: the item tree (parent and
// children), custom strings, item IDs, constraint names, the cache switch,
// the search for related descriptors, the number-change notifications and
// the item block of the dictionary stream. Also the run-time classes of
// descriptors and the family registries in which the stream finds them.
//
// Descriptors are created through their classes' factories (two phases: the
// constructor makes the item, a virtual Init... of the family completes it),
// so that creation can dispatch on the class read from a stream. A parent
// must be completely constructed before children are created with it as
// owner: the child asks it for the next item ID and registers with it.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"
#include "nxllClasses.h"
#include "nxllComponent.h"
#include "nxllRegisterableEngine.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryExceptions.h"

namespace nx {

// Engine versions a dictionary stream is written for.
inline constexpr int32_t nxDictionaryTargetCurrent = 20706;
// Below this target the older layout is written; what only the current
// layout can hold is refused with 12039.
inline constexpr int32_t nxDictionaryTargetCurrentLayout = 20000;
// From this target on index duplicates mode 1 can be written.
inline constexpr int32_t nxDictionaryTargetDuplicatesMode1 = 20400;

class TnxDictionaryItem;
class TnxItemClass;

// ------------------------------------------------------------- registries

// One family's registry: persisted class names (compared without regard to
// case) to classes. A name is accepted once; a class may be registered
// under several names.
class TnxDescriptorRegistry {
public:
  // FamilyText names the family in "%s class is not supported: %s".
  explicit TnxDescriptorRegistry(std::string familyText) : FFamilyText(std::move(familyText)) {}
  TnxDescriptorRegistry(const TnxDescriptorRegistry&) = delete;
  TnxDescriptorRegistry& operator=(const TnxDescriptorRegistry&) = delete;

  const std::string& FamilyText() const noexcept { return FFamilyText; }
  // A name already present raises EListError "String list does not allow
  // duplicates".
  void Add(std::string_view name, const TnxItemClass& cls);
  // Removes every entry of the class.
  void Remove(const TnxItemClass& cls) noexcept;
  // Nothing when the name is not registered.
  const TnxItemClass* Find(std::string_view name) const noexcept;
  int32_t Count() const noexcept { return FClasses.Count(); }
  std::vector<std::string> Names() const { return FClasses.Names(); }

private:
  std::string FFamilyText;
  TnxClassRegistry FClasses;
};

// The families of the dictionary's descriptors. Other units of the
// dictionary (full text, referential integrity) keep registries of their
// own families next to their classes.
enum class TnxDescriptorFamily : uint8_t {
  dfFile,
  dfFiles,
  dfLocale,
  dfStream,
  dfFields,
  dfField,
  dfDefaultValue,
  dfValidations,
  dfValidation,
  dfBaseIndices,
  dfMainIndices,
  dfIndex,
  dfKey,
  dfKeyField,
  dfRecord,
  dfRecordCompression,
  dfHeap,
  dfBlockHeap,
  dfBlob,
  dfAutoInc,
  dfCustomDescs,
  dfCustom,
  dfTables,
  dfNestedTable,
};

TnxDescriptorRegistry& nxDescriptorRegistry(TnxDescriptorFamily family);

// ---------------------------------------------------------- run-time class

// The class of a dictionary item as the stream and the registries see it:
// its persisted name, its parent class, its factory (none for an abstract
// class) and, for the head of a family, the family's registry.
class TnxItemClass : public TnxClass {
public:
  using TFactory = std::unique_ptr<TnxDictionaryItem> (*)(TnxDictionaryItem* owner);

  TnxItemClass(std::string_view name, const std::type_info& type, const TnxItemClass* parent,
               TFactory factory, TnxDescriptorRegistry* registry) noexcept
      : FName(name), FType(type), FParent(parent), FFactory(factory), FRegistry(registry) {}

  // TnxClass
  std::string_view ClassName() const noexcept override { return FName; }
  const std::type_info& ClassType() const noexcept override { return FType; }
  bool IsInstance(const TnxObject* object) const noexcept override;

  const TnxItemClass* ClassParent() const noexcept { return FParent; }
  // True for the class itself and its descendants.
  bool InheritsFrom(const TnxItemClass& other) const noexcept;
  bool IsAbstract() const noexcept { return FFactory == nullptr; }
  // The family's registry (the nearest one up the class chain); nothing for
  // a class that belongs to no family.
  TnxDescriptorRegistry* GetClassRegistry() const noexcept;

  // Runs the constructor only; the family's creating operation completes
  // the item. An abstract class raises EnxDictionaryItemException 12289.
  std::unique_ptr<TnxDictionaryItem> NewInstance(TnxDictionaryItem* owner) const;

  // Registers the class in its family's registry, under its own name when
  // Name is empty.
  void RegisterClass(std::string_view name = {}) const;
  void UnregisterClass() const noexcept;
  // The class registered under Name in this class's family; nothing when
  // none (or when the class has no family).
  const TnxItemClass* FindRegisteredClass(std::string_view name) const noexcept;

private:
  std::string_view FName;
  const std::type_info& FType;
  const TnxItemClass* FParent;
  TFactory FFactory;
  TnxDescriptorRegistry* FRegistry;
};

// Inside the body of every item class: its run-time class, its factory
// and the exception class it raises.
#define NX_DICTIONARY_ITEM_CLASS(Name, ExceptionClass)                        \
public:                                                                       \
  static const ::nx::TnxItemClass& ClassInfo() noexcept;                      \
  const ::nx::TnxItemClass& ClassType() const noexcept override {             \
    return ClassInfo();                                                       \
  }                                                                           \
  [[noreturn]] void RaiseMsg(::nx::TnxErrorCode code, std::string_view msg)   \
      const override {                                                        \
    throw ExceptionClass::CreateByCodeMsg(code, msg);                         \
  }                                                                           \
  [[noreturn]] void RaiseCode(::nx::TnxErrorCode code) const override {       \
    throw ExceptionClass::CreateByCode(code);                                 \
  }                                                                           \
                                                                              \
private:                                                                      \
  static std::unique_ptr<::nx::TnxDictionaryItem> NewItem(                    \
      ::nx::TnxDictionaryItem* owner) {                                       \
    return std::unique_ptr<::nx::TnxDictionaryItem>(new Name(owner));         \
  }

// In the class's source file. PersistedName is the name the stream and the
// registries use; Registry is the family registry when the class heads a
// family, else nullptr. The abstract form has no factory.
#define NX_DEFINE_ITEM_CLASS(Name, Parent, PersistedName, Registry)           \
  const ::nx::TnxItemClass& Name::ClassInfo() noexcept {                      \
    static const ::nx::TnxItemClass cls(PersistedName, typeid(Name),          \
                                        &Parent::ClassInfo(), &Name::NewItem, \
                                        Registry);                            \
    return cls;                                                               \
  }
#define NX_DEFINE_ABSTRACT_ITEM_CLASS(Name, Parent, PersistedName, Registry)  \
  const ::nx::TnxItemClass& Name::ClassInfo() noexcept {                      \
    static const ::nx::TnxItemClass cls(PersistedName, typeid(Name),          \
                                        &Parent::ClassInfo(), nullptr,        \
                                        Registry);                            \
    (void)&Name::NewItem;                                                     \
    return cls;                                                               \
  }

// ---------------------------------------------------- number notifications

// Phases of a number change: 1 before a removal (a listener may refuse by
// raising), 0 after an insertion or removal.
inline constexpr int32_t nxPhaseBeforeRemove = 1;
inline constexpr int32_t nxPhaseAfterChange = 0;

enum class TnxNumberKind : uint8_t { nkField = 0, nkFile = 1, nkIndex = 2 };

// The rule every holder of a field, file or index number applies.
// Phase 1: a removal of N (old = N, new < 0) is refused.
constexpr bool nxNumberRemovalRefused(int32_t n, int32_t phase, int32_t oldNumber,
                                      int32_t newNumber) noexcept {
  return phase == nxPhaseBeforeRemove && oldNumber == n && newNumber < 0;
}
// Phase 0: what N becomes.
constexpr int32_t nxNumberAfterChange(int32_t n, int32_t oldNumber,
                                      int32_t newNumber) noexcept {
  if (oldNumber == n) return newNumber;
  if (oldNumber >= 0 && oldNumber < n && (newNumber < 0 || newNumber >= n)) return n - 1;
  if ((oldNumber < 0 || oldNumber > n) && newNumber >= 0 && newNumber <= n) return n + 1;
  return n;
}

// The listeners of a fields, files or indices descriptor, notified in the
// order they registered. A listener that goes away leaves the list; a list
// that goes away releases its listeners.
class TnxNumberListeners {
public:
  explicit TnxNumberListeners(TnxNumberKind kind) noexcept : FKind(kind) {}
  ~TnxNumberListeners();
  TnxNumberListeners(const TnxNumberListeners&) = delete;
  TnxNumberListeners& operator=(const TnxNumberListeners&) = delete;

  TnxNumberKind Kind() const noexcept { return FKind; }
  // Adding a listener twice keeps its first place.
  void Add(TnxDictionaryItem& listener);
  void Remove(TnxDictionaryItem& listener) noexcept;
  bool Contains(const TnxDictionaryItem& listener) const noexcept;
  int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
  // Calls the kind's ...NumberChanged on every listener; a listener's
  // exception ends the round and propagates.
  void Notify(int32_t phase, int32_t oldNumber, int32_t newNumber);

private:
  TnxNumberKind FKind;
  std::vector<TnxDictionaryItem*> FItems;
};

// ------------------------------------------------------ the owning roots

// What items ask of the data dictionary at the root of their tree. The
// data dictionary implements it; an item finds it by walking its parents.
class InxDictionaryRoot {
public:
  // Increments the dictionary's item-ID counter and answers the new value.
  virtual uint32_t NextItemID() = 0;
  // Bytes of a block of the given size code that the storage can use.
  virtual int32_t GetUsableBlockSize(uint8_t blockSizeCode) = 0;

protected:
  ~InxDictionaryRoot() = default;
};

// The per-thread keep-IDs counter: while it is above zero, reading an item
// block keeps the item's own ID.
int32_t nxKeepItemIDsCount() noexcept;
class TnxKeepItemIDs {
public:
  TnxKeepItemIDs() noexcept;
  ~TnxKeepItemIDs();
  TnxKeepItemIDs(const TnxKeepItemIDs&) = delete;
  TnxKeepItemIDs& operator=(const TnxKeepItemIDs&) = delete;
};

// ---------------------------------------------------------------- the item

class TnxDictionaryItem : public TnxBaseRegisterableDescriptor {
public:
  ~TnxDictionaryItem() override;

  static const TnxItemClass& ClassInfo() noexcept;
  virtual const TnxItemClass& ClassType() const noexcept { return ClassInfo(); }
  // The persisted class name.
  std::string ClassName() const override { return std::string(ClassType().ClassName()); }
  bool InheritsFrom(const TnxItemClass& cls) const noexcept {
    return ClassType().InheritsFrom(cls);
  }
  template <class T>
  bool Is() const noexcept {
    return InheritsFrom(T::ClassInfo());
  }

  // Raise the item's own exception class.
  [[noreturn]] virtual void RaiseCode(TnxErrorCode code) const;
  [[noreturn]] virtual void RaiseMsg(TnxErrorCode code, std::string_view msg) const;
  template <class... TArgs>
  [[noreturn]] void RaiseFmt(TnxErrorCode code, std::string_view fmt,
                             const TArgs&... args) const {
    RaiseMsg(code, Format(fmt, args...));
    std::terminate();  // RaiseMsg never returns
  }

  // --- the virtual operations

  // Copies an item of exactly the same class through the stream at the
  // current version, keeping this item's ID; any other source raises
  // EConvertError.
  void Assign(const TnxPersistent* source) override;
  void Assign(const TnxDictionaryItem& source) { Assign(static_cast<const TnxPersistent*>(&source)); }
  // Asks the owning data dictionary, which refuses when it is read-only.
  virtual void CheckWritable();
  virtual void BeginCache();
  virtual void EndCache();
  virtual void AddChild(TnxDictionaryItem& item);
  virtual void RemoveChild(TnxDictionaryItem& item) noexcept;
  // Passed up to the table descriptor, which keeps the names.
  virtual void RegisterConstraintName(TnxDictionaryItem& item, const std::string& name);
  virtual void UnregisterConstraintName(TnxDictionaryItem& item, const std::string& name);
  virtual void FieldNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber);
  virtual void FileNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber);
  virtual void IndexNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber);
  // True with the item itself when it is of the class; otherwise the
  // question goes to the parent. Overrides answer for their own
  // sub-descriptors, True even when one is absent (Item is then nothing).
  virtual bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                                     TnxDictionaryItem* origin);
  // The item block; descendants write their parent class's part first.
  virtual void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const;
  virtual void ReadFromReader(TnxReader& reader);
  virtual void Validate();
  // Same class; overrides compare their persistent contents. Item ID,
  // custom strings and constraint name never take part.
  virtual bool IsEqual(const TnxDictionaryItem& other) const;
  virtual bool DependsOn(const TnxDictionaryItem& item) const;
  // The list of listeners this item keeps for a kind of number (fields,
  // files and indices descriptors); nothing for other items.
  virtual TnxNumberListeners* GetNumberListeners() noexcept { return nullptr; }

  // --- the tree

  TnxDictionaryItem* GetOwner() const noexcept { return FParent; }
  int32_t ChildCount() const noexcept { return static_cast<int32_t>(FChildren.size()); }
  // In the order the children were created.
  TnxDictionaryItem* Child(int32_t index) const { return FChildren.at(static_cast<size_t>(index)); }
  // The first data dictionary up the parent chain (this item not included).
  InxDictionaryRoot* GetOwningDictionary() const noexcept;
  // The item itself as a data dictionary, else nil; looked up once, as
  // items ask it of their parents on every change and every item made.
  InxDictionaryRoot* AsDictionaryRoot() const noexcept;

  bool TryGetParentOfClass(const TnxItemClass& cls, TnxDictionaryItem*& item) const noexcept;
  // 8712 "No Parent of type %s could be found".
  TnxDictionaryItem& GetParentOfClass(const TnxItemClass& cls) const;
  // FindRelatedDescriptor from the item itself; 8712 "No related
  // Descriptor of type %s could be found" when it answers False. The
  // answer may be nothing (a sub-descriptor that is absent).
  TnxDictionaryItem* GetRelatedDescriptor(const TnxItemClass& cls);

  template <class T>
  bool TryGetParentOf(T*& item) const noexcept {
    TnxDictionaryItem* found = nullptr;
    const bool ok = TryGetParentOfClass(T::ClassInfo(), found);
    item = static_cast<T*>(found);
    return ok;
  }
  template <class T>
  bool FindRelated(T*& item) {
    TnxDictionaryItem* found = nullptr;
    const bool ok = FindRelatedDescriptor(T::ClassInfo(), found, this);
    item = found && found->Is<T>() ? static_cast<T*>(found) : nullptr;
    return ok;
  }

  // For each child in order whose DependsOn(Target) is True, Callback;
  // with Recursive the child's children follow. Stops at the first
  // callback that answers 1 and answers the last callback result (0 when
  // none ran).
  using TDependentCallback = std::function<int32_t(TnxDictionaryItem& child)>;
  int32_t ForEachDependentItem(const TnxDictionaryItem& target, bool recursive,
                               const TDependentCallback& callback);

  // --- own values

  TStringList& GetCustomStrings();
  bool HasCustomStrings() const noexcept { return FCustomStrings && FCustomStrings->Count() > 0; }
  uint32_t ItemID() const noexcept { return FItemID; }
  const std::string& ConstraintName() const noexcept { return FConstraintName; }
  // 10068 for a name that is not an identifier (empty and a leading dollar
  // sign allowed); registers the new name with the table before it lets go
  // of the old one.
  void SetConstraintName(std::string_view name);
  bool CacheActive() const noexcept { return FCacheActive; }

  // --- listeners of the fields, files and main indices descriptors

  // Registers with the descriptor reachable through FindRelatedDescriptor;
  // False when there is none.
  bool RegisterFieldListener();
  bool RegisterFileListener();
  bool RegisterIndexListener();
  void UnregisterFieldListener() noexcept { StopListening(TnxNumberKind::nkField); }
  void UnregisterFileListener() noexcept { StopListening(TnxNumberKind::nkFile); }
  void UnregisterIndexListener() noexcept { StopListening(TnxNumberKind::nkIndex); }
  bool IsListening(TnxNumberKind kind) const noexcept {
    return FListening[static_cast<size_t>(kind)] != nullptr;
  }

protected:
  // Sets the parent, takes the next item ID from the owning dictionary and
  // joins the parent's children.
  explicit TnxDictionaryItem(TnxDictionaryItem* owner);
  // A root says what it is once it is made, before any item asks.
  void SetDictionaryRoot(InxDictionaryRoot* root) noexcept {
    FSelfRoot = root;
    FSelfRootKnown = true;
  }

  // --- stream helpers, raising with the item's own class

  // 12039 for a target below the current layout.
  void RefuseOlderTarget(int32_t targetVersion) const;
  // The block version; 15498 outside Min..Max.
  int32_t ReadBlockVersion(TnxReader& reader, int32_t minVersion, int32_t maxVersion) const;
  // 15498 unless the next value is Ident.
  void ReadExpectedIdent(TnxReader& reader, std::string_view ident) const;
  // A count that the bytes left can hold (each entry takes at least one
  // byte); 15498 otherwise.
  int32_t ReadCount(TnxReader& reader) const;
  // A class name and its class in the registry; 15499 with the family's
  // text when it is not registered there.
  const TnxItemClass& ReadClass(TnxReader& reader, const TnxDescriptorRegistry& registry) const;
  // An optional sub-descriptor's class: nothing when the Boolean is false.
  const TnxItemClass* ReadOptionalClass(TnxReader& reader,
                                        const TnxDescriptorRegistry& registry) const;
  // A sub-descriptor that always exists: the Boolean must be true and the
  // class exactly the existing one's (else 15498); the existing one reads
  // its block.
  void ReadFixedSubDescriptor(TnxReader& reader, TnxDictionaryItem& existing) const;
  // Boolean present; when present the class name and the block.
  static void WriteOptionalSubDescriptor(TnxWriter& writer, const TnxDictionaryItem* sub,
                                         int32_t targetVersion);
  // The class name and the block.
  static void WriteClassAndBlock(TnxWriter& writer, const TnxDictionaryItem& sub,
                                 int32_t targetVersion);

  // Registers this item with Source's listener list of Kind (leaving any
  // list of that kind it was in).
  void ListenTo(TnxDictionaryItem& source, TnxNumberKind kind);
  void StopListening(TnxNumberKind kind) noexcept;
  // Registers with the descriptor of class Cls reachable through
  // FindRelatedDescriptor.
  bool RegisterListener(const TnxItemClass* cls, TnxNumberKind kind);

private:
  friend class TnxNumberListeners;

  // True when a callback answered 1.
  bool WalkDependents(const TnxDictionaryItem& target, bool recursive,
                      const TDependentCallback& callback, int32_t& last);

  static std::unique_ptr<TnxDictionaryItem> NewItem(TnxDictionaryItem* owner) {
    return std::unique_ptr<TnxDictionaryItem>(new TnxDictionaryItem(owner));
  }

  TnxDictionaryItem* FParent;
  mutable InxDictionaryRoot* FSelfRoot = nullptr;
  mutable bool FSelfRootKnown = false;
  std::vector<TnxDictionaryItem*> FChildren;  // in creation order, not owned
  std::unique_ptr<TStringList> FCustomStrings;
  uint32_t FItemID = 0;
  std::string FConstraintName;
  bool FCacheActive = false;
  std::array<TnxNumberListeners*, 3> FListening{};
};

// Runs Cls's constructor with Owner (T when Cls is nothing); a class that
// is not a T raises 15499 "%s class is not supported: %s" with the family
// text of T's registry.
template <class T>
std::unique_ptr<T> nxNewItemOf(const TnxItemClass* cls, TnxDictionaryItem* owner) {
  const TnxItemClass& c = cls ? *cls : T::ClassInfo();
  if (!c.InheritsFrom(T::ClassInfo())) {
    const TnxDescriptorRegistry* registry = T::ClassInfo().GetClassRegistry();
    throw EnxDictionaryItemException::CreateByCodeFmt(
        nxeUnsupportedDescriptor, "%s class is not supported: %s",
        registry ? registry->FamilyText() : std::string(T::ClassInfo().ClassName()),
        std::string(c.ClassName()));
  }
  return std::unique_ptr<T>(static_cast<T*>(c.NewInstance(owner).release()));
}

}  // namespace nx
