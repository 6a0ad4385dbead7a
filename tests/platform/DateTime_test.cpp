/*
 * Checks the date and time functions against known pairs of calendar values and day numbers. Day 0
 * is 1899-12-30, the whole part of a value counts days and the fraction is the time of day, which
 * runs forward even when the day is negative. The tests encode, decode and compare, then go on to
 * time stamps, weekdays, month arithmetic and the clock. The clock function is shared state, so
 * the test that replaces it puts the system clock back before the last test reads it.
 */
#include "DateTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace nx {
namespace {

struct TDateCase {
  int Year, Month, Day;
  double Value;  // NaN-free; ignored when !Valid
  bool Valid;
};

// The rows sit on the edges of the calendar: years 1 and 9999 are accepted, 0 and 10000 refused.
// 29 February exists in 2024 and 2000 but not in 1900, which divides by 100 and not by 400.
const TDateCase kDates[] = {
    {1899, 12, 30, 0, true},     {1900, 1, 1, 2, true},        {2024, 2, 29, 45351, true},
    {1, 1, 1, -693593, true},    {9999, 12, 31, 2958465, true}, {1899, 12, 29, -1, true},
    {2000, 2, 29, 36585, true},  {2023, 2, 29, 0, false},      {1900, 2, 29, 0, false},
    {2024, 13, 1, 0, false},     {0, 1, 1, 0, false},          {2024, 4, 31, 0, false},
    {10000, 1, 1, 0, false},     {2024, 1, 0, 0, false},
};

TEST(DateTime, EncodeAndDecodeDates) {
  for (const TDateCase& c : kDates) {
    SCOPED_TRACE(std::to_string(c.Year) + "-" + std::to_string(c.Month) + "-" + std::to_string(c.Day));
    // This start value equals none of the expected day numbers, so an encode that reports success
    // without storing a result fails the comparison below.
    TDateTime d = -12345;
    ASSERT_EQ(TryEncodeDate(c.Year, c.Month, c.Day, d), c.Valid);
    if (!c.Valid) {
      EXPECT_THROW(EncodeDate(c.Year, c.Month, c.Day), EConvertError);
      continue;
    }
    // Whole day numbers of this size are exact in a double, so plain equality is enough here.
    EXPECT_EQ(d, c.Value);
    int y, m, dd;
    DecodeDate(d, y, m, dd);
    EXPECT_EQ(y, c.Year);
    EXPECT_EQ(m, c.Month);
    EXPECT_EQ(dd, c.Day);
  }
}

TEST(DateTime, EncodeTimeChecksEachPart) {
  TDateTime t;
  EXPECT_TRUE(TryEncodeTime(23, 59, 59, 999, t));
  // 23:59:59.999 is 86399999 of the 86400000 milliseconds in a day, so the fraction stays just
  // below 1.
  EXPECT_DOUBLE_EQ(t, (86400000.0 - 1) / 86400000.0);
  // Each refusal has one part at its first value out of range and the others at zero, so a missing
  // check on that part can't hide behind another.
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));
  EXPECT_FALSE(TryEncodeTime(-1, 0, 0, 0, t));
  try {
    EncodeTime(25, 0, 0, 0);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Invalid argument to time encode");
  }
}

TEST(DateTime, DaysBeforeDayZeroKeepTheirTimeForward) {
  // 1899-12-29 06:00 is -1.25: the day is -1, the time a quarter day.
  const TDateTime v = ComposeDateTime(EncodeDate(1899, 12, 29), EncodeTime(6, 0, 0, 0));
  EXPECT_DOUBLE_EQ(v, -1.25);
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(v, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(y, 1899);
  EXPECT_EQ(mo, 12);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(mi, 0);
  // For a day of zero or more the time is added, 2 + 0.5; for a negative day it is subtracted, so
  // -1 and 0.25 gave -1.25 above.
  EXPECT_DOUBLE_EQ(ComposeDateTime(2, 0.5), 2.5);
  // The day is cut toward zero and the time is the size of the fraction. Rounding down would give
  // day -2 here.
  EXPECT_DOUBLE_EQ(DateOf(-1.25), -1);
  EXPECT_DOUBLE_EQ(TimeOf(-1.25), 0.25);
}

TEST(DateTime, RoundingToMidnightMovesToTheNextDay) {
  int y, m, d, h, mi, s, ms;
  // The value lacks 1e-10 of a day, about 0.009 ms, to day 3. Rounding to whole milliseconds gives
  // a full 24 hours, which has to carry into the date.
  DecodeDateTime(2.9999999999, y, m, d, h, mi, s, ms);
  EXPECT_EQ(d, 2);  // 1900-01-02 00:00, not 1900-01-01 24:00
  EXPECT_EQ(h, 0);
  // Day -1 with a time just short of midnight carries forward to day 0, 1899-12-30, although the
  // number itself lies close to -2.
  DecodeDateTime(-1.9999999999, y, m, d, h, mi, s, ms);
  EXPECT_EQ(y, 1899);
  EXPECT_EQ(d, 30);
  EXPECT_EQ(h, 0);
}

TEST(DateTime, TimeStamps) {
  const TTimeStamp ts = DateTimeToTimeStamp(EncodeDate(2024, 2, 29) + EncodeTime(12, 0, 0, 1));
  EXPECT_EQ(ts.Date, 45351 + DateDelta);
  // Twelve hours are 43200000 ms, and the one millisecond makes the last digit.
  EXPECT_EQ(ts.Time, 43200001);
  // The 45351.0 makes the product a double; at about 6.4e13 it would not fit 32 bits.
  EXPECT_DOUBLE_EQ(TimeStampToMSecs(ts), (45351.0 + DateDelta) * MSecsPerDay + 43200001);
  const TTimeStamp back = MSecsToTimeStamp(TimeStampToMSecs(ts));
  EXPECT_EQ(back.Date, ts.Date);
  EXPECT_EQ(back.Time, ts.Time);
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(ts), EncodeDate(2024, 2, 29) + EncodeTime(12, 0, 0, 1));
  // The fields are Time, then Date. 21600000 ms are six hours, and one day before DateDelta is day
  // -1, so the time must be subtracted to reach -1.25.
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(TTimeStamp{21600000, DateDelta - 1}), -1.25);
  try {
    // Date 0 is refused, and the message gives the date first and the time after the dot, the
    // reverse of the field order.
    TimeStampToDateTime(TTimeStamp{5, 0});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'0.5' is not a valid timestamp");
  }
  // A time must stay below a full day, so MSecsPerDay itself is the first value refused.
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{MSecsPerDay, 1}), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(-1), EConvertError);
  EXPECT_THROW(DateTimeToTimeStamp(1e300), EConvertError);
}

