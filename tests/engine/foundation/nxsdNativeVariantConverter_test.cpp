/*
 * Checks the conversion of Variants to the raw bytes of a record field and back, type by type. One
 * write form fills a field of fixed size, the other sizes a byte array to the value; one read form
 * replaces the Variant, the other tries to reuse it and says whether it could. Tables hold the
 * expected bytes and messages, and parameterized tests run the round trips, the write failures and
 * the byte-array form. Text without a code page follows the process default, which some tests
 * change or rely on. The last tests cover the type name tables, range checks and GUID text.
 */
#include "nxsdNativeVariantConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "DateTime.h"
#include "IcuCodePages.h"
#include "nxllException.h"

namespace nx {
namespace {

using TBytes = std::vector<uint8_t>;

// Settings passed to the write forms. The expected messages depend on them, as in '12/31/1899
// 12:00:00 PM'.
const TFormatSettings& Us() { return DefaultFormatSettings(); }

// One field type: a value, the record bytes it is stored as, and the
// value read back from them.
struct TRoundTrip {
  const char* Name;
  uint8_t Type;
  uint16_t CodePage;
  // The meaning depends on the type. For texts Units is the room in characters, and non-zero
  // Decimals is the width to which reading pads with blanks; for nxtFmtBCD they are precision and
  // scale.
  int32_t Units, Decimals;
  // Size of the whole field in bytes, including what surrounds the text: 5 characters need 6 bytes
  // with a terminator or a length byte, and 3 wide characters need 8 with a two-byte terminator.
  size_t Size;
  Variant Value;
  // Covers the complete field, so the zero fill after a short text is part of the expectation.
  TBytes Golden;
  // May differ from Value: narrow text comes back wide, 12.345 in a two-place nxtBCD field comes
  // back as 12.34, and a short byte array comes back with its zero fill.
  Variant ReadBack;
};

Variant Wide(const char16_t* s) { return Variant(std::u16string(s)); }

const double kLeapNoon = 45351.5;  // 2024-02-29 12:00

// Dates are stored as the day number plus 693594: 45351 gives 738945, or 0x0B4681. Times are
// milliseconds, and nxtDateTime is a double of milliseconds over both, so -1.25, which means day
// -1 at 06:00, is stored as 693593.25 * 86400000. In a GUID the first three groups are stored low
// byte first and the last eight bytes in reading order.
const TRoundTrip kRoundTrips[] = {
    {"BooleanTrue", nxtBoolean, 0, 0, 0, 1, Variant(true), {0xFF}, Variant(true)},
    {"BooleanFalse", nxtBoolean, 0, 0, 0, 1, Variant(false), {0x00}, Variant(false)},
    {"Char", nxtChar, 0, 1, 0, 1, Variant("A"), {0x41}, Wide(u"A")},
    {"CharCodePage", nxtChar, 1252, 1, 0, 1, Wide(u"\u00E9"), {0xE9}, Wide(u"\u00E9")},
    {"WideChar", nxtWideChar, 0, 1, 0, 2, Wide(u"\u03A9"), {0xA9, 0x03}, Wide(u"\u03A9")},
    {"Byte", nxtByte, 0, 3, 0, 1, Variant(200), {0xC8}, Variant(200)},
    {"Int8", nxtInt8, 0, 3, 0, 1, Variant(-5), {0xFB}, Variant(-5)},
    {"Word16", nxtWord16, 0, 5, 0, 2, Variant(65535), {0xFF, 0xFF}, Variant(65535)},
    {"Int16", nxtInt16, 0, 5, 0, 2, Variant(-2), {0xFE, 0xFF}, Variant(-2)},
    {"Word32High", nxtWord32, 0, 10, 0, 4, Variant(4000000000.0), {0x00, 0x28, 0x6B, 0xEE},
     Variant(4000000000.0)},
    {"Int32", nxtInt32, 0, 10, 0, 4, Variant(-2), {0xFE, 0xFF, 0xFF, 0xFF}, Variant(-2)},
    {"Int64", nxtInt64, 0, 20, 0, 8, Variant(int64_t{-2}),
     {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Variant(int64_t{-2})},
    {"AutoInc", nxtAutoInc, 0, 10, 0, 4, Variant(7), {0x07, 0, 0, 0}, Variant(7)},
    {"RecRev", nxtRecRev, 0, 10, 0, 4, Variant(1), {0x01, 0, 0, 0}, Variant(1)},
    {"Single", nxtSingle, 0, 0, 0, 4, Variant(1.5), {0x00, 0x00, 0xC0, 0x3F}, Variant(1.5)},
    {"Double", nxtDouble, 0, 0, 0, 8, Variant(1.5), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, Variant(1.5)},
    {"Extended", nxtExtended, 0, 0, 0, 10, Variant(1.5),
     {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}, Variant(1.5)},
    {"ExtendedNegativeSmall", nxtExtended, 0, 0, 0, 10, Variant(-0.25),
     {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFD, 0xBF}, Variant(-0.25)},
    {"Currency", nxtCurrency, 0, 20, 4, 8, Variant(Currency::FromRaw(15000)),
     {0x98, 0x3A, 0, 0, 0, 0, 0, 0}, Variant(Currency::FromRaw(15000))},
    {"Bcd", nxtBCD, 0, 10, 2, 8, Variant(Currency::FromRaw(123450)),
     {0x08, 0xE2, 0x01, 0, 0, 0, 0, 0}, Variant(Currency::FromRaw(123400))},
    {"Date", nxtDate, 0, 0, 0, 4, Variant::FromDateTime(45351), {0x81, 0x46, 0x0B, 0x00},
     Variant::FromDateTime(45351)},
    {"Time", nxtTime, 0, 0, 0, 4, Variant::FromDateTime(43200001.0 / 86400000),
     {0x01, 0x2E, 0x93, 0x02}, Variant::FromDateTime(43200001.0 / 86400000)},
    {"DateTime", nxtDateTime, 0, 0, 0, 8, Variant::FromDateTime(kLeapNoon),
     {0x00, 0x00, 0xC5, 0x07, 0x86, 0x08, 0xCD, 0x42}, Variant::FromDateTime(kLeapNoon)},
    {"DateTimeBeforeDayZero", nxtDateTime, 0, 0, 0, 8, Variant::FromDateTime(-1.25),
     {0x00, 0x80, 0xC9, 0x95, 0x5B, 0x40, 0xCB, 0x42}, Variant::FromDateTime(-1.25)},
    {"NullStringFixedWidth", nxtNullString, 0, 5, 5, 6, Variant("ab"),
     {'a', 'b', 0, 0, 0, 0}, Wide(u"ab   ")},
    {"NullStringTrimmed", nxtNullString, 0, 5, 5, 6, Variant("ab   "),
     {'a', 'b', 0, 0, 0, 0}, Wide(u"ab   ")},
    {"NullStringCodePage", nxtNullString, 1252, 5, 0, 6, Wide(u"\u20ACx"),
     {0x80, 'x', 0, 0, 0, 0}, Wide(u"\u20ACx")},
    {"BlobMemo", nxtBlobMemo, 0, 5, 0, 6, Variant("memo"), {'m', 'e', 'm', 'o', 0, 0},
     Wide(u"memo")},
    {"ShortString", nxtShortString, 0, 5, 0, 6, Variant("abc"), {3, 'a', 'b', 'c', 0, 0},
     Wide(u"abc")},
    {"WideString", nxtWideString, 0, 3, 0, 8, Wide(u"ab"), {'a', 0, 'b', 0, 0, 0, 0, 0},
     Wide(u"ab")},
    {"BlobWideMemo", nxtBlobWideMemo, 0, 3, 0, 8, Variant("ab"), {'a', 0, 'b', 0, 0, 0, 0, 0},
     Wide(u"ab")},
    {"ByteArray", nxtByteArray, 0, 3, 0, 3, Variant::FromBytes("\x01\x02\x03", 3),
     {1, 2, 3}, Variant::FromBytes("\x01\x02\x03", 3)},
    {"ByteArrayShort", nxtByteArray, 0, 4, 0, 4, Variant::FromBytes("\x09", 1), {9, 0, 0, 0},
     Variant::FromBytes("\x09\x00\x00\x00", 4)},
    {"Guid", nxtGuid, 0, 0, 0, 16, Variant("{00112233-4455-6677-8899-AABBCCDDEEFF}"),
     {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
      0xFF},
     Wide(u"{00112233-4455-6677-8899-AABBCCDDEEFF}")},
    {"GuidLowerCase", nxtGuid, 0, 0, 0, 16, Wide(u"{00112233-4455-6677-8899-aabbccddeeff}"),
     {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
      0xFF},
     Wide(u"{00112233-4455-6677-8899-AABBCCDDEEFF}")},
    {"FmtBcd", nxtFmtBCD, 0, 5, 2, 5, Variant("-123.45"), {0x05, 0x82, 0x12, 0x34, 0x50},
     Wide(u"-123.45")},
    {"FmtBcdDropsFraction", nxtFmtBCD, 0, 3, 1, 4, Variant(2.25), {0x03, 0x01, 0x02, 0x20},
     Wide(u"2.2")},
};

// Found by the test framework through the namespace of the struct, so it has to stay beside it.
// Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const TRoundTrip& c, std::ostream* os) { *os << c.Name; }

class NativeRoundTrip : public ::testing::TestWithParam<TRoundTrip> {};

TEST_P(NativeRoundTrip, WritesGoldenBytesAndReadsThemBack) {
  const TRoundTrip& c = GetParam();
  // The filler differs from the zero padding, so a byte the write skips shows up in the
  // comparison.
  TBytes buffer(c.Size, 0xEE);
  nxVariantToNative(Us(), c.Type, c.CodePage, false, c.Size, buffer.data(), c.Value, c.Decimals,
                    c.Units);
  EXPECT_EQ(buffer, c.Golden);
  Variant back;
  nxNativeToVariant(c.Type, c.CodePage, c.Units, c.Decimals, buffer.data(), buffer.size(), back);
  // The variant type is part of the contract, not just the value: 4000000000 does not fit a signed
  // 32-bit integer and must come back as a double.
  EXPECT_EQ(back.VarType(), c.ReadBack.VarType());
  EXPECT_TRUE(VarSameValue(back, c.ReadBack)) << VarToStr(back, Us());
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(AllFieldTypes, NativeRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.Name); });

// Failures of writes: the error class and the exact message.
struct TWriteError {
  const char* Name;
  uint8_t Type;
  uint16_t CodePage;
  int32_t Units, Decimals;
  size_t Size;
  Variant Value;
  // The exact text, including how the value is shown. True appears as -1, and "40000.9" as 40000
  // because the fraction is cut before the range check.
  const char* Message;
};

// Widths in the messages are bytes: three wide characters count 6 against a room of 2 * 2 = 4.
// With an explicit code page the message gives the room but not the source width. In the last row
// -700000 + 693594 = -6406 falls before the first day that can be stored, and the message shows
// that shifted number.
const TWriteError kWriteErrors[] = {
    {"ByteOf300", nxtByte, 0, 3, 0, 1, Variant(300),
     "Value out of range for the target column type: 300"},
    {"ByteOfTrue", nxtByte, 0, 3, 0, 1, Variant(true),
     "Value out of range for the target column type: -1"},
    {"Word32Above", nxtWord32, 0, 10, 0, 4, Variant(int64_t{4294967301}),
     "Value out of range for the target column type: 4294967301"},
    {"Int8Below", nxtInt8, 0, 3, 0, 1, Variant(-129),
     "Value out of range for the target column type: -129"},
    {"Int16Text", nxtInt16, 0, 5, 0, 2, Variant("40000.9"),
     "Value out of range for the target column type: 40000"},
    {"AutoIncNegative", nxtAutoInc, 0, 10, 0, 4, Variant(-1),
     "Value out of range for the target column type: -1"},
    {"RecRevNegative", nxtRecRev, 0, 10, 0, 4, Variant(-5),
     "Value out of range for the target column type: -5"},
    {"Int64HugeDouble", nxtInt64, 0, 20, 0, 8, Variant(1e300),
     "Value out of range for the target column type: 1E300"},
    {"SingleHuge", nxtSingle, 0, 0, 0, 4, Variant(1e300),
     "Value out of range for the target column type: 1E300"},
    {"CharOfTwo", nxtChar, 0, 1, 0, 1, Variant("ab"),
     "Invalid char format (length must be exactly 1)"},
    {"CharEmpty", nxtChar, 1252, 1, 0, 1, Variant(""),
     "Invalid char format (length must be exactly 1)"},
    {"CharOfDouble", nxtChar, 0, 1, 0, 1, Variant(1.5),
     "Invalid char format (length must be exactly 1)"},
    {"CharCodeAbove255", nxtChar, 0, 1, 0, 1, Variant(300),
     "Value out of range for the target column type: 300"},
    {"WideCharOfTwo", nxtWideChar, 0, 1, 0, 2, Wide(u"ab"),
     "Invalid char format (length must be exactly 1)"},
    {"NullStringTooWide", nxtNullString, 0, 3, 0, 4, Variant("abcdef"),
     "Source string data is too wide (6) for the target field (3)"},
    {"NullStringTooWideCodePage", nxtNullString, 1252, 3, 0, 4, Variant("abcdef"),
     "Source string data is too wide for the target field (3)"},
    {"ShortStringTooWide", nxtShortString, 0, 2, 0, 3, Variant("abc"),
     "Source string data is too wide (3) for the target field (2)"},
    {"WideStringTooWide", nxtWideString, 0, 2, 0, 6, Wide(u"abc"),
     "Source string data is too wide (6) for the target field (4)"},
    {"ByteArrayTooWide", nxtByteArray, 0, 3, 0, 3, Variant::FromBytes("abcd", 4),
     "Source string data is too wide (4) for the target field (3)"},
    {"TextIntoByteArray", nxtByteArray, 0, 4, 0, 4, Variant("ab"),
     "Could not convert variant of type (String) into type (Array Byte)"},
    {"WideTextIntoByteArray", nxtByteArray, 0, 4, 0, 4, Wide(u"ab"),
     "Could not convert variant of type (OleStr) into type (Array Byte)"},
    {"IntegerIntoByteArray", nxtByteArray, 0, 4, 0, 4, Variant(5),
     "Could not convert variant of type (Integer) into type (Array Byte)"},
    {"ZeroTimestamp", nxtDateTime, 0, 0, 0, 8, Variant(0),
     "0 (zero) is not a valid timestamp"},
    {"BadGuid", nxtGuid, 0, 0, 0, 16, Variant("{xyz}"), "'{xyz}' is not a valid GUID value"},
    {"GuidWithoutBraces", nxtGuid, 0, 0, 0, 16, Variant("00112233-4455-6677-8899-AABBCCDDEEFF"),
     "'00112233-4455-6677-8899-AABBCCDDEEFF' is not a valid GUID value"},
    {"TextIntoDouble", nxtDouble, 0, 0, 0, 8, Variant("abc"),
     "'abc' is not a valid floating point value"},
    {"DateIntoDouble", nxtDouble, 0, 0, 0, 8, Variant::FromDateTime(1.5),
     "'12/31/1899 12:00:00 PM' is not a valid floating point value"},
    {"BadDateText", nxtDate, 0, 0, 0, 4, Variant("2024-02-29"),
     "'2024-02-29' is not a valid date and time"},
    {"BufferTooSmall", nxtInt32, 0, 10, 0, 2, Variant(1),
     "Field buffer of 2 bytes is too small for type Int32"},
    {"DateBeforeYearOne", nxtDateTime, 0, 0, 0, 8, Variant::FromDateTime(-700000),
     "'-6406.0' is not a valid timestamp"},
};

void PrintTo(const TWriteError& c, std::ostream* os) { *os << c.Name; }

class NativeWriteError : public ::testing::TestWithParam<TWriteError> {};

TEST_P(NativeWriteError, RaisesWithTheSystemsText) {
  const TWriteError& c = GetParam();
  TBytes buffer(c.Size, 0);
  try {
    nxVariantToNative(Us(), c.Type, c.CodePage, false, c.Size, buffer.data(), c.Value, c.Decimals,
                      c.Units);
    FAIL() << "no exception";
  } catch (const EnxBaseException& e) {
    // Handlers are tried in order, so an EnxBaseException is judged by RawMessage() and only other
    // exceptions by Message.
    EXPECT_EQ(e.RawMessage(), c.Message);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, c.Message);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NativeWriteError, ::testing::ValuesIn(kWriteErrors),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(nxsdNativeVariantConverter, TruncationAndClasses) {
  TBytes buf(4, 0);
  nxVariantToNative(Us(), nxtInt32, 0, false, 4, buf.data(), Variant(2.9), 0, 10);
  EXPECT_EQ(buf, (TBytes{2, 0, 0, 0}));  // truncated, not rounded
  nxVariantToNative(Us(), nxtInt32, 0, false, 4, buf.data(), Variant(-2.9), 0, 10);
  EXPECT_EQ(buf, (TBytes{0xFE, 0xFF, 0xFF, 0xFF}));
  // The fraction is cut before the range check, so 255.99 still fits a byte.
  nxVariantToNative(Us(), nxtByte, 0, false, 1, buf.data(), Variant(255.99), 0, 3);
  EXPECT_EQ(buf[0], 255);
  TBytes big(8, 0);
  nxVariantToNative(Us(), nxtInt64, 0, false, 8, big.data(), Variant("9007199254740993"), 0, 20);
  int64_t v;
  std::memcpy(&v, big.data(), 8);
  // This is 2^53 + 1, which a double cannot hold; a detour through one would give a neighbouring
  // number.
  EXPECT_EQ(v, 9007199254740993);  // exact, not through a double
  EXPECT_THROW(nxVariantToNative(Us(), nxtChar, 0, false, 1, buf.data(), Variant("ab"), 0, 1),
               EnxBaseException);
  EXPECT_THROW(nxVariantToNative(Us(), nxtGuid, 0, false, 16, big.data(), Variant("x"), 0, 0),
               EConvertError);
}

TEST(nxsdNativeVariantConverter, BlobAndIntervalFieldsAreNotWritten) {
  // The write returns without raising and without touching the buffer, so whoever needs such a
  // field filled must do it another way.
  for (uint8_t type : {nxtBlob, nxtBlobGraphic, nxtInterval}) {
    TBytes buf(8, 0xEE);
    nxVariantToNative(Us(), type, 0, false, 8, buf.data(), Variant(5), 0, 0);
    // The cast makes the type print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(buf, TBytes(8, 0xEE)) << int(type);
  }
}

TEST(nxsdNativeVariantConverter, StringsTruncateWhenAllowed) {
  TBytes buf(4, 0xEE);
  // The fourth argument allows cutting. Three units of room keep "abc", and the fourth byte stays
  // reserved for the terminator.
  nxVariantToNative(Us(), nxtNullString, 0, true, 4, buf.data(), Variant("abcdef"), 0, 3);
  EXPECT_EQ(buf, (TBytes{'a', 'b', 'c', 0}));
  nxVariantToNative(Us(), nxtNullString, 1252, true, 4, buf.data(), Wide(u"xyzw"), 0, 3);
  EXPECT_EQ(buf, (TBytes{'x', 'y', 'z', 0}));
  TBytes wide(6, 0xEE);
  nxVariantToNative(Us(), nxtWideString, 0, true, 6, wide.data(), Wide(u"abc"), 0, 2);
  EXPECT_EQ(wide, (TBytes{'a', 0, 'b', 0, 0, 0}));
  // The text has three units and the room is two. Cutting there would leave half of the pair, so
  // the cut moves back and only "a" remains.
  nxVariantToNative(Us(), nxtWideString, 0, true, 6, wide.data(), Wide(u"a\U0001F600"), 0, 2);
  EXPECT_EQ(wide, (TBytes{'a', 0, 0, 0, 0, 0}));  // a surrogate pair is not split
  TBytes bytes(2, 0xEE);
  // Byte arrays have no terminator, so both bytes carry data.
  nxVariantToNative(Us(), nxtByteArray, 0, true, 2, bytes.data(), Variant::FromBytes("xyz", 3), 0, 2);
  EXPECT_EQ(bytes, (TBytes{'x', 'y'}));
  // A short string never claims more than its length byte can say.
  TBytes shortStr(300, 0);
  // The field has room for 299 characters, but the length byte stops at 255. The characters then
  // fill bytes 1 to 255, and byte 256 remains zero.
  nxVariantToNative(Us(), nxtShortString, 0, true, 300, shortStr.data(),
                    Variant(std::string(299, 'q')), 0, 299);
  EXPECT_EQ(shortStr[0], 255);
  EXPECT_EQ(shortStr[256], 0);
}

TEST(nxsdNativeVariantConverter, WideTextIntoAnEightBitFieldOfACodePage) {
  if (!IsValidCodePage(932)) GTEST_SKIP() << "code page 932 not available";
  // Each row writes to a field of 4 bytes with room for 3. With an explicit code page cutting
  // works on characters: two double-byte characters are within the room of 3, so nothing is cut,
  // and their 4 bytes raise even with Truncate set. With code page 0 the converted bytes count:
  // "ab" plus a pair is 4 units but becomes the 3 bytes "ab?" and fits. The code page 0 rows
  // expect 1252 to be the default.
  const struct {
    const char* Name;
    uint8_t Type;
    uint16_t CodePage;
    bool Truncate;
    const char16_t* Text;
    TBytes Bytes;         // the field of 4 bytes after
    // Null means the write must succeed, and then Bytes applies.
    const char* Message;  // or what it raises
  } cases[] = {
      {"fills the room", nxtNullString, 1252, false, u"abc", {'a', 'b', 'c', 0}, nullptr},
      {"shorter, the rest zero", nxtNullString, 1252, false, u"a", {'a', 0, 0, 0}, nullptr},
      {"code page characters", nxtNullString, 1252, false, u"\u20AC\u00E9x", {0x80, 0xE9, 'x', 0},
       nullptr},
      {"a pair is one replacement", nxtNullString, 1252, false, u"\U0001F600", {'?', 0, 0, 0},
       nullptr},
      {"short string's length byte", nxtShortString, 1252, false, u"ab", {2, 'a', 'b', 0}, nullptr},
      {"short string full", nxtShortString, 1252, false, u"abc", {3, 'a', 'b', 'c'}, nullptr},
      {"double-byte within the room", nxtNullString, 932, false, u"\u4E2Dx", {0x92, 0x86, 'x', 0},
       nullptr},
      {"double-byte past the room", nxtNullString, 932, false, u"\u4E2D\u4E2D", {},
       "Source string data is too wide for the target field (3)"},
      {"double-byte past the room, cutting allowed", nxtNullString, 932, true, u"\u4E2D\u4E2D",
       {}, "Source string data is too wide for the target field (3)"},
      {"more characters than room, cut", nxtNullString, 1252, true, u"abcdef", {'a', 'b', 'c', 0},
       nullptr},
      {"more characters than room", nxtShortString, 1252, false, u"abcd", {},
       "Source string data is too wide for the target field (3)"},
      {"the default code page", nxtNullString, 0, false, u"\u20ACa", {0x80, 'a', 0, 0}, nullptr},
      {"the default code page, short string", nxtShortString, 0, false, u"\u00E9", {1, 0xE9, 0, 0},
       nullptr},
      {"the default code page past the room", nxtNullString, 0, false, u"abcd", {},
       "Source string data is too wide (4) for the target field (3)"},
      {"the default code page past the room, cut", nxtShortString, 0, true, u"abcd",
       {3, 'a', 'b', 'c'}, nullptr},
      {"more units than room, as many bytes as room", nxtNullString, 0, false, u"ab\U0001F600",
       {'a', 'b', '?', 0}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes buf(4, 0xEE);
    try {
      nxVariantToNative(Us(), c.Type, c.CodePage, c.Truncate, 4, buf.data(), Wide(c.Text), 0, 3);
      // Reached only when nothing was thrown, so a row that expects a message fails here.
      EXPECT_EQ(c.Message, nullptr);
      EXPECT_EQ(buf, c.Bytes);
    } catch (const EnxBaseException& e) {
      // The placeholder stands in for a null Message, so an unexpected exception is reported as a
      // mismatch and no string is built from a null pointer.
      EXPECT_EQ(e.RawMessage(), c.Message ? c.Message : "(none)");
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.Message ? c.Message : "(none)");
    }
  }
}

TEST(nxsdNativeVariantConverter, DoubleByteCodePageCharacters) {
  if (!IsValidCodePage(932)) GTEST_SKIP() << "code page 932 not available";
  TBytes buf(1, 0);
  // One character that needs two bytes cannot be a Char.
  EXPECT_THROW(nxVariantToNative(Us(), nxtChar, 932, false, 1, buf.data(), Wide(u"\u4E2D"), 0, 1),
               EnxBaseException);
  // Two double-byte characters and "x" need 5 bytes, more than the 3 of room.
  TBytes str(4, 0);
  EXPECT_THROW(nxVariantToNative(Us(), nxtNullString, 932, false, 4, str.data(),
                                 Wide(u"\u4E2D\u4E2Dx"), 0, 3),
               Exception);
}

TEST(nxsdNativeVariantConverter, Reading) {
  // One variant serves all the reads, so each must fully replace the value and the type left by
  // the one before.
  Variant v;
  // 0x80000000 is the first value beyond a signed 32-bit integer and comes back as a double;
  // 0x7FFFFFFF below is the last that stays an integer.
  const uint8_t word32[] = {0x00, 0x00, 0x00, 0x80};
  nxNativeToVariant(nxtWord32, 0, 0, 0, word32, 4, v);
  EXPECT_EQ(v.VarType(), varDouble);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 2147483648.0);
  const uint8_t word32Low[] = {0xFF, 0xFF, 0xFF, 0x7F};
  nxNativeToVariant(nxtRecRev, 0, 0, 0, word32Low, 4, v);
  EXPECT_EQ(v.VarType(), varInteger);
  // The top bit of the type is ignored.
  const uint8_t int32[] = {0x05, 0, 0, 0};
  nxNativeToVariant(0x80 | nxtInt32, 0, 0, 0, int32, 4, v);
  EXPECT_EQ(v.AsInteger(), 5);
  // A zero character with a code page has no value.
  const uint8_t zero[] = {0};
  nxNativeToVariant(nxtChar, 1252, 1, 0, zero, 1, v);
  EXPECT_TRUE(v.IsEmpty());
  // Any non-zero byte is True.
  const uint8_t ff[] = {0xFF};
  nxNativeToVariant(nxtBoolean, 0, 0, 0, ff, 1, v);
  EXPECT_TRUE(v.AsBoolean());
  // Texts never run past the field, terminator or not.
  const char unterminated[] = {'a', 'b', 'c'};
  // The text is bounded by the 3 bytes passed as size, not by Units, which is 2 here.
  nxNativeToVariant(nxtNullString, 0, 2, 0, unterminated, 3, v);
  EXPECT_EQ(v.WideRef(), u"abc");
  const TBytes none;
  // The data pointer of an empty vector may be null, so a size of 0 has to give an empty text
  // without reading from it.
  nxNativeToVariant(nxtNullString, 0, 0, 0, none.data(), 0, v);
  EXPECT_EQ(v.WideRef(), u"");
  // The length byte claims 200 characters, but only three bytes follow it; the size of the field
  // wins.
  const uint8_t shortStr[] = {200, 'x', 'y', 'z'};
  nxNativeToVariant(nxtShortString, 0, 3, 0, shortStr, 4, v);
  EXPECT_EQ(v.WideRef(), u"xyz");
  // Texts read one after another into one variant leave its copies as
  // they were.
  const Variant kept = v;
  const char next[] = {'n', 'e', 'x', 't', 0};
  nxNativeToVariant(nxtNullString, 0, 4, 0, next, 5, v);
  EXPECT_EQ(v.WideRef(), u"next");
  EXPECT_EQ(kept.WideRef(), u"xyz");
  const char16_t wideNext[] = {u'w', u'x', 0};
  nxNativeToVariant(nxtWideString, 0, 2, 0, wideNext, sizeof wideNext, v);
  EXPECT_EQ(v.WideRef(), u"wx");
  // A code page that cannot be read fails and leaves no value.
  EXPECT_THROW(nxNativeToVariant(nxtNullString, 12345, 4, 0, next, 5, v), Exception);
  EXPECT_TRUE(v.IsEmpty());
  // Three bytes hold one whole UTF-16 unit and half of another; the odd byte is ignored.
  const uint8_t wideOdd[] = {'a', 0, 'b'};
  nxNativeToVariant(nxtWideString, 0, 1, 0, wideOdd, 3, v);
  EXPECT_EQ(v.WideRef(), u"a");
  // Reading an interval clears the variant instead of keeping the blob or text read before.
  nxNativeToVariant(nxtInterval, 0, 0, 0, int32, 4, v);
  EXPECT_TRUE(v.IsEmpty());
  const uint8_t blob[] = {1, 2};
  nxNativeToVariant(nxtBlob, 0, 0, 0, blob, 2, v);
  // BLOB bytes arrive as an array whose bounds start at 1, so the high bound equals the number of
  // bytes.
  EXPECT_EQ(v.LowBound(), 1);
  EXPECT_EQ(v.HighBound(), 2);
  // Two bytes are too few for a double, and the read raises instead of running past them.
  EXPECT_THROW(nxNativeToVariant(nxtDouble, 0, 0, 0, blob, 2, v), Exception);
}

// An 8-bit text field reads as its code page decodes the bytes before the
// first zero, ASCII or not, whatever the field held before: texts of every
// length up to 40 bytes, all ASCII or with one byte from 0x80 up at each
// place, in single-byte, double-byte and UTF-8 code pages, the default and
// the pseudo code pages that stand for another.
TEST(nxsdNativeVariantConverter, EightBitTextsReadAsTheirCodePageDecodesThem) {
  // The start shifts with the length, up to 6 characters, so the same position sees different
  // letters. The longest slice ends at character 45, well within the text.
  const std::string letters = "The quick brown fox, 0123456789 jumps over the lazy dog!";
  for (const uint16_t codePage :
       {uint16_t(0), uint16_t(1252), uint16_t(1251), uint16_t(437), uint16_t(20127),
        uint16_t(65001), uint16_t(932), uint16_t(949), uint16_t(CP_OEMCP), uint16_t(CP_MACCP),
        uint16_t(CP_THREAD_ACP)}) {
    for (size_t length = 0; length <= 40; ++length) {
      // high == length is the run without a high byte; the other runs place one at each position
      // in turn.
      for (size_t high = 0; high <= length; ++high) {
        std::string text = letters.substr(length % 7, length);
        if (high < length) text[high] = char(0xE9);
        std::u16string expected;
        // The expectation comes from the decoder itself, because 0xE9 means something different in
        // each code page and is not valid UTF-8 in front of a letter or at the end.
        ASSERT_TRUE(MultiByteToWide(codePage != 0 ? codePage : GetDefaultCodePage(), text,
                                    expected));
        // Terminated with more bytes after the zero, and filling the field.
        const std::string terminated = text + std::string(1, '\0') + "\xE9Z";
        // The first size ends the text at its zero; the second stops right before that zero, so
        // the size alone ends it.
        for (const size_t size : {terminated.size(), length}) {
          // Alternates between a number and a text as the earlier content, since reading over a
          // text may take another path than replacing a number.
          Variant value = (length + high) % 2 ? Variant(int32_t(7)) : Variant(u"held before");
          nxNativeToVariant(nxtNullString, codePage, int32_t(length), 0, terminated.data(), size,
                            value);
          ASSERT_EQ(value.VarType(), varOleStr);
          EXPECT_EQ(value.WideRef(), expected)
              << "code page " << codePage << ", length " << length << ", high byte at " << high
              << ", size " << size;
        }
      }
    }
  }
  // The default code page is read anew for each text.
  const uint32_t saved = GetDefaultCodePage();
  // The expectation is decoded anew for each default, so nothing is presumed about how a code page
  // maps the backslash or the tilde.
  const char text[] = "\\a~";
  for (const uint32_t defaultCodePage : {uint32_t(1252), uint32_t(932), uint32_t(65001)}) {
    ASSERT_TRUE(SetDefaultCodePage(defaultCodePage));
    std::u16string expected;
    ASSERT_TRUE(MultiByteToWide(defaultCodePage, "\\a~", expected));
    Variant value;
    nxNativeToVariant(nxtNullString, 0, 3, 0, text, sizeof text, value);
    EXPECT_EQ(value.WideRef(), expected) << defaultCodePage;
  }
  // Puts back the default that the loop changed, as other tests in the process depend on it.
  ASSERT_TRUE(SetDefaultCodePage(saved));
  // Decimals pad an ASCII text with blanks as any other.
  Variant padded;
  // The size of 3 counts the literal's own terminator. Decimals of 5 add three blanks to the two
  // letters.
  nxNativeToVariant(nxtNullString, 1252, 5, 5, "ab", 3, padded);
  EXPECT_EQ(padded.WideRef(), u"ab   ");
}

// Fields up to 64 bytes widen their text as they look for its end, longer
// ones look first: across that edge, with the text ending anywhere (or
// filling the field), a byte from 0x80 up before the end, right after it or
// in the field's last byte, read into a variant whose earlier text a copy
// still holds.
TEST(nxsdNativeVariantConverter, TextsOfFieldsAroundTheOnePassSizeReadAsDecoded) {
  // Includes both neighbours of 64, where the reading method changes, and sizes around 16 and 32.
  for (const size_t size : {size_t(16), size_t(17), size_t(31), size_t(32), size_t(33),
                            size_t(48), size_t(63), size_t(64), size_t(65), size_t(100)}) {
    // size - 1 puts the terminator in the last byte, and size leaves no terminator at all.
    for (const size_t length : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17),
                                size - 1, size}) {
      // The fixed lengths can exceed the smallest field: 17 does not fit into 16 bytes.
      if (length > size) continue;
      // SIZE_MAX stands for no high byte. For length 0, length - 1 wraps around to the same value,
      // and positions past the field are dropped by the check before the byte is set.
      for (const size_t high : {SIZE_MAX, size_t(0), length - 1, length + 1, size - 1}) {
        std::string field(size, '\0');
        for (size_t i = 0; i < size; ++i) field[i] = char('a' + i % 26);
        // Set after the letters, so what follows the terminator is not zero and reading too far
        // would show.
        if (length < size) field[length] = '\0';
        // The position of the terminator is left out, since a high byte there would remove the end
        // of the text.
        if (high < size && high != length) field[high] = char(0xE9);
        // Without a zero, find gives its largest value, and the minimum then takes the whole
        // field.
        const std::string text = field.substr(0, std::min(field.find('\0'), size));
        std::u16string expected;
        ASSERT_TRUE(MultiByteToWide(1252, text, expected));
        Variant value(u"held before");
        // Held across the read: storage may be reused only as long as no copy loses its text.
        const Variant copy = value;
        nxNativeToVariant(nxtNullString, 1252, int32_t(size), 0, field.data(), size, value);
        ASSERT_EQ(value.VarType(), varOleStr);
        EXPECT_EQ(value.WideRef(), expected)
            << "size " << size << ", length " << length << ", high byte at " << high;
        EXPECT_EQ(copy.WideRef(), u"held before");
      }
    }
  }
}

