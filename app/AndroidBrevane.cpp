/*
 * Synchronises a phone's logbook database with the desktop tables and sends the phone file back.
 * FormCreate drives the run: it checks settings and desktop tables, fetches the phone file through
 * an IPhoneLink, runs the numbered stages in order, and returns the file with ReturnAndReport.
 * Phone rows reach the desktop through PPCOverwitesPC, one transaction per stage; desktop rows
 * reach the phone through queries or client data sets that ExportTable writes into the phone file.
 * The stages share one phone query, the pending and failed flags, and the lists of records
 * written. A marker file, together with a token row in the desktop database, lets a later run tell
 * which flights an unfinished run really copied.
 */
#include "AndroidBrevane.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <system_error>

#include "DateTimeFormat.h"
#include "NumberFormat.h"
#include "PhoneTables.h"
#include "SyncMessages.h"
#include "UsbTransfer.h"
#include "ValueFormat.h"
#include "WifiTransfer.h"
#include "nxsdDataDictionaryField.h"
#include "nxsrDataDictionary.h"

namespace nx {

namespace fs = std::filesystem;

namespace {

// A line of the unfinished-run marker naming a flight that run copied.
const std::string kMarkerFlight = "flight\t";
// A line of the marker before the flights of one copy: they count as copied
// only if the witness row names that copy, i.e. its commit happened.
const std::string kMarkerStage = "stage\t";

// Joins four 32-bit random values as eight hex digits each, so a token is 32 characters long. That
// fits the 40-character Run field that PrepareRunWitness creates, and hex digits cannot clash with
// the tabs and line ends of the marker file.
std::string NewStageToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) token += Format("%08x", static_cast<uint32_t>(random()));
  return token;
}

// Stage warnings, as the user knows them.
constexpr const char* kWarnFlightsToPc =
    "Your app's flight records have not been transferred  to your PC due to an error. ";
constexpr const char* kWarnRegistrations =
    "Your Tarvek A/C registrations have not been transferred  to your Android device due to an "
    "error. ";
constexpr const char* kWarnDutyRead =
    "Your Android device's Duty Hours records have not been transferred  to your PC due to an "
    "error. ";
constexpr const char* kWarnDutyToPc =
    "Your app's Duty Hours have not been transferred  to your Tarvek database due to an error. ";
constexpr const char* kWarnFdp =
    "Your Tarvek Pro FDP Table data has not been transferred  to your Android device due to an "
    "error. ";
constexpr const char* kWarnSimRead =
    "Your app's Sim records have not been transferred  to your PC due to an error. ";
constexpr const char* kWarnSimToPhone =
    "Your Tarvek last 365-day Sim records have not been transferred  to your Android device due "
    "to an error. ";
constexpr const char* kWarnSimToPc =
    "Your Android device's Sim records have not been transferred  to your Tarvek database due "
    "to an error. ";
constexpr const char* kWarnReturnWifi =
    "Your Tarvek Android device's database has not been transferred to your Android device due "
    "to an error. ";
constexpr const char* kNoDevice =
    "Cannot connect to your Android device. Please check that the USB cable is connected and "
    "that Settings>Applications>Development>USB debugging on the device is checked.";
constexpr const char* kNoFile =
    "The Brevane cannot retrieve your Android device's database file. Please check that the USB "
    "cable is connected and that Settings>Applications>Development>USB debugging on the device "
    "is checked.";
// Shown in place of kSyncDone while PLogbook1 still holds flights. Stage 7 has then left the phone
// without recent desktop flights, so a second sync is needed to bring them over.
constexpr const char* kSync1Done =
    "Sync 1 with your Tarvek Android app has been completed successfully. Please now transfer "
    "your Android flight records to your PC's database and carry out Sync 2.";
constexpr const char* kNoSettingsFile =
    "The settings file %s is missing. Please start Tarvek Pro once, so that it writes its "
    "settings, then re-start the Android Brevane.";
constexpr const char* kSyncDone = "Syncing with your Tarvek Android app has been completed successfully.";
constexpr const char* kReturnFailedUsb =
    "Your Android device's Tarvek database has not been transferred to your Android device due "
    "to an error.";

// A stage that does no more than run one desktop query and export its rows. The row gives the
// phone table and the warning; the query object itself is picked by stage number in
// StageQueryExport, so a new row needs a branch there as well.
struct TQueryStage {
  int32_t Stage;
  const char* Name;
  const char* Table;
  const char* Warning;
};
// The numbers are those FormCreate passes: 4, 5 and 6 in a loop, 10 and 12 later on. A number
// without a row here makes StageQueryExport return without a word.
constexpr TQueryStage kQueryStages[] = {
    {4, "Airports", "AP",
     "Your Tarvek Airports have not been transferred  to your Android device due to an error. "},
    {5, "Captains' names", "P1",
     "Your Tarvek PIC names have not been transferred  to your Android device due to an error. "},
    {6, "Co-pilots' names", "P2",
     "Your Tarvek Co-pilot names have not been transferred  to your Android device due to an "
     "error. "},
    {10, "Student codes", "STU",
     "Your Tarvek Student codes have not been transferred  to your Android device due to an "
     "error. "},
    {12, "Simulator device types", "SD",
     "Your Sim Device types have not been transferred  to your Android device due to an error. "},
};

// Changes the bytes a to z and leaves the others as they are, so the result does not depend on the
// locale and multi-byte characters stay intact: "b737" becomes "B737".
std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Searching backwards from position 0 can match at the start and nowhere else, so the rest of the
// text is not scanned.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The script that the queries for one column of "LOGBOOK1" run: distinct
// values into a temporary table, one empty value when there is none.
std::string DistinctColumnScript(const char* column, const char* table, const char* where) {
  // The column name serves the select list and the ORDER BY, hence the arguments column, table,
  // where, column. The condition goes in as an argument, so its :lookupdate reaches the query text
  // unchanged. The inserted empty value guarantees that the last SELECT yields at least one row to
  // export.
  return Format(
      "SELECT DISTINCT \"%s\"\nINTO ##Temp\nFROM \"%s\" \nWHERE %s\nORDER BY \"%s\" ASC;\n"
      "IF (SELECT COUNT(*) FROM ##Temp) = 0 THEN\nINSERT INTO ##Temp \nVALUES ('');\n"
      "END IF;  \nSELECT *\nFROM ##Temp;",
      column, table, where, column);
}

// Leaves :lookupdate in the text as a parameter; SetLookupDate must give it a value before the
// query is opened.
std::string RecentWhere(const char* column) {
  return Format("\"Date\" >= :lookupdate AND \"%s\" <>''", column);
}

// Closes what a stage opened on every way out.
class TScopeExit {
public:
  explicit TScopeExit(std::function<void()> fn) : Fn(std::move(fn)) {}
  // The destructor may run while another exception is unwinding the stack, and an exception
  // leaving it would end the program. What the closing work throws is therefore dropped.
  ~TScopeExit() {
    try {
      Fn();
    } catch (...) {
    }
  }
  // A copy would run the closing work a second time.
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

private:
  std::function<void()> Fn;
};

// Over adb.
class TUsbPhoneLink final : public IPhoneLink {
public:
  TUsbPhoneLink(TUsbContext ctx, IDialogs& dialogs, std::string instruction)
      : Ctx(std::move(ctx)), Dialogs(dialogs), Instruction(std::move(instruction)) {}
  bool IsWifi() const override { return false; }
  // The device is looked for before the file is asked for, so that an unplugged phone gives the
  // message about the connection and not the one about the file.
  bool Fetch() override {
    TUsbFailure failure;
    if (!CheckForDevice(Ctx, &failure)) return Failed(failure, kNoDevice);
    if (!GetFileFromAndroid(Ctx, &failure)) return Failed(failure, kNoFile);
    return true;
  }
  bool Return() override { return SendFileToAndroid(Ctx); }
  // Between calls this link keeps its context and its texts but no connection, so there is nothing
  // to close.
  void Finish() override {}

private:
  // The phone's message when the phone is the cause; an interrupted run
  // says so itself.
  bool Failed(const TUsbFailure& failure, const char* phoneCause) {
    // An interrupt can make the adb call fail as well. Returning without a box here leaves the
    // message to FormCreate, which tests the same flag after a failed fetch and throws
    // ESyncInterrupted.
    if (Ctx.Interrupted && Ctx.Interrupted()) return false;
    Dialogs.ErrorBox(Instruction, failure.empty() ? phoneCause : failure);
    return false;
  }

  TUsbContext Ctx;
  // Held by reference, so the dialogs must outlive the link.
  IDialogs& Dialogs;
  std::string Instruction;
};

// Over the companion library, with the progress dialog.
class TWifiPhoneLink final : public IPhoneLink {
public:
  TWifiPhoneLink(TWifiContext ctx, std::string title) : Transfer(ctx), Dialogs(ctx.Dialogs) {
    Dialogs.SetMainInstruction("Synchronising Tarvek - Android Databases...");
    Dialogs.SetTitle(title);
  }
  bool IsWifi() const override { return true; }
  // The dialog is shown before the transfer starts. The click handler is set once the transfer has
  // succeeded, and from then on a Cancel click sets a flag that CheckInterrupted finds at its next
  // call.
  bool Fetch() override {
    Dialogs.Show();
    if (Transfer.startDunmoreler()) {
      // The dialog stays up until the end and takes Ctrl-C as its Cancel:
      // from now on that stops the copies.
      Dialogs.OnControlClick = [this](int controlId, bool&) {
        // The click is noted and nothing is thrown from inside the dialog's callback; the copy
        // loops stop between two rows, where the open transaction can be rolled back.
        if (controlId == idCancel) StopAsked = true;
      };
      return true;
    }
    // FormCreate returns without calling Finish after a fetch that failed for a reason other than
    // an interrupt, so the socket and the dialog are closed here.
    Finish();
    return false;
  }
  bool StopRequested() override {
    // Lets waiting clicks be handled first, so that a Cancel made while rows were being copied has
    // set StopAsked before it is returned.
    if (Dialogs.Showing()) Dialogs.ProcessMessages();
    return StopAsked;
  }
  bool Return() override { return Transfer.SendFileToAndroid_WiFi(); }
  void Finish() override {
    Transfer.CloseSocketAndUnload();
    if (Dialogs.Showing()) Dialogs.Close();
  }
  // Gives the transfer's own word on a cancelled fetch, which is not the same as StopAsked.
  // FormCreate uses it after a failed fetch to choose between Interrupted and EarlyEnd.
  bool Cancelled() const override { return Transfer.SyncCancelled(); }

private:
  TWifiTransfer Transfer;
  IDialogs& Dialogs;
  bool StopAsked = false;
};

// Fsyncs a file or folder; false when it cannot be opened or synced.
bool SyncPath(const std::string& path, bool folder) {
  // O_DIRECTORY makes the open fail when a path given as a folder is something else, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile. Syncing a folder makes the adding or
  // removing of its entries last through a power loss.
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  // The result is kept so that the descriptor is closed whether or not the sync worked.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Convert on a phone column's text; a text that does not convert names its
// column and value, and what it should be.
template <typename F>
auto ConvertColumn(const std::string& column, const std::string& text, const char* expected,
                   F convert) {
  // Rewords EConvertError and lets other exceptions pass as they are. With column ILS1 and the
  // text x, the message names ILS1, quotes x and ends in "is not a whole number". PPCOverwitesPC
  // then puts the row number and date in front.
  try {
    return convert(text);
  } catch (const EConvertError&) {
    throw EConvertError(Format("%s %s is not %s", column, QuoteValue(text), expected));
  }
}

// Completes the sentence "... is not ..." that ConvertColumn builds.
constexpr const char* kWholeNumber = "a whole number";

}  // namespace

