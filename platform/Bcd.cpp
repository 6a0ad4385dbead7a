/*
 * Compares 34-byte decimal records and converts them to and from text, currency, integers and
 * doubles. Comparison, text output and the integer conversion first unpack a record through
 * ToDigits into a form without redundant zeros, while the currency pair works on the packed
 * digits. Text goes the other way through SplitDecimalDigits and TryStrToBcd to MakeBcd, which
 * packs the digits; integers and doubles are written as text first and take the same path. The
 * conversions to and from currency, and to an integer, answer false for a value that does not fit
 * and leave their output alone.
 */
#include "Bcd.h"

#include <algorithm>
#include <cmath>

#include "NumberFormat.h"

namespace nx {

namespace {

// A BCD value as sign, digits (no leading zeros; empty for zero) and places.
struct TDecimalDigits {
  bool Negative = false;
  std::string Digits;
  int Places = 0;
};

// Brings equal values to equal digits and places: 012.50 becomes the digits 125 with one place.
// Places may exceed the digit count, as 0.05 becomes the digit 5 with two places, so callers have
// to allow for missing zeros after the point.
TDecimalDigits ToDigits(const TBcd& bcd) {
  if (!bcd.IsValid()) throw EBcdError("Invalid BCD value");
  TDecimalDigits d;
  d.Places = bcd.Places();
  for (int i = 0; i < bcd.Precision; ++i) d.Digits += static_cast<char>('0' + bcd.Digit(i));
  // Trailing fraction zeros carry no value.
  while (d.Places > 0 && d.Digits.back() == '0') {
    // A valid precision is not below the places, so there is a digit left to drop while Places is
    // above zero.
    d.Digits.pop_back();
    --d.Places;
  }
  const size_t nz = d.Digits.find_first_not_of('0');
  d.Digits.erase(0, nz == std::string::npos ? d.Digits.size() : nz);
  // Zero loses its sign here, so that -0 and 0 compare equal.
  d.Negative = bcd.IsNegative() && !d.Digits.empty();
  return d;
}

// Integer digits of d, "" when below one.
std::string_view IntDigits(const TDecimalDigits& d) {
  const int n = static_cast<int>(d.Digits.size()) - d.Places;
  return n > 0 ? std::string_view(d.Digits).substr(0, n) : std::string_view();
}

// Text with '.' that the number parsers read back exactly.
std::string ToPlainText(const TDecimalDigits& d, char sep) {
  if (d.Digits.empty()) return "0";
  std::string s = d.Negative ? "-" : "";
  const std::string_view intPart = IntDigits(d);
  s += intPart.empty() ? std::string_view("0") : intPart;
  if (d.Places > 0) {
    s += sep;
    // For 0.05 one zero is missing between the point and the 5.
    if (static_cast<int>(d.Digits.size()) < d.Places) s.append(d.Places - d.Digits.size(), '0');
    s.append(d.Digits, d.Digits.size() - std::min<size_t>(d.Places, d.Digits.size()));
  }
  return s;
}

// BcdToDouble writes its text with '.', so the settings it is read back with need that separator
// too.
const TFormatSettings& PointSettings() { return DefaultFormatSettings(); }

}  // namespace

bool TBcd::IsValid() const {
  // The range tests come first because Digit does not check its index and Fraction holds 64
  // digits.
  if (Precision < 1 || Precision > MaxFMTBcdFractionSize || Places() > Precision) return false;
  for (int i = 0; i < Precision; ++i)
    if (Digit(i) > 9) return false;
  return true;
}

int BcdCompare(const TBcd& a, const TBcd& b) {
  const TDecimalDigits x = ToDigits(a), y = ToDigits(b);
  if (x.Negative != y.Negative) return x.Negative ? -1 : 1;
  // Same sign: compare magnitudes aligned at the point.
  const int places = std::max(x.Places, y.Places);
  // With equal places and no leading zeros, the longer string is the larger magnitude: 12.5
  // against 3.75 becomes 1250 against 375.
  std::string mx = x.Digits, my = y.Digits;
  mx.append(places - x.Places, '0');
  my.append(places - y.Places, '0');
  // Padding turned a zero into a run of zeros, which would pass for a longer number: 0 against
  // 0.05 would be 00 against 5.
  if (x.Digits.empty()) mx.clear();
  if (y.Digits.empty()) my.clear();
  int c = mx.size() != my.size() ? (mx.size() < my.size() ? -1 : 1) : mx.compare(my);
  c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return x.Negative ? -c : c;
}

bool BcdIsZero(const TBcd& bcd) { return ToDigits(bcd).Digits.empty(); }

bool SplitDecimalDigits(std::string_view s, char decimalSeparator, std::string& intPart,
                        std::string& fracPart) {
  intPart.clear();
  fracPart.clear();
  bool point = false;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      (point ? fracPart : intPart) += c;
    } else if (c == decimalSeparator && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // A lone separator fails, while ".5" and "5." pass.
  if (intPart.empty() && fracPart.empty()) return false;
  // Leading zeros go so that they do not count against the 64 digits. The fraction stays whole to
  // keep the text's places: 007.50 gives 7 and 50.
  const size_t nz = intPart.find_first_not_of('0');
  intPart.erase(0, nz == std::string::npos ? intPart.size() : nz);
  return true;
}

TBcd MakeBcd(std::string_view digits, int places, bool negative) {
  TBcd r;
  // Nothing is checked here: a 65th digit would be written past the end of Fraction, so callers
  // test the count first.
  r.Precision = static_cast<uint8_t>(digits.size());
  for (size_t i = 0; i < digits.size(); ++i) r.SetDigit(static_cast<int>(i), digits[i] - '0');
  const bool zero = digits.find_first_not_of('0') == std::string_view::npos;
  r.SignSpecialPlaces = static_cast<uint8_t>(places | (negative && !zero ? TBcd::SignBit : 0));
  return r;
}

bool TryStrToBcd(std::string_view s, TBcd& bcd, char decimalSeparator) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  bool negative = false;
  if (b < e && (s[b] == '-' || s[b] == '+')) negative = s[b++] == '-';
  std::string intPart, fracPart;
  if (!SplitDecimalDigits(s.substr(b, e - b), decimalSeparator, intPart, fracPart)) return false;
  const size_t total = intPart.size() + fracPart.size();
  // The places field has six bits, so at most 63 digits may follow the point even though the total
  // may be 64.
  if (total > MaxFMTBcdFractionSize || fracPart.size() > TBcd::PlacesMask) return false;
  // Text such as 000 leaves no digits, yet a valid record needs a precision of at least 1.
  bcd = MakeBcd(total == 0 ? std::string("0") : intPart + fracPart,
                static_cast<int>(fracPart.size()), negative);
  return true;
}

