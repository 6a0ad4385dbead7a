/*
 * Writes date-time values as text under a format string and reads such text back, both governed by
 * TFormatSettings. For output, TDateTimeFormatter decodes the value once and walks the format,
 * expanding settings formats in place. For input, TDateTimeScanner moves a cursor over the text;
 * the Try functions accept a result only if the whole text is used up and otherwise return false,
 * which their throwing counterparts turn into EConvertError. Both helper classes keep a reference
 * to the settings and live for a single call.
 */
#include "DateTimeFormat.h"

#include <cmath>

namespace nx {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII case-insensitive prefix test.
bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view word) {
  // An empty word never matches; otherwise an empty AM or PM string in the settings would be found
  // in front of every time.
  if (word.empty() || pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Upper(s[pos + i]) != Upper(word[i])) return false;
  return true;
}

std::string Pad(int value, int minDigits) {
  std::string s = std::to_string(value);
  // Only pads, never cuts: 7 with two digits gives "07", 123 with one digit stays "123". The test
  // also guards the unsigned subtraction against wrapping.
  if (static_cast<int>(s.size()) < minDigits) s.insert(0, minDigits - s.size(), '0');
  return s;
}

class TDateTimeFormatter {
public:
  // Decoding throws EConvertError for a value outside the supported range, before any output
  // exists. The raw value is kept because day names are looked up through DayOfWeek.
  TDateTimeFormatter(TDateTime value, const TFormatSettings& fs) : fs_(fs), value_(value) {
    DecodeDateTime(value, year_, month_, day_, hour_, min_, sec_, msec_);
  }

