/*
 * Checks which mapper class the registry holds for each pair of source and target field types, and
 * which converter comes out of it. The expected table is written out by hand in kCells; TargetsOf
 * and ExpectedClass look pairs up in it, and the tests compare the answers with the registry cell
 * by cell and through FindConverter. The fixture starts the engine once for the whole suite, so
 * the tests share one global registry. A test that changes it must therefore put it back, as the
 * last one does by unregistering its class and restarting the engine.
 */
#include "nxsrMappingRegistration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nxEngineStartup.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsrFieldMapper.h"

namespace nx {
namespace {

// The cells of the value mappers, written out.
const TnxFieldType kScalarTargets[] = {
    nxtBoolean, nxtChar,     nxtWideChar,  nxtByte,        nxtWord16,     nxtWord32,
    nxtInt8,    nxtInt16,    nxtInt32,     nxtInt64,       nxtAutoInc,    nxtSingle,
    nxtDouble,  nxtExtended, nxtCurrency,  nxtByteArray,   nxtShortString, nxtNullString,
    nxtWideString, nxtRecRev, nxtBCD};

// Expected class for one source and a group of targets. A source may have several rows, one for
// each class that serves part of its targets.
struct TCellRow {
  TnxFieldType Source;
  // Compared with ClassName() of the registered class, so it must match that name exactly.
  const char* Class;
  std::vector<TnxFieldType> Targets;  // empty: the 21 scalar targets
};

// Dates and times reach each other, byte arrays and the three string types, but no numbers; Date
// to Int32 is among the pairs tested below as having no converter.
const std::vector<TnxFieldType> kDateTimeTargets = {
    nxtDate, nxtTime, nxtDateTime, nxtByteArray, nxtShortString, nxtNullString, nxtWideString};
// The 22 targets of the general text mappers. The three string types are absent because
// text-to-text pairs belong to other classes, listed in separate rows of kCells.
const std::vector<TnxFieldType> kValueTargets = {
    nxtBoolean, nxtChar,   nxtWideChar, nxtByte,     nxtWord16,   nxtWord32,
    nxtInt8,    nxtInt16,  nxtInt32,    nxtInt64,    nxtAutoInc,  nxtRecRev,
    nxtSingle,  nxtDouble, nxtExtended, nxtCurrency, nxtBCD,      nxtDate,
    nxtTime,    nxtDateTime, nxtByteArray, nxtGuid};

// The fifteen numeric sources, Boolean to BCD, must stay at the front, since kNumericRows counts
// them from the start. The array copies the two target lists while it is being initialized, so
// those have to be defined above it. A pair should stand in one row only, because the lookup stops
// at the first match.
const TCellRow kCells[] = {
    {nxtBoolean, "TnxBooleanMapper", {}},   {nxtInt8, "TnxInt8Mapper", {}},
    {nxtInt16, "TnxInt16Mapper", {}},       {nxtInt32, "TnxInt32Mapper", {}},
    {nxtInt64, "TnxInt64Mapper", {}},       {nxtByte, "TnxByte8Mapper", {}},
    {nxtWord16, "TnxWord16Mapper", {}},     {nxtWord32, "TnxWord32Mapper", {}},
    {nxtAutoInc, "TnxWord32Mapper", {}},    {nxtRecRev, "TnxWord32Mapper", {}},
    {nxtSingle, "TnxSingleMapper", {}},     {nxtDouble, "TnxDoubleMapper", {}},
    {nxtExtended, "TnxExtendedMapper", {}}, {nxtCurrency, "TnxCurrencyMapper", {}},
    {nxtBCD, "TnxCurrencyMapper", {}},
    {nxtTime, "TnxTimeMapper", kDateTimeTargets},
    {nxtDate, "TnxDateMapper", kDateTimeTargets},
    {nxtDateTime, "TnxDateTimeMapper", kDateTimeTargets},
    {nxtGuid, "TnxGuidMapper", {nxtGuid, nxtByteArray, nxtShortString, nxtNullString, nxtWideString}},
    {nxtShortString, "TnxShortStringToShortStringMapper", {nxtShortString}},
    {nxtShortString, "TnxShortStringToNullStringMapper", {nxtNullString}},
    {nxtShortString, "TnxAnsiStringToWideStringMapper", {nxtWideString}},
    {nxtShortString, "TnxShortStringMapper", kValueTargets},
    {nxtNullString, "TnxNullStringToNullStringMapper", {nxtNullString}},
    {nxtNullString, "TnxNullStringToShortStringMapper", {nxtShortString}},
    {nxtNullString, "TnxAnsiStringToWideStringMapper", {nxtWideString}},
    {nxtNullString, "TnxNullStringMapper", kValueTargets},
    {nxtWideString, "TnxWideStringToAnsiStringMapper", {nxtNullString, nxtShortString}},
    {nxtWideString, "TnxWideStringToWideStringMapper", {nxtWideString}},
    {nxtWideString, "TnxWideStringMapper", kValueTargets},
    {nxtChar, "TnxCharMapper", {}},
    {nxtWideChar, "TnxWideCharMapper", {}},
    {nxtByteArray, "TnxByteArrayMapper",
     {nxtByteArray, nxtGuid, nxtNullString, nxtShortString, nxtWideString}},
    {nxtBlob, "TnxBlobMapper", {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic}},
    {nxtBlobMemo, "TnxBlobMapper", {nxtBlob, nxtBlobGraphic}},
    {nxtBlobWideMemo, "TnxBlobMapper", {nxtBlob, nxtBlobWideMemo, nxtBlobGraphic}},
    {nxtBlobGraphic, "TnxBlobMapper", {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic}},
    {nxtBlobMemo, "TnxBlobMemoToBlobMemoMapper", {nxtBlobMemo}},
    {nxtBlobMemo, "TnxBlobMemoToBlobWideMemoMapper", {nxtBlobWideMemo}},
    {nxtBlobWideMemo, "TnxBlobWideMemoToBlobMemoMapper", {nxtBlobMemo}},
    {nxtShortString, "TnxShortStringToBlobMapper", {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic}},
    {nxtNullString, "TnxNullStringToBlobMapper", {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic}},
    {nxtWideString, "TnxWideStringToBlobMapper", {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic}},
    {nxtBlob, "TnxBlobToShortStringMapper", {nxtShortString}},
    {nxtBlobMemo, "TnxBlobToShortStringMapper", {nxtShortString}},
    {nxtBlobGraphic, "TnxBlobToShortStringMapper", {nxtShortString}},
    {nxtBlob, "TnxBlobToNullStringMapper", {nxtNullString}},
    {nxtBlobMemo, "TnxBlobToNullStringMapper", {nxtNullString}},
    {nxtBlobGraphic, "TnxBlobToNullStringMapper", {nxtNullString}},
    {nxtBlob, "TnxBlobToWideStringMapper", {nxtWideString}},
    {nxtBlobMemo, "TnxBlobToWideStringMapper", {nxtWideString}},
    {nxtBlobGraphic, "TnxBlobToWideStringMapper", {nxtWideString}},
    {nxtBlobWideMemo, "TnxBlobWideMemoToAnsiStringMapper", {nxtShortString, nxtNullString}},
    {nxtBlobWideMemo, "TnxBlobWideMemoToWideStringMapper", {nxtWideString}},
};

// An empty list is expanded to the scalar targets, so a row cannot say "no targets". A pair
// without a mapper is expressed by leaving it out of kCells.
std::vector<TnxFieldType> TargetsOf(const TCellRow& row) {
  if (!row.Targets.empty()) return row.Targets;
  return {std::begin(kScalarTargets), std::end(kScalarTargets)};
}

// The class the table names for a cell, or nothing.
const char* ExpectedClass(TnxFieldType source, TnxFieldType target) {
  // Keeps searching when a row has the right source but not the target. ShortString to WideString
  // passes over two ShortString rows and finds TnxAnsiStringToWideStringMapper in the third.
  for (const TCellRow& row : kCells)
    if (row.Source == source) {
      // TargetsOf returns by value, so the list is kept in a local; begin and end must come from
      // the same vector.
      const auto targets = TargetsOf(row);
      if (std::find(targets.begin(), targets.end(), target) != targets.end()) return row.Class;
    }
  // Callers take a null result to mean that the cell must be empty.
  return nullptr;
}

// The numeric rows, whose every cell has a checked converter.
constexpr size_t kNumericRows = 15;

// Startup and shutdown run per suite, not per test, so whatever a test does to the registry is
// seen by the tests after it.
class MappingRegistration : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The steps have to be added before startup, which is what runs them.
    nxAddMappingStartupSteps();
    nxEngineStartup();
  }
  static void TearDownTestSuite() { nxEngineShutdown(); }
};

