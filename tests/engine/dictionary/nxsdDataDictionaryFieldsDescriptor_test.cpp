/*
 * Checks how a table's fields are packed into a record: offsets, the place and size of the null
 * flags, and the total length, all of which follow from the fields in order and the dictionary's
 * version. AddFields fills a dictionary, TOddRecord supplies a buffer at an odd address, and
 * InitRecord has to run on it before values are read or written. On that base the tests go through
 * raw bytes, variants and the field source interface. The later tests cover listeners, validation
 * and the stream block, whose stored layout must agree with the one worked out from its fields.
 */
#include "nxsdDataDictionaryFieldsDescriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Bcd.h"
#include "DateTime.h"
#include "TableTestSupport.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Added during static initialisation, so the table environment is in place before the tests of
// this file run.
const auto* const kDataDictionaryFieldsDescriptorEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

struct TFieldSpec {
  TnxFieldType Type;
  int32_t Units;
  int32_t Decimals;
};

// Gives F0, F1 and so on, so a field's name tells the position at which it was added.
std::string FieldName(size_t i) { return "F" + std::to_string(i); }

// Adds the fields in the order given, each without description and not required. AddField packs as
// it goes, so the layout is complete when this returns.
void AddFields(TnxFieldsDescriptor& fields, const std::vector<TFieldSpec>& specs) {
  for (size_t i = 0; i < specs.size(); ++i)
    fields.AddField(FieldName(i), "", specs[i].Type, specs[i].Units, specs[i].Decimals, false);
}

std::vector<int32_t> Offsets(const TnxFieldsDescriptor& fields) {
  std::vector<int32_t> offsets;
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) offsets.push_back(fields.Field(i).fdOffset());
  return offsets;
}

// A record buffer that starts at an odd address, as records inside blocks
// and key buffers do.
struct TOddRecord {
  // One byte more than the record needs, filled with 0xCC, so that a byte InitRecord fails to set
  // stands out in the image.
  explicit TOddRecord(int32_t length) : Storage(static_cast<size_t>(length) + 1, 0xCC) {}
  // The vector's storage begins at an even address, so one byte further on is odd and each
  // multi-byte access has to cope with that.
  uint8_t* Data() { return Storage.data() + 1; }
  // Leaves out the extra byte in front, so image index and record offset are the same.
  std::vector<uint8_t> Image() const { return {Storage.begin() + 1, Storage.end()}; }
  std::vector<uint8_t> Storage;
};

// --------------------------------------------------------------- geometry

struct TLayoutCase {
  const char* Name;
  // Decides where the null flags go: version 1 puts them right after the last field, versions 2
  // and 3 on the next multiple of four.
  int32_t Version;
  std::vector<TFieldSpec> Fields;
  std::vector<int32_t> Offsets;
  // The sum of the field lengths, without padding or null flags.
  int32_t Logical;
  // Where the null flags begin. In version 1 this equals the logical length.
  int32_t Aligned;
  // The aligned length plus four bytes of flags for each started group of 32 fields, rounded up to
  // a multiple of four. In version 1 with 5 bytes of fields that is 5 + 4 = 9, so 12.
  int32_t RecordLength;
};

class FieldsLayout : public ::testing::TestWithParam<TLayoutCase> {};

TEST_P(FieldsLayout, AddFieldPacksFieldsAndPlacesTheNullFlags) {
  const TLayoutCase& c = GetParam();
  auto dict = TTableDictionary::Make(c.Version);
  AddFields(*dict->Fields, c.Fields);
  TnxFieldsDescriptor& fields = *dict->Fields;
  EXPECT_EQ(Offsets(fields), c.Offsets);
  EXPECT_EQ(fields.GetLogicalRecordLength(), c.Logical);
  EXPECT_EQ(fields.GetAlignedRecordLength(), c.Aligned);
  // The flags offset is the aligned length itself, so a change to one moves the other.
  EXPECT_EQ(fields.GetNullFlagsOffset(), c.Aligned);
  EXPECT_EQ(fields.GetRecordLength(), c.RecordLength);
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) EXPECT_EQ(fields.Field(i).FieldNumber(), i);

  // Packing again gives the same layout, in the dictionary's own version.
  fields.RecalcOffsets();
  // Recalculating must not turn a version 1 layout into an aligned one, or existing records would
  // be read with their flags in the wrong place.
  EXPECT_EQ(Offsets(fields), c.Offsets);
  EXPECT_EQ(fields.GetAlignedRecordLength(), c.Aligned);
  EXPECT_EQ(fields.GetRecordLength(), c.RecordLength);
}

