/*
 * Converts between counts of minutes and the texts that show them as decimal hours or
 * hours:minutes, and holds small helpers for numbers, dates, padding, files and months. Reading a
 * time takes three steps: the text is parsed into an exact decimal, hours and minutes are joined
 * on a common power of ten, and the sum is rounded and range-checked into an int32_t. The original
 * text travels along so that errors can quote it. Text that cannot be read raises EConvertError,
 * while the file-size lookup answers -1 when it finds nothing.
 */
#include "ValueFormat.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "Classes.h"
#include "DateTimeFormat.h"
#include "NumberFormat.h"
#include "Streams.h"
#include "SysUtils.h"

namespace nx {

namespace {

// ---------------------------------------------------------------------------
// Exact decimal arithmetic on digit strings. Minutes come from short
// decimal texts; binary floating point turns 1.15 hours into 68.999...
// minutes, so the texts are computed as the decimals they are.

// A magnitude as decimal digits, most significant first, no leading zeros
// ("" is zero).
using TDigits = std::string;

// Keeps the canonical form the other helpers rely on: "0069" becomes "69", and a text of zeros
// becomes "", the only zero.
TDigits StripLeadingZeros(TDigits d) {
  const size_t nz = d.find_first_not_of('0');
  return nz == std::string::npos ? TDigits() : d.substr(nz);
}

int CompareDigits(const TDigits& a, const TDigits& b) {
  // More digits mean a larger number only because neither side has leading zeros. At equal length,
  // character order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TDigits AddDigits(const TDigits& a, const TDigits& b) {
  TDigits out;
  int carry = 0;
  // Works from the last digit and runs once more for a final carry: "95" + "7" gives 2, then 0,
  // then the carried 1, so "102".
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i] - '0';
    if (i < b.size()) s += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  std::reverse(out.begin(), out.end());
  return StripLeadingZeros(out);
}

// a - b for a >= b.
TDigits SubDigits(const TDigits& a, const TDigits& b) {
  // With a smaller than b the last borrow would be lost, so callers compare first. "100" - "1"
  // borrows twice and gives "099", stripped to "99".
  TDigits out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + d + 10 * borrow));
  }
  std::reverse(out.begin(), out.end());
  return StripLeadingZeros(out);
}

// Multiplies by a small non-negative whole number. The carry can exceed one digit, and the loop
// runs until it is used up: "25" × 60 carries 30, then 15, and ends as "1500".
TDigits MulDigits(const TDigits& a, int m) {
  TDigits out;
  int carry = 0;
  for (size_t i = 0; i < a.size() || carry; ++i) {
    int p = carry;
    if (i < a.size()) p += (a[a.size() - 1 - i] - '0') * m;
    out.push_back(static_cast<char>('0' + p % 10));
    carry = p / 10;
  }
  std::reverse(out.begin(), out.end());
  return StripLeadingZeros(out);
}

// Value = (Negative ? -1 : 1) × Digits × 10^Exponent.
struct TExactDecimal {
  bool Negative = false;
  TDigits Digits;
  // "1.15" is held as Digits "115" with Exponent -2.
  int32_t Exponent = 0;
};

// Bounds on what a text may ask for: far beyond any value that gives a
// whole number of minutes, and small enough to keep the digit strings short.
constexpr int32_t kMaxDigits = 5000;
// Checked after each exponent digit, which also keeps the int32_t from overflowing on a long row
// of digits.
constexpr int32_t kMaxExponent = 5000;

[[noreturn]] void RaiseInvalidFloat(std::string_view text) {
  throw EConvertError(Format("'%s' is not a valid floating point value", text));
}

