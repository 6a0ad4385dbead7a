/*
 * Turns C++ run-time type information into readable class names and maps persisted names to class
 * objects. Names are demangled, then stripped of their outer namespaces; a chain repeats this for
 * each first base, read from the ABI's own type records. The registry keeps plain pointers in a
 * sorted string list, so a class object must outlive its entries.
 */
#include "nxllClasses.h"

#include <cxxabi.h>

#include <cstdlib>

namespace nx {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates with malloc, so the buffer must go to std::free, not delete.
  const std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// Drops the namespaces of a qualified name, but not those inside template
// arguments.
std::string StripNamespaces(const std::string& name) {
  size_t start = 0;
  int depth = 0;
  // Written as i + 1 < size so that an empty name cannot underflow and name[i + 1] stays in range.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    // For "nx::A<nx::B>" start becomes 4; the inner "::" is at depth 1 and is skipped, giving
    // "A<nx::B>".
    if (name[i] == '<') ++depth;
    else if (name[i] == '>') --depth;
    else if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

// The first base class of a class type; nil for a root class or for a type
// that is not a class.
const std::type_info* FirstBase(const std::type_info& type) {
  if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type))
    return single->__base_type;
  if (const auto* multi = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
    if (multi->__base_count > 0) return multi->__base_info[0].__base_type;
  }
  return nullptr;
}

}  // namespace

std::string nxClassNameOf(const std::type_info& type) {
  return StripNamespaces(Demangle(type.name()));
}

std::vector<std::string> nxClassNameChain(const std::type_info& type) {
  std::vector<std::string> names;
  for (const std::type_info* t = &type; t; t = FirstBase(*t))
    names.push_back(nxClassNameOf(*t));
  return names;
}

void TnxClassRegistry::Register(std::string_view name, const TnxClass& cls) {
  if (!FList) {
    auto list = std::make_unique<TStringList>();
    list->SetSorted(true);
    list->SetDuplicates(dupError);
    FList = std::move(list);
  }
  FList->AddObject(name, const_cast<TnxClass*>(&cls));
}

void TnxClassRegistry::Unregister(const TnxClass& cls) noexcept {
  if (!FList) return;
  // Runs backwards because Delete shifts the later entries down.
  for (int32_t i = FList->Count() - 1; i >= 0; --i) {
    const auto* entry = static_cast<const TnxClass*>(FList->Objects(i));
    // Also matches another class object of the same C++ type.
    if (entry == &cls || entry->ClassType() == cls.ClassType()) FList->Delete(i);
  }
  if (FList->Count() == 0) FList.reset();
}

const TnxClass* TnxClassRegistry::Find(std::string_view name) const noexcept {
  if (!FList) return nullptr;
  int32_t index = 0;
  if (!FList->Find(name, index)) return nullptr;
  return static_cast<const TnxClass*>(FList->Objects(index));
}

std::vector<std::string> TnxClassRegistry::Names() const {
  std::vector<std::string> names;
  if (!FList) return names;
  names.reserve(static_cast<size_t>(FList->Count()));
  for (int32_t i = 0; i < FList->Count(); ++i) names.push_back(FList->Strings(i));
  return names;
}

TnxClassRegistry& nxClassRegistry() {
  static TnxClassRegistry registry;
  return registry;
}

}  // namespace nx
