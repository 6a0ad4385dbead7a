// The class library's 10-byte Extended floating-point type as stored in
// records and streams: 64-bit significand with an explicit integer bit,
// then 15 bits of exponent (bias 16383) and the sign, little-endian.
#pragma once

#include <cstdint>

namespace nx {

constexpr int ExtendedSize = 10;

// Exact: every double is an Extended.
void DoubleToExtended(double value, uint8_t (&bytes)[ExtendedSize]);
// Rounded to nearest; out-of-range values become infinities or zeros.
double ExtendedToDouble(const uint8_t (&bytes)[ExtendedSize]);

}  // namespace nx
