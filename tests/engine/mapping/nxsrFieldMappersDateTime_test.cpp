/*
 * Checks the converters whose source is a date, a time, a timestamp or a GUID. The table gives
 * source type and value, target type, and then the result when checked and under best fit, where
 * "none" stands for no converter and "novalue" for no result. Dates count days and timestamps
 * count milliseconds: 739616 * 86400000 is 63902822400000, and 13:30 adds 48600000 to reach
 * 63902871000000. Further tests hold the table against the registry, send values there and back,
 * and feed in stored values that are no valid date or time.
 */
#include "nxsrFieldMappersDateTime.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "MappingTestSupport.h"
#include "UnitEnvironment.h"

namespace nx {
namespace {

const auto* const kFieldMappersDateTimeEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// Day 739616 is 2025-12-31; 63902871000000 is that day at 13:30.
// clang-format off
const TRow kDateTimeRows[] = {
    // ---- Date
    {"Date", "739616", "Date", "739616", "739616"},
    {"Date", "739616", "DateTime", "63902822400000", "63902822400000"},
    {"Date", "1", "DateTime", "86400000", "86400000"},
    {"Date", "0", "DateTime", "10002", "novalue"},
    {"Date", "-5", "DateTime", "10002", "novalue"},
    {"Date", "739616", "Time", "none", "0"},
    {"Date", "0", "Time", "none", "novalue"},
    {"Date", "739616", "ByteArray(4)", "none", "none"},
    {"Date", "739616", "ByteArray(8)", "hex:20490B00", "hex:20490B00"},
    {"Date", "739616", "NullString(10)#1033", "12/31/2025", "12/31/2025"},
    {"Date", "739616", "NullString(9)#1033", "10002", "12/31/202"},
    {"Date", "739616", "ShortString(12)#1033", "12/31/2025", "12/31/2025"},
    {"Date", "739616", "WideString(10)#1033", "12/31/2025", "12/31/2025"},
    {"Date", "739616", "WideString(9)#1033", "10002", "12/31/202"},
    {"Date", "693594", "NullString(20)#1031", "30.12.1899", "30.12.1899"},
    {"Date", "1", "NullString(20)#1033", "1/1/0001", "1/1/0001"},
    {"Date", "0", "NullString(20)#1033", "10002", "novalue"},
    {"Date", "3652060", "NullString(20)#1033", "10002", "novalue"},
    {"Date", "739616", "NullString(0)", "10002", ""},
    // ---- Time
    {"Time", "48600000", "Time", "48600000", "48600000"},
    {"Time", "48600000", "Date", "none", "693594"},
    {"Time", "48600000", "DateTime", "none", "59926570200000"},
    {"Time", "86400000", "Date", "none", "novalue"},
    {"Time", "-1", "DateTime", "none", "novalue"},
    {"Time", "48600000", "ByteArray(8)", "hex:C093E502", "hex:C093E502"},
    {"Time", "48600000", "ByteArray(7)", "none", "none"},
    {"Time", "48600000", "NullString(20)#1033", "1:30:00 PM", "1:30:00 PM"},
    {"Time", "1", "NullString(20)#1033", "12:00:00 AM", "12:00:00 AM"},
    {"Time", "48600000", "ShortString(5)#1033", "10002", "1:30:"},
    {"Time", "48600000", "WideString(20)#1031", "13:30:00", "13:30:00"},
    {"Time", "86400000", "NullString(20)#1033", "10002", "novalue"},
    {"Time", "-1", "NullString(20)#1033", "10002", "novalue"},
    // ---- DateTime: splits on whole milliseconds
    {"DateTime", "63902871000000", "DateTime", "63902871000000", "63902871000000"},
    {"DateTime", "63902871000000", "Date", "10002", "739616"},
    {"DateTime", "63902822400000", "Date", "739616", "739616"},
    {"DateTime", "63902871000000", "Time", "10002", "48600000"},
    {"DateTime", "21600000", "Time", "21600000", "21600000"},
    {"DateTime", "1", "Time", "1", "1"},
    {"DateTime", "63902822400001", "Time", "10002", "1"},
    {"DateTime", "63902822400001", "Date", "10002", "739616"},
    {"DateTime", "21600000", "Date", "10002", "novalue"},
    {"DateTime", "nan", "Date", "10002", "novalue"},
    {"DateTime", "nan", "Time", "10002", "novalue"},
    {"DateTime", "-1", "Time", "10002", "novalue"},
    {"DateTime", "inf", "Date", "10002", "novalue"},
    {"DateTime", "63902871000000", "ByteArray(8)", "hex:00E089F6450FCD42", "hex:00E089F6450FCD42"},
    {"DateTime", "63902871000000", "ByteArray(7)", "none", "none"},
    {"DateTime", "63902871000000", "NullString(30)#1033", "12/31/2025 1:30:00 PM", "12/31/2025 1:30:00 PM"},
    {"DateTime", "63902871000000", "NullString(10)#1033", "10002", "12/31/2025"},
    {"DateTime", "63902822400500", "NullString(30)#1033", "12/31/2025", "12/31/2025"},
    {"DateTime", "63902822401000", "WideString(30)#1033", "12/31/2025 12:00:01 AM", "12/31/2025 12:00:01 AM"},
    {"DateTime", "3000", "NullString(30)#1033", "10002", "novalue"},
    {"DateTime", "nan", "ShortString(30)#1033", "10002", "novalue"},
    // ---- Guid
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "Guid",
     "hex:67452301AB89EFCD0123456789ABCDEF", "hex:67452301AB89EFCD0123456789ABCDEF"},
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "ByteArray(16)",
     "hex:67452301AB89EFCD0123456789ABCDEF", "hex:67452301AB89EFCD0123456789ABCDEF"},
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "ByteArray(15)", "none", "none"},
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "NullString(37)", "none", "none"},
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "NullString(38)",
     "{01234567-89AB-CDEF-0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "ShortString(38)",
     "{01234567-89AB-CDEF-0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "WideString(38)",
     "{01234567-89AB-CDEF-0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    {"Guid", "hex:67452301AB89EFCD0123456789ABCDEF", "WideString(39)",
     "{01234567-89AB-CDEF-0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
};
// clang-format on

