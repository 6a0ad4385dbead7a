// Makes a sample desktop data folder and phone database for the demo:
//   tarvek-sample DATA_FOLDER PHONE_DB [--wifi] [--today YYYY-MM-DD]
// or counts the rows of both sides, one "side table count" line each:
//   tarvek-sample --report DATA_FOLDER PHONE_DB
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "DISQLite3.h"
#include "DateTime.h"
#include "SampleLogbook.h"
#include "SysUtils.h"
#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbRegistration.h"
#include "nxdbTable.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"

namespace {

int Report(const std::string& folder, const std::string& phone) {
  using namespace nx;
  nxAddServerStartupSteps();
  nxAddDatasetStartupSteps();
  nxEngineStartup();
  {
    sample::TFolderEngine e(folder);
    for (const char* name : sample::kAllDesktopTables) {
      TnxTable table;
      table.SetDatabase(e.Database.get());
      table.SetTableName(name);
      table.Open();
      int32_t n = 0;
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
  if (argc == 4 && std::strcmp(argv[1], "--report") == 0) {
    try {
      return Report(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarvek-sample: %s\n", e.what());
      return 1;
    }
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: tarvek-sample DATA_FOLDER PHONE_DB [--wifi] [--today YYYY-MM-DD]\n");
    return 2;
  }
  const std::string folder = argv[1], phone = argv[2];
  bool wifi = false;
  TDateTime today = Date();
  for (int i = 3; i < argc; ++i) {
    int y, m, d;
    if (std::strcmp(argv[i], "--wifi") == 0) {
      wifi = true;
    } else if (std::strcmp(argv[i], "--today") == 0 && i + 1 < argc &&
               std::sscanf(argv[++i], "%d-%d-%d", &y, &m, &d) == 3) {
      today = EncodeDate(y, m, d);
    } else {
      std::fprintf(stderr, "tarvek-sample: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  try {
    nxAddServerStartupSteps();
    nxAddDatasetStartupSteps();
    nxEngineStartup();
    sample::TDesktopSample desk;
    desk.Today = today;
    sample::MakeDesktopFolder(folder, desk);
    nxEngineShutdown();
    sample::TSettingsSample settings;
    settings.WifiSync = wifi;
    settings.FirstDate = today - 365;
    settings.LookupDate = today - 90;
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
