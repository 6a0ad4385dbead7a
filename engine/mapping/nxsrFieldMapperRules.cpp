/*
 * Holds the rules by which converted values are written to a target field, and the conversions
 * between currency counts and floating point. nxMapperTarget condenses a field descriptor into
 * lengths, a BCD step and a BCD limit, which the text and BCD writers then use without going back
 * to the descriptor. Those writers either refuse a value that does not fit or, when the caller
 * allows it, cut it to what fits. Currency and BCD values are int64_t counts of 1/10000, so 1.5 is
 * 15000.
 */
#include "nxsrFieldMapperRules.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "IcuLocales.h"
#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryField.h"

namespace nx {

static_assert(std::endian::native == std::endian::little, "fields are little-endian");

namespace {

// 128 bits are needed because nxMapperTarget goes up to 10^19 and multiplies that by 10000.
__int128 Pow10(int exponent) {
  __int128 r = 1;
  while (exponent-- > 0) r *= 10;
  return r;
}

bool IsAscii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Count units and a zero unit; Unit is a char16_t or a 7-bit char.
template <class TUnit>
void WriteWideUnits(const TUnit* units, size_t count, void* field) {
  // Writes count + 1 units, so the caller must leave room for the zero. memcpy is used because the
  // field may lie at an odd address.
  auto* out = static_cast<uint8_t*>(field);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = static_cast<uint16_t>(units[i]);
    std::memcpy(out + 2 * i, &u, 2);
  }
  const uint16_t zero = 0;
  std::memcpy(out + 2 * count, &zero, 2);
}

template <class F>
F CurrencyToFloat(int64_t n) noexcept {
  if constexpr (std::numeric_limits<F>::digits < 64) {
    // Both operands exact: the quotient is rounded once.
    constexpr int64_t exact = int64_t{1} << std::numeric_limits<F>::digits;
    if (n >= -exact && n <= exact) return static_cast<F>(n) / F(10000);
  } else {
    return static_cast<F>(n) / F(10000);
  }
  // Beyond that the quotient is taken with more than 100 bits and a sticky
  // bit for the rest, so converting it rounds once.
  const bool negative = n < 0;
  // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude 2^63 has no int64_t.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Brings the magnitude to 127 bits, which leaves the quotient at least 113: n = 16777217 has 25
  // bits and is shifted by 102.
  const int shift = 127 - std::bit_width(magnitude);
  const unsigned __int128 scaled = static_cast<unsigned __int128>(magnitude) << shift;
  unsigned __int128 quotient = scaled / 10000;
  if (scaled % 10000 != 0) quotient |= 1;
  const F r = std::ldexp(static_cast<F>(quotient), -shift);
  return negative ? -r : r;
}

}  // namespace

TnxMapperTarget nxMapperTarget(const TnxFieldDescriptor& field, bool withSettings) {
  TnxMapperTarget t;
  t.Type = field.FieldType();
  t.Length = field.fdLength();
  t.Units = field.fdUnits();
  t.Decimals = field.fdDecPl();
  if (withSettings) {
    // Finding the effective locale changes nothing in the descriptor.
    TnxLocaleDescriptor* locale = const_cast<TnxFieldDescriptor&>(field).GetLocaleDescriptor();
    t.Settings = &nxGetFormatSettings(locale ? locale->GetLocale() : LOCALE_SYSTEM_DEFAULT);
  }
  if (t.Type == nxtBCD) {
    // Units 5 and Decimals 2 leave 3 integer digits: the step is 10^2 = 100 and the precision
    // limit 1000 * 10000 - 100 = 9999900, that is 999.99.
    const int scale = std::clamp(t.Decimals, 0, 4);
    const int integerDigits = std::clamp(t.Units - scale, 0, 19);
    t.BcdStep = static_cast<int64_t>(Pow10(4 - scale));
    const __int128 precisionLimit = Pow10(integerDigits) * 10000 - t.BcdStep;
    // The largest multiple of the step that an int64_t holds, 9223372036854775800 for a step of
    // 100. It is the tighter bound for fields with many digits.
    const int64_t currencyLimit = INT64_MAX - INT64_MAX % t.BcdStep;
    t.BcdLimit = static_cast<int64_t>(std::min<__int128>(precisionLimit, currencyLimit));
  }
  return t;
}

bool nxTextFitsTarget(int32_t length, const TnxMapperTarget& target) noexcept {
  const int32_t room = target.Type == nxtWideString ? target.Length / 2 : target.Length;
  // The strict comparison keeps one unit for the terminator or the length byte: a wide field of 20
  // bytes has 10 units and takes 9 characters.
  return length >= 0 && length < room;
}

bool nxStringTargetUsable(const TnxMapperTarget& target) noexcept {
  return (target.Type == nxtWideString ? target.Length / 2 : target.Length) >= 1;
}

TnxErrorCode nxWriteTextField(const TnxMapperTarget& target, std::string_view text, bool bestFit,
                              void* field) {
  const size_t length = static_cast<size_t>(std::max(target.Length, 0));
  auto* out = static_cast<uint8_t*>(field);
  switch (target.Type) {
    case nxtNullString: {
      if (length == 0 || (!bestFit && text.size() >= length)) return nxeValueDoesNotFit;
      const size_t n = std::min(text.size(), length - 1);
      std::memcpy(out, text.data(), n);
      out[n] = 0;
      return 0;
    }
    case nxtShortString: {
      if (length == 0 || (!bestFit && text.size() >= length)) return nxeValueDoesNotFit;
      const size_t n = std::min({text.size(), length - 1, size_t{255}});
      out[0] = static_cast<uint8_t>(n);
      std::memcpy(out + 1, text.data(), n);
      return 0;
    }
    case nxtWideString: {
      const size_t capacity = length / 2;
      if (capacity == 0) return nxeValueDoesNotFit;
      if (IsAscii(text)) {
        // 7-bit text needs no code page.
        if (!bestFit && text.size() >= capacity) return nxeValueDoesNotFit;
        WriteWideUnits(text.data(), std::min(text.size(), capacity - 1), field);
        return 0;
      }
      const TnxWideString wide = nxStringToWideString(text, 0);
      // Measured after the conversion, as the number of units can differ from the number of bytes
      // in the text.
      if (!bestFit && wide.size() >= capacity) return nxeValueDoesNotFit;
      WriteWideUnits(wide.data(), std::min(wide.size(), capacity - 1), field);
      return 0;
    }
    default: return nxeValueDoesNotFit;
  }
}