TEST(DateTimeMatrix, DatesTimesAndGuidsIntoTheirTargets) { CheckRows(kDateTimeRows); }

// Walks through the registrations and asks for at least one table row for each source and target
// pair of these four source types. A newly registered target without a row in kDateTimeRows fails
// here by name, so the table has to grow together with the converters.
TEST(DateTimeMatrix, EverySourceMeetsEveryTarget) {
  for (const TnxFieldMapperRegistration& row : nxFieldMapperRegistrations()) {
    // Converters from other source types have no rows in this table and are left out.
    if (row.Source != nxtDate && row.Source != nxtTime && row.Source != nxtDateTime &&
        row.Source != nxtGuid)
      continue;
    for (TnxFieldType target : row.Targets) {
      const bool covered = RowsCover(kDateTimeRows, row.Source, target);
      EXPECT_TRUE(covered) << nxFieldTypeName(row.Source) << " -> " << nxFieldTypeName(target);
    }
  }
}

// The converter between two fields under an action.
TnxFieldConverter ConverterFor(std::string_view source, std::string_view target,
                               TnxDataLossAction action,
                               std::unique_ptr<TnxBaseFieldMapper>& mapper) {
  const auto s = MakeTextField(source);
  const auto t = MakeTextField(target);
  const TnxFieldMapperDescriptor descriptor("F", "F", action);
  TnxFieldConverter converter;
  // The mapper goes out through the parameter, so the caller can keep it alive for as long as it
  // uses the converter. Both cursors are null, which is enough here because none of these
  // conversions involves a BLOB.
  mapper = TnxBaseFieldMapper::FindConverter(*s, nullptr, *t, nullptr, &descriptor, converter);
  // Records a failure but still returns, so the caller would go on with an empty converter. Pairs
  // marked "none" in the table must not be asked for here.
  EXPECT_TRUE(converter) << source << " -> " << target;
  return converter;
}

