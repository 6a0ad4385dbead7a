/*
 * Converts floating point, currency and integer values to text and back. Floating point and
 * currency output first becomes a TFloatDecimal, a digit string with a decimal exponent that is
 * rounded once, and the layout functions then place separators, signs and currency text without
 * rounding again. In the other direction, ParseNumberText splits the text into sign, digits and
 * exponent, which the float and currency parsers turn into a value under their own range rules.
 * The Try functions report bad input by returning false, and their StrTo counterparts turn that
 * into EConvertError.
 */
#include "NumberFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace nx {

namespace {

// Brings d to its normal form, in which zero is an empty digit string without sign. The layout
// functions rely on this to recognise zero, and it keeps a value rounded to nothing from printing
// as "-0".
void StripTrailingZeros(TFloatDecimal& d) {
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  if (d.Digits.empty()) {
    d.Negative = false;
    d.Exponent = 0;
  }
}

// Keeps `keep` significant digits, rounding half away from zero.
void RoundDigits(TFloatDecimal& d, int keep) {
  if (keep >= static_cast<int>(d.Digits.size())) return;
  // The first digit lies at least one place below the last one kept, so the value is under half a
  // unit and becomes zero.
  if (keep < 0) {
    d.Digits.clear();
    StripTrailingZeros(d);
    return;
  }
  // keep may be 0, and then the first digit decides: 0.6 to no decimals is Digits "6" with
  // Exponent 0, which rounds up to "1" with Exponent 1.
  const bool up = d.Digits[keep] >= '5';
  d.Digits.resize(keep);
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.Digits[i] == '9') d.Digits[i--] = '0';
    // The carry ran past the first digit. 9.99 kept to two digits goes from "99" to "00" and then
    // "100" with Exponent 2, which is 10.
    if (i < 0) {
      d.Digits.insert(d.Digits.begin(), '1');
      ++d.Exponent;
    } else {
      ++d.Digits[i];
    }
  }
  StripTrailingZeros(d);
}

// Expects bare digits without a sign. A separator goes wherever a multiple of three digits
// remains: "1234567" gets one before the 2 and one before the 5. A zero separator turns grouping
// off.
std::string GroupThousands(const std::string& intPart, char sep) {
  if (sep == '\0' || intPart.size() <= 3) return intPart;
  std::string out;
  const size_t n = intPart.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += sep;
    out += intPart[i];
  }
  return out;
}

std::string PadNumber(int value, int minDigits) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < minDigits) s.insert(0, minDigits - s.size(), '0');
  return s;
}

// Integer digits of d (at least "0").
std::string IntegerPart(const TFloatDecimal& d) {
  // The decimal point sits Exponent places after the start of Digits, so 123.45 is "12345" with
  // Exponent 3. With Exponent 0 or less there is no integer digit.
  if (d.Exponent <= 0 || d.Digits.empty()) return "0";
  std::string s = d.Digits.substr(0, std::min<size_t>(d.Exponent, d.Digits.size()));
  // Digits has lost its trailing zeros, so they are put back here: "12" with Exponent 4 is "1200".
  if (static_cast<int>(s.size()) < d.Exponent) s.append(d.Exponent - s.size(), '0');
  return s;
}

// `count` fraction digits of d, zero-padded.
std::string FractionPart(const TFloatDecimal& d, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    // A negative index is a zero between the point and the first digit. 0.005 is "5" with Exponent
    // -2, so three places read indexes -2, -1 and 0 and give "005".
    const int idx = d.Exponent + i;
    s += (idx >= 0 && idx < static_cast<int>(d.Digits.size())) ? d.Digits[idx] : '0';
  }
  return s;
}

