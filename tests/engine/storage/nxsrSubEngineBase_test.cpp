/*
 * Exercises how TnxBaseSubEngine registers engine classes by name, finds them again and prepares a
 * dictionary's tables for the registered kinds. TTestKindEngine is a kind with its own class
 * registry; SubEngineTest registers its engine classes, and SubEngineKindListTest also adds the
 * kind to the list of kinds. Preparation runs from the kind's PrepareDictionary, which logs the
 * table, through the lookup by the descriptor's engine name to AdjustDescriptor of the class
 * found. The logs are static, so the fixture clears them before each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "engine/storage/SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxseAutoIncEngineSimple.h"
#include "nxsrSubEngineBase.h"

namespace nx {
namespace {

using nxtest::FailureOf;

// A kind of its own, so the tests register and prepare without touching
// the storage start-up's kinds.
class TTestKindEngine;
NX_DECLARE_ENGINE_EXCEPTION(ETestKindException, EnxBaseSubEngineException)

class TTestKindEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TTestKindEngine, TnxBaseRecordDescriptor, uint32_t>;
  using TException = ETestKindException;
  static constexpr std::string_view KindWord = "Test";
  using TnxBaseSubEngine::TnxBaseSubEngine;

  static TnxClassRegistry* GetClassRegistry() noexcept {
    static TnxClassRegistry registry;
    return &registry;
  }
  // Logs the table and runs the record descriptor's lookup.
  static void PrepareDictionary(TnxBaseTableDescriptor& table) {
    // The name is logged before the lookup, so a table that has no record descriptor is still
    // listed.
    Visited().push_back(table.GetTableName());
    PrepareDescriptorByName<TTestKindEngine>(table.RecordDescriptor());
  }
  // Serves engines that declare no AdjustDescriptor of their own, such as TOtherTestEngine. The
  // function is static, so TStaticTestEngine hides it by name; the call has to be made on the
  // concrete class, as there is no virtual dispatch.
  static void AdjustDescriptor(TnxBaseRecordDescriptor& descriptor) { (void)descriptor; }
  static std::vector<std::string>& Visited() {
    static std::vector<std::string> visited;
    return visited;
  }
};

class TStaticTestEngine : public TTestKindEngine {
  NX_SUB_ENGINE_CLASS(TStaticTestEngine, "TStaticTestEngine")
  using TTestKindEngine::TTestKindEngine;
  static void AdjustDescriptor(TnxBaseRecordDescriptor& descriptor) {
    Adjusted().push_back(&descriptor);
  }
  static std::vector<const TnxBaseRecordDescriptor*>& Adjusted() {
    static std::vector<const TnxBaseRecordDescriptor*> adjusted;
    return adjusted;
  }
};

class TOtherTestEngine : public TTestKindEngine {
  NX_SUB_ENGINE_CLASS(TOtherTestEngine, "TOtherTestEngine")
  using TTestKindEngine::TTestKindEngine;
};

class SubEngineTest : public ::testing::Test {
protected:
  SubEngineTest() {
    TnxBaseSubEngine::RegisterEngine<TStaticTestEngine>("nx1xDefault");
    TnxBaseSubEngine::RegisterEngine<TStaticTestEngine>("Static");
    TnxBaseSubEngine::RegisterEngine<TOtherTestEngine>("Variable");
    TTestKindEngine::Visited().clear();
    TStaticTestEngine::Adjusted().clear();
  }
  ~SubEngineTest() override {
    TnxBaseSubEngine::UnregisterEngine<TOtherTestEngine>();
    TnxBaseSubEngine::UnregisterEngine<TStaticTestEngine>();
  }
};

TEST_F(SubEngineTest, NamesAreFoundWithoutRegardToCase) {
  for (const char* name : {"Static", "static", "STATIC", "nx1xdefault", "NX1XDEFAULT"})
    EXPECT_EQ(TnxBaseSubEngine::FindEngineClass<TTestKindEngine>(name),
              &nxClassOf<TStaticTestEngine>())
        << name;
  EXPECT_EQ(TnxBaseSubEngine::FindEngineClass<TTestKindEngine>("variable"),
            &nxClassOf<TOtherTestEngine>());
  EXPECT_EQ(TnxBaseSubEngine::FindEngineClass<TTestKindEngine>("Smart"), nullptr);
  // A kind's class object makes its engines.
  auto engine = TnxBaseSubEngine::GetEngineClass<TTestKindEngine>("Variable").Create(7);
  ASSERT_NE(dynamic_cast<TOtherTestEngine*>(engine.get()), nullptr);
  EXPECT_EQ(engine->GetOwnerID(), 7u);
}

TEST_F(SubEngineTest, EveryKindRaisesItsOwnUnknownEngineError) {
  struct TCase {
    std::function<void()> Lookup;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {[] { TnxBaseSubEngine::GetEngineClass<TTestKindEngine>("Smart"); },
       "15503 Unknown Test engine: \"Smart\""},
      {[] { TnxBaseSubEngine::GetEngineClass<TnxBaseStreamEngine>("Nope"); },
       "15503 Unknown stream engine: \"Nope\""},
      {[] { TnxBaseSubEngine::GetEngineClass<TnxBaseAutoIncEngine>("Nope"); },
       "15503 Unknown autoinc engine: \"Nope\""},
  };
  for (const TCase& c : cases) EXPECT_EQ(FailureOf(c.Lookup), c.Expected);
  EXPECT_THROW(TnxBaseSubEngine::GetEngineClass<TnxBaseStreamEngine>("Nope"),
               EnxStreamEngineException);
  EXPECT_THROW(TnxBaseSubEngine::GetEngineClass<TnxBaseAutoIncEngine>("Nope"),
               EnxBaseAutoIncEngineException);
}

TEST_F(SubEngineTest, ANameTwiceInOneRegistryIsRefused) {
  // "STATIC" differs from the registered "Static" only in case, so it counts as a duplicate even
  // for another class; the refused call leaves the first entry in place.
  EXPECT_THROW(TnxBaseSubEngine::RegisterEngine<TOtherTestEngine>("STATIC"), EListError);
  EXPECT_EQ(TnxBaseSubEngine::FindEngineClass<TTestKindEngine>("Static"),
            &nxClassOf<TStaticTestEngine>());
}

TEST_F(SubEngineTest, UnregisteringTakesEveryNameOfTheClass) {
  // One call drops both names of the class. The registry still reports Exists() while
  // TOtherTestEngine is in it, and no longer once that has gone too. The fixture's destructor
  // repeats both calls, so unregistering an absent class must stay harmless.
  TnxBaseSubEngine::UnregisterEngine<TStaticTestEngine>();
  EXPECT_EQ(TnxBaseSubEngine::FindEngineClass<TTestKindEngine>("Static"), nullptr);
  EXPECT_EQ(TnxBaseSubEngine::FindEngineClass<TTestKindEngine>("nx1xDefault"), nullptr);
  EXPECT_TRUE(TTestKindEngine::GetClassRegistry()->Exists());
  TnxBaseSubEngine::UnregisterEngine<TOtherTestEngine>();
  EXPECT_FALSE(TTestKindEngine::GetClassRegistry()->Exists());
}

TEST_F(SubEngineTest, NamesAreLookedUpByTheirFirst255Characters) {
  const std::string longName = std::string(255, 'x');
  TnxBaseSubEngine::RegisterEngine<TOtherTestEngine>(longName);
  // The name asked for has 257 characters; cut to 255 it equals the registered one. Unregistering
  // the class in the fixture takes this extra name away as well.
  EXPECT_EQ(TnxBaseSubEngine::FindEngineClass<TTestKindEngine>(longName + "yz"),
            &nxClassOf<TOtherTestEngine>());
}

class SubEngineKindListTest : public SubEngineTest {
protected:
  SubEngineKindListTest() {
    // The snapshot has to come before the registration. Tests compare against it because other
    // kinds may already be in the list.
    FBefore = TnxBaseSubEngine::EngineKinds();
    TnxBaseSubEngine::RegisterEngineKind<TTestKindEngine>();
  }
  ~SubEngineKindListTest() override { TnxBaseSubEngine::UnregisterEngineKind<TTestKindEngine>(); }

  std::vector<const TnxSubEngineKind*> FBefore;
};

TEST_F(SubEngineKindListTest, KindsStayInRegistrationOrderAndLeaveByThemselves) {
  auto kinds = TnxBaseSubEngine::EngineKinds();
  ASSERT_EQ(kinds.size(), FBefore.size() + 1);
  EXPECT_EQ(kinds.back(), &nxSubEngineKindOf<TTestKindEngine>());
  EXPECT_EQ(kinds.back()->Word(), "Test");
  // The fixture's destructor removes the kind once more, so removing one that is not listed must
  // do nothing.
  TnxBaseSubEngine::UnregisterEngineKind<TTestKindEngine>();
  EXPECT_EQ(TnxBaseSubEngine::EngineKinds(), FBefore);
}

TEST_F(SubEngineKindListTest, NestedTablesArePreparedAfterTheirParentDepthFirst) {
  // The dictionary has no base name here: its tables' names start with ":".
  auto d = TnxDataDictionary::Create();
  TnxNestedTableDescriptor& lines = d->TablesDescriptor().AddTable("Lines");
  lines.CreateRecordDescriptor().SetRecordEngine("static");
  TnxNestedTableDescriptor& notes = lines.TablesDescriptor().AddTable("Notes");
  notes.CreateRecordDescriptor();
  d->TablesDescriptor().AddTable("Tags");  // no record descriptor: nothing to look up
  TnxBaseSubEngine::PrepareDictionaryForAllKinds(*d);
  // A table's whole subtree comes before its next sibling, hence ":Lines:Notes" before ":Tags".
  EXPECT_EQ(TTestKindEngine::Visited(),
            (std::vector<std::string>{"", ":Lines", ":Lines:Notes", ":Tags"}));
  // "Tags" was visited but has no descriptor to adjust. The top-level descriptor and that of
  // "Notes" keep their default engine name, which leads to TStaticTestEngine just as "static"
  // does.
  EXPECT_EQ(TStaticTestEngine::Adjusted(),
            (std::vector<const TnxBaseRecordDescriptor*>{
                d->RecordDescriptor(), lines.RecordDescriptor(), notes.RecordDescriptor()}));
}

TEST_F(SubEngineKindListTest, AnUnknownNameInANestedTableFailsThePreparation) {
  auto d = TnxDataDictionary::Create();
  d->TablesDescriptor().AddTable("Lines").CreateRecordDescriptor().SetRecordEngine("Smart");
  // The dictionary's own record descriptor resolves, so the error comes from "Lines": one bad
  // nested name fails the whole call.
  EXPECT_EQ(FailureOf([&] { TnxBaseSubEngine::PrepareDictionaryForAllKinds(*d); }),
            "15503 Unknown Test engine: \"Smart\"");
}

TEST(SubEngineCreation, ATableWithoutAutoIncDescriptorGetsNoEngine) {
  auto d = TnxDataDictionary::Create();
  const TnxBlockAccessList none;
  EXPECT_EQ(TnxBaseAutoIncEngine::CreateForDictionary(*d, none, nullptr), nullptr);
}

TEST(SubEngineCreation, AnUnknownAutoIncEngineIsRefusedBeforeAnythingIsMade) {
  auto d = TnxDataDictionary::Create();
  d->CreateAutoIncDescriptor().SetAutoIncEngine("Nope");
  const TnxBlockAccessList none;
  // The list of block accesses is empty, yet the error is the one of the name lookup, so the
  // lookup has to come before the list is used.
  EXPECT_EQ(FailureOf([&] { TnxBaseAutoIncEngine::CreateForDictionary(*d, none, nullptr); }),
            "15503 Unknown autoinc engine: \"Nope\"");
}

}  // namespace
}  // namespace nx
