/*
 * Checks a fixed-point money type that holds a 64-bit count of ten-thousandths. The expected
 * values are mostly raw counts, so a rounding error of a single tick shows up. The tests go
 * through conversion from double, arithmetic, overflow and rounding to fewer digits. Ties go to
 * the even neighbour, and a result outside 64 bits raises EIntOverflow or, in the Try form,
 * returns false.
 */
#include "Currency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nx {
namespace {

TEST(Currency, FromDoubleRoundsTheExactBinaryValueHalfToEven) {
  const struct {
    double Value;
    int64_t Raw;
  } cases[] = {
      {1.03125, 10312},  // exactly 10312.5 ticks: to even
      {1.09375, 10938},  // exactly 10937.5 ticks: to even
      {-1.03125, -10312},
      {0.00005, 1},      // the double is slightly above half a tick
      {0.00015, 1},      // the double is slightly below 1.5 ticks
      {1.5, 15000},
      {-0.0, 0},
      {922337203685477.0, 9223372036854770000},
      {1e-300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Currency::FromDouble(c.Value).Value, c.Raw) << c.Value;
  Currency c;
  // 1e16 would need 1e20 ticks, while 64 bits end near 9.22e18.
  EXPECT_FALSE(Currency::TryFromDouble(1e16, c));
  EXPECT_FALSE(Currency::TryFromDouble(std::numeric_limits<double>::quiet_NaN(), c));
  EXPECT_FALSE(Currency::TryFromDouble(-std::numeric_limits<double>::infinity(), c));
  EXPECT_THROW(Currency::FromDouble(1e300), EIntOverflow);
}

TEST(Currency, ArithmeticIsExact) {
  const Currency a = Currency::FromRaw(12345);  // 1.2345
  const Currency b = Currency::FromRaw(20000);  // 2
  EXPECT_EQ((a + b).Value, 32345);
  EXPECT_EQ((a - b).Value, -7655);
  // The raw product carries the scale twice and is divided by it once: 12345 * 20000 / 10000 =
  // 24690.
  EXPECT_EQ((a * b).Value, 24690);
  EXPECT_EQ((a / b).Value, 6172);                   // 0.61725 -> half to even
  EXPECT_EQ((Currency::FromRaw(5) * Currency::FromRaw(5000)).Value, 2);  // 0.00025 -> 0.0002
  EXPECT_EQ((Currency::FromRaw(15) * Currency::FromRaw(5000)).Value, 8);  // 0.00075 -> 0.0008
  EXPECT_EQ((Currency::FromInt64(1) / Currency::FromInt64(3)).Value, 3333);
  EXPECT_EQ((-a).Value, -12345);
  EXPECT_LT(a, b);
  Currency c = a;
  c += b;
  c -= a;
  EXPECT_EQ(c, b);
}

TEST(Currency, OverflowIsRaisedNotWrapped) {
  EXPECT_THROW(MaxCurrency + Currency::FromRaw(1), EIntOverflow);
  EXPECT_THROW(MinCurrency - Currency::FromRaw(1), EIntOverflow);
  // The lowest 64-bit value has no positive counterpart, so negating it overflows.
  EXPECT_THROW(-MinCurrency, EIntOverflow);
  EXPECT_THROW(MaxCurrency * Currency::FromInt64(2), EIntOverflow);
  EXPECT_THROW(Currency::FromInt64(1) / Currency{}, EIntOverflow);
  EXPECT_THROW(Currency::FromInt64(INT64_MAX / 1000), EIntOverflow);
  // The raw product is INT64_MAX * 10000 before it is scaled back, so the intermediate must be
  // wider than 64 bits; only the final result decides about overflow.
  EXPECT_EQ((MaxCurrency * Currency::FromInt64(1)).Value, INT64_MAX);
}

TEST(Currency, Rounding) {
  EXPECT_EQ(Currency::FromRaw(25000).Round(), 2);
  EXPECT_EQ(Currency::FromRaw(35000).Round(), 4);
  // -2.5001 is past the tie and goes to -3, whereas Trunc below cuts -2.9999 towards zero.
  EXPECT_EQ(Currency::FromRaw(-25001).Round(), -3);
  EXPECT_EQ(Currency::FromRaw(-29999).Trunc(), -2);
  EXPECT_EQ(Currency::FromRaw(9999950).RoundTo(2).Value, 10000000);  // 999.995 -> 1000.00
  EXPECT_EQ(Currency::FromRaw(9999850).RoundTo(2).Value, 9999800);   // 999.985 -> 999.98
  EXPECT_EQ(Currency::FromRaw(12345).RoundTo(4).Value, 12345);
  EXPECT_EQ(Currency::FromRaw(15000).RoundTo(0).Value, 20000);
  // Both calls stand for -3.5, a tie between -3 and -4, and the even one wins whichever operand
  // carries the sign.
  EXPECT_EQ(RoundDivHalfEven(-7, 2), -4);
  EXPECT_EQ(RoundDivHalfEven(7, -2), -4);
  EXPECT_EQ(RoundDivHalfEven(5, 2), 2);
}

}  // namespace
}  // namespace nx
