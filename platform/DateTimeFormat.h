// Date-time values to text and back through explicit format settings.
#ifndef NX_PLATFORM_DATE_TIME_FORMAT_H
#define NX_PLATFORM_DATE_TIME_FORMAT_H

#include <string>
#include <string_view>

#include "DateTime.h"
#include "FormatSettings.h"

namespace nx {

// Format letters (case-insensitive): c, d dd ddd dddd ddddd dddddd,
// m mm mmm mmmm (minutes right after an h), yy yyyy, h hh, n nn, s ss,
// z zzz, t tt, am/pm a/p ampm, "/" date separator, ":" time separator,
// '...' and "..." literals; anything else is copied. An empty format is "c".
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& fs = FormatSettings());
std::string DateToStr(TDateTime value, const TFormatSettings& fs = FormatSettings());
std::string TimeToStr(TDateTime value, const TFormatSettings& fs = FormatSettings());
// The date, then the long time when the time is not midnight; a value
// without a date part (day 0) shows the time only.
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs = FormatSettings());

// Dates: three numbers (or two, the current year implied) separated by the
// settings' date separator, in the order of the short date format (its
// first d, m or y letter decides: DMY, MDY or YMD); a month may also be
// given by its short or long name. Years of one or two digits are placed
// by TwoDigitYearCenturyWindow. Times: h[:n[:s[.z]]] with the settings'
// time separator and decimal separator, an optional AM/PM marker before or
// after. Blanks around are allowed. The Try forms answer false; the
// others raise EConvertError "'%s' is not a valid date" / "... time" /
// "... date and time".
bool TryStrToDate(std::string_view s, TDateTime& value, const TFormatSettings& fs = FormatSettings());
TDateTime StrToDate(std::string_view s, const TFormatSettings& fs = FormatSettings());
bool TryStrToTime(std::string_view s, TDateTime& value, const TFormatSettings& fs = FormatSettings());
TDateTime StrToTime(std::string_view s, const TFormatSettings& fs = FormatSettings());
// A date followed by an optional time, or a time alone.
bool TryStrToDateTime(std::string_view s, TDateTime& value,
                      const TFormatSettings& fs = FormatSettings());
TDateTime StrToDateTime(std::string_view s, const TFormatSettings& fs = FormatSettings());

}  // namespace nx

#endif  // NX_PLATFORM_DATE_TIME_FORMAT_H
