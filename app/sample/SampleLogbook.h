// A sample logbook: the desktop program's tables with every field the sync
// copies name, at the position it is read from, its settings file, and a
// phone database holding new rows entered on the phone. Rows follow from a
// seed, so a test or a benchmark can say what it expects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DateTime.h"
#include "nxdbBase.h"
#include "nxsrServerEngine.h"

namespace nx::sample {

// Names of the desktop tables, as the desktop program spells them.
inline constexpr const char* kFlightTable = "Logbook1";
inline constexpr const char* kAircraftTable = "Logbook2";
inline constexpr const char* kAircraftDetailTable = "Logbook3";
inline constexpr const char* kSimulatorTable = "Logbook4";
inline constexpr const char* kDutyHoursTable = "Logbook5";
inline constexpr const char* kStudentTable = "LOGBOOK6";
inline constexpr const char* kDutyPeriodTable = "Logbook9";
inline constexpr const char* kPendingTable = "PLogbook1";
inline constexpr const char* kAllDesktopTables[] = {
    kFlightTable,      kAircraftTable, kAircraftDetailTable, kSimulatorTable, kDutyHoursTable,
    kStudentTable,     kDutyPeriodTable, kPendingTable};

// Creates the desktop tables (empty) in the open database. Raises
// EnxDatabaseError when one exists already or cannot be made.
void CreateDesktopTables(TnxDatabase& database);

struct TDesktopSample {
  TDateTime Today = 0;
  uint32_t Seed = 1;
  int32_t Flights = 40;      // one every other day back from yesterday
  int32_t DutyDays = 30;     // back from yesterday
  int32_t SimRecords = 5;    // one a month back
  int32_t Aircraft = 6;
  int32_t Students = 4;
  // When above 0, the flights, duty days and simulator records are spread
  // evenly over this many days instead: the oldest of each on the span's
  // first day (Today - SpanDays), the newest before Today; several
  // flights or simulator records may share a day, duty days never do.
  int32_t SpanDays = 0;
  // Records per transaction.
  int32_t Batch = 500;
};

// A logbook of Years years as one pilot fills it: 1,500 flights, 350 duty
// days and 20 simulator records a year, spread over the span.
TDesktopSample YearsOfLogbook(TDateTime today, int32_t years);
// The first day of the desktop's records (the first flight's day).
TDateTime FirstDay(const TDesktopSample& sample);

// Fills the empty desktop tables of the open database. Raises Exception
// when the duty days do not fit the span.
void FillDesktop(TnxDatabase& database, const TDesktopSample& sample);

// An engine of its own with the folder open exclusively, for the
// generator and its report. The engine's start-up must have run.
struct TFolderEngine {
  explicit TFolderEngine(const std::string& folder);
  ~TFolderEngine();
  TnxComponentPtr<TnxServerEngine> Engine;
  TnxComponentPtr<TnxSession> Session;
  TnxComponentPtr<TnxDatabase> Database;
};

// Makes Folder (when missing) a desktop database folder holding the filled
// sample tables, through an engine of its own. The engine's start-up must
// have run.
void MakeDesktopFolder(const std::string& folder, const TDesktopSample& sample);

// The settings file "TrvekPro.ini" of the data folder.
struct TSettingsSample {
  bool WifiSync = false;
  bool MinutesFormat = true;
  int32_t DutyCategory = 0;
  std::string DateFormat = "dd/MM/yyyy";
  // Written with DateFormat; empty leaves the keys out.
  TDateTime FirstDate = 0;
  TDateTime LookupDate = 0;
  std::string UserName = "Sample Pilot";
};
void WriteSettings(const std::string& dataFolder, const TSettingsSample& settings);

// New rows of the phone ("FR", "DH", "SR" not READONLY), and rows it got
// from the desktop before (READONLY).
struct TPhoneSample {
  TDateTime Today = 0;
  uint32_t Seed = 2;
  int32_t NewFlights = 3;
  int32_t NewDutyDays = 2;  // today and the days after
  int32_t NewSimRecords = 1;
  int32_t ReadOnlyRows = 2;  // of each of the three tables
  bool MinutesFormat = true;
  std::string PreviousVersion = "1.07";
};

// The phone rows of a sample, as the phone app would store them.
struct TPhoneFlight {
  TDateTime Date;
  std::string From, Dep, To, Arr, Regist, Capt, Copilot, Remarks, DP1, Inst;
  int32_t Ils1 = 0, Dto = 0, Dldg = 0;
  bool ReadOnly = false;
};
std::vector<TPhoneFlight> PhoneFlights(const TPhoneSample& sample);

// Writes a new phone database file (replacing one there) with every
// phone table.
void WritePhoneDatabase(const std::string& path, const TPhoneSample& sample);

}  // namespace nx::sample
