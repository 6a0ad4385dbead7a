/*
 * Checks the numeric and text rules that converters share: fitting a currency into a BCD field,
 * converting between currency and floating point, and writing text into string fields. A currency
 * is handled as its raw integer, ten thousand times the value, so 1.2345 is 12345. The numeric
 * tests draw random values from a seed that is put into the failure trace, and judge each result
 * by a second way of computing it. The text tests use fixed cases and look at the written bytes.
 */
#include "nxsrFieldMapperRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "MappingTestSupport.h"
#include "nxsdFmtBcd.h"
#include "UnitEnvironment.h"

namespace nx {
namespace {

const auto* const kFieldMapperRulesEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// Builds the target from a field text, for example "BCD(6,2)" for precision 6 and scale 2.
TnxMapperTarget BcdTarget(int precision, int scale) {
  return nxMapperTarget(*MakeField("BCD(" + std::to_string(precision) + "," +
                                   std::to_string(scale) + ")"),
                        false);
}

TEST(MapperRules, BcdFittingAgreesWithTheBcdRoutines) {
  // Cutting a currency to a BCD precision and scale on its integer gives
  // what the BCD record routines give wherever they keep the value.
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const int steps = TestSteps(20000, 1000000);
  for (int i = 0; i < steps; ++i) {
    const int scale = static_cast<int>(random() % 5);
    // Scale runs from 0 to 4, the decimals a currency has, and precision from scale + 1 to scale +
    // 16, so there is room for at least one digit before the point.
    const int precision = scale + 1 + static_cast<int>(random() % 16);
    const TnxMapperTarget target = BcdTarget(precision, scale);
    ASSERT_EQ(target.Units, precision);
    // The random shift spreads the values over all magnitudes: a shift of 60 leaves 0 to 15.
    // Without it nearly every value would be huge and small amounts would hardly be tested.
    int64_t n = static_cast<int64_t>(random() >> (random() % 64));
    if (random() % 2) n = -n;
    TBcd bcd;
    const TnxBcdLossFlags loss = nxCurrencyToBcd(bcd, precision, scale, Currency::FromRaw(n));
    Currency expected;
    ASSERT_TRUE(nxBcdToCurr(bcd, expected));
    // 7 marks both results as unwritten. A refused checked fit must leave it in place.
    int64_t checked = 7, bestFit = 7;
    const TnxErrorCode code = nxFitBcdField(target, n, true, &checked);
    ASSERT_EQ(nxFitBcdField(target, n, false, &bestFit), 0);
    SCOPED_TRACE(std::to_string(n) + " into BCD(" + std::to_string(precision) + "," +
                 std::to_string(scale) + ")");
    // Any loss, also of decimals alone, refuses the checked fit. Raw 12345 into BCD(3,2) keeps
    // 1.23, so the checked call answers nxeValueDoesNotFit while best fit writes 12300.
    if (loss == nxBcdLossNone) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(checked, expected.Value);
    } else {
      EXPECT_EQ(code, nxeValueDoesNotFit);
      EXPECT_EQ(checked, 7);
    }
    if ((loss & nxBcdLossInteger) == 0) {
      EXPECT_EQ(bestFit, expected.Value);
    } else {
      // Clamped with the value's sign instead of losing the leading digits.
      EXPECT_EQ(bestFit, n < 0 ? -target.BcdLimit : target.BcdLimit);
    }
  }
}

TEST(MapperRules, FloatToCurrencyRoundsTheExactProductOnce) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const int steps = TestSteps(20000, 1000000);
  for (int i = 0; i < steps; ++i) {
    // Scaling a 64-bit integer by 2^0 down to 2^-99 gives values from far above the currency range
    // to far below its smallest step, so both branches of the loop are reached.
    long double v = std::ldexp(static_cast<long double>(random()), -static_cast<int>(random() % 100));
    if (random() % 2) v = -v;
    int64_t n = 0;
    if (nxFloatToCurrency(v, n) != TnxCurrencyFit::Inside) {
      // A refusal is right only if the scaled value really lies beyond the range of int64_t.
      EXPECT_GT(std::fabs(v) * 10000, 9.2233720368547758E18L) << v;
      continue;
    }
    // The remainder v * 10000 - n is taken with one rounding.
    const long double rest = std::fmal(v, 10000.0L, -static_cast<long double>(n));
    ASSERT_LE(std::fabs(rest), 0.5L) << v;
    // An exact half must go to the even neighbour, as 2.5 goes to 2 and 3.5 to 4.
    if (std::fabs(rest) == 0.5L) {
      EXPECT_EQ(n % 2, 0) << v;
    }
  }
  int64_t n = 0;
  // NaN has no order, yet it has to give a definite answer, and that is Below.
  EXPECT_EQ(nxFloatToCurrency(NAN, n), TnxCurrencyFit::Below);
  EXPECT_EQ(nxFloatToCurrency(-INFINITY, n), TnxCurrencyFit::Below);
  EXPECT_EQ(nxFloatToCurrency(INFINITY, n), TnxCurrencyFit::Above);
  EXPECT_EQ(nxFloatToCurrency(922337203685477.5807L, n), TnxCurrencyFit::Inside);
  EXPECT_EQ(n, INT64_MAX);
  // The range is not symmetric: the counterpart of INT64_MAX is accepted above, while the input
  // for INT64_MIN counts as Below.
  EXPECT_EQ(nxFloatToCurrency(-922337203685477.5808L, n), TnxCurrencyFit::Below);
  // 0.000049 scales to 0.49 and rounds to 0. A value too small to show is still Inside and no
  // failure.
  EXPECT_EQ(nxFloatToCurrency(0.000049L, n), TnxCurrencyFit::Inside);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(nxFloatToCurrency(std::numeric_limits<long double>::denorm_min(), n),
            TnxCurrencyFit::Inside);
  EXPECT_EQ(n, 0);
}