// Uses dlaFail in both directions, so the way back also proves that the timestamp has no time
// part: a time other than midnight would answer 10002 instead of a day.
TEST(DateTimeRoundTrips, DateThroughDateTimeAndBack) {
  std::unique_ptr<TnxBaseFieldMapper> m1, m2;
  const TnxFieldConverter there = ConverterFor("Date", "DateTime", dlaFail, m1);
  const TnxFieldConverter back = ConverterFor("DateTime", "Date", dlaFail, m2);
  // Tries each of the first 1000 days and then every 997th, which covers the whole range in a few
  // thousand steps.
  for (int32_t day = 1; day <= nxMaxDateDay; day += day < 1000 ? 1 : 997) {
    double dateTime = 0;
    int32_t again = 0;
    ASSERT_EQ(there(&day, &dateTime), 0) << day;
    ASSERT_EQ(back(&dateTime, &again), 0) << day;
    ASSERT_EQ(again, day);
  }
  // The steps above can jump over the last valid day, so the upper limit is tried on its own.
  int32_t last = nxMaxDateDay, again = 0;
  double dateTime = 0;
  ASSERT_EQ(there(&last, &dateTime), 0);
  ASSERT_EQ(back(&dateTime, &again), 0);
  EXPECT_EQ(again, last);
}

TEST(DateTimeRoundTrips, EveryMillisecondSurvivesTheSplit) {
  // Whole milliseconds on far days: a floating division would lose some.
  std::unique_ptr<TnxBaseFieldMapper> m1, m2;
  // Best fit is needed because each converter keeps one half of the value. When checked, a
  // timestamp with both a day and a time is refused by either one, as the rows for 63902871000000
  // show.
  const TnxFieldConverter toTime = ConverterFor("DateTime", "Time", dlaBestFit, m1);
  const TnxFieldConverter toDate = ConverterFor("DateTime", "Date", dlaBestFit, m2);
  for (int64_t day : {int64_t{1}, int64_t{693594}, int64_t{nxMaxDateDay}})
    for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{499}, int64_t{500}, int64_t{86399999}}) {
      // The largest value is about 3.2e14, far below 2^53, so the double holds each millisecond
      // exactly. Any difference below therefore comes from the split and not from the test's
      // input. The last millisecond of a day, 86399999, must not spill over into the next day.
      const double value = static_cast<double>(day * MSecsPerDay + ms);
      int32_t time = -1, date = -1;
      ASSERT_EQ(toTime(&value, &time), 0);
      // Both halves are taken from the same value, so a rounding that moved a millisecond across
      // midnight would show in the time, the date or both.
      ASSERT_EQ(toDate(&value, &date), 0);
      EXPECT_EQ(time, ms) << day;
      EXPECT_EQ(date, day) << ms;
    }
}

