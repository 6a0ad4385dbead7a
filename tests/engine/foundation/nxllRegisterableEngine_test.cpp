/*
 * Checks how engine and descriptor classes are registered, found by name and created, both inside
 * a family and in the global registry. A family is a base class whose static GetClassRegistry
 * hands out one registry, inherited by the classes below it. Engines are made from an int through
 * the class object that a lookup returns, descriptors from a stream that starts with a class name.
 * The registries are function-local statics shared by the tests of one process, so each test has
 * to unregister what it registered, or later duplicate and count checks would fail.
 */
#include "nxllRegisterableEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxllStreams.h"

namespace nx {
namespace {

// ------------------------------------------------------------ engine family

class TTestEngine : public TnxBaseRegisterableEngine {
public:
  using TClass = TnxFactoryClass<TTestEngine, int>;
  // Derived engines inherit this function, so TOneEngine and TTwoEngine land in the same list. The
  // static is built on first use.
  static TnxClassRegistry* GetClassRegistry() noexcept {
    static TnxClassRegistry registry;
    return &registry;
  }
  explicit TTestEngine(int value) : Value(value) {}
  int Value;
};

class TOneEngine : public TTestEngine {
  NX_PERSISTENT_CLASS(TOneEngine, "TnxOneEngine")
  using TTestEngine::TTestEngine;
};

// Made in two phases, through its CreateInstance.
class TTwoEngine : public TTestEngine {
  NX_PERSISTENT_CLASS(TTwoEngine, "TnxTwoEngine")
  static std::unique_ptr<TTestEngine> CreateInstance(int value) {
    // The factor of ten shows which route was taken: Create(5) yields 50 through this function,
    // whereas the constructor alone would leave 5.
    auto engine = std::make_unique<TTwoEngine>(value);
    engine->Value *= 10;
    return engine;
  }
  using TTestEngine::TTestEngine;
};

// A class without a family.
class TLoneEngine : public TnxBaseRegisterableEngine {
  // There is no GetClassRegistry here, so family registration is refused with DBIERR_NOTSUPPORTED,
  // while the global registry takes the class.
  NX_PERSISTENT_CLASS(TLoneEngine, "TnxLoneEngine")
};

TEST(nxllRegisterableEngine, RegistryFindsClassesWithoutRegardToCase) {
  TnxClassRegistry& registry = *TTestEngine::GetClassRegistry();
  TnxBaseRegisterableEngine::RegisterClass<TOneEngine>();
  TnxBaseRegisterableEngine::RegisterClass<TTwoEngine>();
  // An exact comparison, so it also needs the registry to have been empty when the test began.
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"TnxOneEngine", "TnxTwoEngine"}));

  const auto* one = TnxBaseRegisterableEngine::FindRegisteredClass<TTestEngine>("TNXONEENGINE");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one, &nxClassOf<TOneEngine>());
  EXPECT_EQ(one->ClassName(), "TnxOneEngine");
  // The class object returns the family's base type, so the checks on ClassName and IsInstance
  // show that the object behind it is a TOneEngine.
  std::unique_ptr<TTestEngine> made = one->Create(5);
  EXPECT_TRUE(one->IsInstance(made.get()));
  EXPECT_EQ(made->Value, 5);
  EXPECT_EQ(made->ClassName(), "TnxOneEngine");
  EXPECT_EQ(nxFindRegisteredClass<TTestEngine>("tnxtwoengine")->Create(5)->Value, 50);
  EXPECT_EQ(nxFindRegisteredClass<TTestEngine>("TnxThreeEngine"), nullptr);

  try {
    // A second registration under the same name must raise. ADD_FAILURE is reached only if it does
    // not.
    TnxBaseRegisterableEngine::RegisterClass<TOneEngine>();
    ADD_FAILURE() << "nothing raised";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message, SDuplicateString);
  }

  TnxBaseRegisterableEngine::UnregisterClass<TOneEngine>();
  EXPECT_EQ(nxFindRegisteredClass<TTestEngine>("TnxOneEngine"), nullptr);
  TnxBaseRegisterableEngine::UnregisterClass<TOneEngine>();  // gone already: nothing
  TnxBaseRegisterableEngine::UnregisterClass<TTwoEngine>();
  EXPECT_FALSE(registry.Exists()) << "the list goes with its last entry";
}