// Gives 130 for an interrupted run, the shell's usual code for a program ended by Ctrl-C (128 plus
// signal 2). A run that ended early and one that finished with warnings both give 1.
int SyncExitCode(TSyncEnd end) {
  switch (end) {
    case TSyncEnd::Completed: return 0;
    case TSyncEnd::Interrupted: return 130;
    default: return 1;
  }
}

// Builds the tables, queries and client sets without opening them; each stage opens what it needs
// and closes it again. The table names given here are starting values, since OpenTable sets name
// and index anew: nxTable8 reads PLogbook1 in stage 1 and Logbook4 in stage 11.
TFormMain::TFormMain(TMainContext ctx) : FS(DefaultFormatSettings()), Ctx(std::move(ctx)) {
  TnxDatabase* db = Ctx.DM.nxDatabase1.get();
  const auto table = [db](const char* name, const char* tableName, const char* index) {
    auto t = std::make_unique<TnxTable>();
    t->SetName(name);
    t->SetDatabase(db);
    t->SetTableName(tableName);
    t->SetIndexName(index);
    return t;
  };
  nxTable1 = table("nxTable1", "LOGBOOK1", "Date");
  nxTable2 = table("nxTable2", "Logbook2", "regist");
  nxTable3 = table("nxTable3", "Logbook3", "regist");
  nxTable4 = table("nxTable4", "PLogbook1", "");
  nxTable5 = table("nxTable5", "Logbook5", "Date");
  nxTable5->SetFiltered(true);
  nxTable6 = table("nxTable6", "Logbook19", "");
  nxTable7 = table("nxTable7", "LOGBOOK9", "F_CREW");
  nxTable8 = table("nxTable8", "PLogbook1", "");
  nxTable9 = table("nxTable9", "Logbook4", "Date");
  nxTable9->SetFiltered(true);

  const auto query = [db](const char* name, const std::string& sql, bool live, bool paramCheck) {
    // Read as the form reads its queries: while loading, a reference
    // becomes a marker even with ParamCheck off (nxQuery6's lookupdate).
    auto q = std::make_unique<TnxQuery>();
    q->BeginLoading();
    q->SetName(name);
    q->SetDatabase(db);
    q->SetRequestLive(live);
    q->SetParamCheck(paramCheck);
    q->SetSQLText(sql);
    q->EndLoading();
    return q;
  };
  // Needs a value for :lookupdate, which StageRegistrations sets. DISTINCT gives one row per
  // registration however many flights the aircraft has.
  nxQuery2 = query("nxQuery2",
                   "SELECT DISTINCT \"regist\"\nFROM \"LOGBOOK1\" \nWHERE \"Date\" >= :lookupdate "
                   "AND \"from\" <>''\nORDER BY \"regist\" ASC",
                   false, true);
  nxQuery3 = query("nxQuery3", DistinctColumnScript("from", "LOGBOOK1", RecentWhere("from").c_str()),
                   false, true);
  nxQuery4 = query("nxQuery4", DistinctColumnScript("capt", "LOGBOOK1", RecentWhere("capt").c_str()),
                   false, true);
  nxQuery5 = query("nxQuery5",
                   DistinctColumnScript("copilot", "LOGBOOK1", RecentWhere("copilot").c_str()),
                   true, true);
  // The inner join limits the students to those with a flight on or after the lookup date, and
  // DISTINCT keeps a student with many such flights from appearing more than once.
  nxQuery6 = query("nxQuery6",
                   "SELECT DISTINCT LOGBOOK6.\"stu\",\"Last_Name\",\"First_Name\"\nFROM LOGBOOK6\n"
                   "INNER JOIN LOGBOOK1\nON LOGBOOK6.STU=LOGBOOK1.STU\nWHERE "
                   "LOGBOOK1.\"DATE\">=:lookupdate\nORDER BY LOGBOOK6.STU",
                   true, false);
  // Its condition has no date, which is why StageQueryExport sets no lookup date for stage 12.
  nxQuery7 = query("nxQuery7", DistinctColumnScript("type", "LOGBOOK2", "\"CAT\"='SIM'"), false, true);

  // The column layout comes from the phone table of the given name, so each set has to be exported
  // to that same table: ClientDataSet1 to AC, ClientDataSet3 to DH, and so on.
  const auto client = [](const char* name, std::string_view phoneTable) {
    auto c = std::make_unique<TClientDataSet>();
    c->SetName(name);
    CreatePhoneDataSet(*c, phoneTable);
    return c;
  };
  ClientDataSet1 = client("ClientDataSet1", "AC");
  ClientDataSet3 = client("ClientDataSet3", "DH");
  ClientDataSet4 = client("ClientDataSet4", "FR");
  ClientDataSet5 = client("ClientDataSet5", "FDP");
  ClientDataSet6 = client("ClientDataSet6", "iPhoneConfig");
  ClientDataSet7 = client("ClientDataSet7", "SR");
}

TFormMain::~TFormMain() {
  // Datasets go before the database they name.
  nxQuery2.reset(); nxQuery3.reset(); nxQuery4.reset();
  nxQuery5.reset(); nxQuery6.reset(); nxQuery7.reset();
  nxTable1.reset(); nxTable2.reset(); nxTable3.reset(); nxTable4.reset(); nxTable5.reset();
  nxTable6.reset(); nxTable7.reset(); nxTable8.reset(); nxTable9.reset();
}

// ------------------------------------------------------------------ helpers

void TFormMain::Line(const std::string& text) {
  // Ends a progress display that may still be running before a full line is written. Without a
  // StageOut stream the text is dropped.
  Ctx.Dialogs.ProgressDone();
  if (Ctx.StageOut) *Ctx.StageOut << text << std::endl;
}

// Shows every fiftieth row: a table of 120 rows shows 50 and 100, and the final total comes from
// Count.
void TFormMain::ShowProgress(int32_t done, const char* what) {
  // Often enough to move, seldom enough to cost nothing.
  if (done % 50 == 0) Ctx.Dialogs.Progress(Format("  %d %s", done, what));
}

// Keeps the number in Moved as well as printing it.
void TFormMain::Count(const std::string& what, int32_t n) {
  Moved.push_back({what, n});
  Line(Format("  %s: %d", what, n));
}

// Two things can stop a run: the caller's Interrupted function and a Cancel in the link's dialog.
// FetchedLink is null until the fetch has succeeded and again during the return, so the dialog is
// not asked at those times.
void TFormMain::CheckInterrupted() {
  if ((Ctx.Interrupted && Ctx.Interrupted()) || (FetchedLink && FetchedLink->StopRequested()))
    throw ESyncInterrupted();
}

// Runs one stage's work so that a failure costs that stage and not the run: the user is warned,
// false comes back and FormCreate goes on. An interrupt is caught first and thrown on, since the
// general handler would otherwise turn it into a mere warning.
bool TFormMain::Guarded(const std::string& warning, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const ESyncInterrupted&) {
    throw;
  } catch (const std::exception& e) {
    StageWarning(warning, e.what());
    return false;
  }
}

// Sets AnyWarning, so a run whose file does reach the phone still ends as Warnings and not as
// Completed.
void TFormMain::StageWarning(const std::string& warning, const std::string& cause) {
  AnyWarning = true;
  Line("  failed: " + UserCause(cause));
  Ctx.Dialogs.WarningBox(warning + kCheckHint);
}

// The table is closed before its name and index change, because the same object may still be open
// on another table from an earlier stage.
void TFormMain::OpenTable(TnxTable& table, const std::string& name, const std::string& index) {
  table.Close();
  table.SetTableName(name);
  table.SetIndexName(index);
  table.Open();
}

// All reading from the phone goes through this one query. Opening a new statement drops the rows
// of the previous one, so a caller must be done with them first; CheckRowsLeftOut, for example,
// forces its callers to open their own statement again afterwards.
void TFormMain::OpenPhone(const std::string& sql) {
  DISQLite3UniDirQuery1.Close();
  DISQLite3UniDirQuery1.Open(sql);
}

// Writes a client set or a query result into a phone table and counts the rows; another kind of
// data set is refused. The import replaces what the table held: StagePhoneFlights relies on this
// when it exports an empty set to clear FR.
void TFormMain::ExportTable(TDataSet& dataSet, const std::string& table) {
  int32_t rows = 0;
  if (dataSet.Active()) rows = dataSet.RecordCount();
  if (auto* c = dynamic_cast<TClientDataSet*>(&dataSet)) {
    DISQLite3DataSetImporter1.Import(*c, table);
  } else if (auto* q = dynamic_cast<TnxQuery*>(&dataSet)) {
    DISQLite3DataSetImporter1.Import(*q, table);
    rows = q->RecordCount();
  } else {
    throw EDatabaseError("No export for dataset " + dataSet.Name());
  }
  Count("rows written to phone table " + table, rows);
}

// With the change log off, the rows added next are stored as plain data and no record of edits is
// kept beside them.
void TFormMain::EmptyClient(TClientDataSet& dataSet) {
  dataSet.EmptyDataSet();
  dataSet.SetLogChanges(false);
}

// Takes a limit kept as text, so " 28 " gives 28 while an empty text throws an error naming the
// setting. FD28 and DD28 come through here before they are used as numbers of days.
int32_t TFormMain::LimitAsInteger(const std::string& name, const std::string& value) const {
  int32_t n = 0;
  if (!TryStrToInt(Trim(value), n))
    throw EConvertError(Format("The settings limit %s ('%s') is not a whole number", name, value));
  return n;
}

// Recognises the blank row that StageRecentFlights writes when there is no flight to send. A
// column holding "0" is not empty, so a row of zeros counts as real data.
bool TFormMain::PhoneRowAllEmpty() {
  auto& q = DISQLite3UniDirQuery1;
  for (int32_t i = 0; i < q.FieldCount(); ++i)
    if (!q.Fields(i).IsNull() && !q.Fields(i).AsString().empty()) return false;
  return true;
}

// Rows that the desktop wrote carry READONLY and must not come back as new ones. Flights and
// simulator records are sent with it set, duty days when they lie before today.
bool TFormMain::PhoneReadOnly() {
  return DISQLite3UniDirQuery1.FieldByName("READONLY").AsInteger() != 0;
}

std::string TFormMain::PhoneText(const char* name) {
  return CheckedText(DISQLite3UniDirQuery1.FieldByName(name));
}

std::string TFormMain::PhoneTextAt(int32_t position) {
  return CheckedText(DISQLite3UniDirQuery1.Fields(position));
}

// Returns the stored form of a phone text and notes when characters were lost in it. The message
// text is built for the first loss alone; later ones just raise the count that ReportLossyText
// shows.
std::string TFormMain::CheckedText(const TDISQLite3Field& field) {
  std::string text = field.AsString();
  const std::string lost = field.LostText();
  // From here on something was lost. LossyColumns lists the columns already counted for row
  // LossyRow and is emptied when RowsSeen has moved on. The simulator copy reads the duration
  // twice, as "DUR" and as "Dur"; both find the same field name, so the loss counts once.
  if (lost.empty()) return text;
  // A value read twice is counted once.
  if (LossyRow != RowsSeen) LossyColumns.clear();
  LossyRow = RowsSeen;
  for (const std::string& c : LossyColumns)
    if (c == field.FieldName()) return text;
  LossyColumns.push_back(field.FieldName());
  if (++LossyValues == 1)
    FirstLossy = Format("row %d%s, %s %s stored as %s", RowsSeen, PhoneRowDate(), field.FieldName(),
                        QuoteValue(lost), QuoteValue(PhoneTextToUtf8(text)));
  return text;
}

