/*
 * Checks how text fields convert into numbers, dates, GUIDs, characters and bytes, and how
 * integers survive a trip through text. Table rows name a value, a target and two expected
 * results, and CheckValueRows runs them against the sources it is handed. The tables are split by
 * what the source's storage changes: kValueRows serves all three sources, kAnsiRows the 8-bit
 * ones, kWideRows the UTF-16 one, while kEdgeRows name their own locale or code page. The other
 * tests compare the tables with the registered mappers, read an overlong text and call the integer
 * reader directly.
 */
#include "nxsrFieldMappersText.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "MappingTestSupport.h"
#include "UnitEnvironment.h"

namespace nx {
namespace {

// The call sits in a namespace-scope initializer so that it happens during static initialization,
// before the test bodies run.
const auto* const kFieldMappersTextEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// The three text sources, US English (dates month first), room for a GUID.
const char* const kSources[] = {"ShortString(40)#1033", "NullString(40)#1033",
                                "WideString(40)#1033"};

// One text with its two outcomes, leaving out the source so that the same row can run against
// several. "300" into Byte, for instance, expects 10002 when checked and 255 under best fit.
struct TValueRow {
  const char* Value;
  // A type in field notation, with size and scale where they decide the result: "123.456" into
  // BCD(5,2) is refused when checked and cut to 123.45 under best fit.
  const char* Target;
  // Expected under dlaFail and also without a descriptor. It is either a value or, for a refused
  // text, 10002. Values may be given as "raw:", the currency's scaled integer, where 0.00015 is
  // 1.5 ten-thousandths and the tie goes to the even 2, or as "hex:", the target's bytes.
  const char* Fail;
  // Expected under dlaBestFit. It equals Fail when the text converts cleanly; otherwise it is the
  // nearest limit, the part that could be read, or a fallback such as day 1 for the Date "abc". A
  // DateTime counts milliseconds with day 1 as 86400000, so 12/31/2025 1:30 PM is 739616 *
  // 86400000 + 48600000 = 63902871000000.
  const char* BestFit;
};

// clang-format off
const TValueRow kValueRows[] = {
    // ---- Boolean
    {"Yes", "Boolean", "True", "True"},
    {"yes", "Boolean", "True", "True"},
    {"TRUE", "Boolean", "True", "True"},
    {"t", "Boolean", "True", "True"},
    {"1", "Boolean", "True", "True"},
    {"No", "Boolean", "False", "False"},
    {"false", "Boolean", "False", "False"},
    {"0", "Boolean", "False", "False"},
    {"2", "Boolean", "10002", "False"},
    {"", "Boolean", "10002", "False"},
    {"Yess", "Boolean", "10002", "False"},
    // ---- integers: checked refuses what the target cannot hold, best fit clamps
    {"255", "Byte", "255", "255"},
    {"300", "Byte", "10002", "255"},
    {"-1", "Byte", "10002", "0"},
    {"12abc", "Byte", "10002", "0"},
    {"300", "Int8", "10002", "127"},
    {"-300", "Int8", "10002", "-128"},
    {"-128", "Int8", "-128", "-128"},
    {"$7F", "Int8", "127", "127"},
    {"$FF", "Int8", "10002", "127"},
    {"-32768", "Int16", "-32768", "-32768"},
    {"40000", "Int16", "10002", "32767"},
    {"65535", "Word16", "65535", "65535"},
    {"70000", "Word16", "10002", "65535"},
    {"-5", "Word16", "10002", "0"},
    {"12abc", "Int32", "10002", "12"},
    {"-12abc", "Int32", "10002", "12"},
    {" 12", "Int32", "12", "12"},
    {"12 ", "Int32", "10002", "12"},
    {"+5", "Int32", "5", "5"},
    {"$1F", "Int32", "31", "31"},
    {"0x1F", "Int32", "31", "31"},
    {"X1f", "Int32", "31", "31"},
    {"$FFFFFFFF", "Int32", "-1", "-1"},
    {"$100000000", "Int32", "10002", "2147483647"},
    {"-2147483648", "Int32", "-2147483648", "-2147483648"},
    {"2147483648", "Int32", "10002", "2147483647"},
    {"-99999999999999999999999", "Int32", "10002", "-2147483648"},
    {"", "Int32", "10002", "0"},
    {"-", "Int32", "10002", "0"},
    {"-9223372036854775808", "Int64", "-9223372036854775808", "-9223372036854775808"},
    {"9223372036854775808", "Int64", "10002", "9223372036854775807"},
    {"$FFFFFFFFFFFFFFFF", "Int64", "-1", "-1"},
    {"-1", "Word32", "10002", "0"},
    {"4294967295", "Word32", "4294967295", "4294967295"},
    {"4294967296", "Word32", "10002", "4294967295"},
    {"$FFFFFFFF", "Word32", "4294967295", "4294967295"},
    {"7", "AutoInc", "7", "7"},
    {"-7", "AutoInc", "10002", "0"},
    {"7", "RecRev", "7", "7"},
    // ---- floats: no locale, rounded once to the target
    {"0.1", "Single", "0.1", "0.1"},
    {"16777217", "Single", "16777216", "16777216"},
    {"1e39", "Single", "10002", "3.40282347e+38"},
    {"-1e39", "Single", "10002", "-3.40282347e+38"},
    {"1e-50", "Single", "10002", "0"},
    {"1,5", "Single", "10002", "1"},
    {"abc", "Single", "10002", "0"},
    {"1.5", "Double", "1.5", "1.5"},
    {" -2.5e-3", "Double", "-0.0025", "-0.0025"},
    {"+.5", "Double", "0.5", "0.5"},
    {"5.", "Double", "5", "5"},
    {"1e309", "Double", "10002", "1.7976931348623157e308"},
    {"9007199254740993", "Double", "9007199254740992", "9007199254740992"},
    {"1.5e", "Double", "10002", "1.5"},
    {"0.1", "Extended", "0.1", "0.1"},
    {"-1.5", "Extended", "-1.5", "-1.5"},
    // ---- currency: exact, ties to even
    {"1.5", "Currency", "1.5", "1.5"},
    {"1,5", "Currency", "10002", "0"},
    {"922337203685477.5807", "Currency", "raw:9223372036854775807", "raw:9223372036854775807"},
    {"922337203685477.5808", "Currency", "10002", "raw:9223372036854775807"},
    {"-922337203685477.5808", "Currency", "10002", "raw:-9223372036854775807"},
    {"1e30", "Currency", "10002", "raw:9223372036854775807"},
    {"0.00005", "Currency", "raw:0", "raw:0"},
    {"0.00015", "Currency", "raw:2", "raw:2"},
    {"0.00025000000000000000000001", "Currency", "raw:3", "raw:3"},
    {"1e3", "Currency", "1000", "1000"},
    {"12.5e-1", "Currency", "1.25", "1.25"},
    // ---- BCD: cut to the scale and precision
    {"123.45", "BCD(5,2)", "123.45", "123.45"},
    {"123.456", "BCD(5,2)", "10002", "123.45"},
    {"-123.459", "BCD(5,2)", "10002", "-123.45"},
    {"1234", "BCD(5,2)", "10002", "999.99"},
    {"abc", "BCD(5,2)", "10002", "0"},
    {"1.00001", "BCD(10,4)", "10002", "1"},
    // ---- dates and times in the source locale
    {"12/31/2025", "Date", "739616", "739616"},
    {"1/1/0001", "Date", "1", "1"},
    {"abc", "Date", "10002", "1"},
    {"1:30:00 PM", "Time", "48600000", "48600000"},
    {"0:00:00.001", "Time", "1", "1"},
    {"abc", "Time", "10002", "0"},
    {"12/31/2025 1:30:00 PM", "DateTime", "63902871000000", "63902871000000"},
    {"abc", "DateTime", "10002", "86400000"},
    // ---- GUIDs: the braced form only
    {"{01234567-89AB-CDEF-0123-456789ABCDEF}", "Guid", "hex:67452301AB89EFCD0123456789ABCDEF",
     "hex:67452301AB89EFCD0123456789ABCDEF"},
    {"01234567-89AB-CDEF-0123-456789ABCDEF", "Guid", "10002", "novalue"},
    // ---- characters
    {"abc", "Char", "a", "a"},
    {"", "Char", "", ""},
    {"", "WideChar", "", ""},
};

// 8-bit sources only: the characters are the bytes.
const TValueRow kAnsiRows[] = {
    {"abc", "ByteArray(3)", "hex:616263", "hex:616263"},
    {"abcd", "ByteArray(3)", "10002", "hex:616263"},
    {"ab", "ByteArray(3)", "hex:6162", "hex:6162"},
    {"abc", "WideChar", "a", "a"},
};

// Wide sources: their UTF-16 bytes; one unit for a wide character.
const TValueRow kWideRows[] = {
    {"ab", "ByteArray(4)", "hex:61006200", "hex:61006200"},
    {"ab", "ByteArray(3)", "10002", "hex:610062"},
    {"a", "WideChar", "a", "a"},
    {"abc", "WideChar", "10002", "a"},
};

// One source each.
const TRow kEdgeRows[] = {
    // a German source field reads dates day first, in its own words
    {"NullString(20)#1031", "31.12.2025", "Date", "739616", "739616"},
    {"NullString(20)#1031", "1.2.2025", "Date", "739283", "739283"},
    {"WideString(20)#1031", "1.2.2025 13:30:00", "DateTime", "63874099800000", "63874099800000"},
    {"NullString(20)#1033", "1/2/2025", "Date", "739253", "739253"},
    // a character target takes the character in its own code page
    {"NullString(20)@1250", "\xA5", "Char@1257", "\xC0", "\xC0"},
    {"NullString(20)@1250", "\xA5", "Char", "\xA5", "\xA5"},
    {"NullString(20)@1251", "\xC0\xC1", "WideChar", "\u0410", "\u0410"},
    {"WideString(20)", "\u0410", "Char@1251", "\xC0", "\xC0"},
    {"WideString(20)", "\u0410", "Char", "?", "?"},
    {"ShortString(20)@932", "\x82\xA0", "WideChar", "\u3042", "\u3042"},
    // a multi-byte text goes through the process code page
    {"NullString(20)@932", "123", "Int32", "123", "123"},
    {"NullString(20)@932", "\x82\xA0", "ByteArray(2)@932", "hex:3F", "hex:3F"},
    {"NullString(20)@932", "\x82\xA0", "ByteArray(2)", "hex:82A0", "hex:82A0"},
    {"WideString(20)", "\uFF11", "Int32", "10002", "0"},
    {"WideString(20)", "-\u00E9", "Char", "-", "-"},
};
// clang-format on

void CheckValueRows(std::span<const TValueRow> rows, std::span<const char* const> sources) {
  const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  const TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
  // Every row meets every source passed in, so a row belongs in a table only if its results hold
  // for all the sources that table is run with.
  for (const char* source : sources)
    for (const TValueRow& v : rows) {
      // Adds the source in front to get the five-column form that kEdgeRows uses directly.
      const TRow row{source, v.Value, v.Target, v.Fail, v.BestFit};
      CheckRowOutcome(row, &fail, row.Fail, "dlaFail");
      // A null descriptor must behave like dlaFail, which is why this call reuses the Fail column
      // instead of having a column of its own.
      CheckRowOutcome(row, nullptr, row.Fail, "no descriptor");
      CheckRowOutcome(row, &bestFit, row.BestFit, "dlaBestFit");
    }
}

// The two slices below depend on the order in kSources: ShortString and NullString first,
// WideString last. Reordering that array would run the byte-level rows against the wrong storage.
TEST(TextMatrix, TheThreeTextSourcesIntoTheirValueTargets) {
  CheckValueRows(kValueRows, kSources);
  CheckValueRows(kAnsiRows, std::span(kSources).first(2));
  // Wide text counts two bytes per unit here: "ab" is 61 00 62 00, so ByteArray(4) takes it whole
  // while ByteArray(3) is refused or, under best fit, cut in the middle of the second unit to 61
  // 00 62.
  CheckValueRows(kWideRows, std::span(kSources).last(1));
}

// These rows carry their own source because the locale or code page is the thing under test.
// 1.2.2025 under 1031 is 1 February, day 739283, whereas 1/2/2025 under 1033 is 2 January, day
// 739253, thirty days earlier.
TEST(TextMatrix, EdgesAndMends) { CheckRows(kEdgeRows); }

// Guards the tables' coverage: a target type that a text mapper is registered for must occur in at
// least one row, so a newly added target needs a row here too.
TEST(TextMatrix, EveryTextSourceMeetsEveryValueTarget) {
  for (const TnxFieldMapperRegistration& row : nxFieldMapperRegistrations()) {
    // The length of the target list picks out the value mappers' rows. Rows of any other length
    // are skipped, so this number has to change together with the list of value targets.
    if (row.Targets.size() != 22) continue;
    for (TnxFieldType target : row.Targets) {
      // Building a field from the notation reduces it to its type, so "BCD(5,2)" and "BCD(10,4)"
      // both count as covering BCD.
      const auto is = [target](const TValueRow& v) {
        return MakeTextField(v.Target)->FieldType() == target;
      };
      // kWideRows need not be searched, since its two targets, ByteArray and WideChar, both occur
      // in kAnsiRows. The match looks at the target alone; the source appears only in the failure
      // message.
      const bool covered = std::any_of(std::begin(kValueRows), std::end(kValueRows), is) ||
                           std::any_of(std::begin(kAnsiRows), std::end(kAnsiRows), is);
      EXPECT_TRUE(covered) << nxFieldTypeName(row.Source) << " -> " << nxFieldTypeName(target);
    }
  }
}

TEST(TextMappers, ALongTextIsReadWhole) {
  // No fixed buffer: a null string far longer than 256 characters, also
  // on its way through the process code page.
  const std::string text = std::string(3000, '0') + "123";
  // The digits that matter come last: 3000 zeros and "123" make 3003 characters, within the
  // declared 4000. A reader that stopped early would see nothing but zeros and yield 0 instead of
  // 123.
  for (const char* source : {"NullString(4000)", "NullString(4000)@932", "WideString(4000)"}) {
    SCOPED_TRACE(source);
    const auto s = MakeTextField(source);
    const auto t = MakeTextField("Int64");
    const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
    const TConversion r = Convert(*s, FieldBytes(*s, text), *t, &fail);
    ASSERT_TRUE(r.HasConverter);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(Load<int64_t>(r.Target), 123);
  }
}

// Integer boundaries written as text by the integer mappers read back.
TEST(TextRoundTrips, IntegerBoundariesThroughTextAndBack) {
  // The values are ends of each type's range, plus a zero for Int8. The longest,
  // -9223372036854775808, has 20 characters and so fits the text fields of size 30.
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"Int8", {"-128", "127", "0"}},
      {"Int16", {"-32768", "32767"}},
      {"Int32", {"-2147483648", "2147483647"}},
      {"Int64", {"-9223372036854775808", "9223372036854775807"}},
      {"Byte", {"0", "255"}},
      {"Word16", {"65535"}},
      {"Word32", {"4294967295"}},
      {"AutoInc", {"4294967295"}},
  };
  // Checked conversion matters here. Under best fit, a boundary misread as slightly too large, say
  // 128 for Int8, would be clamped back to 127 and the mistake would pass unnoticed.
  const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  for (const auto& [type, values] : cases)
    for (const char* text : {"NullString(30)", "ShortString(30)", "WideString(30)"})
      for (const char* value : values) {
        SCOPED_TRACE(std::string(type) + " " + value + " via " + text);
        const auto number = MakeTextField(type);
        const auto string = MakeTextField(text);
        // The binary form of the number is both the input of the first conversion and the
        // reference for the final comparison.
        const TBytes bytes = ValueBytes(number->FieldType(), value);
        const TConversion there = Convert(*number, bytes, *string, &fail);
        ASSERT_TRUE(there.HasConverter);
        // Has to hold before going on, because the text in there.Target becomes the source of the
        // second conversion.
        ASSERT_EQ(there.Code, 0);
        const TConversion back = Convert(*string, there.Target, *number, &fail);
        ASSERT_TRUE(back.HasConverter);
        ASSERT_EQ(back.Code, 0);
        // Compares whole byte images, so sign and width must both come back unchanged.
        EXPECT_EQ(back.Target, bytes);
      }
}

