// Makes a sample desktop data folder and phone database for the demo, or
// counts the rows of both sides (see kUsage).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "DISQLite3.h"
#include "DateTime.h"
#include "NumberFormat.h"
#include "SampleLogbook.h"
#include "SysUtils.h"
#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbRegistration.h"
#include "nxdbTable.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"

namespace {

// Runs in one of two modes, picked from the arguments. Making starts the database engine, fills
// the desktop folder, shuts the engine down, and then writes the settings file and the phone
// database for the same day. Report reads both sides back and prints a line per table. Exceptions
// end either mode with a message on stderr and exit code 1, while bad arguments give 2.
const char* const kUsage =
    "Usage: tarvek-sample DATA_FOLDER PHONE_DB [--wifi] [--today YYYY-MM-DD] [--years N]\n"
    "       tarvek-sample --report DATA_FOLDER PHONE_DB\n"
    "Makes a sample desktop data folder (its tables and TrvekPro.ini) and a phone\n"
    "database with new flights, duty days and simulator records entered on the phone;\n"
    "or, with --report, prints one \"desktop TABLE RECORDS\" line per desktop table and\n"
    "one \"phone TABLE ROWS ENTERED\" line per phone table.\n"
    "\n"
    "  --wifi      the settings file asks for the Wi-Fi road (else USB)\n"
    "  --today D   the day the sample is made for (default: today)\n"
    "  --years N   a desktop of N years (1 to 100): 1,500 flights, 350 duty days and\n"
    "              20 simulator records a year, spread evenly up to yesterday, the\n"
    "              lookup date at the first flight (default: 40 flights every other\n"
    "              day, 30 duty days, 5 simulator records a month apart, the lookup\n"
    "              date 90 days back)\n"
    "  --help      show this text\n";

int Report(const std::string& folder, const std::string& phone) {
  using namespace nx;
  nxAddServerStartupSteps();
  nxAddDatasetStartupSteps();
  nxEngineStartup();
  {
    // The inner block destroys the table and the folder engine before nxEngineShutdown runs.
    sample::TFolderEngine e(folder);
    for (const char* name : sample::kAllDesktopTables) {
      TnxTable table;
      table.SetDatabase(e.Database.get());
      table.SetTableName(name);
      table.Open();
      int32_t n = 0;
      // Counts by walking the cursor from first to last, so each record is really visited.
      for (table.First(); !table.Eof(); table.Next()) ++n;
      std::printf("desktop %s %d\n", name, n);
    }
  }
  nxEngineShutdown();
  TDISQLite3Database db;
  db.SetDatabaseName(phone);
  db.Open();
  // The rows of FR, DH and SR the user entered on the phone come after the
  // row count.
  for (const char* name : {"iPhoneConfig", "FR", "AC", "AP", "P1", "P2", "DH", "FDP", "STU", "SR", "SD"}) {
    const std::string table = name;
    const bool entered = table == "FR" || table == "DH" || table == "SR";
    TDISQLite3UniDirQuery q(&db);
    // A NULL READONLY counts as entered: values NULL, 0 and 1 give 2. The outer COALESCE is for an
    // empty table, where SUM yields NULL instead of 0.
    q.Open(Format(entered ? "SELECT COUNT(*), COALESCE(SUM(COALESCE(READONLY, 0) = 0), 0) FROM \"%s\""
                          : "SELECT COUNT(*), 0 FROM \"%s\"",
                  name));
    std::printf("phone %s %d %d\n", name, q.Fields(0).AsInteger(), q.Fields(1).AsInteger());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nx;
  // With any other number of arguments a leading --report fails the dash test below and ends in
  // the usage text.
  if (argc == 4 && std::strcmp(argv[1], "--report") == 0) {
    try {
      return Report(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarvek-sample: %s\n", e.what());
      return 1;
    }
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string folder = argv[1], phone = argv[2];
  bool wifi = false;
  TDateTime today = Date();
  int32_t years = 0;
  for (int i = 3; i < argc; ++i) {
    int y, m, d;
    // Catches text after the day: "2024-05-01x" makes sscanf return 4 rather than 3, so the date
    // is refused.
    char tail;
    if (std::strcmp(argv[i], "--wifi") == 0) {
      wifi = true;
    } else if (std::strcmp(argv[i], "--today") == 0 && i + 1 < argc &&
               std::sscanf(argv[i + 1], "%d-%d-%d%c", &y, &m, &d, &tail) == 3 &&
               TryEncodeDate(y, m, d, today)) {
      ++i;
    } else if (std::strcmp(argv[i], "--years") == 0 && i + 1 < argc &&
               TryStrToInt(argv[i + 1], years) && years >= 1 && years <= 100) {
      ++i;
    } else {
      // An option whose value is missing or refused also lands here, so "--years 0" is reported as
      // bad argument --years.
      std::fprintf(stderr, "tarvek-sample: bad argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  try {
    nxAddServerStartupSteps();
    nxAddDatasetStartupSteps();
    nxEngineStartup();
    sample::TDesktopSample desk;
    desk.Today = today;
    // Replaces the whole struct, the day set above included, hence today is passed again.
    if (years > 0) desk = sample::YearsOfLogbook(today, years);
    sample::MakeDesktopFolder(folder, desk);
    nxEngineShutdown();
    sample::TSettingsSample settings;
    settings.WifiSync = wifi;
    settings.FirstDate = years > 0 ? sample::FirstDay(desk) : today - 365;
    // By default the oldest of the 40 flights lies 1 + 39 * 2 = 79 days back, so 90 days reaches
    // past them all.
    settings.LookupDate = years > 0 ? sample::FirstDay(desk) : today - 90;
    sample::WriteSettings(folder, settings);
    sample::TPhoneSample ph;
    ph.Today = today;
    sample::WritePhoneDatabase(phone, ph);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvek-sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
