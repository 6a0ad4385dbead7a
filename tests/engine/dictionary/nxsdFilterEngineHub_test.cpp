/*
 * Tests a hub, an engine that owns a list of other engines and passes calls on to them. A record
 * passes when no engine refuses it, and the first refusal ends the search. Activation and removal
 * look for the given engine among the hub's own, removal also inside nested hubs, and a hub left
 * with one engine hands it to the owning reference and goes away. The engines log their limit when
 * asked and when destroyed, and SetUp clears both logs, so the tests can check order as well as
 * results.
 */
#include "nxsdFilterEngineHub.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/dictionary/FilterTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdFilterEngineCallback.h"

namespace nx::test {
namespace {

// Records are ints; each callback accepts records below its user value.
// The log says which engines were asked, in order.
std::vector<int32_t> gAsked;
bool Below(int32_t limit, const void* record) {
  gAsked.push_back(limit);
  return *static_cast<const int*>(record) < limit;
}

// Engines record their destruction in order.
std::vector<int32_t> gFreed;
class TnxLoggedFilterEngine : public TnxCallbackFilterEngine {
public:
  using TnxCallbackFilterEngine::TnxCallbackFilterEngine;
  ~TnxLoggedFilterEngine() override {
    // The callback engine part still exists while this destructor body runs, so it can still build
    // the descriptor that holds the value to log.
    gFreed.push_back(static_cast<const TnxCallbackFilterDescriptor*>(GetDescriptor().get())->UserValue());
  }
};

class FilterHub : public ::testing::Test {
protected:
  void SetUp() override {
    gAsked.clear();
    gFreed.clear();
  }
  // The limit doubles as the engine's identity in both logs.
  TnxFilterEngineRef Engine(int32_t limit, bool active = true) {
    TnxCallbackFilterDescriptor d(limit, &Below);
    auto engine = std::make_unique<TnxLoggedFilterEngine>(&d, &Source);
    engine->SetActive(active);
    return engine;
  }
  // A null descriptor gives a hub without engines; AddEngine then takes over each one in the order
  // of the vector.
  std::unique_ptr<TnxFilterEngineHub> Hub(std::vector<TnxFilterEngineRef> engines) {
    auto hub = std::make_unique<TnxFilterEngineHub>(nullptr, &Source);
    for (auto& e : engines) hub->AddEngine(std::move(e));
    return hub;
  }