// Called after the commit, so the user hears only of rows that were stored. It shows a message
// without StageWarning, so lost characters alone do not keep a run from ending as Completed.
// Resetting the count prevents a second report.
void TFormMain::ReportLossyText(const char* table) {
  if (LossyValues == 0) return;
  const std::string text =
      Format("%d values of the phone's %s rows hold characters that the desktop's code page does "
             "not have; they were stored with \"?\" in their place. The first: %s.",
             LossyValues, table, FirstLossy);
  Line("  note: " + text);
  Ctx.Dialogs.MessageDlg(TMsgDlgType::mtWarning, text);
  LossyValues = 0;
}

// The duty and simulator stages read rows with DATE>0 and later replace the whole phone table, so
// a row without a usable date would vanish. This makes the stage fail instead. NULL needs its own
// test, since NOT (NULL>0) is NULL in SQL and would not select the row.
void TFormMain::CheckRowsLeftOut(const std::string& table) {
  OpenPhone("Select * FROM " + table + " WHERE DATE IS NULL OR NOT (DATE>0)");
  TScopeExit close([this] { DISQLite3UniDirQuery1.Close(); });
  for (; !DISQLite3UniDirQuery1.Eof(); DISQLite3UniDirQuery1.Next()) {
    // Rows that came from the desktop and blank rows carry nothing that could be lost.
    if (PhoneReadOnly() || PhoneRowAllEmpty()) continue;
    throw EConvertError(Format("A row of the phone table %s has no date", table));
  }
}

// Refuses a text too long for its field and names the field. The text is cut to the field's size
// and the byte lengths are compared: for size 4, a five-letter text comes back shorter and throws,
// a four-letter one does not. Fields that are not text fields skip this test.
void TFormMain::SetChecked(TField& field, const Variant& value) {
  if (value.IsString() && (field.DataType() == ftString || field.DataType() == ftFixedChar ||
                           field.DataType() == ftWideString)) {
    const std::string text = value.AsString();
    if (static_cast<int32_t>(Utf8Left(text, static_cast<size_t>(field.Size())).size()) <
        static_cast<int32_t>(text.size()))
      throw EConvertError(Format("The text %s is longer than the %d characters of field %s", QuoteValue(text),
                                 field.Size(), field.FieldName()));
  }
  field.SetValue(value);
}

// Takes a snapshot of a table before the copying starts. Records written later in the run are not
// in it, so two equal phone rows, neither of them known before, are both copied.
std::vector<TFormMain::TKnownRecord> TFormMain::LoadKnown(TnxTable& table,
                                                           const std::vector<std::string>& fields) {
  std::vector<TKnownRecord> known;
  for (table.First(); !table.Eof(); table.Next()) {
    TKnownRecord k;
    for (const std::string& name : fields) k.Values.push_back({name, table.FieldByName(name).Value()});
    known.push_back(std::move(k));
  }
  return known;
}

namespace {
// Known is a record's value, V the value a phone row writes; a null reads
// as the empty text, 0 or False.
bool SameVariant(const Variant& known, const Variant& v) {
  if (v.IsNullOrEmpty()) return known.IsNullOrEmpty() || (known.IsString() && known.AsString().empty());
  // The record holds null: it equals an empty text, False or 0, according to the type of the
  // phone's value.
  if (known.IsNullOrEmpty()) {
    if (v.IsString()) return v.AsString().empty();
    if (v.VarType() == varBoolean) return !v.AsBoolean();
    return v.AsDouble() == 0;
  }
  if (v.IsString()) return known.AsString() == v.AsString();
  // Dates are compared by whole day, so 45000.0 and 45000.5 count as equal.
  if (v.VarType() == varDate) return std::floor(known.AsDouble()) == std::floor(v.AsDouble());
  if (v.VarType() == varBoolean) return known.AsBoolean() == v.AsBoolean();
  return known.AsDouble() == v.AsDouble();
}
}  // namespace

// Looks for a record not yet used that agrees in each written field, and marks it used. One record
// thus answers for one phone row: with two equal rows on the phone and one in the table, the first
// is found and the second is copied. Fields that the phone does not write are not compared.
bool TFormMain::TakeKnown(std::vector<TKnownRecord>& known, const TWrittenRow& values) {
  for (TKnownRecord& k : known) {
    if (k.Used) continue;
    bool same = true;
    for (const TWritten& w : values) {
      const TWritten* kv = nullptr;
      for (const TWritten& x : k.Values)
        if (SameFieldName(x.Field, w.Field)) kv = &x;
      // A field missing from the record counts as a difference.
      if (!kv || !SameVariant(kv->Value, w.Value)) {
        same = false;
        break;
      }
    }
    if (same) {
      k.Used = true;
      return true;
    }
  }
  return false;
}

// Writes one record and returns its bookmark, by which TakeOut can find it again. Positions
// zeroFrom to zeroTo, both included, are first set to 0 where the field is a float or small
// integer; 0 and -1 switch this off, as the duty copy does.
TBookmark TFormMain::WriteRecord(TnxTable& table, const TWrittenRow& values, int32_t zeroFrom,
                                 int32_t zeroTo, bool insertInPlaceOfCurrent) {
  // Replacing means deleting the current record, so the caller must have positioned the table on
  // it. Cancel below drops the new record but does not bring the old one back; that is left to the
  // rollback of the surrounding transaction.
  if (insertInPlaceOfCurrent) {
    table.Delete();
    table.Insert();
  } else {
    table.Append();
  }
  try {
    // The zeros go in before the values, otherwise they would wipe them. They matter for numeric
    // columns that the phone row does not supply, which would stay null.
    for (int32_t p = zeroFrom; p <= zeroTo && p < table.FieldCount(); ++p) {
      const TFieldType t = table.Fields(p).DataType();
      if (t == ftFloat || t == ftSmallint) table.Fields(p).SetAsInteger(0);
    }
    for (const TWritten& w : values) SetChecked(table.FieldByName(w.Field), w.Value);
    table.Post();
  } catch (...) {
    // Takes the table out of its insert state before the error travels on to the rollback.
    table.Cancel();
    throw;
  }
  return table.GetBookmark();
}

// Runs the work and commits it, or rolls it back and throws the first error on; an error of the
// rollback itself is swallowed so that it cannot hide the cause. The committed callback runs
// outside the try block, since nothing can be rolled back by then.
void TFormMain::InOneTransaction(const std::function<void()>& work,
                                 const std::function<void()>& committed) {
  TnxDatabase& db = *Ctx.DM.nxDatabase1;
  db.StartTransaction(false);
  try {
    work();
    db.Commit();
  } catch (...) {
    // A commit that failed has ended its transaction already.
    try {
      if (db.InTransaction()) db.Rollback();
    } catch (...) {
    }
    throw;
  }
  if (committed) committed();
}

// Deletes the records whose bookmarks are listed, in one transaction: either they all go or they
// all stay. The list is emptied on both outcomes, so a later call does nothing. False means that
// the records are still in the table.
bool TFormMain::TakeOut(TnxTable& table, std::vector<TBookmark>& written, const std::string& what,
                        bool flights) {
  if (written.empty()) return true;
  const int32_t count = static_cast<int32_t>(written.size());
  try {
    InOneTransaction([&] {
      // Goes backwards, so the records written last are deleted first.
      for (auto it = written.rbegin(); it != written.rend(); ++it) {
        table.GotoBookmark(*it);
        table.Delete();
      }
      // The marker still names the flights; with the witness row changed in
      // the same commit, a rerun no longer takes them as copied.
      if (flights && !StageToken.empty()) WriteRunWitness(NewStageToken());
    }, [&] {
      // The token is dropped once the deletion is committed. After a failed deletion it stays,
      // because the marker's flights are then still on the desktop.
      if (flights) StageToken.clear();
    });
  } catch (const std::exception& e) {
    Line(Format("  failed: the %d records written to %s stay there: %s", count, what,
                UserCause(e)));
    written.clear();
    return false;
  }
  written.clear();
  Count("records taken out of " + what, count);
  return true;
}

// Undoes this run's copies when the phone file will not be sent: the phone still holds those rows,
// and leaving them on the desktop would double them. Flights and simulator records are tracked for
// this. Duty days are not, but a rerun replaces them by date.
void TFormMain::TakeOutUnsent() {
  bool whole = true;
  const auto takeOut = [&](TnxTable& table, const char* name, const char* index,
                           std::vector<TBookmark>& written, bool flights) {
    if (written.empty()) return;
    try {
      OpenTable(table, name, index);
    } catch (const std::exception& e) {
      Line(Format("  failed: the records written to %s stay there: %s", name, UserCause(e)));
      whole = false;
      return;
    }
    TScopeExit close([&table] { table.Close(); });
    // TakeOut stands first in the expression, so it runs even when an earlier table has already
    // failed.
    whole = TakeOut(table, written, name, flights) && whole;
  };
  takeOut(*nxTable4, "PLogbook1", "", FlightsWritten, true);
  takeOut(*nxTable9, "Logbook4", "Date", SimsWritten, false);
  // If any record stayed behind, the marker has to keep naming this run's flights, so it is left
  // alone.
  if (!whole || !MarkerWritten) return;
  // Nothing of this run is left for the next one to find; what runs before
  // it left still is.
  CopiedFlights.clear();
  try {
    // With CopiedFlights empty, the rewritten marker holds just the flights carried over from
    // earlier unfinished runs. If no marker was there at the start, the file goes altogether.
    if (UnfinishedRunFound) WriteUnfinishedMarker();
    else RemoveUnfinishedMarker();
  } catch (const std::exception& e) {
    Line("  failed: " + UserCause(e));
  }
}

// ------------------------------------------------------------- the run