// Calls the reader behind the integer targets without a mapper, which makes its separate verdicts
// on form and range visible.
TEST(TextParsing, IntegerTexts) {
  struct TCase {
    const char* Text;
    // The width decides how hexadecimal digits are taken: $80000000 is INT32_MIN at 32 bits but
    // 2147483648 at 64.
    int Bits;
    // Form and range are judged apart: 99999999999 is well formed yet out of range at 32 bits. The
    // malformed rows expect InRange to be false as well, even "1 2", whose value of 1 would fit.
    bool WellFormed, InRange;
    // What was read, not clamped: 99999999999 stays as it is at 32 bits. After a malformed text it
    // holds the digits read so far, 1 for "1 2", or 0 if there were none, as for "0x".
    int64_t Value;
  };
  const TCase cases[] = {
      {"0", 32, true, true, 0},
      {"  -0x10", 32, true, true, -16},
      {"$80000000", 32, true, true, INT32_MIN},
      {"$80000000", 64, true, true, 0x80000000LL},
      {"x", 32, false, false, 0},
      {"1 2", 32, false, false, 1},
      {"99999999999", 32, true, false, 99999999999LL},
      {"-9223372036854775808", 64, true, true, INT64_MIN},
      {"0x", 32, false, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TnxIntegerText r = nxReadIntegerText(c.Text, c.Bits);
    EXPECT_EQ(r.WellFormed, c.WellFormed);
    EXPECT_EQ(r.InRange, c.InRange);
    // A failed EXPECT_TRUE does not print the two numbers; the trace set above tells which text
    // was being read.
    EXPECT_TRUE(r.Value == c.Value);
  }
}

}  // namespace
}  // namespace nx
