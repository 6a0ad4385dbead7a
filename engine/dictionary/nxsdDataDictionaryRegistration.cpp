#include "nxsdDataDictionaryRegistration.h"

#include <iterator>
#include <string_view>

#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryStorage.h"

namespace nx {

namespace {

struct TnxRegistration {
  const TnxItemClass& (*Class)() noexcept;
  std::string_view Name;  // the persisted name it is registered under
};

// In registration order; shutdown walks it backwards.
const TnxRegistration kRegistrations[] = {
    {&TnxFileDescriptor::ClassInfo, "TnxFileDescriptor"},
    {&TnxFilesDescriptor::ClassInfo, "TnxFilesDescriptor"},
    {&TnxLocaleDescriptor::ClassInfo, "TnxLocaleDescriptor"},
    {&TnxBaseStreamDescriptor::ClassInfo, "TnxBaseStreamDescriptor"},
    {&TnxFieldDescriptor::ClassInfo, "TnxFieldDescriptor"},
    {&TnxBaseRecordDescriptor::ClassInfo, "TnxBaseRecordDescriptor"},
    {&TnxHeapRecordDescriptor::ClassInfo, "TnxHeapRecordDescriptor"},
    {&TnxBaseRecordCompressionDescriptor::ClassInfo, "TnxBaseRecordCompressionDescriptor"},
    {&TnxBaseHeapDescriptor::ClassInfo, "TnxBaseHeapDescriptor"},
    {&TnxBaseBlockHeapDescriptor::ClassInfo, "TnxBaseBlockHeapDescriptor"},
    {&TnxBaseBlobDescriptor::ClassInfo, "TnxBaseBlobDescriptor"},
    {&TnxHeapBlobDescriptor::ClassInfo, "TnxHeapBlobDescriptor"},
    {&TnxBaseAutoIncDescriptor::ClassInfo, "TnxBaseAutoIncDescriptor"},
    {&TnxAdvAutoIncDescriptor::ClassInfo, "TnxAdvAutoIncDescriptor"},
    {&TnxConstDefaultValueDescriptor::ClassInfo, "TnxConstDefaultValueDescriptor"},
    {&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo,
     "TnxCurrentDateTimeDefaultValueDescriptor"},
    {&TnxCurrentUserDefaultValueDescriptor::ClassInfo, "TnxCurrentUserDefaultValueDescriptor"},
    {&TnxAutoGuidDefaultValueDescriptor::ClassInfo, "TnxAutoGuidDefaultValueDescriptor"},
    {&TnxEmptyDefaultValueDescriptor::ClassInfo, "TnxEmptyDefaultValueDescriptor"},
};

}  // namespace

void nxRegisterDictionary() {
  size_t done = 0;
  try {
    for (; done < std::size(kRegistrations); ++done)
      kRegistrations[done].Class().RegisterClass(kRegistrations[done].Name);
  } catch (...) {
    // Leave nothing half registered.
    while (done > 0) kRegistrations[--done].Class().UnregisterClass();
    throw;
  }
}

void nxUnregisterDictionary() noexcept {
  for (size_t i = std::size(kRegistrations); i > 0; --i)
    kRegistrations[i - 1].Class().UnregisterClass();
}

}  // namespace nx
