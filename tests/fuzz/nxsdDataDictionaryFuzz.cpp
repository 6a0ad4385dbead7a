// libFuzzer target for the dictionary stream: arbitrary bytes are loaded
// as a table's dictionary. A refused stream may fail only with an engine
// exception and must leave the default dictionary; an accepted one must
// survive being written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "nxllStreams.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsdFilterEngineBase.h"

namespace {

using namespace nx;

[[noreturn]] void Find(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nxRegisterDictionary();
  nxRegisterFilterClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dictionary = TnxDataDictionary::Create();
  TnxStaticMemoryStream stream(static_cast<const void*>(data), static_cast<int64_t>(size));
  try {
    dictionary->LoadFromStream(stream, "Fuzz");
  } catch (const EnxBaseException&) {
    // Refused; anything else escapes and is a find.
    if (!dictionary->IsEqual(*TnxDataDictionary::Create()))
      Find("a refused stream left more than the default dictionary");
    return 0;
  }

  TnxMemoryStream written;
  try {
    dictionary->SaveToStream(written, nxDictionaryTargetCurrent);
  } catch (const EnxBaseException&) {
    // What was read may be more than the layout it came in can hold again
    // (a version-1 table with record validations): refused, not lost.
    return 0;
  }
  auto again = TnxDataDictionary::Create();
  try {
    again->LoadFromStream(written, "Fuzz");
  } catch (const EnxBaseException&) {
    Find("a dictionary it wrote could not be read back");
  }
  if (!again->IsEqual(*dictionary)) Find("reading back changed the dictionary");
  return 0;
}
