// The data module: the embedded engine's components, the data folder of the
// desktop logbook program, the exclusive open of its database and the Wi-Fi
// switch of its settings file. The main form is made only when all of that
// succeeded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Dialogs.h"
#include "nxdbBase.h"
#include "nxdbTable.h"
#include "nxsrServerEngine.h"

namespace nx {

inline constexpr const char* kSettingsFileName = "TrvekPro.ini";
inline constexpr const char* kProfessionalExe = "trvekpro.exe";
inline constexpr const char* kSupportAddress = "support@tarvek.example";

inline constexpr const char* kStartupRefusal =
    "Please close Tarvek Pro and re-start the Android Brevane. Android device synchronisation "
    "can only be carried out when Tarvek Pro is not running.";
inline constexpr const char* kNoDesktopDatabase =
    "There is no Tarvek Pro database in the folder %s. Please check that Tarvek Pro is "
    "installed and has been run once, then re-start the Android Brevane.";

inline constexpr const char* kFolderNotWritable =
    "The data folder %s cannot be written (%s). Please give your user the right to write "
    "there, then re-start the Android Brevane.";
inline constexpr const char* kDesktopDatabaseUnusable =
    "The Tarvek Pro database in the folder %s cannot be opened: %s. Please check the folder, "
    "then re-start the Android Brevane.";

// Where the program runs and what it was given.
struct TStartupOptions {
  // The running executable; its folder is the program folder.
  std::string ProgramFile;
  // --data-dir, else empty: the data folder is worked out.
  std::string DataDir;
  // $XDG_DATA_HOME and $HOME.
  std::string XdgDataHome;
  std::string Home;
  // The block cache in MB; below 1 the engine's own sizing.
  int32_t MaxRAM = -1;
  // The SQL engine component the server engine hands its statements to;
  // it outlives the data module. Without one a query reports that an SQL
  // engine is required.
  TnxBaseSqlEngine* SqlEngine = nullptr;
};

// Brings every storage engine into the program: adds the engine's start-up
// steps and runs them, unless the engine runs already; undone on the way
// out only by the one that started it.
class TnxseAllEngines {
public:
  TnxseAllEngines();
  ~TnxseAllEngines();
  TnxseAllEngines(const TnxseAllEngines&) = delete;
  TnxseAllEngines& operator=(const TnxseAllEngines&) = delete;

private:
  bool Started = false;
};

class TFormDM {
public:
  // Loads the module: makes the components and activates those active at
  // run time (the session, and with it the server engine).
  TFormDM(IDialogs& dialogs, TStartupOptions options);
  ~TFormDM();
  TFormDM(const TFormDM&) = delete;
  TFormDM& operator=(const TFormDM&) = delete;

  // The creation handler: data folder, exclusive open, Wi-Fi switch.
  void DataModuleCreate();

  // The user's local application-data folder. Raises Exception with the
  // program's message when it cannot be told.
  std::string GetFolder();
  // The path with every component as the file system spells it (symbolic
  // links resolved); a component that does not exist stays as given.
  static std::string GetLongPathName(const std::string& fileName);

  // Process-wide values of the run.
  bool StartupAborted = false;
  bool ProfessionalEdition = false;
  // Without a trailing "/".
  std::string DataFolder;
  // With a trailing "/".
  std::string ProgramFolder;
  bool WifiSync = false;

  TnxseAllEngines nxseAllEngines1;
  TnxComponentPtr<TnxServerEngine> nxServerEngine1;
  // The SQL engine component (from the start-up options).
  TnxBaseSqlEngine* nxSqlEngine1 = nullptr;
  TnxComponentPtr<TnxSession> nxSession1;
  TnxComponentPtr<TnxDatabase> nxDatabase1;
  std::unique_ptr<TnxTable> nxTable20;

private:
  // True when the folder holds at least one table file.
  bool HasDesktopDatabase() const;

  IDialogs& Dialogs;
  TStartupOptions Options;
};

}  // namespace nx
