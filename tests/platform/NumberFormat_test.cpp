/*
 * Checks number-to-text and text-to-number conversion for doubles, long doubles, integers and
 * Currency. Many of the tests are tables of input and expected result, run in a loop that adds the
 * row's text or format to the failure message, so a broken row can be found. Float and currency
 * calls get their settings as an argument, either the defaults or a variant with the separators
 * swapped. Parsing is tested through the Try functions for acceptance and refusal, and through the
 * throwing ones for the error they raise.
 */
#include "NumberFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nx {
namespace {

const TFormatSettings& Us() { return DefaultFormatSettings(); }

// Both separators have to change together: the comma groups thousands in the default settings, so
// changing the decimal separator alone would give one character two meanings.
TFormatSettings Comma() {
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  return fs;
}

// Pins 15 significant digits and the points where the text changes to exponent form. 0.1 + 0.2 is
// slightly above 0.3 in binary, but the excess lies beyond the 15th digit and vanishes.
// 999999999999999 stays plain while 1e15 does not, and 0.0001 stays plain while 1e-5 does not.
// Negative zero loses its sign.
TEST(NumberFormat, FloatToStrTable) {
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {100, "100"},
      {1e20, "1E20"},
      {1e-5, "1E-5"},
      {1.5e-6, "1.5E-6"},
      {0.0001, "0.0001"},
      {1e15, "1E15"},
      {999999999999999, "999999999999999"},
      {123456789012345678.0, "1.23456789012346E17"},
      {1.0 / 3, "0.333333333333333"},
      {0.1 + 0.2, "0.3"},
      {-0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.Value, Us()), c.Text) << c.Text;
  EXPECT_EQ(FloatToStr(1234.5, Comma()), "1234,5");
}

// Needs a long double with a wider exponent range than double, since 1E400 and 1.5E-4000 are both
// out of a double's reach.
TEST(NumberFormat, ExtendedTextReachesBeyondTheDoubleRange) {
  EXPECT_EQ(ExtendedToStr(1E400L, Us()), "1E400");
  EXPECT_EQ(ExtendedToStr(-1.5E-4000L, Us()), "-1.5E-4000");
  EXPECT_EQ(ExtendedToStr(0.1L, Us()), "0.1");
  // Widening a float keeps its rounding error, so the digits of the nearest float to 0.1 show up
  // here, unlike in the 0.1L case above.
  EXPECT_EQ(ExtendedToStr(static_cast<long double>(0.1f), Us()), "0.100000001490116");
  EXPECT_EQ(ExtendedToStr(2.5L, Comma()), "2,5");
  EXPECT_EQ(ExtendedToStr(std::numeric_limits<long double>::quiet_NaN(), Us()), "NAN");
  // Nineteen digits cut to 18: the dropped 7 rounds the last 0 up to 1. Exponent is the number of
  // digits before the decimal point, so it stays 19 although only 18 digits are kept.
  const TFloatDecimal d = ExtendedToDecimal(9223372036854775807.0L, 18);
  EXPECT_EQ(d.Digits, "922337203685477581");
  EXPECT_EQ(d.Exponent, 19);
}

TEST(NumberFormat, MadeDigitsAreFormattedAndRounded) {
  // The raw value counts ten-thousandths, so this is -922337203685477.5807. Rounding to 15 digits
  // drops .5807 and carries 477 to 478.
  TFloatDecimal d = CurrToDecimal(Currency::FromRaw(-9223372036854775807), 4);
  RoundFloatDecimal(d, 15);
  EXPECT_EQ(FloatDecimalToStr(d, TFloatFormat::ffGeneral, 15, 0, Us()), "-922337203685478");
  // The digits are decimal here, so 1.25 is an exact half and goes away from zero to 1.3.
  TFloatDecimal half{false, "125", 1};  // 1.25
  RoundFloatDecimal(half, 2);
  EXPECT_EQ(FloatDecimalToStr(half, TFloatFormat::ffGeneral, 15, 0, Comma()), "1,3");
}

