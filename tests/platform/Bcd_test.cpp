/*
 * Checks the packed decimal type TBcd, from its raw bytes up to its conversions from and to text,
 * Currency, double and int64. Most cases build a value from a literal, through Parse or a
 * conversion, and compare it as text, as bytes or as a refusal. Conversions to fewer places are
 * tried on ties, which go to the even neighbour, and at the limits of the target type. Each test
 * builds its own values, so the tests can run in any order.
 */
#include "Bcd.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace nx {
namespace {

// Copies the whole object and then cuts the copy to n bytes, so a test can compare just the head.
// An n above sizeof(TBcd) would add zeros, not read past the value.
std::vector<uint8_t> Bytes(const TBcd& b, size_t n = 34) {
  std::vector<uint8_t> out(sizeof(TBcd));
  std::memcpy(out.data(), &b, sizeof(TBcd));
  out.resize(n);
  return out;
}

// The literals here use '.', so the default settings must have it as their decimal separator.
TBcd Parse(const char* text) { return StrToBcd(text, DefaultFormatSettings()); }

TEST(Bcd, RecordLayout) {
  static_assert(offsetof(TBcd, Precision) == 0);
  static_assert(offsetof(TBcd, SignSpecialPlaces) == 1);
  static_assert(offsetof(TBcd, Fraction) == 2);
  // Four digits with two places: the zero at the end is kept. The second byte joins the sign,
  // 0x80, and the places, 2, to 0x82.
  const TBcd b = Parse("-12.50");
  EXPECT_EQ(Bytes(b, 5), (std::vector<uint8_t>{4, 0x82, 0x12, 0x50, 0x00}));
  // An odd number of digits leaves the last one in the high half of its byte, with the low half
  // zero: 0x12, 0x30.
  const TBcd odd = Parse("123");
  EXPECT_EQ(Bytes(odd, 4), (std::vector<uint8_t>{3, 0x00, 0x12, 0x30}));
}

TEST(Bcd, TextTable) {
  // Precision counts the stored digits. Leading zeros of the integer part are dropped, zeros after
  // the point are kept: "007.50" stores 7, 5 and 0, so 3 digits with 2 places, though its text is
  // "7.5". 64 digits still fit, 65 are refused.
  const struct {
    const char* Text;
    bool Ok;
    const char* Back;  // BcdToStr of the result
    int Precision, Places;
  } cases[] = {
      {"0", true, "0", 1, 0},
      {"-0.00", true, "0", 2, 2},
      {"007.50", true, "7.5", 3, 2},
      {" +42 ", true, "42", 2, 0},
      {".5", true, "0.5", 1, 1},
      {"5.", true, "5", 1, 0},
      {"0.05", true, "0.05", 2, 2},
      {"1234567890123456789012345678901234567890123456789012345678901234", true,
       "1234567890123456789012345678901234567890123456789012345678901234", 64, 0},
      {"12345678901234567890123456789012345678901234567890123456789012345", false, "", 0, 0},
      {"1-2", false, "", 0, 0},
      {"1.2.3", false, "", 0, 0},
      {"1e5", false, "", 0, 0},
      {"", false, "", 0, 0},
      {"-", false, "", 0, 0},
      {".", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    TBcd b;
    ASSERT_EQ(TryStrToBcd(c.Text, b, '.'), c.Ok) << c.Text;
    if (!c.Ok) continue;
    EXPECT_EQ(BcdToStr(b, '.'), c.Back) << c.Text;
    EXPECT_EQ(b.Precision, c.Precision) << c.Text;
    EXPECT_EQ(b.Places(), c.Places) << c.Text;
  }
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  EXPECT_EQ(BcdToStr(StrToBcd("-1,25", fs), fs), "-1,25");
  // The message matters as well as the type, hence the try block; FAIL catches a call that returns
  // normally.
  try {
    StrToBcd("x", fs);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'x' is not a valid BCD value");
  }
}

TEST(Bcd, Compare) {
  // Values are compared, not stored digits: 1.50 holds three digits, 1.5 two.
  EXPECT_EQ(BcdCompare(Parse("1.50"), Parse("1.5")), 0);
  EXPECT_EQ(BcdCompare(Parse("-0"), Parse("0.000")), 0);
  EXPECT_EQ(BcdCompare(Parse("-2"), Parse("1")), -1);
  EXPECT_EQ(BcdCompare(Parse("-2"), Parse("-10")), 1);
  EXPECT_EQ(BcdCompare(Parse("10"), Parse("9.999")), 1);
  EXPECT_EQ(BcdCompare(Parse("0.001"), Parse("0.01")), -1);
  // A default-built TBcd is no number to BcdCompare, so it throws where a parsed zero would
  // compare.
  TBcd bad;
  EXPECT_THROW(BcdCompare(bad, Parse("1")), EBcdError);
  bad = Parse("12");
  bad.Fraction[0] = 0xA1;  // not a digit
  EXPECT_FALSE(bad.IsValid());
}

TEST(Bcd, CurrencyExactlyIn32DigitsWithFourPlaces) {
  TBcd b;
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(-123456), b));
  // -12.3456: 32 digits, the last four are the places.
  std::vector<uint8_t> expect(34, 0);
  // The raw value counts ten-thousandths. 32 digits fill 16 bytes of the fraction, so the six
  // digits that are not zero end in its byte 15.
  expect[0] = 32;
  expect[1] = 0x84;
  expect[2 + 13] = 0x12;  // digits 26..31
  expect[2 + 14] = 0x34;
  expect[2 + 15] = 0x56;
  EXPECT_EQ(Bytes(b), expect);
  EXPECT_EQ(BcdToStr(b, '.'), "-12.3456");
  Currency back;
  ASSERT_TRUE(BCDToCurr(b, back));
  EXPECT_EQ(back.Value, -123456);
  ASSERT_TRUE(CurrToBCD(MinCurrency, b));
  EXPECT_EQ(BcdToStr(b, '.'), "-922337203685477.5808");
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(123456), b, 5, 2));  // 12.35 (half to even of 12.3456)
  EXPECT_EQ(BcdToStr(b, '.'), "12.35");
  EXPECT_FALSE(CurrToBCD(Currency::FromRaw(1230000), b, 3, 2));  // 123 needs 3 integer digits
  EXPECT_FALSE(BCDToCurr(Parse("922337203685478"), back));
  // 0.00025 is 2.5 ten-thousandths, a tie, so the even 2 is taken.
  ASSERT_TRUE(BCDToCurr(Parse("0.00025"), back));
  EXPECT_EQ(back.Value, 2);
}

