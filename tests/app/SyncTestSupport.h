// A sync run on a real engine over a sample data folder: the desktop
// tables, the settings file and a phone database that a fake link fetches
// and returns. Today is fixed.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AndroidBrevane.h"
#include "Android_DM.h"
#include "DateTime.h"
#include "Dialogs.h"
#include "SampleLogbook.h"
#include "nxEngineStartup.h"
#include "nxdbRegistration.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"
#include "nxsqlEngine.h"
#include "nxsqlRegistration.h"
#include "platform/TempFolder.h"

namespace nxtest {

class TSyncEngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    nx::nxAddServerStartupSteps();
    nx::nxAddDatasetStartupSteps();
    nx::nxAddSqlStartupSteps();
    nx::nxEngineStartup();
  }
  void TearDown() override { nx::nxEngineShutdown(); }
};

// The phone: its file lies outside the data folder; a fetch copies it in,
// a return copies the data folder's file back.
class TFakePhoneLink final : public nx::IPhoneLink {
public:
  TFakePhoneLink(std::string phoneFile, std::string dataFolder)
      : PhoneFile(std::move(phoneFile)), DataFolder(std::move(dataFolder)) {}
  bool IsWifi() const override { return false; }
  bool Fetch() override {
    ++Fetches;
    std::filesystem::copy_file(PhoneFile, DataFolder + "/tarvekpro.db",
                               std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  bool Return() override {
    ++Returns;
    if (FailReturn) return false;
    std::filesystem::copy_file(DataFolder + "/tarvekpro.db", PhoneFile,
                               std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  void Finish() override { ++Finishes; }
  bool StopRequested() override { return Stop && Stop(); }

  std::string PhoneFile, DataFolder;
  bool FailReturn = false;
  std::function<bool()> Stop;
  int Fetches = 0, Returns = 0, Finishes = 0;
};

// Rows of an SQLite query, each row's columns as text joined by "|"
// (NULL as "~").
inline std::vector<std::string> SqliteRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << path;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "~";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

inline void SqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg << " in " << sql;
}

// A desktop table's records, each as "Field=value|..." of the named fields
// (all fields when none are named), in the order of Index.
inline std::vector<std::string> DesktopRows(nx::TnxDatabase& db, const std::string& table,
                                            const std::vector<std::string>& fields = {},
                                            const std::string& index = "") {
  nx::TnxTable t;
  t.SetDatabase(&db);
  t.SetTableName(table);
  t.SetIndexName(index);
  t.Open();
  std::vector<std::string> rows;
  for (t.First(); !t.Eof(); t.Next()) {
    std::string row;
    if (fields.empty()) {
      for (int32_t i = 0; i < t.FieldCount(); ++i)
        row += (i ? "|" : "") + t.Fields(i).FieldName() + "=" + t.Fields(i).AsString();
    } else {
      for (size_t i = 0; i < fields.size(); ++i)
        row += (i ? "|" : "") + fields[i] + "=" + t.FieldByName(fields[i]).AsString();
    }
    rows.push_back(row);
  }
  return rows;
}

// Today of the tests: Tuesday 3 March 2026.
inline nx::TDateTime TestToday() { return nx::EncodeDate(2026, 3, 3); }
// A phone date (Julian day) of a date.
inline std::string JulianDay(nx::TDateTime date) {
  return std::to_string(static_cast<int64_t>(date) + 2415018) + ".5";
}

class TSyncWorld {
public:
  TSyncWorld() {
    Desk.Today = Phone.Today = Today;
    Settings.FirstDate = Today - 365;
    Settings.LookupDate = Today - 90;
  }
  // Makes the folder, the settings file and the phone file.
  void Make() {
    nx::sample::MakeDesktopFolder(DataFolder, Desk);
    nx::sample::WriteSettings(DataFolder, Settings);
    nx::sample::WritePhoneDatabase(PhoneFile, Phone);
  }
  // The data module and the form over the folder (the database open).
  void Start() {
    Form.reset();
    Dm.reset();
    nx::TStartupOptions options;
    options.ProgramFile = Dir / "bin/tarvek-sync";
    options.DataDir = DataFolder;
    options.MaxRAM = 16;
    if (WithSql) options.SqlEngine = Sql.get();
    Dm = std::make_unique<nx::TFormDM>(Dialogs, options);
    Dm->DataModuleCreate();
    ASSERT_FALSE(Dm->StartupAborted) << Out.str();
    Form = std::make_unique<nx::TFormMain>(nx::TMainContext{
        *Dm, Dialogs, Clock, Runner, [this] { return Today; }, &Out,
        [this] { return Interrupt && Interrupt(); }, UseLink ? &Link : nullptr});
  }
  void RunSync() {
    Start();
    Form->FormCreate();
  }
  // Stops before the stages: the phone file fetched and open, the settings
  // read and the settings row rebuilt, as FormCreate leaves them.
  void StartStages() {
    Start();
    nx::TMemIniFile ini(DataFolder + "/TrvekPro.ini");
    Form->Prepare(ini);
    ASSERT_TRUE(Link.Fetch());
    Form->DISQLite3Database1.SetDatabaseName(DataFolder + "/TarvekPro.db");
    Form->DISQLite3Database1.Connect();
    Form->ReadSettings(ini);
    Form->RebuildSettingsRow();
  }
  // Closes the form and the module, so the folder can be opened again.
  void Stop() {
    Form.reset();
    Dm.reset();
  }
  std::vector<std::string> Desktop(const std::string& table, const std::vector<std::string>& fields = {},
                                   const std::string& index = "") {
    return DesktopRows(*Dm->nxDatabase1, table, fields, index);
  }
  // The data folder's copy of the phone file (as the run left it).
  std::vector<std::string> Local(const std::string& sql) {
    return SqliteRows(DataFolder + "/tarvekpro.db", sql);
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& m : Dialogs.Messages()) out.push_back(m.Content);
    return out;
  }

  // The desktop queries run on the SQL engine; without it each fails, as
  // a query the engine refuses does, and the run ends there (taking out
  // what it copied: the phone keeps it).
  bool WithSql = true;
  // Without it the phone comes over adb or the companion library.
  bool UseLink = true;
  nx::TnxComponentPtr<nx::TnxSqlEngine> Sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  TTempFolder Dir{"tarvek-sync"};
  std::string DataFolder = Dir / "Tarvek Pro";
  std::string PhoneFile = Dir / "phone.db";
  nx::TDateTime Today = TestToday();
  nx::sample::TDesktopSample Desk;
  nx::sample::TSettingsSample Settings;
  nx::sample::TPhoneSample Phone;
  nx::TRecordingDialogs Dialogs;
  nx::TManualClock Clock;
  nx::TPosixProcessRunner Runner;
  std::ostringstream Out;
  std::function<bool()> Interrupt;
  TFakePhoneLink Link{PhoneFile, DataFolder};
  std::unique_ptr<nx::TFormDM> Dm;
  std::unique_ptr<nx::TFormMain> Form;
};

}  // namespace nxtest
