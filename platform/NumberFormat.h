// Numbers to text and back, always through explicit format settings
// (never the C locale). Texts are 8-bit strings.
#ifndef NX_PLATFORM_NUMBER_FORMAT_H
#define NX_PLATFORM_NUMBER_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "Currency.h"
#include "FormatSettings.h"

namespace nx {

enum class TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// A value as decimal digits: value = 0.Digits * 10^Exponent, Digits
// without trailing zeros; empty Digits is zero.
struct TFloatDecimal {
  bool Negative = false;
  std::string Digits;
  int Exponent = 0;
};

// The double rounded to `precision` significant digits and to at most
// `decimals` digits after the point. As the class library does, the value
// is first taken to 18 significant digits and then rounded half away from
// zero, so 0.25 gives "0.3" at one decimal while 0.15 (just below .15 in
// binary) gives "0.1". Not for NaN or infinities.
TFloatDecimal FloatToDecimal(double value, int precision, int decimals = 9999);
// The same for an Extended (long double) value, whose exponent may reach
// beyond the double range ("1E400").
TFloatDecimal ExtendedToDecimal(long double value, int precision, int decimals = 9999);
// Exact digits of a currency value, rounded half away from zero to
// `decimals` digits after the point (0..4).
TFloatDecimal CurrToDecimal(Currency value, int decimals = 4);

std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);
// An optional sign and decimal digits, nothing else (no blanks).
// EConvertError "'%s' is not a valid integer value".
bool TryStrToInt(std::string_view s, int32_t& value);
int32_t StrToInt(std::string_view s);
bool TryStrToInt64(std::string_view s, int64_t& value);
int64_t StrToInt64(std::string_view s);

// General format with 15 significant digits ("1.5", "1E20", "1E-5").
std::string FloatToStr(double value, const TFormatSettings& fs = FormatSettings());
std::string ExtendedToStr(long double value, const TFormatSettings& fs = FormatSettings());
// ffGeneral: precision significant digits, exponent form when the value
// needs more than precision integer digits or is below 0.0001; digits is
// the minimum count of exponent digits. ffExponent: "d.dddE+ddd".
// ffFixed / ffNumber: digits decimals (ffNumber with thousand separators).
// ffCurrency: the settings' currency layouts with digits decimals.
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs = FormatSettings());
std::string ExtendedToStrF(long double value, TFloatFormat format, int precision, int digits,
                           const TFormatSettings& fs = FormatSettings());
// Decimal digits already made (a currency's exact digits rounded to a
// precision, say) in one of the formats above.
std::string FloatDecimalToStr(const TFloatDecimal& d, TFloatFormat format, int precision,
                              int digits, const TFormatSettings& fs = FormatSettings());
// Keeps `precision` significant digits, rounding half away from zero as
// FloatToDecimal does.
void RoundFloatDecimal(TFloatDecimal& d, int precision);
// Format strings of "0", "#", ".", ",", "E+"/"E-", quoted literals and up
// to three ";"-separated sections (positive; negative; zero).
std::string FormatFloat(std::string_view format, double value,
                        const TFormatSettings& fs = FormatSettings());
// Blanks around, an optional sign, digits with the settings' decimal
// separator, an optional exponent. No thousand separators.
// EConvertError "'%s' is not a valid floating point value".
bool TryStrToFloat(std::string_view s, double& value, const TFormatSettings& fs = FormatSettings());
double StrToFloat(std::string_view s, const TFormatSettings& fs = FormatSettings());

// Plain fixed notation (never an exponent) of the value rounded to
// `precision` significant digits, trailing fraction zeros removed.
std::string FloatToPlainStr(double value, int precision, char decimalSeparator);

std::string CurrToStr(Currency value, const TFormatSettings& fs = FormatSettings());
std::string CurrToStrF(Currency value, TFloatFormat format, int digits,
                       const TFormatSettings& fs = FormatSettings());
// As StrToFloat, but exact: the text's decimal value is rounded half to
// even at the fourth decimal. EConvertError "'%s' is not a valid currency value".
bool TryStrToCurr(std::string_view s, Currency& value, const TFormatSettings& fs = FormatSettings());
Currency StrToCurr(std::string_view s, const TFormatSettings& fs = FormatSettings());

}  // namespace nx

#endif  // NX_PLATFORM_NUMBER_FORMAT_H
