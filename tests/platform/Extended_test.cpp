/*
 * Checks the conversion of double and long double to and from a ten-byte stored form. Its first
 * eight bytes hold the significand, low byte first, with the integer bit written out as the top
 * bit; the last two hold the sign and an exponent biased by 16383. Doubles must survive the trip
 * exactly, wider values round when read as double, and malformed patterns read as NaN. The long
 * double tests expect a platform whose long double has this same precision and range.
 */
#include "Extended.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace nx {
namespace {

TEST(Extended, EveryDoubleRoundTrips) {
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.5,
                           0.1,
                           1e300,
                           -1e-300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min() * 12345,
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double d : values) {
    uint8_t ext[ExtendedSize];
    DoubleToExtended(d, ext);
    const double back = ExtendedToDouble(ext);
    EXPECT_EQ(back, d) << d;
    // 0.0 and -0.0 compare equal, so the equality above would miss a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(d)) << d;
  }
  uint8_t ext[ExtendedSize];
  // NaN is unequal to itself and so can't go through the loop above.
  DoubleToExtended(std::nan(""), ext);
  EXPECT_TRUE(std::isnan(ExtendedToDouble(ext)));
}

TEST(Extended, KnownBytes) {
  uint8_t ext[ExtendedSize];
  DoubleToExtended(1.0, ext);
  // The 0x80 is the integer bit alone, and 0xFF, 0x3F read low byte first as 0x3FFF, which is
  // 16383, the exponent of 2^0.
  const uint8_t one[ExtendedSize] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(std::memcmp(ext, one, ExtendedSize), 0);
  // The smallest double is a normal Extended: 2^-1074.
  DoubleToExtended(std::numeric_limits<double>::denorm_min(), ext);
  EXPECT_EQ(ext[7], 0x80);
  // The exponent is put together from its low and high byte: 16383 - 1074 = 15309, with the sign
  // bit above it clear. The denormal double has been normalized, leaving just the integer bit in
  // the significand.
  EXPECT_EQ(ext[8] | ext[9] << 8, 16383 - 1074);
}

TEST(Extended, ExtendedBeyondDoubleRounds) {
  // 1 + 2^-63: more precision than a double holds, reads as 1.
  const uint8_t fine[ExtendedSize] = {1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(ExtendedToDouble(fine), 1.0);
  // 2^16000: beyond the double range.
  const uint16_t exp = 16383 + 16000;
  // The exponent is 32383, or 0x7E7F, stored as 0x7F, 0x7E. It lies below 0x7FFF, so the input is
  // finite, and the infinity comes from overflow in the conversion.
  const uint8_t huge[ExtendedSize] = {0, 0, 0, 0, 0, 0, 0, 0x80, static_cast<uint8_t>(exp),
                                      static_cast<uint8_t>(exp >> 8)};
  EXPECT_TRUE(std::isinf(ExtendedToDouble(huge)));
  // An exponent of 1 means 2^-16382, far below the least double, 2^-1074, so the result rounds to
  // zero.
  const uint8_t tiny[ExtendedSize] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x00};
  EXPECT_EQ(ExtendedToDouble(tiny), 0.0);
}

TEST(Extended, LongDoubleIsTheStoredForm) {
  // The same bytes as the double route, and values the double cannot hold.
  const double values[] = {0.0, -1.5, 0.1, 1e300, std::numeric_limits<double>::denorm_min()};
  // A double widens to long double without loss, so both routes have to store identical bytes.
  for (double d : values) {
    uint8_t viaDouble[ExtendedSize], viaLong[ExtendedSize];
    DoubleToExtended(d, viaDouble);
    LongDoubleToExtended(d, viaLong);
    EXPECT_EQ(std::memcmp(viaDouble, viaLong, ExtendedSize), 0) << d;
  }
  const long double big[] = {1E400L, -1E-4000L, 1.0L + 0x1p-63L,
                             std::numeric_limits<long double>::max()};
  for (long double v : big) {
    uint8_t ext[ExtendedSize];
    LongDoubleToExtended(v, ext);
    // These values overflow, underflow or round in a double, so equality shows that neither
    // direction passes through one.
    EXPECT_EQ(ExtendedToLongDouble(ext), v);
  }
  const uint8_t fine[ExtendedSize] = {1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  // These bytes read as exactly 1.0 through ExtendedToDouble; here the last significand bit must
  // survive.
  EXPECT_EQ(ReadExtended(fine), 1.0L + 0x1p-63L);
}

TEST(Extended, InvalidEncodingsReadAsNaN) {
  // An unnormal (exponent set, integer bit clear), a pseudo-infinity and a
  // pseudo-NaN; a denormal (exponent and integer bit clear) stays a value.
  const uint8_t unnormal[ExtendedSize] = {0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0x3F};
  const uint8_t pseudoInfinity[ExtendedSize] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x7F};
  // The sign bit is set here as well, which shows that the check on the integer bit doesn't depend
  // on the sign.
  const uint8_t pseudoNaN[ExtendedSize] = {1, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0xFF};
  EXPECT_TRUE(std::isnan(ReadExtended(unnormal)));
  EXPECT_TRUE(std::isnan(ReadExtended(pseudoInfinity)));
  EXPECT_TRUE(std::isnan(ReadExtended(pseudoNaN)));
  const uint8_t denormal[ExtendedSize] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The lowest significand bit with a zero exponent is the least positive long double, so reading
  // it as zero or NaN would lose a proper value.
  EXPECT_EQ(ReadExtended(denormal), std::numeric_limits<long double>::denorm_min());
  const uint8_t zero[ExtendedSize] = {};
  EXPECT_EQ(ReadExtended(zero), 0.0L);
}

}  // namespace
}  // namespace nx
