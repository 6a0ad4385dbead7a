/*
 * Checks how a table's referential integrity engine is found and made: CreateForTable answers null
 * without a descriptor, raises when the engine's class is not registered, and otherwise returns an
 * engine tied to the table's descriptor. The class registry is shared state, so the fixture
 * removes the real engine around each test and a fake takes its registered name.
 */
#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxseRefIntEngine.h"
#include "nxsrRefIntEngineBase.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kRefIntEngineBaseEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Stands in for the engine the "RefIntegrity" descriptor names.
class TFakeRefIntEngine : public TnxBaseRefIntegrityEngine {
  NX_PERSISTENT_CLASS(TFakeRefIntEngine, "TnxRefIntegrityEngine")
  using TnxBaseRefIntegrityEngine::TnxBaseRefIntegrityEngine;
  TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args) override {
    // Answers nonzero only for a before-delete with exactly two arguments, which shows that
    // action, flag and arguments all arrived unchanged.
    return action == nxeaRecordDelete && before && args.size() == 2 ? 9734 : 0;
  }
};

// The server's own engine is out of its registry while a test runs.
class RefIntegrityEngine : public ::testing::Test {
protected:
  void SetUp() override { nxUnregisterFamilyClass<TnxRefIntegrityEngine>(); }
  // Puts the real engine back for other tests in the same process.
  void TearDown() override { nxRegisterFamilyClass<TnxRefIntegrityEngine>(); }
};

std::unique_ptr<TnxDataDictionary> Table() {
  auto d = TnxDataDictionary::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  return d;
}

TEST_F(RefIntegrityEngine, NoneWithoutADescriptor) {
  auto d = Table();
  EXPECT_EQ(TnxBaseRefIntegrityEngine::CreateForTable(*d, nullptr), nullptr);
}

TEST_F(RefIntegrityEngine, AnUnregisteredEngineIs15503) {
  auto d = Table();
  nxEnsureRefIntegrityDescriptor(*d);
  // Caught by hand because both the code and the text of the exception are checked.
  try {
    TnxBaseRefIntegrityEngine::CreateForTable(*d, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseRefIntegrityEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_NE(std::string(e.what()).find("Unknown RefIntegrity engine: \"TnxRefIntegrityEngine\""),
              std::string::npos)
        << e.what();
  }
}

TEST_F(RefIntegrityEngine, TheRegisteredEngineIsMadeForTheTable) {
  auto d = Table();
  TnxRefIntegrityDescriptor& descriptor = nxEnsureRefIntegrityDescriptor(*d);
  nxRegisterFamilyClass<TFakeRefIntEngine>();
  auto engine = TnxBaseRefIntegrityEngine::CreateForTable(*d, nullptr);
  // Done before the first assertion, since a failing ASSERT leaves the test at once and would keep
  // the fake registered.
  nxUnregisterFamilyClass<TFakeRefIntEngine>();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(&engine->Descriptor(), &descriptor);
  EXPECT_EQ(engine->Cursor(), nullptr);
  const TnxExtenderArg args[] = {TnxExtenderArg(static_cast<void*>(nullptr)), int64_t{1}};
  EXPECT_EQ(engine->Notify(nxeaRecordDelete, true, args), 9734);
  EXPECT_EQ(engine->Notify(nxeaRecordDelete, false, args), 0);
  EXPECT_EQ(nxFindRegisteredClass<TnxBaseRefIntegrityEngine>("TnxRefIntegrityEngine"), nullptr);
}

}  // namespace
}  // namespace nx::test
