// Locale-dependent format settings used by every text <-> number and
// text <-> date conversion. Nothing in the system formats or parses
// through the C locale; it always goes through one of these.
#ifndef NX_PLATFORM_FORMAT_SETTINGS_H
#define NX_PLATFORM_FORMAT_SETTINGS_H

#include <array>
#include <cstdint>
#include <string>

namespace nx {

struct TFormatSettings {
  // Bytes of the process code page (8-bit text), as everywhere else.
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';

  std::string CurrencyString = "$";
  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $".
  uint8_t CurrencyFormat = 0;
  // 0..15, the classic negative currency layouts; 0 is "($1)".
  uint8_t NegCurrFormat = 0;
  uint8_t CurrencyDecimals = 2;

  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM d, yyyy";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";

  std::array<std::string, 12> ShortMonthNames{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun",
      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  // Index 0 is Sunday.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed",
                                           "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday",
                                          "Wednesday", "Thursday", "Friday",
                                          "Saturday"};

  // Two-digit years: 0 means "current century"; otherwise a year is placed
  // in the century that keeps it within this many years before today.
  uint16_t TwoDigitYearCenturyWindow = 50;
};

// The settings of locale 1033 (US English). The member initialisers above
// are exactly those values.
inline const TFormatSettings& DefaultFormatSettings() {
  static const TFormatSettings settings{};
  return settings;
}

// The process-wide current settings. Filled once at start-up (from locale
// data) before threads run; tests may overwrite it and restore it.
inline TFormatSettings& FormatSettings() {
  static TFormatSettings settings{};
  return settings;
}

}  // namespace nx

#endif  // NX_PLATFORM_FORMAT_SETTINGS_H
