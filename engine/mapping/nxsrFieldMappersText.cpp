/*
 * Turns the text of a string field into a value of another type. CreateTextConverter does the
 * setup: it fills a mapper with code pages, locale settings and a buffer factor, chooses a
 * converter procedure by target type, and hands that procedure out with a pointer to the mapper.
 * In a conversion, TTextTo joins a reader, which yields 8-bit text, to a value type, whose Put
 * parses the text and writes the target. Wide characters, and byte arrays filled from wide text,
 * have direct converters instead. Strict and best-fit behaviour are two instantiations of the same
 * templates, selected by Checked.
 */
#include "nxsrFieldMappersText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "DateTime.h"
#include "DateTimeFormat.h"
#include "IcuCodePages.h"
#include "IcuLocales.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsrFieldMapperTexts.h"
#include "nxsrFieldMapperValues.h"

namespace nx {

namespace {

using namespace mapper_detail;

// The code with which the checked converters here refuse a text. Best fit stores a substitute
// instead, except for a GUID, where it reports nxFieldConvertNoValue.
constexpr TnxErrorCode kTextNoFit = nxeValueDoesNotFit;
// Beyond this every target clamps; accumulating stops growing here.
constexpr __int128 kHuge = static_cast<__int128>(1000000000000000LL) * 1000000000000000LL;

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Only leading blanks are passed over. A trailing blank makes a number malformed, because the
// parsers compare the place where they stopped with s.size().
size_t SkipBlanks(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the number that begins at Start: sign, digits, separator and
// fraction, exponent (only when digits follow its letter); Start when no
// digit is there.
size_t ScanNumber(std::string_view s, size_t start, char separator) noexcept {
  size_t i = start;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the separator share one count, so "5." and ".5" are numbers while "."
  // or "+" alone returns start.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == separator) {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return start;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // j looks ahead, and i follows only when an exponent digit was found: "2e" and "2e+" both end
    // after the 2, and the letter left over makes the text malformed.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t first = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > first) i = j;
  }
  return i;
}

}  // namespace

// Accumulates in 128 bits, so a text beyond the 64-bit range keeps a magnitude the caller can
// clamp. The bits argument affects only the range test and the point where a hexadecimal value
// turns negative.
TnxIntegerText nxReadIntegerText(std::string_view s, int bits) noexcept {
  TnxIntegerText r;
  size_t i = SkipBlanks(s);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  // The sign comes before the prefix, so "-$10" is -16. A prefix with no digit after it leaves
  // digits at 0, and the text is malformed.
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  __int128 value = 0;
  size_t digits = 0;
  for (; i < s.size(); ++i, ++digits) {
    const int d = base == 16 ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) break;
    // Holding the value at 10^30 means the next step reaches about 1.6 x 10^31 at most, well
    // inside __int128, so no length of text overflows it.
    value = std::min(value * base + d, kHuge);
  }
  r.WellFormed = digits > 0 && i == s.size();
  // A malformed text leaves before the range tests: InRange stays false and nothing is folded to
  // two's complement.
  if (!r.WellFormed) {
    r.Value = value;
    return r;
  }
  const __int128 lo = -(static_cast<__int128>(1) << (bits - 1));
  const __int128 hi = (static_cast<__int128>(1) << (bits - 1)) - 1;
  // With 32 bits the limit 2 * hi + 1 is 4294967295, and "$FFFFFFFF" folds to 4294967295 -
  // 4294967296 = -1.
  if (base == 16) {
    // A hexadecimal text may use every bit: it is the two's complement.
    r.InRange = value <= 2 * hi + 1;
    if (r.InRange && value > hi) value -= 2 * hi + 2;
  }
  r.Value = negative ? -value : value;
  // Tested after the sign is applied, because lo reaches one further than hi: with 32 bits
  // "-2147483648" is in range and "2147483648" is not.
  if (base == 10) r.InRange = r.Value >= lo && r.Value <= hi;
  return r;
}

