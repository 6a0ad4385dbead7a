/*
 * Drives records through the engine that TnxBaseRecordMapperEngine::CreateForDescriptor makes from
 * a descriptor and two in-memory cursors. A test describes the mappings, then BeginMapping, one
 * MapRecord per record and EndMapping follow in that order, mostly through TPair::Run. The
 * auto-increment counters live in the cursors, so they carry over from one run to the next within
 * a test. The checks cover name matching, defaults, numbering, data loss and the error codes of
 * failing steps.
 */
#include "nxsrRecordMapperEngine.h"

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

// Nothing here reads the pointer; it exists so that its initializer registers the environment
// during static initialization.
const auto* const kRecordMapperEngineEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// Copies the bytes instead of casting a pointer, as a field's offset need not be aligned. It fits
// four-byte fields and does not look at the null state, so callers test that first where it
// matters.
uint32_t Word(const TMemoryCursor& c, const std::vector<uint8_t>& r, int32_t field) {
  uint32_t v = 0;
  std::memcpy(&v, r.data() + c.Fields().Field(field).fdOffset(), 4);
  return v;
}

// Source: Id AutoInc, Name; target: id AutoInc, NAME (names differ in case
// only), Extra Int32 with default 42.
struct TPair {
  // Field numbers follow the order of these calls: Run uses field 0 on both sides and the tests
  // read Extra as target field 2.
  TPair() {
    source.Fields().AddField("Id", "", nxtAutoInc, 0, 0, false);
    source.Fields().AddField("Name", "", nxtNullString, 10, 0, false);
    target.Fields().AddField("id", "", nxtAutoInc, 0, 0, false);
    target.Fields().AddField("NAME", "", nxtNullString, 10, 0, false);
    auto& extra = target.Fields().AddField("Extra", "", nxtInt32, 0, 0, false);
    // The unchecked cast holds because the descriptor is created from the very class it is cast
    // to.
    static_cast<TnxConstDefaultValueDescriptor&>(
        extra.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
        .SetValueFromVariant(Variant(int32_t(42)));
  }
  // Maps Ids (0 = null) through a fresh engine; answers the target ids.
  std::vector<uint32_t> Run(const TnxRecordMapperDescriptor& d, const std::vector<uint32_t>& ids,
                            std::vector<TnxResult>* results = nullptr) {
    auto engine = TnxBaseRecordMapperEngine::CreateForDescriptor(d, &source, &target);
    engine->BeginMapping();
    std::vector<uint32_t> out;
    for (uint32_t id : ids) {
      std::vector<uint8_t> in = source.NewRecord(), t = target.NewRecord();
      // An id of 0 is not written, so the field keeps the null that NewRecord gave it.
      if (id) source.Fields().WriteFieldData(0, in.data(), &id);
      const TnxResult r = engine->MapRecord(in.data(), t.data());
      if (results) results->push_back(r);
      // A null target id is answered as 0 too; results tells a refused record from one left null.
      out.push_back(target.Fields().IsFieldNull(0, t.data()) ? 0 : Word(target, t, 0));
      // Overwritten on each pass, so after the run it holds the last record alone.
      last = t;
    }
    engine->EndMapping();
    return out;
  }
  TMemoryCursor source, target;
  std::vector<uint8_t> last;
};

TEST(RecordMapperEngine, MapMatchingNamesIgnoresLetterCase) {
  TPair p;
  TnxRecordMapperDescriptor d;
  d.MapMatchingNames(p.source.Fields(), p.target.Fields(), dlaFail);
  // Extra has no namesake in the source, so three target fields give two mappings.
  ASSERT_EQ(d.GetFieldMappingCount(), 2);
  EXPECT_EQ(d.GetFieldMapping(0).SourceFieldName(), "Id");
  EXPECT_EQ(d.GetFieldMapping(0).TargetFieldName(), "id");
  EXPECT_EQ(d.GetFieldMapping(1).SourceFieldName(), "Name");
  EXPECT_EQ(d.GetFieldMapping(1).TargetFieldName(), "NAME");
  // Names that sort differently by case alone ("_" lies between the two
  // letter cases) still meet.
  TMemoryCursor a, b;
  // "_" is 95, "B" 66 and "b" 98: "A_B" sorts after "AB" in capitals, but "a_b" before "ab" in
  // small letters. A search over sorted names must therefore use one folding on both sides.
  a.Fields().AddField("a_b", "", nxtInt32, 0, 0, false);
  a.Fields().AddField("aB", "", nxtInt32, 0, 0, false);
  b.Fields().AddField("A_B", "", nxtInt32, 0, 0, false);
  b.Fields().AddField("AB", "", nxtInt32, 0, 0, false);
  TnxRecordMapperDescriptor e;
  e.MapMatchingNames(a.Fields(), b.Fields(), dlaNull);
  EXPECT_EQ(e.GetFieldMappingCount(), 2);
}

TEST(RecordMapperEngine, SecondMappingOfATargetFieldIsRefused) {
  TnxRecordMapperDescriptor d;
  d.AddFieldMapping("a", "T", dlaFail);
  // "t" counts as the same target as "T", and the refusal must leave the first mapping in place.
  EXPECT_THROW(d.AddFieldMapping("b", "t", dlaFail), EListError);
  EXPECT_EQ(d.GetFieldMappingCount(), 1);
}

TEST(RecordMapperEngine, UnmappedFieldsGetDefaultAndNumbers) {
  TPair p;
  TnxRecordMapperDescriptor d;
  d.AddFieldMapping("Name", "name", dlaFail);
  std::vector<TnxResult> results;
  // Id has no mapping here, so the target numbers its own records and the counter ends at 3.
  EXPECT_EQ(p.Run(d, {0, 0, 0}, &results), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(results, (std::vector<TnxResult>{0, 0, 0}));
  EXPECT_EQ(Word(p.target, p.last, 2), 42u);
  EXPECT_EQ(p.target.AutoInc, 3u);
  // The flag clear: the auto-increment field stays null, no default.
  d.SetApplyDefaultsToUnmapped(false);
  // The first run left 3 here; from 0, the last check shows that the counter was not touched.
  p.target.AutoInc = 0;
  EXPECT_EQ(p.Run(d, {0, 0}), (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(p.target.Fields().IsFieldNull(2, p.last.data()));
  EXPECT_EQ(p.target.AutoInc, 0u);
}

TEST(RecordMapperEngine, AutoIncContinuesFromTheSourceCounter) {
  TPair p;
  p.source.AutoInc = 10;
  TnxRecordMapperDescriptor d;
  // This setting belongs to the one mapping, unlike SetApplyDefaultsToUnmapped, and asks for a
  // number where the mapped Id is null.
  d.AddFieldMapping("Id", "id", dlaFail).SetApplyDefaults(true);
  // Values are kept, nulls numbered on from the larger of the source's
  // counter and the values seen.
  EXPECT_EQ(p.Run(d, {0, 5, 0, 30, 0}), (std::vector<uint32_t>{11, 5, 12, 30, 31}));
  // From 10 the first null gets 11; 5 is lower and changes nothing, so the next gets 12; 30 lifts
  // the count and the last gets 31.
  EXPECT_EQ(p.target.AutoInc, 31u);
  // A source counter above every value wins at the end.
  p.source.AutoInc = 100;
  p.Run(d, {7});
  EXPECT_EQ(p.target.AutoInc, 100u);
}

TEST(RecordMapperEngine, AutoIncStopsAtTheLargestValue) {
  TPair p;
  // Leaves exactly two numbers, so the third null is refused with 9731 instead of wrapping round
  // to 0.
  p.source.AutoInc = UINT32_MAX - 2;
  TnxRecordMapperDescriptor d;
  d.AddFieldMapping("Id", "id", dlaFail).SetApplyDefaults(true);
  std::vector<TnxResult> results;
  const auto ids = p.Run(d, {0, 0, 0}, &results);
  EXPECT_EQ(ids[0], UINT32_MAX - 1);
  EXPECT_EQ(ids[1], UINT32_MAX);
  EXPECT_EQ(results, (std::vector<TnxResult>{0, 0, 9731}));
  EXPECT_EQ(p.target.AutoInc, UINT32_MAX);
}

TEST(RecordMapperEngine, FailingCounterWriteEndsTheRun) {
  TPair p;
  TnxRecordMapperDescriptor d;
  d.AddFieldMapping("Id", "id", dlaFail).SetApplyDefaults(true);
  // The counter is already written in BeginMapping, so the failure shows before a record is
  // mapped.
  p.target.FailAutoIncWrite = 10258;
  auto engine = TnxBaseRecordMapperEngine::CreateForDescriptor(d, &p.source, &p.target);
  try {
    engine->BeginMapping();
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 10258);
  }
  std::vector<uint8_t> in = p.source.NewRecord(), t = p.target.NewRecord();
  // The engine remembers the failure: MapRecord answers the same code, while EndMapping throws.
  EXPECT_EQ(engine->MapRecord(in.data(), t.data()), 10258);
  EXPECT_THROW(engine->EndMapping(), EnxBaseException);
}

TEST(RecordMapperEngine, MappingToAMissingFieldFailsConstruction) {
  TPair p;
  TnxRecordMapperDescriptor d;
  d.AddFieldMapping("Name", "Nope", dlaFail);
  try {
    // Target names are resolved while the engine is made, so the error comes before BeginMapping.
    TnxBaseRecordMapperEngine::CreateForDescriptor(d, &p.source, &p.target);
    ADD_FAILURE();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 10038);
  }
  TnxBaseRecordMapperDescriptor base;
  try {
    TnxBaseRecordMapperEngine::CreateForDescriptor(base, &p.source, &p.target);
    ADD_FAILURE();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    EXPECT_EQ(e.RawMessage(), "Unknown RecordMapper engine: \"TnxBaseRecordMapperEngine\"");
  }
}

TEST(RecordMapperEngine, StopsAtTheFirstFailingField) {
  TMemoryCursor source, target;
  source.Fields().AddField("A", "", nxtInt32, 0, 0, false);
  source.Fields().AddField("B", "", nxtInt32, 0, 0, false);
  // 1000 does not fit into an Int8, whose largest value is 127, so A loses data under both actions
  // while B always fits.
  target.Fields().AddField("A", "", nxtInt8, 0, 0, false);
  target.Fields().AddField("B", "", nxtInt32, 0, 0, false);
  for (TnxDataLossAction action : {dlaFail, dlaNull}) {
    TnxRecordMapperDescriptor d;
    d.MapMatchingNames(source.Fields(), target.Fields(), action);
    auto engine = TnxBaseRecordMapperEngine::CreateForDescriptor(d, &source, &target);
    std::vector<uint8_t> in = source.NewRecord(), out = target.NewRecord();
    const int32_t big = 1000, b = 7;
    source.Fields().WriteFieldData(0, in.data(), &big);
    source.Fields().WriteFieldData(1, in.data(), &b);
    const TnxResult r = engine->MapRecord(in.data(), out.data());
    EXPECT_TRUE(target.Fields().IsFieldNull(0, out.data()));
    if (action == dlaFail) {
      EXPECT_EQ(r, 10002);
      // B comes after A and was not reached, so it still has the null of NewRecord.
      EXPECT_TRUE(target.Fields().IsFieldNull(1, out.data()));
    } else {
      // With dlaNull the loss becomes a null, the record succeeds and the mapping goes on to B.
      EXPECT_EQ(r, 0);
      EXPECT_EQ(Word(target, out, 1), 7u);
    }
  }
}

}  // namespace
}  // namespace nx::test