void TFormMain::FormCreate() {
  // Declared outside the try block, so the link is still alive when the handlers below call Finish
  // on it. A link given in Ctx.Link is used but not owned.
  std::unique_ptr<IPhoneLink> ownLink;
  IPhoneLink* link = Ctx.Link;
  std::unique_ptr<TMemIniFile> ini;
  try {
    // CurrentStep is the start of the error message in the last handler, so it has to be set
    // before the work it names.
    CurrentStep = "Reading the settings file";
    const std::string iniPath = Ctx.DM.DataFolder + "/" + kSettingsFileName;
    std::error_code ec;
    // The desktop program writes it; without it there is no lookup date,
    // and nothing should be fetched or written first.
    if (!fs::is_regular_file(iniPath, ec))
      throw EFOpenError(Format(kNoSettingsFile, iniPath));
    ini = std::make_unique<TMemIniFile>(iniPath);
    CurrentStep = "Opening the desktop tables";
    // Done before the fetch, so a table that cannot be opened ends the run while the phone is
    // still untouched.
    CheckDesktopTables();
    CurrentStep = "Reading the settings file";
    // Prepare reads the marker of an earlier run. It has to come before WriteUnfinishedMarker,
    // which overwrites that file.
    Prepare(*ini);

    // 6: fetch.
    const std::string instruction = std::string("Android Brevane V") + Version;
    if (!link) {
      if (Ctx.DM.WifiSync) {
        const std::string user = ini->ReadString("registration", "UserName", "");
        ownLink = std::make_unique<TWifiPhoneLink>(
            TWifiContext{Ctx.DM.DataFolder, ProgramFolder, Ctx.Dialogs, Ctx.Clock, user, [] {}},
            std::string(kProgramTitle) + " V" + Version);
      } else {
        TUsbContext usb{Ctx.DM.DataFolder, Ctx.Runner, Ctx.Clock};
        usb.Interrupted = Ctx.Interrupted;
        ownLink = std::make_unique<TUsbPhoneLink>(usb, Ctx.Dialogs, instruction);
      }
      link = ownLink.get();
    }
    CurrentStep = "Fetching the phone database";
    Line(Format("fetch: phone database over %s", link->IsWifi() ? "Wi-Fi" : "USB"));
    // Nothing has been written to the desktop tables yet, so a failed fetch needs no taking out. A
    // caller's interrupt is thrown to reach the common handler; a cancel in the dialog sets the
    // end state here.
    if (!link->Fetch()) {
      if (Ctx.Interrupted && Ctx.Interrupted()) throw ESyncInterrupted();
      RunEnd = link->Cancelled() ? TSyncEnd::Interrupted : TSyncEnd::EarlyEnd;
      Line("  failed: the phone database did not arrive");
      return;
    }
    // From here on CheckInterrupted also asks the link whether the user pressed Cancel.
    FetchedLink = link;
    // 7
    CurrentStep = "Opening the phone database";
    DISQLite3Database1.SetDatabaseName(Ctx.DM.DataFolder + "/TarvekPro.db");
    try {
      DISQLite3Database1.Connect();
    } catch (const std::exception&) {
      // A file cut short by a full disk is no damage of the phone's.
      if (FolderDiskFull(Ctx.DM.DataFolder)) throw Exception(FolderFullMessage(Ctx.DM.DataFolder));
      throw;
    }
    // 8, 9
    CurrentStep = "Reading the settings";
    // The settings row is filled from the members that ReadSettings sets, hence this order.
    ReadSettings(*ini);
    CurrentStep = "Rebuilding the settings row";
    RebuildSettingsRow();

    CurrentStep = "Marking the run as unfinished";
    // The marker is on disk before the first stage can change anything. It names only the carried
    // flights at this point, and stage 1 rewrites it with its own.
    WriteUnfinishedMarker();
    CheckInterrupted();
    // Stage 1 comes first because it sets PendingPhoneRecords, which stage 2 writes into the
    // settings row and stage 7 uses to decide whether it runs.
    StagePhoneFlights();
    CheckInterrupted();
    StageSettingsRow();
    CheckInterrupted();
    StageRegistrations();
    for (int32_t stage : {4, 5, 6}) {
      CheckInterrupted();
      StageQueryExport(stage);
    }
    CheckInterrupted();
    StageRecentFlights();
    CheckInterrupted();
    // False means that the phone's duty table could not be read. The file is then not sent back,
    // and the flights copied in stage 1 are taken out again.
    if (!StageDutyHours()) {
      RunEnd = TSyncEnd::EarlyEnd;
      TakeOutUnsent();
      link->Finish();
      return;
    }
    CheckInterrupted();
    StageDutyPeriods();
    CheckInterrupted();
    StageQueryExport(10);
    CheckInterrupted();
    if (!StageSimulator()) {
      RunEnd = TSyncEnd::EarlyEnd;
      TakeOutUnsent();
      link->Finish();
      return;
    }
    CheckInterrupted();
    StageQueryExport(12);
    CheckInterrupted();
    CurrentStep = "Returning the phone database";
    // The return is not broken off: the phone gets a whole file or none.
    FetchedLink = nullptr;
    ReturnAndReport(*link);
  } catch (const ESyncInterrupted& e) {
    RunEnd = TSyncEnd::Interrupted;
    const std::string message = std::string(e.what()) + " Nothing was sent to the phone.";
    Line("interrupted: " + message);
    Ctx.Dialogs.MessageDlg(TMsgDlgType::mtInformation, message);
    DISQLite3UniDirQuery1.Close();
    DISQLite3Database1.Close();
    // Throughout the stages the phone has kept its own file, so the desktop copies made from it
    // can be removed. The link may still be null here when the run ended before one was made.
    TakeOutUnsent();
    if (link) link->Finish();
  } catch (const std::exception& e) {
    RunEnd = TSyncEnd::EarlyEnd;
    const std::string message = CurrentStep + ": " + UserCause(e);
    Line("ended: " + message);
    Ctx.Dialogs.MessageDlg(TMsgDlgType::mtError, message);
    DISQLite3UniDirQuery1.Close();
    DISQLite3Database1.Close();
    TakeOutUnsent();
    if (link) link->Finish();
  }
}

// Opens each table once and lets the local object close it at the end of the loop pass. The error
// names the table.
void TFormMain::CheckDesktopTables() {
  for (const char* name : {"Logbook1", "Logbook2", "Logbook3", "Logbook4", "Logbook5", "LOGBOOK6",
                           "Logbook9", "PLogbook1"}) {
    TnxTable table;
    table.SetDatabase(Ctx.DM.nxDatabase1.get());
    table.SetTableName(name);
    try {
      table.Open();
    } catch (const std::exception& e) {
      throw EDatabaseError(Format("the desktop table %s cannot be opened: %s", name, UserCause(e)));
    }
  }
}

// Resets what a run starts with and reads the marker of an earlier one.
void TFormMain::Prepare(TMemIniFile& ini) {
  // 1-5
  PendingPhoneRecords = FlightCopyFailed = SimCopyFailed = false;
  DutyCategory = 0;
  ProgramFolder = Ctx.DM.ProgramFolder;
  Ctx.DM.ProfessionalEdition = true;
  FS = DefaultFormatSettings();
  FS.LongTimeFormat = "hh:nn";
  // This one format, with the month as a name, is swapped for a numeric one. FS is later used to
  // read and write dates, and its short format is the fallback when the settings file gives none.
  if (FS.ShortDateFormat == "dd-MMM-yy") {
    FS.ShortDateFormat = "mm/dd/yyyy";
    FS.DateSeparator = '/';
  }
  // The value is written only if the key is missing, so a choice already stored stays.
  if (!ini.ValueExists("Settings", "Palm")) {
    ini.WriteString("Settings", "Palm", "4");
    ini.UpdateFile();
  }
  ReadUnfinishedMarker();
}

// Reads the settings into members for RebuildSettingsRow, the queries and the date ranges. Limits
// get defaults first, then the duty category replaces those that its settings text supplies; a
// category outside 0 to 5 leaves DH7, DH28 and FH28 empty.
void TFormMain::ReadSettings(TMemIniFile& ini) {
  const char* s = "settings";
  MinutesFormat = ini.ReadBool(s, "mins", false);
  RegDefault = ini.ReadString(s, "regn", "");
  DH14 = FH3 = FH7 = "0";
  DD28 = FD28 = "28";
  DD14 = "14";
  DD7 = FD7 = "7";
  FD3 = "3";
  DH7.clear(); DH28.clear(); FH28.clear();
  AutoInst = ini.ReadBool(s, "inst", false);
  AutoIls = ini.ReadBool(s, "ils", false);
  DutyCategory = static_cast<int16_t>(ini.ReadInteger(s, "fdhcat", 0));

  // Cuts the first words off a settings text, one limit per word. For category 0 a text "a b c d
  // e" gives FH28 = b, DH28 = c, DH14 = d and DH7 = e; the first word is not used. A missing key
  // reads as "0", which leaves nothing for the later places.
  const auto pieces = [&](const char* key, int count) {
    std::string text = ini.ReadString(s, key, "0");
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(CutFirstWord(text));
    return out;
  };
  switch (DutyCategory) {
    case 0: {
      auto p = pieces("ukfxw", 5);
      FH28 = p[1]; DH28 = p[2]; DH14 = p[3]; DH7 = p[4];
      break;
    }
    case 1: {
      auto p = pieces("ukrty", 7);
      FH28 = p[2]; FH7 = p[3]; FH3 = p[4]; DH28 = p[5]; DH7 = p[6];
      break;
    }
    case 2: {
      auto p = pieces("usscd", 3);
      FH28 = p[1]; FH7 = p[2];
      auto q = pieces("ukfxw", 5);
      DH28 = q[2]; DH14 = q[3]; DH7 = q[4];
      break;
    }
    case 3: {
      auto p = pieces("ususcd", 3);
      FH28 = p[2];
      auto q = pieces("ukfxw", 5);
      DH28 = q[2]; DH14 = q[3]; DH7 = q[4];
      break;
    }
    // The only category that also sets the day counts. FD28 and DD28 from here decide how many
    // days of flights and duty hours go to the phone.
    case 4: {
      auto p = pieces("Idfdays", 5);
      FD28 = p[1]; DD28 = p[2]; DD14 = p[3]; DD7 = p[4];
      auto q = pieces("Idfhrs", 5);
      FH28 = q[1]; DH28 = q[2]; DH14 = q[3]; DH7 = q[4];
      break;
    }
    case 5: {
      auto p = pieces("easafxw", 6);
      FH28 = p[2]; DH28 = p[3]; DH14 = p[4]; DH7 = p[5];
      break;
    }
    default: break;
  }
  // Stored dates are read with the file's own format, whatever this
  // machine's format is.
  const std::string dateFormat = ini.ReadString(s, "DateFormat", FS.ShortDateFormat);
  const std::string firstDate = ini.ReadString(s, "firstdate", "");
  // "firstdate" stands in when "lookupdate" is missing. With neither the run ends, since the
  // queries would have no starting date.
  const std::string lookup = ini.ReadString(s, "lookupdate", firstDate);
  if (lookup.empty())
    throw EConvertError("The settings file gives neither \"lookupdate\" nor \"firstdate\"");
  LookupDate = tmpStrToDate(dateFormat, lookup, FS);
  AppType1 = ini.ReadString(s, "AppType1", "SRA");
  AppType2 = ini.ReadString(s, "AppType2", "PAR");
  AppType3 = ini.ReadString(s, "AppType3", "GPS");
  // Places 6 to 8 belong to phone columns 13 to 15, because PhoneSimValues looks names up by
  // column number minus 7.
  ApproachNames[6] = AppType1;
  ApproachNames[7] = AppType2;
  ApproachNames[8] = AppType3;
}

// Builds the new iPhoneConfig row from two sides: the user's defaults such as PICDEFAULT and
// DEPDEFAULT are carried over from the phone, the limits and formats come from the desktop
// settings. The row is exported in stage 2, once it is known whether flights are pending.
void TFormMain::RebuildSettingsRow() {
  TClientDataSet& c = *ClientDataSet6;
  EmptyClient(c);
  OpenPhone("Select * FROM iPhoneConfig");
  TScopeExit close([this] { DISQLite3UniDirQuery1.Close(); });
  auto& q = DISQLite3UniDirQuery1;
  // The set has just been emptied, so there may be no row for Edit to act on; if the state is
  // still dsBrowse, a row is appended.
  c.Edit();
  if (c.State() == TDataSetState::dsBrowse) c.Append();
  c.FieldByName("MINSFORMAT").SetAsBoolean(MinutesFormat);
  c.FieldByName("OPDEFAULT").SetAsBoolean(q.FieldByName("OPDEFAULT").AsInteger() != 0);
  c.FieldByName("SHOWPCRECS").SetAsBoolean(q.FieldByName("SHOWPCRECS").AsInteger() != 0);
  c.FieldByName("REGDEFAULT").SetAsString(RegDefault);
  c.FieldByName("PICDEFAULT").SetAsString(q.FieldByName("PICDEFAULT").AsString());
  c.FieldByName("DEPDEFAULT").SetAsString(q.FieldByName("DEPDEFAULT").AsString());
  c.FieldByName("P2DEFAULT").SetAsString(q.FieldByName("P2DEFAULT").AsString());
  // Kept because the exported row carries the new version. StageDutyPeriods needs the old one to
  // decide whether the FDP table lacks columns.
  PreviousVersion = q.FieldByName("COND_VER").AsString();
  c.FieldByName("COND_VER").SetAsString(Version);
  c.FieldByName("DB_VER").SetAsString("4.00");
  c.FieldByName("WIFI").SetAsBoolean(Ctx.DM.WifiSync);
  c.FieldByName("FDHCAT").SetAsString(IntToStr(DutyCategory));
  const std::pair<const char*, const std::string*> limits[] = {
      {"DH7", &DH7}, {"DH14", &DH14}, {"DH28", &DH28}, {"FH3", &FH3},
      {"FH7", &FH7}, {"FH28", &FH28}, {"DD7", &DD7},   {"DD14", &DD14},
      {"DD28", &DD28}, {"FD3", &FD3}, {"FD7", &FD7},   {"FD28", &FD28}};
  for (const auto& [name, value] : limits) c.FieldByName(name).SetAsString(*value);
  c.FieldByName("AUTOINST").SetAsBoolean(AutoInst);
  c.FieldByName("AUTOILS").SetAsBoolean(AutoIls);
  c.FieldByName("APPTYPE1").SetAsString(AppType1);
  c.FieldByName("APPTYPE2").SetAsString(AppType2);
  c.FieldByName("APPTYPE3").SetAsString(AppType3);
  c.Post();
}