// Gathers the digits as mantissa x 10^exponent, then scales that to ten-thousandths. "1.23456"
// gives mantissa 123456 and exponent -5, so shift is -1 and the divisor 10; Cut becomes 12345,
// Rounded 12346, and Dropped is set.
TnxDecimalText nxReadDecimalText(std::string_view s, char separator) noexcept {
  TnxDecimalText r;
  const size_t start = SkipBlanks(s);
  const size_t end = ScanNumber(s, start, separator);
  r.HasDigits = end > start;
  r.WellFormed = r.HasDigits && end == s.size();
  // Past this point everything from start to end has been scanned as a number, so the reads below
  // need no character checks of their own.
  if (!r.HasDigits) return r;
  // Mantissa digits (up to 36 of them), their decimal exponent, and
  // whether a non-zero digit fell beyond them.
  size_t i = start;
  const bool negative = s[i] == '-';
  if (s[i] == '+' || s[i] == '-') ++i;
  unsigned __int128 mantissa = 0;
  int kept = 0;
  int64_t exponent = 0;
  bool sticky = false;
  bool fraction = false;
  for (; i < end; ++i) {
    const char c = s[i];
    if (c == separator) {
      fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    const int d = c - '0';
    // Leading zeros use up none of the 36 places, yet after the separator they still lower the
    // exponent: "0.0012" ends as 12 with exponent -4. A mantissa below 10^36 leaves room in 128
    // bits for the later multiplications by 10.
    if (kept < 36) {
      if (mantissa != 0 || d != 0) {
        mantissa = mantissa * 10 + d;
        ++kept;
      }
      if (fraction) --exponent;
    } else {
      // An integer digit that is not kept still scales the number by 10; a fraction digit that is
      // not kept affects sticky alone.
      if (!fraction) ++exponent;
      sticky |= d != 0;
    }
  }
  if (i < end) {  // the exponent
    ++i;
    bool minus = false;
    if (s[i] == '+' || s[i] == '-') minus = s[i++] == '-';
    int64_t e = 0;
    // The cap keeps a long run of exponent digits from overflowing int64_t.
    for (; i < end; ++i) e = std::min<int64_t>(e * 10 + (s[i] - '0'), 100000);
    exponent += minus ? -e : e;
  }
  // Value x 10000 = mantissa x 10^(exponent + 4).
  const int64_t shift = exponent + 4;
  unsigned __int128 rounded = 0, cut = 0;
  if (mantissa == 0) {
    r.Dropped = sticky;
  } else if (shift >= 0) {
    cut = mantissa;
    // Stops at the first product above 10^30, so a huge exponent costs few steps and cut cannot
    // overflow its 128 bits.
    for (int64_t k = 0; k < shift && !r.Overflow; ++k) {
      cut *= 10;
      r.Overflow = cut > static_cast<unsigned __int128>(kHuge);
    }
    rounded = cut;
    r.Dropped = sticky;
  } else {
    unsigned __int128 divisor = 1;
    bool allGone = false;
    for (int64_t k = 0; k < -shift; ++k) {
      // Another factor of 10 is still due here, so the quotient would be below 0.1 and rounds to
      // zero. Leaving early also keeps divisor from overflowing when shift is a large negative
      // number.
      if (divisor > mantissa) {
        allGone = true;
        break;
      }
      divisor *= 10;
    }
    if (allGone) {
      // Less than a ten-thousandth... or less than half of one.
      cut = 0;
      rounded = 0;
      r.Dropped = true;
    } else {
      cut = mantissa / divisor;
      const unsigned __int128 rest = mantissa % divisor;
      r.Dropped = rest != 0 || sticky;
      rounded = cut;
      // Doubling the remainder compares it with one half in whole numbers. 0.00015 gives cut 1 and
      // rest 5, a tie on an odd cut, so it rounds to 2; 0.00005 ties on 0 and stays 0. With sticky
      // set an apparent tie really lies above the half and goes up.
      const unsigned __int128 twice = rest * 2;
      if (twice > divisor || (twice == divisor && (sticky || (cut & 1) != 0))) ++rounded;
    }
  }
  // The second test catches a value the loop above never looked at, such as a 36-digit mantissa
  // with shift 0.
  if (r.Overflow || rounded > static_cast<unsigned __int128>(kHuge)) {
    r.Overflow = true;
    rounded = cut = static_cast<unsigned __int128>(kHuge);
  }
  r.Rounded = negative ? -static_cast<__int128>(rounded) : static_cast<__int128>(rounded);
  r.Cut = negative ? -static_cast<__int128>(cut) : static_cast<__int128>(cut);
  return r;
}

namespace {

// ---------------------------------------------------------------- texts
//
// A reader gives the converter the 8-bit text to read, in a buffer of the
// converter's when it had to be converted first.

// The source's own characters.
struct TDirectText {
  static std::string_view Read(const TnxTextFieldMapper& m, const void* source, TnxCharBuffer&) {
    return nxReadAnsiString(m.SourceType, source, m.SourceLength);
  }
};

// Units converted into the text code page.
std::string_view EncodeUnits(const TnxTextFieldMapper& m, const char16_t* units, size_t count,
                             TnxCharBuffer& buffer) {
  // Sized for the worst case of EncodeCharSize bytes per unit; n receives the length used. The
  // returned view points into buffer, so the caller must keep the buffer until the text has been
  // read.
  buffer.Resize(count * m.EncodeCharSize);
  size_t n = 0;
  nxEncodeText(m.TextCodePage, {units, count}, buffer.Data(), buffer.Size(), n, m.Action);
  return {buffer.Data(), n};
}

// 8-bit characters decoded from the source code page and encoded into the
// text code page.
struct TRecodedText {
  static std::string_view Read(const TnxTextFieldMapper& m, const void* source,
                               TnxCharBuffer& buffer) {
    const std::string_view text = nxReadAnsiString(m.SourceType, source, m.SourceLength);
    TnxWideBuffer units(text.size());
    const size_t count = nxDecodeText(m.SourceCodePage, text, units.Data(), m.Action);
    return EncodeUnits(m, units.Data(), count, buffer);
  }
};

// A wide source encoded into the text code page; 7-bit text is narrowed
// as it is.
struct TWideText {
  static std::string_view Read(const TnxTextFieldMapper& m, const void* source,
                               TnxCharBuffer& buffer) {
    const size_t count = nxWideStringLength(source, m.SourceLength);
    TnxWideBuffer units(count);
    nxReadWideUnits(source, count, units.Data());
    // One unit of 0x80 or above sends the whole text through EncodeUnits. An empty text passes
    // this test and gives an empty view.
    if (std::all_of(units.Data(), units.Data() + count, [](char16_t u) { return u < 0x80; })) {
      buffer.Resize(count);
      std::copy(units.Data(), units.Data() + count, buffer.Data());
      return {buffer.Data(), count};
    }
    return EncodeUnits(m, units.Data(), count, buffer);
  }
};

// Sizes are compared first because std::equal assumes b is as long as a. Only a to z are folded,
// so no locale plays a part.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
         });
}