// A Boolean takes one byte, so n fields give n bytes and the count of 32 flags per word can be
// crossed with small records.
std::vector<TFieldSpec> Booleans(int n) { return std::vector<TFieldSpec>(n, {nxtBoolean, 0, 0}); }
// The offsets that belong to n one-byte fields.
std::vector<int32_t> Sequence(int n) {
  std::vector<int32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// In the first case 4 + 11 + 1 bytes give 16, already a multiple of four, and one flag word makes
// 20. With 33 fields a second word is needed: 33 is padded to 36 and 8 bytes of flags give 44.
// Version 1 reaches the same 44 from 33 + 8 = 41, rounded up.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldsLayout,
    ::testing::Values(
        TLayoutCase{"Int32ShortStringBoolean", 3,
                    {{nxtInt32, 0, 0}, {nxtShortString, 10, 0}, {nxtBoolean, 0, 0}},
                    {0, 4, 15}, 16, 16, 20},
        TLayoutCase{"PaddedToFour", 3, {{nxtInt32, 0, 0}, {nxtBoolean, 0, 0}}, {0, 4}, 5, 8, 12},
        TLayoutCase{"VersionOneKeepsFlagsAfterFields", 1,
                    {{nxtInt32, 0, 0}, {nxtBoolean, 0, 0}}, {0, 4}, 5, 5, 12},
        TLayoutCase{"VersionTwoAligns", 2, {{nxtWideString, 2, 0}}, {0}, 6, 8, 12},
        TLayoutCase{"ThirtyTwoFieldsOneWord", 3, Booleans(32), Sequence(32), 32, 32, 36},
        TLayoutCase{"ThirtyThreeFieldsTwoWords", 3, Booleans(33), Sequence(33), 33, 36, 44},
        TLayoutCase{"VersionOneThirtyThree", 1, Booleans(33), Sequence(33), 33, 33, 44}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(FieldsDescriptor, RemoveFieldMovesOffsetsAndNotifies) {
  // Both flag placements go through the same steps; only the aligned length differs.
  for (const int32_t version : {1, 3}) {
    SCOPED_TRACE(version);
    auto dict = TTableDictionary::Make(version);
    AddFields(*dict->Fields, {{nxtInt16, 0, 0}, {nxtInt32, 0, 0}, {nxtShortString, 4, 0}});
    TNumberProbe probe(dict.get());
    ASSERT_TRUE(probe.RegisterFieldListener());
    TnxFieldsDescriptor& fields = *dict->Fields;

    // The last field: phase 1 only.
    fields.RemoveField(2);
    // In each entry the first number is the phase and the second the index of the field concerned.
    EXPECT_EQ(probe.Heard, (std::vector<std::vector<int32_t>>{{1, 2, -1}}));
    // 2 + 4 bytes remain after the string has gone, and version 3 pads that to 8.
    EXPECT_EQ(fields.GetLogicalRecordLength(), 6);
    EXPECT_EQ(fields.GetAlignedRecordLength(), version == 1 ? 6 : 8);

    // The first: both phases, the rest moves down by its length.
    probe.Heard.clear();
    // The listener's list is emptied before this call, yet the expectation below holds entries for
    // the removal alone: adding a field does not notify.
    fields.AddField("S", "", nxtShortString, 4, 0, false);
    fields.RemoveField(0);
    EXPECT_EQ(probe.Heard, (std::vector<std::vector<int32_t>>{{1, 0, -1}, {0, 0, -1}}));
    // The nxtInt32 field moves from 2 to 0 and the string from 6 to 4, down by the 2 bytes of the
    // removed nxtInt16.
    EXPECT_EQ(Offsets(fields), (std::vector<int32_t>{0, 4}));
    EXPECT_EQ(fields.Field(1).FieldNumber(), 1);
    EXPECT_EQ(fields.Field(1).Name(), "S");
    EXPECT_EQ(fields.GetLogicalRecordLength(), 9);
    EXPECT_EQ(fields.GetAlignedRecordLength(), version == 1 ? 9 : 12);
    // Both versions arrive at 16: 9 + 4 = 13 rounded up, or 12 + 4.
    EXPECT_EQ(fields.GetRecordLength(), 16);

    probe.Heard.clear();
    // An index outside the fields is ignored without error or notification, unlike the record
    // routines, which raise for it.
    fields.RemoveField(5);
    fields.RemoveField(-1);
    EXPECT_TRUE(probe.Heard.empty());
    EXPECT_EQ(fields.GetFieldCount(), 2);
  }
}

TEST(FieldsDescriptor, AlignRecordLengthRaisesAVersionOneLayout) {
  auto dict = TTableDictionary::Make(1);
  AddFields(*dict->Fields, {{nxtInt32, 0, 0}, {nxtBoolean, 0, 0}});
  dict->Fields->AlignRecordLength();
  // 5 bytes of fields are padded to 8, so the flags move. The record length stays 12, because
  // version 1 had rounded 5 + 4 up to that already.
  EXPECT_EQ(dict->Fields->GetAlignedRecordLength(), 8);
  EXPECT_EQ(dict->Fields->GetRecordLength(), 12);
}

TEST(FieldsDescriptor, AddFieldRefusals) {
  auto dict = TTableDictionary::Make();
  TnxFieldsDescriptor& fields = *dict->Fields;
  fields.AddField("NAME", "", nxtInt32, 0, 0, false);

  // The comparison ignores case, and the text quotes the name as it was passed, not the one
  // already present.
  auto [code, text] = CaughtError([&] { fields.AddField("Name", "", nxtInt32, 0, 0, false); });
  EXPECT_EQ(code, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(text, "Duplicated field name: Name");
  EXPECT_EQ(CaughtError([&] { fields.AddField("", "", nxtInt32, 0, 0, false); }).first,
            DBIERR_INVALIDFIELDNAME);
  EXPECT_EQ(CaughtError([&] { fields.AddField(" lead", "", nxtInt32, 0, 0, false); }).first,
            DBIERR_INVALIDFIELDNAME);
  // This addition succeeds, which is why two fields are counted at the end.
  EXPECT_NO_THROW(fields.AddField("$Hidden", "", nxtInt32, 0, 0, false));

  dict->ReadOnly = true;
  EXPECT_EQ(CaughtError([&] { fields.AddField("X", "", nxtInt32, 0, 0, false); }).first,
            nxeDictionaryReadOnly);
  EXPECT_EQ(CaughtError([&] { fields.RemoveField(0); }).first, nxeDictionaryReadOnly);
  // NAME and $Hidden; none of the refused calls left a field behind or removed one.
  EXPECT_EQ(fields.GetFieldCount(), 2);

  // Without a data dictionary the null flags have no rule to follow.
  auto loose = TnxFieldsDescriptor::Create(nullptr);
  std::tie(code, text) = CaughtError([&] { loose->AddField("A", "", nxtInt32, 0, 0, false); });
  EXPECT_EQ(code, DBIERR_OBJNOTFOUND);
  EXPECT_EQ(text, "No Parent of type TnxDataDictionary could be found");
}

TEST(FieldsDescriptor, AddFieldRefusesARecordBeyondTheLargestLength) {
  auto dict = TTableDictionary::Make();
  // With four bytes of flags this field still fits a 32-bit length.
  dict->Fields->AddField("A", "", nxtByteArray, 0x7FFFFF00, 0, false);
  // 0x7FFFFF00 + 0x100 is 0x80000000, one more than a signed 32-bit length can hold. The sum has
  // to be checked before it wraps to a negative number.
  EXPECT_EQ(CaughtError([&] { dict->Fields->AddField("B", "", nxtByteArray, 0x100, 0, false); })
                .first,
            nxeMaxRecordSize);
  // The refused field is not kept, so the layout stays usable.
  EXPECT_EQ(dict->Fields->GetFieldCount(), 1);
}

TEST(FieldsDescriptor, ClearWithNotificationsFromTheLastField) {
  auto dict = TTableDictionary::Make();
  AddFields(*dict->Fields, {{nxtInt32, 0, 0}, {nxtInt32, 0, 0}});
  TNumberProbe probe(dict.get());
  ASSERT_TRUE(probe.RegisterFieldListener());
  dict->Fields->Clear(true);
  // Phase 1 runs over the fields from the last to the first, and only then phase 0 does the same.
  // A listener therefore hears of each field in phase 1 before the first phase 0 call.
  EXPECT_EQ(probe.Heard,
            (std::vector<std::vector<int32_t>>{{1, 1, -1}, {1, 0, -1}, {0, 1, -1}, {0, 0, -1}}));
  EXPECT_EQ(dict->Fields->GetFieldCount(), 0);
  EXPECT_EQ(dict->Fields->GetLogicalRecordLength(), 0);
  // Without fields there are no flag words either, so the length is 0 and not 4.
  EXPECT_EQ(dict->Fields->GetRecordLength(), 0);
}

TEST(FieldsDescriptor, CacheKeepsTheRecordLength) {
  auto dict = TTableDictionary::Make();
  AddFields(*dict->Fields, {{nxtInt32, 0, 0}});
  dict->BeginCache();
  dict->Fields->AddField("B", "", nxtInt64, 0, 0, false);
  // Still 4 + 4 from before the new field. Between BeginCache and EndCache a changed layout does
  // not show in this number.
  EXPECT_EQ(dict->Fields->GetRecordLength(), 8);
  dict->EndCache();
  // Worked out anew: 4 + 8 bytes of fields and 4 of flags.
  EXPECT_EQ(dict->Fields->GetRecordLength(), 16);
}

// ------------------------------------------------------ null flags and data

TEST(FieldsRecord, ThirtyThreeFieldsInitialiseFiveFlagBytes) {
  auto dict = TTableDictionary::Make();
  AddFields(*dict->Fields, Booleans(33));
  TnxFieldsDescriptor& fields = *dict->Fields;
  TOddRecord record(fields.GetRecordLength());
  fields.InitRecord(record.Data());
  // 44 bytes: fields in 0 to 32, padding to 35, flags from 36.
  std::vector<uint8_t> expected(44, 0);
  // 33 flags need five bytes, 36 to 40. The other three bytes of the second flag word stay zero,
  // so initialising sets bytes as needed and not whole words.
  for (int i = 36; i < 41; ++i) expected[static_cast<size_t>(i)] = 0xFF;
  EXPECT_EQ(record.Image(), expected);
  for (int32_t i = 0; i < 33; ++i) EXPECT_TRUE(fields.IsFieldNull(i, record.Data()));

  fields.SetFieldNull(32, record.Data(), false);
  // Flag 32 is bit 0 of byte 36 + 32 / 8 = 40; clearing it turns FF into FE.
  EXPECT_EQ(record.Data()[40], 0xFE);
  EXPECT_FALSE(fields.TestNullFlag(32, record.Data()));
  // Flag 31 is the top bit of the byte before, and it must survive the change next to it.
  EXPECT_TRUE(fields.TestNullFlag(31, record.Data()));
}

TEST(FieldsRecord, VersionOneFlagsStartRightAfterTheFields) {
  auto dict = TTableDictionary::Make(1);
  AddFields(*dict->Fields, {{nxtInt32, 0, 0}, {nxtBoolean, 0, 0}});
  TnxFieldsDescriptor& fields = *dict->Fields;
  TOddRecord record(fields.GetRecordLength());
  fields.InitRecord(record.Data());
  // Two fields need one flag byte, at offset 5. It is set as a whole, including the six bits that
  // have no field, and the padding up to 12 stays zero.
  EXPECT_EQ(record.Image(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0}));
  const uint8_t one = 1;
  fields.WriteFieldData(1, record.Data(), &one);
  // The value lands at offset 4, and clearing bit 1 turns FF into FD.
  EXPECT_EQ(record.Image(), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0xFD, 0, 0, 0, 0, 0, 0}));
}

