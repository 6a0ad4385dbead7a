// A sync run on a real engine over a sample data folder: the desktop
// tables, the settings file and a phone database that a fake link fetches
// and returns. Today is fixed.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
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
#include "platform/TempFolder.h"

namespace nxtest {

class TSyncEngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    nx::nxAddServerStartupSteps();
    nx::nxAddDatasetStartupSteps();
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

// A stand-in SQL engine that answers each of the program's desktop queries
// with a cursor on a table of the folder holding the rows that query is
// meant to give (made by MakeAnswerTables).
class TAnswerStatement final : public nx::TnxServerStatement {
public:
  TAnswerStatement(nx::TnxAbstractDatabase* database, int32_t timeout, std::vector<std::string>& texts)
      : TnxServerStatement(database, timeout), Texts(texts) {}

protected:
  nx::TnxResult DoPrepare(uint8_t, std::u16string_view text, nx::TStream*) override {
    Text.clear();
    for (char16_t c : text) Text += static_cast<char>(c);
    return 0;
  }
  nx::TnxResult DoSetParams(nx::TnxSqlParamList&, nx::TStream*) override { return 0; }
  nx::TnxResult DoGetParams(nx::TnxSqlParamList&, nx::TStream*) override { return 0; }
  nx::TnxResult DoExecute(nx::TnxAbstractCursor*& cursor, uint8_t, nx::TStream* messages) override {
    Texts.push_back(Text);
    const std::string table = AnswerTable(Text);
    if (table.empty()) return 10241;
    const nx::TnxResult code =
        Database()->TableOpen(cursor, table, "", nx::nxomReadWrite, nx::nxsmShared, Timeout(), false);
    if (code != 0) return code;
    // As the SQL engine's statement replies: the cursor's handle and
    // dictionary, the stream left after them; live flag, index number,
    // rows read and no log lines follow.
    const int32_t handle = 1;
    messages->WriteBuffer(&handle, 4);
    cursor->GetDataDictionary()->SaveToStream(*messages);
    const int64_t readOnFrom = messages->Seek(0, nx::soFromCurrent);
    const uint8_t live = 0;
    messages->WriteBuffer(&live, 1);
    for (int32_t zero : {0, 0, 0}) messages->WriteBuffer(&zero, 4);
    messages->Seek(readOnFrom, nx::soFromBeginning);
    return 0;
  }

public:
  static std::string AnswerTable(const std::string& text) {
    if (text.find("LOGBOOK6") != std::string::npos) return "QSTU";
    if (text.find("DISTINCT \"regist\"") != std::string::npos) return "QAC";
    if (text.find("DISTINCT \"from\"") != std::string::npos) return "QAP";
    if (text.find("DISTINCT \"capt\"") != std::string::npos) return "QP1";
    if (text.find("DISTINCT \"copilot\"") != std::string::npos) return "QP2";
    if (text.find("DISTINCT \"type\"") != std::string::npos) return "QSD";
    return "";
  }

private:
  std::vector<std::string>& Texts;
  std::string Text;
};

class TAnswerSqlEngine final : public nx::TnxBaseSqlEngine {
public:
  const nx::TnxComponentExceptionClass& GetExceptionClass() const override {
    return nx::nxComponentExceptionClass<nx::EnxStateComponentException>();
  }
  void CloseStatementLog() override {}
  nx::TnxResult AllocStatement(nx::TnxAbstractStatement*& statement, nx::TnxAbstractDatabase* database,
                               int32_t timeout) override {
    statement = nx::nxCreateServerObject<TAnswerStatement>(database, timeout, Texts);
    return 0;
  }
  std::vector<std::string> Texts;
};

// Tables holding what the desktop queries give for LookupDate, computed
// here from the desktop tables: distinct values in order, one empty text
// when none qualifies (the scripts that go through ##Temp).
inline void MakeAnswerTables(nx::TnxDatabase& db, nx::TDateTime lookupDate) {
  using namespace nx;
  const auto make = [&](const char* name, std::vector<std::pair<const char*, int32_t>> fields,
                        const std::vector<std::vector<std::string>>& rows) {
    bool exists = false;
    db.EngineDatabase()->TableExists(name, "", exists, false);
    if (exists) db.EngineDatabase()->TableDelete(name, "");
    auto d = TnxServerDataDict::Create();
    for (const auto& [field, size] : fields) d->FieldsDescriptor().AddField(field, "", nxtNullString, size, 0, false);
    d->CheckValid(true);
    ASSERT_EQ(db.EngineDatabase()->TableCreate(false, name, "", *d, 0, false), 0) << name;
    TnxTable t;
    t.SetDatabase(&db);
    t.SetTableName(name);
    t.Open();
    for (const auto& row : rows) {
      t.Append();
      for (size_t i = 0; i < row.size(); ++i) t.Fields(static_cast<int32_t>(i)).SetAsString(row[i]);
      t.Post();
    }
  };
  std::map<std::string, std::set<std::string>> distinct;
  std::set<std::string> students;
  {
    TnxTable t;
    t.SetDatabase(&db);
    t.SetTableName("Logbook1");
    t.Open();
    for (t.First(); !t.Eof(); t.Next()) {
      if (t.FieldByName("Date").AsDateTime() < lookupDate || t.FieldByName("From").AsString().empty()) continue;
      for (const char* f : {"REGIST", "From", "Capt", "Copilot"}) distinct[f].insert(t.FieldByName(f).AsString());
    }
    for (t.First(); !t.Eof(); t.Next())
      if (t.FieldByName("Date").AsDateTime() >= lookupDate) students.insert(t.FieldByName("STU").AsString());
  }
  const auto rows = [](const std::set<std::string>& values, bool oneEmpty) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& v : values) out.push_back({v});
    if (out.empty() && oneEmpty) out.push_back({""});
    return out;
  };
  make("QAC", {{"regist", 7}}, rows(distinct["REGIST"], false));
  make("QAP", {{"from", 15}}, rows(distinct["From"], true));
  make("QP1", {{"capt", 15}}, rows(distinct["Capt"], true));
  make("QP2", {{"copilot", 15}}, rows(distinct["Copilot"], true));
  std::vector<std::vector<std::string>> stu;
  {
    TnxTable t;
    t.SetDatabase(&db);
    t.SetTableName("LOGBOOK6");
    t.Open();
    std::map<std::string, std::vector<std::string>> byCode;
    for (t.First(); !t.Eof(); t.Next())
      if (students.count(t.FieldByName("STU").AsString()))
        byCode[t.FieldByName("STU").AsString()] = {t.FieldByName("STU").AsString(),
                                                   t.FieldByName("Last_Name").AsString(),
                                                   t.FieldByName("First_Name").AsString()};
    for (auto& [code, row] : byCode) stu.push_back(row);
  }
  make("QSTU", {{"stu", 3}, {"Last_Name", 20}, {"First_Name", 20}}, stu);
  std::set<std::string> types;
  {
    TnxTable t;
    t.SetDatabase(&db);
    t.SetTableName("Logbook2");
    t.Open();
    for (t.First(); !t.Eof(); t.Next())
      if (t.FieldByName("CAT").AsString() == "SIM") types.insert(t.FieldByName("Type").AsString());
  }
  make("QSD", {{"type", 10}}, rows(types, true));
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
    if (WithSql) MakeAnswerTables(*Dm->nxDatabase1, Settings.LookupDate);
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

  // Queries answered by the stand-in SQL engine; without it they fail as
  // the program's do until it has one.
  bool WithSql = false;
  // Without it the phone comes over adb or the companion library.
  bool UseLink = true;
  nx::TnxComponentPtr<TAnswerSqlEngine> Sql = nx::nxCreateComponent<TAnswerSqlEngine>();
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