// ---------------------------------------------------------------- values
//
// A value reads the text and writes the target: Checked refuses what is
// not a value of the target.

struct TBooleanValue {
  // Blanks are not trimmed, so " 1" matches neither list. Best fit consults kTrue alone and stores
  // false for every other text, the empty one included.
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper&, std::string_view text, void* target) {
    static constexpr std::string_view kTrue[] = {"1", "Y", "Yes", "T", "True"};
    static constexpr std::string_view kFalse[] = {"0", "N", "No", "F", "False"};
    const auto in = [text](const auto& list) {
      return std::any_of(std::begin(list), std::end(list),
                         [text](std::string_view w) { return EqualsIgnoringCase(text, w); });
    };
    const bool value = in(kTrue);
    if constexpr (Checked)
      if (!value && !in(kFalse)) return kTextNoFit;
    Store<uint8_t>(target, value ? nxBooleanTrueByte : 0);
    return 0;
  }
};

// Integers: the 32-bit text for the narrow types, the 64-bit text for
// Int64 and the unsigned 32-bit counters. Out-of-range values are refused
// when checked and clamped under best fit.
template <class D>
struct TIntegerValue {
  // uint32_t needs the 64-bit reading: in 32 bits "4294967295" is out of range and "$FFFFFFFF" is
  // -1, whereas in 64 bits both give 4294967295.
  static constexpr int Bits = sizeof(D) == 8 || std::is_same_v<D, uint32_t> ? 64 : 32;

  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper&, std::string_view text, void* target) {
    const TnxIntegerText r = nxReadIntegerText(text, Bits);
    __int128 v = r.Value;
    if constexpr (Checked) {
      // InRange refers to Bits, not to D, so the limits of D are tested as well: "300" fits 32
      // bits but not a uint8_t.
      if (!r.WellFormed || !r.InRange || v < Lim<D>::min() || v > Lim<D>::max()) return kTextNoFit;
    } else {
      // A byte takes nothing from a malformed text.
      if (!r.WellFormed && std::is_same_v<D, uint8_t>) v = 0;
      // Best fit turns "300" into 255 and "-5" into 0 for a uint8_t; without the clamp the cast
      // below would keep just the low bits.
      v = std::clamp<__int128>(v, Lim<D>::min(), Lim<D>::max());
    }
    Store<D>(target, static_cast<D>(v));
    return 0;
  }
};