TEST(FieldsRecord, FieldDataRoutines) {
  auto dict = TTableDictionary::Make();
  // Offsets 0, 2 and 6 give 7 bytes, so the flags begin at 8.
  AddFields(*dict->Fields, {{nxtInt16, 0, 0}, {nxtInt32, 0, 0}, {nxtByte, 0, 0}});
  TnxFieldsDescriptor& fields = *dict->Fields;
  TOddRecord record(fields.GetRecordLength());
  fields.InitRecord(record.Data());

  const uint8_t value[4] = {1, 2, 3, 4};
  // Takes raw bytes as they are, as many as the field is long, and clears the null flag in the
  // same call.
  fields.WriteFieldData(1, record.Data(), value);
  EXPECT_FALSE(fields.IsFieldNull(1, record.Data()));
  EXPECT_EQ(std::memcmp(record.Data() + 2, value, 4), 0);
  EXPECT_EQ(record.Data()[8], 0xFD);  // fields 0 and 2 still null

  uint8_t out[4] = {};
  bool isNull = true;
  fields.ReadFieldData(1, record.Data(), out, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::memcmp(out, value, 4), 0);
  // No record at all counts as null; out still holds the bytes of the read before.
  fields.ReadFieldData(1, nullptr, out, isNull);
  EXPECT_TRUE(isNull);
  EXPECT_TRUE(fields.IsFieldNull(1, nullptr));

  uint8_t* data = nullptr;
  uint16_t length = 0;
  TnxFieldType type = nxtBoolean;
  EXPECT_TRUE(fields.GetFieldDataPointer(1, record.Data(), data, length, type));
  // Points into the record itself, so the pointer is valid only as long as the buffer is.
  EXPECT_EQ(data, record.Data() + 2);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(type, nxtInt32);
  EXPECT_EQ(fields.GetFieldDataAddress(1, record.Data()), record.Data() + 2);

  // A null field answers False but still tells its type and length.
  data = record.Data();
  // The data pointer starts out non-null, so the null expected next must come from this call.
  EXPECT_FALSE(fields.GetFieldDataPointer(2, record.Data(), data, length, type));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(type, nxtByte);
  EXPECT_EQ(fields.GetFieldDataAddress(2, record.Data()), nullptr);
  // Out of range: False with the outputs untouched.
  EXPECT_FALSE(fields.GetFieldDataPointer(3, record.Data(), data, length, type));
  // Still nxtByte from the call before, which shows that the outputs were left alone.
  EXPECT_EQ(type, nxtByte);
  EXPECT_EQ(fields.GetFieldDataAddress(3, record.Data()), nullptr);

  // Null again zeroes the bytes; not null leaves them.
  fields.SetFieldNull(1, record.Data(), true);
  EXPECT_TRUE(fields.IsFieldNull(1, record.Data()));
  EXPECT_EQ(std::memcmp(record.Data() + 2, "\0\0\0\0", 4), 0);
  fields.WriteFieldData(1, record.Data(), value);
  // A null source pointer means the null value: the flag is set and the bytes are zeroed, as with
  // SetFieldNull.
  fields.WriteFieldData(1, record.Data(), nullptr);
  EXPECT_TRUE(fields.IsFieldNull(1, record.Data()));
  EXPECT_EQ(std::memcmp(record.Data() + 2, "\0\0\0\0", 4), 0);
  record.Data()[2] = 9;
  // Clearing the flag exposes whatever bytes are there, here the 9 just stored, so the data has to
  // be in place when a caller does this.
  fields.SetFieldNull(1, record.Data(), false);
  EXPECT_EQ(record.Data()[2], 9);

  // The values just below and just above the three valid indexes. These routines raise, where
  // GetFieldDataPointer answers False.
  for (const int32_t bad : {-1, 3}) {
    auto [code, text] = CaughtError([&] { fields.IsFieldNull(bad, record.Data()); });
    EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(text, "Index out of bounds: " + std::to_string(bad));
    EXPECT_EQ(CaughtError([&] { fields.SetFieldNull(bad, record.Data(), true); }).first,
              DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(CaughtError([&] { fields.WriteFieldData(bad, record.Data(), value); }).first,
              DBIERR_INVALIDDESCNUM);
  }
}

struct TValueCase {
  const char* Name;
  TFieldSpec Spec;
  // Kept apart from Expected because a value need not come back in the form it went in: narrow
  // strings return as wide ones and an nxtFmtBCD number returns as text.
  Variant Value;
  Variant Expected;
};

Variant Bytes(std::vector<uint8_t> b) { return Variant::FromBytes(std::move(b)); }

// The names double as field names in the test below, which later looks one of them up.
std::vector<TValueCase> ValueCases() {
  const TDateTime day = EncodeDate(2024, 2, 29);
  // The fraction of a day, so day + noon is a date with a time in one number.
  const TDateTime noon = 0.5;
  // The numbers lie near the limits of their types: 4000000000 does not fit a signed 32-bit
  // integer, and 60000 does not fit a signed 16-bit one. Currency raw values count
  // ten-thousandths, so 123456 is 12.3456.
  return {
      {"Boolean", {nxtBoolean, 0, 0}, Variant(true), Variant(true)},
      {"Char", {nxtChar, 0, 0}, Variant("Q"), Variant(u"Q")},
      {"WideChar", {nxtWideChar, 0, 0}, Variant(u"\u03A9"), Variant(u"\u03A9")},
      {"Byte", {nxtByte, 0, 0}, Variant(200), Variant(200)},
      {"Word16", {nxtWord16, 0, 0}, Variant(60000), Variant(60000)},
      {"Word32", {nxtWord32, 0, 0}, Variant(int64_t(4000000000)), Variant(4000000000.0)},
      {"Int8", {nxtInt8, 0, 0}, Variant(-5), Variant(-5)},
      {"Int16", {nxtInt16, 0, 0}, Variant(-30000), Variant(-30000)},
      {"Int32", {nxtInt32, 0, 0}, Variant(-2000000000), Variant(-2000000000)},
      {"Int64", {nxtInt64, 0, 0}, Variant(int64_t(-5000000000)), Variant(int64_t(-5000000000))},
      {"AutoInc", {nxtAutoInc, 0, 0}, Variant(7), Variant(7)},
      {"Single", {nxtSingle, 0, 0}, Variant(1.5), Variant(1.5)},
      {"Double", {nxtDouble, 0, 0}, Variant(2.25), Variant(2.25)},
      {"Extended", {nxtExtended, 0, 0}, Variant(-3.5), Variant(-3.5)},
      {"Currency", {nxtCurrency, 0, 0}, Variant(Currency::FromRaw(123456)),
       Variant(Currency::FromRaw(123456))},
      {"Date", {nxtDate, 0, 0}, Variant::FromDateTime(day), Variant::FromDateTime(day)},
      {"Time", {nxtTime, 0, 0}, Variant::FromDateTime(noon), Variant::FromDateTime(noon)},
      {"DateTime", {nxtDateTime, 0, 0}, Variant::FromDateTime(day + noon),
       Variant::FromDateTime(day + noon)},
      {"ByteArray", {nxtByteArray, 3, 0}, Bytes({1, 2, 3}), Bytes({1, 2, 3})},
      {"ShortString", {nxtShortString, 10, 0}, Variant("abc"), Variant(u"abc")},
      {"NullString", {nxtNullString, 10, 0}, Variant("hello"), Variant(u"hello")},
      {"WideString", {nxtWideString, 6, 0}, Variant(u"wide\u00E9"), Variant(u"wide\u00E9")},
      {"RecRev", {nxtRecRev, 0, 0}, Variant(9), Variant(9)},
      {"Guid", {nxtGuid, 0, 0}, Variant(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"),
       Variant(u"{01234567-89AB-CDEF-0123-456789ABCDEF}")},
      {"BCD", {nxtBCD, 10, 2}, Variant(Currency::FromRaw(1234500)),
       Variant(Currency::FromRaw(1234500))},
      {"FmtBCD", {nxtFmtBCD, 10, 2}, Variant(StrToBcd("-123.45")), Variant(u"-123.45")},
  };
}

TEST(FieldsRecord, SetAndGetFieldValueOfEveryStoredType) {
  const std::vector<TValueCase> cases = ValueCases();
  auto dict = TTableDictionary::Make();
  // A Boolean first, so that every other field starts at an odd offset.
  dict->Fields->AddField("Lead", "", nxtBoolean, 0, 0, false);
  // The record holds one field of each case, so a write that runs over its end hits a neighbour.
  for (size_t i = 0; i < cases.size(); ++i)
    dict->Fields->AddField(cases[i].Name, "", cases[i].Spec.Type, cases[i].Spec.Units,
                           cases[i].Spec.Decimals, false);
  TnxFieldsDescriptor& fields = *dict->Fields;
  TOddRecord record(fields.GetRecordLength());
  fields.InitRecord(record.Data());

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    // Field 0 is the leading Boolean, so case i is field i + 1.
    const auto index = static_cast<int32_t>(i + 1);
    const TnxFieldDescriptor& field = fields.Field(index);
    // Taken before the write, to be compared byte by byte with the record after it.
    const std::vector<uint8_t> before = record.Image();
    fields.SetFieldValue(record.Data(), index, cases[i].Value);
    EXPECT_FALSE(fields.IsFieldNull(index, record.Data()));
    Variant read;
    fields.GetFieldValue(record.Data(), index, read);
    // Compares by value, so the expected and returned variants need not be of the same variant
    // type.
    EXPECT_EQ(VarCompareValue(read, cases[i].Expected), TVariantRelationship::vrEqual)
        << VarToStr(read);

    // Only the field's bytes and its flag changed.
    const std::vector<uint8_t> after = record.Image();
    const auto flags = static_cast<size_t>(fields.GetNullFlagsOffset());
    for (size_t b = 0; b < after.size(); ++b) {
      const bool inField = b >= static_cast<size_t>(field.fdOffset()) &&
                           b < static_cast<size_t>(field.fdOffset() + field.fdLength());
      // Eight flags share a byte: for field 9 it is the second one, flags + 1.
      const bool flagByte = b == flags + static_cast<size_t>(index) / 8;
      if (!inField && !flagByte) {
        EXPECT_EQ(after[b], before[b]) << "byte " << b;
      }
    }

    // Null and Empty make it null again with zero bytes.
    fields.SetFieldValue(record.Data(), index, i % 2 ? Variant() : Variant::Null());
    EXPECT_TRUE(fields.IsFieldNull(index, record.Data()));
    fields.GetFieldValue(record.Data(), index, read);
    EXPECT_TRUE(read.IsNull());
    for (int32_t b = 0; b < field.fdLength(); ++b) EXPECT_EQ(record.Data()[field.fdOffset() + b], 0);
    // The value goes back in, so the following fields are tested beside filled neighbours rather
    // than zeros.
    fields.SetFieldValue(record.Data(), index, cases[i].Value);
  }

  // By name; an unknown name fails the range check with -1.
  fields.SetFieldValueByName(record.Data(), "int32", Variant(42));
  Variant read;
  // The value was stored under int32 and is found under Int32, so the lookup ignores case.
  fields.GetFieldValue(record.Data(), fields.GetFieldIndexByName("Int32"), read);
  EXPECT_EQ(read.AsInteger(), 42);
  auto [code, text] =
      CaughtError([&] { fields.SetFieldValueByName(record.Data(), "Missing", Variant(1)); });
  EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(text, "Index out of bounds: -1");
}

TEST(FieldsRecord, BlobFieldsHoldTheirReferenceBytes) {
  auto dict = TTableDictionary::Make();
  // The four blob types share one rule: the record keeps 8 bytes for each, whatever the blob
  // holds.
  for (const TnxFieldType type : {nxtBlob, nxtBlobMemo, nxtBlobGraphic, nxtBlobWideMemo})
    dict->Fields->AddField(std::string(nxFieldTypeName(type)), "", type, 0, 0, false);
  TnxFieldsDescriptor& fields = *dict->Fields;
  TOddRecord record(fields.GetRecordLength());
  fields.InitRecord(record.Data());
  // Eight different bytes, so a swapped or shortened copy would be noticed.
  const uint8_t reference[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  for (int32_t i = 0; i < 4; ++i) {
    fields.WriteFieldData(i, record.Data(), reference);
    uint8_t out[8] = {};
    bool isNull = true;
    fields.ReadFieldData(i, record.Data(), out, isNull);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(std::memcmp(out, reference, 8), 0);
  }
}

TEST(FieldsSource, FieldDataInfoAndTheOtherOperations) {
  auto dict = TTableDictionary::Make();
  // The string field begins at 4 with its length byte, so its characters start at 5. The third
  // field is longer than a 16-bit number can tell.
  AddFields(*dict->Fields, {{nxtInt32, 0, 0}, {nxtShortString, 5, 0}, {nxtNullString, 70000, 0}});
  TnxFieldsDescriptor& fields = *dict->Fields;
  InxFieldsSource& source = fields;
  TOddRecord record(fields.GetRecordLength());
  fields.InitRecord(record.Data());
  fields.SetFieldValue(record.Data(), 1, Variant("abc"));

  uint16_t type = 0, units = 0;
  bool isNull = false;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(source.GetFieldDataInfo(1, record.Data(), type, units, isNull, data));
  EXPECT_EQ(type, nxtShortString);
  // For a stored short string the units are the current length, 3, and not the declared 5.
  EXPECT_EQ(units, 3);
  EXPECT_FALSE(isNull);
  // 4 + 1: the pointer skips the length byte and goes straight to the characters.
  EXPECT_EQ(data, record.Data() + 5);
  EXPECT_EQ(std::memcmp(data, "abc", 3), 0);

  // A damaged length byte is cut to the field's room.
  record.Data()[4] = 200;
  ASSERT_TRUE(source.GetFieldDataInfo(1, record.Data(), type, units, isNull, data));
  // Without this limit a caller would read 200 characters from a field that has room for five.
  EXPECT_EQ(units, 5);

  ASSERT_TRUE(source.GetFieldDataInfo(0, record.Data(), type, units, isNull, data));
  // The field was never written, yet the call succeeds: its result says that the index is valid,
  // while isNull tells about the value.
  EXPECT_TRUE(isNull);
  EXPECT_EQ(type, nxtInt32);
  EXPECT_EQ(units, 10);
  // Even for a null field the address is given here, whereas GetFieldDataPointer returns a null
  // pointer.
  EXPECT_EQ(data, record.Data());
  ASSERT_TRUE(source.GetFieldDataInfo(2, nullptr, type, units, isNull, data));
  EXPECT_TRUE(isNull);
  // 70000 - 65536 = 4464, so a caller cannot rely on the units of a longer field.
  EXPECT_EQ(units, uint16_t(70000));  // cut to 16 bits
  EXPECT_FALSE(source.GetFieldDataInfo(3, record.Data(), type, units, isNull, data));
  EXPECT_FALSE(source.GetFieldDataInfo(-1, record.Data(), type, units, isNull, data));

  EXPECT_EQ(source.FieldCount(), 3);
  EXPECT_EQ(source.GetFieldIndexByName("f1"), 1);
  EXPECT_EQ(source.GetFieldIndexByName("nope"), -1);
  EXPECT_FALSE(source.CanReadBlobs());
  // A fields descriptor describes records but has no cursor behind it, hence also no blobs to
  // read.
  EXPECT_EQ(source.GetCursor(), nullptr);
  EXPECT_EQ(source.GetDataOffset(), 0);
  ASSERT_NE(source.GetFieldInterface(1), nullptr);
  EXPECT_EQ(source.GetFieldInterface(1)->GetType(), nxtShortString);
  EXPECT_EQ(source.GetFieldInterface(1)->GetUnits(), 5);
  EXPECT_EQ(source.GetFieldInterface(3), nullptr);
  // Not reference counted; the dictionary that owns the descriptor sets its life.
  EXPECT_EQ(source.AddRef(), -1);
  EXPECT_EQ(source.Release(), -1);
}

// ---------------------------------------------------------- field queries

TEST(FieldsDescriptor, SpecialFieldsAndLayoutCompatibility) {
  auto a = TTableDictionary::Make();
  auto b = TTableDictionary::Make();
  // Matches the other list position by position through compatible types, such as nxtRecRev
  // against nxtWord32, though no two types in the same place are equal.
  AddFields(*a->Fields, {{nxtWord32, 0, 0}, {nxtBlob, 0, 0}, {nxtRecRev, 0, 0},
                         {nxtBlobWideMemo, 0, 0}});
  AddFields(*b->Fields, {{nxtAutoInc, 0, 0}, {nxtBlobMemo, 0, 0}, {nxtWord32, 0, 0},
                         {nxtBlobGraphic, 0, 0}});

  int32_t index = -1;
  EXPECT_FALSE(a->Fields->FindAutoIncField(index));
  EXPECT_TRUE(b->Fields->FindAutoIncField(index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(a->Fields->FindRecRevField(index));
  EXPECT_EQ(index, 2);

  // Starts with a stray entry to show that the list is replaced and not extended.
  std::vector<int32_t> blobs{99};
  // Without a list the call merely answers whether there is a blob field.
  EXPECT_TRUE(a->Fields->CollectBlobFields(nullptr));
  EXPECT_TRUE(a->Fields->CollectBlobFields(&blobs));
  EXPECT_EQ(blobs, (std::vector<int32_t>{1, 3}));

  blobs = {99};
  EXPECT_TRUE(a->Fields->IsLayoutCompatible(*b->Fields, &blobs));
  // One list serves both sides, since compatible layouts have their blobs at the same positions.
  EXPECT_EQ(blobs, (std::vector<int32_t>{1, 3}));

  auto c = TTableDictionary::Make();
  auto d = TTableDictionary::Make();
  EXPECT_FALSE(c->Fields->IsLayoutCompatible(*d->Fields, nullptr));  // no fields
  c->Fields->AddField("A", "", nxtInt32, 0, 0, false);
  d->Fields->AddField("A", "", nxtWord32, 0, 0, false);
  // Equal lengths and offsets are not enough: nxtInt32 and nxtWord32 are not compatible types.
  EXPECT_FALSE(c->Fields->IsLayoutCompatible(*d->Fields, nullptr));
  // One field against four; the counts must agree as well.
  EXPECT_FALSE(c->Fields->IsLayoutCompatible(*a->Fields, nullptr));
  EXPECT_FALSE(c->Fields->CollectBlobFields(&blobs));
  // The list is emptied even when the answer is False, so old entries cannot be taken for a
  // result.
  EXPECT_TRUE(blobs.empty());

  TStringList names;
  names.Add("stale");
  a->Fields->GetFieldNames(names);
  ASSERT_EQ(names.Count(), 4);
  EXPECT_EQ(names[2], "F2");
  // Each name carries its descriptor as object, which saves the caller a second lookup.
  EXPECT_EQ(names.Objects(2), &a->Fields->Field(2));
}

// ------------------------------------------------------------- validation

TEST(FieldsDescriptor, Validation) {
  auto dict = TTableDictionary::Make();
  auto [code, text] = CaughtError([&] { dict->Fields->Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDRECSTRUCT);
  EXPECT_EQ(text, "FieldsDescriptor requires a minimum of one field");

  AddFields(*dict->Fields, {{nxtAutoInc, 0, 0}, {nxtRecRev, 0, 0}, {nxtBlob, 0, 0}});
  EXPECT_NO_THROW(dict->Fields->Validate());
  // Validating the fields also creates the storage that the auto-increment and blob fields need.
  EXPECT_NE(dict->AutoInc, nullptr);
  EXPECT_NE(dict->Blob, nullptr);

  // AddField accepts a second auto-increment field; the limit of one is checked by Validate.
  dict->Fields->AddField("A2", "", nxtAutoInc, 0, 0, false);
  EXPECT_EQ(CaughtError([&] { dict->Fields->Validate(); }).first, nxeDuplicateAutoInc);
  // Takes A2 out again, so the next failure can come only from the second nxtRecRev field.
  dict->Fields->RemoveField(3);
  dict->Fields->AddField("R2", "", nxtRecRev, 0, 0, false);
  EXPECT_EQ(CaughtError([&] { dict->Fields->Validate(); }).first, nxeDuplicateRecRev);
}

// ---------------------------------------------------------------- stream

TEST(FieldsStream, GoldenBytesAndRoundTrip) {
  auto dict = TTableDictionary::Make();
  TnxFieldsDescriptor& fields = *dict->Fields;
  fields.AddField("Id", "Key", nxtInt32, 0, 0, true);
  fields.AddField("Name", "", nxtShortString, 20, 0, false);
  // Ids differ from run to run of the factory, so they are read from the objects and put into the
  // expected bytes.
  const uint32_t fieldsId = fields.ItemID();
  const uint32_t idId = fields.Field(0).ItemID();
  const uint32_t nameId = fields.Field(1).ItemID();

  TBytesBuilder expected;
  // Header with id, block version 2, then the number of fields.
  expected.Item(nxDictionaryTargetCurrent, fieldsId).Int(2).Int(2);
  // Class name, name, description, type name, units, decimals and required flag stand ahead of the
  // field's own block. The units are the normalised 10, not the 0 passed in.
  expected.Str("TnxFieldDescriptor").Str("Id").Str("Key").Str("nxtInt32").Int(10).Int(0).Bool(true);
  expected.Item(nxDictionaryTargetCurrent, idId).Int(3).Int(0).Int(4).Bool(false).Bool(false);
  expected.Int(1).Bool(false).Bool(false);
  expected.Str("TnxFieldDescriptor").Str("Name").Str("").Str("nxtShortString").Int(20).Int(0)
      .Bool(false);
  expected.Item(nxDictionaryTargetCurrent, nameId).Int(3).Int(4).Int(21).Bool(false).Bool(false);
  expected.Int(1).Bool(false).Bool(false);
  // Logical length 4 + 21 = 25, aligned 28, and no record validations.
  expected.Int(25).Int(28).Bool(false);
  const TBytes bytes = WriteBlock(fields, nxDictionaryTargetCurrent);
  EXPECT_EQ(bytes, expected.Bytes);

  auto copy = TTableDictionary::Make();
  // A field that is not in the block, to show that reading replaces the fields instead of adding
  // to them.
  copy->Fields->AddField("Old", "", nxtDouble, 0, 0, false);
  ReadBlock(*copy->Fields, bytes);
  EXPECT_TRUE(copy->Fields->IsEqual(fields));
  // Reading takes over the stored id, which is why writing the copy gives the same bytes again.
  EXPECT_EQ(copy->Fields->ItemID(), fieldsId);
  EXPECT_EQ(copy->Fields->Field(1).Name(), "Name");
  EXPECT_EQ(copy->Fields->Field(1).FieldNumber(), 1);
  EXPECT_EQ(copy->Fields->GetRecordLength(), 32);
  EXPECT_EQ(WriteBlock(*copy->Fields, nxDictionaryTargetCurrent), bytes);

  // There is no older form of this block, so writing for such a target raises instead of producing
  // one.
  EXPECT_EQ(CaughtError([&] { WriteBlock(fields, nxDictionaryTargetCurrentLayout - 1); }).first,
            DBIERR_SERVERVERSION);
}

TEST(FieldsStream, VersionOneBlockHasNoRecordValidations) {
  TBytesBuilder block;
  block.Item(nxDictionaryTargetCurrent).Int(1).Int(1);
  // The type name is in capitals and still found, so names of types are matched without regard to
  // case.
  block.Str("TnxFieldDescriptor").Str("B").Str("").Str("NXTBOOLEAN").Int(0).Int(0).Bool(false);
  block.Item(nxDictionaryTargetCurrent).Int(1).Int(0).Int(1).Bool(false).Bool(true);
  // Logical and aligned length end the block. A reader that expected the validations flag of
  // version 2 here would run past the end.
  block.Int(1).Int(1);
  auto dict = TTableDictionary::Make(1);
  ReadBlock(*dict->Fields, block.Bytes);
  ASSERT_EQ(dict->Fields->GetFieldCount(), 1);
  EXPECT_EQ(dict->Fields->Field(0).FieldType(), nxtBoolean);
  EXPECT_TRUE(dict->Fields->Field(0).Hidden());
  EXPECT_EQ(dict->Fields->GetNullFlagsOffset(), 1);
  // 1 + 4 = 5, rounded up to 8.
  EXPECT_EQ(dict->Fields->GetRecordLength(), 8);
}

// One Int32 field and one ShortString(20): the fields block with the given
// entries for the second field and the given L and A.
TBytes FieldsBlock(const char* secondType, int32_t secondOffset, int32_t secondLength,
                   int32_t logical, int32_t aligned, int32_t blockVersion = 2,
                   int32_t secondUnits = 20) {
  // The parameters change just the entries a case needs, while the first field stays correct, so a
  // refusal can be traced to one value.
  TBytesBuilder b;
  b.Item(nxDictionaryTargetCurrent).Int(blockVersion).Int(2);
  // The stored units are 0 although a written nxtInt32 has 10; this must not hinder reading.
  b.Str("TnxFieldDescriptor").Str("Id").Str("").Str("nxtInt32").Int(0).Int(0).Bool(false);
  b.Item(nxDictionaryTargetCurrent).Int(3).Int(0).Int(4).Bool(false).Bool(false);
  b.Int(1).Bool(false).Bool(false);
  b.Str("TnxFieldDescriptor").Str("Name").Str("").Str(secondType).Int(secondUnits).Int(0)
      .Bool(false);
  b.Item(nxDictionaryTargetCurrent).Int(3).Int(secondOffset).Int(secondLength).Bool(false);
  b.Bool(false).Int(1).Bool(false).Bool(false);
  // The lengths are written as given and are not worked out here, which lets a case contradict its
  // fields.
  b.Int(logical).Int(aligned).Bool(false);
  return b.Bytes;
}

TEST(FieldsStream, LayoutsThatDisagreeWithTheirFieldsAreRefused) {
  struct TCase {
    const char* Name;
    TBytes Bytes;
    TnxErrorCode Code;
    const char* Text;
  };
  // The sound layout is 4 + 21 = 25, aligned 28, and each row breaks it somewhere. Some rows keep
  // the sums consistent, such as 4 - 21 = -17 or 4 + 2000 = 2004, so that only the check against
  // the field's type can object. In RecordPastTheLengthRange the field alone is valid, as
  // INT32_MAX - 1 units plus one byte still fit, but its offset of 4 pushes the record past the
  // range.
  const TCase cases[] = {
      {"LogicalTooLong", FieldsBlock("nxtShortString", 4, 21, 4000, 4000), DBIERR_INVALIDRECSTRUCT,
       "Logical record length is wrong. Expected 25 found 4000."},
      {"LogicalTooShort", FieldsBlock("nxtShortString", 4, 21, 5, 8), DBIERR_INVALIDRECSTRUCT,
       "Logical record length is wrong. Expected 25 found 5."},
      {"AlignedPastThePadding", FieldsBlock("nxtShortString", 4, 21, 25, 32),
       DBIERR_INVALIDRECSTRUCT, "Aligned record length is wrong. Expected 28 found 32."},
      {"AlignedInsideTheFields", FieldsBlock("nxtShortString", 4, 21, 25, 4),
       DBIERR_INVALIDRECSTRUCT, "Aligned record length is wrong. Expected 28 found 4."},
      {"FieldOutsideTheRecord", FieldsBlock("nxtShortString", 400, 21, 25, 28),
       DBIERR_INVALIDRECSTRUCT, "fdOffset is wrong for field 1 (Name). Expected 4 found 400."},
      {"NegativeLength", FieldsBlock("nxtShortString", 4, -21, -17, -17), DBIERR_INVALIDRECSTRUCT,
       "fdLength is wrong for field 1 (Name). Expected 21 found -21."},
      {"LengthNotTheTypes", FieldsBlock("nxtShortString", 4, 2000, 2004, 2004),
       DBIERR_INVALIDRECSTRUCT, "fdLength is wrong for field 1 (Name). Expected 21 found 2000."},
      {"UnitsPastTheLengthRange", FieldsBlock("nxtWideString", 4, 21, 25, 28, 2, INT32_MAX),
       DBIERR_INVALIDRECSTRUCT,
       "fdLength is wrong for field 1 (Name). Expected 2147483647 found 21."},
      {"RecordPastTheLengthRange",
       FieldsBlock("nxtNullString", 4, INT32_MAX, INT32_MAX, INT32_MAX, 2, INT32_MAX - 1),
       nxeMaxRecordSize, "Maximum record size has been exceeded"},
      {"UnknownType", FieldsBlock("nxtText", 4, 21, 25, 28), nxeIncompatibleStream,
       "Incompatible stream"},
      {"UnknownBlockVersion", FieldsBlock("nxtShortString", 4, 21, 25, 28, 3),
       nxeIncompatibleStream, "Incompatible stream"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new dictionary for each case, so nothing left by a failed read can affect the next.
    auto dict = TTableDictionary::Make();
    auto [code, text] = CaughtError([&] { ReadBlock(*dict->Fields, c.Bytes); });
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(text, c.Text);
  }

  // Both placements of the flags read: right after the fields (version 1)
  // and aligned.
  for (const int32_t aligned : {25, 28}) {
    auto dict = TTableDictionary::Make();
    ReadBlock(*dict->Fields, FieldsBlock("nxtShortString", 4, 21, 25, aligned));
    // The stored aligned length decides where the flags are, even though the dictionary was made
    // the same way for both values.
    EXPECT_EQ(dict->Fields->GetNullFlagsOffset(), aligned);
    // 25 + 4 = 29 is rounded up to 32, and 28 + 4 is 32 as it stands.
    EXPECT_EQ(dict->Fields->GetRecordLength(), 32);
  }
}

TEST(FieldsStream, CountsAndClassesFromTheStreamAreChecked) {
  TBytesBuilder huge;
  // The block announces a million fields and then ends. The count must lead to an orderly refusal,
  // not to an attempt to provide for that many.
  huge.Item(nxDictionaryTargetCurrent).Int(2).Int(1000000);
  auto dict = TTableDictionary::Make();
  EXPECT_EQ(CaughtError([&] { ReadBlock(*dict->Fields, huge.Bytes); }).first,
            nxeIncompatibleStream);

  TBytesBuilder unknown;
  // Nothing follows the class name, so the refusal has to come as soon as the name is looked up.
  unknown.Item(nxDictionaryTargetCurrent).Int(2).Int(1).Str("TnxMysteryField");
  auto [code, text] = CaughtError([&] { ReadBlock(*dict->Fields, unknown.Bytes); });
  EXPECT_EQ(code, nxeUnsupportedDescriptor);
  EXPECT_EQ(text, "FieldDescriptor class is not supported: TnxMysteryField");

  TBytes validations = FieldsBlock("nxtShortString", 4, 21, 25, 28);
  // The last byte of the block is the flag for record validations. Setting it makes the reader
  // expect a class name, which is appended below.
  validations.back() = vaTrue;
  TBytesBuilder tail;
  tail.Str("TnxNoSuchValidations");
  validations.insert(validations.end(), tail.Bytes.begin(), tail.Bytes.end());
  std::tie(code, text) = CaughtError([&] { ReadBlock(*dict->Fields, validations); });
  EXPECT_EQ(code, nxeUnsupportedDescriptor);
  // The fields and lengths ahead of it are sound, so the reader gets as far as the validations
  // before it refuses.
  EXPECT_EQ(text, "ValidationsDescriptor class is not supported: TnxNoSuchValidations");
}

}  // namespace
}  // namespace nx::test
