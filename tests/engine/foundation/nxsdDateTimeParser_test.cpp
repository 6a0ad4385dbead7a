/*
 * Checks the strict ISO date, time and timestamp parsers against one table, asking both the yes/no
 * test and the converting function about each text. Results are day numbers counted from
 * 1899-12-30, with the time as a fraction of a day. Further tests cover the digit scanner and the
 * Variant entry points with their error messages.
 */
#include "nxsdDateTimeParser.h"

#include <gtest/gtest.h>

namespace nx {
namespace {

struct TIsoCase {
  const char* Text;
  int Form;        // 0 date, 1 time, 2 timestamp
  bool Valid;
  // Whole days plus a fraction, so 12:00 adds 0.5. Before day 0 the fraction is subtracted
  // instead: 1899-12-29 is day -1 and 06:00 is 0.25, which gives -1 - 0.25 = -1.25, not -0.75.
  double Expected;  // when valid
};

const double kLeapDay = 45351;  // 2024-02-29

const TIsoCase kCases[] = {
    {"2024-02-29", 0, true, kLeapDay},
    {"'2024-02-29'", 0, true, kLeapDay},
    {"2023-02-29", 0, false, 0},        // no such day
    {"2024-9-05", 0, false, 0},         // 9 characters
    {"2024-1a-05", 0, false, 0},        // a letter inside a field
    {"2024-+1-05", 0, false, 0},
    {"'2024-02-29", 0, false, 0},       // one quote only
    {"2024/02/29", 0, false, 0},
    {" 2024-02-29", 0, false, 0},
    {"", 0, false, 0},
    {"''", 0, false, 0},
    {"0000-01-01", 0, false, 0},
    {"12:30:45", 1, true, (12 * 3600 + 30 * 60 + 45) / 86400.0},
    {"12:30:45.500", 1, true, (12 * 3600 + 30 * 60 + 45.5) / 86400.0},
    {"'23:59:59.999'", 1, true, (86400000.0 - 1) / 86400000.0},
    {"12:30:45.5", 1, false, 0},        // one digit of milliseconds
    {"12:30:45,500", 1, false, 0},
    {"24:00:00", 1, false, 0},
    {"12:3a:45", 1, false, 0},
    {"12:30", 1, false, 0},
    {"2024-02-29 12:00:00", 2, true, kLeapDay + 0.5},
    {"2024-02-29 12:00:00.250", 2, true, kLeapDay + (43200250.0 / 86400000.0)},
    {"'2024-02-29 12:00:00'", 2, true, kLeapDay + 0.5},
    {"1899-12-29 06:00:00", 2, true, -1.25},  // the time runs forward before day 0
    {"1899-12-30 06:00:00", 2, true, 0.25},
    {"2024-02-29T12:00:00", 2, false, 0},
    {"2024-02-29 12:00", 2, false, 0},
    {"2024-02-29 12:0x:00", 2, false, 0},
    {"2023-02-29 12:00:00", 2, false, 0},
};

TEST(nxsdDateTimeParser, IsoTable) {
  for (const TIsoCase& c : kCases) {
    SCOPED_TRACE(c.Text);
    // Form picks a matching pair of functions, so a text the check refuses must also make the
    // converter throw.
    bool (*is)(std::string_view) =
        c.Form == 0 ? nxIsIsoDateString : c.Form == 1 ? nxIsIsoTimeString : nxIsIsoDateTimeString;
    TDateTime (*to)(std::string_view) = c.Form == 0   ? nxIsoStringToDate
                                        : c.Form == 1 ? nxIsoStringToTime
                                                      : nxIsoStringToDateTime;
    EXPECT_EQ(is(c.Text), c.Valid);
    if (c.Valid) {
      EXPECT_DOUBLE_EQ(to(c.Text), c.Expected);
    } else {
      EXPECT_THROW(to(c.Text), EConvertError);
    }
  }
  // The forms do not accept each other.
  EXPECT_FALSE(nxIsIsoDateString("12:30:45"));
  // A date alone is no timestamp either, so the time part cannot be left out.
  EXPECT_FALSE(nxIsIsoTimeString("2024-02-29"));
  EXPECT_FALSE(nxIsIsoDateTimeString("2024-02-29"));
}

TEST(nxsdDateTimeParser, ParseDigitsSkipsOtherCharacters) {
  // The second argument is a start position counted from 1 and the third a number of characters,
  // not of digits. Four characters from position 1 of "a1b2" give 12; in the next line the count
  // of 5 runs past the end and is cut, giving 23.
  EXPECT_EQ(nxParseDigits("a1b2", 1, 4), 12);
  EXPECT_EQ(nxParseDigits("123", 2, 5), 23);
  EXPECT_EQ(nxParseDigits("2024-02-29", 6, 2), 2);
  EXPECT_EQ(nxParseDigits("", 1, 3), 0);
}

TEST(nxsdDateTimeParser, VariantForms) {
  EXPECT_DOUBLE_EQ(nxVarIsoToDate(Variant("2024-02-29")), kLeapDay);
  EXPECT_DOUBLE_EQ(nxVarIsoToTime(Variant(u"12:00:00")), 0.5);
  EXPECT_DOUBLE_EQ(nxVarIsoToDateTime(Variant(u"'2024-02-29 12:00:00'")), kLeapDay + 0.5);
  // The message repeats the text as it was passed in. The last row shows that the timestamp form
  // refuses a date without a time.
  const struct {
    TDateTime (*Fn)(const Variant&);
    const char* Text;
    const char* Message;
  } errors[] = {
      {nxVarIsoToDate, "2/29/2024", "Invalid date format 2/29/2024"},
      {nxVarIsoToTime, "noon", "Invalid time format noon"},
      {nxVarIsoToDateTime, "2024-02-29", "Invalid date/time format 2024-02-29"},
  };
  for (const auto& e : errors) {
    try {
      e.Fn(Variant(e.Text));
      ADD_FAILURE() << e.Text;
    } catch (const Exception& ex) {
      EXPECT_EQ(ex.Message, e.Message);
    }
  }
}

}  // namespace
}  // namespace nx