// Floats: the number text read without a locale and rounded once to the
// target's precision. Best fit takes the number a malformed text begins
// with (0 without one) and clamps beyond the range.
template <class F>
struct TFloatValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper&, std::string_view text, void* target) {
    const size_t start = SkipBlanks(text);
    const size_t end = ScanNumber(text, start, '.');
    if (Checked && (end == start || end != text.size())) return kTextNoFit;
    F value = 0;
    if (end > start) {
      // std::from_chars accepts a minus sign but no plus, so a leading plus is stepped over.
      const size_t from = text[start] == '+' ? start + 1 : start;
      const auto r = std::from_chars(text.data() + from, text.data() + end, value);
      if (r.ec == std::errc::result_out_of_range) {
        if constexpr (Checked) return kTextNoFit;
        // An out-of-range result leaves value unchanged, so a second reading as long double tells
        // too large from too small. For a float "1e50" becomes the largest finite value and
        // "1e-50" zero.
        long double wide = 0;
        std::from_chars(text.data() + from, text.data() + end, wide);
        const bool negative = text[from] == '-';
        // Beyond the range the largest finite value; below it zero.
        value = std::fabs(wide) >= 1 || std::isinf(wide) ? Lim<F>::max() : F(0);
        if (negative) value = -value;
      }
    }
    StoreFloat<F>(target, value);
    return 0;
  }
};

// Currency: the exact decimal, rounded half to even to ten-thousandths.
struct TCurrencyValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper&, std::string_view text, void* target) {
    const TnxDecimalText r = nxReadDecimalText(text, '.');
    // Best fit takes a malformed text as 0, not as the number it begins with: "12x" stores 0 here,
    // while TFloatValue stores 12.
    __int128 v = r.WellFormed ? r.Rounded : 0;
    constexpr __int128 limit = INT64_MAX;
    if constexpr (Checked) {
      if (!r.WellFormed || v > limit || v < -limit) return kTextNoFit;
    } else {
      // The limits are symmetric, so INT64_MIN is not stored in either mode.
      v = std::clamp<__int128>(v, -limit, limit);
    }
    Store<int64_t>(target, static_cast<int64_t>(v));
    return 0;
  }
};

