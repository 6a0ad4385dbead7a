/*
 * Checks that dates and times become text, and text becomes dates and times, as a set of format
 * rules demands. Most checks run from tables: each row pairs an input with its expected result,
 * and a loop reports the failing row by its text. Other tests cover negative values, the two-digit
 * year window, error messages and a round trip. The tests share a fixture that pins the current
 * date, because parsing fills in missing or short years from it.
 */
#include "DateTimeFormat.h"

#include <gtest/gtest.h>

namespace nx {
namespace {

// The clock is fixed so that two-digit years and missing years are known.
class DateTimeFormatTest : public ::testing::Test {
protected:
  // With this date "3/4" parses as 4 March 2024; under the real clock the expected year would go
  // stale.
  void SetUp() override { SetNowFunction([] { return EncodeDate(2024, 6, 15); }); }
  void TearDown() override { SetNowFunction(nullptr); }
};

struct TFormatCase {
  const char* Format;
  const char* Expected;
};

TEST_F(DateTimeFormatTest, FormatDateTimeTable) {
  // Single-digit day and month reveal zero padding, hour 14 separates 24-hour from 12-hour output,
  // and 89 ms tells "z" (89) from "zzz" (089).
  const TDateTime v = EncodeDate(2024, 2, 9) + EncodeTime(14, 5, 7, 89);
  const TFormatCase cases[] = {
      {"dd-MMM-yy", "09-Feb-24"},
      {"mm/dd/yyyy", "02/09/2024"},
      {"hh:nn", "14:05"},
      {"hh:mm", "14:05"},  // m right after h is minutes
      {"d/m/yy", "9/2/24"},
      {"yyyy/m/d", "2024/2/9"},
      {"dddd, mmmm d", "Friday, February 9"},
      {"ddd", "Fri"},
      {"h:mm am/pm", "2:05 pm"},
      {"hh:nn:ss AMPM", "02:05:07 PM"},
      {"h a/p", "2 p"},
      {"H:NN A/P", "2:05 P"},
      {"s.z", "7.89"},
      {"ss.zzz", "07.089"},
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-02-09 14:05:07.089"},
      {"'Day' d", "Day 9"},
      {"\"y:\"yy", "y:24"},
      {"c", "2/9/2024 2:05:07 PM"},
      {"", "2/9/2024 2:05:07 PM"},
      {"ddddd", "2/9/2024"},
      {"dddddd", "Friday, February 9, 2024"},
      {"t", "2:05 PM"},
      {"tt", "2:05:07 PM"},
      {"y", "24"},
      {"yyy", "2024"},
      {"x-q", "x-q"},
  };
  for (const TFormatCase& c : cases)
    EXPECT_EQ(FormatDateTime(c.Format, v, DefaultFormatSettings()), c.Expected) << c.Format;
}

TEST_F(DateTimeFormatTest, FormatDetails) {
  const TFormatSettings& us = DefaultFormatSettings();
  // A time part of zero is left out by "c", so midnight prints the date alone.
  EXPECT_EQ(FormatDateTime("c", EncodeDate(2024, 2, 9), us), "2/9/2024");
  // Half past midnight is hour 12 with an AM/PM marker but hour 0 without one.
  EXPECT_EQ(FormatDateTime("h AMPM", EncodeTime(0, 30, 0, 0), us), "12 AM");
  EXPECT_EQ(FormatDateTime("h AMPM", EncodeTime(12, 30, 0, 0), us), "12 PM");
  EXPECT_EQ(FormatDateTime("h", EncodeTime(0, 30, 0, 0), us), "0");
  // Day 0 is 30 December 1899, so the whole part -1 gives the 29th.
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy", -1.25, us), "29/12/1899");
  TFormatSettings fs;
  fs.DateSeparator = '-';
  fs.TimeSeparator = '.';
  // In a format, "/" and ":" stand for the configured separators, here "-" and ".".
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd hh:nn", EncodeDate(2024, 2, 9), fs), "2024-02-09 00.00");
  // A format that names itself expands one level only.
  fs.ShortDateFormat = "ddddd|";
  EXPECT_EQ(FormatDateTime("ddddd", EncodeDate(2024, 2, 9), fs), "|");
  EXPECT_EQ(DateTimeToStr(EncodeTime(8, 0, 0, 0), us), "8:00:00 AM");
  EXPECT_EQ(DateToStr(EncodeDate(2024, 2, 9), us), "2/9/2024");
  EXPECT_EQ(TimeToStr(EncodeTime(20, 1, 2, 0), us), "8:01:02 PM");
}

struct TParseCase {
  const char* ShortDateFormat;
  char DateSeparator;
  const char* Text;
  int Year, Month, Day;  // Year 0: refused
};

TEST_F(DateTimeFormatTest, StrToDateTable) {
  // Two-digit years fall in the hundred years from 1974, which is 2024 less 50: 74 gives 1974 and
  // 73 gives 2073. Four typed digits are taken literally, so "0024" stays year 24. Field order
  // follows the format, which is why "Jan-05-24" is refused for "dd-MMM-yy".
  const TParseCase cases[] = {
      {"M/d/yyyy", '/', "2/29/2024", 2024, 2, 29},
      {"M/d/yyyy", '/', "02/29/24", 2024, 2, 29},
      {"M/d/yyyy", '/', "2/28/99", 1999, 2, 28},
      {"M/d/yyyy", '/', "1/1/74", 1974, 1, 1},
      {"M/d/yyyy", '/', "1/1/73", 2073, 1, 1},
      {"M/d/yyyy", '/', "3/4", 2024, 3, 4},
      {"M/d/yyyy", '/', " 1/2/2024 ", 2024, 1, 2},
      {"M/d/yyyy", '/', "1/2/2024/", 2024, 1, 2},
      {"mm/dd/yyyy", '/', "12/31/2017", 2017, 12, 31},
      {"dd.mm.yyyy", '.', "31.12.2017", 2017, 12, 31},
      {"dd-MMM-yy", '-', "05-Jan-24", 2024, 1, 5},
      {"dd-MMM-yy", '-', "05-january-24", 2024, 1, 5},
      {"yyyy-mm-dd", '-', "2024-02-29", 2024, 2, 29},
      {"yyyy-mm-dd", '-', "0024-02-29", 24, 2, 29},
      {"M/d/yyyy", '/', "13/1/2024", 0, 0, 0},
      {"M/d/yyyy", '/', "2/30/2024", 0, 0, 0},
      {"M/d/yyyy", '/', "1/2/2024x", 0, 0, 0},
      {"M/d/yyyy", '/', "1-2-2024", 0, 0, 0},
      {"M/d/yyyy", '/', "1//2024", 0, 0, 0},
      {"M/d/yyyy", '/', "", 0, 0, 0},
      {"M/d/yyyy", '/', "1234567890/1/2024", 0, 0, 0},
      {"dd-MMM-yy", '-', "05-Foo-24", 0, 0, 0},
      {"dd-MMM-yy", '-', "Jan-05-24", 0, 0, 0},
  };
  for (const TParseCase& c : cases) {
    TFormatSettings fs;
    fs.ShortDateFormat = c.ShortDateFormat;
    fs.DateSeparator = c.DateSeparator;
    TDateTime d = -1;
    const bool ok = TryStrToDate(c.Text, d, fs);
    EXPECT_EQ(ok, c.Year != 0) << c.Text;
    // The year is tested again because EXPECT_EQ does not stop the test, and a refused row has no
    // real date to encode.
    if (ok && c.Year != 0) {
      EXPECT_DOUBLE_EQ(d, EncodeDate(c.Year, c.Month, c.Day)) << c.Text;
    }
  }
}

TEST_F(DateTimeFormatTest, CenturyWindowZeroMeansThisCentury) {
  TFormatSettings fs;
  // The window now starts at 2024 itself, so 99 becomes 2099 instead of 1999.
  fs.TwoDigitYearCenturyWindow = 0;
  EXPECT_DOUBLE_EQ(StrToDate("1/1/99", fs), EncodeDate(2099, 1, 1));
}

TEST_F(DateTimeFormatTest, StrToTimeTable) {
  struct {
    const char* Text;
    // Hour 0 is a valid result, so refusal needs -1. Z is in milliseconds: ".5" is a decimal
    // fraction and gives 500, while ".089" gives 89. With AM or PM the hour must be 1 to 12.
    int H, N, S, Z;  // H -1: refused
  } cases[] = {
      {"14:05", 14, 5, 0, 0},   {"2:05 PM", 14, 5, 0, 0},    {"12:00 AM", 0, 0, 0, 0},
      {"12:30 pm", 12, 30, 0, 0}, {"PM 2:05", 14, 5, 0, 0},  {"14:05:07.5", 14, 5, 7, 500},
      {"14:05:07.089", 14, 5, 7, 89}, {"7", 7, 0, 0, 0},     {"13:00 PM", -1, 0, 0, 0},
      {"0:00 AM", -1, 0, 0, 0}, {"25:00", -1, 0, 0, 0},      {"14:60", -1, 0, 0, 0},
      {"14:", -1, 0, 0, 0},     {"14:05 x", -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TDateTime t = -1;
    const bool ok = TryStrToTime(c.Text, t, DefaultFormatSettings());
    EXPECT_EQ(ok, c.H >= 0) << c.Text;
    if (ok && c.H >= 0) {
      EXPECT_DOUBLE_EQ(t, EncodeTime(c.H, c.N, c.S, c.Z)) << c.Text;
    }
  }
}

TEST_F(DateTimeFormatTest, StrToDateTimeCombinesDateAndTime) {
  const TFormatSettings& us = DefaultFormatSettings();
  EXPECT_DOUBLE_EQ(StrToDateTime("2/29/2024 14:05:07", us),
                   EncodeDate(2024, 2, 29) + EncodeTime(14, 5, 7, 0));
  EXPECT_DOUBLE_EQ(StrToDateTime("2/29/2024", us), EncodeDate(2024, 2, 29));
  EXPECT_DOUBLE_EQ(StrToDateTime("14:05", us), EncodeTime(14, 5, 0, 0));
  // For negative values the time counts away from zero: day -1 with 06:00 is -1 - 0.25, where
  // plain addition would give -0.75.
  EXPECT_DOUBLE_EQ(StrToDateTime("12/29/1899 06:00", us), -1.25);
  // Catching by hand, not with EXPECT_THROW, lets the message be compared; it quotes the whole
  // input, not just the bad part.
  try {
    StrToDateTime("2/29/2024 x", us);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'2/29/2024 x' is not a valid date and time");
  }
  try {
    StrToDate("abc", us);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'abc' is not a valid date");
  }
  EXPECT_THROW(StrToTime("abc", us), EConvertError);
}

TEST_F(DateTimeFormatTest, FormatAndParseRoundTrip) {
  TFormatSettings fs;
  fs.ShortDateFormat = "dd-MMM-yy";
  fs.DateSeparator = '-';
  const TDateTime d = EncodeDate(2019, 11, 3);
  // The text carries only "19" for the year, so the trip works because 2019 lies inside the 1974
  // to 2073 window.
  EXPECT_DOUBLE_EQ(StrToDate(DateToStr(d, fs), fs), d);
}

}  // namespace
}  // namespace nx
