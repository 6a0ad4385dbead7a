/*
 * Converts between calendar fields, day-based doubles and integer time stamps, and supplies the
 * current local time. Decoding a value goes through DateTimeToTimeStamp, which rounds to the
 * millisecond in one place, so the date and time fields of a value agree on a carry past midnight.
 * ComposeDateTime joins day and time again and keeps the sign rule for days before 1899-12-30. Now
 * answers from a replaceable clock shared by the process or, when none is set, from the system
 * clock through a cache kept per thread.
 */
#include "DateTime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

namespace nx {

namespace {

// The first index is IsLeapYear used as 0 or 1, the second the month less one.
constexpr int kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Day number of the time stamp: 0001-01-01 is day 1.
int32_t DayNumber(int year, int month, int day) {
  const bool leap = IsLeapYear(year);
  int32_t n = day;
  for (int m = 0; m < month - 1; ++m) n += kMonthDays[leap][m];
  // Leap days are counted over the completed years only; the table accounts for the current
  // year's. For 1899-12-30: 1898 * 365 + 474 - 18 + 4 + 364 = 693594, which is DateDelta.
  const int32_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 + n;
}

// Inverse of DayNumber for days 1 (0001-01-01) and later.
void DayNumberToDate(int32_t dayNumber, int& year, int& month, int& day) {
  if (dayNumber <= 0) {
    year = month = day = 0;
    return;
  }
  constexpr int32_t D1 = 365;
  constexpr int32_t D4 = D1 * 4 + 1;
  constexpr int32_t D100 = D4 * 25 - 1;
  constexpr int32_t D400 = D100 * 4 + 1;
  int32_t t = dayNumber - 1;
  int32_t y = 1 + (t / D400) * 400;
  t %= D400;
  int32_t i = t / D100;
  int32_t d = t % D100;
  // Four centuries of D100 days are one day short of D400, so that day divides out as a fifth
  // century. Day 146097 gives t = 146096, i = 4, d = 0; stepping back to i = 3, d = 36524 leads to
  // 0400-12-31 instead of a date in year 401.
  if (i == 4) {  // the last day of a 400-year cycle
    --i;
    d += D100;
  }
  y += i * 100;
  y += (d / D4) * 4;
  d %= D4;
  i = d / D1;
  d %= D1;
  if (i == 4) {  // the last day of a leap cycle
    --i;
    d += D1;
  }
  y += i;
  const bool leap = IsLeapYear(y);
  int m = 0;
  // Here d is the zero-based day within the year, at most 364 or 365 in a leap year, so the loop
  // stops before m passes December.
  while (d >= kMonthDays[leap][m]) {
    d -= kMonthDays[leap][m];
    ++m;
  }
  year = y;
  month = m + 1;
  day = d + 1;
}

std::mutex& ClockMutex() {
  static std::mutex m;
  return m;
}

// Access it only while holding ClockMutex, since assigning a std::function is not atomic.
TNowFunction& ClockSlot() {
  static TNowFunction fn;
  return fn;
}

// Whether ClockSlot holds a clock: the system clock is read without the
// lock (statements of a routine body each read the time).
std::atomic<bool>& ClockReplaced() {
  static std::atomic<bool> replaced{false};
  return replaced;
}

// The local date and clock fields of the second this thread read last:
// the zone conversion costs more than all the rest, and a second's fields
// are the same all through it.
struct TLocalSecond {
  std::time_t Secs = std::numeric_limits<std::time_t>::min();
  TDateTime Date = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  // The millisecond answered last and its answer: a loop's statements read
  // the time many times within one.
  int64_t Milliseconds = std::numeric_limits<int64_t>::min();
  TDateTime Answer = 0;
};

TDateTime SystemNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const int64_t total = duration_cast<milliseconds>(now.time_since_epoch()).count();
  thread_local TLocalSecond last;
  // The cache is thread_local, so neither this test nor the updates below need a lock.
  if (total == last.Milliseconds) return last.Answer;
  const std::time_t secs = system_clock::to_time_t(now);
  const auto ms = total % 1000;
  if (secs != last.Secs) {
    std::tm local{};
    localtime_r(&secs, &local);
    TLocalSecond fields;
    fields.Date = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    fields.Hour = local.tm_hour;
    fields.Minute = local.tm_min;
    // A leap second can arrive as 60, which EncodeTime would reject with an exception.
    fields.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
    fields.Secs = secs;
    fields.Milliseconds = last.Milliseconds;
    fields.Answer = last.Answer;
    last = fields;
  }
  // The remainder ms is negative for instants before the epoch and is then taken as 0, because
  // EncodeTime accepts 0..999 only.
  last.Answer = ComposeDateTime(last.Date, EncodeTime(last.Hour, last.Minute, last.Second,
                                                      static_cast<int>(ms < 0 ? 0 : ms)));
  last.Milliseconds = total;
  return last.Answer;
}

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInAMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year)][month - 1];
}