// A field of the type with a sound size for every mapper.
std::unique_ptr<TnxFieldDescriptor> FieldOf(TnxFieldType type) {
  // Only byte arrays and the three string types get a length, 30; for the other types the size
  // passed is 0, and BCD alone gets a 2 in the argument after it.
  const bool sized = type == nxtByteArray || type == nxtShortString ||
                     type == nxtNullString || type == nxtWideString;
  return TnxFieldDescriptor::Create(nullptr, "F", "", type, sized ? 30 : 0,
                                    type == nxtBCD ? 2 : 0, false);
}

// The cells, of all 961, that hold a class of the table above.
int32_t CellsOfTheseClasses() {
  // Goes by class name alone and does not check that a class sits in the right cell; that is the
  // job of the cell-by-cell test. Cells holding only other classes are not counted.
  int32_t count = 0;
  for (int s = 0; s < nxFieldTypeCount; ++s)
    for (int t = 0; t < nxFieldTypeCount; ++t)
      for (const TnxFieldMapperClass* cls : nxFieldMapperRegistry().Cell(
               static_cast<TnxFieldType>(s), static_cast<TnxFieldType>(t)))
        if (std::any_of(std::begin(kCells), std::end(kCells),
                        [cls](const TCellRow& row) { return cls->ClassName() == row.Class; })) {
          ++count;
          // A cell counts once, even if several of its classes are in the table.
          break;
        }
  return count;
}

