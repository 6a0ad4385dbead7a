// One synchronisation without transfer over a 20-year desktop logbook
// (30,000 flights, 7,000 duty days, 400 simulator records, the lookup date
// at the first flight), the phone bringing 30 flights, 30 duty days and 5
// simulator records: the program's whole run on our engine, against the
// same copies and queries on the desktop tables held in SQLite (same
// indexes, DELETE journal, synchronous=FULL, a transaction per record).
//
// Both sides read and write the phone's file through the same SQLite
// classes, make the same backup and unfinished-run marker, and count the
// same items: every record written to the desktop and every row written
// to a phone table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AndroidBrevane.h"
#include "Android_DM.h"
#include "DISQLite3.h"
#include "DateTime.h"
#include "Dialogs.h"
#include "IniFiles.h"
#include "NumberFormat.h"
#include "PhoneTables.h"
#include "SampleLogbook.h"
#include "StorageBenchSupport.h"
#include "SysUtils.h"
#include "UsbTransfer.h"
#include "ValueFormat.h"
#include "nxEngineStartup.h"
#include "nxdbRegistration.h"
#include "nxdbTable.h"
#include "nxsqlEngine.h"
#include "nxsqlRegistration.h"
#include "nxsrServerRegistration.h"

namespace {

namespace fs = std::filesystem;
using namespace nx;

// Changing the number of years changes the desktop side only; the phone's 30 flights, 30 duty days
// and 5 simulator records are set in TSyncBenchWorld.
constexpr int32_t kSyncBenchYears = 20;
constexpr int32_t kSyncCacheMB = 64;

// The engine's start-up for the whole process; the world goes first.
struct TSyncBenchEngine {
  // The three groups of steps are added first because nxEngineStartup comes after them and has to
  // find them registered.
  TSyncBenchEngine() {
    nxAddServerStartupSteps();
    nxAddDatasetStartupSteps();
    nxAddSqlStartupSteps();
    nxEngineStartup();
  }
  ~TSyncBenchEngine() { nxEngineShutdown(); }
};

// The indexes of the sample's desktop tables, for SQLite's copy.
const std::pair<const char*, const char*> kSyncIndexes[] = {
    {sample::kFlightTable, "Date"},      {sample::kAircraftTable, "Regist"},
    {sample::kAircraftDetailTable, "Regist"}, {sample::kSimulatorTable, "Date"},
    {sample::kDutyHoursTable, "Date"},   {sample::kStudentTable, "STU"},
    {sample::kDutyPeriodTable, "F_Crew"}};

// For statements without parameters or result rows. SQLite allocates the message, so it is copied
// into a string before sqlite3_free, and the SQL is appended to show which statement failed.
void SqliteRun(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(message + " in " + sql);
  }
}

// The index counts from 1, as SQLite's parameters do. A kind that is not null, integer or float is
// bound as text, and SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary.
void BindValue(sqlite3_stmt* st, int index, const TExportValue& v) {
  switch (v.Kind) {
    case TExportValue::TKind::Null: sqlite3_bind_null(st, index); break;
    case TExportValue::TKind::Integer: sqlite3_bind_int64(st, index, v.Int); break;
    case TExportValue::TKind::Float: sqlite3_bind_double(st, index, v.Float); break;
    default:
      sqlite3_bind_text(st, index, v.Bytes.data(), static_cast<int>(v.Bytes.size()), SQLITE_TRANSIENT);
  }
}

TExportValue IntValue(int64_t n) {
  TExportValue v;
  v.Kind = TExportValue::TKind::Integer;
  v.Int = n;
  return v;
}
TExportValue RealValue(double d) {
  TExportValue v;
  v.Kind = TExportValue::TKind::Float;
  v.Float = d;
  return v;
}
// An empty string stays a text value and does not become null. TakeKnown treats the two as equal,
// but a table written through BindValue keeps them apart.
TExportValue TextValue(std::string s) {
  TExportValue v;
  v.Kind = TExportValue::TKind::Text;
  v.Bytes = std::move(s);
  return v;
}

// The pristine world each run starts from a copy of: the desktop folder
// of our engine, the same tables in an SQLite file, the phone's file.
struct TSyncBenchWorld {
  // The order matters: the desktop folder has to be complete before CopyToSqlite reads its tables,
  // so that both sides start from the same records.
  TSyncBenchWorld() {
    const sample::TDesktopSample desk = sample::YearsOfLogbook(Today, kSyncBenchYears);
    sample::MakeDesktopFolder(Desk, desk);
    sample::TSettingsSample settings;
    // With the lookup date on the first day, the queries that ask for dates from the lookup date
    // onwards range over the whole logbook and not just its recent part.
    settings.FirstDate = settings.LookupDate = sample::FirstDay(desk);
    sample::WriteSettings(Desk, settings);
    sample::TPhoneSample phone;
    phone.Today = Today;
    phone.NewFlights = 30;
    phone.NewDutyDays = 30;
    phone.NewSimRecords = 5;
    sample::WritePhoneDatabase(Phone, phone);
    CopyToSqlite();
  }