TEST(nxllRegisterableEngine, UnknownEngineGivesItsCodeAndText) {
  TnxBaseRegisterableEngine::RegisterClass<TOneEngine>();
  // The first argument plays no part in the lookup; it is used for the error text, as the
  // "Validation" call below shows.
  EXPECT_EQ(&nxGetRegisteredClass<TTestEngine>("Test", "tnxoneengine"),
            &nxClassOf<TOneEngine>());
  try {
    nxGetRegisteredClass<TTestEngine>("Validation", "TnxMissingEngine");
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxBaseRegisterableEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_EQ(e.RawMessage(), "Unknown Validation engine: \"TnxMissingEngine\"");
  }
  TnxBaseRegisterableEngine::UnregisterClass<TOneEngine>();

  try {
    TnxBaseRegisterableEngine::RegisterClass<TLoneEngine>();
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxBaseRegisterableEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
  // The refused registration must leave nothing behind, and a lookup in a missing family gives
  // null instead of raising.
  EXPECT_EQ(nxFindRegisteredClass<TLoneEngine>("TnxLoneEngine"), nullptr);
}

// The ending is matched without regard to case, and each occurrence is replaced:
// "TnxDescriptorDescriptor" becomes "TnxEngineEngine". A name without the searched text comes back
// unchanged.
TEST(nxllRegisterableEngine, EngineNamesFromDescriptorNames) {
  const struct {
    const char* Descriptor;
    const char* From;
    const char* To;
    const char* Engine;
  } cases[] = {
      {"TnxMinMaxValidationDescriptor", "Descriptor", "Engine", "TnxMinMaxValidationEngine"},
      {"TnxFooDESCRIPTOR", "Descriptor", "Engine", "TnxFooEngine"},
      {"TnxFulltextIndexDescriptor", "Descriptor", "TableEngine",
       "TnxFulltextIndexTableEngine"},
      {"TnxFulltextIndexTableEngine", "TableEngine", "CursorEngine",
       "TnxFulltextIndexCursorEngine"},
      {"TnxDescriptorDescriptor", "Descriptor", "Engine", "TnxEngineEngine"},
      {"TnxPlain", "Descriptor", "Engine", "TnxPlain"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nxEngineClassName(c.Descriptor, c.From, c.To), c.Engine) << c.Descriptor;
}

// -------------------------------------------------------- descriptor family

class TTestDescriptor : public TnxBaseRegisterableDescriptor {
public:
  static TnxClassRegistry* GetClassRegistry() noexcept {
    static TnxClassRegistry registry;
    return &registry;
  }
};

// Its stream holds one byte: 0 fails with "Incompatible stream".
class TByteDescriptor : public TTestDescriptor {
  NX_PERSISTENT_CLASS(TByteDescriptor, "TnxByteDescriptor")
  explicit TByteDescriptor(TStream& stream) {
    // ReadBuffer raises when the byte is missing. The row "constructor runs out of stream" expects
    // that foreign exception to come out as nxeUnexpectedException.
    stream.ReadBuffer(&Value, 1);
    // This exception brings its own code and text, and CreateFromStream must pass both on
    // unchanged.
    if (Value == 0) throw EnxBaseRegisterableDescriptorException::CreateByCodeMsg(
        nxeIncompatibleStream, "byte descriptor 0");
  }
  uint8_t Value = 0;
};

// Cannot be made from a stream.
class TNoStreamDescriptor : public TTestDescriptor {
  // No constructor takes a stream, so the class can be registered and found, but creating it ends
  // in DBIERR_NOTSUPPORTED.
  NX_PERSISTENT_CLASS(TNoStreamDescriptor, "TnxNoStreamDescriptor")
};

// Has a registry of its own, so a lookup through TTestDescriptor must not see it.
class TOtherFamilyDescriptor : public TnxBaseRegisterableDescriptor {
  NX_PERSISTENT_CLASS(TOtherFamilyDescriptor, "TnxOtherFamilyDescriptor")
  static TnxClassRegistry* GetClassRegistry() noexcept {
    static TnxClassRegistry registry;
    return &registry;
  }
};

// Builds the layout that CreateFromStream reads: one length byte, the name, then the data for the
// constructor. "TnxByte" with {0} gives 1 + 7 + 1 = 9 bytes. The length is cast to one byte, so
// names must stay within 255 characters.
std::vector<uint8_t> NamedStream(std::string_view name, std::vector<uint8_t> rest = {}) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(name.size())};
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

TEST(nxllRegisterableEngine, DescriptorsUnderSeveralNames) {
  TnxBaseRegisterableDescriptor::RegisterClass<TByteDescriptor>();
  // One class may be listed under a second name, and both entries lead to the same class object.
  TnxBaseRegisterableDescriptor::RegisterClass<TByteDescriptor>("TnxOldByteDescriptor");
  EXPECT_EQ(TnxBaseRegisterableDescriptor::FindRegisteredClass<TTestDescriptor>(
                "TnxOldByteDescriptor"),
            &nxClassOf<TByteDescriptor>());
  EXPECT_EQ(TTestDescriptor::GetClassRegistry()->Count(), 2);
  // A single call drops both entries, which also removes the list itself.
  TnxBaseRegisterableDescriptor::UnregisterClass<TByteDescriptor>();
  EXPECT_FALSE(TTestDescriptor::GetClassRegistry()->Exists());
}

TEST(nxllRegisterableEngine, CreateFromStream) {
  TnxBaseRegisterableDescriptor::RegisterClass<TByteDescriptor>();
  TnxBaseRegisterableDescriptor::RegisterClass<TNoStreamDescriptor>();
  // A name may lack its "Descriptor" ending and differ in case, so "tnxbyte" finds
  // TnxByteDescriptor. In "name cut short" the length byte promises 10 characters but 3 follow.
  // Code 0 means success.
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TnxErrorCode Code;
    int Value;  // of the descriptor made
  } cases[] = {
      {"full name", NamedStream("TnxByteDescriptor", {7}), 0, 7},
      {"name without its ending", NamedStream("tnxbyte", {9}), 0, 9},
      {"empty stream", {}, DBIERR_INVALIDPARAM, 0},
      {"name cut short", {10, 'T', 'n', 'x'}, DBIERR_INVALIDPARAM, 0},
      {"unknown class", NamedStream("TnxNobody", {1}), DBIERR_NOTSUPPORTED, 0},
      {"class of another family", NamedStream("TnxOtherFamilyDescriptor"),
       DBIERR_NOTSUPPORTED, 0},
      {"no stream constructor", NamedStream("TnxNoStream"), DBIERR_NOTSUPPORTED, 0},
      {"constructor keeps its own code", NamedStream("TnxByte", {0}), nxeIncompatibleStream,
       0},
      {"constructor runs out of stream", NamedStream("TnxByte"), nxeUnexpectedException, 0},
  };
  // Registered so that its row fails because of the family, not because the class is unknown
  // everywhere.
  TnxBaseRegisterableDescriptor::RegisterClass<TOtherFamilyDescriptor>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxStaticMemoryStream stream(c.Bytes.data(), static_cast<int64_t>(c.Bytes.size()));
    // Starts out non-null, so a failing call that left the pointer alone would be noticed.
    auto descriptor = std::make_unique<TTestDescriptor>();  // replaced or cleared
    EXPECT_EQ(TnxBaseRegisterableDescriptor::CreateFromStream(stream, descriptor), c.Code);
    TnxErrorCode lastCode = 0;
    std::string lastMsg;
    // Besides the returned code, the thread's last error must hold the same code after a failure.
    // It is not compared for the good rows.
    EnxBaseException::GetThreadError(lastCode, lastMsg);
    if (c.Code == 0) {
      ASSERT_NE(descriptor, nullptr);
      EXPECT_EQ(dynamic_cast<TByteDescriptor&>(*descriptor).Value, c.Value);
    } else {
      EXPECT_EQ(descriptor, nullptr);
      EXPECT_EQ(lastCode, c.Code);
    }
    if (c.Code == nxeIncompatibleStream) {
      EXPECT_EQ(lastMsg, "byte descriptor 0");
    }
  }
  TnxBaseRegisterableDescriptor::UnregisterClass<TOtherFamilyDescriptor>();
  TnxBaseRegisterableDescriptor::UnregisterClass<TNoStreamDescriptor>();
  TnxBaseRegisterableDescriptor::UnregisterClass<TByteDescriptor>();
}