std::string FormatGeneral(const TFloatDecimal& d, int precision, int expDigits,
                          const TFormatSettings& fs) {
  if (d.Digits.empty()) return "0";
  std::string s = d.Negative ? "-" : "";
  // Uses E notation when there are more integer digits than precision, or more than three zeros
  // after the point: 0.0001 has Exponent -3 and stays as it is, 0.00001 becomes "1E-5".
  if (d.Exponent > precision || d.Exponent < -3) {
    s += d.Digits[0];
    if (d.Digits.size() > 1) {
      s += fs.DecimalSeparator;
      s.append(d.Digits, 1);
    }
    // Exponent counts from a point before the first digit, while E notation has it after that
    // digit, hence one less.
    const int e = d.Exponent - 1;
    s += 'E';
    if (e < 0) s += '-';
    s += PadNumber(std::abs(e), expDigits);
    return s;
  }
  s += IntegerPart(d);
  const int fracCount = static_cast<int>(d.Digits.size()) - d.Exponent;
  if (fracCount > 0) {
    s += fs.DecimalSeparator;
    s += FractionPart(d, fracCount);
  }
  return s;
}

// Takes d by value because it pads the digits. precision must be at least 1, and digits beyond it
// are cut without rounding, so d has to be rounded beforehand.
std::string FormatExponent(TFloatDecimal d, int precision, int expDigits,
                           const TFormatSettings& fs) {
  // Noted before the padding, after which zero could no longer be told from other values.
  const bool zero = d.Digits.empty();
  d.Digits.resize(precision, '0');
  std::string s = d.Negative ? "-" : "";
  s += d.Digits[0];
  if (precision > 1) {
    s += fs.DecimalSeparator;
    s.append(d.Digits, 1);
  }
  const int e = zero ? 0 : d.Exponent - 1;
  s += 'E';
  s += e < 0 ? '-' : '+';
  s += PadNumber(std::abs(e), expDigits);
  return s;
}

// Unsigned fixed text with `digits` decimals.
std::string FormatFixedAbs(const TFloatDecimal& d, int digits, bool thousands,
                           const TFormatSettings& fs) {
  std::string s = IntegerPart(d);
  if (thousands) s = GroupThousands(s, fs.ThousandSeparator);
  if (digits > 0) {
    s += fs.DecimalSeparator;
    s += FractionPart(d, digits);
  }
  return s;
}

// number carries no sign; the minus or the brackets come from the layout. A code outside the
// listed ones falls back to layout 0.
std::string ApplyCurrencyLayout(const std::string& number, bool negative,
                                const TFormatSettings& fs) {
  const std::string& c = fs.CurrencyString;
  if (!negative) {
    switch (fs.CurrencyFormat) {
      case 1: return number + c;
      case 2: return c + " " + number;
      case 3: return number + " " + c;
      default: return c + number;
    }
  }
  switch (fs.NegCurrFormat) {
    case 1: return "-" + c + number;
    case 2: return c + "-" + number;
    case 3: return c + number + "-";
    case 4: return "(" + number + c + ")";
    case 5: return "-" + number + c;
    case 6: return number + "-" + c;
    case 7: return number + c + "-";
    case 8: return "-" + number + " " + c;
    case 9: return "-" + c + " " + number;
    case 10: return number + " " + c + "-";
    case 11: return c + " " + number + "-";
    case 12: return c + " -" + number;
    case 13: return number + "- " + c;
    case 14: return "(" + c + " " + number + ")";
    case 15: return "(" + number + " " + c + ")";
    default: return "(" + c + number + ")";
  }
}

// Expects d already rounded and precision already limited to at least 1. For general and exponent
// format, digits means the least number of exponent digits; for the others it is the number of
// decimals.
std::string FormatDecimal(const TFloatDecimal& d, TFloatFormat format, int precision,
                          int digits, const TFormatSettings& fs) {
  switch (format) {
    case TFloatFormat::ffGeneral:
      return FormatGeneral(d, precision, std::clamp(digits, 0, 4), fs);
    case TFloatFormat::ffExponent:
      return FormatExponent(d, precision, std::clamp(digits, 0, 4), fs);
    case TFloatFormat::ffFixed:
    case TFloatFormat::ffNumber: {
      // More integer digits than precision would need zeros that are not known digits, so the text
      // switches to E notation: 1E20 at precision 15 gives "1E20".
      if (d.Exponent > precision) return FormatGeneral(d, precision, 0, fs);
      std::string s = d.Negative ? "-" : "";
      return s + FormatFixedAbs(d, digits, format == TFloatFormat::ffNumber, fs);
    }
    case TFloatFormat::ffCurrency:
      // In this case the currency string and its layout are left out.
      if (d.Exponent > precision) return FormatGeneral(d, precision, 0, fs);
      return ApplyCurrencyLayout(FormatFixedAbs(d, digits, true, fs), d.Negative, fs);
  }
  return {};
}