// The cells the table fills, the BLOB mappers' 40 among them.
constexpr int32_t kTableCells = 503;

TEST_F(MappingRegistration, TheStepRunsAfterTheDictionary) {
  // The fixture has already added the steps. This second call makes the count at the end
  // meaningful: "mapping" must still be listed exactly once.
  nxAddMappingStartupSteps();
  const auto steps = nxEngineStartupSteps();
  const auto dictionary = std::find(steps.begin(), steps.end(), "dictionary");
  const auto mapping = std::find(steps.begin(), steps.end(), "mapping");
  ASSERT_NE(mapping, steps.end());
  // Also catches a missing "dictionary": find would then return end(), which is not before the
  // position of "mapping".
  EXPECT_LT(dictionary, mapping);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "mapping"), 1);
}

TEST_F(MappingRegistration, TheCellsHoldTheirClassesAndNothingElse) {
  const TnxFieldMapperRegistry& registry = nxFieldMapperRegistry();
  // With both ends of both ranges given, std::equal compares length and order as well as content,
  // so kScalarTargets must list the types in the registry's own order.
  EXPECT_TRUE(std::equal(std::begin(kScalarTargets), std::end(kScalarTargets),
                         nxScalarTargetTypes().begin(), nxScalarTargetTypes().end()));
  int32_t filled = 0;
  for (int s = 0; s < nxFieldTypeCount; ++s) {
    for (int t = 0; t < nxFieldTypeCount; ++t) {
      const auto source = static_cast<TnxFieldType>(s);
      const auto target = static_cast<TnxFieldType>(t);
      const auto cell = registry.Cell(source, target);
      const char* expected = ExpectedClass(source, target);
      // This branch covers the "nothing else" half of the test: a pair missing from kCells must
      // have an empty cell, so a stray registration fails here.
      if (!expected) {
        EXPECT_TRUE(cell.empty()) << nxFieldTypeName(s) << " -> " << nxFieldTypeName(t);
        continue;
      }
      ++filled;
      // Must be an ASSERT, because the next line reads the first element, which an empty cell does
      // not have.
      ASSERT_EQ(cell.size(), 1u) << nxFieldTypeName(s) << " -> " << nxFieldTypeName(t);
      EXPECT_EQ(cell[0]->ClassName(), expected);
    }
  }
  // Counts the expected side. Seventeen rows with the 21 scalar targets give 357, the date and
  // time rows 21, Guid and ByteArray 10, the three text sources 25 each, and the BLOB mappers 40:
  // 357 + 21 + 10 + 75 + 40 = 503.
  EXPECT_EQ(filled, kTableCells);
  // The registry's own count has to agree, which ties its bookkeeping to the cells just visited.
  EXPECT_EQ(registry.FilledCellCount(), kTableCells);
}

TEST_F(MappingRegistration, PairsOutsideTheTableHaveNoConverter) {
  const std::pair<TnxFieldType, TnxFieldType> pairs[] = {
      {nxtInt32, nxtDate}, {nxtDate, nxtInt32}, {nxtInterval, nxtDateTime}, {nxtFmtBCD, nxtBCD}};
  for (const auto& [source, target] : pairs) {
    const auto s = FieldOf(source);
    const auto t = FieldOf(target);
    // Starts with a non-null procedure on purpose, so the test passes only if FindConverter clears
    // the converter when it finds nothing. The made-up address is never called.
    TnxFieldConverter converter{reinterpret_cast<TnxFieldConvertProc>(1), nullptr};
    // Best fit is the lenient setting, yet it must not produce a converter for a pair that has no
    // mapper.
    TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
    EXPECT_EQ(TnxBaseFieldMapper::FindConverter(*s, nullptr, *t, nullptr, &bestFit, converter),
              nullptr);
    EXPECT_FALSE(converter) << nxFieldTypeName(source) << " -> " << nxFieldTypeName(target);
  }
}