  std::string Run(std::string_view format) {
    Append(format.empty() ? std::string_view("c") : format, 0);
    // Moves the result out, so an instance serves one Run only.
    return std::move(out_);
  }

private:
  // Nested formats (c, ddddd, t...) expand one level deep only, so a
  // settings format that names itself cannot recurse.
  void Append(std::string_view f, int level) {
    // Run starts at level 0 and a settings format runs at level 1. A composite token inside that
    // one would be level 2 and adds nothing.
    if (level >= 2) return;
    char lastToken = ' ';
    size_t i = 0;
    while (i < f.size()) {
      const char starter = f[i++];
      char token = Upper(starter);
      if (IsLetter(starter)) {
        // An M whose previous letter token was an hour means minutes, so "hh:mm" works without N.
        // Separators and quoted text leave lastToken alone. After the switch lastToken is N, so a
        // later M is a month again.
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      // Consumes the rest of a run and returns its length. It compares with starter exactly, so a
      // change of letter case begins a new token.
      auto count = [&] {
        int n = 1;
        while (i < f.size() && f[i] == starter) {
          ++n;
          ++i;
        }
        return n;
      };
      switch (token) {
        case 'Y': {
          // One or two letters give the last two digits, 2005 as "05"; longer runs give at least
          // four digits.
          const int n = count();
          out_ += n <= 2 ? Pad(year_ % 100, 2) : Pad(year_, 4);
          break;
        }
        case 'M': {
          // month_ is 0 for values before 0001-01-01, so names are looked up only from month 1 on.
          const int n = count();
          if (n <= 2)
            out_ += Pad(month_, n);
          else if (month_ >= 1)
            out_ += n == 3 ? fs_.ShortMonthNames[month_ - 1] : fs_.LongMonthNames[month_ - 1];
          break;
        }
        case 'D': {
          const int n = count();
          if (n <= 2)
            out_ += Pad(day_, n);
          else if (n == 3)
            out_ += fs_.ShortDayNames[DayOfWeek(value_) - 1];
          else if (n == 4)
            out_ += fs_.LongDayNames[DayOfWeek(value_) - 1];
          else
            Append(n == 5 ? fs_.ShortDateFormat : fs_.LongDateFormat, level + 1);
          break;
        }
        case 'H': {
          const int n = count();
          int h = hour_;
          // On the 12-hour clock 0 becomes 12, 13 becomes 1, and 12 stays 12.
          if (TwelveHourAhead(f, i)) h = h == 0 ? 12 : (h > 12 ? h - 12 : h);
          out_ += Pad(h, n > 2 ? 2 : n);
          break;
        }
        case 'N': {
          const int n = count();
          out_ += Pad(min_, n > 2 ? 2 : n);
          break;
        }
        case 'S': {
          const int n = count();
          out_ += Pad(sec_, n > 2 ? 2 : n);
          break;
        }
        case 'Z': {
          const int n = count();
          // The run length is a minimum width: 7 ms is "7" for one letter and "007" for three.
          out_ += Pad(msec_, n > 3 ? 3 : n);
          break;
        }
        case 'T': {
          const int n = count();
          Append(n == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, level + 1);
          break;
        }
        case 'C': {
          count();
          Append(fs_.ShortDateFormat, level + 1);
          // Midnight prints the date alone. Milliseconds are not looked at, so half a second past
          // midnight also counts as midnight here.
          if (hour_ != 0 || min_ != 0 || sec_ != 0) {
            out_ += ' ';
            Append(fs_.LongTimeFormat, level + 1);
          }
          break;
        }
        case 'A': {
          // i is already past the A, so p points back at it. The first two markers are copied from
          // the format itself and keep its letter case; AMPM takes the settings' strings. Any
          // other A is copied as it stands.
          const size_t p = i - 1;
          if (StartsWithNoCase(f, p, "AM/PM")) {
            out_.append(f.substr(hour_ >= 12 ? p + 3 : p, 2));
            i = p + 5;
          } else if (StartsWithNoCase(f, p, "A/P")) {
            out_ += f[hour_ >= 12 ? p + 2 : p];
            i = p + 3;
          } else if (StartsWithNoCase(f, p, "AMPM")) {
            out_ += hour_ < 12 ? fs_.TimeAMString : fs_.TimePMString;
            i = p + 4;
          } else {
            out_ += starter;
          }
          break;
        }
        case '/':
          // A '\0' separator in the settings writes nothing.
          if (fs_.DateSeparator != '\0') out_ += fs_.DateSeparator;
          break;
        case ':':
          if (fs_.TimeSeparator != '\0') out_ += fs_.TimeSeparator;
          break;
        case '\'':
        case '"': {
          // Text up to the matching quote is copied unchanged, and the other kind of quote inside
          // it is plain text. Without a closing quote the literal runs to the end of the format.
          const size_t close = f.find(starter, i);
          const size_t end = close == std::string_view::npos ? f.size() : close;
          out_.append(f.substr(i, end - i));
          i = end == f.size() ? end : end + 1;
          break;
        }
        default:
          out_ += starter;
      }
    }
  }

  // An hour is on the 12-hour clock when an am/pm marker follows before
  // the next hour letter.
  static bool TwelveHourAhead(std::string_view f, size_t from) {
    // Quoted text is skipped, so an A or H inside a literal has no influence. The first unquoted A
    // or H decides. Only the current format string is searched, not one that encloses it.
    char quote = 0;
    for (size_t p = from; p < f.size(); ++p) {
      const char c = f[p];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == 'a' || c == 'A') {
        return StartsWithNoCase(f, p, "AM/PM") || StartsWithNoCase(f, p, "A/P") ||
               StartsWithNoCase(f, p, "AMPM");
      } else if (c == 'h' || c == 'H') {
        return false;
      }
    }
    return false;
  }

  const TFormatSettings& fs_;
  TDateTime value_;
  int year_, month_, day_, hour_, min_, sec_, msec_;
  std::string out_;
};

// Reading: a cursor over the text with the scanning steps of dates and times.
class TDateTimeScanner {
public:
  // The text is not copied; both it and the settings must outlive the scanner.
  TDateTimeScanner(std::string_view s, const TFormatSettings& fs) : s_(s), fs_(fs) {}

  void Reset() { pos_ = 0; }
  bool AtEnd() {
    // Trailing blanks count as the end, so this call may move the cursor.
    SkipBlanks();
    return pos_ >= s_.size();
  }

