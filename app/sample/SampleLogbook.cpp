/*
 * Builds made-up logbooks for both sides of a sync: a desktop folder with its database tables, a
 * settings file, and a phone database in SQLite. MakeDesktopFolder opens an engine on the folder,
 * creates the tables from the list in Tables and fills them in batches. PhoneFlights works out the
 * phone's flights without storing them, and WritePhoneDatabase writes those same rows along with
 * duty and simulator records. The varying values come from a seeded generator, so equal samples
 * give equal rows as long as the order of the draws is kept.
 */
#include "SampleLogbook.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include "ClientDataSet.h"
#include "DISQLite3.h"
#include "IniFiles.h"
#include "NumberFormat.h"
#include "PhoneTables.h"
#include "SysUtils.h"
#include "ValueFormat.h"
#include "DateTimeFormat.h"
#include "nxdbBase.h"
#include "nxdbTable.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngine.h"

namespace nx::sample {
namespace {

// Size matters for the text fields; the helpers for the other types leave it 0.
struct TFieldSpec {
  const char* Name;
  TnxFieldType Type;
  int32_t Size = 0;
};
// Fields holds zero-based positions in the table's own field list, so moving a field there means
// changing the index too.
struct TIndexSpec {
  const char* Name;
  std::vector<int32_t> Fields;
};
struct TTableSpec {
  const char* Name;
  std::vector<TFieldSpec> Fields;
  std::vector<TIndexSpec> Indexes;
};

TFieldSpec S(const char* name, int32_t size) { return {name, nxtNullString, size}; }
TFieldSpec I16(const char* name) { return {name, nxtInt16}; }
TFieldSpec I32(const char* name) { return {name, nxtInt32}; }
TFieldSpec F(const char* name) { return {name, nxtDouble}; }
TFieldSpec B(const char* name) { return {name, nxtBoolean}; }
TFieldSpec D(const char* name) { return {name, nxtDate}; }

// Positions matter: the copies read some fields by position.
const std::vector<TTableSpec>& Tables() {
  // Built once, on the first call. FillDesktop also relies on positions: 10 to 17 in the flight
  // table are DP1 to NP4, and 5 to 16 in the simulator table are ILS1 to NLDG.
  static const std::vector<TTableSpec> tables = {
      {kFlightTable,
       {D("Date"), S("From", 15), S("Dep", 5), S("To", 15), S("Arr", 5), S("REGIST", 10),
        S("Capt", 15), S("Copilot", 15), S("STU", 3), S("Remarks", 50), I32("DP1"), I32("DP2"),
        I32("DP3"), I32("DP4"), I32("NP1"), I32("NP2"), I32("NP3"), I32("NP4"), I32("INST"),
        I32("RLF"), B("S_CREW"), F("Cost"), I16("Autolands"), I16("ILS1"), I16("ILS2"),
        I16("ILS3"), I16("VOR"), I16("NDB"), I16("SRA"), I16("PAR"), I16("GPS"), I16("DTO"),
        I16("DLDG"), I16("NTO"), I16("NLDG")},
       {{"Date", {0}}}},
      {kAircraftTable,
       {S("Regist", 10), S("Type", 10), S("CAT", 5), B("Performance")},
       {{"regist", {0}}}},
      {kAircraftDetailTable,
       {S("Regist", 10), S("Type", 10), S("Units", 5), I16("Engines"), I16("Seats"),
        S("Class", 5), I32("MTOW")},
       {{"regist", {0}}}},
      {kSimulatorTable,
       {D("Date"), S("Type", 10), S("Code", 10), S("Test", 25), I16("DUR"), I16("ILS1"),
        I16("ILS2"), I16("ILS3"), I16("VOR"), I16("NDB"), I16("SRA"), I16("PAR"), I16("GPS"),
        I16("DTO"), I16("DLDG"), I16("NTO"), I16("NLDG"), B("INS"), S("Cat", 5), B("I_A"),
        S("Remarks", 50), S("STU", 3)},
       {{"Date", {0}}}},
      {kDutyHoursTable,
       {D("Date"), I16("Day"), S("DP1STIME", 5), S("DP1ETIME", 5), S("DP2STIME", 5),
        S("DP2ETIME", 5), I32("DHOURS"), I16("DP1"), I16("DP2")},
       {{"Date", {0}}}},
      {kStudentTable,
       {S("STU", 3), S("Last_Name", 20), S("First_Name", 20)},
       {{"STU", {0}}}},
      {kDutyPeriodTable,
       {S("F_Crew", 10), S("Period", 9), F("H1"), F("H2"), F("H3"), F("H4"), F("H5"), F("H6"),
        F("H7"), F("H8"), F("H9"), F("H10")},
       {{"F_CREW", {0}}}},
      {kPendingTable,
       {D("Date"), S("Regist", 10), S("Capt", 15), S("Copilot", 15), S("From", 15), S("Dep", 5),
        S("To", 15), S("Arr", 5), S("DP1", 5), S("DP2", 5), S("DP3", 5), S("DP4", 5),
        S("NP1", 5), S("NP2", 5), S("NP3", 5), S("NP4", 5), S("Inst", 5), S("Rlf", 5),
        S("STU", 3), F("Cost"), I16("ILS1"), I16("VOR"), I16("NDB"), I16("SRA"), I16("PAR"),
        I16("GPS"), S("Remarks", 50), I16("NTO"), I16("NLDG"), I16("Autolands"), I16("DTO"),
        I16("DLDG"), B("S_CREW"), I16("ILS2"), I16("ILS3"), F("Night"), F("XC")},
       {}},
  };
  return tables;
}

// A small generator of its own, so a seed gives the same rows everywhere.
class TRandom {
public:
  explicit TRandom(uint32_t seed) : State(seed * 2654435761u + 1) {}
  uint32_t Next() {
    // Unsigned arithmetic wraps at 32 bits by definition, which keeps the sequence equal on all
    // platforms.
    State = State * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped.
    return State >> 8;
  }
  // Gives 0 to n - 1. n must be above 0, as the remainder by 0 is undefined.
  int32_t Below(int32_t n) { return static_cast<int32_t>(Next() % static_cast<uint32_t>(n)); }

private:
  uint32_t State;
};

// The draws and remainders below use the lengths of these lists as plain numbers, 8, 6 and 4, so a
// list and its numbers must change together.
const char* const kPlaces[] = {"EGLL", "EGKK", "LFPG", "EHAM", "EDDF", "LEMD", "LIRF", "EIDW"};
const char* const kPeople[] = {"SMITH", "JONES", "BROWN", "TAYLOR", "WILSON", "EVANS"};
const char* const kSimTests[] = {"LPC", "OPC", "Type rating", "Recurrent"};

// A count as the phone app stores what its user entered: empty for none.
std::string PhoneCount(int32_t n) { return n ? IntToStr(n) : std::string(); }

// 7 gives "G-AB07". The desktop and the phone rows both use this, so their registrations can
// match.
std::string Regist(int32_t n) { return Format("G-AB%.2d", n); }
// Minutes since midnight as four digits: 615 gives "1015". Nothing wraps at 24 hours, so callers
// keep their values below 1440.
std::string Clock4(int32_t minutes) { return Format("%.2d%.2d", minutes / 60, minutes % 60); }

// Appends Count records through a table component, Batch to a transaction.
void AppendRows(TnxDatabase& database, const char* tableName, int32_t count, int32_t batch,
                const std::function<void(TnxTable&, int32_t)>& set) {
  TnxTable table;
  table.SetDatabase(&database);
  table.SetTableName(tableName);
  table.Open();
  // The inner loop advances i, so batch must be at least 1. Five records with a batch of 2 make
  // transactions of 2, 2 and 1.
  for (int32_t i = 0; i < count;) {
    database.StartTransaction(false);
    try {
      for (int32_t n = 0; n < batch && i < count; ++n, ++i) {
        table.Append();
        set(table, i);
        table.Post();
      }
      database.Commit();
    } catch (...) {
      // A record still being edited is dropped before the rollback. Batches committed earlier stay
      // in the table.
      if (table.State() != TDataSetState::dsBrowse) table.Cancel();
      database.Rollback();
      throw;
    }
  }
  table.Close();
}

void SqliteExec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before it is freed and the exception carries
    // the copy.
    const std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw Exception("Sample phone database: " + msg);
  }
}

