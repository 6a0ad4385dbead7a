/*
 * Does fixed-point money arithmetic by widening raw 64-bit values to 128 bits, rounding quotients
 * half to even and narrowing through one range check that throws. A double is split into an
 * integer and a power of two, so its only rounding is the one to the fourth decimal.
 */
#include "Currency.h"

#include <cmath>

namespace nx {

namespace {

[[noreturn]] void Overflow() { throw EIntOverflow("Currency overflow"); }

Currency FromWide(__int128 v) {
  if (v > INT64_MAX || v < INT64_MIN) Overflow();
  return Currency::FromRaw(static_cast<int64_t>(v));
}

}  // namespace

__int128 RoundDivHalfEven(__int128 n, __int128 d) {
  __int128 q = n / d;
  const __int128 r = n % d;
  if (r != 0) {
    const __int128 twiceR = r < 0 ? -2 * r : 2 * r;
    const __int128 absD = d < 0 ? -d : d;
    // 25000 / 10000 is a tie with even q, so it stays 2; 35000 / 10000 goes from 3 to 4. The
    // direction comes from the operands because q may be 0, as in -6 / 10, which gives -1.
    if (twiceR > absD || (twiceR == absD && (q & 1) != 0)) q += ((n < 0) != (d < 0)) ? -1 : 1;
  }
  return q;
}

Currency Currency::FromInt64(int64_t units) {
  return FromWide(static_cast<__int128>(units) * Scale);
}

bool Currency::TryFromDouble(double d, Currency& out) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out = Currency{};
    return true;
  }
  // d = m * 2^e exactly, m an integer of at most 53 bits.
  int exp = 0;
  const double frac = std::frexp(d, &exp);
  const auto m = static_cast<int64_t>(std::ldexp(frac, 53));
  const int e = exp - 53;
  const __int128 scaled = static_cast<__int128>(m) * Scale;  // below 2^67
  __int128 v;
  if (e >= 0) {
    // m is at least 2^52 in magnitude, so a larger e is out of range anyway. At e = 60 the product
    // stays below 2^127 and still fits.
    if (e > 60) return false;
    v = scaled * (static_cast<__int128>(1) << e);
  } else if (e < -100) {
    v = 0;  // far below half a ten-thousandth
  } else {
    v = RoundDivHalfEven(scaled, static_cast<__int128>(1) << -e);
  }
  if (v > INT64_MAX || v < INT64_MIN) return false;
  out = Currency{static_cast<int64_t>(v)};
  return true;
}

Currency Currency::FromDouble(double d) {
  Currency c;
  if (!TryFromDouble(d, c)) Overflow();
  return c;
}

int64_t Currency::Round() const {
  return static_cast<int64_t>(RoundDivHalfEven(Value, Scale));
}

Currency Currency::RoundTo(int decimals) const {
  if (decimals >= 4) return *this;
  if (decimals < 0) decimals = 0;
  __int128 unit = 1;
  // Two decimals give unit 100, so raw 12345 divides to 123 and becomes 12300.
  for (int i = decimals; i < 4; ++i) unit *= 10;
  return FromWide(RoundDivHalfEven(Value, unit) * unit);
}

Currency operator-(Currency a) { return FromWide(-static_cast<__int128>(a.Value)); }

Currency operator+(Currency a, Currency b) {
  return FromWide(static_cast<__int128>(a.Value) + b.Value);
}

Currency operator-(Currency a, Currency b) {
  return FromWide(static_cast<__int128>(a.Value) - b.Value);
}

Currency operator*(Currency a, Currency b) {
  return FromWide(RoundDivHalfEven(static_cast<__int128>(a.Value) * b.Value, Currency::Scale));
}

Currency operator/(Currency a, Currency b) {
  if (b.Value == 0) Overflow();
  return FromWide(RoundDivHalfEven(static_cast<__int128>(a.Value) * Currency::Scale, b.Value));
}

}  // namespace nx
