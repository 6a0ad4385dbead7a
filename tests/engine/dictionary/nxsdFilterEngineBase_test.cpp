/*
 * Tests that a filter descriptor leads to the right engine and that a single engine answers its
 * life-cycle calls as expected. Descriptors go into CreateForDescriptor, which finds the engine
 * class by name in a registry, so the classes must be registered first; a fixture member sees to
 * that. The resulting engine starts inactive, is switched with Activate and Deactivate, copied
 * with Clone and dropped with Remove through the reference that owns it. The last test runs
 * without the fixture and gets its registration from engine start-up.
 */
#include "nxsdFilterEngineBase.h"

#include <gtest/gtest.h>

#include <string>

#include "Classes.h"
#include "nxEngineStartup.h"
#include "engine/dictionary/FilterTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdFilterEngineCallback.h"
#include "nxsdFilterEngineHub.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsdFilterEngineSimpleExpression.h"

namespace nx::test {
namespace {

// A descriptor whose engine nobody registered.
class TnxOrphanFilterDescriptor : public TnxBaseFilterDescriptor {
  // The lookup asks for the matching name with Engine in place of Descriptor,
  // TnxOrphanFilterEngine, and that name is what the error text must contain.
  NX_PERSISTENT_CLASS(TnxOrphanFilterDescriptor, "TnxOrphanFilterDescriptor")
};

// Null stands for "callback not called", so the test resets it before it checks whether Even ran.
const void* gLastRecord = nullptr;
bool Even(int32_t userValue, const void* record) {
  gLastRecord = record;
  return userValue % 2 == 0;
}

class FilterEngineBase : public ::testing::Test {
protected:
  TFilterClassesRegistered Registered;
  TTestFieldsSource Source;
};

TEST_F(FilterEngineBase, EachDescriptorMakesItsOwnEngine) {
  TnxCallbackFilterDescriptor callback(2, &Even);
  TnxSimpleExpressionFilterDescriptor simple(Expr(Continue(1)));
  TnxFilterDescriptorHub hub;
  const TnxBaseFilterDescriptor* descriptors[] = {&callback, &simple, &hub};
  const char* engines[] = {"TnxCallbackFilterEngine", "TnxSimpleExpressionFilterEngine",
                           "TnxFilterEngineHub"};
  for (size_t i = 0; i < std::size(descriptors); ++i) {
    TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(*descriptors[i], &Source);
    EXPECT_EQ(engine->ClassName(), engines[i]);
    EXPECT_FALSE(engine->GetActive()) << "created inactive";
    EXPECT_EQ(engine->FieldsSource(), &Source);
  }
  // Each engine died at the end of its loop pass, so no hold on the source may be left.
  EXPECT_EQ(Source.Refs, 0);
}

TEST_F(FilterEngineBase, UnregisteredEngineClassGivesTheUnknownEngineError) {
  TnxOrphanFilterDescriptor orphan;
  try {
    TnxBaseFilterEngine::CreateForDescriptor(orphan, &Source);
    ADD_FAILURE() << "made an engine";
  } catch (const EnxBaseFilterEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_EQ(e.RawMessage(), "Unknown Filter engine: \"TnxOrphanFilterEngine\"");
  }
}

TEST_F(FilterEngineBase, RegisteringTwiceFailsWithoutLeavingHalfTheClasses) {
  // The fixture has registered already, so this is the second call; it must throw and leave both
  // registries usable.
  EXPECT_THROW(nxRegisterFilterClasses(), EListError);
  // The first registration is intact and lookups ignore case.
  EXPECT_NE(nxFindRegisteredClass<TnxBaseFilterEngine>("TNXFILTERENGINEHUB"), nullptr);
  EXPECT_NE(nxFindRegisteredClass<TnxBaseFilterDescriptor>("tnxsqlfilterdescriptor"), nullptr);
}

TEST_F(FilterEngineBase, ActivateDeactivateAndRemoveAnswerForThisEngineOnly) {
  TnxCallbackFilterDescriptor d(1, &Even);
  TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(d, &Source);
  TnxFilterEngineRef other = TnxBaseFilterEngine::CreateForDescriptor(d, &Source);

  // A lone engine knows only itself: a handle to another engine is refused and its own state stays
  // as it was.
  EXPECT_EQ(engine->Activate(other.get()), DBIERR_INVALIDFILTERHANDLE);
  EXPECT_FALSE(engine->GetActive());
  EXPECT_EQ(engine->Activate(engine.get()), 0);
  EXPECT_TRUE(engine->AnyActive());
  EXPECT_FALSE(engine->AnyInactive());
  EXPECT_EQ(engine->Deactivate(other.get()), DBIERR_INVALIDFILTERHANDLE);
  EXPECT_TRUE(engine->GetActive());
  // Null addresses the engine itself, just as its own pointer does.
  EXPECT_EQ(engine->Deactivate(nullptr), 0);
  EXPECT_FALSE(engine->GetActive());

  EXPECT_EQ(engine->Remove(other.get(), engine), DBIERR_INVALIDFILTERHANDLE);
  EXPECT_EQ(engine->Remove(engine.get(), other), DBIERR_INVALIDFILTERHANDLE)
      << "the reference must own the engine";
  ASSERT_NE(other, nullptr);
  // Success empties the reference and so destroys the engine the call runs on; afterwards only the
  // reference may be looked at.
  EXPECT_EQ(engine->Remove(engine.get(), engine), 0);
  EXPECT_EQ(engine, nullptr);
}

TEST_F(FilterEngineBase, CloneKeepsTheStateOverTheNewSource) {
  TnxCallbackFilterDescriptor d(3, &Even);
  TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(d, &Source);
  engine->Activate(nullptr);
  TTestFieldsSource other;
  TnxFilterEngineRef clone = engine->Clone(&other);
  EXPECT_EQ(clone->ClassName(), "TnxCallbackFilterEngine");
  EXPECT_TRUE(clone->GetActive());
  EXPECT_EQ(clone->FieldsSource(), &other);
  // Even(3) is false, while an inactive clone would accept, so this result shows that value,
  // callback and active state came across together.
  EXPECT_FALSE(clone->Evaluate(nullptr));
}

TEST_F(FilterEngineBase, CallbackDecidesOnlyWhenActive) {
  int record = 0;
  // Value 1 makes the callback refuse and 2 makes it accept; with 1 the inactive engine's true
  // cannot have come from the callback.
  for (int32_t userValue : {1, 2}) {
    TnxCallbackFilterDescriptor d(userValue, &Even);
    TnxCallbackFilterEngine engine(&d, &Source);
    gLastRecord = nullptr;
    EXPECT_TRUE(engine.Evaluate(&record)) << "inactive";
    EXPECT_EQ(gLastRecord, nullptr);
    engine.Activate(nullptr);
    EXPECT_EQ(engine.Evaluate(&record), userValue == 2);
    EXPECT_EQ(gLastRecord, &record);

    auto again = engine.GetDescriptor();
    const auto* pair = dynamic_cast<TnxCallbackFilterDescriptor*>(again.get());
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->UserValue(), userValue);
    EXPECT_EQ(pair->Callback(), &Even);
  }
  TnxCallbackFilterDescriptor none(1, nullptr);
  TnxCallbackFilterEngine engine(&none, &Source);
  engine.Activate(nullptr);
  EXPECT_TRUE(engine.Evaluate(&record)) << "no callback";
}

// No fixture here: its registration would make the one done by start-up the second, which throws.
TEST(FilterStartup, EngineStartUpRegistersTheFiltersAndShutdownRemovesThem) {
  nxAddFilterStartupSteps();
  nxEngineStartup();
  EXPECT_NE(nxFindRegisteredClass<TnxBaseFilterEngine>("TnxSqlFilterEngine"), nullptr);
  EXPECT_NE(nxFindRegisteredClass<TnxBaseFilterDescriptor>("TnxFilterDescriptorHub"), nullptr);
  nxEngineShutdown();
  EXPECT_FALSE(TnxBaseFilterEngine::GetClassRegistry()->Exists());
  EXPECT_FALSE(TnxBaseFilterDescriptor::GetClassRegistry()->Exists());
}

}  // namespace
}  // namespace nx::test