TEST(Bcd, CurrencyEdgesOnTheDigits) {
  struct TCase {
    const char* Text;
    bool Fits;
    int64_t Raw;
  };
  // Raw values are ten-thousandths: 1.5 goes to 2 and 3.5 to 4, while 3.51 is no tie and goes up.
  // Rounding comes before the range check: 922337203685477.58075 ends on a tie after the odd 5807,
  // goes up to 5808 and no longer fits. The negative side reaches one further.
  const TCase toCurrency[] = {
      {"0.00015", true, 2},     {"0.00035", true, 4},     {"0.000351", true, 4},
      {"-0.00005", true, 0},    {"-0.00006", true, -1},   {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},         {"922337203685477.58075", false, 0},
      {"922337203685477.5808", false, 0},                 {"12345678901234567890123", false, 0},
      {"0000000000000000000000000000001.5", true, 15000},
  };
  for (const TCase& c : toCurrency) {
    Currency value;
    EXPECT_EQ(BCDToCurr(Parse(c.Text), value), c.Fits) << c.Text;
    if (c.Fits) {
      EXPECT_EQ(value.Value, c.Raw) << c.Text;
    }
  }
  TBcd b;
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(-15), b, 10, 6));  // -0.0015 with six places
  EXPECT_EQ(BcdToStr(b, '.'), "-0.0015");
  EXPECT_EQ(b.Places(), 6);
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(-4), b, 4, 3));  // rounds to zero: not negative
  EXPECT_FALSE(b.IsNegative());
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(0), b, 1, 0));
  EXPECT_EQ(BcdToStr(b, '.'), "0");
  EXPECT_FALSE(CurrToBCD(Currency::FromRaw(100000), b, 2, 2));  // 10.00 needs 2 integer digits
  // 9.00 needs exactly the three digits allowed, one of them before the point.
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(90000), b, 3, 2));
  EXPECT_EQ(BcdToStr(b, '.'), "9");
}

TEST(Bcd, DoublesAndIntegers) {
  EXPECT_EQ(BcdToStr(DoubleToBcd(1e-5), '.'), "0.00001");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1e20), '.'), "100000000000000000000");
  // The double sum is about -0.30000000000000004, so the conversion must round to fewer than 17
  // digits to give -0.3.
  EXPECT_EQ(BcdToStr(DoubleToBcd(-0.1 - 0.2), '.'), "-0.3");
  // 1e100 has 101 digits, more than the 64 a TBcd takes.
  EXPECT_THROW(DoubleToBcd(1e100), EBcdError);
  EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::quiet_NaN()), EBcdError);
  EXPECT_DOUBLE_EQ(BcdToDouble(Parse("-123.45")), -123.45);
  EXPECT_EQ(BcdToStr(IntegerToBcd(INT64_MIN), '.'), "-9223372036854775808");
  int64_t v;
  // Ties go to the even neighbour on both sides of zero; 2.51 is past the tie and goes up.
  ASSERT_TRUE(BcdToInt64(Parse("2.5"), v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(BcdToInt64(Parse("-3.5"), v));
  EXPECT_EQ(v, -4);
  ASSERT_TRUE(BcdToInt64(Parse("2.51"), v));
  EXPECT_EQ(v, 3);
  ASSERT_TRUE(BcdToInt64(Parse("0.05"), v));
  EXPECT_EQ(v, 0);
  // One above INT64_MAX is refused, not wrapped.
  EXPECT_FALSE(BcdToInt64(Parse("9223372036854775808"), v));
  EXPECT_TRUE(BcdIsZero(Parse("-0.000")));
}

}  // namespace
}  // namespace nx