  // Each desktop table, its records and its index, into SQLite; dates as
  // day numbers.
  void CopyToSqlite() {
    // All tables are filled inside one transaction, so the copy does not pay for a commit per row.
    // That cost belongs in the measured run, where WriteRecord takes a transaction for each
    // record.
    sqlite3* db = nullptr;
    sqlite3_open(SqliteDesk.c_str(), &db);
    SqliteRun(db, "PRAGMA journal_mode=DELETE");
    SqliteRun(db, "BEGIN");
    sample::TFolderEngine e(Desk);
    for (const char* name : sample::kAllDesktopTables) {
      TnxTable t;
      t.SetDatabase(e.Database.get());
      t.SetTableName(name);
      t.Open();
      // Both statements grow with the fields and get their closing bracket later. Three fields
      // give VALUES(?,?,? here, and the bracket is added when the statement is prepared.
      std::string create = Format("CREATE TABLE \"%s\"(", name), insert = Format("INSERT INTO \"%s\" VALUES(", name);
      for (int32_t i = 0; i < t.FieldCount(); ++i) {
        // What is neither string nor float is declared INTEGER, which covers booleans and dates as
        // well as the integer types.
        const TFieldType type = t.Fields(i).DataType();
        create += Format("%s\"%s\" %s", i ? "," : "", t.Fields(i).FieldName(),
                         type == ftString ? "TEXT" : type == ftFloat ? "REAL" : "INTEGER");
        insert += i ? ",?" : "?";
      }
      SqliteRun(db, create + ")");
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &st, nullptr);
      for (t.First(); !t.Eof(); t.Next()) {
        for (int32_t i = 0; i < t.FieldCount(); ++i) {
          TField& f = t.Fields(i);
          // A null field leaves v as constructed, and it goes into the SQLite table as NULL.
          TExportValue v;
          if (!f.IsNull()) {
            switch (f.DataType()) {
              case ftString: v = TextValue(f.AsString()); break;
              case ftFloat: v = RealValue(f.AsFloat()); break;
              case ftBoolean: v = IntValue(f.AsBoolean()); break;
              // The cast drops any time of day. The sync's queries bind whole day numbers against
              // these columns, so a fraction left here would break the equality tests on Date.
              case ftDate: v = IntValue(static_cast<int64_t>(f.AsDateTime())); break;
              default: v = IntValue(f.AsInteger()); break;
            }
          }
          BindValue(st, i + 1, v);
        }
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        // The statement must be reset before it can be bound again. Old bindings need no clearing,
        // since the next row binds every parameter.
        sqlite3_reset(st);
      }
      // Each table has its own statement, and sqlite3_close refuses to close a connection that
      // still has unfinalized ones.
      sqlite3_finalize(st);
    }
    // Creating the indexes after the rows lets SQLite build each one in a single pass instead of
    // updating it with every insert.
    for (const auto& [table, column] : kSyncIndexes)
      SqliteRun(db, Format("CREATE INDEX \"%s_%s\" ON \"%s\"(\"%s\")", table, column, table, column));
    SqliteRun(db, "COMMIT");
    sqlite3_close(db);
  }

  // A fresh copy of the world for one run: the data folder holds the
  // phone's file as a fetch leaves it. Answers the data folder.
  std::string FreshRun(const std::string& name, bool sqliteDesk) const {
    // The name is reused from one iteration to the next, so what the last run left is removed
    // first. For the name nx the data folder is nx/Tarvek Pro below the bench folder.
    const std::string run = Folder.Path + "/" + name, data = run + "/Tarvek Pro";
    fs::remove_all(run);
    fs::create_directories(data);
    // SQLite's side needs just its database and the settings file. The engine's side gets the
    // whole desktop folder, whose contents are merged into the data folder created above.
    if (sqliteDesk) {
      fs::copy_file(SqliteDesk, data + "/desk.sqlite");
      fs::copy_file(Desk + "/" + kSettingsFileName, data + "/" + kSettingsFileName);
    } else {
      fs::copy(Desk, data, fs::copy_options::recursive);
    }
    fs::copy_file(Phone, PhoneDatabasePath(data));
    return data;
  }

  // Read once, so the sample data and all runs share one date even when the benchmark runs past
  // midnight.
  TDateTime Today = Date();
  // Folder has to be declared before the three paths, because their initializers read Folder.Path
  // and members are initialized in order of declaration.
  nxbench::TBenchFolder Folder{fs::current_path()};
  std::string Desk = Folder.Path + "/Tarvek Pro";
  std::string Phone = Folder.Path + "/phone.db";
  std::string SqliteDesk = Folder.Path + "/desk.sqlite";
};

// Both statics are built on the first call, the engine first because the world's constructor opens
// tables. They are destroyed in reverse, so the engine shuts down last. Later calls return the
// same world.
TSyncBenchWorld& SyncWorld() {
  static TSyncBenchEngine engine;
  static TSyncBenchWorld world;
  return world;
}

// The phone's file lies in the data folder already and stays there.
class TLocalPhoneLink final : public IPhoneLink {
public:
  bool IsWifi() const override { return false; }
  bool Fetch() override { return true; }
  bool Return() override { return true; }
  void Finish() override {}
};

// Times Run (answering the records moved) on a fresh copy of the world in
// each iteration; the copy is not timed.
template <class FRun>
void TimeSyncRuns(benchmark::State& state, bool sqliteDesk, FRun run) {
  // Fetched before the loop, so building the 20-year world on the first call falls outside the
  // timing.
  TSyncBenchWorld& w = SyncWorld();
  int64_t items = 0, moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string data = w.FreshRun(sqliteDesk ? "sqlite" : "nx", sqliteDesk);
    state.ResumeTiming();
    // A run that throws marks the benchmark as failed and ends the loop. Its records are not added
    // to items, and moved keeps the value of the last run that succeeded.
    try {
      moved = run(data, w.Today);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    items += moved;
  }
  // The total over all iterations gives the rate in items per second, while the counter shows one
  // run's count. The two benchmarks should show the same counter, or they did not do the same
  // work.
  state.SetItemsProcessed(items);
  state.counters["moved"] = static_cast<double>(moved);
}