TBcd StrToBcd(std::string_view s, const TFormatSettings& fs) {
  TBcd r;
  if (!TryStrToBcd(s, r, fs.DecimalSeparator))
    throw EConvertError("'" + std::string(s) + "' is not a valid BCD value");
  return r;
}

std::string BcdToStr(const TBcd& bcd, char decimalSeparator) {
  return ToPlainText(ToDigits(bcd), decimalSeparator);
}

// Both directions work on the digits directly: datasets convert every BCD
// field value they read or write through them.
bool CurrToBCD(Currency value, TBcd& bcd, int precision, int decimals) {
  if (precision < 1 || precision > MaxFMTBcdFractionSize || decimals < 0 ||
      decimals > std::min(precision, static_cast<int>(TBcd::PlacesMask)))
    return false;
  const Currency rounded = decimals < 4 ? value.RoundTo(decimals) : value;
  // Negating as unsigned also covers the lowest int64 value, which has no positive counterpart.
  uint64_t mag = rounded.Value < 0 ? 0 - static_cast<uint64_t>(rounded.Value)
                                   : static_cast<uint64_t>(rounded.Value);
  // Places below four were rounded to zeros; places above four are zeros.
  for (int i = decimals; i < 4; ++i) mag /= 10;
  const int extra = decimals > 4 ? decimals - 4 : 0;
  uint8_t digits[20];  // least significant first
  int count = 0;
  for (; mag != 0; mag /= 10) digits[count++] = static_cast<uint8_t>(mag % 10);
  // The integer digits are those beyond the decimals: 12.34 at two decimals is 1234, four digits
  // less two. At six decimals it is 123400 plus two extra zeros, again two integer digits.
  if (std::max(0, count + extra - decimals) > precision - decimals) return false;
  TBcd r;
  r.Precision = static_cast<uint8_t>(precision);
  // Filled from the last digit backwards, past the extra places; positions not written keep the
  // zeros of the fresh record.
  for (int i = 0, pos = precision - 1 - extra; i < count; ++i, --pos) r.SetDigit(pos, digits[i]);
  r.SignSpecialPlaces = static_cast<uint8_t>(decimals | (rounded.Value < 0 ? TBcd::SignBit : 0));
  bcd = r;
  return true;
}