// BCD: the decimal in the process's separator, cut to the target's scale
// and precision; checked refuses any digit lost.
struct TBcdValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper& m, std::string_view text, void* target) {
    const TnxDecimalText r = nxReadDecimalText(text, FormatSettings().DecimalSeparator);
    if (Checked && (!r.WellFormed || r.Dropped || r.Overflow)) return kTextNoFit;
    // Cut is passed, not Rounded, so best fit hands over 12345 for 1.23456. The result code of
    // nxFitBcdField goes straight to the caller.
    return nxFitBcdField(m.Target, r.WellFormed ? r.Cut : 0, Checked, target);
  }
};

// Dates and times in the source locale's formats, through the time stamp
// (so rounded to the millisecond).
struct TDateValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper& m, std::string_view text, void* target) {
    TDateTime value = 0;
    // Best fit stores day 1 for an unreadable text. SourceSettings must point to settings by now;
    // CreateTextConverter sets it for the date, time and date-time targets.
    int32_t day = 1;
    if (TryStrToDate(text, value, *m.SourceSettings))
      day = DateTimeToTimeStamp(value).Date;
    else if (Checked)
      return kTextNoFit;
    Store<int32_t>(target, day);
    return 0;
  }
};

struct TTimeValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper& m, std::string_view text, void* target) {
    TDateTime value = 0;
    int32_t ms = 0;
    const bool read = TryStrToTime(text, value, *m.SourceSettings);
    // A time is a fraction of a day and must lie in [0, 1): 0.5 gives 43200000 ms. Anything else
    // is refused when checked and stored as 0 under best fit.
    if (Checked && !(read && value >= 0 && value < 1)) return kTextNoFit;
    if (read && std::isfinite(value) && value >= 0 && value < 1)
      ms = DateTimeToTimeStamp(value).Time;
    Store<int32_t>(target, ms);
    return 0;
  }
};

struct TTextDateTimeValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper& m, std::string_view text, void* target) {
    TDateTime value = 0;
    TTimeStamp stamp{0, 1};
    if (TryStrToDateTime(text, value, *m.SourceSettings))
      stamp = DateTimeToTimeStamp(value);
    else if (Checked)
      return kTextNoFit;
    // The day count is widened first, because 25 days of 86400000 ms already exceed a signed
    // 32-bit integer.
    Store<double>(target, static_cast<double>(int64_t{stamp.Date} * MSecsPerDay + stamp.Time));
    return 0;
  }
};

struct TGuidValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper&, std::string_view text, void* target) {
    // Parsing into a local array leaves the target untouched when the text is no GUID.
    uint8_t guid[16];
    if (!nxTryTextToGuidBytes(text, guid)) return Checked ? kTextNoFit : nxFieldConvertNoValue;
    std::memcpy(target, guid, 16);
    return 0;
  }
};

// The first byte of the text (of the text in the target's code page when
// it had to be converted).
struct TCharValue {
  // The flag is unnamed because both modes act alike: a longer text is accepted for its first
  // byte, and an empty one gives '\0'.
  template <bool>
  static TnxErrorCode Put(const TnxTextFieldMapper&, std::string_view text, void* target) {
    Store<char>(target, text.empty() ? '\0' : text[0]);
    return 0;
  }
};

// The text's bytes at the start of the array.
struct TBytesValue {
  template <bool Checked>
  static TnxErrorCode Put(const TnxTextFieldMapper& m, std::string_view text, void* target) {
    // A negative Length counts as no room; cast directly to size_t it would become enormous.
    const size_t room = static_cast<size_t>(std::max(0, m.Target.Length));
    if (Checked && text.size() > room) return kTextNoFit;
    if (const size_t n = std::min(text.size(), room)) std::memcpy(target, text.data(), n);
    return 0;
  }
};

template <class TText, class TValue>
struct TTextTo {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
      // Declared here and not in the reader, because the view from Read may point into it until
      // Put has returned.
      TnxCharBuffer buffer;
      return TValue::template Put<Checked>(m, TText::Read(m, source, buffer), target);
    }
  };
};

