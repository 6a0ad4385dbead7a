// The class library's 10-byte Extended floating-point type as stored in
// records and streams: 64-bit significand with an explicit integer bit,
// then 15 bits of exponent (bias 16383) and the sign, little-endian.
#ifndef NX_PLATFORM_EXTENDED_H
#define NX_PLATFORM_EXTENDED_H

#include <cfloat>
#include <cstdint>
#include <cstring>

namespace nx {

constexpr int ExtendedSize = 10;

// The 80-bit format is the machine's long double: the stored bytes are
// its first ten bytes, so values move in and out without rounding.
static_assert(LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384,
              "Extended needs the 80-bit long double");

// Encodings the 80-bit format leaves invalid (a clear integer bit under a
// non-zero exponent: unnormals, pseudo-infinities, pseudo-NaNs) read as a
// quiet NaN, so damaged bytes never reach arithmetic as something else.
inline long double ReadExtended(const void* bytes) noexcept {
  long double value = 0;
  std::memcpy(&value, bytes, ExtendedSize);
  uint8_t top[2];
  std::memcpy(top, static_cast<const uint8_t*>(bytes) + 8, 2);
  const bool integerBit = (static_cast<const uint8_t*>(bytes)[7] & 0x80) != 0;
  if (!integerBit && ((top[0] | (top[1] & 0x7F) << 8) != 0)) return __builtin_nanl("");
  return value;
}
inline void WriteExtended(void* bytes, long double value) noexcept {
  std::memcpy(bytes, &value, ExtendedSize);
}
inline long double ExtendedToLongDouble(const uint8_t (&bytes)[ExtendedSize]) noexcept {
  return ReadExtended(bytes);
}
inline void LongDoubleToExtended(long double value, uint8_t (&bytes)[ExtendedSize]) noexcept {
  WriteExtended(bytes, value);
}

// Exact: every double is an Extended.
void DoubleToExtended(double value, uint8_t (&bytes)[ExtendedSize]);
// Rounded to nearest; out-of-range values become infinities or zeros.
double ExtendedToDouble(const uint8_t (&bytes)[ExtendedSize]);

}  // namespace nx

#endif  // NX_PLATFORM_EXTENDED_H