// The class library's floating-point text: blanks around, an optional
// sign, digits with at most one decimal separator (at least one digit),
// an optional exponent "E" [sign] digits.
TExactDecimal ParseDecimal(std::string_view text, char decimalSeparator) {
  // Kept with its blanks, so the error quotes what the caller passed.
  const std::string_view original = text;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  TExactDecimal d;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    d.Negative = text[i++] == '-';
  TDigits digits;
  int32_t fractionDigits = 0;
  bool anyDigit = false;
  bool separatorSeen = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      // Leading zeros are not stored, but those after the separator still count as fraction
      // digits: "0.05" gives Digits "5" and fractionDigits 2, so 5 × 10^-2.
      if (!digits.empty() || c != '0') digits.push_back(c);
      if (separatorSeen) ++fractionDigits;
      // Both counts need the bound, since "0.000..." raises fractionDigits while digits stays
      // empty.
      if (static_cast<int32_t>(digits.size()) > kMaxDigits ||
          fractionDigits > kMaxDigits)
        RaiseInvalidFloat(original);
    } else if (c == decimalSeparator && !separatorSeen) {
      separatorSeen = true;
    } else {
      break;
    }
  }
  if (!anyDigit) RaiseInvalidFloat(original);
  int32_t exponent = 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool negExp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      negExp = text[i++] == '-';
    const size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > kMaxExponent) RaiseInvalidFloat(original);
    }
    // An "E" with no digit after it is refused, with or without a sign.
    if (i == start) RaiseInvalidFloat(original);
    if (negExp) exponent = -exponent;
  }
  // Whatever stopped the digit loop and is not an exponent ends here, such as a second separator
  // or the "x" in "1.5x".
  if (i != text.size()) RaiseInvalidFloat(original);
  d.Digits = std::move(digits);
  // The written exponent and the separator's position merge into one power of ten: "1.5E1" is
  // Digits "15" with Exponent 1 - 1 = 0.
  d.Exponent = exponent - fractionDigits;
  // "-0" becomes plain zero, so zero has no sign anywhere.
  if (d.Digits.empty()) d.Negative = false;
  return d;
}

// 60 × hours + minutes, exactly.
TExactDecimal HoursAndMinutes(const TExactDecimal& hours,
                              const TExactDecimal& minutes) {
  // Both parts are brought to the smaller exponent by appending zeros, which loses nothing. 1.15
  // hours with zero minutes gives e = -2 and 115 × 60 = 6900, which is exactly 69.00 minutes.
  const int32_t e = std::min(hours.Exponent, minutes.Exponent);
  const TDigits h = hours.Digits.empty()
                        ? TDigits()
                        : MulDigits(hours.Digits + std::string(
                                        static_cast<size_t>(hours.Exponent - e), '0'), 60);
  const TDigits m =
      minutes.Digits.empty()
          ? TDigits()
          : minutes.Digits + std::string(static_cast<size_t>(minutes.Exponent - e), '0');
  TExactDecimal sum;
  sum.Exponent = e;
  if (hours.Negative == minutes.Negative || h.empty() || m.empty()) {
    // A zero part has no sign of its own, so the sign comes from the other part.
    sum.Negative = h.empty() ? minutes.Negative : hours.Negative;
    sum.Digits = AddDigits(h, m);
  } else if (CompareDigits(h, m) >= 0) {
    // With opposite signs the smaller magnitude is taken from the larger, as SubDigits requires,
    // and the larger one gives the sign.
    sum.Negative = hours.Negative;
    sum.Digits = SubDigits(h, m);
  } else {
    sum.Negative = minutes.Negative;
    sum.Digits = SubDigits(m, h);
  }
  if (sum.Digits.empty()) sum.Negative = false;
  return sum;
}

// The whole minutes of an exact value, with its range checked.
int32_t WholeMinutes(const TExactDecimal& value, TMinutesRounding rounding,
                     std::string_view text) {
  TDigits whole;
  if (value.Exponent >= 0) {
    whole = value.Digits.empty()
                ? TDigits()
                : value.Digits + std::string(static_cast<size_t>(value.Exponent), '0');
  } else {
    // The last k digits are the fraction. Padding makes sure that at least one digit stands before
    // them: "5" with k = 2 becomes "005", split into "0" and "05".
    const size_t k = static_cast<size_t>(-value.Exponent);
    TDigits all = value.Digits;
    if (all.size() < k + 1) all.insert(0, k + 1 - all.size(), '0');
    whole = StripLeadingZeros(all.substr(0, all.size() - k));
    const TDigits fraction = all.substr(all.size() - k);
    // Under any other rounding the fraction is simply dropped, which cuts towards zero.
    if (rounding == TMinutesRounding::HalfToEven) {
      // Built to the same length as the fraction, so that comparing the strings compares the
      // numbers.
      const TDigits half = "5" + std::string(k - 1, '0');
      const int c = fraction.compare(half);
      const bool odd = !whole.empty() && ((whole.back() - '0') % 2 == 1);
      // An exact half moves only an odd number up. 0.025 hours is 1.5 minutes and gives 2; 0.075
      // hours is 4.5 minutes and stays 4.
      if (c > 0 || (c == 0 && odd)) whole = AddDigits(whole, "1");
    }
  }
  // 2147483648 is only reachable as a negative value.
  const TDigits limit = value.Negative ? "2147483648" : "2147483647";
  // Compared as digit strings because whole may run to thousands of digits; only after this check
  // is the int64_t loop below free from overflow.
  if (CompareDigits(whole, limit) > 0)
    throw EConvertError(Format("'%s' is out of the range of minutes", text));
  int64_t n = 0;
  for (char c : whole) n = n * 10 + (c - '0');
  // Negated in 64 bits, since 2147483648 does not fit an int32_t before it gets its minus sign.
  return static_cast<int32_t>(value.Negative ? -n : n);
}

