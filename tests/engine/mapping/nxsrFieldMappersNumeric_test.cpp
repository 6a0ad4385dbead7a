/*
 * Tests the numeric field converters in three ways: against a table of listed outcomes, on
 * exactness over many values, and with random bytes. Each table row goes through CheckOutcome four
 * times with different loss settings, and a second test walks the registration table so that a
 * registered numeric pair without a row fails. The exactness tests use TMapping, which looks a
 * converter up once, keeps the mapper instance it may read, and then runs values through it.
 * Currency and BCD values are handled there as int64 counts of ten-thousandths. The randomized
 * tests put their seed in every failure message.
 */
#include "nxsrFieldMappersNumeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "MappingTestSupport.h"
#include "nxsrFieldMapperRules.h"
#include "UnitEnvironment.h"

namespace nx {
namespace {

// The call in the initializer is what matters; nothing here reads the pointer. At namespace scope
// it runs during static initialization, before the tests start.
const auto* const kFieldMappersNumericEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// The conversion matrix. One row per case: the source field and the value
// it holds, the target field, and what the target holds afterwards under
// dlaFail (also dlaNull and no descriptor) and under dlaBestFit: a value,
// "10002" (nothing written) or "none" (no converter). Text targets have
// locale 1033, so the decimal separator is the full stop.
struct TCase {
  // A field type name with an optional size, in the form MakeField and ParseFieldSpec read, such
  // as "Int32" or "BCD(10,2)".
  const char* Source;
  // Text that ValueBytes turns into the bytes of the source field. A "raw:" prefix gives the
  // stored count of a currency directly: raw:-9223372036854775808 is the lowest int64, one count
  // below -922337203685477.5807, and the rows expect it to come out as that latter value.
  const char* Value;
  // The size in brackets decides many outcomes. An Int16 of 1 has no converter to ByteArray(1),
  // because the target is shorter than the source, while too short a text target has a converter
  // that refuses or cuts: -128 into NullString(3).
  const char* Target;
  // Loss of floating-point precision alone is not a refusal: Int32 16777217 into Single gives
  // 16777216 here as well. Nor is a tiny distance from a whole number, so Double 1E-17 into Int32
  // gives 0, while 2.5 is refused.
  const char* Fail;
  // Integer targets round halves to even and clamp at their range: 2.5 gives 2, 3.5 gives 4, and
  // 300 into a Byte gives 255. BCD targets cut instead of rounding, so 123.456 at two decimals
  // gives 123.45, and text is cut at the field's size. A NaN gives the lowest value of an integer,
  // currency or BCD target, but False in a Boolean.
  const char* BestFit;
};

// CheckOutcome compares this marker by its text, before it reads the column as a value. A row
// whose real result is the number 10002 can therefore not be written in the table; choose another
// value.
constexpr const char* kNoFit = "10002";
// Means that the lookup itself finds no converter, so no conversion runs and no code comes back.
// It belongs in both result columns of a row, since the rows that use it depend on the field sizes
// and not on the loss action.
constexpr const char* kNone = "none";

// clang-format off
const TCase kMatrix[] = {
    // ---- Boolean: True is 1 in every number, 255 in a Boolean
    {"Boolean", "255", "Boolean", "True", "True"},
    {"Boolean", "1", "Boolean", "True", "True"},
    {"Boolean", "0", "Boolean", "False", "False"},
    {"Boolean", "255", "Char", "1", "1"},
    {"Boolean", "0", "Char", "0", "0"},
    {"Boolean", "2", "WideChar", "1", "1"},
    {"Boolean", "255", "Byte", "1", "1"},
    {"Boolean", "255", "Word16", "1", "1"},
    {"Boolean", "255", "Word32", "1", "1"},
    {"Boolean", "255", "Int8", "1", "1"},
    {"Boolean", "255", "Int16", "1", "1"},
    {"Boolean", "255", "Int32", "1", "1"},
    {"Boolean", "255", "Int64", "1", "1"},
    {"Boolean", "0", "Int64", "0", "0"},
    {"Boolean", "255", "AutoInc", "1", "1"},
    {"Boolean", "255", "RecRev", "1", "1"},
    {"Boolean", "255", "Single", "1", "1"},
    {"Boolean", "255", "Double", "1", "1"},
    {"Boolean", "255", "Extended", "1", "1"},
    {"Boolean", "0", "Extended", "0", "0"},
    {"Boolean", "255", "Currency", "1", "1"},
    {"Boolean", "255", "BCD(5,4)", "1", "1"},
    {"Boolean", "1", "ByteArray(4)", "hex:FF", "hex:FF"},
    {"Boolean", "0", "ByteArray(1)", "hex:00", "hex:00"},
    {"Boolean", "1", "ByteArray(0)", kNone, kNone},
    {"Boolean", "255", "ShortString(1)", "1", "1"},
    {"Boolean", "255", "NullString(1)", "1", "1"},
    {"Boolean", "0", "WideString(1)", "0", "0"},
    {"Boolean", "255", "NullString(0)", kNoFit, ""},

    // ---- Int8: -128 .. 127
    {"Int8", "-128", "Int8", "-128", "-128"},
    {"Int8", "-128", "Int16", "-128", "-128"},
    {"Int8", "-128", "Int32", "-128", "-128"},
    {"Int8", "-128", "Int64", "-128", "-128"},
    {"Int8", "127", "Byte", "127", "127"},
    {"Int8", "-1", "Byte", kNoFit, "0"},
    {"Int8", "-5", "Word16", kNoFit, "0"},
    {"Int8", "-128", "Word32", kNoFit, "0"},
    {"Int8", "100", "Word32", "100", "100"},
    {"Int8", "-128", "AutoInc", kNoFit, "0"},
    {"Int8", "-1", "RecRev", kNoFit, "0"},
    {"Int8", "-128", "Single", "-128", "-128"},
    {"Int8", "-128", "Double", "-128", "-128"},
    {"Int8", "-128", "Extended", "-128", "-128"},
    {"Int8", "-128", "Currency", "-128", "-128"},
    {"Int8", "1", "Boolean", "True", "True"},
    {"Int8", "0", "Boolean", "False", "False"},
    {"Int8", "-1", "Boolean", kNoFit, "True"},
    {"Int8", "-5", "Char", kNoFit, "-"},
    {"Int8", "7", "Char", "7", "7"},
    {"Int8", "9", "WideChar", "9", "9"},
    {"Int8", "10", "WideChar", kNoFit, "1"},
    {"Int8", "-128", "ByteArray(1)", "hex:80", "hex:80"},
    {"Int8", "5", "ByteArray(0)", kNone, kNone},
    {"Int8", "-128", "NullString(3)", kNoFit, "-12"},
    {"Int8", "-128", "NullString(4)", "-128", "-128"},
    {"Int8", "-128", "ShortString(4)", "-128", "-128"},
    {"Int8", "-128", "WideString(3)", kNoFit, "-12"},
    {"Int8", "-128", "BCD(5,2)", "-128", "-128"},
    {"Int8", "-128", "BCD(4,2)", kNoFit, "-99.99"},
    {"Int8", "12", "BCD(4,2)", "12", "12"},

    // ---- Int16: -32768 .. 32767
    {"Int16", "-200", "Byte", kNoFit, "0"},
    {"Int16", "255", "Byte", "255", "255"},
    {"Int16", "256", "Byte", kNoFit, "255"},
    {"Int16", "-32768", "Int8", kNoFit, "-128"},
    {"Int16", "-129", "Int8", kNoFit, "-128"},
    {"Int16", "127", "Int8", "127", "127"},
    {"Int16", "32767", "Int8", kNoFit, "127"},
    {"Int16", "-32768", "Int16", "-32768", "-32768"},
    {"Int16", "-32768", "Int32", "-32768", "-32768"},
    {"Int16", "32767", "Int64", "32767", "32767"},
    {"Int16", "65", "Word16", "65", "65"},
    {"Int16", "-1", "Word16", kNoFit, "0"},
    {"Int16", "32767", "Word32", "32767", "32767"},
    {"Int16", "-32768", "AutoInc", kNoFit, "0"},
    {"Int16", "-32768", "RecRev", kNoFit, "0"},
    {"Int16", "-32768", "Single", "-32768", "-32768"},
    {"Int16", "-32768", "Double", "-32768", "-32768"},
    {"Int16", "-32768", "Extended", "-32768", "-32768"},
    {"Int16", "-32768", "Currency", "-32768", "-32768"},
    {"Int16", "2", "Boolean", kNoFit, "True"},
    {"Int16", "3", "Char", "3", "3"},
    {"Int16", "-3", "WideChar", kNoFit, "-"},
    {"Int16", "-32768", "ByteArray(2)", "hex:0080", "hex:0080"},
    {"Int16", "1", "ByteArray(1)", kNone, kNone},
    {"Int16", "-32768", "NullString(6)", "-32768", "-32768"},
    {"Int16", "-32768", "NullString(4)", kNoFit, "-327"},
    {"Int16", "-32768", "WideString(6)", "-32768", "-32768"},
    {"Int16", "-32768", "WideString(5)", kNoFit, "-3276"},
    {"Int16", "7", "WideString(2)", "7", "7"},
    {"Int16", "-32768", "ShortString(5)", kNoFit, "-3276"},
    {"Int16", "99", "BCD(5,2)", "99", "99"},
    {"Int16", "1234", "BCD(5,2)", kNoFit, "999.99"},
    {"Int16", "-32768", "BCD(9,4)", "-32768", "-32768"},

    // ---- Int32: -2147483648 .. 2147483647
    {"Int32", "2147483647", "Int32", "2147483647", "2147483647"},
    {"Int32", "-2147483648", "Int64", "-2147483648", "-2147483648"},
    {"Int32", "70000", "Word16", kNoFit, "65535"},
    {"Int32", "-2147483648", "Int16", kNoFit, "-32768"},
    {"Int32", "32768", "Int16", kNoFit, "32767"},
    {"Int32", "-1", "Word32", kNoFit, "0"},
    {"Int32", "2147483647", "Word32", "2147483647", "2147483647"},
    {"Int32", "-7", "AutoInc", kNoFit, "0"},
    {"Int32", "7", "RecRev", "7", "7"},
    {"Int32", "-129", "Int8", kNoFit, "-128"},
    {"Int32", "300", "Byte", kNoFit, "255"},
    {"Int32", "16777217", "Single", "16777216", "16777216"},
    {"Int32", "-2147483648", "Double", "-2147483648", "-2147483648"},
    {"Int32", "2147483647", "Extended", "2147483647", "2147483647"},
    {"Int32", "-2147483648", "Currency", "-2147483648", "-2147483648"},
    {"Int32", "1", "Boolean", "True", "True"},
    {"Int32", "7", "Char", "7", "7"},
    {"Int32", "-7", "Char", kNoFit, "-"},
    {"Int32", "123", "WideChar", kNoFit, "1"},
    {"Int32", "67305985", "ByteArray(3)", kNone, kNone},
    {"Int32", "67305985", "ByteArray(4)", "hex:01020304", "hex:01020304"},
    {"Int32", "-2147483648", "ShortString(11)", "-2147483648", "-2147483648"},
    {"Int32", "-2147483648", "ShortString(10)", kNoFit, "-214748364"},
    {"Int32", "12", "NullString(20)", "12", "12"},
    {"Int32", "-2147483648", "WideString(11)", "-2147483648", "-2147483648"},
    {"Int32", "123", "BCD(5,2)", "123", "123"},
    {"Int32", "1234", "BCD(5,2)", kNoFit, "999.99"},
    {"Int32", "-1234", "BCD(5,2)", kNoFit, "-999.99"},
    {"Int32", "5", "BCD(12,2)", "5", "5"},
    {"Int32", "-2147483648", "BCD(14,4)", "-2147483648", "-2147483648"},

    // ---- Int64: -2^63 .. 2^63 - 1
    {"Int64", "-9223372036854775808", "Int64", "-9223372036854775808", "-9223372036854775808"},
    {"Int64", "4294967296", "Boolean", kNoFit, "True"},
    {"Int64", "4294967296", "WideChar", kNoFit, "4"},
    {"Int64", "4294967296", "Word32", kNoFit, "4294967295"},
    {"Int64", "-1", "Word32", kNoFit, "0"},
    {"Int64", "4294967295", "AutoInc", "4294967295", "4294967295"},
    {"Int64", "4294967296", "RecRev", kNoFit, "4294967295"},
    {"Int64", "2147483648", "Int32", kNoFit, "2147483647"},
    {"Int64", "-9223372036854775808", "Int32", kNoFit, "-2147483648"},
    {"Int64", "-32769", "Int16", kNoFit, "-32768"},
    {"Int64", "128", "Int8", kNoFit, "127"},
    {"Int64", "-1", "Byte", kNoFit, "0"},
    {"Int64", "65536", "Word16", kNoFit, "65535"},
    {"Int64", "1000000000000000", "Currency", kNoFit, "922337203685477"},
    {"Int64", "922337203685477", "Currency", "922337203685477", "922337203685477"},
    {"Int64", "-922337203685478", "Currency", kNoFit, "-922337203685477"},
    {"Int64", "9007199254740993", "Double", "9007199254740992", "9007199254740992"},
    {"Int64", "9223372036854775807", "Extended", "9223372036854775807", "9223372036854775807"},
    {"Int64", "-9223372036854775808", "Single", "-9223372036854775808", "-9223372036854775808"},
    {"Int64", "16777217", "Single", "16777216", "16777216"},
    {"Int64", "-9223372036854775808", "NullString(20)", "-9223372036854775808", "-9223372036854775808"},
    {"Int64", "5", "NullString(19)", "5", "5"},
    {"Int64", "-9223372036854775808", "NullString(19)", kNoFit, "-922337203685477580"},
    {"Int64", "-9223372036854775808", "ByteArray(8)", "hex:0000000000000080", "hex:0000000000000080"},
    {"Int64", "1", "ByteArray(7)", kNone, kNone},
    {"Int64", "5", "Char", "5", "5"},
    {"Int64", "-1", "ShortString(1)", kNoFit, "-"},
    {"Int64", "42", "WideString(2)", "42", "42"},
    {"Int64", "9223372036854775807", "BCD(20,4)", kNoFit, "922337203685477.5807"},
    {"Int64", "123456789012", "BCD(16,4)", "123456789012", "123456789012"},
    {"Int64", "-1234567890123", "BCD(14,2)", kNoFit, "-999999999999.99"},

    // ---- Byte: 0 .. 255
    {"Byte", "255", "Int8", kNoFit, "127"},
    {"Byte", "255", "Byte", "255", "255"},
    {"Byte", "255", "Int16", "255", "255"},
    {"Byte", "255", "Int32", "255", "255"},
    {"Byte", "255", "Int64", "255", "255"},
    {"Byte", "255", "Word16", "255", "255"},
    {"Byte", "255", "Word32", "255", "255"},
    {"Byte", "255", "AutoInc", "255", "255"},
    {"Byte", "255", "RecRev", "255", "255"},
    {"Byte", "255", "Single", "255", "255"},
    {"Byte", "255", "Double", "255", "255"},
    {"Byte", "255", "Extended", "255", "255"},
    {"Byte", "255", "Currency", "255", "255"},
    {"Byte", "255", "Boolean", kNoFit, "True"},
    {"Byte", "9", "Char", "9", "9"},
    {"Byte", "200", "WideChar", kNoFit, "2"},
    {"Byte", "255", "ByteArray(1)", "hex:FF", "hex:FF"},
    {"Byte", "255", "NullString(3)", "255", "255"},
    {"Byte", "255", "NullString(2)", kNoFit, "25"},
    {"Byte", "255", "ShortString(3)", "255", "255"},
    {"Byte", "255", "WideString(2)", kNoFit, "25"},
    {"Byte", "255", "BCD(5,2)", "255", "255"},
    {"Byte", "255", "BCD(4,2)", kNoFit, "99.99"},

    // ---- Word16: 0 .. 65535
    {"Word16", "65535", "Int16", kNoFit, "32767"},
    {"Word16", "65535", "Int32", "65535", "65535"},
    {"Word16", "256", "Byte", kNoFit, "255"},
    {"Word16", "65535", "Int8", kNoFit, "127"},
    {"Word16", "65535", "Word16", "65535", "65535"},
    {"Word16", "65535", "Word32", "65535", "65535"},
    {"Word16", "65535", "Int64", "65535", "65535"},
    {"Word16", "65535", "AutoInc", "65535", "65535"},
    {"Word16", "65535", "RecRev", "65535", "65535"},
    {"Word16", "65535", "Single", "65535", "65535"},
    {"Word16", "65535", "Double", "65535", "65535"},
    {"Word16", "65535", "Extended", "65535", "65535"},
    {"Word16", "65535", "Currency", "65535", "65535"},
    {"Word16", "1", "Boolean", "True", "True"},
    {"Word16", "0", "Char", "0", "0"},
    {"Word16", "65535", "WideChar", kNoFit, "6"},
    {"Word16", "65535", "ByteArray(2)", "hex:FFFF", "hex:FFFF"},
    {"Word16", "65535", "WideString(5)", "65535", "65535"},
    {"Word16", "65535", "ShortString(4)", kNoFit, "6553"},
    {"Word16", "65535", "NullString(5)", "65535", "65535"},
    {"Word16", "65535", "BCD(7,2)", "65535", "65535"},
    {"Word16", "65535", "BCD(6,2)", kNoFit, "9999.99"},

    // ---- Word32, AutoInc, RecRev: 0 .. 4294967295
    {"Word32", "4294967295", "Int32", kNoFit, "2147483647"},
    {"Word32", "2147483648", "Int32", kNoFit, "2147483647"},
    {"Word32", "4294967295", "Int64", "4294967295", "4294967295"},
    {"Word32", "4294967295", "Word16", kNoFit, "65535"},
    {"Word32", "70000", "Int16", kNoFit, "32767"},
    {"Word32", "300", "Int8", kNoFit, "127"},
    {"Word32", "300", "Byte", kNoFit, "255"},
    {"Word32", "4294967295", "Word32", "4294967295", "4294967295"},
    {"Word32", "4294967295", "AutoInc", "4294967295", "4294967295"},
    {"Word32", "4294967295", "RecRev", "4294967295", "4294967295"},
    {"Word32", "4294967295", "Single", "4294967296", "4294967296"},
    {"Word32", "4294967295", "Double", "4294967295", "4294967295"},
    {"Word32", "4294967295", "Extended", "4294967295", "4294967295"},
    {"Word32", "4294967295", "Currency", "4294967295", "4294967295"},
    {"Word32", "2", "Boolean", kNoFit, "True"},
    {"Word32", "8", "Char", "8", "8"},
    {"Word32", "4294967295", "WideChar", kNoFit, "4"},
    {"Word32", "4294967295", "ByteArray(4)", "hex:FFFFFFFF", "hex:FFFFFFFF"},
    {"Word32", "4294967295", "NullString(10)", "4294967295", "4294967295"},
    {"Word32", "4294967295", "NullString(9)", kNoFit, "429496729"},
    {"Word32", "4294967295", "ShortString(10)", "4294967295", "4294967295"},
    {"Word32", "4294967295", "WideString(10)", "4294967295", "4294967295"},
    {"Word32", "4294967295", "BCD(12,2)", "4294967295", "4294967295"},
    {"Word32", "4294967295", "BCD(11,2)", kNoFit, "999999999.99"},
    {"AutoInc", "1", "Boolean", "True", "True"},
    {"AutoInc", "3", "Char", "3", "3"},
    {"AutoInc", "30", "WideChar", kNoFit, "3"},
    {"AutoInc", "256", "Byte", kNoFit, "255"},
    {"AutoInc", "65536", "Word16", kNoFit, "65535"},
    {"AutoInc", "4294967295", "Word32", "4294967295", "4294967295"},
    {"AutoInc", "128", "Int8", kNoFit, "127"},
    {"AutoInc", "32768", "Int16", kNoFit, "32767"},
    {"AutoInc", "4294967295", "Int32", kNoFit, "2147483647"},
    {"AutoInc", "4294967295", "Int64", "4294967295", "4294967295"},
    {"AutoInc", "4294967295", "AutoInc", "4294967295", "4294967295"},
    {"AutoInc", "16777217", "Single", "16777216", "16777216"},
    {"AutoInc", "4294967295", "Double", "4294967295", "4294967295"},
    {"AutoInc", "4294967295", "Extended", "4294967295", "4294967295"},
    {"AutoInc", "4294967295", "Currency", "4294967295", "4294967295"},
    {"AutoInc", "1", "ByteArray(4)", "hex:01000000", "hex:01000000"},
    {"AutoInc", "4294967295", "ShortString(10)", "4294967295", "4294967295"},
    {"AutoInc", "12", "NullString(2)", "12", "12"},
    {"AutoInc", "7", "WideString(20)", "7", "7"},
    {"AutoInc", "7", "RecRev", "7", "7"},
    {"AutoInc", "4294967295", "BCD(12,2)", "4294967295", "4294967295"},
    {"RecRev", "1", "Boolean", "True", "True"},
    {"RecRev", "0", "Char", "0", "0"},
    {"RecRev", "5", "WideChar", "5", "5"},
    {"RecRev", "255", "Byte", "255", "255"},
    {"RecRev", "4294967295", "Word16", kNoFit, "65535"},
    {"RecRev", "4294967295", "Word32", "4294967295", "4294967295"},
    {"RecRev", "200", "Int8", kNoFit, "127"},
    {"RecRev", "40000", "Int16", kNoFit, "32767"},
    {"RecRev", "2147483648", "Int32", kNoFit, "2147483647"},
    {"RecRev", "4294967295", "Int64", "4294967295", "4294967295"},
    {"RecRev", "4294967295", "AutoInc", "4294967295", "4294967295"},
    {"RecRev", "4294967295", "Single", "4294967296", "4294967296"},
    {"RecRev", "4294967295", "Double", "4294967295", "4294967295"},
    {"RecRev", "4294967295", "Extended", "4294967295", "4294967295"},
    {"RecRev", "4294967295", "Currency", "4294967295", "4294967295"},
    {"RecRev", "1", "ByteArray(3)", kNone, kNone},
    {"RecRev", "4294967295", "ShortString(9)", kNoFit, "429496729"},
    {"RecRev", "4294967295", "NullString(10)", "4294967295", "4294967295"},
    {"RecRev", "4294967295", "WideString(9)", kNoFit, "429496729"},
    {"RecRev", "4294967295", "RecRev", "4294967295", "4294967295"},
    {"RecRev", "12", "BCD(10,0)", "12", "12"},

    // ---- Single
    {"Single", "2.5", "Int32", kNoFit, "2"},
    {"Single", "3.5", "Int32", kNoFit, "4"},
    {"Single", "-2.5", "Int32", kNoFit, "-2"},
    {"Single", "7", "Int32", "7", "7"},
    {"Single", "1E10", "Int32", kNoFit, "2147483647"},
    {"Single", "-2147483648", "Int32", "-2147483648", "-2147483648"},
    {"Single", "2147483648", "Int32", kNoFit, "2147483647"},
    {"Single", "nan", "Int32", kNoFit, "-2147483648"},
    {"Single", "inf", "Int8", kNoFit, "127"},
    {"Single", "-inf", "Word16", kNoFit, "0"},
    {"Single", "254.5", "Byte", kNoFit, "254"},
    {"Single", "255.5", "Byte", kNoFit, "255"},
    {"Single", "-0.6", "Byte", kNoFit, "0"},
    {"Single", "-32768.5", "Int16", kNoFit, "-32768"},
    {"Single", "65535", "Word32", "65535", "65535"},
    {"Single", "16777216", "Int64", "16777216", "16777216"},
    {"Single", "100", "AutoInc", "100", "100"},
    {"Single", "-1", "RecRev", kNoFit, "0"},
    {"Single", "-0.00001", "Boolean", "False", "False"},
    {"Single", "1.00005", "Boolean", "True", "True"},
    {"Single", "0.5", "Boolean", kNoFit, "True"},
    {"Single", "nan", "Boolean", kNoFit, "False"},
    {"Single", "-1.5", "Single", "-1.5", "-1.5"},
    {"Single", "0.1", "Double", "0.100000001490116119384765625", "0.100000001490116119384765625"},
    {"Single", "0.1", "Extended", "0.100000001490116119384765625", "0.100000001490116119384765625"},
    {"Single", "0.7", "Currency", "0.7", "0.7"},
    {"Single", "1E-5", "Currency", kNoFit, "0"},
    {"Single", "3.4E38", "Currency", kNoFit, "922337203685477.5807"},
    {"Single", "0.7", "BCD(10,2)", "0.7", "0.7"},
    {"Single", "0.1", "NullString(20)", "0.100000001490116", "0.100000001490116"},
    {"Single", "-0.5", "NullString(3)", kNoFit, "-0."},
    {"Single", "-0.5", "NullString(4)", "-0.5", "-0.5"},
    {"Single", "2.5", "ShortString(3)", "2.5", "2.5"},
    {"Single", "-2.5", "WideString(3)", kNoFit, "-2."},
    {"Single", "3", "WideChar", "3", "3"},
    {"Single", "3.5", "Char", kNoFit, "3"},
    {"Single", "1.5", "ByteArray(4)", "hex:0000C03F", "hex:0000C03F"},
    {"Single", "1.5", "ByteArray(3)", kNone, kNone},

    // ---- Double
    {"Double", "2.5", "Int32", kNoFit, "2"},
    {"Double", "3.5", "Int32", kNoFit, "4"},
    {"Double", "-2.5", "Int32", kNoFit, "-2"},
    {"Double", "7.0", "Int32", "7", "7"},
    {"Double", "1E10", "Int32", kNoFit, "2147483647"},
    {"Double", "-1E10", "Int32", kNoFit, "-2147483648"},
    {"Double", "2147483647.4", "Int32", kNoFit, "2147483647"},
    {"Double", "32767.6", "Int16", kNoFit, "32767"},
    {"Double", "-32768.6", "Int16", kNoFit, "-32768"},
    {"Double", "254.5", "Byte", kNoFit, "254"},
    {"Double", "-0.5", "Int8", kNoFit, "0"},
    {"Double", "1E-17", "Int32", "0", "0"},
    {"Double", "9223372036854775807", "Int64", kNoFit, "9223372036854775807"},
    {"Double", "-9223372036854775808", "Int64", "-9223372036854775808", "-9223372036854775808"},
    {"Double", "4294967294.5", "Word32", kNoFit, "4294967294"},
    {"Double", "4294967295.5", "Word32", kNoFit, "4294967295"},
    {"Double", "65535.5", "Word16", kNoFit, "65535"},
    {"Double", "-1", "AutoInc", kNoFit, "0"},
    {"Double", "5", "RecRev", "5", "5"},
    {"Double", "1.0000000000001", "Boolean", "True", "True"},
    {"Double", "2.0", "Boolean", kNoFit, "True"},
    {"Double", "1E-13", "Boolean", "False", "False"},
    {"Double", "inf", "Boolean", kNoFit, "True"},
    {"Double", "-1E39", "Single", kNoFit, "-3.40282347E38"},
    {"Double", "1E39", "Single", kNoFit, "3.40282347E38"},
    {"Double", "1E-46", "Single", kNoFit, "0"},
    {"Double", "-1E-46", "Single", kNoFit, "-0"},
    {"Double", "1.401298464324817E-45", "Single", "1.4E-45", "1.4E-45"},
    {"Double", "0.1", "Single", "0.1", "0.1"},
    {"Double", "-inf", "Single", "-inf", "-inf"},
    {"Double", "-1.5", "Double", "-1.5", "-1.5"},
    {"Double", "1.5", "Extended", "1.5", "1.5"},
    {"Double", "12.34", "Currency", "12.34", "12.34"},
    {"Double", "0.5", "Currency", "0.5", "0.5"},
    {"Double", "0.1", "Currency", "0.1", "0.1"},
    {"Double", "1E-5", "Currency", kNoFit, "0"},
    {"Double", "922337203685477.5807", "Currency", kNoFit, "922337203685477.5807"},
    {"Double", "-1E300", "Currency", kNoFit, "-922337203685477.5807"},
    {"Double", "nan", "Currency", kNoFit, "-922337203685477.5807"},
    {"Double", "inf", "Currency", kNoFit, "922337203685477.5807"},
    {"Double", "123.456", "BCD(10,2)", kNoFit, "123.45"},
    {"Double", "1.15", "BCD(10,2)", "1.15", "1.15"},
    {"Double", "1.005", "BCD(10,2)", kNoFit, "1"},
    {"Double", "-1.005", "BCD(10,2)", kNoFit, "-1"},
    {"Double", "1234", "BCD(5,2)", kNoFit, "999.99"},
    {"Double", "-1234.5", "BCD(5,2)", kNoFit, "-999.99"},
    {"Double", "1E300", "BCD(10,2)", kNoFit, "99999999.99"},
    {"Double", "-inf", "BCD(10,2)", kNoFit, "-99999999.99"},
    {"Double", "nan", "BCD(10,2)", kNoFit, "-99999999.99"},
    {"Double", "0.30000000000000004", "BCD(10,2)", kNoFit, "0.3"},
    {"Double", "1E-100", "BCD(10,2)", kNoFit, "0"},
    {"Double", "1E20", "BCD(20,4)", kNoFit, "922337203685477.5807"},
    {"Double", "1E15", "BCD(20,4)", kNoFit, "922337203685477.5807"},
    {"Double", "12.5", "BCD(20,4)", "12.5", "12.5"},
    {"Double", "3", "WideChar", "3", "3"},
    {"Double", "3.5", "WideChar", kNoFit, "3"},
    {"Double", "-3", "WideChar", kNoFit, "-"},
    {"Double", "0", "Char", "0", "0"},
    {"Double", "2.5", "NullString(20)", "2.5", "2.5"},
    {"Double", "1E15", "NullString(20)", "1E15", "1E15"},
    {"Double", "999", "NullString(20)", "999", "999"},
    {"Double", "0.0001", "NullString(20)", "0.0001", "0.0001"},
    {"Double", "0.00001", "NullString(20)", "1E-5", "1E-5"},
    {"Double", "-2.5", "ShortString(20)", "-2.5", "-2.5"},
    {"Double", "-1.23456789012345E-100", "NullString(20)", kNoFit, "-1.23456789012345E-1"},
    {"Double", "-1.23456789012345E-100", "WideString(22)", "-1.23456789012345E-100", "-1.23456789012345E-100"},
    {"Double", "nan", "NullString(20)", "NAN", "NAN"},
    {"Double", "-inf", "WideString(20)", "-INF", "-INF"},
    {"Double", "1.5", "ByteArray(8)", "hex:000000000000F83F", "hex:000000000000F83F"},
    {"Double", "1.5", "ByteArray(7)", kNone, kNone},

    // ---- Extended
    {"Extended", "1E400", "NullString(20)", "1E400", "1E400"},
    {"Extended", "1E400", "Double", kNoFit, "1.7976931348623157E308"},
    {"Extended", "-1E400", "Double", kNoFit, "-1.7976931348623157E308"},
    {"Extended", "1E-400", "Double", kNoFit, "0"},
    {"Extended", "1E39", "Single", kNoFit, "3.40282347E38"},
    {"Extended", "0.1", "Single", "0.1", "0.1"},
    {"Extended", "-1.5", "Extended", "-1.5", "-1.5"},
    {"Extended", "9223372036854775807", "Int64", "9223372036854775807", "9223372036854775807"},
    {"Extended", "9223372036854775807.5", "Int64", kNoFit, "9223372036854775807"},
    {"Extended", "2.5", "Int16", kNoFit, "2"},
    {"Extended", "-2.5", "Int8", kNoFit, "-2"},
    {"Extended", "255.5", "Byte", kNoFit, "255"},
    {"Extended", "70000", "Word16", kNoFit, "65535"},
    {"Extended", "4294967295", "Word32", "4294967295", "4294967295"},
    {"Extended", "2147483647.5", "Int32", kNoFit, "2147483647"},
    {"Extended", "7", "AutoInc", "7", "7"},
    {"Extended", "7", "RecRev", "7", "7"},
    {"Extended", "1.00000000000000001", "Boolean", "True", "True"},
    {"Extended", "1.000000000000001", "Boolean", kNoFit, "True"},
    {"Extended", "0.1", "Currency", "0.1", "0.1"},
    {"Extended", "1.15", "BCD(10,2)", "1.15", "1.15"},
    {"Extended", "1E400", "BCD(10,2)", kNoFit, "99999999.99"},
    {"Extended", "1.5", "ByteArray(10)", "hex:00000000000000C0FF3F", "hex:00000000000000C0FF3F"},
    {"Extended", "1.5", "ByteArray(9)", kNone, kNone},
    {"Extended", "7", "Char", "7", "7"},
    {"Extended", "-7", "WideChar", kNoFit, "-"},
    {"Extended", "0.25", "ShortString(20)", "0.25", "0.25"},
    {"Extended", "-1E-4000", "WideString(20)", "-1E-4000", "-1E-4000"},

    // ---- Currency: n / 10000
    {"Currency", "255.4", "Byte", kNoFit, "255"},
    {"Currency", "254.5", "Byte", kNoFit, "254"},
    {"Currency", "255.5", "Byte", kNoFit, "255"},
    {"Currency", "-0.5", "Byte", kNoFit, "0"},
    {"Currency", "255", "Byte", "255", "255"},
    {"Currency", "256", "Byte", kNoFit, "255"},
    {"Currency", "-2.5", "Int32", kNoFit, "-2"},
    {"Currency", "2.5", "Int32", kNoFit, "2"},
    {"Currency", "3.5", "Int8", kNoFit, "4"},
    {"Currency", "-128.5", "Int8", kNoFit, "-128"},
    {"Currency", "-129", "Int8", kNoFit, "-128"},
    {"Currency", "-32768", "Int16", "-32768", "-32768"},
    {"Currency", "922337203685477.5807", "Int64", kNoFit, "922337203685478"},
    {"Currency", "-922337203685477", "Int64", "-922337203685477", "-922337203685477"},
    {"Currency", "65535.4", "Word16", kNoFit, "65535"},
    {"Currency", "4294967295", "Word32", "4294967295", "4294967295"},
    {"Currency", "-1", "AutoInc", kNoFit, "0"},
    {"Currency", "4294967296", "RecRev", kNoFit, "4294967295"},
    {"Currency", "1", "Boolean", "True", "True"},
    {"Currency", "2", "Boolean", kNoFit, "True"},
    {"Currency", "0.0001", "Boolean", kNoFit, "True"},
    {"Currency", "0", "Boolean", "False", "False"},
    {"Currency", "9", "Char", "9", "9"},
    {"Currency", "9.5", "Char", kNoFit, "9"},
    {"Currency", "-1", "WideChar", kNoFit, "-"},
    {"Currency", "0.1", "Double", "0.1", "0.1"},
    {"Currency", "922337203685477.5807", "Double", "922337203685477.625", "922337203685477.625"},
    {"Currency", "0.1", "Single", "0.1", "0.1"},
    {"Currency", "0.1", "Extended", "0.1", "0.1"},
    {"Currency", "12.34", "Currency", "12.34", "12.34"},
    {"Currency", "raw:-9223372036854775808", "Currency", "-922337203685477.5807", "-922337203685477.5807"},
    {"Currency", "12.3456", "BCD(20,4)", "12.3456", "12.3456"},
    {"Currency", "raw:-9223372036854775808", "BCD(20,4)", "-922337203685477.5807", "-922337203685477.5807"},
    {"Currency", "raw:-9223372036854775808", "BCD(19,4)", kNoFit, "-922337203685477.5807"},
    {"Currency", "12.3456", "BCD(10,2)", kNoFit, "12.34"},
    {"Currency", "-12.3456", "BCD(10,2)", kNoFit, "-12.34"},
    {"Currency", "123456789012345", "BCD(18,4)", kNoFit, "99999999999999.9999"},
    {"Currency", "12.34", "BCD(4,2)", "12.34", "12.34"},
    {"Currency", "1.5", "ByteArray(8)", "hex:983A000000000000", "hex:983A000000000000"},
    {"Currency", "1.5", "ByteArray(7)", kNone, kNone},
    {"Currency", "-922337203685477.5807", "NullString(20)", "-922337203685478", "-922337203685478"},
    {"Currency", "0.5", "NullString(20)", "0.5", "0.5"},
    {"Currency", "0.0001", "NullString(20)", "0.0001", "0.0001"},
    {"Currency", "12.5", "ShortString(3)", kNoFit, "12."},
    {"Currency", "12.5", "WideString(4)", "12.5", "12.5"},

    // ---- BCD: the currency mapper
    {"BCD(10,2)", "12.34", "Currency", "12.34", "12.34"},
    {"BCD(10,2)", "12.34", "BCD(10,1)", kNoFit, "12.3"},
    {"BCD(10,2)", "99.5", "Byte", kNoFit, "100"},
    {"BCD(10,2)", "0.5", "Double", "0.5", "0.5"},
    {"BCD(10,2)", "1", "Boolean", "True", "True"},
    {"BCD(10,2)", "-12.5", "NullString(20)", "-12.5", "-12.5"},
    {"BCD(10,2)", "9", "Char", "9", "9"},
    {"BCD(10,2)", "9.5", "WideChar", kNoFit, "9"},
    {"BCD(10,2)", "65535.5", "Word16", kNoFit, "65535"},
    {"BCD(10,2)", "-0.5", "Word32", kNoFit, "0"},
    {"BCD(10,2)", "-0.5", "Int8", kNoFit, "0"},
    {"BCD(10,2)", "1.5", "Int16", kNoFit, "2"},
    {"BCD(10,2)", "-1.5", "Int32", kNoFit, "-2"},
    {"BCD(10,2)", "12", "Int64", "12", "12"},
    {"BCD(10,2)", "7", "AutoInc", "7", "7"},
    {"BCD(16,4)", "4294967295.5", "RecRev", kNoFit, "4294967295"},
    {"BCD(10,2)", "0.5", "Single", "0.5", "0.5"},
    {"BCD(10,2)", "0.25", "Extended", "0.25", "0.25"},
    {"BCD(10,2)", "1.5", "ByteArray(8)", "hex:983A000000000000", "hex:983A000000000000"},
    {"BCD(10,2)", "12.5", "ShortString(4)", "12.5", "12.5"},
    {"BCD(10,2)", "-12.5", "WideString(4)", kNoFit, "-12."},
    {"BCD(20,4)", "raw:-9223372036854775808", "BCD(20,4)", "-922337203685477.5807", "-922337203685477.5807"},
};
// clang-format on

std::string Describe(const TCase& c) {
  // Starting from a std::string makes each + join text; two const char pointers cannot be added. A
  // failure then reads, for example, "Int8 -1 -> Byte under dlaFail".
  return std::string(c.Source) + " " + c.Value + " -> " + c.Target;
}

// Runs one row under one loss setting and compares both the code and every byte of the target. The
// markers are handled first, then NaN, and what is left is encoded as a target value and compared
// byte for byte. A null descriptor is a valid argument and stands for a mapping without one.
void CheckOutcome(const TCase& c, const TnxFieldMapperDescriptor* descriptor,
                  std::string_view expected, std::string_view label) {
  // Both fields are built afresh on each call, so no state of one row or setting can reach the
  // next.
  const auto source = MakeField(c.Source);
  // The locale matters only for text targets: 1033 makes the separator a full stop, as the text in
  // the result columns assumes.
  const auto target = MakeField(c.Target, 1033);
  const TConversion r =
      Convert(*source, ValueBytes(source->FieldType(), c.Value), *target, descriptor);
  // Set after the conversion but before the first check, so every failure below names the row and
  // the setting. Without it a failure would show only this function's line, which all rows share.
  SCOPED_TRACE(Describe(c) + " under " + std::string(label));
  // Must come before the checks of code and bytes, which mean something only when a converter ran.
  if (expected == kNone) {
    EXPECT_FALSE(r.HasConverter);
    return;
  }
  // A failed ASSERT leaves only this function, not the test that called it, so the loop over the
  // table goes on with the next setting and row.
  ASSERT_TRUE(r.HasConverter);
  // Checked for refused and successful conversions alike: bytes around the target must be
  // untouched in both cases.
  EXPECT_TRUE(r.GuardsIntact);
  if (expected == kNoFit) {
    // A refusal has two halves: the code, and a target that still holds the guard byte everywhere.
    // A converter that wrote a partial or clamped value and then returned the error would pass the
    // first check and fail the second.
    EXPECT_EQ(r.Code, nxeValueDoesNotFit);
    EXPECT_EQ(r.Target, TBytes(r.Target.size(), kGuard)) << "a refused value wrote bytes";
    return;
  }
  // Fatal, because the bytes compared below are only a result if the conversion succeeded.
  ASSERT_EQ(r.Code, 0);
  // NaN needs its own test: it has many bit patterns, so comparing bytes would be too strict, and
  // it compares unequal even to itself. The match is case-sensitive, so the text result "NAN" does
  // not come here but is compared as ordinary text.
  if (expected == "nan") {
    // The target type picks how the bytes are read. Whatever is neither Single nor Double is read
    // as an Extended, so "nan" may be expected only of floating-point targets.
    const TFieldSpec spec = ParseFieldSpec(c.Target);
    const long double v = spec.Type == nxtSingle   ? Load<float>(r.Target)
                          : spec.Type == nxtDouble ? Load<double>(r.Target)
                                                   : ReadExtended(r.Target.data());
    EXPECT_TRUE(std::isnan(v));
    return;
  }
  // The expected text is encoded for the target type, so the comparison is of stored bytes and
  // also covers byte order. For a ByteArray it is given as hex: 67305985 is 0x04030201 and must
  // arrive as 01 02 03 04, lowest byte first.
  const TBytes want = ValueBytes(target->FieldType(), expected);
  // Must be fatal: the iterator arithmetic below would run past the end of the target if the
  // expected value were longer than the field.
  ASSERT_LE(want.size(), r.Target.size());
  // Only the front of the field is compared here, since a value can be shorter than its field,
  // such as "12" in a NullString(20).
  EXPECT_EQ(TBytes(r.Target.begin(), r.Target.begin() + want.size()), want);
  // The rest of the field must still hold the guard byte. A converter that pads or clears the
  // unused tail fails here, even though the value itself is right.
  EXPECT_EQ(TBytes(r.Target.begin() + want.size(), r.Target.end()),
            TBytes(r.Target.size() - want.size(), kGuard))
      << "bytes written beyond the value";
}

// Runs the whole table under four settings. Three of them share the Fail column, which fixes the
// rule that dlaNull and a missing descriptor make a converter as strict as dlaFail; only
// dlaBestFit may alter a value to make it fit.
TEST(ConversionMatrix, EveryRowGivesItsOutcome) {
  // The three descriptors differ only in the loss action, so a difference between their results
  // comes from that alone.
  const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  const TnxFieldMapperDescriptor null("F", "F", dlaNull);
  const TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
  for (const TCase& c : kMatrix) {
    CheckOutcome(c, &fail, c.Fail, "dlaFail");
    CheckOutcome(c, &null, c.Fail, "dlaNull");
    // The null pointer is the setting itself: a mapping for which no descriptor was given must not
    // silently lose data.
    CheckOutcome(c, nullptr, c.Fail, "no descriptor");
    CheckOutcome(c, &bestFit, c.BestFit, "dlaBestFit");
  }
}

// The rows of the numeric mappers in the registration table.
bool IsNumericSource(TnxFieldType type) {
  // Two tests use this to pick their rows of the registration table. The default is false, so a
  // numeric type added later is passed over by both, without a failure, until it is listed here.
  switch (type) {
    case nxtBoolean: case nxtInt8: case nxtInt16: case nxtInt32: case nxtInt64: case nxtByte:
    case nxtWord16: case nxtWord32: case nxtAutoInc: case nxtRecRev: case nxtSingle:
    case nxtDouble: case nxtExtended: case nxtCurrency: case nxtBCD: return true;
    default: return false;
  }
}

// Guards the table against falling behind the code. It starts from what is registered, not from
// the table, so registering a new target for a numeric source fails here until a row covers the
// pair.
TEST(ConversionMatrix, EveryNumericSourceMeetsEveryScalarTarget) {
  for (const TnxFieldMapperRegistration& row : nxFieldMapperRegistrations()) {
    if (!IsNumericSource(row.Source)) continue;
    for (TnxFieldType target : row.Targets) {
      // Only the types are compared, after ParseFieldSpec has split off the size: a row for
      // BCD(5,2) covers BCD as a whole. One row is enough to pass, so edge values and sizes still
      // have to be chosen by hand.
      const bool covered = std::any_of(std::begin(kMatrix), std::end(kMatrix), [&](const TCase& c) {
        return ParseFieldSpec(c.Source).Type == row.Source &&
               ParseFieldSpec(c.Target).Type == target;
      });
      // Not fatal, so one run names all the pairs that lack a row.
      EXPECT_TRUE(covered) << nxFieldTypeName(row.Source) << " -> " << nxFieldTypeName(target);
    }
  }
}


// ------------------------------------------------------------- exactness

// The converter for the two fields under the action, with its instance.
struct TMapping {
  // Declared before the mapper and the converter, and so destroyed after them. The constructor's
  // initializer list also relies on both fields existing before the lookup in its body.
  std::unique_ptr<TnxFieldDescriptor> Source, Target;
  // Owned here because a converter's Data can point into this instance; it has to live as long as
  // Run is called. It is null when the converter needs no instance, which is not an error.
  std::unique_ptr<TnxBaseFieldMapper> Mapper;
  // Filled by FindConverter through its last argument, while the mapper instance comes back as the
  // return value.
  TnxFieldConverter Converter;

