// The ISO forms of dates, times and timestamps that SQL literals, CAST and
// the variant converter accept, independent of the user's locale:
//   date       YYYY-MM-DD
//   time       hh:mm:ss or hh:mm:ss.zzz
//   timestamp  YYYY-MM-DD hh:mm:ss or YYYY-MM-DD hh:mm:ss.zzz
// A text that both begins and ends with a single quote is read without
// them. Every numeric position must hold a digit.
#pragma once

#include <cstdint>
#include <string_view>

#include "DateTime.h"
#include "Variant.h"

namespace nx {

// The decimal value of the digits among S[Start .. Start + Count - 1]
// (Start counted from 1); other characters and positions past the end are
// skipped.
int32_t nxParseDigits(std::string_view s, int start, int count);

bool nxIsIsoDateString(std::string_view s);
bool nxIsIsoTimeString(std::string_view s);
bool nxIsIsoDateTimeString(std::string_view s);

// EConvertError "Invalid date format %s" / "Invalid time format %s" /
// "Invalid date/time format %s" when the text is not of the form or not a
// valid date or time.
TDateTime nxIsoStringToDate(std::string_view s);
TDateTime nxIsoStringToTime(std::string_view s);
// Date and time joined so that days before 1899-12-30 keep their time.
TDateTime nxIsoStringToDateTime(std::string_view s);

// The variant's text read by the forms above, with the same errors.
TDateTime nxVarIsoToDate(const Variant& value);
TDateTime nxVarIsoToTime(const Variant& value);
TDateTime nxVarIsoToDateTime(const Variant& value);

}  // namespace nx