// On failure date is left untouched. The month is tested before DaysInAMonth is consulted, and the
// year bounds keep the day arithmetic well inside 32 bits.
bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInAMonth(year, month))
    return false;
  date = static_cast<double>(DayNumber(year, month, day) - DateDelta);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime result;
  if (!TryEncodeDate(year, month, day, result))
    throw EConvertError("Invalid argument to date encode");
  return result;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time) {
  if (hour < 0 || hour >= HoursPerDay || min < 0 || min >= 60 || sec < 0 ||
      sec >= 60 || msec < 0 || msec >= 1000)
    return false;
  // The double factors keep the sum out of integer division: 06:00 is 21600000 / 86400000 = 0.25.
  // As 24:00 is refused, the result stays below 1.
  time = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime result;
  if (!TryEncodeTime(hour, min, sec, msec, result))
    throw EConvertError("Invalid argument to time encode");
  return result;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  // Beyond these bounds the day number no longer fits 32 bits.
  if (!std::isfinite(value) || value > 2.0e9 || value < -2.0e9)
    throw EConvertError("Invalid date-time value");
  // Truncation, not floor, matches the encoding: -1.25 splits into day -1 and 0.25, giving Date
  // 693593 and Time 21600000.
  const double day = std::trunc(value);
  int64_t ms = static_cast<int64_t>(std::nearbyint(std::fabs(value - day) * MSecsPerDay));
  int32_t date = DateDelta + static_cast<int32_t>(day);
  if (ms >= MSecsPerDay) {
    // Rounded up to midnight: that is the next calendar day, for days
    // before 1899-12-30 too (their time runs forward as well).
    ms -= MSecsPerDay;
    ++date;
  }
  return TTimeStamp{static_cast<int32_t>(ms), date};
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  if (ts.Time < 0 || ts.Time >= MSecsPerDay || ts.Date <= 0)
    throw EConvertError("'" + std::to_string(ts.Date) + "." + std::to_string(ts.Time) +
                        "' is not a valid timestamp");
  return ComposeDateTime(static_cast<double>(ts.Date - DateDelta),
                         static_cast<double>(ts.Time) / MSecsPerDay);
}

double TimeStampToMSecs(const TTimeStamp& ts) {
  // Converting Date to double first keeps the product from overflowing 32 bits.
  return static_cast<double>(ts.Date) * MSecsPerDay + ts.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  // The upper bound keeps the day count within int32_t for the cast below. Counts under one day
  // are accepted and give Date 0, which TimeStampToDateTime refuses.
  if (!std::isfinite(msecs) || msecs < 0 || msecs >= 2147483647.0 * MSecsPerDay)
    throw EConvertError("Invalid time stamp milliseconds");
  const double days = std::floor(msecs / MSecsPerDay);
  const double rest = msecs - days * MSecsPerDay;
  return TTimeStamp{static_cast<int32_t>(rest), static_cast<int32_t>(days)};
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  // Values before 0001-01-01 give 0 for year, month and day rather than an error.
  DayNumberToDate(DateTimeToTimeStamp(date).Date, year, month, day);
}

void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec) {
  int32_t ms = DateTimeToTimeStamp(time).Time;
  hour = ms / 3600000;
  ms %= 3600000;
  min = ms / 60000;
  ms %= 60000;
  sec = ms / 1000;
  msec = ms % 1000;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour,
                    int& min, int& sec, int& msec) {
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, min, sec, msec);
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  // The time moves the value away from zero: day -1 with 0.25 gives -1.25, where a plain sum would
  // give -0.75, a time on day 0.
  const double day = std::trunc(date);
  const double frac = std::fabs(time - std::trunc(time));
  return day < 0 ? day - frac : day + frac;
}

TDateTime DateOf(TDateTime value) { return std::trunc(value); }

TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

// Day 1 of the stamp, 0001-01-01, is a Monday and gives 2; 1899-12-30 gives 693594 % 7 + 1 = 7,
// Saturday.
int DayOfWeek(TDateTime date) { return DateTimeToTimeStamp(date).Date % 7 + 1; }

TDateTime IncMonth(TDateTime date, int months) {
  int year, month, day;
  DecodeDate(date, year, month, day);
  // Months are counted from year 0 in 64 bits so that no months argument can overflow. November
  // 2023 plus 3 is 24289, that is year 2024, remainder 1, February.
  const int64_t total = static_cast<int64_t>(year) * 12 + (month - 1) + months;
  // Rounds down for negative totals too, which keeps newMonth within 1..12.
  const int64_t newYear = total >= 0 ? total / 12 : (total - 11) / 12;
  const int newMonth = static_cast<int>(total - newYear * 12) + 1;
  if (newYear < 1 || newYear > 9999) throw EConvertError("Invalid argument to date encode");
  const int newDay = std::min(day, DaysInAMonth(static_cast<int>(newYear), newMonth));
  return ComposeDateTime(EncodeDate(static_cast<int>(newYear), newMonth, newDay),
                         TimeOf(date));
}

TDateTime IncDay(TDateTime date, int days) {
  // Days are added to the whole day number and the time joined afterwards: -1.25 plus one day
  // becomes 0.25, not -0.25.
  const TTimeStamp ts = DateTimeToTimeStamp(date);
  return ComposeDateTime(static_cast<double>(ts.Date - DateDelta) + days,
                         static_cast<double>(ts.Time) / MSecsPerDay);
}

void SetNowFunction(TNowFunction fn) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockSlot() = std::move(fn);
  // The flag is set after the slot and under the same lock, so it matches the stored function; an
  // empty function clears it.
  ClockReplaced().store(static_cast<bool>(ClockSlot()), std::memory_order_release);
}

bool NowReplaced() noexcept { return ClockReplaced().load(std::memory_order_acquire); }

TDateTime Now() {
  if (!ClockReplaced().load(std::memory_order_acquire)) return SystemNow();
  // The clock is copied under the lock but called outside it, so it may call Now or SetNowFunction
  // itself without deadlocking on the non-recursive mutex.
  TNowFunction fn;
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    fn = ClockSlot();
  }
  // The clock may have been removed between the flag test and the lock, leaving fn empty.
  return fn ? fn() : SystemNow();
}

TDateTime Date() { return DateOf(Now()); }

TDateTime Time() { return TimeOf(Now()); }

int CurrentYear() {
  int year, month, day;
  DecodeDate(Now(), year, month, day);
  return year;
}

}  // namespace nx