// Writes the carried flights before the stage line and this run's flights after it. With A
// carried, B copied and token T the lines are: the sentence, flight A, stage T, flight B. On
// reading, A counts in any case and B only if the witness row holds T.
std::string TFormMain::UnfinishedMarkerText(const std::vector<std::string>& copied) const {
  std::string text = "A synchronisation started here has not ended yet.\n";
  // The flights of runs that did not end stay known until one ends.
  for (const std::string& row : CarriedFlights) text += kMarkerFlight + row + "\n";
  if (!copied.empty()) text += kMarkerStage + StageToken + "\n";
  for (const std::string& row : copied) text += kMarkerFlight + row + "\n";
  return text;
}

void TFormMain::WriteUnfinishedMarker() {
  WriteFileAtomically(Ctx.DM.DataFolder + "/" + kUnfinishedMarkerName,
                      UnfinishedMarkerText(CopiedFlights));
  // Tells TakeOutUnsent that the marker on disk belongs to this run and may be rewritten or
  // removed.
  MarkerWritten = true;
}

// Collects the flights that earlier runs copied and that still count. Whether the file can be
// opened decides UnfinishedRunFound, even if it names no flight.
void TFormMain::ReadUnfinishedMarker() {
  CarriedFlights.clear();
  std::ifstream in(Ctx.DM.DataFolder + "/" + kUnfinishedMarkerName, std::ios::binary);
  UnfinishedRunFound = static_cast<bool>(in);
  // Flights before the first stage line count without a check; each stage line then decides for
  // the lines that follow it.
  bool counts = true;
  std::optional<std::string> witness;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kMarkerStage, 0) == 0) {
      // The witness is read at the first stage line and kept for later ones, so a marker without
      // such a line needs no database access.
      if (!witness) witness = ReadRunWitness();
      const std::string token = line.substr(kMarkerStage.size());
      // An empty token does not count, even when the witness row is empty or unreadable and would
      // compare equal.
      counts = !token.empty() && token == *witness;
    } else if (counts && line.rfind(kMarkerFlight, 0) == 0) {
      CarriedFlights.push_back(line.substr(kMarkerFlight.size()));
    }
  }
  // UnfinishedFlights is used up as phone rows are matched against it, while CarriedFlights stays
  // whole for writing the marker again.
  UnfinishedFlights = CarriedFlights;
}

// Makes sure that the table for the token row exists and opens. PPCOverwitesPC calls it before
// starting its transaction, so the table is not created inside the one that copies the flights.
void TFormMain::PrepareRunWitness() {
  TnxDatabase& db = *Ctx.DM.nxDatabase1;
  const auto create = [&](bool overwrite) {
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Run", "", nxtNullString, 40, 0, false);
    d->CheckValid(true);
    const TnxResult code =
        db.EngineDatabase()->TableCreate(overwrite, kRunWitnessTable, "", *d, 0, false);
    if (code != 0) throw EnxDatabaseError::CreateWithCode(&db, code);
  };
  if (!db.TableExists(kRunWitnessTable)) {
    create(false);
    return;
  }
  // Once the marker is read its row is of no more use: a table that cannot
  // be opened (a create cut short) is made again.
  try {
    TnxTable t;
    t.SetDatabase(&db);
    t.SetTableName(kRunWitnessTable);
    t.Open();
  } catch (const std::exception&) {
    create(true);
  }
}

// Keeps a single row: the first one is changed, or one is added to an empty table. It uses the
// same database object as the flight tables, so inside InOneTransaction the token is committed or
// rolled back together with the records.
void TFormMain::WriteRunWitness(const std::string& token) {
  TnxTable t;
  t.SetDatabase(Ctx.DM.nxDatabase1.get());
  t.SetTableName(kRunWitnessTable);
  t.Open();
  t.First();
  if (t.Eof()) t.Append();
  else t.Edit();
  t.FieldByName("Run").SetAsString(token);
  t.Post();
}

std::string TFormMain::ReadRunWitness() {
  // Without a readable row no copy counts as committed: its flights are
  // copied again rather than lost.
  try {
    TnxDatabase& db = *Ctx.DM.nxDatabase1;
    // An empty result matches no token, so the flights after a stage line are not taken as copied.
    if (!db.TableExists(kRunWitnessTable)) return {};
    TnxTable t;
    t.SetDatabase(&db);
    t.SetTableName(kRunWitnessTable);
    t.Open();
    t.First();
    return t.Eof() ? std::string() : t.FieldByName("Run").AsString();
  } catch (const std::exception&) {
    return {};
  }
}

void TFormMain::RemoveUnfinishedMarker() {
  std::error_code ec;
  // With an error code given, remove does not throw; it returns false when there was no file or it
  // could not be deleted. The folder is synced after a real removal, so that the marker does not
  // come back after a power loss.
  if (fs::remove(Ctx.DM.DataFolder + "/" + kUnfinishedMarkerName, ec))
    SyncPath(Ctx.DM.DataFolder, true);
}

// Turns a row into one marker line: values joined by tabs, a date as its whole day number, null as
// nothing. Date 45000.25, "AB" and a null give "45000", tab, "AB", tab. A later run compares whole
// lines, so changing the order or form of the values in PhoneFlightValues makes existing markers
// match nothing.
std::string TFormMain::MarkerRow(const TWrittenRow& values) {
  std::string row;
  for (const TWritten& w : values) {
    std::string v = w.Value.VarType() == varDate ? std::to_string(static_cast<int64_t>(std::floor(w.Value.AsDouble())))
                    : w.Value.IsNullOrEmpty()    ? std::string()
                                                 : w.Value.AsString();
    // One line per row: the separators cannot occur inside a value.
    for (char& c : v)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    row += (row.empty() ? "" : "\t") + v;
  }
  return row;
}

// Copies the phone file as it was fetched; stage 1 calls this before its first write to the phone
// database. An earlier backup of the same name is replaced. A folder that could not be made shows
// up as a failed write and ends in the handler below.
void TFormMain::BackupPhoneDatabase() {
  const std::string folder = Ctx.DM.DataFolder + "/" + kBackupFolderName;
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::ifstream in(PhoneDatabasePath(Ctx.DM.DataFolder), std::ios::binary);
    if (!in) throw EFOpenError("Cannot open the phone database");
    std::ostringstream data;
    data << in.rdbuf();
    WriteFileAtomically(folder + "/" + PhoneDatabaseName, data.str());
    Line("  phone database backed up in " + folder);
  } catch (const std::exception& e) {
    // A backup that fails leaves the run as it was.
    Line(std::string("  no backup of the phone database: ") + e.what());
  }
}

// 1
void TFormMain::StagePhoneFlights() {
  // Copies the phone's flights into PLogbook1 and then empties the phone's FR table. Both tables
  // are opened on PLogbook1: nxTable4 takes the new records and nxTable8 is read for those already
  // there.
  CurrentStep = "Phone flight records to the desktop";
  Line("stage 1: " + CurrentStep);
  OpenTable(*nxTable4, "PLogbook1", "");
  OpenTable(*nxTable8, "PLogbook1", "");
  OpenPhone("Select * FROM FR");
  TScopeExit close([this] {
    nxTable4->Close();
    nxTable8->Close();
    DISQLite3UniDirQuery1.Close();
  });
  PhoneFlightsEmptied = false;
  WrittenThisStage.clear();
  CopiedThisStage.clear();
  const bool ok = Guarded(kWarnFlightsToPc, [&] {
    PPCOverwitesPC(1);
    Count("flights copied to PLogbook1", RowsCopied);
    Count("flights already pending", RowsFound);
    // The order matters: the flights are committed to the desktop, the phone file is backed up,
    // and only then is FR cleared.
    if (RowsSeen > 0) BackupPhoneDatabase();
    // Exporting a set without rows is what empties the phone table.
    EmptyClient(*ClientDataSet4);
    ExportTable(*ClientDataSet4, "FR");
    PhoneFlightsEmptied = true;
    // Flights left in PLogbook1 by earlier syncs count as well as those just copied.
    nxTable4->First();
    PendingPhoneRecords = !nxTable4->Eof();
  });
  if (!ok) {
    // Makes stage 7 skip itself. The phone may still hold flights that exist nowhere else, and
    // sending desktop flights would replace them.
    FlightCopyFailed = true;
    // While the phone still holds them, its flights must not stay copied;
    // once its table is empty they are the only copy.
    if (!PhoneFlightsEmptied && TakeOut(*nxTable4, WrittenThisStage, "PLogbook1", true))
      CopiedFlights.clear();
  }
  // Kept until the end of the run, so that TakeOutUnsent can remove these records if the file is
  // not sent.
  FlightsWritten = std::move(WrittenThisStage);
  // A vector that has been moved from has no defined contents, so it is cleared before the
  // simulator stage uses it.
  WrittenThisStage.clear();
}

// 2
void TFormMain::StageSettingsRow() {
  // Not run through Guarded: without its settings row the phone file should not go back, so an
  // error here ends the run.
  CurrentStep = "Settings row to the phone";
  Line("stage 2: " + CurrentStep);
  TClientDataSet& c = *ClientDataSet6;
  c.Edit();
  c.FieldByName("PC_PPCRECS").SetAsBoolean(PendingPhoneRecords);
  c.Post();
  ExportTable(c, "iPhoneConfig");
}

// 3
void TFormMain::StageRegistrations() {
  // Exports the registrations flown since the lookup date. nxTable2 and nxTable3 are opened for
  // the lookups in CopyPCRecordsToPPC. An error in opening a table or the query ends the run, one
  // in copying or exporting just warns.
  CurrentStep = "Aircraft registrations (desktop query nxQuery2)";
  Line("stage 3: " + CurrentStep);
  OpenTable(*nxTable2, "Logbook2", "regist");
  OpenTable(*nxTable3, "Logbook3", "regist");
  TScopeExit close([this] {
    nxTable2->Close();
    nxTable3->Close();
    nxQuery2->Close();
  });
  SetLookupDate(*nxQuery2);
  nxQuery2->Open();
  Guarded(kWarnRegistrations, [&] {
    EmptyClient(*ClientDataSet1);
    PCOverwitesPPC(1);
    ExportTable(*ClientDataSet1, "AC");
  });
}

// Finds the parameter by name and creates it if the query text did not yield one, then sets its
// type and value.
void TFormMain::SetLookupDate(TnxQuery& query) {
  TParam* p = query.Params().FindParam("lookupdate");
  if (!p) p = &query.Params().CreateParam(ftDate, "lookupdate", ptInput);
  p->DataType = ftDate;
  p->SetValue(Variant::FromDateTime(LookupDate));
}

void TFormMain::StageQueryExport(int32_t stage) {
  const TQueryStage* s = nullptr;
  for (const TQueryStage& q : kQueryStages)
    if (q.Stage == stage) s = &q;
  if (!s) return;
  TnxQuery& query = stage == 4    ? *nxQuery3
                    : stage == 5  ? *nxQuery4
                    : stage == 6  ? *nxQuery5
                    : stage == 10 ? *nxQuery6
                                  : *nxQuery7;
  CurrentStep = Format("%s (desktop query %s)", s->Name, query.Name());
  Line(Format("stage %d: %s", stage, CurrentStep));
  TScopeExit close([&query] { query.Close(); });
  if (stage != 12) {
    // nxQuery6 reads its text as written: its parameter is set by name
    // all the same.
    SetLookupDate(query);
  }
  // Opened outside Guarded: a query that cannot run ends the whole sync, while a failed export
  // costs one phone table.
  query.Open();
  Guarded(s->Warning, [&] { ExportTable(query, s->Table); });
}