// The parts of a decimal number text: sign, mantissa digits and the
// decimal exponent, as read by the float and currency parsers.
struct TNumberText {
  // Here the point is after the last digit, unlike in TFloatDecimal: 12.5 is "125" with Exponent
  // -1, where TFloatDecimal has Exponent 2.
  bool Negative = false;
  std::string Digits;     // mantissa digits, leading zeros removed
  int64_t Exponent = 0;   // value = Digits * 10^Exponent
};

// Accepts blanks around the number, a sign, digits with an optional separator, and an optional
// exponent. Thousand separators are not skipped. out is set only on success.
bool ParseNumberText(std::string_view s, char sep, TNumberText& out) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  size_t p = b;
  TNumberText t;
  if (p < e && (s[p] == '+' || s[p] == '-')) t.Negative = s[p++] == '-';
  int mantissaDigits = 0;
  std::string digits;
  int64_t fracCount = 0;
  while (p < e && s[p] >= '0' && s[p] <= '9') {
    digits += s[p++];
    ++mantissaDigits;
  }
  if (p < e && s[p] == sep) {
    ++p;
    while (p < e && s[p] >= '0' && s[p] <= '9') {
      digits += s[p++];
      ++fracCount;
      ++mantissaDigits;
    }
  }
  // One digit on either side of the separator is enough: "5" and a separator pass in both orders,
  // a separator alone does not.
  if (mantissaDigits == 0) return false;
  int64_t exp = 0;
  if (p < e && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    bool expNeg = false;
    if (p < e && (s[p] == '+' || s[p] == '-')) expNeg = s[p++] == '-';
    if (p >= e || s[p] < '0' || s[p] > '9') return false;
    while (p < e && s[p] >= '0' && s[p] <= '9') {
      // Stops growing at nine digits, so a very long exponent cannot overflow. The remaining
      // digits are still consumed, and the result is far outside the range of both callers.
      if (exp < 100000000) exp = exp * 10 + (s[p] - '0');
      ++p;
    }
    if (expNeg) exp = -exp;
  }
  if (p != e) return false;
  // Dropping leading zeros needs no change to the exponent, which counts from the right: "0.050"
  // becomes "50" with Exponent -3.
  const size_t nz = digits.find_first_not_of('0');
  t.Digits = nz == std::string::npos ? std::string() : digits.substr(nz);
  t.Exponent = exp - fracCount;
  out = std::move(t);
  return true;
}

}  // namespace

TFloatDecimal FloatToDecimal(double value, int precision, int decimals) {
  // Widening is exact, so the digits are the double's own.
  return ExtendedToDecimal(value, precision, decimals);
}

