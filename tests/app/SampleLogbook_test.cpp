// The sample logbook's layout in time: the default one the tests count
// on, a span of years spread evenly, and the generator program's options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "SyncTestSupport.h"
#include "UnitEnvironment.h"

namespace {

using namespace nx;

// The initialiser runs before main, so the environment is registered by the time the tests start;
// its SetUp then starts the engine that the tables here need.
const auto* const kSampleEnvironment =
    nxtest::AddUnitEnvironment<nxtest::TSyncEngineEnvironment>(__FILE__);

// The day numbers of a desktop table's records in the order they were
// appended.
std::vector<int32_t> SampleDays(TnxDatabase& db, const char* table) {
  // No index is named, which keeps the append order. Reading through a date index would make the
  // sorted check below pass for any layout.
  TnxTable t;
  t.SetDatabase(&db);
  t.SetTableName(table);
  t.Open();
  std::vector<int32_t> days;
  // The cast drops the time of day, so 46084.25 and 46084.75 both count as day 46084.
  for (t.First(); !t.Eof(); t.Next())
    days.push_back(static_cast<int32_t>(t.FieldByName("Date").AsDateTime()));
  return days;
}

struct TSampleDays {
  std::vector<int32_t> Flights, Duty, Sims;
};

// The engine is local, so the folder is closed again on return and only the day numbers outlive
// it.
TSampleDays MakeAndRead(const std::string& folder, const sample::TDesktopSample& desk) {
  sample::MakeDesktopFolder(folder, desk);
  sample::TFolderEngine e(folder);
  return {SampleDays(*e.Database, sample::kFlightTable), SampleDays(*e.Database, sample::kDutyHoursTable),
          SampleDays(*e.Database, sample::kSimulatorTable)};
}

// Expects days in ascending order: a step backwards is negative and never raises the result. An
// empty or single-entry list gives 0.
int32_t LargestGap(const std::vector<int32_t>& days) {
  int32_t gap = 0;
  for (size_t i = 1; i < days.size(); ++i) gap = std::max(gap, days[i] - days[i - 1]);
  return gap;
}

TEST(SampleLogbookSpan, WithoutASpanFlightsAreTwoDaysApartUpToYesterday) {
  nxtest::TTempFolder dir("sample-span");
  sample::TDesktopSample desk;
  desk.Today = nxtest::TestToday();
  const int32_t today = static_cast<int32_t>(desk.Today);
  const TSampleDays d = MakeAndRead(dir / "default", desk);
  ASSERT_EQ(d.Flights.size(), 40u);
  // Forty flights have 39 steps of two days between them, so the first lies 1 + 39 * 2 = 79 days
  // back.
  EXPECT_EQ(d.Flights.front(), today - 79);
  EXPECT_EQ(d.Flights.back(), today - 1);
  EXPECT_EQ(LargestGap(d.Flights), 2);
  EXPECT_EQ(sample::FirstDay(desk), today - 79);
  ASSERT_EQ(d.Duty.size(), 30u);
  // Thirty records from 30 days back to yesterday leave room for exactly one a day.
  EXPECT_EQ(d.Duty.front(), today - 30);
  EXPECT_EQ(d.Duty.back(), today - 1);
  ASSERT_EQ(d.Sims.size(), 5u);
  EXPECT_EQ(d.Sims.front(), today - 150);
  EXPECT_EQ(d.Sims.back(), today - 30);
}

TEST(SampleLogbookSpan, RecordsSpreadEvenlyOverTheSpan) {
  struct TCase {
    int32_t Span, Flights, DutyDays, Sims;
  };
  const TCase cases[] = {
      {730, 1500, 700, 40},  // several flights a day, most days on duty
      {300, 300, 300, 3},    // a flight and a duty every day
      {400, 7, 1, 1},        // far apart
  };
  nxtest::TTempFolder dir("sample-span");
  // Numbers the folders, so each case is made in one of its own.
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE("span " + std::to_string(c.Span));
    sample::TDesktopSample desk;
    desk.Today = nxtest::TestToday();
    desk.SpanDays = c.Span;
    desk.Flights = c.Flights;
    desk.DutyDays = c.DutyDays;
    desk.SimRecords = c.Sims;
    const int32_t today = static_cast<int32_t>(desk.Today);
    const TSampleDays d = MakeAndRead(dir / ("f" + std::to_string(n++)), desk);
    const struct {
      const char* Name;
      const std::vector<int32_t>& Days;
      int32_t Count;
    } tables[] = {{"flights", d.Flights, c.Flights}, {"duty", d.Duty, c.DutyDays}, {"sims", d.Sims, c.Sims}};
    for (const auto& t : tables) {
      SCOPED_TRACE(t.Name);
      // Stops the test on a wrong count, since front() and back() below need a non-empty list.
      ASSERT_EQ(t.Days.size(), static_cast<size_t>(t.Count));
      // The first record lies at the very start of the span whatever the count; with a single
      // record it is also the last.
      EXPECT_EQ(t.Days.front(), today - c.Span);
      EXPECT_LT(t.Days.back(), today);
      EXPECT_TRUE(std::is_sorted(t.Days.begin(), t.Days.end()));
      // Evenly: no gap wider than the span shared out.
      EXPECT_LE(LargestGap(t.Days), (c.Span + t.Count - 1) / t.Count);
    }
    // The sorted check lets equal neighbours pass, so a set, which drops repeats, shows that the
    // duty days differ. Flights may share a day.
    EXPECT_EQ(std::set<int32_t>(d.Duty.begin(), d.Duty.end()).size(), d.Duty.size()) << "one record a duty day";
    EXPECT_EQ(sample::FirstDay(desk), d.Flights.front());
  }
}

