// The golden dictionary: a stream of the current layout assembled value by
// value from the format, kept as a hex text fixture. Reading it and writing
// it again gives the same bytes, and the same table built through the
// descriptors' operations is equal to it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "HexFixture.h"
#include "TableTestSupport.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdFilterEngineSQL.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

class TGoldenEnvironment : public TTableEnvironment {
public:
  void SetUp() override {
    TTableEnvironment::SetUp();
    nxRegisterFilterClasses();
  }
  void TearDown() override {
    nxUnregisterFilterClasses();
    TTableEnvironment::TearDown();
  }
};

const auto* const kDataDictionaryGoldenEnvironment = nxtest::AddUnitEnvironment<TGoldenEnvironment>(__FILE__);

// ------------------------------------------------------------ the builder

class TGolden {
public:
  TGolden& Int(int32_t v) { return Do(B.Int(v)); }
  TGolden& Str(std::string_view s) { return Do(B.Str(s)); }
  TGolden& Ident(std::string_view s) { return Do(B.Ident(s)); }
  TGolden& Bool(bool v) { return Do(B.Bool(v)); }
  TGolden& Raw(std::initializer_list<uint8_t> bytes) { return Do(B.Raw(bytes)); }
  TGolden& ListBegin() { return Do(B.ListBegin()); }
  TGolden& ListEnd() { return Do(B.ListEnd()); }
  // The item block of the current version.
  TGolden& It(uint32_t id, std::string_view constraint = {}) {
    return Do(B.Item(nxDictionaryTargetCurrent, id, constraint));
  }
  // An optional sub-descriptor that is present: True and its class name.
  TGolden& Sub(std::string_view className) { return Bool(true).Str(className); }
  // The locale block of an item without a locale of its own.
  TGolden& NoLocale() { return Int(1).Bool(false); }
  TGolden& WStr(std::u16string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    Raw({vaWString, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    for (char16_t c : s) Raw({uint8_t(c), uint8_t(c >> 8)});
    return *this;
  }
  TGolden& Data(const TBytes& bytes) {
    B.Bytes.insert(B.Bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const TBytes& Bytes() const { return B.Bytes; }

private:
  TGolden& Do(TBytesBuilder&) { return *this; }
  TBytesBuilder B;
};

// Text in a fixed-width field, zero-padded.
TBytes Padded(std::string_view text, size_t length, bool lengthByte) {
  TBytes bytes(length, 0);
  size_t at = 0;
  if (lengthByte) bytes[at++] = static_cast<uint8_t>(text.size());
  for (char c : text) bytes[at++] = static_cast<uint8_t>(c);
  return bytes;
}

// The SQL filter descriptor as the filter stream holds it: the class name
// (a length byte and its characters), version 2, the length in characters
// and the UTF-16 characters.
TBytes SqlFilterStream(std::string_view className, std::u16string_view expression) {
  TBytes bytes{static_cast<uint8_t>(className.size())};
  bytes.insert(bytes.end(), className.begin(), className.end());
  const auto n = static_cast<uint32_t>(expression.size());
  bytes.insert(bytes.end(), {2, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
  for (char16_t c : expression) bytes.insert(bytes.end(), {uint8_t(c), uint8_t(c >> 8)});
  return bytes;
}

constexpr std::u16string_view kFilter = u"City <> ''";
constexpr std::u16string_view kCheck = u"Code <> ''";

// Item IDs run in stream order; the counter ends at the last one.
TBytes GoldenBytes() {
  TGolden g;
  const std::string engine = "nx1xDefault";

  // Frame: identifier, version 3, signature, no encryption engine.
  g.Ident("RozizAZ").Int(3).Raw({'N', 'X', '!', '2'}).Str("");

  // Stream descriptor (1): item, block version 1, engine.
  g.Ident("StreamDescriptor").Sub("TnxBaseStreamDescriptor").It(1).Int(1).Str(engine);

  // Files descriptor (2): item, version 1, two files, each class,
  // extension and block: item, version 1, description, block size in
  // bytes, initial size, grow size.
  g.Ident("FilesDescriptor").Sub("TnxFilesDescriptor").It(2).Int(1).Int(2);
  g.Str("TnxFileDescriptor").Str("").It(3).Int(1).Str("Data/DataDict File").Int(4096).Int(4).Int(1);
  g.Str("TnxFileDescriptor").Str("blb").It(4).Int(1).Str("Blobs").Int(8192).Int(4).Int(1);

  // Table block of the dictionary itself (ID 0: nothing above it hands out
  // IDs), version 1, no table locale.
  g.It(0).Int(1).Ident("LocaleDescriptor").NoLocale();

  // Heap records (5): record part version 2 (engine, file 0); heap part
  // version 3: heap (6) version 2 with its block heap (7), and the record
  // compression (8).
  g.Ident("RecordDescriptor").Sub("TnxHeapRecordDescriptor").It(5).Int(2).Str("Variable").Int(0);
  g.Int(3);
  g.Sub("TnxBaseHeapDescriptor").It(6).Int(2).Str(engine);
  g.Sub("TnxBaseBlockHeapDescriptor").It(7).Int(1).Str(engine);
  g.Sub("TnxBaseRecordCompressionDescriptor").It(8).Int(1).Str("Smart");

  // Heap BLOBs (9) in file 1: BLOB part version 2, heap part version 2
  // with heap (10) and block heap (11).
  g.Ident("BlobDescriptor").Sub("TnxHeapBlobDescriptor").It(9).Int(2).Str(engine).Int(1);
  g.Int(2);
  g.Sub("TnxBaseHeapDescriptor").It(10).Int(2).Str(engine);
  g.Sub("TnxBaseBlockHeapDescriptor").It(11).Int(1).Str(engine);

  // Fields descriptor (12), version 2, four fields. Each entry: class,
  // name, description, type, units, decimals, required, then the field
  // block version 3: offset, length, default value, hidden, locale block,
  // validations.
  g.Ident("FieldsDescriptor").Sub("TnxFieldsDescriptor").It(12).Int(2).Int(4);

  // Id: auto-increment, 4 bytes at 0.
  g.Str("TnxFieldDescriptor").Str("Id").Str("Row number").Str("nxtAutoInc").Int(10).Int(0);
  g.Bool(false).It(13).Int(3).Int(0).Int(4).Bool(false).Bool(false).NoLocale().Bool(false);

  // Code: short string of 10, required, 11 bytes at 4, with a constant
  // default (15): the default-value part (ident, version 1, insert,
  // modify, overwrite, server, client), then version 1 and the value in
  // record format.
  g.Str("TnxFieldDescriptor").Str("Code").Str("").Str("nxtShortString").Int(10).Int(0);
  g.Bool(true).It(14).Int(3).Int(4).Int(11);
  g.Sub("TnxConstDefaultValueDescriptor").It(15);
  g.Ident("BDVD").Int(1).Bool(true).Bool(false).Bool(false).Bool(true).Bool(true);
  g.Int(1).Data(Padded("ABC", 11, true));
  g.Bool(false).NoLocale().Bool(false);

  // City: null string of 20, 21 bytes at 15, with a validations list (17)
  // holding a min/max validation (18) at the server only: bounds in record
  // format and its key field (19), key-field block version 2.
  g.Str("TnxFieldDescriptor").Str("City").Str("").Str("nxtNullString").Int(20).Int(0);
  g.Bool(false).It(16).Int(3).Int(15).Int(21).Bool(false).Bool(false).NoLocale();
  g.Sub("TnxFieldValidationsDescriptor").It(17).Int(1).Int(1);
  g.Str("TnxMinMaxValidationDescriptor").Str("CityRange").It(18).Int(1).Bool(true).Bool(false);
  g.Int(1).Bool(true).Data(Padded("Aachen", 21, false)).Bool(true).Data(Padded("Zwickau", 21, false));
  g.Sub("TnxKeyFieldDescriptor").It(19).Int(2).Str("").Str("").Bool(true).NoLocale();
  g.Int(0).Int(0).Str("nbTop");

  // Notes: a BLOB memo, 8 bytes at 36.
  g.Str("TnxFieldDescriptor").Str("Notes").Str("").Str("nxtBlobMemo").Int(0).Int(0);
  g.Bool(false).It(20).Int(3).Int(36).Int(8).Bool(false).Bool(false).NoLocale().Bool(false);

  // Record lengths, then the record validations (21) with a CHECK (22):
  // validation part (version 1, server, client), version 1, the condition
  // as a wide string, the error message.
  g.Int(44).Int(44);
  g.Sub("TnxFieldsValidationsDescriptor").It(21).Int(1).Int(1);
  g.Str("TnxSqlCheckValidationDescriptor").Str("CK_Code").It(22).Int(1).Bool(true).Bool(false);
  g.Int(1).WStr(kCheck).Str("Code must not be empty");

  // Main indices (23): version 1, engine, two indexes; each entry: index
  // class, key class, name, file, then the index block.
  g.Ident("IndicesDescriptor").Sub("TnxMainIndicesDescriptor").It(23).Int(1).Str(engine).Int(2);

  // The sequential access index (24): version 1, engine, description,
  // no duplicates; its reference key (25): base-key part (ident, version 1,
  // no filter), version 1.
  g.Str("TnxIndexDescriptor").Str("TnxRefKeyDescriptor").Str("Sequential Access Index").Int(0);
  g.It(24).Int(1).Str(engine).Str("Sequential Access Index").Bool(false);
  g.It(25).Ident("BKD").Int(1).Bool(false).Int(1);

  // ByCodeCity (26), constraint name UQ_CodeCity: version 2 for duplicates
  // mode 1; a composite key (27) filtered by an SQL condition, with two
  // text key fields: Code ignoring case (28) and City descending, nulls at
  // the bottom, keyed on its first 8 characters (29).
  const TBytes filter = SqlFilterStream("TnxSqlFilterDescriptor", kFilter);
  g.Str("TnxIndexDescriptor").Str("TnxCompKeyDescriptor").Str("ByCodeCity").Int(0);
  g.It(26, "UQ_CodeCity").Int(2).Str(engine).Str("Code and city").Int(1);
  g.It(27).Ident("BKD").Int(1).Bool(true).Int(static_cast<int32_t>(filter.size())).Data(filter);
  g.Int(1).Int(2);
  g.Str("TnxTextKeyFieldDescriptor").Int(1);
  g.It(28).Int(2).Str("").Str("").Bool(true).NoLocale().Int(0).Int(0).Str("nbTop");
  g.Int(1).Bool(true);
  g.Str("TnxTextKeyFieldDescriptor").Int(2);
  g.It(29).Int(2).Str("city desc").Str("").Bool(false).NoLocale().Int(0).Int(8).Str("nbBottom");
  g.Int(1).Bool(false);
  // Main indices part: version 1, default index 1.
  g.Int(1).Int(1);

  // Auto-increment (30): version 1, engine, file 0.
  g.Ident("AutoIncDescriptor").Sub("TnxBaseAutoIncDescriptor").It(30).Int(1).Str(engine).Int(0);

  // Custom descriptors (31): version 1, one member: class, name, its block
  // (the item block, here with a custom string) (32).
  g.Ident("CustomDescsDescriptor").Sub("TnxCustomDescsDescriptor").It(31).Int(1).Int(1);
  g.Str("TnxBaseCustomDescriptor").Str("Audit");
  g.Int(3).ListBegin().Str("Level=2").ListEnd().Int(32).Str("");

  // Nested tables (33): version 1, none.
  g.Ident("TablesDescriptor").Sub("TnxTablesDescriptor").It(33).Int(1).Int(0);

  // The counter and the closing identifier.
  g.Ident("CurrentID").Int(33).Ident("RozizAZ");
  return g.Bytes();
}

// -------------------------------------------------------------- the fixture

std::filesystem::path FixturePath() {
  return nxtest::FixturePath("dictionary", "golden_dictionary.hex");
}

using nxtest::ReadHexFixture;

TBytes Save(const TnxDataDictionary& d) {
  TnxMemoryStream stream;
  d.SaveToStream(stream, nxDictionaryTargetCurrent);
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

std::unique_ptr<TnxDataDictionary> Load(const TBytes& bytes) {
  auto d = TnxDataDictionary::Create();
  TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()),
                               static_cast<int64_t>(bytes.size()));
  d->LoadFromStream(stream, "Golden");
  return d;
}

// The same table through the descriptors' operations.
std::unique_ptr<TnxDataDictionary> BuildGolden() {
  auto d = TnxDataDictionary::Create();
  d->FilesDescriptor().AddFile("blb", 1, nullptr, "Blobs");

  auto& record = static_cast<TnxHeapRecordDescriptor&>(
      d->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record.SetRecordEngine("Variable");
  record.CreateRecordCompressionDescriptor();
  d->CreateBlobDescriptor().SetFileNumber(1);

  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField("Id", "Row number", nxtAutoInc, 0, 0, false);
  TnxFieldDescriptor& code = fields.AddField("Code", "", nxtShortString, 10, 0, true);
  static_cast<TnxConstDefaultValueDescriptor&>(code.CreateDefaultValueDescriptor())
      .SetValueFromVariant(Variant("ABC"));
  TnxFieldDescriptor& city = fields.AddField("City", "", nxtNullString, 20, 0, false);
  auto& range = static_cast<TnxFieldValidationsDescriptor&>(city.CreateValidationsDescriptor())
                    .AddValidation<TnxMinMaxValidationDescriptor>("CityRange");
  range.SetMinimum(Padded("Aachen", 21, false));
  range.SetMaximum(Padded("Zwickau", 21, false));
  fields.AddField("Notes", "", nxtBlobMemo, 0, 0, false);
  auto& check = static_cast<TnxFieldsValidationsDescriptor&>(fields.CreateValidationsDescriptor())
                    .AddValidation<TnxSqlCheckValidationDescriptor>("CK_Code");
  check.SetConstraint(kCheck);
  check.SetErrorMessage("Code must not be empty");

  TnxMainIndicesDescriptor& indices = *d->IndicesDescriptor();
  TnxIndexDescriptor& index = indices.AddIndex("ByCodeCity", 0, nxIndexUniqueUnlessNull,
                                               "Code and city", &TnxCompKeyDescriptor::ClassInfo());
  index.SetConstraintName("UQ_CodeCity");
  auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
  key.SetFilter(std::make_unique<TnxSqlFilterDescriptor>(TnxWideString(kFilter)));
  static_cast<TnxTextKeyFieldDescriptor&>(
      key.AddKeyField(1, &TnxTextKeyFieldDescriptor::ClassInfo()))
      .SetIgnoreCase(true);
  TnxKeyFieldDescriptor& byCity = key.AddKeyField(2, &TnxTextKeyFieldDescriptor::ClassInfo());
  byCity.SetDescription("city desc");
  byCity.SetAscending(false);
  byCity.SetOverrideLengthChars(8);
  byCity.SetNullBehaviour(nbBottom);
  indices.SetDefaultIndex(1);

  d->CustomDescsDescriptor().AddCustomDescriptor("Audit").GetCustomStrings().Add("Level=2");
  // Validation adds the auto-increment descriptor, the heaps and the
  // min/max key field.
  d->CheckValid(false);
  return d;
}

TEST(DictionaryGolden, FixtureHoldsTheAssembledStream) {
  EXPECT_EQ(ReadHexFixture(FixturePath()), GoldenBytes());
}

TEST(DictionaryGolden, ReadAndWrittenAgainGivesTheSameBytes) {
  const TBytes golden = ReadHexFixture(FixturePath());
  auto d = Load(golden);
  EXPECT_EQ(Save(*d), golden);
  EXPECT_EQ(d->ItemIDCounter(), 33u);
  EXPECT_EQ(d->FindConstraint("UQ_CodeCity"), &d->IndicesDescriptor()->Index(1));
}

TEST(DictionaryGolden, ReadValuesAreTheOnesAssembled) {
  auto d = Load(ReadHexFixture(FixturePath()));
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  ASSERT_EQ(fields.GetFieldCount(), 4);
  Variant value;
  static_cast<TnxConstDefaultValueDescriptor*>(fields.Field(1).DefaultValueDescriptor())
      ->GetValueAsVariant(value);
  EXPECT_EQ(value.AsString(), "ABC");
  EXPECT_EQ(fields.GetRecordLength(), 48);

  const auto& check = static_cast<const TnxSqlCheckValidationDescriptor&>(
      static_cast<TnxFieldsValidationsDescriptor*>(fields.ValidationsDescriptor())->Validation(0));
  EXPECT_EQ(check.Constraint(), kCheck);

  auto& key = static_cast<TnxCompKeyDescriptor&>(d->IndicesDescriptor()->Index(1).KeyDescriptor());
  const auto* filter = dynamic_cast<const TnxSqlFilterDescriptor*>(key.Filter());
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Expression(), kFilter);
  // Code 11 bytes, City's first 8 characters and a zero, two null flags.
  EXPECT_EQ(d->GetBookmarkSize(1), 24 + 11 + 9 + 1);
  EXPECT_EQ(d->BlobDescriptor()->FileNumber(), 1);
}

TEST(DictionaryGolden, BuiltThroughTheOperationsItIsEqual) {
  auto loaded = Load(ReadHexFixture(FixturePath()));
  auto built = BuildGolden();
  EXPECT_TRUE(built->IsEqual(*loaded));
  EXPECT_TRUE(loaded->IsEqual(*built));
  // Item IDs differ, so the bytes do; the contents survive a round trip.
  auto again = Load(Save(*built));
  EXPECT_TRUE(again->IsEqual(*loaded));
}

}  // namespace
}  // namespace nx::test
