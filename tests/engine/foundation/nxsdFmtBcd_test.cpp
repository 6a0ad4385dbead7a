/*
 * Checks packed decimal values (TBcd) on their way from and to text, doubles, Currency, Variants
 * and raw field bytes. A record holds a precision byte, a byte with the sign and the number of
 * decimal places, then two digits per byte. Narrowing either drops digits and reports the loss as
 * flags, or raises when the caller does not tolerate that loss. Text forms called without a
 * separator read the process-wide FormatSettings(), which is why the test that changes it runs in
 * a fixture.
 */
#include "nxsdFmtBcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace nx {
namespace {

// Copies the record as it lies in memory, so the checks depend on the layout of TBcd and n must
// not exceed its size.
std::vector<uint8_t> Head(const TBcd& b, size_t n) {
  std::vector<uint8_t> out(n);
  std::memcpy(out.data(), &b, n);
  return out;
}

// Gives all Precision digits, including leading and trailing zeros that the text form leaves out.
// After a rescale to (10, 4), -123.456 reads "0001234560" here.
std::string Digits(const TBcd& b) {
  std::string s;
  for (int i = 0; i < b.Precision; ++i) s += static_cast<char>('0' + b.Digit(i));
  return s;
}

// Restores the process settings a test changes.
class ProcessSettings : public ::testing::Test {
protected:
  // The framework runs this even after a failed assertion, so a changed separator does not leak
  // into later tests.
  void TearDown() override { FormatSettings() = Saved; }
  // Initialized when the fixture is built, before the test body can change a setting.
  TFormatSettings Saved = FormatSettings();
};

// For rows with Ok false the remaining fields are ignored. Digits must have exactly Precision
// characters.
struct TTextCase {
  const char* Text;
  bool Ok;
  int Precision, Places;
  bool Negative;
  const char* Digits;
};

TEST(nxsdFmtBcd, TextToBcdTable) {
  // These strings must outlive the table, which keeps only their c_str() pointers. They probe the
  // limit of 64 digits: surplus fraction digits are dropped, so 60 nines and ten ones keep 4
  // places, while a 65th integer digit makes the parse fail.
  const std::string long64(64, '7');
  const std::string long65(65, '7');
  const std::string longFraction = "0." + std::string(70, '3');
  const std::string mixed = std::string(60, '9') + "." + std::string(10, '1');
  const std::string fraction63(63, '3');
  const std::string mixedDigits = std::string(60, '9') + "1111";
  // "0", "00" and the empty text give the default shape of 8 digits and 2 places, while "0.00"
  // keeps just its two places. Leading integer zeros are not stored, and a zero loses its minus
  // sign.
  const TTextCase cases[] = {
      {"0", true, 8, 2, false, "00000000"},
      {"", true, 8, 2, false, "00000000"},
      {"-12.50", true, 4, 2, true, "1250"},
      {"007", true, 1, 0, false, "7"},
      {"-007.5", true, 2, 1, true, "75"},
      {"0.00", true, 2, 2, false, "00"},
      {"-0.00", true, 2, 2, false, "00"},
      {"00", true, 8, 2, false, "00000000"},
      {".5", true, 1, 1, false, "5"},
      {"5.", true, 1, 0, false, "5"},
      {long64.c_str(), true, 64, 0, false, long64.c_str()},
      {longFraction.c_str(), true, 63, 63, false, fraction63.c_str()},
      {mixed.c_str(), true, 64, 4, false, mixedDigits.c_str()},
      {long65.c_str(), false, 0, 0, false, ""},
      {"1e5", false, 0, 0, false, ""},
      {"1-2", false, 0, 0, false, ""},
      {"--1", false, 0, 0, false, ""},
      {"12-", false, 0, 0, false, ""},
      {"1.2.3", false, 0, 0, false, ""},
      {"-", false, 0, 0, false, ""},
      {".", false, 0, 0, false, ""},
      {" 1", false, 0, 0, false, ""},
      {"+1", false, 0, 0, false, ""},
      {"1,5", false, 0, 0, false, ""},
  };
  for (const TTextCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TBcd b;
    ASSERT_EQ(nxTryStrToBcd(c.Text, b, '.'), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(b.Precision, c.Precision);
    EXPECT_EQ(b.Places(), c.Places);
    EXPECT_EQ(b.IsNegative(), c.Negative);
    EXPECT_EQ(Digits(b), c.Digits);
  }
  TBcd b;
  ASSERT_TRUE(nxTryStrToBcd("-12.50", b, '.'));
  // Four digits, then 0x82 for the sign bit 0x80 plus 2 places, then 12 50 as packed digits.
  EXPECT_EQ(Head(b, 5), (std::vector<uint8_t>{0x04, 0x82, 0x12, 0x50, 0x00}));
  try {
    nxStrToBcd("abc", '.');
    FAIL();
  } catch (const EBcdException& e) {
    EXPECT_EQ(e.Message, "abc is not a valid BCD value");
  }
}

TEST_F(ProcessSettings, BcdToStrUsesTheProcessSeparator) {
  // Trailing zeros go only from the fraction: "0.50" becomes "0.5", but "100" stays whole.
  EXPECT_EQ(nxBcdToStr(nxStrToBcd("-12.50", '.')), "-12.5");
  EXPECT_EQ(nxBcdToStr(nxStrToBcd("0", '.')), "0");
  EXPECT_EQ(nxBcdToStr(nxStrToBcd("0.50", '.')), "0.5");
  EXPECT_EQ(nxBcdToStr(nxStrToBcd("100", '.')), "100");
  EXPECT_EQ(nxBcdToStr(nxStrToBcd("-0.00", '.')), "0");
  FormatSettings().DecimalSeparator = ',';
  // The explicit '.' governs parsing only; the output follows the process setting.
  EXPECT_EQ(nxBcdToStr(nxStrToBcd("-12.50", '.')), "-12,5");
  TBcd b;
  EXPECT_TRUE(nxTryStrToBcd("1,5", b));
  EXPECT_DOUBLE_EQ(nxBcdToDouble(nxStrToBcd("-12,5")), -12.5);
  EXPECT_EQ(nxStrToBcdProc("2,25").Places(), 2);
  EXPECT_EQ(nxStrToBcdSepProc("2.25", '.').Places(), 2);
}

TEST(nxsdFmtBcd, MalformedRecordsAreOverflow) {
  // A usable precision lies between 1 and 64, so the values on both sides of that range are tried.
  TBcd b;
  b.Precision = 0;
  EXPECT_THROW(nxBcdToStr(b), EBcdOverflowException);
  b.Precision = 65;
  EXPECT_THROW(nxBcdToStr(b), EBcdOverflowException);
  b.Precision = 2;
  b.SignSpecialPlaces = 3;  // more places than digits
  EXPECT_THROW(nxBcdToStr(b), EBcdOverflowException);
  try {
    b.Precision = 0;
    nxBcdToStr(b);
  } catch (const EBcdOverflowException& e) {
    EXPECT_EQ(e.Message, "BCD overflow");
  }
}

TEST(nxsdFmtBcd, DoublesAreWrittenOutInFull) {
  // The sum -0.1 - 0.2 is not exactly -0.3 in binary, yet one digit is expected, so the binary
  // tail must not reach the record. Zero takes the default 8 digits and 2 places.
  const struct {
    double Value;
    const char* Text;
    int Precision, Places;
  } cases[] = {
      {1e-5, "0.00001", 5, 5},
      {1e20, "100000000000000000000", 21, 0},
      {12.5, "12.5", 3, 1},
      {-0.1 - 0.2, "-0.3", 1, 1},
      {0, "0", 8, 2},
  };
  for (const auto& c : cases) {
    const TBcd b = nxDoubleToBcd(c.Value);
    EXPECT_EQ(BcdToStr(b, '.'), c.Text);
    EXPECT_EQ(b.Precision, c.Precision) << c.Text;
    EXPECT_EQ(b.Places(), c.Places) << c.Text;
  }
  // 1e100 needs 101 integer digits and the record holds 64.
  EXPECT_THROW(nxDoubleToBcd(1e100), EBcdOverflowException);
  EXPECT_THROW(nxDoubleToBcd(std::numeric_limits<double>::infinity()), EBcdException);
}

TEST(nxsdFmtBcd, BcdToCurrency) {
  // Starts from a recognizable value to show that a failed conversion leaves the target alone.
  Currency c = Currency::FromRaw(77);
  TBcd b;
  EXPECT_FALSE(nxBcdToCurr(b, c));  // precision 0
  EXPECT_EQ(c.Value, 77);
  b.Precision = 200;
  EXPECT_FALSE(nxBcdToCurr(b, c));
  // Raw counts ten-thousandths. Ties go to the even neighbour: 0.00005 is 0.5 units and gives 0,
  // 0.00015 is 1.5 units and gives 2. The largest amount still fits, the next whole number does
  // not.
  const struct {
    const char* Text;
    bool Ok;
    int64_t Raw;
  } cases[] = {
      {"1.23456", true, 12346}, {"0.00005", true, 0},  {"0.00015", true, 2},
      {"-12.5", true, -125000}, {"922337203685477.5807", true, INT64_MAX},
      {"922337203685478", false, 0},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(nxBcdToCurr(nxStrToBcd(k.Text, '.'), c), k.Ok) << k.Text;
    if (k.Ok) {
      EXPECT_EQ(c.Value, k.Raw) << k.Text;
    }
  }
}

TEST(nxsdFmtBcd, RescaleReportsLostDigits) {
  const TBcd source = nxStrToBcd("-123.456", '.');
  TBcd d;
  EXPECT_EQ(nxBcdRescale(source, d, 5, 2), nxBcdLossFraction);
  EXPECT_EQ(BcdToStr(d, '.'), "-123.45");  // dropped, not rounded
  // Five digits fill two and a half bytes; the unused low half of the last byte is zero.
  EXPECT_EQ(Head(d, 5), (std::vector<uint8_t>{5, 0x82, 0x12, 0x34, 0x50}));
  // Three digits with one place leave room for two integer digits, so the leading 1 is lost as
  // well as the 56, and both flags are set together.
  EXPECT_EQ(nxBcdRescale(source, d, 3, 1), nxBcdLossInteger | nxBcdLossFraction);
  EXPECT_EQ(BcdToStr(d, '.'), "-23.4");
  EXPECT_EQ(nxBcdRescale(source, d, 10, 4), nxBcdLossNone);
  EXPECT_EQ(BcdToStr(d, '.'), "-123.456");
  EXPECT_EQ(Digits(d), "0001234560");
  EXPECT_EQ(nxBcdRescale(nxStrToBcd("0.001", '.'), d, 3, 2), nxBcdLossFraction);
  EXPECT_EQ(nxBcdRescale(nxStrToBcd("100.00", '.'), d, 3, 0), nxBcdLossNone);  // zeros are no loss
  // Precision 0 and a scale above the precision are refused outright instead of being reported as
  // a loss.
  EXPECT_THROW(nxBcdRescale(source, d, 0, 0), EnxBcdOverflow);
  EXPECT_THROW(nxBcdRescale(source, d, 4, 5), EnxBcdOverflow);
  // The last argument lists the losses the caller accepts. The call below also loses an integer
  // digit, which is not in that list, so it raises.
  EXPECT_NO_THROW(nxBcdRescaleChecked(source, 5, 2, d, nxBcdLossFraction));
  try {
    nxBcdRescaleChecked(source, 3, 1, d, nxBcdLossFraction);
    FAIL();
  } catch (const EnxBcdOverflow& e) {
    EXPECT_EQ(e.ErrorCode(), 9985);
    EXPECT_EQ(e.RawMessage(), "BCD overflow");
  }
}

TEST(nxsdFmtBcd, CurrencyToBcd) {
  TBcd d;
  EXPECT_EQ(nxCurrencyToBcd(d, 5, 2, Currency::FromRaw(123456)), nxBcdLossFraction);
  EXPECT_EQ(BcdToStr(d, '.'), "12.34");
  // The most negative amount has no positive counterpart in 64 bits, so its digits cannot be had
  // by simply negating it.
  EXPECT_EQ(nxCurrencyToBcd(d, 20, 4, MinCurrency), nxBcdLossNone);
  EXPECT_EQ(BcdToStr(d, '.'), "-922337203685477.5808");
  EXPECT_THROW(nxCurrencyToBcdChecked(5, 2, nxBcdLossNone, d, Currency::FromRaw(123456)),
               EnxBcdOverflow);
  // Precision 3 with scale 2 leaves one integer digit, too few for 10, and accepting fraction loss
  // does not cover that.
  EXPECT_THROW(nxCurrencyToBcdChecked(3, 2, nxBcdLossFraction, d, Currency::FromInt64(10)),
               EnxBcdOverflow);
}

TEST(nxsdFmtBcd, FmtBcdFieldBytes) {
  uint8_t buf[8];
  // The filler shows which bytes were written: 2 header bytes and 3 for five digits, with the last
  // three untouched.
  std::memset(buf, 0xEE, sizeof buf);
  nxVariantToBcdField(Variant(123.456), 5, 2, buf, 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8),
            (std::vector<uint8_t>{0x05, 0x02, 0x12, 0x34, 0x50, 0xEE, 0xEE, 0xEE}));
  nxVariantToBcdField(Variant(-7), 1, 0, buf, 3);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0x01, 0x80, 0x70}));
  EXPECT_THROW(nxVariantToBcdField(Variant(1.5), 5, 2, buf, 4), EnxBcdOverflow);
  // Precision 5 and scale 2 allow three integer digits; 1234 has four.
  EXPECT_THROW(nxVariantToBcdField(Variant(1234.5), 5, 2, buf, 5), EnxBcdOverflow);
  // A buffer larger than the record receives the record only.
  uint8_t big[40];
  std::memset(big, 0xEE, sizeof big);
  nxVariantToBcdField(Variant(1), 64, 0, big, sizeof big);
  EXPECT_EQ(big[0], 64);
  // 64 digits take bytes 2 to 33, so the single 1 sits in the low half of byte 33.
  EXPECT_EQ(big[33], 0x01);
  EXPECT_EQ(big[34], 0xEE);
  EXPECT_EQ(nxFmtBcdFieldSize(1), 3u);
  EXPECT_EQ(nxFmtBcdFieldSize(64), 34u);
}