// The program's run from its start-up on: the data module opens the
// folder, the form makes every copy.
int64_t NxSyncRun(const std::string& data, TDateTime today) {
  // Declared first so that it is destroyed last: the options carry a bare pointer to it into the
  // data module, and the form in turn refers to the data module.
  TnxComponentPtr<TnxSqlEngine> sql = nxCreateComponent<TnxSqlEngine>();
  TRecordingDialogs dialogs;
  TSteadyClock clock;
  TPosixProcessRunner runner;
  TLocalPhoneLink link;
  TStartupOptions options;
  // The data folder's parent is the run folder, so this gives a path such as nx/bin/tarvek-sync.
  // FreshRun creates no file there.
  options.ProgramFile = fs::path(data).parent_path() / "bin/tarvek-sync";
  options.DataDir = data;
  options.MaxRAM = kSyncCacheMB;
  options.SqlEngine = sql.get();
  TFormDM dm(dialogs, options);
  dm.DataModuleCreate();
  // Checked before the form is built, so a failed start is reported as such and not as an
  // incomplete run.
  if (dm.StartupAborted) throw std::runtime_error("the desktop folder did not open");
  // The lambda hands the program the world's date instead of the system's, which keeps its date
  // windows in line with the sample records.
  TFormMain form(TMainContext{dm, dialogs, clock, runner, [today] { return today; }, nullptr, nullptr, &link});
  form.FormCreate();
  if (form.End() != TSyncEnd::Completed) throw std::runtime_error("the run did not complete");
  int64_t moved = 0;
  // The form's list is filtered by its text: an entry counts if it contains " copied to " or
  // begins with "rows written". Rewording those texts in the program would silently lower the
  // count here.
  for (const TFormMain::TMoved& m : form.Moved)
    if (m.What.find(" copied to ") != std::string::npos || m.What.rfind("rows written", 0) == 0)
      moved += m.Count;
  return moved;
}

void BM_QuerySync30k_nx(benchmark::State& state) { TimeSyncRuns(state, false, NxSyncRun); }

// ------------------------------------------------------------ SQLite's side

// Rows for the phone-table export.
class TRowsSource final : public TExportSource {
public:
  // Takes the columns from the phone table's own definition, so Set can address them by name. The
  // other constructor is for query results whose columns the caller lists.
  explicit TRowsSource(std::string_view table) {
    for (const TPhoneColumn& c : PhoneTableColumns(table))
      Fields.push_back({std::string(c.Name), c.DataType, c.Size, false});
  }
  explicit TRowsSource(std::vector<TExportField> fields) : Fields(std::move(fields)) {}
  void BeginExport() override {}
  void EndExport() override {}
  std::vector<TExportField> ExportFields() override { return Fields; }
  void First() override { At = 0; }
  // True at once for a source without rows. FieldValue checks no bounds, so it may be called only
  // while this is false and with an index below the number of fields.
  bool Eof() override { return At >= Rows.size(); }
  void Next() override { ++At; }
  TExportValue FieldValue(int index) override { return Rows[At][static_cast<size_t>(index)]; }

  // A new row, all null; Set fills it by column name.
  void Append() { Rows.emplace_back(Fields.size()); }
  // Writes to the newest row, so Append must have been called before. Names are compared with
  // SameFieldName, and an unknown column throws, so a misspelt one cannot pass as a null.
  void Set(std::string_view column, TExportValue v) {
    for (size_t i = 0; i < Fields.size(); ++i)
      if (SameFieldName(Fields[i].FieldName, column)) {
        Rows.back()[i] = std::move(v);
        return;
      }
    throw std::runtime_error("no phone column " + std::string(column));
  }

  // A row's values stand in the order of Fields: value i of each row belongs to field i.
  std::vector<TExportField> Fields;
  std::vector<std::vector<TExportValue>> Rows;
  size_t At = 0;
};

// The run's copies with the desktop tables in SQLite, step for step as
// the program makes them.
class TSqliteSync {
public:
  TSqliteSync(std::string data, TDateTime today) : Data(std::move(data)), Today(today) {
    if (sqlite3_open((Data + "/desk.sqlite").c_str(), &Desk) != SQLITE_OK)
      throw std::runtime_error("no desktop database");
    SqliteRun(Desk, "PRAGMA journal_mode=DELETE");
    SqliteRun(Desk, "PRAGMA synchronous=FULL");
    // The file lock is kept between transactions instead of being taken again for each record.
    // That works because the run uses one connection to this file.
    SqliteRun(Desk, "PRAGMA locking_mode=EXCLUSIVE");
    // A negative cache size is in KiB: 64 * 1024 gives -65536, which is 64 MiB and equals the
    // engine's MaxRAM.
    SqliteRun(Desk, "PRAGMA cache_size=-" + std::to_string(kSyncCacheMB * 1024));
  }
  // Also runs after a throw from Run, when the query may still be open, so it is closed before its
  // database. The cached statements go before sqlite3_close, and finalizing a null one does
  // nothing.
  ~TSqliteSync() {
    Q.Close();
    Phone.Close();
    for (auto& [sql, st] : Statements) sqlite3_finalize(st);
    sqlite3_close(Desk);
  }