// Wide text into a byte array: its UTF-16 bytes.
template <bool Checked>
struct TWideToBytes {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    const size_t bytes = nxWideStringLength(source, m.SourceLength) * 2;
    const size_t room = static_cast<size_t>(std::max(0, m.Target.Length));
    if (Checked && bytes > room) return kTextNoFit;
    if (const size_t n = std::min(bytes, room)) std::memcpy(target, source, n);
    return 0;
  }
};

// The first unit of the text: of an 8-bit text its first character
// decoded; a wide text of more than one unit is refused when checked.
template <bool Checked>
struct TAnsiToWideChar {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    const std::string_view text = nxReadAnsiString(m.SourceType, source, m.SourceLength);
    char16_t units[8] = {};
    if (!text.empty()) {
      // Decoding just the first character, and at most 4 bytes, keeps the output within the 8
      // units however long the text is. Code page 0 stands for the default one and is resolved
      // before the length is asked for.
      const size_t first = CodePageCharLength(
          m.SourceCodePage == 0 ? nxDefaultCodePage() : m.SourceCodePage, text);
      nxDecodeText(m.SourceCodePage, text.substr(0, std::min<size_t>(first, 4)), units, m.Action);
    }
    Store<uint16_t>(target, units[0]);
    return 0;
  }
};

template <bool Checked>
struct TWideToWideChar {
  static TnxErrorCode Convert(const void* data, const void* source, void* target) {
    const TnxTextFieldMapper& m = TnxTextFieldMapper::Of(data);
    const size_t count = nxWideStringLength(source, m.SourceLength);
    if (Checked && count > 1) return kTextNoFit;
    Store<uint16_t>(target, count == 0 ? 0 : Load<uint16_t>(source));
    return 0;
  }
};

template <class TText>
TnxFieldConvertProc ValueConverter(TnxFieldType type, bool bestFit) {
  const auto pick = [bestFit]<class TValue>() {
    return Pick<TTextTo<TText, TValue>::template Proc>(bestFit);
  };
  switch (type) {
    case nxtBoolean: return pick.template operator()<TBooleanValue>();
    case nxtCurrency: return pick.template operator()<TCurrencyValue>();
    case nxtBCD: return pick.template operator()<TBcdValue>();
    case nxtDate: return pick.template operator()<TDateValue>();
    case nxtTime: return pick.template operator()<TTimeValue>();
    case nxtDateTime: return pick.template operator()<TTextDateTimeValue>();
    case nxtGuid: return pick.template operator()<TGuidValue>();
    case nxtChar: return pick.template operator()<TCharValue>();
    case nxtByteArray: return pick.template operator()<TBytesValue>();
    default:
      // A null answer for a type that is no float passes it on to the integer targets; a null from
      // there makes CreateTextConverter return no mapper.
      if (auto proc = ForFloatTarget(
              type, [&pick]<class F>() { return pick.template operator()<TFloatValue<F>>(); }))
        return proc;
      return ForIntegerTarget(
          type, [&pick]<class D>() { return pick.template operator()<TIntegerValue<D>>(); });
  }
}

// At most 4 decimals, since nxReadDecimalText delivers ten-thousandths and nothing finer. Units
// must exceed Decimals: 4 with 4 is refused, 5 with 4 passes.
bool ValidBcdTarget(const TnxMapperTarget& t) noexcept {
  return t.Decimals >= 0 && t.Decimals <= 4 && t.Units > t.Decimals && t.Units <= 20;
}

