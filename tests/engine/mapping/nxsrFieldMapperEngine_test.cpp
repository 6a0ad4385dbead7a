/*
 * Checks how a field mapper engine turns a converter's answer into a stored value, a default, a
 * null or an error for the record. The table test registers a stub Int32 converter that answers
 * the source value as its own code, so each case picks the outcome through its data. The stub must
 * be registered before the engine is created and goes away again at the end of the case. The other
 * tests cover an engine without a source field, the texts of failures while an engine is made, and
 * the rules of the slot that holds a special engine for a field type.
 */
#include "nxsrFieldMapperEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MapperCursorDouble.h"
#include "MappingTestSupport.h"
#include "nxsrFieldMapperEngineAutoInc.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Runs during static initialization, so the environment is known before the tests of this file
// start.
const auto* const kFieldMapperEngineEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// Int32 -> Int32 here answers the source's value as its code and writes 77
// when that is 0: every converter answer on demand.
class TAnswerMapper : public TnxBaseFieldMapper {
  NX_PERSISTENT_CLASS(TAnswerMapper, "TAnswerMapper")
  static std::unique_ptr<TnxBaseFieldMapper> CreateConverter(
      const TnxFieldMapperClass&, const TnxFieldDescriptor&, InxFieldMapperCursor*,
      const TnxFieldDescriptor&, InxFieldMapperCursor*, const TnxFieldMapperDescriptor*,
      TnxFieldConverter& converter) {
    // The lambda captures nothing and works on raw bytes. It uses memcpy because the void pointers
    // lead into record buffers and promise no alignment for an int32_t.
    converter.Proc = [](const void*, const void* source, void* target) -> TnxErrorCode {
      int32_t answer = 0;
      std::memcpy(&answer, source, 4);
      if (answer == 0) {
        const int32_t v = 77;
        std::memcpy(target, &v, 4);
      }
      return answer;
    };
    // No mapper object is handed back, because Proc carries no state that would have to outlive
    // this call.
    return nullptr;
  }
};

// Ties the stub's registration to a scope. The registry is shared, so a stub left behind would
// answer Int32 to Int32 in later tests too. The destructor removes it even when an assertion
// leaves the test early.
class TAnswerCell {
public:
  TAnswerCell() { TnxBaseFieldMapper::Register<TAnswerMapper>(nxtInt32, nxtInt32); }
  ~TAnswerCell() { nxFieldMapperRegistry().Unregister(nxClassOf<TAnswerMapper>()); }
};

// One row of the table. Answer is also the value stored in the source field, and it has no effect
// when SourceNull is set. Target is text so that one column can hold both numbers and "null".
struct TCase {
  bool SourceNull;
  int32_t Answer;  // the converter's answer
  TnxDataLossAction Action;
  bool ApplyDefaults;
  bool HasDefault;
  TnxResult Result;
  const char* Target;  // "77", "5" (the default), "null"
};

class FieldMapperEngineTable : public ::testing::TestWithParam<TCase> {};