// Gives the first day of flights to send, by duty category. Category 2 takes the start of the
// month but at least seven days with today: on 20 June 1 June, on 3 June 28 May. Category 3 takes
// three calendar months; in January m - 2 is -1, which NormaliseMonth turns into November of the
// year before. Category 4 counts FD28 days including today, others 28.
TDateTime TFormMain::RecentFlightsStart(TDateTime today) const {
  int y, m, d;
  DecodeDate(today, y, m, d);
  switch (DutyCategory) {
    case 2: return std::min<TDateTime>(EncodeDate(y, m, 1), today - 6);
    case 3: {
      int32_t month = m - 2, year = y;
      NormaliseMonth(month, year);
      return EncodeDate(year, month, 1);
    }
    case 4: return today - (LimitAsInteger("FD28", FD28) - 1);
    default: return today - 27;
  }
}

// 7
void TFormMain::StageRecentFlights() {
  // With flights pending, the phone gets the desktop's flights at the next sync, once the pending
  // ones are taken in. After a failed copy, FR still holds the phone's own flights and must not be
  // replaced.
  if (PendingPhoneRecords || FlightCopyFailed) return;
  CurrentStep = "Recent desktop flights to the phone";
  Line("stage 7: " + CurrentStep);
  OpenTable(*nxTable1, "Logbook1", "Date");
  TScopeExit close([this] {
    nxTable1->CancelRange();
    nxTable1->Close();
  });
  EmptyClient(*ClientDataSet4);
  const TDateTime first = RecentFlightsStart(std::floor(Ctx.Today()));
  // The table is ordered by date, so its last record gives the end of the range. The range begins
  // one day before the computed start.
  nxTable1->Last();
  const TDateTime last = nxTable1->Fields(0).AsDateTime();
  nxTable1->SetRange({Variant::FromDateTime(first - 1)}, {Variant::FromDateTime(last)});
  Guarded(Format("Your last %s-day Tarvek flight records have not been transferred  to your "
                 "Android device due to an error. ",
                 FD28),
          [&] {
            PCOverwitesPPC(4);
            // Writes a blank row when there is nothing to send. PhoneRowAllEmpty recognises it at
            // the next sync and skips it.
            if (ClientDataSet4->RecordCount() == 0) {
              ClientDataSet4->Append();
              ClientDataSet4->Post();
            }
            ExportTable(*ClientDataSet4, "FR");
          });
}

// 8
bool TFormMain::StageDutyHours() {
  // Brings the phone's duty days to the desktop, then sends the recent desktop days back. False is
  // returned when the phone's table cannot be read, and FormCreate then ends the run; other
  // failures warn and let it go on.
  CurrentStep = "Duty hours, both ways";
  Line("stage 8: " + CurrentStep);
  OpenTable(*nxTable5, "Logbook5", "Date");
  TScopeExit close([this] {
    nxTable5->CancelRange();
    nxTable5->Close();
    DISQLite3UniDirQuery1.Close();
  });
  nxTable5->Last();
  EmptyClient(*ClientDataSet3);
  int32_t phoneRows = 0;
  if (!Guarded(kWarnDutyRead, [&] {
        // The rows are counted by walking through them, which uses the result up; it is opened
        // again before the copy.
        OpenPhone("Select * FROM DH WHERE DATE>0");
        for (; !DISQLite3UniDirQuery1.Eof(); DISQLite3UniDirQuery1.Next()) ++phoneRows;
      })) {
    return false;
  }
  const TDateTime today = std::floor(Ctx.Today());
  const std::string lastDaysWarning =
      Format("Your Tarvek last %s-day Duty Hours have not been transferred  to your Android "
             "device due to an error. ",
             DD28);
  // Takes the end of the range from the current record, so the table has to stand on its last
  // record first. With DD28 at 28 the range starts at today - 27, which makes 28 days with today.
  const auto setRange = [&] {
    const TDateTime last = nxTable5->Fields(0).AsDateTime();
    nxTable5->SetRange({Variant::FromDateTime(today - (LimitAsInteger("DD28", DD28) - 1))},
                       {Variant::FromDateTime(last)});
  };
  // Nothing to bring over, so just the way to the phone remains. If the desktop has no recent days
  // either, the phone table is left as it is.
  if (phoneRows == 0) {
    setRange();
    nxTable5->First();
    if (!nxTable5->Eof()) {
      Guarded(lastDaysWarning, [&] {
        EmptyClient(*ClientDataSet3);
        PCOverwitesPPC(3);
        DISQLite3UniDirQuery1.Close();
        ExportTable(*ClientDataSet3, "DH");
      });
    }
    return true;
  }
  const bool copied = Guarded(kWarnDutyToPc, [&] {
    CheckRowsLeftOut("DH");
    OpenPhone("Select * FROM DH WHERE DATE>0");
    // Locate in the copy must see all days, not a range, or an existing day would be missed and
    // written twice.
    nxTable5->CancelRange();
    PPCOverwitesPC(2);
    Count("duty days copied to Logbook5", RowsCopied);
  });
  // The phone keeps its rows until every one is on the desktop.
  if (!copied) return true;
  EmptyClient(*ClientDataSet3);
  Guarded(lastDaysWarning, [&] {
    nxTable5->Last();
    setRange();
    nxTable5->First();
    // With no recent day on the desktop the set stays empty, and the export leaves DH empty. The
    // phone's days are all on the desktop by then.
    if (!nxTable5->Eof()) PCOverwitesPPC(3);
    DISQLite3UniDirQuery1.Close();
    ExportTable(*ClientDataSet3, "DH");
  });
  return true;
}

// 9
void TFormMain::StageDutyPeriods() {
  CurrentStep = "Flight-duty periods";
  Line("stage 9: " + CurrentStep);
  // The versions are compared as text, so an empty version also counts as older.
  // CopyPCRecordsToPPC fills H1 to H10, so both columns must exist before the export.
  if (PreviousVersion < "1.07") {
    for (const char* sql : {"alter table FDP add H9 TEXT", "alter table FDP add H10 TEXT"}) {
      try {
        DISQLite3Database1.Execute(sql);
      } catch (const std::exception&) {
        // The column is there already.
      }
    }
  }
  OpenTable(*nxTable7, "Logbook9", "F_CREW");
  TScopeExit close([this] { nxTable7->Close(); });
  EmptyClient(*ClientDataSet5);
  Guarded(kWarnFdp, [&] {
    PCOverwitesPPC(5);
    ExportTable(*ClientDataSet5, "FDP");
  });
}

// 11
bool TFormMain::StageSimulator() {
  // Works like the duty stage, but adds records instead of replacing them. nxTable9 is written and
  // ranged, while nxTable8 is opened on the same table for lookups, so that they do not move the
  // writing table's position.
  CurrentStep = "Simulator records, both ways";
  Line("stage 11: " + CurrentStep);
  SimDuplicateFound = false;
  OpenTable(*nxTable9, "Logbook4", "Date");
  nxTable9->Last();
  OpenTable(*nxTable8, "Logbook4", "");
  TScopeExit close([this] {
    nxTable9->CancelRange();
    nxTable9->Close();
    nxTable8->Close();
    DISQLite3UniDirQuery1.Close();
  });
  EmptyClient(*ClientDataSet7);
  int32_t phoneRows = 0;
  if (!Guarded(kWarnSimRead, [&] {
        OpenPhone("Select * FROM SR WHERE DATE>0");
        for (; !DISQLite3UniDirQuery1.Eof(); DISQLite3UniDirQuery1.Next()) ++phoneRows;
      })) {
    return false;
  }
  const TDateTime today = std::floor(Ctx.Today());
  // Sends 365 days counting today. The table goes to its last record first, because that record
  // gives the end of the range.
  const auto toPhone = [&] {
    Guarded(kWarnSimToPhone, [&] {
      nxTable9->Last();
      const TDateTime last = nxTable9->Fields(0).AsDateTime();
      nxTable9->SetRange({Variant::FromDateTime(today - 364)}, {Variant::FromDateTime(last)});
      nxTable9->First();
      if (!nxTable9->Eof()) PCOverwitesPPC(8);
      DISQLite3UniDirQuery1.Close();
      ExportTable(*ClientDataSet7, "SR");
    });
  };
  if (phoneRows == 0) {
    const TDateTime last = nxTable9->Fields(0).AsDateTime();
    nxTable9->SetRange({Variant::FromDateTime(today - 364)}, {Variant::FromDateTime(last)});
    nxTable9->First();
    if (!nxTable9->Eof()) {
      Guarded(kWarnSimToPhone, [&] {
        EmptyClient(*ClientDataSet7);
        PCOverwitesPPC(8);
        DISQLite3UniDirQuery1.Close();
        ExportTable(*ClientDataSet7, "SR");
      });
    }
    return true;
  }
  WrittenThisStage.clear();
  const bool copied = Guarded(kWarnSimToPc, [&] {
    // This opens and closes the shared query, so the statement for SR has to come after it.
    CheckRowsLeftOut("SR");
    OpenPhone("Select * FROM SR WHERE DATE>0");
    nxTable9->CancelRange();
    PPCOverwitesPC(3);
    Count("simulator records copied to Logbook4", RowsCopied);
    if (RowsFound) Count("simulator records found copied by an unfinished run", RowsFound);
  });
  // The phone keeps its simulator rows, so any that were already committed are taken out of
  // Logbook4. The list is empty if the transaction was rolled back, and TakeOut then does nothing.
  if (!copied) {
    SimCopyFailed = true;
    TakeOut(*nxTable9, WrittenThisStage, "Logbook4", false);
    return true;
  }
  SimsWritten = std::move(WrittenThisStage);
  WrittenThisStage.clear();
  EmptyClient(*ClientDataSet7);
  toPhone();
  return true;
}

// Closes the phone database, sends the file and tells the user how it went. The connection is
// ended first, so that the file is complete on disk and no longer in use when it is sent.
void TFormMain::ReturnAndReport(IPhoneLink& link) {
  Line("return: phone database to the phone");
  DISQLite3UniDirQuery1.Close();
  DISQLite3Database1.Disconnect();
  const std::string instruction = std::string("Android Brevane V") + Version;
  const bool sent = link.Return();
  // The marker goes only once the phone has the file. If the sending fails, the next run still
  // finds it and recognises the flights already copied.
  if (sent) RemoveUnfinishedMarker();
  if (link.IsWifi()) {
    if (!sent) Ctx.Dialogs.WarningBox(kWarnReturnWifi);
    link.Finish();
  } else if (sent) {
    Ctx.Dialogs.InformationBox(instruction, PendingPhoneRecords ? kSync1Done : kSyncDone);
  } else {
    Ctx.Dialogs.ErrorBox(instruction, kReturnFailedUsb);
  }
  Line(sent ? "  the phone has its database" : "  failed: the phone did not get its database");
  if (SimDuplicateFound)
    Ctx.Dialogs.WarningBox("There may be duplicate records in your Sim records database for date " +
                           SimDuplicateDate + ". Please check.");
  // A run counts as Completed if the file was sent and no stage warned.
  RunEnd = sent && !AnyWarning ? TSyncEnd::Completed : TSyncEnd::Warnings;
}

// ------------------------------------------------------ phone -> desktop

