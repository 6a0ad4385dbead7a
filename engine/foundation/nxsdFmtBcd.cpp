/*
 * Converts BCD records to and from text, doubles and currency, and fits values into a field's
 * precision and scale. Text and finite doubles both end in the nxTryStrToBcd overload that takes a
 * separator, which builds the record. Field writes go through nxBcdRescale, which moves digits by
 * power of ten and reports losses as flags; the checked forms turn flags that are not allowed into
 * EnxBcdOverflow. Text and double routines raise the plain EBcd exceptions instead, so callers of
 * the two groups catch different types.
 */
#include "nxsdFmtBcd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "NumberFormat.h"

namespace nx {

namespace {

[[noreturn]] void RaiseEnxOverflow() {
  throw EnxBcdOverflow::CreateByCodeMsg(DBIERR_OUTOFRANGE, "BCD overflow");
}

char ProcessSeparator() { return FormatSettings().DecimalSeparator; }

void CheckRecord(const TBcd& bcd) {
  if (!bcd.IsValid()) throw EBcdOverflowException("BCD overflow");
}

TBcd ZeroRecord() {
  TBcd r;
  r.Precision = 8;
  r.SignSpecialPlaces = 2;
  return r;
}

}  // namespace

std::string nxBcdToStr(const TBcd& bcd) {
  CheckRecord(bcd);
  return BcdToStr(bcd, ProcessSeparator());
}

double nxBcdToDouble(const TBcd& bcd) {
  CheckRecord(bcd);
  return BcdToDouble(bcd);
}

bool nxTryStrToBcd(std::string_view s, TBcd& bcd) {
  return nxTryStrToBcd(s, bcd, ProcessSeparator());
}

// Every refusal returns before bcd is assigned, so on false the caller's record is unchanged.
bool nxTryStrToBcd(std::string_view s, TBcd& bcd, char decimalSeparator) {
  if (s.empty() || s == "0") {
    bcd = ZeroRecord();
    return true;
  }
  const bool negative = s[0] == '-';
  std::string intPart, fracPart;
  // A second sign, a second separator or any other character is refused.
  if (!SplitDecimalDigits(s.substr(negative ? 1 : 0), decimalSeparator, intPart, fracPart))
    return false;
  if (intPart.size() > MaxFMTBcdFractionSize) return false;
  // Fraction digits beyond what 64 digits (and 63 places) can hold are cut.
  const size_t roomForFraction =
      std::min<size_t>(MaxFMTBcdFractionSize - intPart.size(), TBcd::PlacesMask);
  // Cut, not rounded: after 62 integer digits the fraction "789" keeps "78".
  if (fracPart.size() > roomForFraction) fracPart.resize(roomForFraction);
  if (intPart.empty() && fracPart.empty()) {
    bcd = ZeroRecord();
    return true;
  }
  // Places are counted after the cut, trailing zeros included: "12.50" gives the digits 1250 with
  // 2 places.
  bcd = MakeBcd(intPart + fracPart, static_cast<int>(fracPart.size()), negative);
  return true;
}

TBcd nxStrToBcd(std::string_view s) { return nxStrToBcd(s, ProcessSeparator()); }

TBcd nxStrToBcd(std::string_view s, char decimalSeparator) {
  TBcd r;
  if (!nxTryStrToBcd(s, r, decimalSeparator))
    throw EBcdException(std::string(s) + " is not a valid BCD value");
  return r;
}

TBcd nxDoubleToBcd(double value) {
  // The text of a NaN or infinity is no digit string, so the parser refuses it and raises
  // EBcdException with that text.
  if (!std::isfinite(value)) return nxStrToBcd(FloatToStr(value, DefaultFormatSettings()), '.');
  // Written out in full: a general text form would give "1E-5".
  const std::string text = FloatToPlainStr(value, 15, '.');
  const std::string_view magnitude = std::string_view(text).substr(text[0] == '-' ? 1 : 0);
  // Tested here because the parser would report too many integer digits as an invalid value, not
  // as an overflow.
  if (magnitude.substr(0, magnitude.find('.')).size() > MaxFMTBcdFractionSize) throw EBcdOverflowException("BCD overflow");
  return nxStrToBcd(text, '.');
}

bool nxBcdToCurr(const TBcd& bcd, Currency& value) {
  if (!bcd.IsValid()) return false;
  return BCDToCurr(bcd, value);
}

Variant nxBcdToVariant(const TBcd& bcd) { return Variant(bcd); }

TBcd nxVariantToBcd(const Variant& value) { return value.AsBcd(); }

TnxBcdLossFlags nxBcdRescale(const TBcd& source, TBcd& dest, int precision, int scale) {
  if (!source.IsValid() || precision < 1 || precision > MaxFMTBcdFractionSize || scale < 0 ||
      scale > precision || scale > TBcd::PlacesMask)
    RaiseEnxOverflow();
  TBcd r;
  r.Precision = static_cast<uint8_t>(precision);
  // The scale shares this byte with the sign and special bits, so a scale above PlacesMask would
  // spill into them.
  r.SignSpecialPlaces = static_cast<uint8_t>(
      scale | (source.SignSpecialPlaces & (TBcd::SignBit | TBcd::SpecialBit)));
  TnxBcdLossFlags flags = nxBcdLossNone;
  const int sourcePrecision = source.Precision;
  // Destination integer digits minus source integer digits. 123.45 (precision 5, places 2) into
  // precision 6, scale 1 gives 5 - 3 = 2: digit 1 lands at position 2, 4 at position 5, and 5 at
  // position 6, past the end, which flags a fraction loss.
  const int shift = precision - scale - sourcePrecision + source.Places();
  for (int i = 0; i < sourcePrecision; ++i) {
    const int digit = source.Digit(i);
    const int e = shift + i;  // the destination digit of the same power of ten
    if (e < 0) {
      if (digit != 0) flags |= nxBcdLossInteger;
    } else if (e >= precision) {
      if (digit != 0) flags |= nxBcdLossFraction;
    } else {
      r.SetDigit(e, digit);
    }
  }
  // Assigned last, so dest may be the same record as source.
  dest = r;
  return flags;
}

void nxBcdRescaleChecked(const TBcd& source, int precision, int scale, TBcd& dest,
                         TnxBcdLossFlags allowedLoss) {
  // On a refused loss dest has already been overwritten with the shortened value.
  if (nxBcdRescale(source, dest, precision, scale) & ~allowedLoss) RaiseEnxOverflow();
}

TnxBcdLossFlags nxCurrencyToBcd(TBcd& dest, int precision, int scale, Currency value) {
  TBcd full;
  // Currency has four decimals, so scale 4 keeps them all and the flags come from the rescale
  // alone.
  if (!CurrToBCD(value, full, 32, 4)) RaiseEnxOverflow();
  return nxBcdRescale(full, dest, precision, scale);
}

void nxCurrencyToBcdChecked(int precision, int scale, TnxBcdLossFlags allowedLoss, TBcd& dest,
                            Currency value) {
  if (nxCurrencyToBcd(dest, precision, scale, value) & ~allowedLoss) RaiseEnxOverflow();
}

void nxVariantToBcdField(const Variant& value, int precision, int scale, void* buffer,
                         size_t bufferSize) {
  if (precision < 1 || bufferSize < nxFmtBcdFieldSize(precision)) RaiseEnxOverflow();
  TBcd record;
  nxBcdRescaleChecked(nxVariantToBcd(value), precision, scale, record, nxBcdLossFraction);
  // Copies by bufferSize, not by field size: a buffer longer than the field also receives the
  // record's following bytes.
  std::memcpy(buffer, &record, std::min(bufferSize, sizeof(TBcd)));
}

Currency nxVariantToBcdCurrency(const Variant& value, int precision, int scale) {
  Currency c;
  try {
    c = value.AsCurrency();
    // Rounding up can leave the currency range as well.
    if (scale >= 0 && scale <= 3) c = c.RoundTo(scale);
  } catch (const EVariantOverflowError&) {
    RaiseEnxOverflow();
  } catch (const EIntOverflow&) {
    RaiseEnxOverflow();
  }
  const int k = precision - scale;
  // Currency ends near 9.2 * 10^14, so a limit of 10^15 or more could never be exceeded.
  if (k >= 1 && k <= 14) {
    int64_t limit = 1;
    for (int i = 0; i < k; ++i) limit *= 10;
    const int64_t units = c.Trunc();
    // Only whole units count: with precision 5 and scale 2 the limit is 1000, so 1000.99 passes
    // and 1001 raises.
    if ((units < 0 ? -units : units) > limit) RaiseEnxOverflow();
  }
  return c;
}

}  // namespace nx