bool SameCharAscii(char a, char b) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the casts.
  return std::tolower(static_cast<unsigned char>(a)) ==
         std::tolower(static_cast<unsigned char>(b));
}

// A file-search pattern of "*" and "?" against a name, without regard to
// case; "*.*" matches names without an extension too.
bool MatchesPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;
  // starP is the last "*" seen and starN the place in the name where the text after it is being
  // tried. On a mismatch the star takes one more character and matching resumes behind it: "*.db"
  // against "a.b.db" fails at the first dot, moves on and succeeds at the second. Only the latest
  // star needs remembering.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || SameCharAscii(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end may match nothing; any other leftover pattern character means the name
  // was too short.
  return p == pattern.size();
}

// A folder counts as size 0, and -1 means the size could not be read, so callers can tell that
// from an empty file.
int64_t EntrySize(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_directory(ec)) return 0;
  const auto size = entry.file_size(ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string MinsToPPCFormat(int32_t Mins, bool MinutesFormat,
                            const TFormatSettings& Settings) {
  if (Mins == 0) return " ";
  if (MinutesFormat)
    return std::to_string(Mins / 60) + ":" + Format("%2.2d", Mins % 60);
  // Fixed notation with 5 significant digits and one decimal: below
  // 10000 hours the tenths, rounded half away from zero; above, whole hours.
  const int64_t m = Mins < 0 ? -static_cast<int64_t>(Mins) : Mins;
  // A tenth of an hour is 6 minutes, and adding 3 rounds a half up: 75 minutes gives 78 / 6 = 13,
  // shown as 1.3.
  int64_t tenths = (m + 3) / 6;
  // 100000 tenths are 10000 hours. From there m is rounded to whole hours and scaled back to
  // tenths: 600030 minutes become 10001 hours, shown with a zero decimal.
  if (tenths >= 100000) tenths = (m + 30) / 60 * 10;
  // No sign when the value rounds to nothing: -2 minutes shows zero tenths without a minus.
  std::string out = (Mins < 0 && tenths != 0) ? "-" : "";
  out += std::to_string(tenths / 10);
  out += Settings.DecimalSeparator;
  out += static_cast<char>('0' + tenths % 10);
  return out;
}

int32_t HoursTextToMins(std::string_view Text, TMinutesRounding Rounding,
                        const TFormatSettings& Settings) {
  // Decimal hours take the same path as hours:minutes, with a zero minute part. Text is passed on
  // only for the range error.
  const TExactDecimal hours = ParseDecimal(Text, Settings.DecimalSeparator);
  return WholeMinutes(HoursAndMinutes(hours, TExactDecimal()), Rounding, Text);
}

int32_t HoursMinsTextToMins(std::string_view Text,
                            const TFormatSettings& Settings) {
  const size_t p = Text.find(':');
  const std::string_view hoursText =
      p == std::string_view::npos ? std::string_view() : Text.substr(0, p);
  const std::string_view minutesText =
      p == std::string_view::npos ? Text.substr(0, 2) : Text.substr(p + 1, 2);
  // Each part must hold at least one digit, or ParseDecimal raises. "2:05" gives 2 × 60 + 5 = 125.
  const TExactDecimal hours = ParseDecimal(hoursText, Settings.DecimalSeparator);
  const TExactDecimal minutes =
      ParseDecimal(minutesText, Settings.DecimalSeparator);
  return WholeMinutes(HoursAndMinutes(hours, minutes),
                      TMinutesRounding::HalfToEven, Text);
}

int32_t PPCFormatToMins(std::string_view Text, bool MinutesFormat,
                        const TFormatSettings& Settings) {
  // Answered before parsing, because the parser refuses a text without digits.
  if (Text.empty()) return 0;
  return MinutesFormat
             ? HoursMinsTextToMins(Text, Settings)
             : HoursTextToMins(Text, TMinutesRounding::HalfToEven, Settings);
}

std::string NumToStr(int32_t N) { return N == 0 ? " " : std::to_string(N); }

int32_t StrToNum(std::string_view Text) {
  // Only the empty text stands for 0; everything else is left to StrToInt.
  return Text.empty() ? 0 : StrToInt(Text);
}

TDateTime tmpStrToDate(std::string_view DateFormat, std::string_view Text,
                       const TFormatSettings& Settings) {
  // A copy, so the separator and format set here do not leak into the caller's settings. The first
  // of "-", "/" and "." found, tried in that order, becomes the separator; a format with none of
  // them is refused.
  TFormatSettings settings = Settings;
  if (DateFormat.find('-') != std::string_view::npos)
    settings.DateSeparator = '-';
  else if (DateFormat.find('/') != std::string_view::npos)
    settings.DateSeparator = '/';
  else if (DateFormat.find('.') != std::string_view::npos)
    settings.DateSeparator = '.';
  else
    throw EConvertError("Unrecognized date separator");
  settings.ShortDateFormat = std::string(DateFormat);
  return StrToDate(Text, settings);
}

std::string RemoveNumbers(std::string_view Text) {
  std::string out;
  for (char c : Text)
    if (c < '0' || c > '9') out += c;
  return out;
}

std::string PadC(std::string_view Text, int32_t Width, char PadChar,
                 bool PadLeft) {
  // Counted in bytes and in 64 bits, so a zero or negative Width just returns the text. A text
  // that is already longer is not cut. "7" at width 3 with '0' on the left gives "007".
  const int64_t missing = int64_t{Width} - static_cast<int64_t>(Text.size());
  if (missing <= 0) return std::string(Text);
  const std::string pad(static_cast<size_t>(missing), PadChar);
  return PadLeft ? pad + std::string(Text) : std::string(Text) + pad;
}

int64_t FileSize(const std::filesystem::path& FileName) {
  namespace fs = std::filesystem;
  // Passing an error code keeps the file system calls that take it from throwing; a missing folder
  // ends the search and gives -1.
  std::error_code ec;
  const std::string pattern = FileName.filename().string();
  if (pattern.empty()) return -1;
  // A plain name is tried as it stands first. If nothing is there, the folder search below still
  // finds it in another letter case, such as "data.txt" for "DATA.TXT".
  if (pattern.find_first_of("*?") == std::string::npos) {
    const fs::directory_entry exact(FileName, ec);
    if (!ec && exact.exists(ec)) return EntrySize(exact);
  }
  const fs::path dir =
      FileName.has_parent_path() ? FileName.parent_path() : fs::path(".");
  // The first match wins, and the order in which a folder lists its entries is unspecified, so a
  // pattern with several matches has no fixed answer.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!MatchesPattern(pattern, it->path().filename().string())) continue;
    const int64_t size = EntrySize(*it);
    // A match whose size cannot be read is passed over in favour of a later one.
    if (size >= 0) return size;
  }
  return -1;
}

