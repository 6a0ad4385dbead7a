// Conversions between the desktop logbook's values and the texts the phone
// app stores: minutes as hours:minutes or decimal hours, counts with a
// blank for zero, settings values cut at blanks, dates in a stored date
// format, and the file helpers of the transfers.
//
// The main form keeps process-wide values (MinutesFormat, the current
// format settings); here they are parameters, so the form's methods of the
// same names pass their own values on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "DateTime.h"
#include "FormatSettings.h"

namespace nx {

// 0 gives " " (one blank). MinutesFormat: hours ":" two-digit minutes
// (div and mod truncate toward zero); else decimal hours with one decimal
// (halves away from zero, as fixed notation rounds) and the settings'
// decimal separator.
std::string MinsToPPCFormat(int32_t Mins, bool MinutesFormat,
                            const TFormatSettings& Settings);

// "" gives 0. MinutesFormat: the text before the first ":" is hours, the
// (at most two) characters after it minutes; else the text is decimal
// hours. The total in minutes is rounded to the nearest integer, halves
// to even. The texts are read exactly (no binary floating point), so
// "1.15" hours is 69 minutes. A text that is not a number (a missing ":"
// leaves the hours text empty) or a total outside the integer range
// raises EConvertError.
int32_t PPCFormatToMins(std::string_view Text, bool MinutesFormat,
                        const TFormatSettings& Settings);

// How a minutes total with a fraction becomes whole minutes.
enum class TMinutesRounding { HalfToEven, Truncate };

// Decimal hours text × 60 in whole minutes, read exactly.
int32_t HoursTextToMins(std::string_view Text, TMinutesRounding Rounding,
                        const TFormatSettings& Settings);
// "h:mm" text (hours before the first ":", at most two characters of
// minutes after it) in whole minutes, halves to even, read exactly.
int32_t HoursMinsTextToMins(std::string_view Text,
                            const TFormatSettings& Settings);

// " " for 0, else the decimal text.
std::string NumToStr(int32_t N);
// 0 for "", else an optional sign and decimal digits; anything else
// (a blank included) raises EConvertError.
int32_t StrToNum(std::string_view Text);

// Reads Text with DateFormat as the short date format; the separator is
// "-", "/" or "." by the first of them that DateFormat contains, and
// EConvertError "Unrecognized date separator" when it has none. Settings
// is not changed.
TDateTime tmpStrToDate(std::string_view DateFormat, std::string_view Text,
                       const TFormatSettings& Settings);

// Text without the digits 0-9.
std::string RemoveNumbers(std::string_view Text);

// Text padded with PadChar before it (PadLeft) or after it up to Width;
// unchanged when it is at least Width long.
std::string PadC(std::string_view Text, int32_t Width, char PadChar,
                 bool PadLeft);

// Size in bytes of the first entry that a search for FileName finds; the
// name part may hold the wildcards "*" and "?" and is matched without
// regard to case; a folder counts 0. -1 when nothing is found.
int64_t FileSize(const std::filesystem::path& FileName);

// The file's lines (split at CR, LF or CR LF), each followed by CR LF.
// A missing file raises EFOpenError.
std::string LoadFileToStr(const std::filesystem::path& FileName);

// When Source holds a blank: returns the text before the first blank (at
// most 255 characters) and removes it and the blank from Source. Else
// returns Source whole and leaves it unchanged.
std::string CutFirstWord(std::string& Source);

// One step back into range: a month of 0 or less gains 12 while the year
// loses 1; a month of 13 or more loses 12 while the year gains 1.
void NormaliseMonth(int32_t& Month, int32_t& Year);

}  // namespace nx