  // Meant to be called once per object, on a fresh copy. The marker is made before the first
  // change and removed after the phone's file is disconnected, so a run that throws in between
  // leaves it behind.
  int64_t Run() {
    TMemIniFile ini(Data + "/" + kSettingsFileName);
    Minutes = ini.ReadBool("settings", "mins", false);
    // Duty category 0's limits.
    std::string limits = ini.ReadString("settings", "ukfxw", "0");
    // The first word is dropped and the next four are taken from the longest period to the
    // shortest: "0 a b c d" gives FH28 a, DH28 b, DH14 c and DH7 d.
    CutFirstWord(limits);
    for (std::string* x : {&FH28, &DH28, &DH14, &DH7}) *x = CutFirstWord(limits);
    // The date is read in the format that the settings name, with the default short format in its
    // place when they name none.
    Lookup = tmpStrToDate(ini.ReadString("settings", "DateFormat", FS.ShortDateFormat),
                          ini.ReadString("settings", "lookupdate", ""), FS);
    Phone.SetDatabaseName(Data + "/TarvekPro.db");
    Phone.Connect();
    Marker(true);
    FlightsToDesktop();
    SettingsRow();
    Registrations();
    for (const char* column : {"from", "capt", "copilot"}) DistinctColumn(column);
    // The phone's flights are pending now, so the recent desktop flights
    // stay off the phone, as in the program.
    if (!Pending) throw std::runtime_error("no flights pending");
    DutyHours();
    DutyPeriods();
    Students();
    Simulator();
    SimulatorDevices();
    Q.Close();
    Phone.Disconnect();
    Marker(false);
    return Moved;
  }

private:
  // Prepares each SQL text once and returns it reset and unbound after that. Two loops must not
  // share the same text at the same time, because the second call would restart the first one's
  // rows.
  sqlite3_stmt* Statement(const std::string& sql) {
    sqlite3_stmt*& st = Statements[sql];
    if (!st && sqlite3_prepare_v2(Desk, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(Desk)) + " in " + sql);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return st;
  }
  // True means a row is ready to read, false that the statement has finished. Any other result
  // throws, so callers need no check of their own.
  bool Step(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(Desk));
    return rc == SQLITE_ROW;
  }
  // Copies the text, since SQLite's pointer is valid only until the statement moves on or is
  // reset. NULL becomes the empty string.
  std::string ColumnText(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  // One record in a transaction of its own, in place of ReplaceRowid's
  // record when that is not 0.
  void WriteRecord(const char* table, const std::vector<std::pair<const char*, TExportValue>>& values,
                   int64_t replaceRowid = 0) {
    // Names and marks grow side by side. The values Date and Day give "Date","Day" and ?,? so
    // parameter i + 1 belongs to value i.
    std::string names, marks;
    for (const auto& [name, v] : values) {
      names += (names.empty() ? "\"" : ",\"") + std::string(name) + "\"";
      marks += marks.empty() ? "?" : ",?";
    }
    SqliteRun(Desk, "BEGIN");
    // The delete and the insert share a transaction, so a failure between them cannot lose the old
    // record. A replacement counts as one record moved, not two.
    if (replaceRowid) {
      sqlite3_stmt* del = Statement(Format("DELETE FROM \"%s\" WHERE rowid=?", table));
      sqlite3_bind_int64(del, 1, replaceRowid);
      Step(del);
    }
    sqlite3_stmt* st = Statement(Format("INSERT INTO \"%s\"(%s) VALUES(%s)", table, names, marks));
    for (size_t i = 0; i < values.size(); ++i) BindValue(st, static_cast<int>(i) + 1, values[i].second);
    Step(st);
    SqliteRun(Desk, "COMMIT");
    ++Moved;
  }
  // Rows are counted after the import returns, so one that throws adds nothing.
  void Export(TRowsSource& rows, std::string_view table) {
    Importer.Import(rows, table);
    Moved += static_cast<int64_t>(rows.Rows.size());
  }
  void Marker(bool make) {
    const std::string path = Data + "/" + kUnfinishedMarkerName;
    if (make) {
      // The stream is a temporary that closes at the end of this statement, so the text has been
      // handed to the system before SyncPath opens the file and syncs it.
      std::ofstream(path, std::ios::trunc) << "A synchronisation started here has not ended yet.\n";
      SyncPath(path, false);
    } else {
      fs::remove(path);
    }
    // Creating or removing a file changes its folder, so the folder is synced in both cases to
    // make that change durable.
    SyncPath(Data, true);
  }
  // A descriptor opened for reading is enough for fsync. A path that cannot be opened is passed
  // over without an error.
  static void SyncPath(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  std::string Text(const char* column) { return Q.FieldByName(column).AsString(); }
  std::string TextAt(int position) { return Q.Fields(position).AsString(); }
  TExportValue Num(const char* column) { return IntValue(StrToNum(Text(column))); }
  // For columns that keep numbers as text: an empty phone value is stored as "0".
  TExportValue Or0(const std::string& text) { return TextValue(text.empty() ? "0" : text); }
  bool ReadOnlyRow() { return Q.FieldByName("READONLY").AsInteger() != 0; }
  // Looks at the whole current row. A field holding "0" counts as filled, so a row of zeros is not
  // empty.
  bool AllEmpty() {
    for (int i = 0; i < Q.FieldCount(); ++i)
      if (!Q.Fields(i).IsNull() && !Q.Fields(i).AsString().empty()) return false;
    return true;
  }
  // Looks at the rows that the later WHERE DATE>0 will pass over and throws if one of them has
  // content and is not read-only. IS NULL is tested separately because NOT (NULL>0) is itself
  // NULL. It uses Q, so it must run before the main query is opened.
  void CheckRowsLeftOut(const char* table) {
    Q.Open(Format("Select * FROM %s WHERE DATE IS NULL OR NOT (DATE>0)", table));
    for (; !Q.Eof(); Q.Next())
      if (!ReadOnlyRow() && !AllEmpty()) throw std::runtime_error("a phone row without a date");
    Q.Close();
  }
  // Changes a to z and leaves every other byte alone, so multi-byte characters survive and the
  // locale has no influence.
  static std::string AsciiUpper(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }
  // The desktop side stores whole day numbers. PhoneDay converts to the phone's form, a Julian day
  // held as a real number.
  TExportValue Day(TDateTime d) { return IntValue(static_cast<int64_t>(std::floor(d))); }
  TExportValue PhoneDay(TDateTime d) { return RealValue(DateTimeToJulianDay(d)); }
  std::string Mins(int32_t m) { return MinsToPPCFormat(m, Minutes, FS); }
  // The settings decide how the phone's durations are read: as hours and minutes, or as decimal
  // hours with the remainder of a minute cut off.
  int32_t PhoneMins(const std::string& text) {
    return Minutes ? HoursMinsTextToMins(text, FS) : HoursTextToMins(text, TMinutesRounding::Truncate, FS);
  }

  // 1: the phone's flights to PLogbook1 unless pending already.
  void FlightsToDesktop() {
    // The pending records are read to the end before anything is inserted, so the flights added
    // below are never compared with each other.
    std::vector<std::vector<TExportValue>> known;
    sqlite3_stmt* all = Statement("SELECT * FROM PLogbook1");
    while (Step(all)) {
      std::vector<TExportValue> row;
      for (int i = 0; i < sqlite3_column_count(all); ++i) {
        // Asked before the value is read, because reading a column as text can convert it and
        // leave its type undefined.
        const int type = sqlite3_column_type(all, i);
        row.push_back(type == SQLITE_NULL      ? TExportValue()
                      : type == SQLITE_INTEGER ? IntValue(sqlite3_column_int64(all, i))
                      : type == SQLITE_FLOAT   ? RealValue(sqlite3_column_double(all, i))
                                               : TextValue(ColumnText(all, i)));
      }
      known.push_back(std::move(row));
    }
    // Counts read-only and empty rows too, since it decides on the backup and not on what is
    // copied.
    int32_t seen = 0;
    Q.Open("Select * FROM FR");
    for (; !Q.Eof(); Q.Next()) {
      ++seen;
      if (ReadOnlyRow() || AllEmpty()) continue;
      // The values must be pushed in the column order of PLogbook1: the insert goes by name, but
      // TakeKnown compares by position.
      std::vector<std::pair<const char*, TExportValue>> v;
      v.push_back({"Date", Day(Q.FieldByName("Date").AsDate())});
      for (const char* n : {"Regist", "Capt", "Copilot", "From", "Dep", "To", "Arr"}) v.push_back({n, TextValue(Text(n))});
      static const char* const periods[] = {"DP1", "DP2", "DP3", "DP4", "NP1", "NP2", "NP3", "NP4"};
      // Positions 12 to 19 of the phone's row hold the eight periods, so this relies on the column
      // order of SELECT *. The approaches further down are read from positions 27 to 31 in the
      // same way.
      for (int p = 0; p < 8; ++p) v.push_back({periods[p], Or0(TextAt(p + 12))});
      v.push_back({"Inst", Or0(Text("Inst"))});
      v.push_back({"Rlf", Or0(Text("Rlf"))});
      v.push_back({"STU", TextValue(Text("STU"))});
      double cost = 0;
      // A cost that is empty or not a number is stored as 0 and does not stop the run.
      if (!TryStrToFloat(Text("Cost"), cost, FS)) cost = 0;
      v.push_back({"Cost", RealValue(cost)});
      v.push_back({"ILS1", Num("ILS1")});
      static const char* const approaches[] = {"VOR", "NDB", "SRA", "PAR", "GPS"};
      for (int p = 0; p < 5; ++p) v.push_back({approaches[p], IntValue(StrToNum(TextAt(p + 27)))});
      v.push_back({"Remarks", TextValue(Text("Remarks"))});
      for (const char* n : {"NTO", "NLDG", "Autolands", "DTO", "DLDG"}) v.push_back({n, Num(n)});
      v.push_back({"S_CREW", IntValue(Q.FieldByName("S_CREW").AsBoolean())});
      v.push_back({"ILS2", Num("ILS2")});
      v.push_back({"ILS3", Num("ILS3")});
      v.push_back({"Night", RealValue(0)});
      v.push_back({"XC", RealValue(0)});
      // A flight that is already pending is not written again and does not count as moved.
      if (TakeKnown(known, v)) continue;
      WriteRecord("PLogbook1", v);
    }
    Q.Close();
    // The backup is taken before the first import into the phone's file, so it holds the rows as
    // the phone brought them. Without any flight rows none is made.
    if (seen > 0) {
      std::ifstream in(PhoneDatabasePath(Data), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      fs::create_directories(Data + "/" + kBackupFolderName);
      WriteFileAtomically(Data + "/" + kBackupFolderName + "/" + PhoneDatabaseName, bytes.str());
    }
    // A source without rows goes through the same import as the others and adds 0 to Moved.
    TRowsSource empty(kPhoneFlightTable);
    Export(empty, kPhoneFlightTable);
    // True for records left from earlier as well as for those just written. SettingsRow and Run
    // both depend on it, so this method has to come first.
    Pending = Step(Statement("SELECT 1 FROM PLogbook1 LIMIT 1"));
  }
  static double Number(const TExportValue& v) {
    return v.Kind == TExportValue::TKind::Integer ? static_cast<double>(v.Int)
           : v.Kind == TExportValue::TKind::Float ? v.Float
                                                  : 0;
  }
  // A pending record (its values in the table's order, as the row's)
  // that stands for the row, used once; a null is the empty text or 0.
  static bool TakeKnown(std::vector<std::vector<TExportValue>>& known,
                        const std::vector<std::pair<const char*, TExportValue>>& v) {
    // A used row is cleared, and the size test then skips it. With one pending record and two
    // identical phone flights, the first flight takes the record and the second is written. Extra
    // columns at the end of a row are ignored.
    for (auto& row : known) {
      if (row.size() < v.size()) continue;
      bool same = true;
      for (size_t i = 0; i < v.size() && same; ++i) {
        const TExportValue &x = v[i].second, &k = row[i];
        // The phone value's kind picks the comparison. A null has no bytes, so it equals the empty
        // text, and Number turns it into 0, so it equals integer 0 and real 0 as well.
        same = x.Kind == TExportValue::TKind::Text ? k.Bytes == x.Bytes : Number(k) == Number(x);
      }
      if (same) {
        row.clear();
        return true;
      }
    }
    return false;
  }
  // 2
  void SettingsRow() {
    TRowsSource c(kPhoneConfigTable);
    Q.Open("Select * FROM iPhoneConfig");
    // The new row has to exist before the first Set. The phone's own choices are carried over from
    // its present configuration, and the rest comes from the settings or is fixed below.
    c.Append();
    for (const char* n : {"PICDEFAULT", "DEPDEFAULT", "P2DEFAULT"}) c.Set(n, TextValue(Text(n)));
    for (const char* n : {"OPDEFAULT", "SHOWPCRECS"}) c.Set(n, IntValue(Q.FieldByName(n).AsInteger() != 0));
    // Closed before the export, which writes to the table that this query reads.
    Q.Close();
    c.Set("MINSFORMAT", IntValue(Minutes));
    c.Set("REGDEFAULT", TextValue(""));
    c.Set("COND_VER", TextValue(kProgramVersion));
    c.Set("DB_VER", TextValue("4.00"));
    c.Set("WIFI", IntValue(0));
    c.Set("FDHCAT", TextValue("0"));
    const std::pair<const char*, std::string> limits[] = {
        {"DH7", DH7}, {"DH14", DH14}, {"DH28", DH28}, {"FH3", "0"}, {"FH7", "0"}, {"FH28", FH28},
        {"DD7", "7"}, {"DD14", "14"}, {"DD28", "28"}, {"FD3", "3"}, {"FD7", "7"}, {"FD28", "28"}};
    for (const auto& [n, value] : limits) c.Set(n, TextValue(value));
    c.Set("AUTOINST", IntValue(0));
    c.Set("AUTOILS", IntValue(0));
    c.Set("APPTYPE1", TextValue("SRA"));
    c.Set("APPTYPE2", TextValue("PAR"));
    c.Set("APPTYPE3", TextValue("GPS"));
    c.Set("PC_PPCRECS", IntValue(Pending));
    Export(c, kPhoneConfigTable);
  }
  // 3
  void Registrations() {
    TRowsSource ac(kPhoneAircraftTable);
    // This query stays open while two others run for each registration. They have different SQL
    // texts, so the statement cache does not restart it.
    sqlite3_stmt* q = Statement(
        "SELECT DISTINCT \"regist\" FROM \"LOGBOOK1\" WHERE \"Date\" >= ? AND \"from\" <> '' "
        "ORDER BY \"regist\" ASC");
    sqlite3_bind_int64(q, 1, static_cast<int64_t>(Lookup));
    while (Step(q)) {
      const std::string r = ColumnText(q, 0);
      // The flag stays true when the aircraft has no record or a Performance other than 0. Only a
      // 0, which is also how a NULL reads, leads to the weight test.
      bool flag = true;
      int32_t threshold = 1600, weight = 0;
      sqlite3_stmt* a = Statement("SELECT \"Performance\" FROM \"Logbook2\" WHERE \"Regist\" = ? LIMIT 1");
      sqlite3_bind_text(a, 1, r.c_str(), -1, SQLITE_TRANSIENT);
      if (Step(a) && sqlite3_column_int(a, 0) == 0) {
        flag = false;
        sqlite3_stmt* d = Statement("SELECT \"Units\", \"MTOW\" FROM \"Logbook3\" WHERE \"Regist\" = ? LIMIT 1");
        sqlite3_bind_text(d, 1, r.c_str(), -1, SQLITE_TRANSIENT);
        if (Step(d)) {
          const std::string units = ColumnText(d, 0);
          // The second letter of the units picks the limit. With K and a weight of 2000 the result
          // is 1, as 2000 > 1600; with another letter and 3000 it is 0, as 3000 is below 3527.
          // Empty units keep 1600, and a missing record leaves the weight at 0.
          if (!units.empty()) threshold = units.size() > 1 && units[1] == 'K' ? 1600 : 3527;
          weight = sqlite3_column_int(d, 1);
        }
      }
      ac.Append();
      ac.Set("REGIST", TextValue(r));
      ac.Set("PT", IntValue(flag || weight > threshold));
    }
    Export(ac, kPhoneAircraftTable);
  }
  // A query's rows of text columns for the phone table of the same name;
  // one empty value when there are none, as the scripts insert.
  void QueryExport(const std::string& sql, std::vector<TExportField> fields, std::string_view table,
                   bool oneEmptyRow, bool bindLookup) {
    // The query must return at least as many columns as there are fields, in the same order.
    // bindLookup must be true exactly when the SQL contains a parameter.
    TRowsSource rows(std::move(fields));
    sqlite3_stmt* q = Statement(sql);
    if (bindLookup) sqlite3_bind_int64(q, 1, static_cast<int64_t>(Lookup));
    while (Step(q)) {
      rows.Append();
      for (int i = 0; i < static_cast<int>(rows.Fields.size()); ++i)
        rows.Rows.back()[static_cast<size_t>(i)] = TextValue(ColumnText(q, i));
    }
    // The extra row has an empty text in its first column and nulls in the others, and it counts
    // as a row moved.
    if (rows.Rows.empty() && oneEmptyRow) {
      rows.Append();
      rows.Rows.back()[0] = TextValue("");
    }
    Export(rows, table);
  }
  // 4, 5, 6
  void DistinctColumn(const char* column) {
    // Converted to std::string because comparing the bare pointers would not compare the text.
    // "from" goes to AP, "capt" to P1 and any other column to P2.
    const std::string table = std::string(column) == "from" ? "AP" : std::string(column) == "capt" ? "P1" : "P2";
    QueryExport(Format("SELECT DISTINCT \"%s\" FROM \"LOGBOOK1\" WHERE \"Date\" >= ? AND \"%s\" <> '' "
                       "ORDER BY \"%s\" ASC",
                       column, column, column),
                {{column, ftString, 15, false}}, table, true, true);
  }
  // 8
  void DutyHours() {
    CheckRowsLeftOut("DH");
    Q.Open("Select * FROM DH WHERE DATE>0");
    for (; !Q.Eof(); Q.Next()) {
      if (ReadOnlyRow()) continue;
      const TDateTime date = Q.FieldByName("Date").AsDate();
      // A duty day exists once per date on the desktop, so an existing record of that date is
      // replaced by the phone's.
      sqlite3_stmt* find = Statement("SELECT rowid FROM \"Logbook5\" WHERE \"Date\" = ? LIMIT 1");
      sqlite3_bind_int64(find, 1, static_cast<int64_t>(date));
      // 0 tells WriteRecord that there is nothing to replace. It does not clash with a real
      // record, as SQLite numbers the rows it inserts from 1.
      const int64_t rowid = Step(find) ? sqlite3_column_int64(find, 0) : 0;
      // Stopped on its row, the query would remain active while WriteRecord changes the same
      // table, so it is ended first.
      sqlite3_reset(find);
      std::vector<std::pair<const char*, TExportValue>> v;
      v.push_back({"Date", Day(date)});
      // The desktop counts the day one higher than the phone: 0 here becomes 1 there, and the
      // export below subtracts the 1 again.
      v.push_back({"Day", IntValue(Q.FieldByName("Day").AsInteger() + 1)});
      for (const char* n : {"DP1STIME", "DP1ETIME", "DP2STIME", "DP2ETIME"}) v.push_back({n, TextValue(Text(n))});
      v.push_back({"DHOURS", IntValue(PhoneMins(Text("DHOURS")))});
      v.push_back({"DP1", IntValue(Q.FieldByName("DP1").AsInteger())});
      v.push_back({"DP2", IntValue(Q.FieldByName("DP2").AsInteger())});
      WriteRecord("Logbook5", v, rowid);
    }
    Q.Close();
    TRowsSource dh(kPhoneDutyHoursTable);
    sqlite3_stmt* q = Statement("SELECT * FROM \"Logbook5\" WHERE \"Date\" >= ? ORDER BY \"Date\"");
    // Today and the 27 days before it make 28 days: for day 45000 the first one is 44973. There is
    // no upper limit, so later dates go along too.
    sqlite3_bind_int64(q, 1, static_cast<int64_t>(std::floor(Today)) - 27);
    while (Step(q)) {
      const int64_t date = sqlite3_column_int64(q, 0);
      const int32_t m = sqlite3_column_int(q, 6);
      dh.Append();
      dh.Set("DATE", PhoneDay(static_cast<TDateTime>(date)));
      dh.Set("DAY", TextValue(IntToStr(sqlite3_column_int(q, 1) - 1)));
      // The result's own column names serve as phone column names, so the four time columns must
      // be called the same on both sides.
      for (int i = 2; i <= 5; ++i) dh.Set(sqlite3_column_name(q, i), TextValue(ColumnText(q, i)));
      // 125 minutes become "2:05" in the minutes format. Otherwise 125 / 60 = 2.083 is written
      // with one decimal, as 2.1.
      dh.Set("DHOURS", TextValue(Minutes ? (m == 0 ? "0:00" : Format("%d:%.2d", m / 60, m % 60))
                                         : FloatToStrF(m / 60.0, TFloatFormat::ffFixed, 5, 1, FS)));
      dh.Set("DP1", TextValue(IntToStr(sqlite3_column_int(q, 7))));
      dh.Set("DP2", TextValue(IntToStr(sqlite3_column_int(q, 8))));
      // Days before today are locked on the phone, and the loop above skips such rows when they
      // come back. Today's row stays open to changes.
      dh.Set("READONLY", IntValue(date < static_cast<int64_t>(std::floor(Today))));
    }
    Export(dh, kPhoneDutyHoursTable);
  }
  // 9
  void DutyPeriods() {
    TRowsSource fdp(kPhoneDutyPeriodTable);
    sqlite3_stmt* q = Statement("SELECT * FROM \"LOGBOOK9\" ORDER BY \"F_Crew\"");
    while (Step(q)) {
      const std::string crew = ColumnText(q, 0), period = ColumnText(q, 1);
      std::string stime, etime;
      // Crews whose name begins with either prefix get empty times. For the others the period must
      // begin and end with a four-digit clock time.
      if (crew.rfind("FWN", 0) != 0 && crew.rfind("FWECMU", 0) != 0) {
        // Gives the minutes since midnight as text: "0630" becomes 6 * 60 + 30 = 390.
        const auto clock = [](const std::string& hhmm) {
          return IntToStr(StrToInt(hhmm.substr(0, 2)) * 60 + StrToInt(hhmm.substr(2, 2)));
        };
        stime = clock(period.substr(0, 4));
        etime = clock(period.substr(period.size() - 4));
      }
      fdp.Append();
      fdp.Set("F_CREW", TextValue(RemoveNumbers(crew)));
      fdp.Set("STIME", TextValue(stime));
      fdp.Set("ETIME", TextValue(etime));
      // Columns 2 to 11 hold hours, which the phone gets as minutes: 12.25 becomes 735. Rounding
      // matters because a product such as 8.2 * 60 may land just beside the whole number.
      for (int h = 1; h <= 10; ++h)
        fdp.Set(Format("H%d", h), TextValue(IntToStr(static_cast<int64_t>(std::nearbyint(sqlite3_column_double(q, h + 1) * 60)))));
    }
    Export(fdp, kPhoneDutyPeriodTable);
  }
  // 10
  void Students() {
    // The join keeps only students who appear in a flight since the lookup date, and DISTINCT
    // reduces their flights to one row each. With no match, no placeholder row is written.
    QueryExport(
        "SELECT DISTINCT LOGBOOK6.\"stu\", \"Last_Name\", \"First_Name\" FROM LOGBOOK6 INNER JOIN LOGBOOK1 "
        "ON LOGBOOK6.STU = LOGBOOK1.STU WHERE LOGBOOK1.\"DATE\" >= ? ORDER BY LOGBOOK6.STU",
        {{"stu", ftString, 3, false}, {"Last_Name", ftString, 20, false}, {"First_Name", ftString, 20, false}},
        kPhoneStudentTable, false, true);
  }
  // 11
  void Simulator() {
    CheckRowsLeftOut("SR");
    // The order follows positions 7 to 15 of the phone's row, so the name for position p is
    // names[p - 7].
    static const char* const names[] = {"ILS1", "ILS2", "ILS3", "LOC", "VOR", "NDB", "SRA", "PAR", "GPS"};
    Q.Open("Select * FROM SR WHERE DATE>0");
    for (; !Q.Eof(); Q.Next()) {
      if (ReadOnlyRow() || AllEmpty()) continue;
      const TDateTime d = Q.FieldByName("Date").AsDate();
      std::string dur = Text("DUR");
      // An empty duration gets a zero in the format PhoneMins expects, so the conversion below and
      // the one in the duplicate test see the same text.
      if (dur.empty()) dur = Minutes ? "0:0" : "0";
      std::vector<std::pair<const char*, TExportValue>> v;
      v.push_back({"Date", Day(d)});
      v.push_back({"Type", TextValue(AsciiUpper(Text("Type")))});
      v.push_back({"Code", TextValue(AsciiUpper(Text("Code")))});
      v.push_back({"Test", TextValue(Text("Test"))});
      v.push_back({"DUR", IntValue(PhoneMins(dur))});
      v.push_back({"ILS1", Num("ILS1")});
      static const char* const approaches[] = {"VOR", "NDB", "SRA", "PAR", "GPS"};
      for (int p = 0; p < 5; ++p) v.push_back({approaches[p], IntValue(StrToNum(TextAt(p + 11)))});
      v.push_back({"Cat", TextValue("SIM")});
      for (const char* n : {"NTO", "NLDG", "DTO", "DLDG", "ILS2", "ILS3"}) v.push_back({n, Num(n)});
      v.push_back({"INS", IntValue(Q.FieldByName("INS").AsBoolean())});
      std::string a;
      // Builds the summary of approaches from the counts above 0. With 2 for ILS1 and 1 for VOR it
      // becomes "2ILS1 1VOR" once the last space is removed.
      for (int p = 7; p <= 15; ++p) {
        const std::string t = TextAt(p);
        if (StrToNum(t) > 0) a += t + names[p - 7] + " ";
      }
      if (!a.empty()) a.pop_back();
      const std::string remarks = Text("Remarks");
      // The summary follows the phone's own remarks after a full stop: "Check" becomes
      // "Check.2ILS1 1VOR". I_A then records whether there was any approach at all.
      v.push_back({"Remarks", TextValue(remarks.empty() ? a : remarks + "." + a)});
      v.push_back({"I_A", IntValue(!a.empty())});
      sqlite3_stmt* dup = Statement("SELECT 1 FROM \"Logbook4\" WHERE \"Date\" = ? AND \"Test\" = ? AND \"DUR\" = ? LIMIT 1");
      sqlite3_bind_int64(dup, 1, static_cast<int64_t>(d));
      const std::string test = Text("Test");
      sqlite3_bind_text(dup, 2, test.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(dup, 3, PhoneMins(dur));
      // Step stands on the left so that the query runs for every record, even after a duplicate
      // has been found. A match is only noted; the record is written all the same.
      DuplicateFound = Step(dup) || DuplicateFound;
      sqlite3_reset(dup);
      WriteRecord("Logbook4", v);
    }
    Q.Close();
    TRowsSource sr(kPhoneSimulatorTable);
    sqlite3_stmt* q = Statement("SELECT * FROM \"Logbook4\" WHERE \"Date\" >= ? ORDER BY \"Date\"");
    // Today and the 364 days before it, 365 in all, again without an upper limit.
    sqlite3_bind_int64(q, 1, static_cast<int64_t>(std::floor(Today)) - 364);
    while (Step(q)) {
      sr.Append();
      sr.Set("DATE", PhoneDay(static_cast<TDateTime>(sqlite3_column_int64(q, 0))));
      // The numbers are column positions in Logbook4, so a change in that table's column order has
      // to be followed here and in the list below.
      for (const auto& [phone, desk] : {std::pair{"TYPE", 1}, {"CODE", 2}, {"TEST", 3}, {"REMARKS", 20}, {"STU", 21}})
        sr.Set(phone, TextValue(ColumnText(q, desk)));
      sr.Set("DUR", TextValue(Mins(sqlite3_column_int(q, 4))));
      for (const auto& [phone, desk] : {std::pair{"ILS1", 5}, {"ILS2", 6}, {"ILS3", 7}, {"VOR", 8}, {"NDB", 9},
                                        {"SRA", 10}, {"PAR", 11}, {"GPS", 12}, {"DTO", 13}, {"DLDG", 14},
                                        {"NTO", 15}, {"NLDG", 16}})
        sr.Set(phone, TextValue(NumToStr(sqlite3_column_int(q, desk))));
      // The record written above has no column for this count; it survives only in the remarks.
      sr.Set("LOC", TextValue("0"));
      sr.Set("INS", IntValue(sqlite3_column_int(q, 17) != 0));
      // Every simulator record sent to the phone is locked, so the loop above does not copy it
      // back to the desktop on the next run.
      sr.Set("READONLY", IntValue(1));
      sr.Set("VALID", IntValue(1));
    }
    Export(sr, kPhoneSimulatorTable);
  }
  // 12
  void SimulatorDevices() {
    // The query has no parameter, so the lookup date is not bound. Without any simulator type the
    // phone's table still gets one empty row.
    QueryExport("SELECT DISTINCT \"type\" FROM \"LOGBOOK2\" WHERE \"CAT\" = 'SIM' ORDER BY \"type\" ASC",
                {{"type", ftString, 10, false}}, "SD", true, false);
  }

  std::string Data;
  TDateTime Today;
  sqlite3* Desk = nullptr;
  // Keyed by the SQL text and owned here: the pointers stay valid until the destructor finalizes
  // them, so callers must not do so.
  std::map<std::string, sqlite3_stmt*> Statements;
  // Declared before the query and the importer, which both hold its address, so it is built first
  // and destroyed after them.
  TDISQLite3Database Phone;
  TDISQLite3UniDirQuery Q{&Phone};
  TDISQLite3DataSetImporter Importer{&Phone};
  TFormatSettings FS = DefaultFormatSettings();
  bool Minutes = false, Pending = false, DuplicateFound = false;
  TDateTime Lookup = 0;
  std::string FH28, DH28, DH14, DH7;
  int64_t Moved = 0;
};

void BM_QuerySync30k_sqlite(benchmark::State& state) {
  // The temporary lives until the end of the expression, so closing both databases is part of the
  // measured time, just as NxSyncRun's clean-up is.
  TimeSyncRuns(state, true, [](const std::string& data, TDateTime today) { return TSqliteSync(data, today).Run(); });
}

// Wall-clock time is used because waiting for the disk in a sync takes hardly any processor time
// and would otherwise be missing from the result.
BENCHMARK(BM_QuerySync30k_nx)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_QuerySync30k_sqlite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