std::string LoadFileToStr(const std::filesystem::path& FileName) {
  TMemoryStream stream;
  stream.LoadFromFile(FileName.string());
  TStringList lines;
  lines.SetText(std::string_view(reinterpret_cast<const char*>(stream.Memory()),
                                 static_cast<size_t>(stream.Size())));
  std::string out;
  for (int32_t i = 0; i < lines.Count(); ++i) {
    out += lines[i];
    // Each line gets CR LF, including the last, so the result can be longer than the file and must
    // not be taken for its exact bytes.
    out += "\r\n";
  }
  return out;
}

std::string CutFirstWord(std::string& Source) {
  const size_t blank = Source.find(' ');
  if (blank == std::string::npos) return Source;
  std::string word = Source.substr(0, std::min<size_t>(blank, 255));
  // Exactly one blank goes with the word: "FLT 12" returns "FLT" and leaves "12". After two blanks
  // in a row, the next call returns an empty word.
  Source.erase(0, blank + 1);
  return word;
}

void NormaliseMonth(int32_t& Month, int32_t& Year) {
  // Moves by a single year, so Month must lie within -11 to 24 to end up in 1 to 12. Month 0 of
  // 2024 becomes 12 of 2023, and month 14 becomes 2 of 2025.
  if (Month <= 0) {
    Month += 12;
    --Year;
  } else if (Month >= 13) {
    Month -= 12;
    ++Year;
  }
}

}  // namespace nx