// Whether C is at least as near to n / 10000 as its two neighbours.
template <class F>
bool Nearest(int64_t n, F c) {
  // Measures in units of 1/10000, |x * 10000 - n|, with a single rounding. The common factor does
  // not change which candidate is nearer.
  auto distance = [n](F x) {
    return std::fabs(std::fmal(static_cast<long double>(x), 10000.0L, -static_cast<long double>(n)));
  };
  const long double d = distance(c);
  return d <= distance(std::nextafter(c, F(INFINITY))) &&
         d <= distance(std::nextafter(c, F(-INFINITY)));
}

TEST(MapperRules, CurrencyToFloatRoundsOnce) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // The values just above 2^24 and 2^53 no longer fit a float or a double exactly. Converting them
  // to the narrow type before dividing would round twice, which is what this test is meant to
  // notice.
  std::vector<int64_t> values = {1, -1, 1000, (int64_t{1} << 24) + 1, (int64_t{1} << 53) + 3,
                                 INT64_MAX, INT64_MIN, 99999999999995};
  for (int i = 0; i < TestSteps(20000, 1000000); ++i)
    values.push_back(static_cast<int64_t>(random() >> (random() % 64)) * (i % 2 ? -1 : 1));
  for (int64_t n : values) {
    EXPECT_EQ(nxCurrencyToExtended(n), static_cast<long double>(n) / 10000) << n;
    EXPECT_TRUE(Nearest(n, nxCurrencyToDouble(n))) << n;
    EXPECT_TRUE(Nearest(n, nxCurrencyToSingle(n))) << n;
  }
  EXPECT_EQ(nxCurrencyToDouble(1), 0.0001);
  EXPECT_EQ(nxCurrencyToSingle(1), 0.0001f);
  // Doubles of this size are 0.125 apart, so .5807 lies between .5 and .625 and the nearer one is
  // .625.
  EXPECT_EQ(nxCurrencyToDouble(INT64_MAX), 922337203685477.625);
  EXPECT_EQ(nxCurrencyToDouble(INT64_MIN), -922337203685477.625);
}

TEST(MapperRules, TextIntoStringFields) {
  struct TTextCase {
    const char* Target;
    const char* Text;
    bool BestFit;
    TnxErrorCode Code;
    const char* Written;  // as ValueBytes reads it
  };
  // Longer than the 255 characters of the largest ShortString, so even that field has to cut or
  // refuse.
  static const std::string longText(300, 'x');
  const char* const kLong = longText.c_str();
  const TTextCase cases[] = {
      {"NullString(3)", "abcd", false, nxeValueDoesNotFit, nullptr},
      {"NullString(3)", "abcd", true, 0, "abc"},
      {"NullString(3)", "abc", false, 0, "abc"},
      {"ShortString(2)", "abc", true, 0, "ab"},
      {"ShortString(3)", "abc", false, 0, "abc"},
      {"ShortString(255)", kLong, true, 0, nullptr},
      {"ShortString(255)", kLong, false, nxeValueDoesNotFit, nullptr},
      {"WideString(2)", "abc", false, nxeValueDoesNotFit, nullptr},
      {"WideString(2)", "abc", true, 0, "ab"},
      {"WideString(2)", "ab", false, 0, "ab"},
  };
  for (const TTextCase& c : cases) {
    const auto field = MakeField(c.Target);
    const TnxMapperTarget target = nxMapperTarget(*field, false);
    // The whole buffer is filled with the guard byte and reaches 16 bytes past the field, so a
    // write beyond fdLength shows up below even when the text is cut.
    TBytes out(static_cast<size_t>(field->fdLength()) + 16, kGuard);
    EXPECT_EQ(nxWriteTextField(target, c.Text, c.BestFit, out.data()), c.Code) << c.Target;
    EXPECT_TRUE(std::all_of(out.begin() + field->fdLength(), out.end(),
                            [](uint8_t b) { return b == kGuard; }))
        << c.Target;
    if (c.Written) {
      const TBytes want = ValueBytes(field->FieldType(), c.Written);
      EXPECT_EQ(TBytes(out.begin(), out.begin() + want.size()), want) << c.Target;
    }
  }
}

TEST(MapperRules, EightBitTextReachesWideFieldsThroughTheCodePage) {
  const auto field = MakeField("WideString(4)");
  const TnxMapperTarget target = nxMapperTarget(*field, false);
  // Room for four 16-bit units and a closing zero unit.
  uint8_t out[10];
  ASSERT_EQ(nxWriteTextField(target, "1\xE9", false, out), 0);  // é in code page 1252
  uint16_t units[3];
  std::memcpy(units, out, 6);
  EXPECT_EQ(units[0], u'1');
  EXPECT_EQ(units[1], 0x00E9);
  EXPECT_EQ(units[2], 0);
  uint8_t wideChar[2];
  nxWriteCharField(nxtWideChar, '\xE9', wideChar);
  // Puts the unit together low byte first, the order in which it is stored.
  EXPECT_EQ(wideChar[0] | wideChar[1] << 8, 0x00E9);
}

}  // namespace
}  // namespace nx
