/*
 * Checks the conversions between minutes or counts and their text forms, some helpers for words,
 * padding, months, dates and files, and the wording of the causes shown to the user. Most tests
 * walk a table of inputs and expected results, so a new case is usually one more row. The hours
 * and date functions receive their separators through a TFormatSettings that the test passes in.
 * The file tests work on real files in a temporary folder that gtest's fixture creates anew for
 * each test.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DateTime.h"
#include "platform/TempFolder.h"
#include "FormatSettings.h"
#include "SyncMessages.h"
#include "SysUtils.h"
#include "ValueFormat.h"
#include "nxllException.h"

namespace nx {
namespace {

namespace fs = std::filesystem;

// Changes nothing but the decimal separator, so whatever else a conversion reads from the settings
// keeps its default.
TFormatSettings WithDecimal(char separator) {
  TFormatSettings s;
  s.DecimalSeparator = separator;
  return s;
}

struct TMinsCase {
  int32_t Mins;
  bool MinutesFormat;
  char Separator;
  const char* Text;
};

// Zero is a blank in both forms. In h:mm the hours and the remainder each carry their own sign:
// -125 splits into -2 and -5 and gives "-2:-05", while -5 has zero hours and gives "0:-05". The
// decimal form divides by 60 and keeps one decimal: 95 / 60 = 1.583 gives "1.6". A result that
// rounds to zero loses its minus sign, as -2 does.
TEST(ValueFormat, MinsToPPCFormat) {
  const std::vector<TMinsCase> cases = {
      {0, true, '.', " "},        {0, false, '.', " "},
      {5, true, '.', "0:05"},     {600, true, '.', "10:00"},
      {95, true, '.', "1:35"},    {61, true, '.', "1:01"},
      {-5, true, '.', "0:-05"},   {-125, true, '.', "-2:-05"},
      {95, false, '.', "1.6"},    {90, false, '.', "1.5"},
      {95, false, ',', "1,6"},    {3, false, '.', "0.1"},
      {9, false, '.', "0.2"},     {2, false, '.', "0.0"},
      {-90, false, '.', "-1.5"},  {-2, false, '.', "0.0"},
      {1440, false, '.', "24.0"}, {599990, false, '.', "9999.8"},
      // Five significant digits leave no decimal from 10000 hours on.
      {599999, false, '.', "10000.0"}, {600050, false, '.', "10001.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MinsToPPCFormat(c.Mins, c.MinutesFormat, WithDecimal(c.Separator)),
              c.Text)
        << c.Mins << (c.MinutesFormat ? " h:mm" : " decimal");
}

struct TTextCase {
  const char* Text;
  bool MinutesFormat;
  char Separator;
  int32_t Mins;
};

// Decimal hours are multiplied by 60 and a half goes to the even minute: 0.025 is 1.5 minutes and
// gives 2, 0.075 is 4.5 and gives 4. With a colon the hours are converted that way first and the
// minutes are then added with their own sign, so "1.5:30" is 90 + 30 = 120 and "-1:30" is -60 + 30
// = -30. The last two rows reach the ends of the 32-bit range: 35791394.1 × 60 is 2147483646.
TEST(ValueFormat, PPCFormatToMinsIsExactAndRoundsHalvesToEven) {
  const std::vector<TTextCase> cases = {
      {"", true, '.', 0},           {"", false, '.', 0},
      {"1:35", true, '.', 95},      {"2:5", true, '.', 125},
      {"10:00", true, '.', 600},    {"0:30", true, '.', 30},
      {"1:355", true, '.', 95},     // at most two minute characters
      {"1.5:30", true, '.', 120},   {"0:1.5", true, '.', 1},  // "1."
      {"0.025:0", true, '.', 2},    {"0.075:0", true, '.', 4},
      {" 1:35", true, '.', 95},     {"-1:30", true, '.', -30},
      {"1.5", false, '.', 90},      {"1,5", false, ',', 90},
      {"1.15", false, '.', 69},     {"1,15", false, ',', 69},
      {"1.26", false, '.', 76},     {"0.025", false, '.', 2},
      {"0.075", false, '.', 4},     {"1.025", false, '.', 62},
      {"2.075", false, '.', 124},   {"8.175", false, '.', 490},
      {"4.425", false, '.', 266},   {" 2 ", false, '.', 120},
      {"-1.5", false, '.', -90},    {"1E1", false, '.', 600},
      {".5", false, '.', 30},       {"3.", false, '.', 180},
      {"0.0083333", false, '.', 0}, {"35791394.1", false, '.', 2147483646},
      {"-35791394.1333", false, '.', -2147483648},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PPCFormatToMins(c.Text, c.MinutesFormat, WithDecimal(c.Separator)),
              c.Mins)
        << '"' << c.Text << '"';
}

// Empty text counts as zero, but a part that is missing beside other text is an error, as in "1:"
// or "135" read as h:mm. Range is checked on the minutes, not the hours: 35791394.2 × 60 =
// 2147483652 lies above 2147483647. The separator must be the one in the settings, so "1,5" fails
// here although it is valid with a comma.
TEST(ValueFormat, PPCFormatToMinsRefusesWhatIsNoNumber) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"135", true},  // no ":" leaves the hours text empty
      {"1:", true},       {"a:30", true},     {"1:x", true},
      {"1,5", false},     {"abc", false},     {"1.5.0", false},
      {"1E", false},      {"-", false},       {".", false},
      {"35791394.2", false},  // beyond the integer range of minutes
      {"1E99", false},    {"99999999999:00", true},
  };
  for (const auto& [text, minutesFormat] : cases)
    EXPECT_THROW(PPCFormatToMins(text, minutesFormat, WithDecimal('.')),
                 EConvertError)
        << '"' << text << '"';
}

// Truncation goes toward zero on either side: 1.26 hours are 75.6 minutes and give 75, and the
// negative gives -75. Cutting a binary product would turn the 123 minutes of "2.05" into 122, so
// the product has to be exact before it is cut.
TEST(ValueFormat, HoursTextTruncatedIsExact) {
  const TFormatSettings s = WithDecimal('.');
  // 2.05 × 60 is 122.99999999999999 in binary floating point.
  EXPECT_EQ(HoursTextToMins("2.05", TMinutesRounding::Truncate, s), 123);
  EXPECT_EQ(HoursTextToMins("1.15", TMinutesRounding::Truncate, s), 69);
  EXPECT_EQ(HoursTextToMins("1.26", TMinutesRounding::Truncate, s), 75);
  EXPECT_EQ(HoursTextToMins("-1.26", TMinutesRounding::Truncate, s), -75);
  EXPECT_EQ(HoursMinsTextToMins("1:30", s), 90);
}

// StrToNum takes an optional sign and digits and nothing else. Unlike PPCFormatToMins it refuses
// blanks around the number. The bounds are tested from both sides: 2147483647 is read, 2147483648
// is refused.
TEST(ValueFormat, NumToStrAndStrToNum) {
  EXPECT_EQ(NumToStr(0), " ");
  EXPECT_EQ(NumToStr(7), "7");
  EXPECT_EQ(NumToStr(-3), "-3");
  const std::vector<std::pair<const char*, int32_t>> good = {
      {"", 0},   {"12", 12}, {"-4", -4}, {"+4", 4}, {"007", 7},
      {"2147483647", INT32_MAX},         {"-2147483648", INT32_MIN},
  };
  for (const auto& [text, n] : good) EXPECT_EQ(StrToNum(text), n) << text;
  // A zero count goes to the phone as a blank, which does not read back.
  for (const char* text : {" ", "1.5", "abc", "2147483648", " 1", "1 ", "-",
                           "+", "1a", "99999999999999999999"})
    EXPECT_THROW(StrToNum(text), EConvertError) << '"' << text << '"';
}

// CutFirstWord returns the word and shortens its argument. The last word stays in the source, so a
// loop that waits for the source to become empty would not end; callers have to know how many
// words they expect.
TEST(ValueFormat, CutFirstWordRepeatsTheLastWord) {
  std::string source = "1 2 3";
  std::vector<std::string> words;
  for (int i = 0; i < 5; ++i) words.push_back(CutFirstWord(source));
  EXPECT_EQ(words, (std::vector<std::string>{"1", "2", "3", "3", "3"}));
  EXPECT_EQ(source, "3");

  // A leading blank ends an empty first word: the call returns "" and removes just that blank.
  source = " lead";
  EXPECT_EQ(CutFirstWord(source), "");
  EXPECT_EQ(source, "lead");

  // The returned word is limited to 255 characters, yet the source loses all 300 and the blank, so
  // the excess does not come back as a second word.
  source = std::string(300, 'x') + " y";
  EXPECT_EQ(CutFirstWord(source), std::string(255, 'x'));
  EXPECT_EQ(source, "y");
}

// The last argument chooses the side: true puts the filler in front, false behind. The 24
// characters need 16 more to reach 40. A width at or below the length, even a negative one,
// returns the text whole and cuts nothing.
TEST(ValueFormat, PadCAndRemoveNumbers) {
  const std::string text(24, 'a');
  EXPECT_EQ(PadC(text, 40, '.', true), std::string(16, '.') + text);
  EXPECT_EQ(PadC(text, 40, ' ', false), text + std::string(16, ' '));
  EXPECT_EQ(PadC(text, 24, '.', true), text);
  EXPECT_EQ(PadC(text, 10, '.', true), text);
  EXPECT_EQ(PadC(text, -5, '.', false), text);

  EXPECT_EQ(RemoveNumbers("FWN12"), "FWN");
  EXPECT_EQ(RemoveNumbers("ABC7"), "ABC");
  EXPECT_EQ(RemoveNumbers("1a2b3 c"), "ab c");
  EXPECT_EQ(RemoveNumbers("0123456789"), "");
}

// The month moves by 12 at most once, with the year going the other way. From -11 to 24 the result
// is a real month; beyond that it is not: -12 becomes 0 and 25 becomes 13. A caller that shifts by
// more than a year has to call again.
TEST(ValueFormat, NormaliseMonthTakesOneStep) {
  struct TCase { int32_t Month, Year, WantMonth, WantYear; };
  const std::vector<TCase> cases = {
      {0, 2018, 12, 2017}, {-1, 2018, 11, 2017}, {-12, 2018, 0, 2017},
      {13, 2017, 1, 2018}, {25, 2017, 13, 2018}, {6, 2017, 6, 2017},
      {1, 2017, 1, 2017},  {12, 2017, 12, 2017},
  };
  for (const auto& c : cases) {
    // NormaliseMonth changes both arguments in place, so each case works on copies.
    int32_t month = c.Month, year = c.Year;
    NormaliseMonth(month, year);
    EXPECT_EQ(month, c.WantMonth) << c.Month;
    EXPECT_EQ(year, c.WantYear) << c.Month;
  }
}

// The separator is found in the format, and the text must use the same one. The order of day and
// month also follows the format: "1/2/2018" under d/m/yyyy is 1 February.
TEST(ValueFormat, TmpStrToDateTakesTheSeparatorFromTheFormat) {
  const TFormatSettings settings;
  struct TCase { const char* Format; const char* Text; int Y, M, D; };
  const std::vector<TCase> cases = {
      {"dd.mm.yyyy", "31.12.2017", 2017, 12, 31},
      {"mm/dd/yyyy", "12/31/2017", 2017, 12, 31},
      {"yyyy-mm-dd", "2017-12-31", 2017, 12, 31},
      {"d/m/yyyy", "1/2/2018", 2018, 2, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tmpStrToDate(c.Format, c.Text, settings), EncodeDate(c.Y, c.M, c.D))
        << c.Format;

  // Caught by hand instead of with EXPECT_THROW because the message text is checked as well; FAIL
  // covers the path without an exception.
  try {
    tmpStrToDate("ddmmyy", "311217", settings);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Unrecognized date separator");
  }
  EXPECT_THROW(tmpStrToDate("dd.mm.yyyy", "12/31/2017", settings), EConvertError);
  // The caller's settings stay as they were.
  EXPECT_EQ(settings.ShortDateFormat, TFormatSettings().ShortDateFormat);
  EXPECT_EQ(settings.DateSeparator, TFormatSettings().DateSeparator);
}

class ValueFormatFiles : public ::testing::Test {
protected:
  void Write(const std::string& name, const std::string& bytes) {
    nxtest::WriteFile(Temp / name, bytes);
  }
  // Temp has to stay declared before Dir, which is initialised from its path.
  nxtest::TTempFolder Temp{"nx-valueformat"};
  fs::path Dir = Temp.Path;
};

// A missing file or folder gives -1, which keeps it apart from an empty file; a directory gives 0.
// Names match without regard to case, and * and ? work as wildcards.
TEST_F(ValueFormatFiles, FileSize) {
  Write("tarvekpro.db", "12345");
  fs::create_directory(Dir / "Android Backup");
  EXPECT_EQ(FileSize(Dir / "missing.db"), -1);
  EXPECT_EQ(FileSize(Dir / "nofolder" / "x.db"), -1);
  EXPECT_EQ(FileSize(Dir / "tarvekpro.db"), 5);
  EXPECT_EQ(FileSize(Dir / "TarvekPro.db"), 5);
  EXPECT_EQ(FileSize(Dir / "*.DB"), 5);
  EXPECT_EQ(FileSize(Dir / "tarvekpro.d?"), 5);
  EXPECT_EQ(FileSize(Dir / "*.txt"), -1);
  EXPECT_EQ(FileSize(Dir / "Android Backup"), 0);
  EXPECT_EQ(FileSize((Dir / "tarvekpro.db").u16string()), 5);
}

// LF, CR and CR LF each count as one line end, and blank lines survive. A last line without an end
// gets one, but an empty file stays empty.
TEST_F(ValueFormatFiles, LoadFileToStrEndsEveryLineWithCrLf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\r\nc", "a\r\nb\r\nc\r\n"},
      {"x\r", "x\r\n"},
      {"x\r\n\r\ny\n", "x\r\n\r\ny\r\n"},
      {"", ""},
  };
  for (const auto& [bytes, want] : cases) {
    Write("lines.txt", bytes);
    EXPECT_EQ(LoadFileToStr(Dir / "lines.txt"), want);
  }
  EXPECT_THROW(LoadFileToStr(Dir / "missing.txt"), EFOpenError);
}

}  // namespace
static std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Failures as the user reads them: what failed, the engine's prefixes
// left out, its code at the end, the disk full said so.
TEST(SyncMessages, UserCauseNamesWhatFailed) {
  struct TCase {
    std::string What;
    std::string Cause;
  };
  // Of a trailing "[$2728/10024]" only the number after the slash is kept. Error 28 is reworded as
  // a full disk, while error 5 keeps the system's own text. Quoted values longer than 60
  // characters are cut and their length is added. In the last row the value runs to the closing
  // double quote, so the apostrophe belongs to it: 5 + 200 = 205 characters, of which 5 + 55
  // remain.
  const TCase cases[] = {
      {"RozizAZ: nxTable7: Table does not exist. Root table \"Logbook9\" not found [$2728/10024]",
       "Table does not exist. Root table \"Logbook9\" not found [code 10024]"},
      {"Unexpected exception object raised: [Exception] Error in statement: x" +
           nxErrorKeyValue("Exception.Class", "Exception"),
       "Error in statement: x"},
      {"RozizAZ: INTERNAL: Error when writing to file [/d/PLogbook1.nx1, error 28, No space left "
       "on device] [$2722/10018]",
       "the disk is full (Error when writing to file /d/PLogbook1.nx1) [code 10018]"},
      {"INTERNAL: Error when writing to file [/d/a.nx1, error 5, Input/output error]",
       "Error when writing to file /d/a.nx1: Input/output error"},
      {"INTERNAL: Could not read exact number of bytes from file [/d/a.nx1, 512 bytes]",
       "the file /d/a.nx1 ends before its data does: it is damaged or was cut short"},
      {"Query preparation failed: \nRozizAZ: INTERNAL: Error when writing to file [/d/$SQL$P.nx1, "
       "error 28, No space left on device] [$2402/9218]",
       "Query preparation failed: the disk is full (Error when writing to file /d/$SQL$P.nx1) "
       "[code 9218]"},
      {"write failed: No space left on device", "the disk is full (write failed: No space left on device)"},
      {"The text '" + std::string(200, 'x') + "' is longer than the 50 characters of field Remarks",
       "The text '" + std::string(60, 'x') +
           "...' (200 characters) is longer than the 50 characters of field Remarks"},
      {"'' is not a valid floating point value", "'' is not a valid floating point value"},
      // 80 bytes, but 40 characters: not cut, and its quotes untouched.
      {"Cannot open \"" + Repeat("\xC3\xA9", 40) + "\" now",
       "Cannot open \"" + Repeat("\xC3\xA9", 40) + "\" now"},
      {"File \"a...'" + std::string(200, 'x') + "\" is gone",
       "File \"a...'" + std::string(55, 'x') + "...\" (205 characters) is gone"},
  };
  for (const TCase& c : cases) EXPECT_EQ(UserCause(c.What), c.Cause) << c.What;
}

// Exactly 60 characters pass uncut. Each é takes two bytes, so the cut text is 120 bytes long and
// the reported count is 1,000,000, not 2,000,000.
TEST(SyncMessages, QuoteValueCutsCharactersNotBytes) {
  EXPECT_EQ(QuoteValue("short"), "'short'");
  EXPECT_EQ(QuoteValue(std::string(60, 'a')), "'" + std::string(60, 'a') + "'");
  std::string accents;
  for (int i = 0; i < 1000000; ++i) accents += "\xC3\xA9";  // é
  std::string cut;
  for (int i = 0; i < 60; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(QuoteValue(accents), "'" + cut + "...' (1,000,000 characters)");
}

}  // namespace nx