// A parameter's bytes read into the variant that held the value before:
// text up to its terminator or the end of the bytes, UTF-8 and 8-bit code
// pages alike; copies of the earlier value keep it; what the in-place read
// does not take leaves the variant as it was.
TEST(nxsdNativeVariantConverter, ReadingInPlace) {
  struct TCase {
    const char* Name;
    uint8_t Type;
    uint16_t CodePage;
    std::string Bytes;
    // The expected return value. False also promises that the variant has not been changed.
    bool Read;
    Variant Expected;  // when read; else the value stays
  };
  // Texts with a zero inside pass their length explicitly, since a plain literal would end there.
  // The literal before "abcdefghij" is split because the letters a to f would otherwise be read as
  // part of the hex escape. The high bytes sit before and after the first eight bytes, and 17
  // letters make two blocks of eight plus one. Code page 0 is refused here, whereas
  // nxNativeToVariant takes it as the default.
  const std::vector<TCase> cases = {
      {"ASCII in UTF-8", nxtNullString, CP_UTF8, std::string("name0000123\0", 12), true,
       Variant(u"name0000123")},
      {"ASCII without terminator", nxtNullString, CP_UTF8, "abcdefghij", true,
       Variant(u"abcdefghij")},
      {"bytes after the terminator", nxtNullString, CP_UTF8, std::string("ab\0cd", 5), true,
       Variant(u"ab")},
      {"empty text", nxtNullString, CP_UTF8, std::string(1, '\0'), true, Variant(u"")},
      {"UTF-8 beyond ASCII", nxtNullString, CP_UTF8, "x\xC3\xA9\xE2\x82\xACy", true,
       Variant(u"x\u00E9\u20ACy")},
      {"UTF-8 beyond ASCII after eight bytes", nxtNullString, CP_UTF8, "abcdefgh\xC3\xA9", true,
       Variant(u"abcdefgh\u00E9")},
      {"UTF-8 beyond ASCII before eight bytes", nxtNullString, CP_UTF8, "\xC3\xA9" "abcdefghij",
       true, Variant(u"\u00E9abcdefghij")},
      {"ASCII of two blocks and a rest", nxtNullString, CP_UTF8, "abcdefghijklmnopq", true,
       Variant(u"abcdefghijklmnopq")},
      {"code page 1252", nxtNullString, 1252, "a\xE9\x80", true, Variant(u"a\u00E9\u20AC")},
      {"a 32-bit integer", nxtInt32, 0, std::string("\x07\0\0\0", 4), true, Variant(7)},
      {"too few integer bytes", nxtInt32, 0, std::string("\x07\0", 2), false, Variant()},
      {"text without a code page", nxtNullString, 0, "abc", false, Variant()},
      {"a BLOB", nxtBlob, 0, "abc", false, Variant()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The earlier value is once a number and once a text longer than the new ones, so leftovers of
    // a longer text would show.
    for (const Variant& before : {Variant(42), Variant(u"an earlier text, longer than most")}) {
      Variant v = before;
      const Variant copy = v;
      EXPECT_EQ(nxNativeToVariantInPlace(c.Type, c.CodePage, c.Bytes.data(), c.Bytes.size(), v),
                c.Read);
      // A refused read is compared with the earlier value, which proves that it was not half
      // replaced.
      const Variant& expected = c.Read ? c.Expected : before;
      EXPECT_EQ(v.VarType(), expected.VarType());
      if (expected.IsString())
        EXPECT_EQ(v.WideRef(), expected.WideRef());
      else
        EXPECT_EQ(v.AsInt64(), expected.AsInt64());
      EXPECT_EQ(copy.VarType(), before.VarType());
      if (before.IsString()) {
        EXPECT_EQ(copy.WideRef(), before.WideRef());
      }
    }
  }
}

TEST(nxsdNativeVariantConverter, BooleanRoundTrip) {
  // The byte written for True is the byte every reader takes as True.
  uint8_t b = 0xEE;
  // The text "true" is accepted as a Boolean, not just a Boolean variant.
  nxVariantToNative(Us(), nxtBoolean, 0, false, 1, &b, Variant("true"), 0, 0);
  EXPECT_EQ(b, nxBooleanTrueByte);
  Variant v;
  nxNativeToVariant(nxtBoolean, 0, 0, 0, &b, 1, v);
  EXPECT_TRUE(v.AsBoolean());
  TnxDynByteArray bytes;
  // The array form sets the length itself, here from empty to one byte.
  nxVariantToNativeBytes(nxtBoolean, 0, bytes, Variant(true), 0, 0);
  EXPECT_EQ(bytes, (TnxDynByteArray{nxBooleanTrueByte}));
}

TEST(nxsdNativeVariantConverter, LocaleFormUsesTheDefaultLocale) {
  uint8_t buf[8];
  // Takes neither format settings nor a truncation flag, so the dot in "2.5" has to suit the
  // default locale.
  nxVariantToNativeLocale(nxtDouble, 0, 8, buf, Variant("2.5"), 0, 0);
  double d;
  std::memcpy(&d, buf, 8);
  EXPECT_DOUBLE_EQ(d, 2.5);
}

// Unlike the round-trip rows there is no field size: the array takes the length the value needs,
// so Expected also fixes its length.
struct TBytesCase {
  const char* Name;
  uint8_t Type;
  uint16_t CodePage;
  int32_t Units, Decimals;
  Variant Value;
  TBytes Expected;
};

const TBytesCase kBytesCases[] = {
    {"Null", nxtInt32, 0, 10, 0, Variant::Null(), {}},
    {"Byte", nxtByte, 0, 3, 0, Variant(255), {0xFF}},
    {"Int32RoundsLikeTheVariant", nxtInt32, 0, 10, 0, Variant(2.5), {2, 0, 0, 0}},
    {"Double", nxtDouble, 0, 0, 0, Variant(1.5), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
    {"IsoDate", nxtDate, 0, 0, 0, Variant("2024-02-29"), {0x81, 0x46, 0x0B, 0x00}},
    {"IsoTime", nxtTime, 0, 0, 0, Variant(u"12:00:00.001"), {0x01, 0x2E, 0x93, 0x02}},
    {"IsoTimestamp", nxtDateTime, 0, 0, 0, Variant("'2024-02-29 12:00:00'"),
     {0x00, 0x00, 0xC5, 0x07, 0x86, 0x08, 0xCD, 0x42}},
    {"NullString", nxtNullString, 0, 10, 0, Variant("abc"), {'a', 'b', 'c', 0}},
    {"EmptyNullString", nxtNullString, 0, 10, 0, Variant(""), {0}},
    {"EmptyByteArrayNullString", nxtNullString, 0, 10, 0, Variant::FromBytes(TBytes{}), {0}},
    {"NullStringCodePage", nxtNullString, 1252, 10, 0, Wide(u"\u00E9"), {0xE9, 0}},
    {"ShortString", nxtShortString, 0, 10, 0, Variant("abc"), {3, 'a', 'b', 'c'}},
    {"WideString", nxtWideString, 0, 10, 0, Variant("ab"), {'a', 0, 'b', 0, 0, 0}},
    {"ByteArray", nxtByteArray, 0, 2, 0, Variant::FromBytes("\x07\x08", 2), {7, 8}},
    {"ByteArrayOfNoValue", nxtByteArray, 0, 2, 0, Variant(), {}},
    {"Interval", nxtInterval, 0, 0, 0, Variant(1), {}},
    {"Guid", nxtGuid, 0, 0, 0, Variant("{00000001-0002-0003-0405-060708090A0B}"),
     {1, 0, 0, 0, 2, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"FmtBcd", nxtFmtBCD, 0, 5, 2, Variant(1.5), {0x05, 0x02, 0x00, 0x15, 0x00}},
    {"Bcd", nxtBCD, 0, 10, 2, Variant(Currency::FromRaw(5)), {0, 0, 0, 0, 0, 0, 0, 0}},
    {"Currency", nxtCurrency, 0, 10, 2, Variant(1), {0x10, 0x27, 0, 0, 0, 0, 0, 0}},
};

void PrintTo(const TBytesCase& c, std::ostream* os) { *os << c.Name; }

class NativeBytes : public ::testing::TestWithParam<TBytesCase> {};

TEST_P(NativeBytes, NaturalLength) {
  const TBytesCase& c = GetParam();
  // Starts with a byte in the array, so rows that expect an empty result show that old content is
  // removed.
  TnxDynByteArray bytes{0xAA};
  nxVariantToNativeBytesFmt(Us(), c.Type, c.CodePage, bytes, c.Value, c.Decimals, c.Units);
  EXPECT_EQ(bytes, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NativeBytes, ::testing::ValuesIn(kBytesCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(nxsdNativeVariantConverter, BytesFormErrors) {
  TnxDynByteArray bytes;
  // Both returns must have the same type for the lambda's result to be deduced, hence the explicit
  // std::string. The fixed text makes a missing exception show up as a readable mismatch.
  const auto message = [&](uint8_t type, const Variant& value, int32_t units = 0) {
    try {
      nxVariantToNativeBytesFmt(Us(), type, 0, bytes, value, 0, units);
    } catch (const Exception& e) {
      return e.Message;
    }
    return std::string("no exception");
  };
  // A constant default of 300 on a Byte field is an error, not 44.
  EXPECT_EQ(message(nxtByte, Variant(300), 3), "Value out of range for the target column type: 300");
  // The value is reported as the unsigned 4294967295; taken as a signed 32-bit number it would be
  // -1 and pass.
  EXPECT_EQ(message(nxtInt32, Variant::FromLongWord(4294967295u), 10),
            "Value out of range for the target column type: 4294967295");
  EXPECT_EQ(message(nxtAutoInc, Variant(-1), 10), "Value out of range for the target column type: -1");
  // Dates and times report the ISO parser's messages here, not those of the locale's date format.
  EXPECT_EQ(message(nxtDate, Variant("2/29/2024")), "Invalid date format 2/29/2024");
  EXPECT_EQ(message(nxtTime, Variant("noon")), "Invalid time format noon");
  EXPECT_EQ(message(nxtDateTime, Variant(0.0)), "0 (zero) is not a valid timestamp");
  // The limit of 255 comes from the length byte, as no units are given.
  EXPECT_EQ(message(nxtShortString, Variant(std::string(256, 'x'))),
            "Source string data is too wide (256) for the target field (255)");
  // Only a byte array fills a byte-array form: text is not taken as its
  // bytes, whatever its code page.
  EXPECT_EQ(message(nxtByteArray, Variant("x"), 4),
            "Could not convert variant of type (String) into type (Array Byte)");
  EXPECT_EQ(message(nxtByteArray, Wide(u"x"), 4),
            "Could not convert variant of type (OleStr) into type (Array Byte)");
  EXPECT_EQ(message(nxtByteArray, Variant(5), 4),
            "Could not convert variant of type (Integer) into type (Array Byte)");
  // BLOB types leave the caller's array alone, whereas the Interval row above empties it.
  TnxDynByteArray blob{1, 2, 3};
  nxVariantToNativeBytes(nxtBlob, 0, blob, Variant("x"), 0, 0);
  EXPECT_EQ(blob, (TnxDynByteArray{1, 2, 3}));  // left as it was
}

TEST(nxsdNativeVariantConverter, RangeChecksWithoutRaising) {
  // The first argument chooses between raising and returning false. Values sit at a limit or one
  // step beyond it and need a 64-bit parameter, or 4294967295 could not be told from -1.
  EXPECT_TRUE(nxCheckByteRange(false, 255));
  EXPECT_FALSE(nxCheckByteRange(false, 256));
  EXPECT_FALSE(nxCheckWord16Range(false, -1));
  EXPECT_TRUE(nxCheckWord32Range(false, 4294967295));
  EXPECT_FALSE(nxCheckInt8Range(false, 128));
  EXPECT_TRUE(nxCheckInt16Range(false, -32768));
  EXPECT_FALSE(nxCheckInt32Range(false, 2147483648));
  EXPECT_THROW(nxCheckInt32Range(true, -2147483649), Exception);
}

TEST(nxsdNativeVariantConverter, HelpersAndNames) {
  EXPECT_TRUE(nxVarIsNullOrEmpty(Variant()));
  EXPECT_TRUE(nxVarIsNullOrEmpty(Variant::Null()));
  EXPECT_FALSE(nxVarIsNullOrEmpty(Variant(0)));
  EXPECT_EQ(nxVarBytesToString(Variant::FromBytes("ab\0c", 4)), std::string("ab\0c", 4));
  // The length is taken from the high bound, not from the number of elements. Bounds 1 to 3 would
  // give all three bytes, but with a low bound of 0 the high bound is 2 and the last byte is left
  // out.
  EXPECT_EQ(nxVarBytesToString(Variant::FromBytes("abc", 3, 0)), "ab");  // high bound 2
  EXPECT_THROW(nxVarBytesToString(Variant("abc")), EVariantTypeCastError);

  // The name tables are indexed by the numeric type, so inserting or reordering a type without its
  // table entries shifts all later names.
  EXPECT_EQ(nxFieldTypeDisplayNames[nxtWideChar], "Wide Char");
  EXPECT_EQ(nxFieldTypeDisplayNames[nxtFmtBCD], "Formatted BCD");
  EXPECT_EQ(nxFieldTypeSqlNames[nxtBlob].Identifier, "nxtBLOB");
  EXPECT_EQ(nxFieldTypeSqlNames[nxtGuid].Identifier, "nxtGUID");
  EXPECT_EQ(nxFieldTypeSqlNames[nxtNullString].SqlName2, "CHARACTER VARYING");
  EXPECT_EQ(nxFieldTypeSqlNames[nxtDouble].SqlName2, "DOUBLE PRECISION");
  EXPECT_EQ(nxFieldTypeSqlNames[nxtInterval].SqlName1, "");
  EXPECT_EQ(nxLockKindNames[4], "transaction");
  EXPECT_EQ(nxLockKindShortNames[0], "record lock");
  EXPECT_EQ(nxJournalFileExtension, "n$2");

  EXPECT_EQ(nxFieldTypeName(nxtBlobWideMemo), "nxtBlobWideMemo");
  // A number outside the known types gives an empty name instead of reading past the table.
  EXPECT_EQ(nxFieldTypeName(31), "");
  TnxFieldType t = nxtBoolean;
  // Names are matched without regard to case.
  EXPECT_TRUE(nxFieldTypeFromName("NXTINT32", t));
  EXPECT_EQ(t, nxtInt32);
  EXPECT_FALSE(nxFieldTypeFromName("nxtInt33", t));
  // Going from each name back to its number also shows that no two types share a name.
  for (int i = 0; i < nxFieldTypeCount; ++i) {
    ASSERT_TRUE(nxFieldTypeFromName(nxFieldTypeNames[i], t));
    EXPECT_EQ(t, i);
  }
}

// Messages spell five types unlike the dictionary streams; the SQL name
// table's identifiers are those spellings.
TEST(nxsdNativeVariantConverter, TypeNamesOfMessagesAndStreams) {
  const std::pair<TnxFieldType, std::string_view> differing[] = {
      {nxtBlob, "nxtBLOB"},        {nxtBlobMemo, "nxtBLOBMemo"},
      {nxtBlobGraphic, "nxtBLOBGraphic"}, {nxtBlobWideMemo, "nxtBLOBWideMemo"},
      {nxtGuid, "nxtGUID"}};
  // Walks through all types, so a spelling that differs without being listed above fails as well.
  for (int t = 0; t < nxFieldTypeCount; ++t) {
    std::string_view expected = nxFieldTypeName(t);
    for (const auto& [type, name] : differing)
      if (type == t) expected = name;
    EXPECT_EQ(nxFieldTypeMessageName(t), expected) << t;
    EXPECT_EQ(nxFieldTypeSqlNames[t].Identifier, expected) << t;
  }
  EXPECT_EQ(nxFieldTypeName(nxtBlob), "nxtBlob");
  // The count is one past the last type, the first number that must give an empty text.
  EXPECT_EQ(nxFieldTypeMessageName(nxFieldTypeCount), "");
  TnxFieldType parsed{};
  EXPECT_TRUE(nxFieldTypeFromName("nxtBLOB", parsed));  // streams read either spelling
  EXPECT_EQ(parsed, nxtBlob);
}

TEST(nxsdNativeVariantConverter, GuidText) {
  uint8_t g[16];
  // Stops the test on failure, because the next line reads the 16 bytes this call fills.
  ASSERT_TRUE(nxTryTextToGuidBytes("{22C74F57-1E70-4394-A776-76959D001C2E}", g));
  EXPECT_EQ(nxGuidBytesToText(g), "{22C74F57-1E70-4394-A776-76959D001C2E}");
  // Each refused text breaks one rule: G is no hex digit, the plus sign stands where a dash
  // belongs, and the last is empty.
  EXPECT_FALSE(nxTryTextToGuidBytes("{22C74F57-1E70-4394-A776-76959D001C2G}", g));
  EXPECT_FALSE(nxTryTextToGuidBytes("{22C74F57+1E70-4394-A776-76959D001C2E}", g));
  EXPECT_FALSE(nxTryTextToGuidBytes("", g));
}

}  // namespace
}  // namespace nx