void TFormMain::PPCOverwitesPC(int32_t kind) {
  // Copies the rows of the phone query, which the caller must have opened, to the desktop: kind 1
  // flights, 2 duty days, 3 simulator records. Afterwards RowsCopied, RowsFound and
  // WrittenThisStage tell the stage what was done.
  RowsSeen = RowsCopied = RowsFound = 0;
  LossyValues = 0;
  LossyRow = -1;
  const char* table = kind == 1 ? "FR" : kind == 2 ? "DH" : "SR";
  // A stage's copy is whole or absent: an interrupt, a failure or a kill
  // before the commit leaves none of its records behind.
  bool committed = false;
  if (kind == 1) PrepareRunWitness();
  try {
    InOneTransaction([&] {
    // Flights are compared with the pending records on each run, simulator records only after a
    // run that did not end. Duty days need no comparison, since a day replaces the record of the
    // same date.
    if (kind == 1 || (kind == 3 && UnfinishedRunFound)) {
      std::vector<std::string> fields;
      for (int32_t i = 0; i < nxTable8->FieldCount(); ++i)
        fields.push_back(nxTable8->Fields(i).FieldName());
      KnownRecords = LoadKnown(*nxTable8, fields);
    } else {
      KnownRecords.clear();
    }
    auto& q = DISQLite3UniDirQuery1;
    for (q.First(); !q.Eof(); q.Next()) {
      // Checked for each row; the exception leaves through the transaction, so a stop halfway
      // rolls back the rows already written.
      CheckInterrupted();
      ++RowsSeen;
      ShowProgress(RowsSeen, "phone rows read");
      try {
        CopyPPCRecordsToPC(static_cast<uint8_t>(kind));
      } catch (const ESyncInterrupted&) {
        throw;
      } catch (const std::exception& e) {
        // Adds the table, row number and date to the cause, so the user can find the row on the
        // phone. One bad row fails the whole stage.
        throw EConvertError(Format("the phone's %s row %d%s: %s", table, RowsSeen, PhoneRowDate(),
                                   UserCause(e)));
      }
    }
    // The copied flights are known on disk before the phone's table is
    // emptied, so a rerun after a kill finds them copied even once the
    // desktop has taken them in. The marker naming them is in place before
    // the commit, and the witness row the commit writes says whether they
    // count: a kill on either side of the commit leaves the marker true.
    if (kind == 1 && !CopiedThisStage.empty()) {
      StageToken = NewStageToken();
      WriteRunWitness(StageToken);
      WriteFileAtomically(Ctx.DM.DataFolder + "/" + kUnfinishedMarkerName,
                          UnfinishedMarkerText(CopiedThisStage));
      MarkerWritten = true;
    }
    }, [&] {
      committed = true;
      if (kind == 1) CopiedFlights = CopiedThisStage;
    });
  } catch (...) {
    // After a rollback the token names no commit and the bookmarks point to records that no longer
    // exist, so all three are cleared.
    if (!committed) StageToken.clear();
    // Committed records stay known, for the stage to take them out.
    if (!committed) {
      WrittenThisStage.clear();
      CopiedThisStage.clear();
    }
    KnownRecords.clear();
    throw;
  }
  KnownRecords.clear();
  // Reached after a commit only, when the texts with lost characters are really in the desktop
  // tables.
  ReportLossyText(table);
}

// Gives the date for an error message with a leading space, as in " (2024-03-05)". It runs while
// another error is being handled, so a date that cannot be read yields an empty text and not a
// second error.
std::string TFormMain::PhoneRowDate() {
  try {
    auto& date = DISQLite3UniDirQuery1.FieldByName("Date");
    if (date.IsNull()) return " (no date)";
    return " (" + FormatDateTime("yyyy-mm-dd", date.AsDate(), FS) + ")";
  } catch (const std::exception&) {
    return "";
  }
}

void TFormMain::CopyPPCRecordsToPC(uint8_t kind) {
  auto& q = DISQLite3UniDirQuery1;
  switch (kind) {
    case 1: {
      // The order of the tests matters: the blank row has no date, so it must be let go before the
      // missing date is treated as an error.
      if (PhoneReadOnly()) return;
      if (PhoneRowAllEmpty()) return;  // the placeholder row the PC writes
      if (q.FieldByName("Date").IsNull() || q.FieldByName("Date").AsString().empty())
        throw EConvertError("A flight of the phone has no date");
      const TWrittenRow values = PhoneFlightValues(*nxTable4);
      // Pending already: the same date, departure and every written field.
      // Copied by a run that did not end (pending still, or taken in since):
      // a pending record stands for its copy in the marker too.
      const std::string row = MarkerRow(values);
      const auto unfinished = std::find(UnfinishedFlights.begin(), UnfinishedFlights.end(), row);
      const bool copiedBefore = unfinished != UnfinishedFlights.end();
      // Each marker line stands for one flight, so it is used up by the first phone row that
      // equals it.
      if (copiedBefore) UnfinishedFlights.erase(unfinished);
      // TakeKnown is called first even if the marker already gave the answer, so that the pending
      // record is marked as used and cannot hide a second equal flight.
      if (TakeKnown(KnownRecords, values) || copiedBefore) {
        ++RowsFound;
        return;
      }
      WrittenThisStage.push_back(WriteRecord(*nxTable4, values, 8, 36, false));
      CopiedThisStage.push_back(row);
      ++RowsCopied;
      return;
    }
    case 2: {
      if (PhoneReadOnly()) return;
      const TWrittenRow values = PhoneDutyValues();
      // PhoneDutyValues puts the date first, and this line depends on that.
      const Variant day = values[0].Value;
      // Locate also moves the table to the day's record, which WriteRecord then deletes and writes
      // anew. The phone's version of a day replaces the desktop's.
      const bool replace = nxTable5->Locate("Date", day, 0);
      WriteRecord(*nxTable5, values, 0, -1, replace);
      ++RowsCopied;
      return;
    }
    case 3: {
      if (PhoneReadOnly()) return;
      if (PhoneRowAllEmpty()) return;
      if (q.FieldByName("Date").IsNull() || q.FieldByName("Date").AsString().empty())
        throw EConvertError("A simulator record of the phone has no date");
      const TDateTime d = q.FieldByName("Date").AsDate();
      const TWrittenRow values = PhoneSimValues(*nxTable9);
      // After a run that did not end, a row equal to a record is the copy
      // that run made.
      if (UnfinishedRunFound && TakeKnown(KnownRecords, values)) {
        ++RowsFound;
        return;
      }
      const int32_t dur = PPCFormatToMins(PhoneText("Dur"), MinutesFormat, FS);
      // Looks for a record with the same date, test and duration. A match does not stop the copy;
      // it makes ReturnAndReport warn at the end, naming the last such date.
      if (nxTable8->Locate("DATE;TEST;DUR",
                           VarArrayOf({Variant::FromDateTime(d), Variant(PhoneText("Test")),
                                       Variant(dur)}),
                           0)) {
        SimDuplicateFound = true;
        SimDuplicateDate = DateToStr(nxTable8->FieldByName("Date").AsDateTime(), FS);
      }
      WrittenThisStage.push_back(WriteRecord(*nxTable9, values, 4, 20, false));
      ++RowsCopied;
      return;
    }
    default: return;
  }
}

// Converts the current phone row to values for PLogbook1 without writing anything, so a bad column
// fails before the table is touched. The order of the values is also the order in the marker line.
TFormMain::TWrittenRow TFormMain::PhoneFlightValues(TDataSet& target) {
  auto& q = DISQLite3UniDirQuery1;
  TWrittenRow v;
  const auto text = [&](const char* field, const char* column) {
    v.push_back({field, Variant(PhoneText(column))});
  };
  const auto textOr0 = [&](const std::string& field, const std::string& value) {
    v.push_back({field, Variant(value.empty() ? std::string("0") : value)});
  };
  const auto num = [&](const char* field, const char* column) {
    v.push_back({field, Variant(ConvertColumn(column, PhoneText(column), kWholeNumber, StrToNum))});
  };
  v.push_back({"Date", Variant::FromDateTime(q.FieldByName("Date").AsDate())});
  for (const char* n : {"Regist", "Capt", "Copilot", "From", "Dep", "To", "Arr"}) text(n, n);
  // Maps by position: desktop fields 8 to 15 take phone columns 12 to 19, and an empty time
  // becomes "0".
  for (int32_t p = 8; p <= 15; ++p) textOr0(target.Fields(p).FieldName(), PhoneTextAt(p + 4));
  textOr0("Inst", PhoneText("Inst"));
  textOr0("Rlf", PhoneText("Rlf"));
  text("STU", "STU");
  double cost = 0;
  // A cost that is not a number becomes 0, unlike the whole-number columns, which make the row
  // fail.
  if (!TryStrToFloat(PhoneText("Cost"), cost, FS)) cost = 0;
  v.push_back({"Cost", Variant(cost)});
  num("ILS1", "ILS1");
  // Desktop fields 21 to 25 take phone columns 27 to 31. The field name comes from the target and
  // the name in an error from the phone's column.
  for (int32_t p = 21; p <= 25; ++p)
    v.push_back({target.Fields(p).FieldName(),
                 Variant(ConvertColumn(q.Fields(p + 6).FieldName(), PhoneTextAt(p + 6),
                                       kWholeNumber, StrToNum))});
  text("Remarks", "Remarks");
  for (const char* n : {"NTO", "NLDG", "Autolands", "DTO", "DLDG"}) num(n, n);
  v.push_back({"S_CREW", Variant(q.FieldByName("S_CREW").AsBoolean())});
  num("ILS2", "ILS2");
  num("ILS3", "ILS3");
  return v;
}

// Reads a duration in the format the settings chose and returns minutes: "1:30" and "1.5" both
// give 90. Decimal hours are cut, not rounded, so 1.99 hours, or 119.4 minutes, gives 119.
int32_t TFormMain::PhoneMinutes(const char* column, const std::string& text) {
  return MinutesFormat
             ? ConvertColumn(column, text, "a time in hours:minutes (h:mm)",
                             [this](const std::string& t) { return HoursMinsTextToMins(t, FS); })
             : ConvertColumn(column, text, "a number of hours", [this](const std::string& t) {
                 return HoursTextToMins(t, TMinutesRounding::Truncate, FS);
               });
}

TFormMain::TWrittenRow TFormMain::PhoneDutyValues() {
  auto& q = DISQLite3UniDirQuery1;
  TWrittenRow v;
  v.push_back({"Date", Variant::FromDateTime(q.FieldByName("Date").AsDate())});
  // The phone counts this number from one lower than the desktop: 0 there is 1 here.
  // CopyPCRecordsToPPC takes the 1 off again.
  v.push_back({"Day", Variant(q.FieldByName("Day").AsInteger() + 1)});
  for (const char* n : {"DP1STIME", "DP1ETIME", "DP2STIME", "DP2ETIME"})
    v.push_back({n, Variant(PhoneText(n))});
  v.push_back({"DHOURS", Variant(PhoneMinutes("DHOURS", PhoneText("DHOURS")))});
  v.push_back({"DP1", Variant(q.FieldByName("DP1").AsInteger())});
  v.push_back({"DP2", Variant(q.FieldByName("DP2").AsInteger())});
  return v;
}

