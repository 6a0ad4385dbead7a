// The class library's binary-coded decimal record and the conversions the
// variant and the engine need. The value is the Precision digits read as
// an integer divided by 10^Places.
#ifndef NX_PLATFORM_BCD_H
#define NX_PLATFORM_BCD_H

#include <cstdint>
#include <string>
#include <string_view>

#include "Currency.h"
#include "FormatSettings.h"

namespace nx {

// 34 bytes, byte-exact with the class library's layout:
// byte 0 Precision (1..64); byte 1 bit 7 sign (set = negative), bit 6 a
// special-value flag carried along, bits 0-5 the places (digits after the
// point); bytes 2-33 the digits, two per byte, digit 0 (most significant)
// in the high nibble of byte 2.
struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};

  static constexpr uint8_t SignBit = 0x80;
  static constexpr uint8_t SpecialBit = 0x40;
  static constexpr uint8_t PlacesMask = 0x3F;

  bool IsNegative() const { return (SignSpecialPlaces & SignBit) != 0; }
  int Places() const { return SignSpecialPlaces & PlacesMask; }
  int Digit(int i) const {
    const uint8_t b = Fraction[i / 2];
    return (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
  }
  void SetDigit(int i, int d) {
    uint8_t& b = Fraction[i / 2];
    b = (i % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (d << 4))
                     : static_cast<uint8_t>((b & 0xF0) | (d & 0x0F));
  }
  // Precision 1..64, places not above the precision, every digit 0..9.
  bool IsValid() const;
};
static_assert(sizeof(TBcd) == 34, "TBcd is a 34-byte record");

constexpr int MaxFMTBcdFractionSize = 64;

// Raised for a malformed record (see TBcd::IsValid) or a value that does
// not fit its target.
NX_DECLARE_PLATFORM_EXCEPTION(EBcdError, Exception)

// By value: -1, 0 or 1. Records must be valid.
int BcdCompare(const TBcd& a, const TBcd& b);
bool BcdIsZero(const TBcd& bcd);

// Exactly, into Precision digits with Decimals places (defaults: 32
// digits, 4 places); false when the integer digits do not fit. Extra
// currency decimals beyond Decimals are rounded half to even.
bool CurrToBCD(Currency value, TBcd& bcd, int precision = 32, int decimals = 4);
// Rounded half to even at the fourth decimal; false when out of range.
bool BCDToCurr(const TBcd& bcd, Currency& value);
TBcd IntegerToBcd(int64_t value);
// Rounded half to even to an integer; false when out of range.
bool BcdToInt64(const TBcd& bcd, int64_t& value);
// The double's value rounded to 15 significant digits (as FloatToStr).
// EBcdError for NaN, infinities and values needing more than 64 digits.
TBcd DoubleToBcd(double value);
double BcdToDouble(const TBcd& bcd);

// Plain decimal text: no leading zeros but one before the separator,
// no trailing fraction zeros, "-" for negative, "0" for zero.
std::string BcdToStr(const TBcd& bcd, char decimalSeparator);
inline std::string BcdToStr(const TBcd& bcd, const TFormatSettings& fs = FormatSettings()) {
  return BcdToStr(bcd, fs.DecimalSeparator);
}
// Blanks around, an optional sign, digits with at most one decimal
// separator, at most 64 digits. The record keeps the text's places.
bool TryStrToBcd(std::string_view s, TBcd& bcd, char decimalSeparator);
inline bool TryStrToBcd(std::string_view s, TBcd& bcd, const TFormatSettings& fs = FormatSettings()) {
  return TryStrToBcd(s, bcd, fs.DecimalSeparator);
}
// Building blocks of the text parsers. SplitDecimalDigits reads digits
// with at most one separator (no sign, nothing else, at least one digit)
// into the integer digits without leading zeros and the fraction digits.
bool SplitDecimalDigits(std::string_view s, char decimalSeparator, std::string& intPart,
                        std::string& fracPart);
// A record of the digits (1..64 of them) with the last `places` after the
// point (places 0..63, not above the digit count); zero is never negative.
TBcd MakeBcd(std::string_view digits, int places, bool negative);
// EConvertError "'%s' is not a valid BCD value".
TBcd StrToBcd(std::string_view s, const TFormatSettings& fs = FormatSettings());

}  // namespace nx

#endif  // NX_PLATFORM_BCD_H