TEST(SampleLogbookSpan, DutyDaysMustFitTheSpan) {
  nxtest::TTempFolder dir("sample-span");
  sample::TDesktopSample desk;
  desk.Today = nxtest::TestToday();
  desk.SpanDays = 10;
  // One more than the span has days. As many duty days as days still fit, as the 300-day case
  // above shows.
  desk.DutyDays = 11;
  EXPECT_THROW(sample::MakeDesktopFolder(dir / "f", desk), Exception);
}

TEST(SampleLogbookSpan, TwentyYearsAsTheBenchmarkTakesThem) {
  const sample::TDesktopSample desk = sample::YearsOfLogbook(nxtest::TestToday(), 20);
  EXPECT_EQ(desk.Flights, 30000);
  EXPECT_EQ(desk.DutyDays, 7000);
  EXPECT_EQ(desk.SimRecords, 400);
  // Twenty years of 365 days plus 5 leap days.
  EXPECT_EQ(desk.SpanDays, 7305);
  EXPECT_EQ(sample::FirstDay(desk), nxtest::TestToday() - 7305);
}

// A phone database path that names something other than a file (a device
// such as /dev/null, a pipe, a folder) is refused and left as it was; an old
// database file is replaced.
TEST(SampleLogbookPhone, OnlyAnOldFileIsReplaced) {
  nxtest::TTempFolder dir("sample-phone");
  const std::string pipe = dir / "pipe", folder = dir / "folder", old = dir / "old.db";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  std::FILE* f = std::fopen(old.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a database", f);
  std::fclose(f);
  for (const std::string& path : {pipe, folder}) {
    EXPECT_THROW(sample::WritePhoneDatabase(path, sample::TPhoneSample{}), std::exception) << path;
    // Looks at the path itself without opening it, so the check cannot hang on a pipe that has no
    // writer.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(),
              path == pipe ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory)
        << path;
  }
  sample::WritePhoneDatabase(old, sample::TPhoneSample{});
  // The old text was 14 bytes long and an SQLite header alone takes 100, so a larger file shows
  // that a database took its place.
  EXPECT_GT(std::filesystem::file_size(old), 100u);
}

// ------------------------------------------------------ the program

std::string SampleProgram() {
  // Without NX_BINARY_DIR the folder of the running test executable is the base, so the generator
  // must lie under app/sample there.
  const char* dir = std::getenv("NX_BINARY_DIR");
  const std::string base =
      dir ? dir : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  return base + "/app/sample/tarvek-sample";
}

// Exit stays -1 when the shell cannot be started or does not exit normally.
struct TSampleRun {
  int Exit = -1;
  std::string Out;
};

// Runs the generator with Args (each quoted), standard error dropped.
TSampleRun RunSample(const std::string& args) {
  TSampleRun run;
  // Only the program's path is quoted here. The shell splits args as they stand, so callers quote
  // paths with spaces, such as "Tarvek Pro".
  FILE* p = popen(("'" + SampleProgram() + "' " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return run;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) run.Out += buf;
  // Called after the output is read to its end, so the program is not cut off while writing. The
  // result is a wait status, which the next line decodes.
  const int status = pclose(p);
  run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(SampleLogbookProgram, YearsMakesThatManyYearsWithTheLookupAtTheFirstFlight) {
  nxtest::TTempFolder dir("sample-program");
  const std::string data = dir / "Tarvek Pro", phone = dir / "phone.db";
  // A fixed --today keeps the expected dates below independent of the day the test runs.
  ASSERT_EQ(RunSample("'" + data + "' '" + phone + "' --today 2026-03-03 --years 1").Exit, 0);
  const TSampleRun report = RunSample("--report '" + data + "' '" + phone + "'");
  ASSERT_EQ(report.Exit, 0);
  // The newline closes each count, so 1500 does not also match 15000.
  for (const char* line : {"desktop Logbook1 1500\n", "desktop Logbook5 350\n", "desktop Logbook4 20\n"})
    EXPECT_NE(report.Out.find(line), std::string::npos) << line << report.Out;
  TMemIniFile ini(data + "/TrvekPro.ini");
  // 365 days back from 3 March 2026, in the file's own format.
  EXPECT_EQ(ini.ReadString("settings", "lookupdate", ""), "03/03/2025");
  // Day and month are both 03, so these values do not show which of them the format puts first.
  EXPECT_EQ(ini.ReadString("settings", "firstdate", ""), "03/03/2025");
}

TEST(SampleLogbookProgram, HelpAndBadArguments) {
  const TSampleRun help = RunSample("--help");
  EXPECT_EQ(help.Exit, 0);
  EXPECT_NE(help.Out.find("--years N"), std::string::npos) << help.Out;
  // The years are out of range, not a number or missing; the dates are impossible (30 February) or
  // have trailing text; the last two lack a path.
  for (const char* args : {"a b --years 0", "a b --years 101", "a b --years x", "a b --years",
                           "a b --today 2026-02-30", "a b --today 2026-03-03x", "a", "--report a"}) {
    const TSampleRun run = RunSample(args);
    EXPECT_EQ(run.Exit, 2) << args;
    // RunSample drops standard error, so this checks only that nothing of a refusal reaches
    // standard output.
    EXPECT_TRUE(run.Out.empty()) << args;
  }
}

}  // namespace