void nxWriteCharField(TnxFieldType type, char c, void* field) {
  if (type != nxtWideChar) {
    std::memcpy(field, &c, 1);
    return;
  }
  // The cast to unsigned char keeps a char above 0x7F from being sign-extended into a wrong unit.
  // 7-bit characters are their own unit and skip the conversion.
  uint16_t unit = static_cast<unsigned char>(c);
  if (unit >= 0x80) {
    const TnxWideString wide = nxStringToWideString(std::string_view(&c, 1), 0);
    unit = wide.empty() ? 0 : wide[0];
  }
  std::memcpy(field, &unit, 2);
}

namespace {

// U is wide enough for the magnitude: 64 bits for the common values, 128
// for the rest.
template <class U>
TnxErrorCode FitBcdMagnitude(const TnxMapperTarget& target, bool negative, U magnitude,
                             bool checked, void* field) {
  const auto step = static_cast<U>(target.BcdStep);
  const auto limit = static_cast<U>(target.BcdLimit);
  // Cuts toward zero for both signs, as the sign is put back only at the end. With a step of 100,
  // 1234567 (123.4567) becomes 1234500 (123.45); a checked call refuses it instead. Unchecked
  // values above the limit are written as the limit.
  U cut = magnitude - magnitude % step;
  if (checked && cut != magnitude) return nxeValueDoesNotFit;
  if (cut > limit) {
    if (checked) return nxeValueDoesNotFit;
    cut = limit;
  }
  const auto n = static_cast<int64_t>(cut);  // at most BcdLimit
  const int64_t value = negative ? -n : n;
  std::memcpy(field, &value, 8);
  return 0;
}

}  // namespace

TnxErrorCode nxFitBcdField(const TnxMapperTarget& target, __int128 value, bool checked,
                           void* field) {
  const bool negative = value < 0;
  const auto magnitude = static_cast<unsigned __int128>(negative ? -value : value);
  // Picks the 64-bit version whenever the magnitude allows, which spares the common values a
  // 128-bit division.
  if (magnitude <= UINT64_MAX)
    return FitBcdMagnitude<uint64_t>(target, negative, static_cast<uint64_t>(magnitude), checked,
                                     field);
  return FitBcdMagnitude<unsigned __int128>(target, negative, magnitude, checked, field);
}

float nxCurrencyToSingle(int64_t n) noexcept { return CurrencyToFloat<float>(n); }
double nxCurrencyToDouble(int64_t n) noexcept { return CurrencyToFloat<double>(n); }
long double nxCurrencyToExtended(int64_t n) noexcept { return CurrencyToFloat<long double>(n); }

TnxCurrencyFit nxFloatToCurrency(long double value, int64_t& n) noexcept {
  // n is written only when the answer is Inside; NaN has no side of its own and counts as Below.
  if (std::isnan(value)) return TnxCurrencyFit::Below;
  const bool negative = std::signbit(value);
  const TnxCurrencyFit beyond = negative ? TnxCurrencyFit::Below : TnxCurrencyFit::Above;
  if (std::isinf(value)) return beyond;
  // The value is Mantissa x 2^Shift exactly; times 10000 it still fits 128
  // bits, so the product is rounded once.
  uint8_t bytes[ExtendedSize];
  WriteExtended(bytes, value);
  uint64_t mantissa;
  uint16_t top;
  std::memcpy(&mantissa, bytes, 8);
  std::memcpy(&top, bytes + 8, 2);
  const int exponent = top & 0x7FFF;
  unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * 10000u;  // < 2^78
  // Removes the exponent bias and the 63 fraction bits; a zero exponent field scales like 1. For
  // 1.0 the mantissa is 2^63 and the exponent 16383, so the shift is -63 and the product comes out
  // as 10000.
  const int shift = (exponent == 0 ? 1 : exponent) - 16383 - 63;
  if (shift > 0) {
    // A product below 2^78 shifted by at most 48 stays below 2^126, so no bit is lost before the
    // range check.
    if (shift > 48) return beyond;
    product <<= shift;
  } else if (shift < 0) {
    const int right = -shift;
    // The product is then less than half a unit and rounds to 0; returning early also keeps the
    // shifts below 128.
    if (right >= 100) {
      product = 0;
    } else {
      const unsigned __int128 unit = static_cast<unsigned __int128>(1) << right;
      const unsigned __int128 rest = product & (unit - 1);
      const unsigned __int128 half = unit >> 1;
      product >>= right;
      // Ties go to the even neighbour: 0.03125 gives 312.5 and becomes 312, while 0.09375 gives
      // 937.5 and becomes 938.
      if (rest > half || (rest == half && (product & 1) != 0)) ++product;
    }
  }
  // The same bound holds for both signs, so INT64_MIN is never produced and the negation below
  // cannot overflow.
  if (product > static_cast<unsigned __int128>(INT64_MAX)) return beyond;
  n = negative ? -static_cast<int64_t>(product) : static_cast<int64_t>(product);
  return TnxCurrencyFit::Inside;
}

}  // namespace nx