// For ffFixed, ffNumber and ffCurrency, Digits is the number of decimals; for ffExponent and
// ffGeneral it is the minimum number of exponent digits. So 12345.678 with Precision 4 and Digits
// 2 gives 1.235E+04, and 123456 with 3 and 3 gives 1.23E005. A value too large for Precision falls
// back to exponent form even under ffFixed, as 1e20 shows, and a negative value that rounds to
// zero loses its minus sign.
TEST(NumberFormat, FloatToStrFTable) {
  const struct {
    double Value;
    TFloatFormat Format;
    int Precision, Digits;
    const char* Text;
  } cases[] = {
      {95.0 / 60, TFloatFormat::ffFixed, 5, 1, "1.6"},
      {90.0 / 60, TFloatFormat::ffFixed, 5, 1, "1.5"},
      {0.25, TFloatFormat::ffFixed, 15, 1, "0.3"},   // exact half: away from zero
      {0.15, TFloatFormat::ffFixed, 15, 1, "0.1"},   // just below .15 in binary
      {-2.5, TFloatFormat::ffFixed, 15, 0, "-3"},
      {-0.001, TFloatFormat::ffFixed, 15, 1, "0.0"},
      {2, TFloatFormat::ffFixed, 15, 3, "2.000"},
      {1e20, TFloatFormat::ffFixed, 15, 2, "1E20"},
      {1234567.891, TFloatFormat::ffNumber, 15, 2, "1,234,567.89"},
      {-1234.5, TFloatFormat::ffNumber, 15, 0, "-1,235"},
      {1234.5, TFloatFormat::ffCurrency, 15, 2, "$1,234.50"},
      {-1234.5, TFloatFormat::ffCurrency, 15, 2, "($1,234.50)"},
      {12345.678, TFloatFormat::ffExponent, 4, 2, "1.235E+04"},
      {0.00012, TFloatFormat::ffExponent, 2, 0, "1.2E-4"},
      {0, TFloatFormat::ffExponent, 3, 2, "0.00E+00"},
      {123456, TFloatFormat::ffGeneral, 3, 0, "1.23E5"},
      {123456, TFloatFormat::ffGeneral, 3, 3, "1.23E005"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrF(c.Value, c.Format, c.Precision, c.Digits, Us()), c.Text) << c.Text;
}

// CurrencyFormat 3 puts the symbol after the amount with a space between. NegCurrFormat is a
// separate choice for negative amounts: 8 gives a leading minus, 15 gives parentheses.
TEST(NumberFormat, CurrencyLayouts) {
  TFormatSettings fs;
  fs.CurrencyString = "EUR";
  fs.CurrencyFormat = 3;
  fs.NegCurrFormat = 8;
  EXPECT_EQ(FloatToStrF(1.5, TFloatFormat::ffCurrency, 15, 2, fs), "1.50 EUR");
  EXPECT_EQ(FloatToStrF(-1.5, TFloatFormat::ffCurrency, 15, 2, fs), "-1.50 EUR");
  fs.NegCurrFormat = 15;
  EXPECT_EQ(CurrToStrF(Currency::FromRaw(-15000), TFloatFormat::ffCurrency, 2, fs), "(1.50 EUR)");
}

// Semicolons split a format into sections for positive, negative and zero values, and the negative
// section supplies its own sign, so -1.5 gives (1.50) without a minus. A 0 forces a digit where #
// drops it: 0.5 under "#.##" has no leading zero, and 0 under "#" gives no text. An empty format
// falls back to the general form.
TEST(NumberFormat, FormatFloatTable) {
  const struct {
    const char* Format;
    double Value;
    const char* Text;
  } cases[] = {
      {"0.00", 3.14159, "3.14"},
      {"#,##0.00", 1234567.125, "1,234,567.13"},
      {"#,##0", 999, "999"},
      {"#.##", 0.5, ".5"},
      {"0", -2.5, "-3"},
      {"0.00;(0.00)", -1.5, "(1.50)"},
      {"0.00;(0.00);'zero'", 0, "zero"},
      {"00000", 42, "00042"},
      {"0.00E+00", 12345, "1.23E+04"},
      {"0.0E-0", 0.00012, "1.2E-4"},
      {"#", 0, ""},
      {"'$'0.0", 2, "$2.0"},
      {"", 1.5, "1.5"},
      {"0.###", 1.5, "1.5"},
      {"0.0#", 1.375, "1.38"},  // exact half: away from zero
      {"0.0#", 1.555, "1.55"},  // just below in binary
      {"0.0#", 2, "2.0"},
      {"0 \"km\"", 12.4, "12 km"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.Format, c.Value, Us()), c.Text) << c.Format;
  // In the pattern, comma and point are fixed symbols for grouping and decimals; the characters
  // written come from the settings.
  EXPECT_EQ(FormatFloat("#,##0.00", 1234.5, Comma()), "1.234,50");
}

// Spaces around the number are accepted, but not within it. The two ends of the range are treated
// differently: 1E-400 is too small and becomes 0, while 1e400 is too large and is refused. Hex,
// INF and a separator other than the one in the settings are refused as well.
TEST(NumberFormat, StrToFloatTable) {
  const struct {
    const char* Text;
    bool Ok;
    double Value;
  } cases[] = {
      {" 1.5 ", true, 1.5}, {"1.5e3", true, 1500},  {"-.5", true, -0.5},  {"1.", true, 1},
      {"+3", true, 3},      {"1E-400", true, 0},    {"0.1", true, 0.1},   {"1,5", false, 0},
      {"", false, 0},       {"e5", false, 0},       {"1e", false, 0},     {"1e400", false, 0},
      {"1 000", false, 0},  {".", false, 0},        {"-", false, 0},      {"0x10", false, 0},
      {"INF", false, 0},    {"1.5.2", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -99, so a call that reports success without storing a result is noticed.
    double v = -99;
    EXPECT_EQ(TryStrToFloat(c.Text, v, Us()), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(v, c.Value) << c.Text;
    }
  }
  EXPECT_DOUBLE_EQ(StrToFloat("1,5", Comma()), 1.5);
  try {
    StrToFloat("x", Us());
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'x' is not a valid floating point value");
  }
}

// Integer parsing is stricter than float parsing: even a leading space is refused. The limits are
// tested from both sides, because the minimum has no positive counterpart of the same type.
TEST(NumberFormat, IntegerText) {
  int32_t i = 0;
  EXPECT_TRUE(TryStrToInt("-2147483648", i));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_TRUE(TryStrToInt("+5", i));
  EXPECT_EQ(i, 5);
  for (const char* bad : {"2147483648", " 1", "", "1a", "-", "1.0", "$10"})
    EXPECT_FALSE(TryStrToInt(bad, i)) << bad;
  int64_t l = 0;
  EXPECT_TRUE(TryStrToInt64("-9223372036854775808", l));
  EXPECT_EQ(l, INT64_MIN);
  EXPECT_FALSE(TryStrToInt64("9223372036854775808", l));
  // Too large even for an unsigned 64-bit value, unlike the case above, which is only one past the
  // signed maximum.
  EXPECT_FALSE(TryStrToInt64("99999999999999999999999", l));
  try {
    StrToInt("12x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'12x' is not a valid integer value");
  }
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
}

TEST(NumberFormat, CurrencyText) {
  EXPECT_EQ(CurrToStr(Currency::FromRaw(12345), Us()), "1.2345");
  EXPECT_EQ(CurrToStr(Currency::FromRaw(-5000), Us()), "-0.5");
  EXPECT_EQ(CurrToStr(Currency::FromRaw(0), Us()), "0");
  EXPECT_EQ(CurrToStr(MinCurrency, Us()), "-922337203685477.5808");
  EXPECT_EQ(CurrToStrF(Currency::FromRaw(50), TFloatFormat::ffFixed, 2, Us()), "0.01");
  EXPECT_EQ(CurrToStrF(Currency::FromRaw(12345000), TFloatFormat::ffCurrency, 2, Us()), "$1,234.50");
  EXPECT_EQ(CurrToStrF(Currency::FromRaw(10000), TFloatFormat::ffFixed, 6, Us()), "1.000000");
  // Text with more than four decimals is rounded half to even: 1.23455 is 12345.5 raw units and
  // gives 12346, 1.23445 is 12344.5 and gives 12344, and 0.00005 gives 0. Formatting differs, as
  // 0.005 above became 0.01. The positive 922337203685477.5808 is one unit past the largest raw
  // value and is refused, though its negative is valid.
  const struct {
    const char* Text;
    bool Ok;
    int64_t Raw;
  } cases[] = {
      {"1.23456", true, 12346},  {"1.23455", true, 12346}, {"1.23445", true, 12344},
      {"-1.23445", true, -12344}, {"1e2", true, 1000000},  {"0.00005", true, 0},
      {"-922337203685477.5808", true, INT64_MIN},          {"922337203685477.5808", false, 0},
      {"1e20", false, 0},        {"abc", false, 0},        {"1e-30", true, 0},
  };
  for (const auto& c : cases) {
    Currency v;
    EXPECT_EQ(TryStrToCurr(c.Text, v, Us()), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(v.Value, c.Raw) << c.Text;
    }
  }
  EXPECT_THROW(StrToCurr("x", Us()), EConvertError);
}

// Zeros fill the places that the 15 significant digits do not reach, so both 1e20 and 1e-5 are
// written out in full.
TEST(NumberFormat, PlainTextNeverHasAnExponent) {
  EXPECT_EQ(FloatToPlainStr(1e20, 15, '.'), "100000000000000000000");
  EXPECT_EQ(FloatToPlainStr(1e-5, 15, ','), "0,00001");
  EXPECT_EQ(FloatToPlainStr(-12.5, 15, '.'), "-12.5");
  EXPECT_EQ(FloatToPlainStr(0.1 + 0.2, 15, '.'), "0.3");
  EXPECT_EQ(FloatToPlainStr(0, 15, '.'), "0");
}

}  // namespace
}  // namespace nx