  bool ScanDate(TDateTime& date) {
    TField f[3];
    // Fields are read by position first and given their meaning afterwards, once it is known
    // whether there are two or three.
    if (!ScanField(f[0]) || !ScanChar(fs_.DateSeparator) || !ScanField(f[1])) return false;
    int fields = 2;
    if (ScanChar(fs_.DateSeparator)) {
      if (!ScanField(f[2])) return false;
      fields = 3;
      ScanChar(fs_.DateSeparator);  // a trailing separator is allowed
    }
    const char order = DateOrder();
    // The preset length of 4 keeps the century step below from touching the current year, which is
    // filled in when only two fields are given.
    int y, m, d, yearLen = 4;
    const TField *fy = nullptr, *fm, *fd;
    if (fields == 3) {
      if (order == 'D') {
        fd = &f[0]; fm = &f[1]; fy = &f[2];
      } else if (order == 'Y') {
        fy = &f[0]; fm = &f[1]; fd = &f[2];
      } else {
        fm = &f[0]; fd = &f[1]; fy = &f[2];
      }
    } else if (order == 'D') {
      fd = &f[0]; fm = &f[1];
    } else {
      fm = &f[0]; fd = &f[1];
    }
    // A month name is valid only where the order expects the month; elsewhere its number would
    // pass for a day or year.
    if (fd->IsName || (fy && fy->IsName)) return false;
    m = fm->Value;
    d = fd->Value;
    if (fy) {
      y = fy->Value;
      yearLen = fy->Length;
    } else {
      y = CurrentYear();
    }
    // The number of digits typed decides, not the value: "0030" stays year 30. With current year
    // 2024 and a window of 50, centuryBase is 1974, so "80" becomes 1980, while "30" becomes 1930
    // and then 2030. A window of 0 leaves the current century.
    if (yearLen <= 2) {
      const int window = fs_.TwoDigitYearCenturyWindow;
      const int centuryBase = CurrentYear() - window;
      y += centuryBase / 100 * 100;
      if (window > 0 && y < centuryBase) y += 100;
    }
    return TryEncodeDate(y, m, d, date);
  }

  bool ScanTime(TDateTime& time) {
    // The marker may stand before or after the time; the second look is taken only if the first
    // found none.
    int baseHour = ScanAmPm();
    int hour, len;
    if (!ScanNumber(hour, len)) return false;
    int min = 0, sec = 0, msec = 0;
    // Minutes, seconds and fraction are optional, so "7" reads as 07:00, but a separator must be
    // followed by digits.
    if (ScanChar(fs_.TimeSeparator)) {
      if (!ScanNumber(min, len)) return false;
      if (ScanChar(fs_.TimeSeparator)) {
        if (!ScanNumber(sec, len)) return false;
        if (ScanChar(fs_.DecimalSeparator)) {
          if (!ScanFraction(msec)) return false;
        }
      }
    }
    if (baseHour < 0) baseHour = ScanAmPm();
    if (baseHour >= 0) {
      // With a marker the hour must be 1..12. Turning 12 into 0 before adding makes 12 AM 0 and 12
      // PM 12; 3 PM is 15.
      if (hour == 0 || hour > 12) return false;
      if (hour == 12) hour = 0;
      hour += baseHour;
    }
    return TryEncodeTime(hour, min, sec, msec, time);
  }

private:
  struct TField {
    int Value = 0;
    // Characters read for the field; ScanDate uses it to recognise short years.
    int Length = 0;
    bool IsName = false;  // a month given by name
  };

  void SkipBlanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  bool ScanChar(char c) {
    SkipBlanks();
    // '\0' stands for a separator that is not set and never matches. On failure only blanks have
    // been passed, so the caller can try something else.
    if (c == '\0' || pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool ScanString(std::string_view word) {
    SkipBlanks();
    if (!StartsWithNoCase(s_, pos_, word)) return false;
    pos_ += word.size();
    return true;
  }

  // 0 for AM, 12 for PM, -1 when no marker is there.
  int ScanAmPm() {
    if (ScanString(fs_.TimeAMString) || ScanString("AM")) return 0;
    if (ScanString(fs_.TimePMString) || ScanString("PM")) return 12;
    return -1;
  }

  bool ScanNumber(int& value, int& length) {
    SkipBlanks();
    size_t p = pos_;
    int v = 0;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
      // Nine digits also keep v within int; a tenth makes the scan fail rather than overflow.
      if (p - pos_ >= 9) return false;  // no field of a date needs more
      v = v * 10 + (s_[p] - '0');
      ++p;
    }
    if (p == pos_) return false;
    length = static_cast<int>(p - pos_);
    value = v;
    pos_ = p;
    return true;
  }

  // Fraction of a second: ".5" is 500 ms; digits beyond the third are cut.
  bool ScanFraction(int& msec) {
    size_t p = pos_;
    int v = 0, n = 0;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
      if (n < 3) {
        v = v * 10 + (s_[p] - '0');
        ++n;
      }
      ++p;
    }
    if (p == pos_) return false;
    // Scales short fractions to milliseconds: ".05" reads 5 in two digits and becomes 50.
    while (n < 3) {
      v *= 10;
      ++n;
    }
    msec = v;
    pos_ = p;
    return true;
  }

