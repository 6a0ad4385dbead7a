// Currency as the class library keeps it: a signed 64-bit count of
// ten-thousandths. All arithmetic here is exact; results that need
// rounding round half to even, and results that leave the 64-bit range
// raise EIntOverflow instead of wrapping.
#ifndef NX_PLATFORM_CURRENCY_H
#define NX_PLATFORM_CURRENCY_H

#include <compare>
#include <cstdint>

#include "SysUtils.h"

namespace nx {

struct Currency {
  static constexpr int64_t Scale = 10000;

  int64_t Value = 0;  // ten-thousandths

  static constexpr Currency FromRaw(int64_t raw) { return Currency{raw}; }
  // Whole units; EIntOverflow when value * 10000 does not fit.
  static Currency FromInt64(int64_t units);
  // The exact binary value of d rounded half to even at the fourth
  // decimal. EIntOverflow for NaN, infinities and values out of range.
  static Currency FromDouble(double d);
  static bool TryFromDouble(double d, Currency& out);

  double ToDouble() const { return static_cast<double>(Value) / Scale; }
  // To whole units, half to even / toward zero.
  int64_t Round() const;
  int64_t Trunc() const { return Value / Scale; }
  // Rounded half to even to 0..4 decimals (4 leaves the value unchanged).
  Currency RoundTo(int decimals) const;

  friend constexpr auto operator<=>(Currency, Currency) = default;
  friend Currency operator-(Currency a);
  friend Currency operator+(Currency a, Currency b);
  friend Currency operator-(Currency a, Currency b);
  // Exact product and quotient, rounded half to even at the fourth
  // decimal. Division by zero raises EIntOverflow.
  friend Currency operator*(Currency a, Currency b);
  friend Currency operator/(Currency a, Currency b);
  Currency& operator+=(Currency b) { return *this = *this + b; }
  Currency& operator-=(Currency b) { return *this = *this - b; }
};

constexpr Currency MinCurrency = Currency::FromRaw(INT64_MIN);
constexpr Currency MaxCurrency = Currency::FromRaw(INT64_MAX);

// n / d rounded half to even (d != 0). Shared by currency and decimal code.
__int128 RoundDivHalfEven(__int128 n, __int128 d);

}  // namespace nx

#endif  // NX_PLATFORM_CURRENCY_H
