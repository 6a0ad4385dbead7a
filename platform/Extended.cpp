/*
 * Converts between double and the 10-byte format: widening moves the bit fields, narrowing scales
 * the significand with ldexp.
 */
#include "Extended.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace nx {

// The memcpy calls below store host integers directly.
static_assert(std::endian::native == std::endian::little, "records are little-endian");

void DoubleToExtended(double value, uint8_t (&bytes)[ExtendedSize]) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const uint16_t sign = (bits >> 63) ? 0x8000 : 0;
  const int dexp = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t mantissa = 0;
  uint16_t exponent = 0;
  if (dexp == 0x7FF) {  // infinity or NaN (payload kept)
    exponent = 0x7FFF;
    // Shifting by 11 puts the 52 fraction bits right below the explicit integer bit 63.
    mantissa = (uint64_t{1} << 63) | (frac << 11);
  } else if (dexp != 0) {
    exponent = static_cast<uint16_t>(dexp - 1023 + 16383);
    mantissa = (uint64_t{1} << 63) | (frac << 11);
  } else if (frac != 0) {  // a subnormal double is a normal Extended
    // The smallest subnormal has frac 1, so lz is 63, the mantissa 2^63 and the exponent 15309,
    // which is 2^-1074.
    const int lz = std::countl_zero(frac);
    mantissa = frac << lz;
    exponent = static_cast<uint16_t>(63 - 1074 - lz + 16383);
  }
  const uint16_t top = static_cast<uint16_t>(sign | exponent);
  std::memcpy(bytes, &mantissa, 8);
  std::memcpy(bytes + 8, &top, 2);
}

double ExtendedToDouble(const uint8_t (&bytes)[ExtendedSize]) {
  uint64_t mantissa;
  uint16_t top;
  std::memcpy(&mantissa, bytes, 8);
  std::memcpy(&top, bytes + 8, 2);
  const bool negative = (top & 0x8000) != 0;
  const int exponent = top & 0x7FFF;
  double r;
  if (exponent == 0x7FFF) {
    // The shift drops the integer bit, so the fraction alone tells infinity from NaN.
    r = (mantissa << 1) == 0 ? HUGE_VAL : std::nan("");
  } else if (mantissa == 0) {
    r = 0;
  } else {
    // The significand rounds to 53 bits here; the scaling is exact unless
    // the result leaves the double range.
    r = std::ldexp(static_cast<double>(mantissa), (exponent == 0 ? 1 : exponent) - 16383 - 63);
  }
  // Applied last, so zero keeps its sign too.
  return negative ? -r : r;
}

}  // namespace nx