// Returns null and leaves converter unassigned when the BCD target is not valid or no procedure
// serves the target type.
template <class TMapper, bool Wide>
std::unique_ptr<TnxBaseFieldMapper> CreateTextConverter(const TnxFieldDescriptor& sourceField,
                                                        const TnxFieldDescriptor& targetField,
                                                        const TnxFieldMapperDescriptor* descriptor,
                                                        TnxFieldConverter& converter) {
  const bool bestFit = nxWantsBestFit(descriptor);
  const TnxFieldType type = targetField.FieldType();
  auto mapper = std::make_unique<TMapper>(sourceField, targetField);
  mapper->SetRoutine(TMapper::StaticClassName, bestFit);
  if (type == nxtBCD && !ValidBcdTarget(mapper->Target)) return nullptr;
  if (type == nxtDate || type == nxtTime || type == nxtDateTime) {
    TnxLocaleDescriptor* locale = const_cast<TnxFieldDescriptor&>(sourceField).GetLocaleDescriptor();
    mapper->SourceSettings =
        &nxGetFormatSettings(locale ? locale->GetLocale() : LOCALE_SYSTEM_DEFAULT);
  }
  // A character target reads the text in its own code page.
  if (type == nxtChar) mapper->TextCodePage = mapper->TargetCodePage;
  // Must come after the choice of TextCodePage, because EncodeUnits sizes its buffer by this
  // factor.
  mapper->EncodeCharSize = nxMaxCharSize(mapper->TextCodePage);
  TnxFieldConvertProc proc = nullptr;
  if constexpr (Wide) {
    if (type == nxtWideChar)
      proc = Pick<TWideToWideChar>(bestFit);
    else if (type == nxtByteArray)
      proc = Pick<TWideToBytes>(bestFit);
    else
      proc = ValueConverter<TWideText>(type, bestFit);
  } else {
    const uint32_t sourceCp = mapper->SourceCodePage, targetCp = mapper->TargetCodePage;
    // Recoding needs two non-zero code pages. A character target is recoded when they differ, as
    // from 1252 to 1250; other targets only when the source code page is multi-byte and the target
    // field is shorter than the source field.
    const bool recode =
        sourceCp != 0 && targetCp != 0 &&
        (((type == nxtChar || type == nxtWideChar) && sourceCp != targetCp) ||
         (nxMultiByteCodePage(sourceCp) != 0 && targetField.fdLength() < sourceField.fdLength()));
    // Tested first because ValueConverter has no case for nxtWideChar; TAnsiToWideChar decodes
    // from the source code page itself.
    if (type == nxtWideChar)
      proc = Pick<TAnsiToWideChar>(bestFit);
    else if (recode)
      proc = ValueConverter<TRecodedText>(type, bestFit);
    else
      proc = ValueConverter<TDirectText>(type, bestFit);
  }
  if (!proc) return nullptr;
  // The converter holds a raw pointer to the mapper, so the caller must keep the returned mapper
  // for as long as it uses the converter.
  converter = {proc, mapper.get()};
  return mapper;
}

}  // namespace

// Wide must agree with Source: it fixes at compile time whether the source is read as UTF-16 units
// or as 8-bit text. Any other source type gets null.
#define NX_DEFINE_TEXT_VALUE_MAPPER(Name, Source, Wide)                                    \
  std::unique_ptr<TnxBaseFieldMapper> Name::CreateConverter(                                \
      const TnxFieldMapperClass&, const TnxFieldDescriptor& sourceField,                    \
      InxFieldMapperCursor*, const TnxFieldDescriptor& targetField, InxFieldMapperCursor*,  \
      const TnxFieldMapperDescriptor* descriptor, TnxFieldConverter& converter) {           \
    if (sourceField.FieldType() != Source) return nullptr;                                  \
    return CreateTextConverter<Name, Wide>(sourceField, targetField, descriptor, converter); \
  }

NX_DEFINE_TEXT_VALUE_MAPPER(TnxShortStringMapper, nxtShortString, false)
NX_DEFINE_TEXT_VALUE_MAPPER(TnxNullStringMapper, nxtNullString, false)
NX_DEFINE_TEXT_VALUE_MAPPER(TnxWideStringMapper, nxtWideString, true)

#undef NX_DEFINE_TEXT_VALUE_MAPPER

}  // namespace nx
