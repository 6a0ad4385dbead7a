// Date-time values as the class library encodes them: a double whose
// integral part counts days from 1899-12-30 (day 0) and whose fraction is
// the time of day. Before day 0 the integral part is negative while the
// fraction still runs forward from midnight in absolute value:
// -1.25 is 1899-12-29 06:00.
#ifndef NX_PLATFORM_DATE_TIME_H
#define NX_PLATFORM_DATE_TIME_H

#include <cstdint>
#include <functional>

#include "SysUtils.h"

namespace nx {

using TDateTime = double;

constexpr int32_t HoursPerDay = 24;
constexpr int32_t MinsPerDay = HoursPerDay * 60;
constexpr int32_t SecsPerDay = MinsPerDay * 60;
constexpr int32_t MSecsPerDay = SecsPerDay * 1000;
// Days from 0001-01-01 (day 1 of the time stamp) to 1899-12-30.
constexpr int32_t DateDelta = 693594;

// Time stamp: Date counts days with 0001-01-01 as day 1, Time the
// milliseconds since midnight.
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
};

bool IsLeapYear(int year);
// Days of the month; 0 for a month outside 1..12.
int DaysInAMonth(int year, int month);

bool TryEncodeDate(int year, int month, int day, TDateTime& date);
// EConvertError "Invalid argument to date encode" for an invalid date.
TDateTime EncodeDate(int year, int month, int day);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time);
// EConvertError "Invalid argument to time encode".
TDateTime EncodeTime(int hour, int min, int sec, int msec);

// Uses the calendar day of the value's integral part (negative values
// included), rounded to the millisecond like the time stamp.
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day,
                    int& hour, int& min, int& sec, int& msec);

// Joins a date (integral) and a time of day (fraction) so that the result
// decodes to that day and that time, also for days before 1899-12-30
// where a plain sum would move the time backwards.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
// The day part and the time part, as the class library splits them.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime date);
// Adds months, clamping the day to the length of the target month; the
// time of day is kept. EConvertError when the year leaves 1..9999.
TDateTime IncMonth(TDateTime date, int months = 1);
TDateTime IncDay(TDateTime date, int days = 1);

// Rounds to the millisecond; a carry into the next day moves the date.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// EConvertError "'%d.%d' is not a valid timestamp" for Time outside a day
// or Date <= 0.
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
double TimeStampToMSecs(const TTimeStamp& ts);
// EConvertError for a negative or non-finite count.
TTimeStamp MSecsToTimeStamp(double msecs);

// The local wall-clock time. Tests replace the clock; nullptr restores
// the system clock. The clock is process-wide: set it before threads run.
using TNowFunction = std::function<TDateTime()>;
void SetNowFunction(TNowFunction fn);
// True while a clock set by SetNowFunction answers Now.
bool NowReplaced() noexcept;
TDateTime Now();
TDateTime Date();
TDateTime Time();
int CurrentYear();

}  // namespace nx

#endif  // NX_PLATFORM_DATE_TIME_H
