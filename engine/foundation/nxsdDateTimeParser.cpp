/*
 * Turns fixed-width text such as 2024-03-09, 17:05:30 or 17:05:30.250, or a date and time joined
 * by one space, into TDateTime values. One try function per form checks length, separators and
 * digits, then leaves the range of the numbers to the encode calls. The yes/no tests and the
 * raising conversions share these functions, so they accept the same text, with or without a pair
 * of single quotes around it.
 */
#include "nxsdDateTimeParser.h"

#include <string>

namespace nx {

namespace {

// Strips one pair only; a quote at just one end stays and makes the length check fail.
std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

// Positions counted from 1, as in the forms.
bool DigitsAt(std::string_view s, int start, int count) {
  for (int i = start - 1; i < start - 1 + count; ++i)
    if (i >= static_cast<int>(s.size()) || s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool TryDate(std::string_view s, TDateTime& value) {
  // The exact length is tested first, which keeps the fixed indexes in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!DigitsAt(s, 1, 4) || !DigitsAt(s, 6, 2) || !DigitsAt(s, 9, 2)) return false;
  return TryEncodeDate(nxParseDigits(s, 1, 4), nxParseDigits(s, 6, 2), nxParseDigits(s, 9, 2),
                       value);
}

bool TryTime(std::string_view s, TDateTime& value) {
  if ((s.size() != 8 && s.size() != 12) || s[2] != ':' || s[5] != ':') return false;
  if (!DigitsAt(s, 1, 2) || !DigitsAt(s, 4, 2) || !DigitsAt(s, 7, 2)) return false;
  int msec = 0;
  if (s.size() == 12) {
    if (s[8] != '.' || !DigitsAt(s, 10, 3)) return false;
    msec = nxParseDigits(s, 10, 3);
  }
  return TryEncodeTime(nxParseDigits(s, 1, 2), nxParseDigits(s, 4, 2), nxParseDigits(s, 7, 2),
                       msec, value);
}

bool TryDateTime(std::string_view s, TDateTime& value) {
  if ((s.size() != 19 && s.size() != 23) || s[10] != ' ') return false;
  TDateTime date, time;
  // Lengths 19 and 23 leave 8 or 12 characters after the space, the two lengths TryTime takes.
  if (!TryDate(s.substr(0, 10), date) || !TryTime(s.substr(11), time)) return false;
  value = ComposeDateTime(date, time);
  return true;
}

template <class TParse>
TDateTime ParseOrRaise(std::string_view s, TParse parse, const char* what) {
  TDateTime value;
  // The message quotes the text as passed in, quotes included.
  if (!parse(Unquote(s), value))
    throw EConvertError(std::string("Invalid ") + what + " format " + std::string(s));
  return value;
}

std::string VariantText(const Variant& value) {
  return VarToStr(value, DefaultFormatSettings());
}

}  // namespace

int32_t nxParseDigits(std::string_view s, int start, int count) {
  int32_t result = 0;
  for (int i = start - 1; i < start - 1 + count && i < static_cast<int>(s.size()); ++i) {
    // Non-digits are skipped, not reported: "1a2" gives 12. The try functions therefore call
    // DigitsAt first.
    if (i < 0 || s[i] < '0' || s[i] > '9') continue;
    result = result * 10 + (s[i] - '0');
  }
  return result;
}

bool nxIsIsoDateString(std::string_view s) {
  TDateTime v;
  return TryDate(Unquote(s), v);
}

bool nxIsIsoTimeString(std::string_view s) {
  TDateTime v;
  return TryTime(Unquote(s), v);
}

bool nxIsIsoDateTimeString(std::string_view s) {
  TDateTime v;
  return TryDateTime(Unquote(s), v);
}

TDateTime nxIsoStringToDate(std::string_view s) { return ParseOrRaise(s, TryDate, "date"); }

TDateTime nxIsoStringToTime(std::string_view s) { return ParseOrRaise(s, TryTime, "time"); }

TDateTime nxIsoStringToDateTime(std::string_view s) {
  return ParseOrRaise(s, TryDateTime, "date/time");
}

TDateTime nxVarIsoToDate(const Variant& value) { return nxIsoStringToDate(VariantText(value)); }

TDateTime nxVarIsoToTime(const Variant& value) { return nxIsoStringToTime(VariantText(value)); }

TDateTime nxVarIsoToDateTime(const Variant& value) {
  return nxIsoStringToDateTime(VariantText(value));
}

}  // namespace nx