bool BCDToCurr(const TBcd& bcd, Currency& value) {
  if (!bcd.IsValid()) throw EBcdError("Invalid BCD value");
  const int places = bcd.Places();
  const int kept = std::min(places, 4);
  // Index just past the last digit kept. For 12.34567 it is 6, so n becomes 123456 and the dropped
  // 7 raises it to 123457.
  const int keepEnd = bcd.Precision - places + kept;
  // Ten-thousandths; anything above 2^64 is out of range already.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 64;
  unsigned __int128 n = 0;
  for (int i = 0; i < keepEnd; ++i) {
    n = n * 10 + static_cast<unsigned>(bcd.Digit(i));
    // Stopping here keeps n within its 128 bits even for a record of 64 digits.
    if (n > kLimit) return false;
  }
  for (int i = kept; i < 4; ++i) n *= 10;
  if (n > kLimit) return false;
  if (places > 4) {  // half to even at the fourth place
    const int first = bcd.Digit(keepEnd);
    bool rest = false;
    for (int i = keepEnd + 1; i < bcd.Precision; ++i) rest = rest || bcd.Digit(i) != 0;
    if (first > 5 || (first == 5 && (rest || (n & 1) != 0))) ++n;
  }
  const bool negative = bcd.IsNegative() && n != 0;
  // The negative side reaches one raw unit further, to 2^63.
  if (n > (negative ? kLimit >> 1 : (kLimit >> 1) - 1)) return false;
  const auto magnitude = static_cast<uint64_t>(n);
  value = Currency::FromRaw(static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
  return true;
}

TBcd IntegerToBcd(int64_t value) {
  TBcd r;
  // An int64 gives at most 19 digits and a sign, so the parse cannot fail.
  TryStrToBcd(std::to_string(value), r, '.');
  return r;
}

bool BcdToInt64(const TBcd& bcd, int64_t& value) {
  const TDecimalDigits d = ToDigits(bcd);
  const std::string_view intPart = IntDigits(d);
  // More than 19 digits cannot fit an int64; the exact limits are tested after rounding.
  if (intPart.size() > 19) return false;
  __int128 v = 0;
  for (char c : intPart) v = v * 10 + (c - '0');
  // Half to even on the fraction.
  const std::string_view frac =
      std::string_view(d.Digits).substr(d.Digits.size() - std::min<size_t>(d.Places, d.Digits.size()));
  // A fraction that begins with a zero is below one half and is simply dropped.
  const int leadingFracZeros = d.Places - static_cast<int>(frac.size());
  if (leadingFracZeros == 0 && !frac.empty()) {
    // Trailing zeros are gone, so any digit after a leading 5 means more than half: 2.5 gives 2,
    // 3.5 gives 4 and 2.51 gives 3.
    const bool beyond = frac[0] > '5' || (frac[0] == '5' && frac.size() > 1);
    if (beyond || (frac[0] == '5' && (v & 1) != 0)) ++v;
  }
  if (d.Negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return false;
  value = static_cast<int64_t>(v);
  return true;
}

TBcd DoubleToBcd(double value) {
  if (!std::isfinite(value)) throw EBcdError("Invalid floating point value for BCD");
  TBcd r;
  // The parser knows no exponent, so the double is written in plain notation first.
  if (!TryStrToBcd(FloatToPlainStr(value, 15, '.'), r, '.')) throw EBcdError("BCD overflow");
  return r;
}

double BcdToDouble(const TBcd& bcd) {
  double v = 0;
  TryStrToFloat(BcdToStr(bcd, '.'), v, PointSettings());
  return v;
}

}  // namespace nx