// Sends random GUIDs through both text forms. Text and wide text have converters of their own in
// each direction, so four are needed, and a byte swapped in only one of them breaks the
// comparison.
TEST(DateTimeRoundTrips, GuidThroughTextAndBack) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::unique_ptr<TnxBaseFieldMapper> m1, m2, m3, m4;
  const TnxFieldConverter toText = ConverterFor("Guid", "NullString(38)", dlaFail, m1);
  const TnxFieldConverter back = ConverterFor("NullString(38)", "Guid", dlaFail, m2);
  const TnxFieldConverter toWide = ConverterFor("Guid", "WideString(38)", dlaFail, m3);
  const TnxFieldConverter wideBack = ConverterFor("WideString(38)", "Guid", dlaFail, m4);
  for (int i = 0; i < TestSteps(2000, 200000); ++i) {
    uint8_t guid[16], again[16] = {}, wideAgain[16] = {};
    // Any 16 bytes will do, since the conversion is expected to keep them all without judging
    // them.
    for (uint8_t& b : guid) b = static_cast<uint8_t>(random());
    // 38 characters with braces and hyphens, and one more for the closing zero.
    char text[39];
    char16_t wide[39];
    ASSERT_EQ(toText(guid, text), 0);
    // A failure in the conversion back ends the test with the text that was refused, so it can be
    // told apart from a GUID that was merely read wrongly.
    ASSERT_EQ(back(text, again), 0) << text;
    ASSERT_EQ(toWide(guid, wide), 0);
    ASSERT_EQ(wideBack(wide, wideAgain), 0);
    EXPECT_EQ(std::memcmp(guid, again, 16), 0) << text;
    EXPECT_EQ(std::memcmp(guid, wideAgain, 16), 0) << text;
  }
}

TEST(DateTimeDamage, InvalidStoredValuesGiveCodesOnly) {
  // Every converter of the three date-time sources, checked and best fit,
  // over stored values that are none: 10002 when checked, 1 under best
  // fit, or the value for the converters that only copy bytes.
  const struct {
    const char* Source;
    // Values just outside the valid range stand beside extreme ones: day 0 and 3652060 enclose the
    // valid days, and 86400000 is the first millisecond count past the end of a day.
    std::vector<const char*> Values;
  } damaged[] = {
      {"Date", {"0", "-1", "-2147483648", "3652060", "2147483647"}},
      {"Time", {"-1", "86400000", "2147483647", "-2147483648"}},
      {"DateTime", {"nan", "-nan", "inf", "-inf", "-1", "1e300", "-86400000", "3.2e17"}},
  };
  // NullString(3) is too short for any date text. An invalid source must still give the same code
  // there, so under best fit the result is no value and not a cut text.
  const char* const targets[] = {"Date",           "Time",          "DateTime",
                                 "ByteArray(8)",   "NullString(30)", "ShortString(30)",
                                 "WideString(30)", "NullString(3)"};
  const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  const TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
  for (const auto& d : damaged)
    for (const char* value : d.Values)
      for (const char* target : targets)
        for (const TnxFieldMapperDescriptor* descriptor : {&fail, &bestFit}) {
          SCOPED_TRACE(std::string(d.Source) + " " + value + " -> " + target);
          const auto s = MakeTextField(d.Source);
          const auto t = MakeTextField(target);
          const TConversion r = Convert(*s, FieldBytes(*s, value), *t, descriptor);
          // Some pairs have no converter when checked, such as Date to Time, and have nothing to
          // test. The table covers their absence.
          if (!r.HasConverter) continue;
          EXPECT_TRUE(r.GuardsIntact);
          // Equal types and byte arrays move the stored bytes without looking at them, so even an
          // invalid value passes with code 0. Every other target has to interpret the value and
          // must refuse it.
          const bool copies = t->FieldType() == s->FieldType() || t->FieldType() == nxtByteArray;
          if (copies) {
            EXPECT_EQ(r.Code, 0);
          } else if (descriptor == &fail) {
            EXPECT_EQ(r.Code, DBIERR_INVALIDFLDXFORM);
          } else {
            // Best fit has nothing to fit when the source is no date or time, so it reports no
            // value, which the engine can turn into a default or a null.
            EXPECT_EQ(r.Code, nxFieldConvertNoValue);
          }
          if (r.Code != 0) {
            // A converter that refuses must not have touched the target: each byte still has to be
            // the guard byte, so no half-written value is left in the record.
            EXPECT_EQ(r.Target, TBytes(r.Target.size(), kGuard));
          }
        }
}

}  // namespace
}  // namespace nx