TEST(nxllRegisterableEngine, UnknownDescriptorRaisesAgainWithItsName) {
  const std::vector<uint8_t> bytes = NamedStream("TnxNobody");
  TnxStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  std::unique_ptr<TTestDescriptor> descriptor;
  const TnxErrorCode code = TnxBaseRegisterableDescriptor::CreateFromStream(stream, descriptor);
  ASSERT_EQ(code, DBIERR_NOTSUPPORTED);
  // The code alone holds no class name, yet the exception built from it must know the name, so the
  // failed call has to leave that detail behind for CreateByCode.
  const EnxBaseException e = EnxBaseException::CreateByCode(code);
  EXPECT_EQ(e.KeyValue("ClassName"), "TnxNobody");
  // The text gives the code in hexadecimal and in decimal: 0x3001 is 12289.
  EXPECT_EQ(e.Message, "RozizAZ: Capability not supported. [$3001/12289]");
}

TEST(nxllRegisterableEngine, GlobalClassRegistry) {
  // The global registry needs no family. It keeps the same rules: case is ignored, a duplicate
  // raises and an unregistered name gives null.
  nxRegisterClass<TLoneEngine>();
  EXPECT_EQ(nxGetClass("TNXLONEENGINE"), &nxClassOf<TLoneEngine>());
  EXPECT_THROW(nxRegisterClass<TLoneEngine>(), EListError);
  nxUnregisterClass<TLoneEngine>();
  EXPECT_EQ(nxGetClass("TnxLoneEngine"), nullptr);
  EXPECT_EQ(nxClassNameOf(typeid(TnxBaseRegisterableEngine)), "TnxBaseRegisterableEngine");
}

}  // namespace
}  // namespace nx