TFloatDecimal ExtendedToDecimal(long double value, int precision, int decimals) {
  // NaN and infinity come out as zero here, so a caller that wants text for them must test first,
  // as ExtendedToStrF does.
  if (value == 0 || !std::isfinite(value)) return {};
  // 18 significant digits first, as the class library's conversion does.
  char buf[64];
  // One digit before the point and 17 after it make the 18. The sign is taken off here and kept
  // separately in Negative.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                               std::chars_format::scientific, 17);
  const std::string_view text(buf, r.ptr - buf);
  TFloatDecimal d;
  d.Negative = std::signbit(value);
  const size_t ePos = text.find('e');
  for (size_t i = 0; i < ePos; ++i)
    if (text[i] != '.') d.Digits += text[i];
  int exp10 = 0;
  // from_chars refuses a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exp10);
  d.Exponent = exp10 + 1;
  StripTrailingZeros(d);
  // The stricter of the two limits wins. 1234.567 has Exponent 4, so two decimals keep 6 digits
  // and give 1234.57. The double nearest 1.005 starts 1.00499 and so gives 1 at two decimals.
  const int64_t keep = std::min<int64_t>(std::clamp(precision, 1, 18),
                                         static_cast<int64_t>(d.Exponent) + decimals);
  // Any negative count means zero to RoundDigits, so -1 stands for all of them.
  RoundDigits(d, static_cast<int>(std::max<int64_t>(keep, -1)));
  return d;
}

void RoundFloatDecimal(TFloatDecimal& d, int precision) {
  // Trailing zeros go first, so that they do not count as digits to keep.
  StripTrailingZeros(d);
  RoundDigits(d, std::max(precision, 1));
}

// Limits the arguments but does not round, so d must already be rounded to the precision and
// decimals asked for.
std::string FloatDecimalToStr(const TFloatDecimal& d, TFloatFormat format, int precision,
                              int digits, const TFormatSettings& fs) {
  return FormatDecimal(d, format, std::clamp(precision, 1, 18), std::clamp(digits, 0, 18), fs);
}