  bool ScanField(TField& field) {
    SkipBlanks();
    if (pos_ < s_.size() && IsLetter(s_[pos_])) {
      size_t end = pos_;
      while (end < s_.size() && IsLetter(s_[end])) ++end;
      const std::string_view word = s_.substr(pos_, end - pos_);
      // The whole run of letters must equal a long or short month name, so a name with extra
      // letters is refused.
      for (int m = 0; m < 12; ++m) {
        if (EqualNoCase(word, fs_.LongMonthNames[m]) || EqualNoCase(word, fs_.ShortMonthNames[m])) {
          field.Value = m + 1;
          field.Length = static_cast<int>(word.size());
          field.IsName = true;
          pos_ = end;
          return true;
        }
      }
      return false;
    }
    return ScanNumber(field.Value, field.Length);
  }

  static bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, 0, b);
  }

  // 'D' (day first), 'Y' (year first) or 'M' (month first), by the first
  // of those letters in the short date format.
  char DateOrder() const {
    for (char c : fs_.ShortDateFormat) {
      const char u = Upper(c);
      if (u == 'D' || u == 'M' || u == 'Y') return u;
    }
    return 'M';
  }

  std::string_view s_;
  const TFormatSettings& fs_;
  size_t pos_ = 0;
};

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& fs) {
  return TDateTimeFormatter(value, fs).Run(format);
}

std::string DateToStr(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime("ddddd", value, fs);
}

std::string TimeToStr(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime("tt", value, fs);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs) {
  // DateDelta is the stamp of day 0, so a value with a time but no date prints as a time only.
  // Exactly 0 goes on to "c" and prints the date 1899-12-30.
  if (DateTimeToTimeStamp(value).Date == DateDelta && TimeOf(value) != 0)
    return TimeToStr(value, fs);
  return FormatDateTime("c", value, fs);
}

bool TryStrToDate(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
  TDateTimeScanner sc(s, fs);
  TDateTime d;
  // The output parameter is written only after the whole text has been accepted, so a failed call
  // leaves it as it was.
  if (!sc.ScanDate(d) || !sc.AtEnd()) return false;
  value = d;
  return true;
}

TDateTime StrToDate(std::string_view s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDate(s, v, fs)) throw EConvertError(Quoted(s) + " is not a valid date");
  return v;
}

bool TryStrToTime(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
  TDateTimeScanner sc(s, fs);
  TDateTime t;
  if (!sc.ScanTime(t) || !sc.AtEnd()) return false;
  value = t;
  return true;
}

TDateTime StrToTime(std::string_view s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToTime(s, v, fs)) throw EConvertError(Quoted(s) + " is not a valid time");
  return v;
}

bool TryStrToDateTime(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
  TDateTimeScanner sc(s, fs);
  TDateTime d, t;
  // The date is tried first and wins where both readings fit: if '.' separates dates and times
  // alike, "10.12" is a date.
  if (sc.ScanDate(d)) {
    if (sc.AtEnd()) {
      value = d;
      return true;
    }
    if (sc.ScanTime(t) && sc.AtEnd()) {
      value = ComposeDateTime(d, t);
      return true;
    }
  }
  // The failed attempt may have moved the cursor, so the time-only reading starts over from the
  // beginning.
  sc.Reset();
  if (sc.ScanTime(t) && sc.AtEnd()) {
    value = t;
    return true;
  }
  return false;
}

TDateTime StrToDateTime(std::string_view s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDateTime(s, v, fs))
    throw EConvertError(Quoted(s) + " is not a valid date and time");
  return v;
}

}  // namespace nx