// Days before Today of record I of Count, oldest first: spread over the
// span when there is one, else Step days apart back from Last days ago.
int32_t DaysBack(const TDesktopSample& s, int32_t i, int32_t count, int32_t step, int32_t last) {
  // A span of 10 days with 4 records gives 10, 8, 5 and 3 days back. The product is taken in 64
  // bits because i times the span can pass 32 bits in a large sample.
  if (s.SpanDays > 0)
    return s.SpanDays - static_cast<int32_t>(int64_t{i} * s.SpanDays / count);
  // Three records with step 2 and last 1 give 5, 3 and 1 days back.
  return (count - 1 - i) * step + last;
}

}  // namespace

// Two years give lround(730.5) = 731 days, 3000 flights, 700 duty days and 40 simulator records.
// The duty days stay below the span, as FillDesktop demands.
TDesktopSample YearsOfLogbook(TDateTime today, int32_t years) {
  TDesktopSample s;
  s.Today = today;
  s.SpanDays = static_cast<int32_t>(std::lround(years * 365.25));
  s.Flights = 1500 * years;
  s.DutyDays = 350 * years;
  s.SimRecords = 20 * years;
  return s;
}

// Date of the oldest flight, or today when there are none. The step 2 and last 1 must equal those
// in FillDesktop's flight rows: 100 flights without a span begin 99 * 2 + 1 = 199 days back.
TDateTime FirstDay(const TDesktopSample& s) {
  if (s.Flights <= 0) return std::floor(s.Today);
  return std::floor(s.Today) - DaysBack(s, 0, s.Flights, 2, 1);
}