  TFilterClassesRegistered Registered;
  TTestFieldsSource Source;
};

TEST_F(FilterHub, AcceptsWhenEveryEngineAcceptsAndStopsAtTheFirstRefusal) {
  std::vector<TnxFilterEngineRef> engines;
  engines.push_back(Engine(10));
  engines.push_back(Engine(5));
  engines.push_back(Engine(8));
  auto hub = Hub(std::move(engines));
  // 3 is below 10, 5 and 8, so all three are asked; 6 passes 10 and fails at 5, so 8 is not asked.
  const int low = 3, middle = 6;
  EXPECT_TRUE(hub->Evaluate(&low));
  EXPECT_EQ(gAsked, (std::vector<int32_t>{10, 5, 8}));
  gAsked.clear();
  EXPECT_FALSE(hub->Evaluate(&middle));
  EXPECT_EQ(gAsked, (std::vector<int32_t>{10, 5}));

  auto empty = Hub({});
  EXPECT_TRUE(empty->Evaluate(&middle));
  EXPECT_FALSE(empty->GetActive());
}

TEST_F(FilterHub, EnginesAreFreedFromTheLastToTheFirst) {
  std::vector<TnxFilterEngineRef> engines;
  engines.push_back(Engine(1));
  engines.push_back(Engine(2));
  engines.push_back(Engine(3));
  Hub(std::move(engines)).reset();
  EXPECT_EQ(gFreed, (std::vector<int32_t>{3, 2, 1}));
}

TEST_F(FilterHub, RemoveOfOneOfTwoLeavesTheOtherInTheReference) {
  TnxFilterEngineRef first = Engine(1);
  TnxFilterEngineRef second = Engine(2);
  TnxBaseFilterEngine* firstEngine = first.get();
  TnxBaseFilterEngine* secondEngine = second.get();
  TnxFilterEngineRef ref = TnxFilterEngineHub::CreateFromPair(std::move(first), std::move(second));
  EXPECT_EQ(ref->FieldsSource(), &Source);

  // The hub does not outlive this call: with one engine left it moves that engine into ref, which
  // destroys the hub. It must let go of the survivor first, or engine 2 would show up in gFreed as
  // well.
  EXPECT_EQ(ref->Remove(firstEngine, ref), 0);
  EXPECT_EQ(ref.get(), secondEngine);
  EXPECT_EQ(gFreed, (std::vector<int32_t>{1}));  // the hub went without its engines

  EXPECT_EQ(ref->Remove(secondEngine, ref), 0);
  EXPECT_EQ(ref, nullptr);
}

TEST_F(FilterHub, RemoveReachesIntoAHubInsideTheHub) {
  // What a cursor builds when it adds a third filter: ((1, 2), 3).
  TnxFilterEngineRef one = Engine(1), two = Engine(2), three = Engine(3);
  TnxBaseFilterEngine* oneEngine = one.get();
  TnxBaseFilterEngine* twoEngine = two.get();
  TnxFilterEngineRef ref = TnxFilterEngineHub::CreateFromPair(
      TnxFilterEngineHub::CreateFromPair(std::move(one), std::move(two)), std::move(three));
  auto* outer = static_cast<TnxFilterEngineHub*>(ref.get());

  // Removing 1 leaves the inner hub with only 2, so 2 takes its place and the outer hub changes
  // from ((1, 2), 3) to (2, 3). The outer hub still has two entries and stays in ref.
  EXPECT_EQ(ref->Remove(oneEngine, ref), 0);
  ASSERT_EQ(ref.get(), outer);
  ASSERT_EQ(outer->Count(), 2);
  EXPECT_EQ(outer->Get(0), twoEngine) << "the inner hub collapsed into its last engine";

  TnxLoggedFilterEngine stranger(nullptr, &Source);
  EXPECT_EQ(ref->Remove(&stranger, ref), DBIERR_INVALIDFILTERHANDLE);
  EXPECT_EQ(outer->Count(), 2);
}

TEST_F(FilterHub, RemoveNeedsTheOwningReference) {
  TnxFilterEngineRef first = Engine(1);
  TnxBaseFilterEngine* firstEngine = first.get();
  TnxFilterEngineRef hub = TnxFilterEngineHub::CreateFromPair(std::move(first), Engine(2));
  TnxFilterEngineRef unrelated;
  // With one engine left the hub would have to replace itself in its owner, so a reference that
  // does not hold it is refused and both engines stay.
  EXPECT_EQ(hub->Remove(firstEngine, unrelated), DBIERR_INVALIDFILTERHANDLE);
  EXPECT_EQ(static_cast<TnxFilterEngineHub*>(hub.get())->Count(), 2);
  // Naming the hub itself drops it with its engines, last to first.
  EXPECT_EQ(hub->Remove(hub.get(), hub), 0);
  EXPECT_EQ(gFreed, (std::vector<int32_t>{2, 1}));
}

TEST_F(FilterHub, ActivateAndDeactivateFanOut) {
  TnxFilterEngineRef a = Engine(1, false), b = Engine(2, false);
  TnxBaseFilterEngine* aEngine = a.get();
  TnxBaseFilterEngine* bEngine = b.get();
  std::vector<TnxFilterEngineRef> engines;
  engines.push_back(std::move(a));
  engines.push_back(std::move(b));
  auto hub = Hub(std::move(engines));
  EXPECT_FALSE(hub->AnyActive());
  EXPECT_TRUE(hub->AnyInactive());

  // Only b changes. The hub counts as active as soon as one engine is, so GetActive and
  // AnyInactive are both true here.
  EXPECT_EQ(hub->Activate(bEngine), 0);
  EXPECT_FALSE(aEngine->GetActive());
  EXPECT_TRUE(bEngine->GetActive());
  EXPECT_TRUE(hub->GetActive());
  EXPECT_TRUE(hub->AnyInactive());

  TnxLoggedFilterEngine stranger(nullptr, &Source);
  EXPECT_EQ(hub->Deactivate(&stranger), DBIERR_INVALIDFILTERHANDLE);
  EXPECT_TRUE(bEngine->GetActive()) << "nothing changed";

  // Null and the hub's own pointer both address all engines at once.
  EXPECT_EQ(hub->Activate(nullptr), 0);
  EXPECT_TRUE(aEngine->GetActive());
  EXPECT_FALSE(hub->AnyInactive());
  EXPECT_EQ(hub->Deactivate(hub.get()), 0);
  EXPECT_FALSE(hub->AnyActive());

  auto empty = Hub({});
  // With no engines there is nothing to activate, and even null gets the error.
  EXPECT_EQ(empty->Activate(nullptr), DBIERR_INVALIDFILTERHANDLE);
}

TEST_F(FilterHub, DescriptorHubRoundTripsThroughEnginesAndClones) {
  TnxFilterDescriptorHub descriptor;
  descriptor.Add(std::make_unique<TnxCallbackFilterDescriptor>(4, &Below));
  descriptor.Add(std::make_unique<TnxCallbackFilterDescriptor>(9, &Below));
  TnxFilterEngineRef hub = TnxBaseFilterEngine::CreateForDescriptor(descriptor, &Source);
  auto* engines = static_cast<TnxFilterEngineHub*>(hub.get());
  ASSERT_EQ(engines->Count(), 2);
  // The two engines differ in state, so a clone that used one state for the whole hub would fail
  // below.
  engines->Get(1)->SetActive(true);

  TTestFieldsSource other;
  TnxFilterEngineRef clone = hub->Clone(&other);
  auto* cloned = static_cast<TnxFilterEngineHub*>(clone.get());
  ASSERT_EQ(cloned->Count(), 2);
  EXPECT_FALSE(cloned->Get(0)->GetActive());
  EXPECT_TRUE(cloned->Get(1)->GetActive());
  EXPECT_EQ(cloned->Get(1)->FieldsSource(), &other);

  auto back = clone->GetDescriptor();
  const auto* hubBack = dynamic_cast<TnxFilterDescriptorHub*>(back.get());
  ASSERT_NE(hubBack, nullptr);
  ASSERT_EQ(hubBack->Count(), 2);
  EXPECT_EQ(static_cast<const TnxCallbackFilterDescriptor*>(hubBack->Get(0))->UserValue(), 4);
  EXPECT_EQ(static_cast<const TnxCallbackFilterDescriptor*>(hubBack->Get(1))->UserValue(), 9);

  TnxFilterEngineHub none(nullptr, &Source);
  EXPECT_EQ(none.Count(), 0);
}

}  // namespace
}  // namespace nx::test