TFloatDecimal CurrToDecimal(Currency value, int decimals) {
  TFloatDecimal d;
  if (value.Value == 0) return d;
  d.Negative = value.Value < 0;
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart.
  const uint64_t mag = value.Value < 0 ? 0 - static_cast<uint64_t>(value.Value)
                                       : static_cast<uint64_t>(value.Value);
  d.Digits = std::to_string(mag);
  // The raw value counts ten-thousandths: 12.5 is 125000, whose six digits less four give Exponent
  // 2.
  d.Exponent = static_cast<int>(d.Digits.size()) - 4;
  StripTrailingZeros(d);
  RoundDigits(d, d.Exponent + std::clamp(decimals, 0, 4));
  return d;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string UIntToStr(uint64_t value) { return std::to_string(value); }

// Takes an optional sign and decimal digits, with no blanks or hexadecimal prefix. value is set
// only on success.
bool TryStrToInt64(std::string_view s, int64_t& value) {
  size_t p = 0;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  if (p >= s.size()) return false;
  uint64_t mag = 0;
  for (; p < s.size(); ++p) {
    if (s[p] < '0' || s[p] > '9') return false;
    const unsigned digit = s[p] - '0';
    // Tested before multiplying, since an unsigned overflow would wrap unnoticed.
    if (mag > (UINT64_MAX - digit) / 10) return false;
    mag = mag * 10 + digit;
  }
  if (neg) {
    // The negative range reaches one further than the positive one.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    value = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(mag);
  }
  return true;
}

bool TryStrToInt(std::string_view s, int32_t& value) {
  int64_t v;
  if (!TryStrToInt64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int64_t StrToInt64(std::string_view s) {
  int64_t v;
  if (!TryStrToInt64(s, v))
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return v;
}

int32_t StrToInt(std::string_view s) {
  int32_t v;
  if (!TryStrToInt(s, v))
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return v;
}

std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs) {
  return ExtendedToStrF(value, format, precision, digits, fs);
}

std::string FloatToStr(double value, const TFormatSettings& fs) {
  // Fifteen digits hide the binary rounding noise of a double: 0.1 + 0.2 prints as 0.3.
  return FloatToStrF(value, TFloatFormat::ffGeneral, 15, 0, fs);
}

std::string ExtendedToStrF(long double value, TFloatFormat format, int precision, int digits,
                           const TFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  precision = std::clamp(precision, 1, 18);
  digits = std::clamp(digits, 0, 18);
  const bool fixedKind = format == TFloatFormat::ffFixed || format == TFloatFormat::ffNumber ||
                         format == TFloatFormat::ffCurrency;
  // For general and exponent format, 9999 decimals is no limit in practice, so precision alone
  // decides the rounding.
  const TFloatDecimal d = ExtendedToDecimal(value, precision, fixedKind ? digits : 9999);
  return FormatDecimal(d, format, precision, digits, fs);
}

std::string ExtendedToStr(long double value, const TFormatSettings& fs) {
  return ExtendedToStrF(value, TFloatFormat::ffGeneral, 15, 0, fs);
}

// Writes all integer digits and never uses E notation: 1E20 gives a 1 and twenty zeros.
std::string FloatToPlainStr(double value, int precision, char decimalSeparator) {
  const TFloatDecimal d = FloatToDecimal(value, precision);
  if (d.Digits.empty()) return "0";
  std::string s = d.Negative ? "-" : "";
  s += IntegerPart(d);
  const int fracCount = static_cast<int>(d.Digits.size()) - d.Exponent;
  if (fracCount > 0) {
    s += decimalSeparator;
    s += FractionPart(d, fracCount);
  }
  return s;
}

// Works in two passes over the chosen section: the first counts placeholders to learn how to round
// and pad, the second copies literals and puts the finished digits in place. Both must skip quotes
// and exponent markers in the same way.
std::string FormatFloat(std::string_view format, double value, const TFormatSettings& fs) {
  if (!std::isfinite(value)) return FloatToStr(value, fs);
  // Split into sections outside quotes.
  std::vector<std::string_view> sections;
  {
    // Up to two semicolons cut the format into sections for positive, negative and zero values; a
    // further one stays in the third section as text.
    size_t start = 0;
    char quote = 0;
    for (size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ';' && sections.size() < 2) {
        sections.push_back(format.substr(start, i - start));
        start = i + 1;
      }
    }
    sections.push_back(format.substr(start));
  }
  std::string_view sect = sections[0];
  bool addMinus = false;
  // A negative section supplies its own sign. Without one, the first section is used and a minus
  // is put in front.
  if (value < 0) {
    if (sections.size() >= 2 && !sections[1].empty())
      sect = sections[1];
    else
      addMinus = true;
  } else if (value == 0 && sections.size() >= 3 && !sections[2].empty()) {
    sect = sections[2];
  }
  if (sect.empty()) return FloatToStr(value, fs);

  // First pass: the shape of the number.
  int intPlaceholders = 0, firstZeroInt = -1, fracPlaceholders = 0, lastZeroFrac = 0;
  bool decimalSeen = false, thousands = false, scientific = false;
  int expDigits = 0;
  for (size_t i = 0; i < sect.size(); ++i) {
    const char c = sect[i];
    if (c == '\'' || c == '"') {
      // The quoted text is skipped; an unclosed quote runs to the end of the section.
      const size_t close = sect.find(c, i + 1);
      i = close == std::string_view::npos ? sect.size() : close;
    } else if (c == '0' || c == '#') {
      if (!decimalSeen) {
        if (c == '0' && firstZeroInt < 0) firstZeroInt = intPlaceholders;
        ++intPlaceholders;
      } else {
        ++fracPlaceholders;
        // Decimals up to the last '0' are always shown, those after it only when needed: "0.0#"
        // prints 1 as 1.0 and 1.25 as 1.25.
        if (c == '0') lastZeroFrac = fracPlaceholders;
      }
    } else if (c == '.' && !decimalSeen) {
      decimalSeen = true;
    } else if (c == ',' && !decimalSeen) {
      thousands = true;
    } else if ((c == 'E' || c == 'e') && !scientific && i + 1 < sect.size() &&
               (sect[i + 1] == '+' || sect[i + 1] == '-')) {
      scientific = true;
      i += 2;
      while (i < sect.size() && sect[i] == '0') {
        ++expDigits;
        ++i;
      }
      // Steps back because the loop's own increment follows.
      --i;
    }
  }
  // Each placeholder from the first '0' onward demands a digit: "#,##0" has four placeholders, the
  // first '0' at index 3, and so needs one.
  const int minIntDigits = firstZeroInt < 0 ? 0 : intPlaceholders - firstZeroInt;

  TFloatDecimal d;
  int exponent = 0;
  if (scientific) {
    // The placeholders set the number of digits, and the point is moved to leave intPlaceholders
    // of them before it. 12345 with "0.00E+00" keeps "123" with Exponent 5, so exponent is 4 and
    // the text is 1.23E+04.
    d = FloatToDecimal(value, std::max(intPlaceholders + fracPlaceholders, 1));
    if (!d.Digits.empty()) {
      exponent = d.Exponent - intPlaceholders;
      d.Exponent = intPlaceholders;
    }
  } else {
    d = FloatToDecimal(value, 18, fracPlaceholders);
  }
  // Without an integer part this stays empty instead of "0", so "#.##" prints 0.5 as .5, while a
  // '0' placeholder pads it below.
  std::string intDigits =
      (d.Exponent > 0 && !d.Digits.empty()) ? IntegerPart(d) : std::string();
  if (static_cast<int>(intDigits.size()) < minIntDigits)
    intDigits.insert(0, minIntDigits - intDigits.size(), '0');
  // Grouped after padding, so that the padding zeros are grouped too.
  if (thousands) intDigits = GroupThousands(intDigits, fs.ThousandSeparator);
  std::string fracDigits = FractionPart(d, fracPlaceholders);
  while (static_cast<int>(fracDigits.size()) > lastZeroFrac && fracDigits.back() == '0')
    fracDigits.pop_back();

  // Second pass: literals in place, the number at its placeholders.
  std::string out = (addMinus && !d.Digits.empty()) ? "-" : "";
  bool intEmitted = false, pointSeen = false;
  size_t fracIndex = 0;
  for (size_t i = 0; i < sect.size(); ++i) {
    const char c = sect[i];
    if (c == '\'' || c == '"') {
      const size_t close = sect.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? sect.size() : close;
      out.append(sect.substr(i + 1, end - i - 1));
      i = end;
    } else if ((c == '0' || c == '#') && !pointSeen) {
      // All integer digits go out at the first placeholder, so a literal between two integer
      // placeholders follows the whole number.
      if (!intEmitted) out += intDigits;
      intEmitted = true;
    } else if (c == '.' && !pointSeen) {
      pointSeen = true;
      // A format that starts with the point, such as ".00", still shows the integer digits.
      if (!intEmitted) out += intDigits;
      intEmitted = true;
      // The separator is dropped when no decimals remain: "0.##" prints 3 as 3.
      if (!fracDigits.empty()) out += fs.DecimalSeparator;
    } else if (c == '0' || c == '#') {
      if (fracIndex < fracDigits.size()) out += fracDigits[fracIndex];
      ++fracIndex;
    } else if (c == ',') {
      // grouping marker only
    } else if ((c == 'E' || c == 'e') && i + 1 < sect.size() &&
               (sect[i + 1] == '+' || sect[i + 1] == '-') && scientific) {
      out += c;
      // "E+" shows the sign in both cases, "E-" only when the exponent is negative.
      if (sect[i + 1] == '+' || exponent < 0) out += exponent < 0 ? '-' : '+';
      out += PadNumber(std::abs(exponent), expDigits);
      i += 2;
      while (i < sect.size() && sect[i] == '0') ++i;
      --i;
      scientific = false;  // only the first marker
    } else {
      out += c;
    }
  }
  return out;
}

bool TryStrToFloat(std::string_view s, double& value, const TFormatSettings& fs) {
  TNumberText t;
  if (!ParseNumberText(s, fs.DecimalSeparator, t)) return false;
  if (t.Digits.empty()) {
    value = t.Negative ? -0.0 : 0.0;
    return true;
  }
  // Magnitude is about 10^(digits + exponent): settle the extremes here so
  // that the conversion below only sees representable exponents.
  const int64_t magnitude = static_cast<int64_t>(t.Digits.size()) + t.Exponent;
  // The limits lie well outside the range of a double, about 1E-324 to 1.8E308. "1E999" is
  // refused, while "1E-999" counts as zero.
  if (magnitude > 400) return false;
  if (magnitude < -400) {
    value = t.Negative ? -0.0 : 0.0;
    return true;
  }
  // Built without a decimal point, so the separator in use does not matter: "12.5" becomes
  // "125e-1".
  std::string text = t.Digits + "e" + std::to_string(t.Exponent);
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code; the magnitude tells them
    // apart.
    if (magnitude > 0) return false;
    v = 0;  // underflow
  } else if (r.ec != std::errc() || !std::isfinite(v)) {
    return false;
  }
  value = t.Negative ? -v : v;
  return true;
}