// Makes one data dictionary for each entry of Tables: fields first, as the indexes refer to their
// positions, then the indexes, a check, and the empty table.
void CreateDesktopTables(TnxDatabase& database) {
  for (const TTableSpec& t : Tables()) {
    auto d = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = d->FieldsDescriptor();
    for (const TFieldSpec& f : t.Fields) fields.AddField(f.Name, "", f.Type, f.Size, 0, false);
    if (!t.Indexes.empty()) {
      auto& indices = d->EnsureIndicesDescriptor();
      for (const TIndexSpec& index : t.Indexes) {
        // The cast relies on the class passed to AddIndex, which asks for a composite key.
        // Duplicates are allowed because several flights can share a date.
        auto& key = static_cast<TnxCompKeyDescriptor&>(
            indices.AddIndex(index.Name, 0, nxIndexDuplicates, "",
                             &TnxCompKeyDescriptor::ClassInfo())
                .KeyDescriptor());
        for (int32_t field : index.Fields) {
          // Text fields name the text key class; for the others null leaves the choice to the
          // library.
          const bool text = fields.Field(field).FieldType() == nxtNullString;
          key.AddKeyField(field, text ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
        }
      }
    }
    d->CheckValid(true);
    // TableCreate reports failure by its result, which is turned into an exception here.
    const TnxResult code =
        database.EngineDatabase()->TableCreate(false, t.Name, "", *d, 0, false);
    if (code != 0) throw EnxDatabaseError::CreateWithCode(&database, code);
  }
}

void FillDesktop(TnxDatabase& database, const TDesktopSample& s) {
  // There is one duty record to a day. As long as the count does not pass the span, DaysBack moves
  // at least one day each time and no date comes twice.
  if (s.SpanDays > 0 && s.DutyDays > s.SpanDays)
    throw Exception(Format("Sample: %d duty days do not fit a span of %d days", s.DutyDays, s.SpanDays));
  // The flight, duty and simulator rows share this one generator, so an added, removed or moved
  // draw changes all values that follow it.
  TRandom r(s.Seed);
  const int32_t today = static_cast<int32_t>(s.Today);
  AppendRows(database, kAircraftTable, s.Aircraft, s.Batch, [&](TnxTable& t, int32_t i) {
    t.FieldByName("Regist").SetAsString(Regist(i));
    // From i = 0 the types run PA28, A320, B737SIM, A320, PA28, B737SIM. CAT below tests the same
    // remainder, so simulators get "SIM".
    t.FieldByName("Type").SetAsString(i % 3 == 2 ? "B737SIM" : (i % 2 ? "A320" : "PA28"));
    t.FieldByName("CAT").SetAsString(i % 3 == 2 ? "SIM" : "AIR");
    t.FieldByName("Performance").SetAsBoolean(i % 2 == 1);
  });
  AppendRows(database, kAircraftDetailTable, s.Aircraft, s.Batch, [&](TnxTable& t, int32_t i) {
    t.FieldByName("Regist").SetAsString(Regist(i));
    t.FieldByName("Type").SetAsString(i % 2 ? "A320" : "PA28");
    t.FieldByName("Units").SetAsString(i % 4 == 0 ? "KG" : "LB");
    t.FieldByName("Engines").SetAsInteger(1 + i % 2);
    t.FieldByName("Seats").SetAsInteger(4);
    t.FieldByName("MTOW").SetAsInteger(1000 + 700 * i);
  });
  AppendRows(database, kStudentTable, s.Students, s.Batch, [&](TnxTable& t, int32_t i) {
    t.FieldByName("STU").SetAsString(Format("S%.2d", i));
    t.FieldByName("Last_Name").SetAsString(kPeople[i % 6]);
    t.FieldByName("First_Name").SetAsString(Format("Student%d", i));
  });
  // Oldest first; without a span flight i is (Flights - i) * 2 - 1 days
  // before today.
  AppendRows(database, kFlightTable, s.Flights, s.Batch, [&](TnxTable& t, int32_t i) {
    const int32_t back = DaysBack(s, i, s.Flights, 2, 1);
    t.FieldByName("Date").SetAsDateTime(today - back);
    t.FieldByName("From").SetAsString(kPlaces[r.Below(8)]);
    // Departures fall between 0600 and 1545 and arrivals between 1000 and 1945. The two are drawn
    // apart, so they need not agree with each other or with DP1.
    t.FieldByName("Dep").SetAsString(Clock4(360 + 15 * r.Below(40)));
    t.FieldByName("To").SetAsString(kPlaces[r.Below(8)]);
    t.FieldByName("Arr").SetAsString(Clock4(600 + 15 * r.Below(40)));
    // Below cannot take 0, so a sample without aircraft uses 1, which gives "G-AB00".
    t.FieldByName("REGIST").SetAsString(Regist(r.Below(s.Aircraft > 0 ? s.Aircraft : 1)));
    t.FieldByName("Capt").SetAsString(kPeople[r.Below(6)]);
    t.FieldByName("Copilot").SetAsString(kPeople[r.Below(6)]);
    t.FieldByName("STU").SetAsString(s.Students > 0 ? Format("S%.2d", r.Below(s.Students)) : "");
    t.FieldByName("Remarks").SetAsString(Format("Flight %d", i));
    // DP1 gets 30 to 329 minutes; the other seven positions get 0 and use no draw.
    for (int32_t p = 10; p <= 17; ++p) t.Fields(p).SetAsInteger(p == 10 ? 30 + r.Below(300) : 0);
    t.FieldByName("INST").SetAsInteger(r.Below(2) * 30);
    t.FieldByName("RLF").SetAsInteger(0);
    t.FieldByName("S_CREW").SetAsBoolean(r.Below(2) == 1);
    // Quarters from 0 to 99.75, which binary floating point holds exactly.
    t.FieldByName("Cost").SetAsFloat(r.Below(400) / 4.0);
    for (const char* n : {"Autolands", "ILS1", "ILS2", "ILS3", "VOR", "NDB", "SRA", "PAR", "GPS",
                          "NTO", "NLDG"})
      t.FieldByName(n).SetAsInteger(r.Below(3) == 0 ? 1 : 0);
    t.FieldByName("DTO").SetAsInteger(1);
    t.FieldByName("DLDG").SetAsInteger(1);
  });
  AppendRows(database, kDutyHoursTable, s.DutyDays, s.Batch, [&](TnxTable& t, int32_t i) {
    const int32_t back = DaysBack(s, i, s.DutyDays, 1, 1);
    t.FieldByName("Date").SetAsDateTime(today - back);
    // A number from 1 to 7, from the remainder of the day number.
    t.FieldByName("Day").SetAsInteger(1 + (today - back) % 7);
    // The latest start, 630, plus the longest duty, 450, ends at 1080 or "1800", so no duty runs
    // past midnight.
    const int32_t start = 360 + 30 * r.Below(10), length = 120 + 30 * r.Below(12);
    t.FieldByName("DP1STIME").SetAsString(Clock4(start));
    t.FieldByName("DP1ETIME").SetAsString(Clock4(start + length));
    t.FieldByName("DP2STIME").SetAsString("");
    t.FieldByName("DP2ETIME").SetAsString("");
    // Equal to DP1, since the second duty period is left empty.
    t.FieldByName("DHOURS").SetAsInteger(length);
    t.FieldByName("DP1").SetAsInteger(length);
    t.FieldByName("DP2").SetAsInteger(0);
  });
  AppendRows(database, kSimulatorTable, s.SimRecords, s.Batch, [&](TnxTable& t, int32_t i) {
    // Without a span the records lie 30 days apart and the newest is 30 days old.
    t.FieldByName("Date").SetAsDateTime(today - DaysBack(s, i, s.SimRecords, 30, 30));
    t.FieldByName("Type").SetAsString("B737SIM");
    t.FieldByName("Code").SetAsString("FFS");
    t.FieldByName("Test").SetAsString(kSimTests[r.Below(4)]);
    t.FieldByName("DUR").SetAsInteger(120 + 30 * r.Below(4));
    for (int32_t p = 5; p <= 16; ++p) t.Fields(p).SetAsInteger(r.Below(3));
    t.FieldByName("INS").SetAsBoolean(r.Below(2) == 1);
    t.FieldByName("Cat").SetAsString("SIM");
    t.FieldByName("I_A").SetAsBoolean(false);
    t.FieldByName("Remarks").SetAsString("");
    t.FieldByName("STU").SetAsString("");
  });
  // The count 3 must match the number of entries in crews.
  AppendRows(database, kDutyPeriodTable, 3, s.Batch, [&](TnxTable& t, int32_t i) {
    static const char* const crews[] = {"ABC7", "FWN12", "XY3"};
    t.FieldByName("F_Crew").SetAsString(crews[i]);
    t.FieldByName("Period").SetAsString("0600 1400");
    // H1 gets 1.25, and H10 gets 12.5.
    for (int32_t h = 1; h <= 10; ++h) t.FieldByName(Format("H%d", h)).SetAsFloat(h * 1.25);
  });
}

// Each component is attached to the one made before it: session to engine, database to session.
// The folder is opened exclusively, so it stays taken until the destructor runs.
TFolderEngine::TFolderEngine(const std::string& folder) {
  Engine = nxCreateComponent<TnxServerEngine>();
  Engine->SetMaxRAM(16);
  Session = nxCreateComponent<TnxSession>();
  Session->SetServerEngine(Engine.get());
  Database = nxCreateComponent<TnxDatabase>();
  Database->SetSession(Session.get());
  Database->SetAliasPath(folder);
  Database->SetExclusive(true);
  Database->Open();
}

// Goes in the reverse order of creation, so that no component outlives the one it is attached to.
TFolderEngine::~TFolderEngine() {
  Database.reset();
  Session.reset();
  Engine.reset();
}

void MakeDesktopFolder(const std::string& folder, const TDesktopSample& sample) {
  std::filesystem::create_directories(folder);
  // Closes the folder again when the function returns or throws, which lets another engine open it
  // afterwards.
  TFolderEngine e(folder);
  CreateDesktopTables(*e.Database);
  FillDesktop(*e.Database, sample);
}

void WriteSettings(const std::string& dataFolder, const TSettingsSample& s) {
  TMemIniFile ini(dataFolder + "/TrvekPro.ini");
  ini.WriteString("settings", "AndroidWifiSync", s.WifiSync ? "1" : "0");
  ini.WriteString("settings", "mins", s.MinutesFormat ? "1" : "0");
  ini.WriteInteger("settings", "fdhcat", s.DutyCategory);
  ini.WriteString("settings", "ukfxw", "0 100 60 55 50");
  ini.WriteString("settings", "DateFormat", s.DateFormat);
  // A copy, so the date format and separator set here do not touch the default settings.
  TFormatSettings fs = DefaultFormatSettings();
  fs.ShortDateFormat = s.DateFormat;
  // The dates below need the separator that DateFormat itself uses: "dd.mm.yyyy" gives ".", and a
  // format with neither "-" nor "." gives "/".
  fs.DateSeparator = s.DateFormat.find('-') != std::string::npos   ? '-'
                     : s.DateFormat.find('.') != std::string::npos ? '.'
                                                                    : '/';
  // A date of 0 stands for none, and its key is then not written.
  if (s.FirstDate != 0) ini.WriteString("settings", "firstdate", DateToStr(s.FirstDate, fs));
  if (s.LookupDate != 0) ini.WriteString("settings", "lookupdate", DateToStr(s.LookupDate, fs));
  ini.WriteString("registration", "UserName", s.UserName);
  ini.UpdateFile();
}

// Depends on the sample alone and starts a generator of its own, so a caller can get the rows that
// WritePhoneDatabase stores by calling it with the same sample. Read-only rows come first, then
// the new ones.
std::vector<TPhoneFlight> PhoneFlights(const TPhoneSample& s) {
  TRandom r(s.Seed);
  std::vector<TPhoneFlight> out;
  const int32_t today = static_cast<int32_t>(s.Today);
  for (int32_t i = 0; i < s.ReadOnlyRows + s.NewFlights; ++i) {
    TPhoneFlight f;
    f.ReadOnly = i < s.ReadOnlyRows;
    // With 3 read-only rows and 2 new ones the days back are 10, 11, 12, then 2 and 1: new flights
    // run forward and end yesterday.
    f.Date = today - (f.ReadOnly ? 10 + i : s.NewFlights - (i - s.ReadOnlyRows));
    f.From = kPlaces[r.Below(8)];
    f.Dep = Clock4(360 + 15 * r.Below(40));
    f.To = kPlaces[r.Below(8)];
    f.Arr = Clock4(600 + 15 * r.Below(40));
    // These four registrations occur in the desktop sample when it has at least four aircraft.
    f.Regist = Regist(r.Below(4));
    f.Capt = kPeople[r.Below(6)];
    f.Copilot = kPeople[r.Below(6)];
    f.Remarks = Format("Phone flight %d", i);
    const int32_t minutes = 30 + 5 * r.Below(60);
    // 95 minutes become "1:35", or 95 / 60 = 1.58 rounded to one decimal, "1.6" with a point as
    // separator. The decimal form can therefore read back as a slightly different number of
    // minutes.
    f.DP1 = s.MinutesFormat ? Format("%d:%.2d", minutes / 60, minutes % 60)
                            : FloatToStrF(minutes / 60.0, TFloatFormat::ffFixed, 5, 1, DefaultFormatSettings());
    f.Inst = "";
    f.Ils1 = r.Below(2);
    f.Dto = 1;
    f.Dldg = 1;
    out.push_back(f);
  }
  return out;
}

void WritePhoneDatabase(const std::string& path, const TPhoneSample& s) {
  // Only an old database file goes: a device, folder or link named by
  // mistake (/dev/null, run as root) must survive.
  std::error_code ec;
  // symlink_status looks at a link itself and not at its target, so a link is refused too. A path
  // that does not exist counts as absent and passes.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw Exception("Sample phone database: not a file: " + path);
  std::filesystem::remove(path);
  {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      // SQLite can hand out a handle even when opening fails, and that handle still has to be
      // closed.
      sqlite3_close(raw);
      throw Exception("Sample phone database: cannot create " + path);
    }
    try {
      // These tables are made by plain SQL and stay empty. The connection is closed before the
      // importer's own opens the same file.
      SqliteExec(raw,
                 "CREATE TABLE \"AP\"(\"from\" TEXT);CREATE TABLE \"P1\"(\"capt\" TEXT);"
                 "CREATE TABLE \"P2\"(\"copilot\" TEXT);"
                 "CREATE TABLE \"STU\"(\"stu\" TEXT, \"Last_Name\" TEXT, \"First_Name\" TEXT);"
                 "CREATE TABLE \"SD\"(\"type\" TEXT);");
    } catch (...) {
      sqlite3_close(raw);
      throw;
    }
    sqlite3_close(raw);
  }
  TDISQLite3Database db;
  db.SetDatabaseName(path);
  db.Open();
  TDISQLite3DataSetImporter importer(&db);
  // Starts away from Seed, which PhoneFlights uses itself, so the two sequences differ.
  TRandom r(s.Seed + 7);
  const int32_t today = static_cast<int32_t>(s.Today);
  const TFormatSettings& fs = DefaultFormatSettings();

  TClientDataSet config;
  CreatePhoneDataSet(config, kPhoneConfigTable);
  config.Append();
  config.FieldByName("OPDEFAULT").SetAsBoolean(false);
  config.FieldByName("SHOWPCRECS").SetAsBoolean(true);
  config.FieldByName("PICDEFAULT").SetAsString("SELF");
  config.FieldByName("COND_VER").SetAsString(s.PreviousVersion);
  // Must be the same flag that shapes the time texts below, since a reader needs it to tell hours
  // and minutes from decimal hours.
  config.FieldByName("MINSFORMAT").SetAsBoolean(s.MinutesFormat);
  config.Post();
  importer.Import(config, kPhoneConfigTable);

  for (std::string_view table : {kPhoneAircraftTable, kPhoneDutyPeriodTable}) {
    // Imported without records, which gives the file these two tables with no rows.
    TClientDataSet empty;
    CreatePhoneDataSet(empty, table);
    importer.Import(empty, table);
  }

  TClientDataSet fr;
  CreatePhoneDataSet(fr, kPhoneFlightTable);
  for (const TPhoneFlight& f : PhoneFlights(s)) {
    fr.Append();
    fr.FieldByName("DATE").SetAsDateTime(f.Date);
    fr.FieldByName("FROM").SetAsString(f.From);
    fr.FieldByName("DEP").SetAsString(f.Dep);
    fr.FieldByName("TO").SetAsString(f.To);
    fr.FieldByName("ARR").SetAsString(f.Arr);
    fr.FieldByName("REGIST").SetAsString(f.Regist);
    fr.FieldByName("S_CREW").SetAsBoolean(false);
    fr.FieldByName("CAPT").SetAsString(f.Capt);
    fr.FieldByName("COPILOT").SetAsString(f.Copilot);
    fr.FieldByName("REMARKS").SetAsString(f.Remarks);
    fr.FieldByName("COST").SetAsString("12.5");
    fr.FieldByName("DP1").SetAsString(f.DP1);
    fr.FieldByName("INST").SetAsString(f.Inst);
    // A count of 0 is stored as an empty text, not as "0".
    fr.FieldByName("ILS1").SetAsString(PhoneCount(f.Ils1));
    fr.FieldByName("DTO").SetAsString(PhoneCount(f.Dto));
    fr.FieldByName("DLDG").SetAsString(PhoneCount(f.Dldg));
    fr.FieldByName("READONLY").SetAsBoolean(f.ReadOnly);
    fr.FieldByName("VALID").SetAsBoolean(true);
    fr.Post();
  }
  importer.Import(fr, kPhoneFlightTable);

  TClientDataSet dh;
  CreatePhoneDataSet(dh, kPhoneDutyHoursTable);
  for (int32_t i = 0; i < s.ReadOnlyRows + s.NewDutyDays; ++i) {
    const bool readOnly = i < s.ReadOnlyRows;
    // Read-only days go back from three days ago; new days start today and run forward, so two of
    // them are today and tomorrow.
    const int32_t day = readOnly ? today - 3 - i : today + (i - s.ReadOnlyRows);
    const int32_t minutes = 240 + 30 * r.Below(8);
    dh.Append();
    dh.FieldByName("DATE").SetAsDateTime(day);
    dh.FieldByName("DAY").SetAsString(IntToStr(day % 7));
    dh.FieldByName("DP1STIME").SetAsString("0700");
    dh.FieldByName("DP1ETIME").SetAsString(Clock4(420 + minutes));
    // The same duty in two forms: 270 minutes are "4:30" or "4.5" here, but plain "270" in DP1
    // below.
    dh.FieldByName("DHOURS").SetAsString(MinsToPPCFormat(minutes, s.MinutesFormat, fs));
    dh.FieldByName("DP1").SetAsString(IntToStr(minutes));
    dh.FieldByName("DP2").SetAsString("0");
    dh.FieldByName("READONLY").SetAsBoolean(readOnly);
    dh.Post();
  }
  importer.Import(dh, kPhoneDutyHoursTable);

  TClientDataSet sr;
  CreatePhoneDataSet(sr, kPhoneSimulatorTable);
  for (int32_t i = 0; i < s.ReadOnlyRows + s.NewSimRecords; ++i) {
    const bool readOnly = i < s.ReadOnlyRows;
    sr.Append();
    // New records start today and go back a day at a time; read-only ones start 40 days ago.
    sr.FieldByName("DATE").SetAsDateTime(today - (readOnly ? 40 + i : i));
    // Type and code are in small letters, while FillDesktop writes "B737SIM" and "FFS".
    sr.FieldByName("TYPE").SetAsString("b737sim");
    sr.FieldByName("CODE").SetAsString("ffs");
    sr.FieldByName("TEST").SetAsString(kSimTests[r.Below(4)]);
    sr.FieldByName("DUR").SetAsString(MinsToPPCFormat(120, s.MinutesFormat, fs));
    sr.FieldByName("INS").SetAsBoolean(false);
    sr.FieldByName("ILS1").SetAsString(PhoneCount(r.Below(3)));
    sr.FieldByName("VOR").SetAsString(PhoneCount(r.Below(2)));
    sr.FieldByName("REMARKS").SetAsString(readOnly ? "" : "Check ride");
    sr.FieldByName("READONLY").SetAsBoolean(readOnly);
    sr.FieldByName("VALID").SetAsBoolean(true);
    sr.Post();
  }
  importer.Import(sr, kPhoneSimulatorTable);
  db.Close();
}

}  // namespace nx::sample
