/*
 * Turns class names into registered classes and objects, and registers classes as one unit. A
 * table of registrations either runs through or is rolled back. Engine names come from descriptor
 * names by text replacement. A descriptor is built by reading its name from a stream, finding the
 * class in the registry passed in, and letting that class read the rest; failures there come back
 * as error codes, not exceptions.
 */
#include "nxllRegisterableEngine.h"

#include "nxllConvertException.h"

namespace nx {

namespace {

char UpCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameTextAt(std::string_view s, size_t pos, std::string_view sub) {
  if (pos + sub.size() > s.size()) return false;
  for (size_t i = 0; i < sub.size(); ++i)
    if (UpCase(s[pos + i]) != UpCase(sub[i])) return false;
  return true;
}

}  // namespace

void nxRunClassRegistrations(std::span<const TnxClassRegistration> table) {
  size_t done = 0;
  // done counts the entries that returned, so the one that threw is not unregistered: if entry 2
  // throws, entries 1 and 0 are undone.
  try {
    for (; done < table.size(); ++done) table[done].Register();
  } catch (...) {
    // Leave nothing half registered.
    while (done > 0) table[--done].Unregister();
    throw;
  }
}

void nxUndoClassRegistrations(std::span<const TnxClassRegistration> table) noexcept {
  for (size_t i = table.size(); i > 0; --i) table[i - 1].Unregister();
}

std::string nxEngineClassName(std::string_view descriptorClassName, std::string_view from,
                              std::string_view to) {
  std::string result;
  size_t i = 0;
  while (i < descriptorClassName.size()) {
    // An empty from would match without moving i, and the loop would not end. Replaced text is not
    // scanned again: "AA" with "A" to "AB" gives "ABAB".
    if (!from.empty() && SameTextAt(descriptorClassName, i, from)) {
      result += to;
      i += from.size();
    } else {
      result += descriptorClassName[i++];
    }
  }
  return result;
}

TnxErrorCode TnxBaseRegisterableDescriptor::CreateFromStreamIn(
    const TnxClassRegistry* registry, TStream& stream,
    std::unique_ptr<TnxBaseRegisterableDescriptor>& descriptor) noexcept {
  descriptor.reset();
  std::string name;
  try {
    uint8_t length = 0;
    if (stream.Read(&length, 1) != 1)
      return EnxBaseException::ReturnThreadError(DBIERR_INVALIDPARAM, "");
    name.resize(length);
    if (length > 0 && stream.Read(name.data(), length) != length)
      return EnxBaseException::ReturnThreadError(DBIERR_INVALIDPARAM, "");

    const TnxClass* found = registry ? registry->Find(name) : nullptr;
    if (!found && registry) found = registry->Find(name + "Descriptor");
    // Casting a null pointer gives null, so the one test below covers a missing registry, an
    // unknown name and a class that is not a descriptor class.
    const auto* cls = dynamic_cast<const TnxDescriptorClass*>(found);
    if (!cls)
      return EnxBaseException::ReturnThreadError(DBIERR_NOTSUPPORTED,
                                                 nxErrorKeyValue("ClassName", name));
    descriptor = cls->CreateFromStream(stream);
    if (!descriptor)
      return EnxBaseException::ReturnThreadError(DBIERR_NOTSUPPORTED,
                                                 nxErrorKeyValue("ClassName", name));
    return 0;
  } catch (...) {
    // The constructor's own failure, code and text, for the caller to see.
    descriptor.reset();
    return nxConvertCurrentException();
  }
}

}  // namespace nx