TEST(DateTime, DayOfWeekAndMonthArithmetic) {
  // Days count from Sunday as 1 to Saturday as 7.
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 2, 29)), 5);  // Thursday
  EXPECT_EQ(DayOfWeek(0), 7);                        // 1899-12-30 was a Saturday
  // This day number is negative (-693593), so a remainder by 7 has to be brought back into the
  // range 1 to 7.
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);      // Monday
  const TDateTime t = EncodeTime(10, 30, 0, 0);
  // A day that the target month lacks becomes that month's last day, and the time of day is kept.
  EXPECT_DOUBLE_EQ(IncMonth(EncodeDate(2024, 1, 31) + t), EncodeDate(2024, 2, 29) + t);
  EXPECT_DOUBLE_EQ(IncMonth(EncodeDate(2024, 3, 31), -1), EncodeDate(2024, 2, 29));
  // Thirteen months back from January 2024 crosses two year ends: twelve lead to January 2023, one
  // more to December 2022.
  EXPECT_DOUBLE_EQ(IncMonth(EncodeDate(2024, 1, 15), -13), EncodeDate(2022, 12, 15));
  EXPECT_DOUBLE_EQ(IncMonth(EncodeDate(2023, 11, 30), 3), EncodeDate(2024, 2, 29));
  EXPECT_THROW(IncMonth(EncodeDate(9999, 12, 1), 1), EConvertError);
  // 06:00 on day -1 becomes 06:00 on day 0. Adding 1 to the number would give -0.25, so the day
  // and the time have to be moved apart and joined again.
  EXPECT_DOUBLE_EQ(IncDay(-1.25, 1), 0.25);
  EXPECT_DOUBLE_EQ(IncDay(0.25, -1), -1.25);
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(2100, 2), 28);
  // A month out of range answers 0 days and raises nothing.
  EXPECT_EQ(DaysInAMonth(2024, 0), 0);
}

TEST(DateTime, ClockCanBeReplaced) {
  SetNowFunction([] { return EncodeDate(2031, 7, 4) + EncodeTime(9, 0, 0, 0); });
  EXPECT_EQ(CurrentYear(), 2031);
  EXPECT_DOUBLE_EQ(Date(), EncodeDate(2031, 7, 4));
  EXPECT_DOUBLE_EQ(Time(), EncodeTime(9, 0, 0, 0));
  // Null brings back the system clock. Without this, later tests in the same process would go on
  // reading 2031.
  SetNowFunction(nullptr);
  EXPECT_GE(CurrentYear(), 2024);
}

// The system clock as the zone's local date and time: between a local
// conversion of the second before and of the second after, read again and
// again so that readings come from what an earlier one kept (its second,
// its millisecond) as well as afresh.
TEST(DateTime, SystemClockIsLocalTime) {
  const auto local = [](std::time_t secs) {
    std::tm fields{};
    localtime_r(&secs, &fields);
    // tm_year counts from 1900 and tm_mon from 0. A leap second may show as 60, which EncodeTime
    // refuses, hence the cap at 59.
    return EncodeDate(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday) +
           EncodeTime(fields.tm_hour, fields.tm_min, std::min(fields.tm_sec, 59), 0);
  };
  const auto second = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  for (int reading = 0; reading < 2000; ++reading) {
    const std::time_t before = second();
    const TDateTime now = Now();
    const std::time_t after = second();
    EXPECT_GE(now, local(before));
    // Both bounds are cut to whole seconds, so the reading may lie up to a second past the later
    // one, but must not reach it.
    EXPECT_LT(now, local(after) + EncodeTime(0, 0, 1, 0));
  }
}

}  // namespace
}  // namespace nx
