/*
 * Checks that starting the engine registers the dictionary classes and that shutting it down
 * removes them again. The expected classes stand in one table, which is walked once after startup
 * and once after shutdown, so both passes cover the same set. The registries are shared by the
 * whole process, so the single test must run its steps in order: add the startup steps, start,
 * look up, shut down, look up again.
 */
#include "nxsdDataDictionaryRegistration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "nxEngineStartup.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryStorage.h"
#include "nxsdKeyEngineBase.h"
#include "nxsdKeyFieldEngineBase.h"

namespace nx {
namespace {

struct TExpected {
  TnxDescriptorFamily Family;
  const char* Name;
  // Holds the ClassInfo function itself. Calling it gives the class object whose address the
  // registry has to return.
  const TnxItemClass& (*Class)() noexcept;
};

const TExpected kExpected[] = {
    {TnxDescriptorFamily::dfFile, "TnxFileDescriptor", &TnxFileDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfFiles, "TnxFilesDescriptor", &TnxFilesDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfLocale, "TnxLocaleDescriptor", &TnxLocaleDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfStream, "TnxBaseStreamDescriptor", &TnxBaseStreamDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfField, "TnxFieldDescriptor", &TnxFieldDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfRecord, "TnxBaseRecordDescriptor", &TnxBaseRecordDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfRecord, "TnxHeapRecordDescriptor", &TnxHeapRecordDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfRecordCompression, "TnxBaseRecordCompressionDescriptor",
     &TnxBaseRecordCompressionDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfHeap, "TnxBaseHeapDescriptor", &TnxBaseHeapDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfBlockHeap, "TnxBaseBlockHeapDescriptor",
     &TnxBaseBlockHeapDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfBlob, "TnxBaseBlobDescriptor", &TnxBaseBlobDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfBlob, "TnxHeapBlobDescriptor", &TnxHeapBlobDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfAutoInc, "TnxBaseAutoIncDescriptor",
     &TnxBaseAutoIncDescriptor::ClassInfo},
    {TnxDescriptorFamily::dfAutoInc, "TnxAdvAutoIncDescriptor", &TnxAdvAutoIncDescriptor::ClassInfo},
};

std::string Upper(std::string s) {
  // The parameter is an unsigned char because std::toupper is undefined for negative values, which
  // a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(DictionaryRegistration, TheStartupRoutineRegistersAndShutdownRemoves) {
  nxAddDictionaryStartupSteps();
  // The second call is deliberate: the step may still appear only once in the list, as the count
  // below checks.
  nxAddDictionaryStartupSteps();
  const auto steps = nxEngineStartupSteps();
  const auto foundation = std::find(steps.begin(), steps.end(), "foundation");
  const auto dictionary = std::find(steps.begin(), steps.end(), "dictionary");
  ASSERT_NE(dictionary, steps.end());
  // The dictionary step must come after the foundation step. If "foundation" were missing, its
  // iterator would be the end and this comparison would fail too.
  EXPECT_LT(foundation, dictionary);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "dictionary"), 1);

  nxEngineStartup();
  for (const TExpected& e : kExpected) {
    const TnxDescriptorRegistry& registry = nxDescriptorRegistry(e.Family);
    // Looking up the name in capitals shows that the registry ignores letter case. The line after
    // it checks the way back, from the class to the registry that holds it.
    EXPECT_EQ(registry.Find(Upper(e.Name)), &e.Class()) << e.Name;
    EXPECT_EQ(e.Class().GetClassRegistry(), &registry) << e.Name;
  }
  // The key-field engines by name (the composite one under the empty
  // name), the key engines by class name.
  EXPECT_NE(TnxCompositeKeyFieldEngine::FindEngineClassByName(""), nullptr);
  EXPECT_NE(TnxCompositeKeyFieldEngine::FindEngineClassByName("numbersonly"), nullptr);
  for (const char* engine : {"TnxRefKeyEngine", "TnxCompKeyEngine", "TnxNoNullCompKeyEngine",
                             "TnxBitArrayTokenKeyEngine", "TnxMainIndexTokenKeyEngine"})
    EXPECT_NE(nxFindRegisteredClass<TnxBaseKeyEngine>(engine), nullptr) << engine;
  // A second registration is refused and leaves the first in place.
  EXPECT_THROW(nxRegisterDictionary(), EListError);
  EXPECT_NE(nxDescriptorRegistry(TnxDescriptorFamily::dfFile).Find("TnxFileDescriptor"), nullptr);

  nxEngineShutdown();
  // The lookup now uses the exact name, so a null result cannot be due to letter case.
  for (const TExpected& e : kExpected)
    EXPECT_EQ(nxDescriptorRegistry(e.Family).Find(e.Name), nullptr) << e.Name;
  EXPECT_EQ(nxFindRegisteredClass<TnxBaseKeyEngine>("TnxCompKeyEngine"), nullptr);
  EXPECT_EQ(TnxCompositeKeyFieldEngine::FindEngineClassByName(""), nullptr);
}

}  // namespace
}  // namespace nx