// Converts the current phone row to values for Logbook4. Type and code are put in capitals here,
// before the comparison with known records, so both sides are compared in their stored form.
TFormMain::TWrittenRow TFormMain::PhoneSimValues(TDataSet& target) {
  auto& q = DISQLite3UniDirQuery1;
  TWrittenRow v;
  const auto num = [&](const char* field) {
    v.push_back({field, Variant(ConvertColumn(field, PhoneText(field), kWholeNumber, StrToNum))});
  };
  v.push_back({"Date", Variant::FromDateTime(q.FieldByName("Date").AsDate())});
  v.push_back({"Type", Variant(AsciiUpper(PhoneText("Type")))});
  v.push_back({"Code", Variant(AsciiUpper(PhoneText("Code")))});
  v.push_back({"Test", Variant(PhoneText("Test"))});
  std::string dur = PhoneText("DUR");
  // An empty duration becomes a zero in the format that PhoneMinutes will expect.
  if (dur.empty()) dur = MinutesFormat ? "0:0" : "0";
  v.push_back({"Dur", Variant(PhoneMinutes("DUR", dur))});
  num("ILS1");
  // Desktop fields 8 to 12 take phone columns 11 to 15, the reverse of what CopyPCRecordsToPPC
  // does for kind 8.
  for (int32_t p = 8; p <= 12; ++p)
    v.push_back({target.Fields(p).FieldName(),
                 Variant(ConvertColumn(q.Fields(p + 3).FieldName(), PhoneTextAt(p + 3),
                                       kWholeNumber, StrToNum))});
  v.push_back({"Cat", Variant("SIM")});
  for (const char* n : {"NTO", "NLDG", "DTO", "DLDG", "ILS2", "ILS3"}) num(n);
  v.push_back({"INS", Variant(q.FieldByName("INS").AsBoolean())});
  // The approaches flown, named, into the remarks.
  std::string a;
  // Columns 7 to 15 hold counts, and each count above zero is written with its name. With "2" in
  // column 13 and AppType1 "SRA" the piece is "2SRA "; the blank after the last piece is removed
  // below.
  for (int32_t p = 7; p <= 15; ++p) {
    const std::string t = PhoneTextAt(p);
    if (ConvertColumn(q.Fields(p).FieldName(), t, kWholeNumber, StrToNum) > 0)
      a += t + ApproachNames[static_cast<size_t>(p - 7)] + " ";
  }
  if (!a.empty()) a.pop_back();
  const std::string remarks = PhoneText("Remarks");
  // Joined with a full stop: the remark "Check" and the approaches "2SRA" become "Check.2SRA".
  v.push_back({"Remarks", Variant(remarks.empty() ? a : remarks + "." + a)});
  v.push_back({"I_A", Variant(!a.empty())});
  return v;
}

// ------------------------------------------------------ desktop -> phone

void TFormMain::PCOverwitesPPC(uint8_t kind) {
  // Copies the records of one desktop source into its client set; an unknown kind does nothing. It
  // follows any range set on the source, and it adds to the set, so the caller sets the range and
  // empties the set beforehand.
  TDataSet* source = kind == 1   ? static_cast<TDataSet*>(nxQuery2.get())
                     : kind == 3 ? nxTable5.get()
                     : kind == 4 ? nxTable1.get()
                     : kind == 5 ? nxTable7.get()
                     : kind == 8 ? nxTable9.get()
                                 : nullptr;
  if (!source) return;
  int32_t done = 0;
  for (source->First(); !source->Eof(); source->Next()) {
    CheckInterrupted();
    ShowProgress(++done, "desktop records read");
    CopyPCRecordsToPPC(kind);
  }
}

void TFormMain::CopyPCRecordsToPPC(uint8_t kind) {
  const auto mins = [this](int32_t m) { return MinsToPPCFormat(m, MinutesFormat, FS); };
  switch (kind) {
    case 1: {
      TnxQuery& s = *nxQuery2;
      const std::string r = s.FieldByName("REGIST").AsString();
      // PT is true when the registration is not in Logbook2 or its field 3 is set. Otherwise the
      // weight decides.
      bool flag = true;
      int32_t threshold = 1600, weight = 0;
      if (nxTable2->Locate("Regist", Variant(r), 0) && !nxTable2->Fields(3).AsBoolean()) {
        flag = false;
        if (nxTable3->Locate("Regist", Variant(r), 0)) {
          const std::string units = nxTable3->Fields(2).AsString();
          // A second letter K, or no unit at all, gives the threshold 1600, other units 3527. A
          // weight of 2000 is therefore above the limit with K and below it without. An aircraft
          // missing from Logbook3 keeps weight 0, so PT is false.
          if (!units.empty()) threshold = units.size() > 1 && units[1] == 'K' ? 1600 : 3527;
          weight = nxTable3->Fields(6).AsInteger();
        }
      }
      TClientDataSet& c = *ClientDataSet1;
      c.Append();
      c.FieldByName("REGIST").SetAsString(s.FieldByName("Regist").AsString());
      c.FieldByName("PT").SetAsBoolean(flag || weight > threshold);
      c.Post();
      return;
    }
    case 3: {
      TnxTable& s = *nxTable5;
      TClientDataSet& c = *ClientDataSet3;
      const TDateTime date = s.FieldByName("Date").AsDateTime();
      const int32_t m = s.FieldByName("DHOURS").AsInteger();
      std::string hours;
      // 95 minutes become "1:35" or, as decimal hours, 1.6 with one decimal; the minutes are
      // padded, so 65 gives "1:05".
      if (MinutesFormat)
        hours = m == 0 ? "0:00" : Format("%d:%.2d", m / 60, m % 60);
      else
        hours = m == 0 ? std::string("0") + FS.DecimalSeparator + "0"
                       : FloatToStrF(m / 60.0, TFloatFormat::ffFixed, 5, 1, FS);
      c.Append();
      c.FieldByName("DATE").SetAsDateTime(date);
      c.FieldByName("DAY").SetAsString(IntToStr(s.FieldByName("Day").AsInteger() - 1));
      for (const char* n : {"DP1STIME", "DP1ETIME", "DP2STIME", "DP2ETIME"})
        c.FieldByName(n).SetAsString(s.FieldByName(n).AsString());
      c.FieldByName("DHOURS").SetAsString(hours);
      c.FieldByName("DP1").SetAsString(IntToStr(s.FieldByName("DP1").AsInteger()));
      c.FieldByName("DP2").SetAsString(IntToStr(s.FieldByName("DP2").AsInteger()));
      // Past days are locked on the phone and skipped when they come back. Today and later days
      // stay open, so the phone's changes to them are copied at the next sync.
      c.FieldByName("READONLY").SetAsBoolean(std::floor(date) < std::floor(Ctx.Today()));
      c.Post();
      return;
    }
    case 4: {
      TnxTable& s = *nxTable1;
      // A flight without a registration is not sent.
      if (s.FieldByName("REGIST").AsString().empty()) return;
      TClientDataSet& c = *ClientDataSet4;
      c.Append();
      c.FieldByName("DATE").SetAsDateTime(s.FieldByName("Date").AsDateTime());
      const std::pair<const char*, const char*> texts[] = {
          {"FROM", "From"}, {"DEP", "Dep"},   {"TO", "To"},           {"ARR", "Arr"},
          {"REGIST", "REGIST"}, {"CAPT", "Capt"}, {"COPILOT", "Copilot"}, {"STU", "STU"},
          {"REMARKS", "Remarks"}};
      for (const auto& [phone, desk] : texts) c.FieldByName(phone).SetAsString(s.FieldByName(desk).AsString());
      c.FieldByName("S_CREW").SetAsBoolean(s.FieldByName("S_CREW").AsBoolean());
      c.FieldByName("COST").SetAsString(FloatToStr(s.FieldByName("Cost").AsFloat(), FS));
      // Phone columns 12 to 19 take desktop fields 10 to 17, converted from minutes to the chosen
      // time format.
      for (int32_t p = 12; p <= 19; ++p) c.Fields(p).SetAsString(mins(s.Fields(p - 2).AsInteger()));
      c.FieldByName("INST").SetAsString(mins(s.FieldByName("INST").AsInteger()));
      c.FieldByName("RLF").SetAsString(mins(s.FieldByName("RLF").AsInteger()));
      for (const char* n : {"AUTOLANDS", "ILS1", "ILS2", "ILS3", "VOR"})
        c.FieldByName(n).SetAsString(NumToStr(s.FieldByName(n).AsInteger()));
      c.FieldByName("LOC").SetAsString(" ");
      c.FieldByName("ARA").SetAsString(" ");
      // Phone columns 28 to 31 take desktop fields 27 to 30.
      for (int32_t p = 28; p <= 31; ++p) c.Fields(p).SetAsString(NumToStr(s.Fields(p - 1).AsInteger()));
      for (const char* n : {"DTO", "DLDG", "NTO", "NLDG"})
        c.FieldByName(n).SetAsString(NumToStr(s.FieldByName(n).AsInteger()));
      // Marks the flight as the desktop's own, so that PhoneReadOnly skips it when the file comes
      // back.
      c.FieldByName("READONLY").SetAsBoolean(true);
      c.FieldByName("VALID").SetAsBoolean(true);
      c.Post();
      return;
    }
    case 5: {
      TnxTable& s = *nxTable7;
      TClientDataSet& c = *ClientDataSet5;
      const std::string crew = s.FieldByName("F_Crew").AsString();
      std::string stime, etime;
      // For crews whose name begins with one of these prefixes the period is not read as clock
      // times, and both times stay empty.
      if (!StartsWith(crew, "FWN") && !StartsWith(crew, "FWECMU")) {
        const std::string period = s.FieldByName("Period").AsString();
        const auto clock = [](const std::string& hhmm) {
          // Other lengths are refused, so a period shorter than four characters fails the stage
          // instead of giving a wrong time.
          if (hhmm.size() != 4) throw EConvertError("'" + hhmm + "' is not a time hhmm");
          return IntToStr(StrToInt(hhmm.substr(0, 2)) * 60 + StrToInt(hhmm.substr(2, 2)));
        };
        // The first four characters are the start and the last four the end, in minutes since
        // midnight: "0600-1359" gives 360 and 839.
        stime = clock(period.substr(0, 4));
        etime = clock(period.size() >= 4 ? period.substr(period.size() - 4) : period);
      }
      c.Append();
      c.FieldByName("F_CREW").SetAsString(RemoveNumbers(crew));
      c.FieldByName("STIME").SetAsString(stime);
      c.FieldByName("ETIME").SetAsString(etime);
      for (int32_t h = 1; h <= 10; ++h) {
        const std::string n = Format("H%d", h);
        // Hours become whole minutes, 11.25 giving 675. Rounding to the nearest matters, because a
        // decimal fraction times 60 can land just below the whole number and would be cut to one
        // minute less.
        c.FieldByName(n).SetAsString(IntToStr(static_cast<int64_t>(std::nearbyint(s.FieldByName(n).AsFloat() * 60))));
      }
      c.Post();
      return;
    }
    case 8: {
      TnxTable& s = *nxTable9;
      TClientDataSet& c = *ClientDataSet7;
      c.Append();
      c.FieldByName("DATE").SetAsDateTime(s.FieldByName("Date").AsDateTime());
      for (const char* n : {"TYPE", "CODE", "TEST", "REMARKS", "STU"})
        c.FieldByName(n).SetAsString(s.FieldByName(n).AsString());
      c.FieldByName("DUR").SetAsString(mins(s.FieldByName("DUR").AsInteger()));
      for (const char* n : {"ILS1", "ILS2", "ILS3"})
        c.FieldByName(n).SetAsString(NumToStr(s.FieldByName(n).AsInteger()));
      c.FieldByName("LOC").SetAsString("0");
      // Phone columns 11 to 15 take desktop fields 8 to 12, matching the way PhoneSimValues reads
      // them back.
      for (int32_t p = 11; p <= 15; ++p) c.Fields(p).SetAsString(NumToStr(s.Fields(p - 3).AsInteger()));
      for (const char* n : {"DTO", "DLDG", "NTO", "NLDG"})
        c.FieldByName(n).SetAsString(NumToStr(s.FieldByName(n).AsInteger()));
      c.FieldByName("INS").SetAsBoolean(s.FieldByName("INS").AsBoolean());
      // Keeps these records from being copied to Logbook4 again at the next sync.
      c.FieldByName("READONLY").SetAsBoolean(true);
      c.FieldByName("VALID").SetAsBoolean(true);
      c.Post();
      return;
    }
    default: return;
  }
}

}  // namespace nx
