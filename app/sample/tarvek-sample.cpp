// Makes a sample desktop data folder and phone database for the demo:
//   tarvek-sample DATA_FOLDER PHONE_DB [--wifi] [--today YYYY-MM-DD]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "DateTime.h"
#include "SampleLogbook.h"
#include "SysUtils.h"
#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbRegistration.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"

int main(int argc, char** argv) {
  using namespace nx;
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