  // Does the lookup once, so that a test can run many values through one converter without paying
  // for it each time. The locale goes to the target only and matters just for text.
  TMapping(std::string_view source, std::string_view target, TnxDataLossAction action,
           uint32_t locale = 1033)
      : Source(MakeField(source)), Target(MakeField(target, locale)) {
    // A local that is gone when the constructor returns. The mapper and the converter must
    // therefore take what they need from it during the lookup and never keep its address, or each
    // later Run would read a dead object.
    const TnxFieldMapperDescriptor descriptor("F", "F", action);
    Mapper = TnxBaseFieldMapper::FindConverter(*Source, nullptr, *Target, nullptr, &descriptor,
                                               Converter);
    // The converter is tested and not the mapper, which may rightly be null. Fatal assertions
    // cannot be used in a constructor, so a miss is recorded as a failure while the object is
    // still built.
    EXPECT_TRUE(Converter) << source << " -> " << target;
  }
  // Hands the converter bare addresses, so the compiler cannot check the types. The caller must
  // pass types with the size and layout of the fields: int64_t for Currency and BCD, a char array
  // with room for the terminator for a NullString. Arrays bind by reference here, so their size is
  // not lost in the call.
  template <class TIn, class TOut>
  TnxErrorCode Run(TIn in, TOut& out) const {
    return Converter(&in, &out);
  }
};

TEST(MapperExactness, TwoDecimalDoublesReachBcdWhole) {
  // The decimal a double was written as survives; a product truncated at
  // the scale would lose a cent on values such as 1.15 or 4.35.
  const TMapping checked("Double", "BCD(10,2)", dlaFail);
  // Single is the harder case, as a float is sure to keep only six significant decimal digits. The
  // values below have at most five, so the decimal written is still the one to be recovered.
  const TMapping single("Single", "BCD(10,2)", dlaFail);
  // Covers each amount from -999.99 to 999.99, both signs and zero, far inside what BCD(10,2)
  // holds, so a refusal can only come from the handling of decimals and not from the range.
  for (int64_t cents = -99999; cents <= 99999; ++cents) {
    // The count and 100 are both exact in a double, so this single division gives the double
    // nearest to the decimal, the same one that reading the text "1.15" would give.
    const double d = static_cast<double>(cents) / 100;
    int64_t n = 0;
    // Fatal, so that a broken rule stops at the first of nearly 200,000 amounts instead of
    // reporting each.
    ASSERT_EQ(checked.Run(d, n), 0) << d;
    // BCD is stored in ten-thousandths whatever its scale, so a cent is 100 counts: 115 cents are
    // the double 1.15 and must give 11500.
    ASSERT_EQ(n, cents * 100) << d;
    const float f = static_cast<float>(cents) / 100;
    ASSERT_EQ(single.Run(f, n), 0) << f;
    ASSERT_EQ(n, cents * 100) << f;
  }
}

TEST(MapperExactness, HalfCentsAreCutUnderBestFitAndRefusedWhenChecked) {
  const TMapping checked("Double", "BCD(10,2)", dlaFail);
  const TMapping bestFit("Double", "BCD(10,2)", dlaBestFit);
  // Any value other than a possible result would do; it shows below whether a refused conversion
  // wrote to the target.
  int64_t n = 7;
  // 1.005 needs three decimals and the target has two, so the checked converter refuses, and the 7
  // must survive.
  EXPECT_EQ(checked.Run(1.005, n), nxeValueDoesNotFit);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(bestFit.Run(1.005, n), 0);
  // Cut toward zero, not rounded: 1.005 becomes 1.00, which is 10000 counts. Rounding the half up
  // would have given 1.01, or 10100.
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(bestFit.Run(1.15, n), 0);
  // The same cut must not harm a value that does fit. The double for 1.15 lies slightly below it,
  // so cutting the binary value directly would give 1.14, or 11400.
  EXPECT_EQ(n, 11500);
}

// Whether D is the double nearest to n / 10000 (ties to even), in exact
// integer arithmetic.
bool IsNearestQuotient(int64_t n, double d) {
  // Has to come first: frexp leaves the exponent unspecified for an infinity or NaN, and casting
  // such a value to an integer is undefined.
  if (!std::isfinite(d)) return false;
  int exponent = 0;
  // The fraction is at least 0.5 and below 1 in size. For example, 2.5 splits into 0.625 and
  // exponent 2. A zero gives 0 and 0, and then only n = 0 passes the comparison at the end.
  const double m = std::frexp(d, &exponent);  // d = m * 2^exponent
  // Multiplying by 2^53 moves all 53 significant bits in front of the point, so the cast drops
  // nothing. The sign stays with the mantissa.
  const auto mantissa = static_cast<__int128>(std::ldexp(m, 53));
  // Continues the example of 2.5: the shift is 51, and for n = 25000 both 25000 * 2^51 and
  // mantissa * 10000 are 56294995342131200000, so the difference is 0.
  const int shift = 53 - exponent;  // d = mantissa / 2^shift
  // |n| / 10000 stays below 2^50, so a right answer has shift >= 3 (about
  // 66 for the smallest n); 0 or less is a d far above any quotient.
  if (shift <= 0) return false;
  // n * 2^shift must fit: a right answer's is below 2^67. Past 2^125, d is
  // far below n / 10000 (mantissa * 10000 is below 2^67), so not nearest.
  const unsigned __int128 magnitude =
      n < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(n)) : static_cast<unsigned __int128>(n);
  // The order of the two tests matters: a shift above 125 would make the count in the second one
  // negative, which is undefined. The second rejects any magnitude of 2^(125 - shift) or more, so
  // the product formed below stays within a signed 128-bit integer. The magnitude is formed in 128
  // bits because the lowest int64 has no positive counterpart in 64.
  if (shift > 125 || (magnitude >> (125 - shift)) != 0) return false;
  // |n / 10000 - mantissa / 2^shift| <= half an ulp (1 / 2^(shift + 1)).
  const __int128 diff = static_cast<__int128>(n) * (static_cast<__int128>(1) << shift) -
                        mantissa * 10000;
  // Both sides of the inequality are multiplied by 10000 * 2^shift, which clears the fractions.
  // Half an ulp, 1 / 2^(shift + 1), then becomes 5000 whatever the size of the value.
  const __int128 half = 5000;
  if (diff > half || diff < -half) return false;
  // A difference of exactly half means that two doubles are equally near. The default rounding
  // mode then takes the one with an even mantissa, so an odd one is wrong.
  return (diff != half && diff != -half) || (mantissa & 1) == 0;
}

// A double holds whole numbers exactly only up to 2^53. Beyond that, turning a currency's count
// into a double and then dividing by 10000 can round twice and miss the nearest double. The values
// crowd around that limit on both signs, and random ones cover the rest of the range.
TEST(MapperExactness, CurrencyThroughDoubleAndBackAroundTwoToThe53) {
  const TMapping toDouble("Currency", "Double", dlaFail);
  // The way back is built under both rules, as the checked and the best-fit converter must agree
  // on every double that a currency can give.
  const TMapping checkedBack("Double", "Currency", dlaFail);
  const TMapping bestFitBack("Double", "Currency", dlaBestFit);
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  // The generator's sequence depends only on the seed, so the seed in the failure message is
  // enough to get the same random values again.
  std::mt19937_64 random(seed);
  std::vector<int64_t> values;
  // 4001 neighbouring counts centred on 2^53, which as an amount is 900719925474.0992.
  for (int64_t k = -2000; k <= 2000; ++k) values.push_back((int64_t{1} << 53) + k);
  for (int64_t k = -2000; k <= 2000; ++k) values.push_back(-(int64_t{1} << 53) + k);
  const int steps = TestSteps(20000, 2000000);
  // Shifting right by 0 to 39 bits spreads the sizes, so that small amounts turn up and not only
  // huge ones; without it nearly all 64-bit draws would lie near the top of the range. The factor
  // of 1 or -1 alternates with the step.
  for (int i = 0; i < steps; ++i)
    values.push_back(static_cast<int64_t>(random() >> (random() % 40)) * (i % 2 ? 1 : -1));
  for (int64_t n : values) {
    double d = 0;
    // Must succeed for every count, even where the double cannot hold the amount exactly: rounding
    // to the nearest double is not a refused loss.
    ASSERT_EQ(toDouble.Run(n, d), 0);
    // Checked in integer arithmetic, independent of the floating-point division that is under
    // test.
    ASSERT_TRUE(IsNearestQuotient(n, d)) << n << " gave " << d;
    // Every double a currency gives converts back under the checked rule:
    // the value it reaches reads back as the same double.
    int64_t back = 0, bestFit = 0;
    ASSERT_EQ(checkedBack.Run(d, back), 0) << n;
    // This call can never refuse, so its code is checked as well as its value. Agreement on the
    // next line shows that the checked rule accepted the same count and not merely a near one.
    ASSERT_EQ(bestFitBack.Run(d, bestFit), 0);
    EXPECT_EQ(back, bestFit);
    double again = 0;
    toDouble.Run(back, again);
    // The round trip is closed in the double, not in the count: for large amounts several counts
    // can share one double, so this holds even where the original count cannot be recovered.
    EXPECT_EQ(again, d) << n;
    // Off by no more than half the double's step; where the step is finer
    // than a ten-thousandth, n itself.
    const double step = std::nextafter(std::fabs(d), INFINITY) - std::fabs(d);
    // Taken in long double because these counts go beyond 2^53, where a plain double could hide a
    // difference of one.
    const long double off = std::fabs(static_cast<long double>(back) - n);
    // Half a step is step / 2 in the amount and step * 5000 in counts, plus half a count for
    // rounding to a whole one. Near 2^53 counts the step is 2^-13, about 0.000122, so the bound is
    // about 1.11 and the result may be off by one.
    EXPECT_LE(off, static_cast<long double>(step) * 5000 + 0.5L) << n;
    // Below an amount of 2^39 the step is at most 2^-14, about 0.000061. Neighbouring counts then
    // always have different doubles, so the original count must come back.
    if (step < 1E-4) {
      EXPECT_EQ(back, n);
    }
  }
}

// An Extended has 64 significant bits, enough for every int64, so this round trip must be exact
// and even the checked converter must accept it. A path that went through a double would fail on
// values past 2^53.
TEST(MapperExactness, Int64ExtremesThroughExtendedAndBack) {
  const TMapping toExtended("Int64", "Extended", dlaFail);
  const TMapping checkedBack("Extended", "Int64", dlaFail);
  // Chosen so that a detour shows: 2^53 + 1 would become 2^53 in a double, and INT64_MAX would
  // become 2^63, which no longer fits an Int64. The lowest value, zero and both signs are there
  // too.
  const int64_t values[] = {INT64_MIN,     INT64_MIN + 1, -(int64_t{1} << 53) - 1, -1, 0, 1,
                            (int64_t{1} << 53) + 1, (int64_t{1} << 62) + 1, INT64_MAX - 1,
                            INT64_MAX};
  for (int64_t v : values) {
    // The field's packed form is a byte buffer of ExtendedSize, not a long double, whose size in
    // memory can be larger. The converter writes and reads this buffer directly.
    uint8_t extended[ExtendedSize];
    ASSERT_EQ(toExtended.Converter(&v, extended), 0);
    // Checks the middle of the trip on its own, so that two errors cancelling out on the way there
    // and back would still be found.
    EXPECT_EQ(ReadExtended(extended), static_cast<long double>(v)) << v;
    int64_t back = 0;
    ASSERT_EQ(checkedBack.Converter(extended, &back), 0) << v;
    EXPECT_EQ(back, v);
  }
}

// Covers each text target type and each mapper family that writes a decimal separator: the
// floating-point ones and currency. The source has no locale of its own here, so the comma can
// come only from the target field.
TEST(MapperExactness, TheTargetLocaleGivesTheDecimalSeparator) {
  // 1031 (German) writes a comma; the mapping reads it once, when built.
  const TMapping fromDouble("Double", "NullString(20)", dlaFail, 1031);
  // Each mapping pairs a different source with a text layout, so terminated, 16-bit and
  // length-prefixed text are all written with the comma.
  const TMapping fromSingle("Single", "WideString(20)", dlaFail, 1031);
  const TMapping fromExtended("Extended", "ShortString(20)", dlaFail, 1031);
  const TMapping fromCurrency("Currency", "NullString(20)", dlaFail, 1031);
  // Twenty characters and the terminator, the full size of a NullString(20). A shorter buffer
  // would be unsafe even for short results, as the converter knows only the field's size.
  char text[21] = {};
  ASSERT_EQ(fromDouble.Run(2.5, text), 0);
  EXPECT_STREQ(text, "2,5");
  char16_t wide[21] = {};
  // -0.25 is exact in a float, so the text cannot pick up extra digits as 0.1 would, which the
  // table shows as 0.100000001490116.
  ASSERT_EQ(fromSingle.Run(-0.25f, wide), 0);
  // Wrapped in a string because the C string assertions take only char and wchar_t.
  EXPECT_EQ(std::u16string(wide), u"-0,25");
  // One length byte followed by up to 20 characters.
  uint8_t shortString[21] = {};
  long double e = 1.5L;
  uint8_t extended[ExtendedSize];
  // The value has to be packed first; the bytes of a long double variable are not the field's
  // format to rely on.
  WriteExtended(extended, e);
  ASSERT_EQ(fromExtended.Converter(extended, shortString), 0);
  // The length comes from the first byte, since this layout does not depend on a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(shortString + 1), shortString[0]), "1,5");
  // 25000 counts are the amount 2.5. The explicit int64_t matters: Run passes the address, and a
  // plain int literal would give the converter only four bytes to read from.
  ASSERT_EQ(fromCurrency.Run(int64_t{25000}, text), 0);
  EXPECT_STREQ(text, "2,5");
  // Integers have no separator to take.
  const TMapping fromInteger("Int32", "NullString(20)", dlaFail, 1031);
  // The type is spelled out because the converter reads exactly the four bytes of an Int32 through
  // the pointer.
  ASSERT_EQ(fromInteger.Run(int32_t{-25}, text), 0);
  EXPECT_STREQ(text, "-25");
}

// Looks inside a mapping to a BCD target, whose limits depend on the field and so must be stored
// somewhere the converter can reach at each call.
TEST(MapperExactness, InstancesKeepWhatTheirConvertersRead) {
  const TMapping bcd("Int32", "BCD(5,2)", dlaBestFit);
  ASSERT_TRUE(bcd.Mapper);
  EXPECT_EQ(bcd.Mapper->ClassName(), "TnxInt32Mapper");
  // Data must point at the TnxNumericFieldMapper part of the very instance held in Mapper. The
  // cast is needed because a base part can have another address than the whole object. This link
  // is why the instance must outlive the converter.
  EXPECT_EQ(bcd.Converter.Data, static_cast<const TnxNumericFieldMapper*>(
                                    dynamic_cast<const TnxNumericFieldMapper*>(bcd.Mapper.get())));
  // A cast to a reference throws when the type is wrong, so the checks below never read through a
  // null pointer.
  const auto& target = dynamic_cast<const TnxNumericFieldMapper&>(*bcd.Mapper).Target;
  // The total number of digits, those after the point included.
  EXPECT_EQ(target.Units, 5);
  EXPECT_EQ(target.Decimals, 2);
  // The smallest step of the target in ten-thousandths: with two decimals it is 10^(4 - 2) = 100,
  // and results are cut to a multiple of it.
  EXPECT_EQ(target.BcdStep, 100);
  // The largest size that fits: five digits with two decimals reach 999.99, which is 9999900
  // counts. It is the value 1234 becomes in the table under best fit.
  EXPECT_EQ(target.BcdLimit, 9999900);
  // A numeric target needs no instance.
  const TMapping plain("Int32", "Int16", dlaBestFit);
  // The constructor has already checked that a converter was found, so a null instance here means
  // a converter that works without one, not a failed lookup.
  EXPECT_EQ(plain.Mapper, nullptr);
}

TEST(MapperSafetyNumeric, RandomBytesNeverEscapeTheTargetOrFailABestFit) {
  // Any source bytes (damaged files included) into every cell of these
  // mappers, with targets of many sizes: a result of 0 or 10002 only,
  // 10002 only from checked converters and with nothing written, and never
  // a byte outside the target.
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // One round tries each registered numeric pair once, so the rounds multiply the whole set of
  // pairs and not single values.
  const int rounds = TestSteps(40, 2000);
  const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  const TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
  for (int round = 0; round < rounds; ++round) {
    for (const TnxFieldMapperRegistration& row : nxFieldMapperRegistrations()) {
      if (!IsNumericSource(row.Source)) continue;
      for (TnxFieldType type : row.Targets) {
        // Drops the first three letters, the "nxt" that the type names begin with, to get the form
        // MakeField takes, such as "Int32".
        std::string target(nxFieldTypeName(type).substr(3));
        // Sizes run from 0 to 25 and so include the empty field, arrays shorter than the source,
        // and text too short for the value.
        if (type == nxtByteArray || nxIsStringFieldType(type))
          target += "(" + std::to_string(random() % 26) + ")";
        if (type == nxtBCD) {
          // The scale is 0 to 4, and the total is at least one digit more, up to 20 digits for a
          // scale of 4. There is always a digit in front of the point, and the largest size in the
          // table, BCD(20,4), can occur.
          const int scale = static_cast<int>(random() % 5);
          target += "(" + std::to_string(scale + 1 + random() % 16) + "," +
                    std::to_string(scale) + ")";
        }
        // Built without a size in its name, also for BCD; the length asked for below then sets how
        // many bytes are drawn.
        const auto source = MakeField(std::string(nxFieldTypeName(row.Source).substr(3)));
        const auto targetField = MakeField(target, 1033);
        TBytes bytes(static_cast<size_t>(source->fdLength()));
        // Unlike values built from text, random bytes also give NaNs, odd floating-point patterns
        // and Booleans other than 0, 1 and 255.
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        // Now and then a value at an edge of the type.
        if (random() % 4 == 0) std::fill(bytes.begin(), bytes.end(), random() % 2 ? 0xFF : 0x00);
        // Both settings get the same bytes and the same target, so a value refused under one is
        // also tried under the other.
        for (const TnxFieldMapperDescriptor* d : {&fail, &bestFit}) {
          SCOPED_TRACE(std::string(nxFieldTypeName(row.Source)) + " -> " + target + " " +
                       std::string(nxDataLossActionName(d->DataLossAction())));
          const TConversion r = Convert(*source, bytes, *targetField, d);
          // Some random sizes rightly have no converter, such as a ByteArray shorter than the
          // source. The table test decides which ones those are.
          if (!r.HasConverter) continue;
          // Holds whatever the code is, so it comes before the split between refusal and success.
          EXPECT_TRUE(r.GuardsIntact);
          if (r.Code == nxeValueDoesNotFit) {
            // Compares addresses to tell which setting is running. Best fit must always find some
            // value, for a NaN or an infinity too, so a refusal from it is a failure.
            EXPECT_NE(d, &bestFit);
            EXPECT_EQ(r.Target, TBytes(r.Target.size(), kGuard));
          } else {
            // No third code is allowed: whatever the bytes are, a converter either succeeds or
            // reports that the value does not fit.
            EXPECT_EQ(r.Code, 0);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace nx
