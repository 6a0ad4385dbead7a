// Class objects and class registries.
//
// A class object stands for one C++ class the way a metaclass would: it
// knows the class's persisted name and type and, in a family's own class
// object, the family's constructors. Registries map persisted names to
// class objects without regard to case; they are filled by explicit
// registration functions at start-up and emptied in reverse at shutdown.
//
// A class that is registered carries its persisted name as a constant:
//
//   class TnxFooEngine : public TnxBaseBarEngine {
//     NX_PERSISTENT_CLASS(TnxFooEngine, "TnxFooEngine")
//     ...
//   };
//
// A family gives its class objects constructors by declaring its own
// class-object type as TClass, with a nested template Of<T> that implements
// it for T (TnxFactoryClass covers families with one constructor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Classes.h"
#include "nxllMemoryManager.h"

namespace nx {

// The class name of a C++ type as the engine spells it: the demangled name
// without namespace qualifiers ("nx::TnxTable" gives "TnxTable").
std::string nxClassNameOf(const std::type_info& type);
// The class names from Type up to its root, following the first base of
// each class (the class itself first).
std::vector<std::string> nxClassNameChain(const std::type_info& type);

class TnxClass {
public:
  TnxClass() = default;
  TnxClass(const TnxClass&) = delete;
  TnxClass& operator=(const TnxClass&) = delete;
  virtual ~TnxClass() = default;

  // The persisted name.
  virtual std::string_view ClassName() const noexcept = 0;
  virtual const std::type_info& ClassType() const noexcept = 0;
  // True for instances of the class and of its descendants.
  virtual bool IsInstance(const TnxObject* object) const noexcept = 0;

  template <class T>
  class Of;
};

// The TnxClass part of class object type TMeta for the class T; a family's
// Of<T> derives from it and adds the constructors.
template <class T, class TMeta>
class TnxClassImpl : public TMeta {
public:
  std::string_view ClassName() const noexcept override { return T::StaticClassName; }
  const std::type_info& ClassType() const noexcept override { return typeid(T); }
  bool IsInstance(const TnxObject* object) const noexcept override {
    return dynamic_cast<const T*>(object) != nullptr;
  }
};

template <class T>
class TnxClass::Of final : public TnxClassImpl<T, TnxClass> {};

// A new T as a TBase: through T's static CreateInstance(args) when T has
// one (for classes that need a second phase after construction), else
// through T's constructor.
template <class TBase, class T, class... TArgs>
std::unique_ptr<TBase> nxCreateClassInstance(TArgs&&... args) {
  if constexpr (requires { T::CreateInstance(std::forward<TArgs>(args)...); })
    return T::CreateInstance(std::forward<TArgs>(args)...);
  else
    return std::make_unique<T>(std::forward<TArgs>(args)...);
}

// Class object of a family whose classes are all made the same way:
// Create(args) makes a T from the arguments, through T's static
// CreateInstance(args) when T has one (for classes that need a second phase
// after construction), else through T's constructor.
template <class TBase, class... TArgs>
class TnxFactoryClass : public TnxClass {
public:
  virtual std::unique_ptr<TBase> Create(TArgs... args) const = 0;

  template <class T>
  class Of final : public TnxClassImpl<T, TnxFactoryClass> {
  public:
    std::unique_ptr<TBase> Create(TArgs... args) const override {
      return nxCreateClassInstance<TBase, T>(std::forward<TArgs>(args)...);
    }
  };
};

// Declares the persisted name of a registerable class (a TnxPersistent
// descendant). Leaves the access at public.
#define NX_PERSISTENT_CLASS(Self, PersistedName)                             \
public:                                                                      \
  using TnxSelf = Self;                                                      \
  static constexpr std::string_view StaticClassName = PersistedName;         \
  std::string ClassName() const override { return std::string(StaticClassName); }

// The one class object of T (of T's family type T::TClass).
template <class T>
const typename T::TClass& nxClassOf() {
  static_assert(std::is_same_v<typename T::TnxSelf, T>,
                "a registered class declares its name with NX_PERSISTENT_CLASS");
  static const typename T::TClass::template Of<T> classObject;
  return classObject;
}

// A case-insensitive map from persisted name to class object. Its list is
// made on the first registration and freed with the last entry. Not
// locked: filled and emptied by the start-up and shutdown routines only.
class TnxClassRegistry {
public:
  TnxClassRegistry() = default;
  TnxClassRegistry(const TnxClassRegistry&) = delete;
  TnxClassRegistry& operator=(const TnxClassRegistry&) = delete;

  // Adds Cls under Name, kept as given; a name already there (in any
  // letter case) raises EListError "String list does not allow duplicates".
  void Register(std::string_view name, const TnxClass& cls);
  // Removes every entry of Cls (from the last to the first).
  void Unregister(const TnxClass& cls) noexcept;
  // Nil when the name or the whole registry is missing.
  const TnxClass* Find(std::string_view name) const noexcept;
  // The names in registry order, as they were registered.
  std::vector<std::string> Names() const;
  int32_t Count() const noexcept { return FList ? FList->Count() : 0; }
  // Whether the list exists (it goes with its last entry).
  bool Exists() const noexcept { return FList != nullptr; }
  void Clear() noexcept { FList.reset(); }

private:
  std::unique_ptr<TStringList> FList;
};

// The process-wide class registry: classes found by name where no family
// is known (settings classes, journal engine classes).
TnxClassRegistry& nxClassRegistry();

template <class T>
void nxRegisterClass() {
  nxClassRegistry().Register(T::StaticClassName, nxClassOf<T>());
}

template <class T>
void nxUnregisterClass() noexcept {
  nxClassRegistry().Unregister(nxClassOf<T>());
}

// Nil when no class is registered under Name.
inline const TnxClass* nxGetClass(std::string_view name) noexcept {
  return nxClassRegistry().Find(name);
}

}  // namespace nx
