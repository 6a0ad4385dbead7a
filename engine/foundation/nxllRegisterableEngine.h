// Families of engine and descriptor classes found by name.
//
// A family is a class that answers its own registry from a static
// GetClassRegistry, together with all its descendants; the family declares
// the type of its class objects as TClass (see nxllClasses.h) and its
// exception class as TException. A table's data dictionary names its
// engines and descriptors as text; the matching classes are looked up here
// when the table is opened. Each folder's registration function registers
// its classes at start-up and unregisters them at shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "Streams.h"
#include "nxllBdeStrings.h"
#include "nxllClasses.h"
#include "nxllComponent.h"
#include "nxllException.h"

namespace nx {

inline constexpr char rsnxUnknownEngine[] = "Unknown %s engine: \"%s\"";

// The class name of the engine for a descriptor class: every From replaced
// by To, without regard to case ("TnxMinMaxValidationDescriptor" gives
// "TnxMinMaxValidationEngine").
std::string nxEngineClassName(std::string_view descriptorClassName,
                              std::string_view from = "Descriptor",
                              std::string_view to = "Engine");

// The class registered under Name (without regard to case) in TFamily's
// registry; nil when the name or the registry is missing.
template <class TFamily>
const typename TFamily::TClass* nxFindRegisteredClass(std::string_view name) {
  const TnxClassRegistry* registry = TFamily::GetClassRegistry();
  if (!registry) return nullptr;
  return dynamic_cast<const typename TFamily::TClass*>(registry->Find(name));
}

// The same, raising TFamily's exception 15503 "Unknown %s engine: "%s""
// with the family's Word and Name when there is none.
template <class TFamily>
const typename TFamily::TClass& nxGetRegisteredClass(std::string_view word,
                                                     std::string_view name) {
  if (const auto* cls = nxFindRegisteredClass<TFamily>(name)) return *cls;
  throw TFamily::TException::CreateByCodeFmt(nxeUnknownSubEngine, rsnxUnknownEngine, word,
                                             name);
}

// Adds T to its family's registry under Name, or under T's persisted name
// when Name is empty. A name already there raises EListError "String list
// does not allow duplicates"; a class of no family raises T's exception
// 12289.
template <class T>
void nxRegisterFamilyClass(std::string_view name = {}) {
  TnxClassRegistry* registry = T::GetClassRegistry();
  if (!registry) throw T::TException::CreateByCode(DBIERR_NOTSUPPORTED);
  registry->Register(name.empty() ? T::StaticClassName : name, nxClassOf<T>());
}

// Removes every entry of T from its family's registry; the registry's list
// goes with its last entry.
template <class T>
void nxUnregisterFamilyClass() noexcept {
  if (TnxClassRegistry* registry = T::GetClassRegistry())
    registry->Unregister(nxClassOf<T>());
}

// One class's registration under its class name and its removal: the
// entries of a folder's table of registrations, run in order and undone in
// reverse.
struct TnxClassRegistration {
  void (*Register)();
  void (*Unregister)() noexcept;
};

template <class T>
void nxRegisterFamilyClassByName() {
  nxRegisterFamilyClass<T>();
}

template <class T>
constexpr TnxClassRegistration nxClassRegistration() {
  return {&nxRegisterFamilyClassByName<T>, &nxUnregisterFamilyClass<T>};
}

// Runs every registration in order; when one fails, those that ran are
// undone in reverse and the failure is raised.
void nxRunClassRegistrations(std::span<const TnxClassRegistration> table);
// Undoes every registration, from the last to the first.
void nxUndoClassRegistrations(std::span<const TnxClassRegistration> table) noexcept;

class TnxBaseRegisterableEngine : public TnxPersistent {
  NX_PERSISTENT_CLASS(TnxBaseRegisterableEngine, "TnxBaseRegisterableEngine")
  using TException = EnxBaseRegisterableEngineException;

  // The family's registry; the base belongs to no family.
  static TnxClassRegistry* GetClassRegistry() noexcept { return nullptr; }