TEST(nxsdFmtBcd, BcdCurrencyRange) {
  // The amount is first rounded to Scale places, then its integer part is held against 10^K with K
  // = Precision - Scale. The limit itself passes: for (5, 2) 1000.01 is accepted and 1001 is not.
  // The stored result keeps its rounded places, so INT64_MAX, ending in 5807, ends in 5800.
  const struct {
    int64_t Raw;
    int Precision, Scale;
    bool Ok;
    int64_t Stored;
  } cases[] = {
      {9999950, 5, 2, true, 10000000},  // 999.995 rounds to 1000.00 = 10^3: passes
      {10000100, 5, 2, true, 10000100}, // 1000.01: integer part 1000 passes
      {10010000, 5, 2, false, 0},       // 1001
      {-10010000, 5, 2, false, 0},
      {123450, 10, 2, true, 123400},    // 12.345 -> 12.34 (half to even)
      {123550, 10, 2, true, 123600},
      {123456, 10, 4, true, 123456},    // four places: unchanged
      {INT64_MAX, 20, 2, true, INT64_MAX - 7},  // K above 14: no limit
      {INT64_MAX, 20, 0, false, 0},     // rounds up past the largest currency
      {50000000, 2, 2, true, 50000000}, // K = 0: no check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    if (c.Ok) {
      EXPECT_EQ(nxVariantToBcdCurrency(Variant(Currency::FromRaw(c.Raw)), c.Precision, c.Scale).Value,
                c.Stored);
    } else {
      EXPECT_THROW(nxVariantToBcdCurrency(Variant(Currency::FromRaw(c.Raw)), c.Precision, c.Scale),
                   EnxBcdOverflow);
    }
  }
  EXPECT_THROW(nxVariantToBcdCurrency(Variant(1e300), 20, 2), EnxBcdOverflow);
}

TEST(nxsdFmtBcd, VariantForms) {
  const Variant v = nxBcdToVariant(nxStrToBcd("1.25", '.'));
  EXPECT_EQ(v.VarType(), varFMTBcd);
  EXPECT_EQ(BcdToStr(nxVariantToBcd(v), '.'), "1.25");
  EXPECT_EQ(BcdToStr(nxVariantToBcd(Variant(Currency::FromRaw(-5))), '.'), "-0.0005");
  // Values are compared, not records: a different number of places makes no difference.
  EXPECT_EQ(nxBcdCompareProc(nxStrToBcd("1.5", '.'), nxStrToBcd("1.50", '.')), 0);
}

}  // namespace
}  // namespace nx