TEST_P(FieldMapperEngineTable, MapsValueNullOrDefault) {
  const TCase& c = GetParam();
  // Declared first and therefore destroyed last, so the stub stays registered for the whole life
  // of the engine.
  TAnswerCell cell;
  TMemoryCursor source, target;
  source.Fields().AddField("x", "", nxtInt32, 0, 0, false);
  TnxFieldDescriptor& tf = target.Fields().AddField("X", "", nxtInt32, 0, 0, false);
  if (c.HasDefault)
    static_cast<TnxConstDefaultValueDescriptor&>(
        tf.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
        .SetValueFromVariant(Variant(int32_t(5)));
  TnxFieldMapperDescriptor d("x", "X", c.Action);
  d.SetApplyDefaults(c.ApplyDefaults);
  auto engine = TnxBaseFieldMapperEngine::CreateForDescriptor(d, &source, &target);
  engine->BeginMapping();

  std::vector<uint8_t> in = source.NewRecord(), out = target.NewRecord();
  // Skipping the write leaves the field as NewRecord made it, which is the null source of the
  // table. An Answer of 0 is still written, so a stored zero must reach the converter and give 77
  // instead of counting as null.
  if (!c.SourceNull) source.Fields().WriteFieldData(0, in.data(), &c.Answer);
  EXPECT_EQ(engine->MapField(in.data(), out.data()), c.Result);
  engine->EndMapping();

  const bool isNull = target.Fields().IsFieldNull(0, out.data());
  int32_t value = 0;
  // Reads the bytes behind the null flag as well: a null target must also hold zero. For a 10002
  // under dlaFail with a default of 5, MapField answers 10002 and the 5 must not show up here.
  std::memcpy(&value, out.data() + tf.fdOffset(), 4);
  if (std::string(c.Target) == "null") {
    EXPECT_TRUE(isNull);
    EXPECT_EQ(value, 0);
  } else {
    EXPECT_FALSE(isNull);
    EXPECT_EQ(std::to_string(value), c.Target);
  }
}

// Stands for an error with no special meaning to the engine. A value of 0, 1 or 10002 would select
// one of the other groups of cases.
constexpr TnxResult kIO = 8451;  // anything but 0, 1 and 10002

// Null or default: "5" when ApplyDefaults and a default, else "null".
const TCase kCases[] = {
    // source null: default or null, whatever the action
    {true, 0, dlaFail, true, true, 0, "5"},
    {true, 0, dlaFail, false, true, 0, "null"},
    {true, 0, dlaFail, true, false, 0, "null"},
    {true, 0, dlaNull, true, true, 0, "5"},
    {true, 0, dlaBestFit, false, false, 0, "null"},
    // converter done
    {false, 0, dlaFail, true, true, 0, "77"},
    {false, 0, dlaNull, false, false, 0, "77"},
    {false, 0, dlaBestFit, true, true, 0, "77"},
    // no value (1): null or default under every action
    {false, 1, dlaFail, true, true, 0, "5"},
    {false, 1, dlaFail, false, true, 0, "null"},
    {false, 1, dlaNull, true, false, 0, "null"},
    {false, 1, dlaBestFit, true, true, 0, "5"},
    // does not fit (10002): null or default only under dlaNull
    {false, 10002, dlaFail, true, true, 10002, "null"},
    {false, 10002, dlaNull, true, true, 0, "5"},
    {false, 10002, dlaNull, false, true, 0, "null"},
    {false, 10002, dlaBestFit, true, true, 10002, "null"},
    // any other code stops the record, also under dlaNull
    {false, kIO, dlaFail, true, true, kIO, "null"},
    {false, kIO, dlaNull, true, true, kIO, "null"},
    {false, kIO, dlaBestFit, false, false, kIO, "null"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FieldMapperEngineTable, ::testing::ValuesIn(kCases));

// An empty source name means that no source field takes part. MapField then gets a null source
// record, so the engine must not read from it, and even dlaFail reports no error.
TEST(FieldMapperEngine, WithoutSourceFieldGivesDefaultOrNull) {
  TMemoryCursor source, target;
  TnxFieldDescriptor& tf = target.Fields().AddField("D", "", nxtInt32, 0, 0, false);
  static_cast<TnxConstDefaultValueDescriptor&>(
      tf.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
      .SetValueFromVariant(Variant(int32_t(9)));
  for (bool apply : {true, false}) {
    // The field was added as "D" and is asked for as "d", so the engine is found only if names
    // match regardless of case.
    TnxFieldMapperDescriptor d("", "d", dlaFail);
    d.SetApplyDefaults(apply);
    auto engine = TnxBaseFieldMapperEngine::CreateForDescriptor(d, &source, &target);
    std::vector<uint8_t> out = target.NewRecord();
    EXPECT_EQ(engine->MapField(nullptr, out.data()), 0);
    EXPECT_EQ(target.Fields().IsFieldNull(0, out.data()), !apply);
  }
}

// The expected failure names "TnxOtherEngine" for a descriptor registered as "TnxOtherDescriptor":
// the engine's name follows from the descriptor's name. No engine of that name may be registered,
// or the test loses its failure.
class TOtherDescriptor : public TnxFieldMapperDescriptor {
  NX_PERSISTENT_CLASS(TOtherDescriptor, "TnxOtherDescriptor")
  using TnxFieldMapperDescriptor::TnxFieldMapperDescriptor;
};

// Runs f and returns the raw message, with the error code in the reference. Without an exception
// the code is -1, so a missing failure differs from an exception whose code is 0. Exceptions of
// other types pass through to the test framework.
std::string MessageOf(const std::function<void()>& f, TnxErrorCode& code) {
  try {
    f();
  } catch (const EnxBaseException& e) {
    code = e.ErrorCode();
    return e.RawMessage();
  }
  code = -1;
  return "no error";
}

TEST(FieldMapperEngine, ExactTextsOfItsFailures) {
  TMemoryCursor source, target;
  source.Fields().AddField("a", "", nxtInt32, 0, 0, false);
  source.Fields().AddField("g", "", nxtGuid, 0, 0, false);
  target.Fields().AddField("b", "", nxtInt32, 0, 0, false);
  TnxErrorCode code = 0;
  const std::string org(nxOriginMarker);

  TnxFieldMapperDescriptor noTarget("a", "x", dlaFail);
  EXPECT_EQ(MessageOf([&] { TnxFieldMapperEngine e(noTarget, &source, &target); }, code),
            org + " Field \"x\" not in target dictionary");
  EXPECT_EQ(code, 10038);
  TnxFieldMapperDescriptor noSource("y", "b", dlaFail);
  EXPECT_EQ(MessageOf([&] { TnxFieldMapperEngine e(noSource, &source, &target); }, code),
            org + " Field \"y\" not in source dictionary");
  EXPECT_EQ(code, 10038);
  TnxFieldMapperDescriptor noConverter("g", "b", dlaFail);
  // Both fields exist, so the failure comes from the missing Guid to Int32 converter. Just the
  // code is compared here and the message is dropped.
  MessageOf([&] { TnxFieldMapperEngine e(noConverter, &source, &target); }, code);
  EXPECT_EQ(code, 10002);

  TOtherDescriptor other("a", "b", dlaFail);
  // Goes through the factory because the engine class is chosen there from the descriptor. Calling
  // a constructor directly, as above, would skip that choice.
  EXPECT_EQ(MessageOf([&] { TnxBaseFieldMapperEngine::CreateForDescriptor(other, &source, &target); },
                      code),
            "Unknown FieldMapper engine: \"TnxOtherEngine\"");
  EXPECT_EQ(code, 15503);
}

TEST(FieldMapperEngine, SpecialEngineSlotIsSetOnlyWhenEmpty) {
  // Relies on the AutoInc engine being in its slot when the test starts. The steps below leave the
  // slot filled, so tests that run later find it unchanged.
  EXPECT_TRUE(TnxBaseFieldMapperEngine::HasSpecialEngine(nxtAutoInc));
  EXPECT_FALSE(TnxBaseFieldMapperEngine::HasSpecialEngine(nxtInt32));
  // The same class again is accepted.
  TnxBaseFieldMapperEngine::RegisterSpecialEngine(nxClassOf<TnxFieldMapperEngineAutoInc>(),
                                                  nxtAutoInc);
  TnxErrorCode code = 0;
  EXPECT_EQ(MessageOf(
                [] {
                  TnxBaseFieldMapperEngine::RegisterSpecialEngine(
                      nxClassOf<TnxFieldMapperEngine>(), nxtAutoInc);
                },
                code),
            "A special Field Mapper has already been registered for this FieldType");
  // The 0 comes from the exception itself, since MessageOf would have stored -1 if nothing had
  // been thrown.
  EXPECT_EQ(code, 0);
  // Another class cannot empty the slot.
  TnxBaseFieldMapperEngine::UnregisterSpecialEngine(nxClassOf<TnxFieldMapperEngine>(), nxtAutoInc);
  EXPECT_TRUE(TnxBaseFieldMapperEngine::HasSpecialEngine(nxtAutoInc));
}

}  // namespace
}  // namespace nx::test