  // Under T's class name.
  template <class T>
  static void RegisterClass() {
    nxRegisterFamilyClass<T>();
  }
  template <class T>
  static void UnregisterClass() noexcept {
    nxUnregisterFamilyClass<T>();
  }
  template <class TFamily>
  static const typename TFamily::TClass* FindRegisteredClass(std::string_view name) {
    return nxFindRegisteredClass<TFamily>(name);
  }
};

class TnxBaseRegisterableDescriptor;

// Makes a T from the rest of Stream: through T's static
// CreateInstanceFromStream(Stream) when it has one, else through a
// constructor taking the stream; a class with neither raises
// EnxBaseRegisterableDescriptorException 12289.
template <class T>
std::unique_ptr<TnxBaseRegisterableDescriptor> nxCreateDescriptorFromStream(TStream& stream) {
  if constexpr (requires { T::CreateInstanceFromStream(stream); })
    return T::CreateInstanceFromStream(stream);
  else if constexpr (std::is_constructible_v<T, TStream&>)
    return std::make_unique<T>(stream);
  else
    throw EnxBaseRegisterableDescriptorException::CreateByCode(DBIERR_NOTSUPPORTED);
}

// Class object of the descriptor families: adds the stream constructor.
class TnxDescriptorClass : public TnxClass {
public:
  virtual std::unique_ptr<TnxBaseRegisterableDescriptor> CreateFromStream(
      TStream& stream) const = 0;

  template <class T>
  class Of;
};

class TnxBaseRegisterableDescriptor : public TnxPersistent {
  NX_PERSISTENT_CLASS(TnxBaseRegisterableDescriptor, "TnxBaseRegisterableDescriptor")
  using TException = EnxBaseRegisterableDescriptorException;
  using TClass = TnxDescriptorClass;

  // The family's registry; the base belongs to no family.
  static TnxClassRegistry* GetClassRegistry() noexcept { return nullptr; }

  // Under Name, or under T's class name when Name is empty; a class may be
  // registered under several names.
  template <class T>
  static void RegisterClass(std::string_view name = {}) {
    nxRegisterFamilyClass<T>(name);
  }
  // Removes every name of T.
  template <class T>
  static void UnregisterClass() noexcept {
    nxUnregisterFamilyClass<T>();
  }
  template <class TFamily>
  static const typename TFamily::TClass* FindRegisteredClass(std::string_view name) {
    return nxFindRegisteredClass<TFamily>(name);
  }

  // Reads a class name (a length byte and that many bytes) and builds a
  // descriptor of that class of TFamily from the rest of Stream. The name
  // is looked up as it is and then with "Descriptor" added. Answers 0 with
  // the new object; else the code, also left as the thread's last error:
  // 9986 for a stream too short for the name, 12289 for an unknown class,
  // and the constructor's own code when it fails. Descriptor is nil on
  // every failure.
  template <class TFamily>
  static TnxErrorCode CreateFromStream(TStream& stream,
                                       std::unique_ptr<TFamily>& descriptor) noexcept {
    descriptor.reset();
    std::unique_ptr<TnxBaseRegisterableDescriptor> made;
    const TnxErrorCode code = CreateFromStreamIn(TFamily::GetClassRegistry(), stream, made);
    if (code != 0) return code;
    auto* typed = dynamic_cast<TFamily*>(made.get());
    if (!typed) return EnxBaseException::ReturnThreadError(DBIERR_NOTSUPPORTED, "");
    made.release();
    descriptor.reset(typed);
    return 0;
  }

protected:
  static TnxErrorCode CreateFromStreamIn(
      const TnxClassRegistry* registry, TStream& stream,
      std::unique_ptr<TnxBaseRegisterableDescriptor>& descriptor) noexcept;
};

template <class T>
class TnxDescriptorClass::Of final : public TnxClassImpl<T, TnxDescriptorClass> {
public:
  std::unique_ptr<TnxBaseRegisterableDescriptor> CreateFromStream(
      TStream& stream) const override {
    return nxCreateDescriptorFromStream<T>(stream);
  }
};

}  // namespace nx