double StrToFloat(std::string_view s, const TFormatSettings& fs) {
  double v;
  if (!TryStrToFloat(s, v, fs))
    throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
  return v;
}

std::string CurrToStrF(Currency value, TFloatFormat format, int digits,
                       const TFormatSettings& fs) {
  digits = std::clamp(digits, 0, 18);
  // Currency holds four decimals, so rounding stops there and further requested digits are filled
  // with zeros.
  const TFloatDecimal d =
      CurrToDecimal(value, format == TFloatFormat::ffGeneral ? 4 : std::min(digits, 4));
  // A currency value has at most 15 integer digits, so with precision 19 large amounts do not
  // switch to E notation.
  return FormatDecimal(d, format, 19, digits, fs);
}

std::string CurrToStr(Currency value, const TFormatSettings& fs) {
  return CurrToStrF(value, TFloatFormat::ffGeneral, 0, fs);
}

bool TryStrToCurr(std::string_view s, Currency& value, const TFormatSettings& fs) {
  TNumberText t;
  if (!ParseNumberText(s, fs.DecimalSeparator, t)) return false;
  if (t.Digits.empty()) {
    value = Currency{};
    return true;
  }
  const int64_t scaled = t.Exponent + 4;  // value * 10^4 = Digits * 10^scaled
  const int64_t intLen = static_cast<int64_t>(t.Digits.size()) + scaled;
  // intLen is the digit count of the scaled integer, and 19 is the most that fits 64 bits. This
  // also bounds the multiplying loop below.
  if (intLen > 19) return false;
  // Nineteen digits can exceed 64 bits, so the exact range test waits until the sign is known.
  __int128 v = 0;
  if (scaled >= 0) {
    for (char c : t.Digits) v = v * 10 + (c - '0');
    for (int64_t i = 0; i < scaled; ++i) v *= 10;
  } else if (intLen >= 0) {
    for (int64_t i = 0; i < intLen; ++i) v = v * 10 + (t.Digits[i] - '0');
    // Half to even on the dropped digits.
    const std::string_view rest(t.Digits.data() + intLen, t.Digits.size() - intLen);
    const bool beyondHalf = rest[0] > '5' ||
                            (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string_view::npos);
    const bool exactHalf = rest[0] == '5' && !beyondHalf;
    // "0.00015" is 1.5 units and goes to the even 2, "0.00005" is half a unit and goes to 0. With
    // intLen below 0 the value is under a tenth of a unit and v stays 0.
    if (beyondHalf || (exactHalf && (v & 1) != 0)) ++v;
  }
  if (t.Negative) v = -v;
  // Tested after negation, so that the lowest value, -922337203685477.5808, is accepted.
  if (v > INT64_MAX || v < INT64_MIN) return false;
  value = Currency::FromRaw(static_cast<int64_t>(v));
  return true;
}

Currency StrToCurr(std::string_view s, const TFormatSettings& fs) {
  Currency v;
  if (!TryStrToCurr(s, v, fs))
    throw EConvertError("'" + std::string(s) + "' is not a valid currency value");
  return v;
}

}  // namespace nx
