// The engine's BCD toolkit: BCD records to and from text, doubles and
// currency by the engine's rules; copying a value into the fixed precision
// and scale of an nxtFmtBCD field with a report of lost digits; and the
// range check of nxtBCD (currency-based) values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Bcd.h"
#include "Currency.h"
#include "Variant.h"
#include "nxllException.h"

namespace nx {

// Engine exceptions, raised with code 9985 and "BCD overflow".
NX_DECLARE_ENGINE_EXCEPTION(EnxBcdException, EnxBaseException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBcdOverflow, EnxBcdException)
// Plain exceptions of the text routines.
NX_DECLARE_PLATFORM_EXCEPTION(EBcdException, Exception)
NX_DECLARE_PLATFORM_EXCEPTION(EBcdOverflowException, EBcdException)

// Result of rescaling: which non-zero digits did not survive.
using TnxBcdLossFlags = uint8_t;
constexpr TnxBcdLossFlags nxBcdLossNone = 0;
constexpr TnxBcdLossFlags nxBcdLossInteger = 1;   // integer digits did not fit
constexpr TnxBcdLossFlags nxBcdLossFraction = 2;  // fraction digits were dropped

// Bytes of an nxtFmtBCD field of the given precision (units).
constexpr size_t nxFmtBcdFieldSize(int precision) {
  return static_cast<size_t>((precision + 1) / 2 + 2);
}

// The value's text with the process's decimal separator: no leading zeros
// but one before the separator, no trailing fraction zeros, "0" for every
// zero. EBcdOverflowException "BCD overflow" for a malformed record
// (precision 0 or above 64, places above the precision, a nibble above 9).
std::string nxBcdToStr(const TBcd& bcd);
double nxBcdToDouble(const TBcd& bcd);

// Digits, one leading "-" and at most one separator; nothing else (no
// blanks, no exponent). "" and "0" give precision 8, places 2. Leading
// integer zeros are dropped; the text's fraction digits (trailing zeros
// included) set the places. More than 64 integer digits are refused;
// fraction digits beyond 64 digits in all are cut off.
bool nxTryStrToBcd(std::string_view s, TBcd& bcd);  // process separator
bool nxTryStrToBcd(std::string_view s, TBcd& bcd, char decimalSeparator);
// EBcdException "%s is not a valid BCD value".
TBcd nxStrToBcd(std::string_view s);
TBcd nxStrToBcd(std::string_view s, char decimalSeparator);
// The value rounded to 15 significant digits, written out in full (1E-5
// and 1E20 work). EBcdOverflowException when it needs more than 64 integer
// digits, EBcdException for NaN and infinities.
TBcd nxDoubleToBcd(double value);
// False for a malformed record or a value outside the currency range;
// otherwise rounded half to even at the fourth decimal.
bool nxBcdToCurr(const TBcd& bcd, Currency& value);

Variant nxBcdToVariant(const TBcd& bcd);
// A variant of another kind is first converted to the BCD kind.
TBcd nxVariantToBcd(const Variant& value);

// Writes into dest the source's value in the given precision (1..64) and
// scale (0..63, not above the precision). Digits that do not fit are
// dropped, not rounded. EnxBcdOverflow for a malformed source or target.
TnxBcdLossFlags nxBcdRescale(const TBcd& source, TBcd& dest, int precision, int scale);
// EnxBcdOverflow when a loss happens that allowedLoss does not contain.
void nxBcdRescaleChecked(const TBcd& source, int precision, int scale, TBcd& dest,
                         TnxBcdLossFlags allowedLoss);
TnxBcdLossFlags nxCurrencyToBcd(TBcd& dest, int precision, int scale, Currency value);
void nxCurrencyToBcdChecked(int precision, int scale, TnxBcdLossFlags allowedLoss, TBcd& dest,
                            Currency value);

// Writes an nxtFmtBCD field: bufferSize must be at least
// nxFmtBcdFieldSize(precision); fraction loss is allowed, integer loss
// raises EnxBcdOverflow. At most 34 bytes are written.
void nxVariantToBcdField(const Variant& value, int precision, int scale, void* buffer,
                         size_t bufferSize);
// The currency value for an nxtBCD field of the given precision and scale:
// rounded half to even to scale (0..3) decimals, then range-checked:
// with K = precision - scale in 1..14, the integer part may not exceed
// 10^K in absolute value (10^K itself passes); K above 14 accepts every
// currency value, K of 0 or less checks nothing. EnxBcdOverflow otherwise.
Currency nxVariantToBcdCurrency(const Variant& value, int precision, int scale);

// The routines other units reach through these fixed entries.
using TnxBcdCompareProc = int (*)(const TBcd&, const TBcd&);
using TnxBcdToDoubleProc = double (*)(const TBcd&);
using TnxStrToBcdProc = TBcd (*)(std::string_view);
using TnxStrToBcdSepProc = TBcd (*)(std::string_view, char);
using TnxDoubleToBcdProc = TBcd (*)(double);
using TnxTryStrToBcdProc = bool (*)(std::string_view, TBcd&);
using TnxTryStrToBcdSepProc = bool (*)(std::string_view, TBcd&, char);
using TnxBcdToCurrProc = bool (*)(const TBcd&, Currency&);

inline constexpr TnxBcdCompareProc nxBcdCompareProc = &BcdCompare;
inline constexpr TnxBcdToDoubleProc nxBcdToDoubleProc = &nxBcdToDouble;
inline constexpr TnxStrToBcdProc nxStrToBcdProc = &nxStrToBcd;
inline constexpr TnxStrToBcdSepProc nxStrToBcdSepProc = &nxStrToBcd;
inline constexpr TnxDoubleToBcdProc nxDoubleToBcdProc = &nxDoubleToBcd;
inline constexpr TnxTryStrToBcdProc nxTryStrToBcdProc = &nxTryStrToBcd;
inline constexpr TnxTryStrToBcdSepProc nxTryStrToBcdSepProc = &nxTryStrToBcd;
inline constexpr TnxBcdToCurrProc nxBcdToCurrProc = &nxBcdToCurr;

}  // namespace nx