TEST_F(MappingRegistration, NullAndNoDescriptorPickWhatFailPicks) {
  TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  TnxFieldMapperDescriptor null("F", "F", dlaNull);
  TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
  int differsFromBestFit = 0;
  // Walks the leading numeric rows of kCells against all scalar targets, 15 * 21 = 315 pairs.
  for (size_t i = 0; i < kNumericRows; ++i) {
    const TCellRow& row = kCells[i];
    for (TnxFieldType target : kScalarTargets) {
      const auto s = FieldOf(row.Source);
      const auto t = FieldOf(target);
      TnxFieldConverter a, b, c, d;
      // The returned pointer owns the mapper instance, if there is one, and has to stay alive
      // while the converter's Data refers to it. When no instance comes back, the check below
      // requires Data to be non-null, since comparing it with the null pointer must give false.
      const auto ma = TnxBaseFieldMapper::FindConverter(*s, nullptr, *t, nullptr, &fail, a);
      const auto mb = TnxBaseFieldMapper::FindConverter(*s, nullptr, *t, nullptr, &null, b);
      const auto mc = TnxBaseFieldMapper::FindConverter(*s, nullptr, *t, nullptr, nullptr, c);
      const auto md = TnxBaseFieldMapper::FindConverter(*s, nullptr, *t, nullptr, &bestFit, d);
      ASSERT_TRUE(a) << nxFieldTypeName(row.Source) << " -> " << nxFieldTypeName(target);
      EXPECT_EQ(a.Proc, b.Proc) << nxFieldTypeName(row.Source) << " -> " << nxFieldTypeName(target);
      EXPECT_EQ(a.Proc, c.Proc) << nxFieldTypeName(row.Source) << " -> " << nxFieldTypeName(target);
      // A converter reading an instance has it as its data; the others the class.
      EXPECT_EQ(a.Data == ma.get(), ma != nullptr);
      if (ma) {
        EXPECT_EQ(ma->ClassName(), row.Class);
      }
      // Counts the pairs where checking needs a procedure different from best fit.
      if (a.Proc != d.Proc) ++differsFromBestFit;
    }
  }
  // The checked converters exist.
  EXPECT_GT(differsFromBestFit, 100);
}

// A class registered after the value mappers: it answers first.
class TnxLateMapper : public TnxBaseFieldMapper {
public:
  using TnxSelf = TnxLateMapper;
  static constexpr std::string_view StaticClassName = "TnxLateMapper";
  // Ignores its input and writes a fixed 42, a result the regular Int8 to Byte conversion of 5
  // would not give, so the target shows which class answered.
  static TnxErrorCode Convert(const void*, const void*, void* target) {
    *static_cast<uint8_t*>(target) = 42;
    return 0;
  }
  static std::unique_ptr<TnxBaseFieldMapper> CreateConverter(
      const TnxFieldMapperClass& cls, const TnxFieldDescriptor&, InxFieldMapperCursor*,
      const TnxFieldDescriptor&, InxFieldMapperCursor*, const TnxFieldMapperDescriptor*,
      TnxFieldConverter& converter) {
    // The converter needs no instance: its data is the class itself, and the null return leaves
    // the caller nothing to own.
    converter = {&Convert, &cls};
    return nullptr;
  }
};

TEST_F(MappingRegistration, LaterClassesAreAskedFirstAndShutdownEmptiesTheCells) {
  // Int8 to Byte already has TnxInt8Mapper, so the cell now holds two classes and the order of
  // asking decides.
  TnxBaseFieldMapper::Register<TnxLateMapper>(nxtInt8, nxtByte);
  const auto s = FieldOf(nxtInt8);
  const auto t = FieldOf(nxtByte);
  TnxFieldConverter converter;
  TnxBaseFieldMapper::FindConverter(*s, nullptr, *t, nullptr, nullptr, converter);
  // 5 fits a Byte, so the regular mapper would leave 5 in the target; 42 proves that the later
  // class was asked first.
  uint8_t source = 5, target = 0;
  ASSERT_TRUE(converter);
  EXPECT_EQ(converter(&source, &target), 0);
  EXPECT_EQ(target, 42);
  // Takes the test class out of the shared registry again before the engine is restarted.
  nxFieldMapperRegistry().Unregister(nxClassOf<TnxLateMapper>());

  nxEngineShutdown();
  EXPECT_EQ(nxFieldMapperRegistry().FilledCellCount(), 0);
  // Shutdown must drop the registered descriptor class too, not just the mapper cells.
  EXPECT_EQ(nxFindRegisteredClass<TnxFieldMapperDescriptor>("TnxFieldMapperDescriptor"), nullptr);
  // The steps are not added again, so they must outlast a shutdown. The restart also leaves the
  // engine running for the fixture's own shutdown at the end of the suite.
  nxEngineStartup();
  EXPECT_EQ(CellsOfTheseClasses(), kTableCells);
}

}  // namespace
}  // namespace nx
