// The hidden main form: its creation handler is the whole synchronisation.
// It fetches the phone's database, copies the flights, duty hours and
// simulator records entered on the phone into the desktop tables, refills
// the phone's tables from the desktop, returns the file to the phone and
// reports. Every transfer stage runs guarded: a failure shows the stage's
// warning and the run goes on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Android_DM.h"
#include "ClientDataSet.h"
#include "Clock.h"
#include "DISQLite3.h"
#include "DateTime.h"
#include "Dialogs.h"
#include "FormatSettings.h"
#include "IniFiles.h"
#include "ProcessRunner.h"
#include "SysUtils.h"
#include "nxdbQuery.h"
#include "nxdbTable.h"

namespace nx {

inline constexpr const char* kProgramVersion = "1.07";
inline constexpr const char* kProgramTitle = "Tarvek Android Brevane";
inline constexpr const char* kBackupFolderName = "Android Backup";
// Lies in the data folder from before the first desktop write of a run
// until the phone has its file: a run that finds it follows one that did
// not end.
inline constexpr const char* kUnfinishedMarkerName = "tarvek-sync.unfinished";
// A table of the sync's own beside the desktop tables: its one row names the
// last flight copy committed, in the same transaction as the flights.
inline constexpr const char* kRunWitnessTable = "TarvekSyncRun";

inline constexpr const char* kCheckHint = "Please check your records for errors and try another sync.";

// Ctrl-C or SIGTERM seen; raised at a record boundary, past every stage
// guard, so that the run ends with nothing sent back.
class ESyncInterrupted : public Exception {
public:
  ESyncInterrupted() : Exception("The synchronisation was interrupted.") {}
  const char* ClassName() const noexcept override { return "ESyncInterrupted"; }
};

// How the phone's database comes to the data folder and goes back.
class IPhoneLink {
public:
  virtual ~IPhoneLink() = default;
  virtual bool IsWifi() const = 0;
  // Fetches the file into the data folder; false ends the run (the link
  // has told the user why).
  virtual bool Fetch() = 0;
  // Sends the data folder's file back; true when the phone has it.
  virtual bool Return() = 0;
  // Closes the connection (and the progress dialog).
  virtual void Finish() = 0;
  // The user pressed Cancel while waiting for the phone.
  virtual bool Cancelled() const { return false; }
  // Asked at every record boundary once the file is here: the user asked
  // the link (its progress dialog) to stop.
  virtual bool StopRequested() { return false; }
};

// How a run ended.
enum class TSyncEnd : uint8_t {
  Completed,    // every stage succeeded and the phone has its file
  Warnings,     // a stage failed, or the file did not reach the phone
  EarlyEnd,     // ended before the return; nothing sent
  Interrupted,  // Ctrl-C, SIGTERM or Cancel
};
int SyncExitCode(TSyncEnd end);

struct TMainContext {
  TFormDM& DM;
  IDialogs& Dialogs;
  IClock& Clock;
  // Runs adb for the USB road.
  IProcessRunner& Runner;
  // Today's date.
  std::function<TDateTime()> Today;
  // Receives one line per stage: what moved and how many.
  std::ostream* StageOut = nullptr;
  // Asked at every record boundary of the copies.
  std::function<bool()> Interrupted;
  // When set, the phone comes and goes through this link instead of adb or
  // the companion library.
  IPhoneLink* Link = nullptr;
};

class TFormMain {
public:
  // Makes the form's components (nothing runs yet).
  explicit TFormMain(TMainContext ctx);
  ~TFormMain();
  TFormMain(const TFormMain&) = delete;
  TFormMain& operator=(const TFormMain&) = delete;

  // The creation handler: the whole synchronisation.
  void FormCreate();
  TSyncEnd End() const { return RunEnd; }

  // ---- the parts of a run, in their order (FormCreate calls them)
  // Every desktop table the run uses opens; else it ends before anything
  // is fetched or written.
  void CheckDesktopTables();
  void Prepare(TMemIniFile& ini);
  void ReadSettings(TMemIniFile& ini);
  void RebuildSettingsRow();
  void StagePhoneFlights();           // 1
  void StageSettingsRow();            // 2
  void StageRegistrations();          // 3
  void StageQueryExport(int32_t stage);  // 4, 5, 6, 10, 12
  void StageRecentFlights();          // 7
  bool StageDutyHours();              // 8; false: the run ends
  void StageDutyPeriods();            // 9
  bool StageSimulator();              // 11; false: the run ends

  // ---- copies
  void PCOverwitesPPC(uint8_t kind);
  void CopyPCRecordsToPPC(uint8_t kind);
  void PPCOverwitesPC(int32_t kind);
  void CopyPPCRecordsToPC(uint8_t kind);

  // First day of the recent-flight period for today.
  TDateTime RecentFlightsStart(TDateTime today) const;

  // ---- process-wide values
  std::string ProgramFolder;
  bool MinutesFormat = false;
  std::array<std::string, 9> ApproachNames{"ILS1", "ILS2", "ILS3", "LOC", "VOR", "NDB", "", "", ""};
  bool SimDuplicateFound = false;
  std::string SimDuplicateDate;
  // Fixed settings of locale 1033; never the environment's.
  TFormatSettings FS;

  // ---- values of the run
  bool PendingPhoneRecords = false;
  bool FlightCopyFailed = false;
  bool SimCopyFailed = false;
  std::string RegDefault;
  bool AutoInst = false, AutoIls = false;
  int16_t DutyCategory = 0;
  std::string DH7, DH14, DH28, FH3, FH7, FH28, DD7, DD14, DD28, FD3, FD7, FD28;
  TDateTime LookupDate = 0;
  std::string PreviousVersion;
  std::string AppType1, AppType2, AppType3;
  // A run before this one did not end: phone simulator rows equal to a
  // desktop record are taken as copied.
  bool UnfinishedRunFound = false;
  // Rows moved, by what the stage line names.
  struct TMoved {
    std::string What;
    int32_t Count;
  };
  std::vector<TMoved> Moved;

  // ---- components
  std::unique_ptr<TnxTable> nxTable1, nxTable2, nxTable3, nxTable4, nxTable5, nxTable6,
      nxTable7, nxTable8, nxTable9;
  std::unique_ptr<TnxQuery> nxQuery2, nxQuery3, nxQuery4, nxQuery5, nxQuery6, nxQuery7;
  std::unique_ptr<TClientDataSet> ClientDataSet1, ClientDataSet3, ClientDataSet4,
      ClientDataSet5, ClientDataSet6, ClientDataSet7;
  TDISQLite3Database DISQLite3Database1;
  TDISQLite3UniDirQuery DISQLite3UniDirQuery1{&DISQLite3Database1};
  TDISQLite3DataSetImporter DISQLite3DataSetImporter1{&DISQLite3Database1};

private:
  // A value as one desktop field receives it.
  struct TWritten {
    std::string Field;
    Variant Value;
  };
  using TWrittenRow = std::vector<TWritten>;
  // A desktop record already there that a phone row may stand for; each
  // stands for one row at most.
  struct TKnownRecord {
    TWrittenRow Values;
    bool Used = false;
  };

  void Line(const std::string& text);
  void ShowProgress(int32_t done, const char* what);
  void Count(const std::string& what, int32_t n);
  void CheckInterrupted();
  // Runs Work; any failure but an interruption shows Warning + CheckHint.
  bool Guarded(const std::string& warning, const std::function<void()>& work);
  void StageWarning(const std::string& warning, const std::string& cause);
  void OpenTable(TnxTable& table, const std::string& name, const std::string& index);
  void OpenPhone(const std::string& sql);
  void ExportTable(TDataSet& dataSet, const std::string& table);
  void EmptyClient(TClientDataSet& dataSet);
  // Sets the parameter lookupdate (a date) to LookupDate.
  void SetLookupDate(TnxQuery& query);
  void ReturnAndReport(IPhoneLink& link);
  // The marker names the flights copied by this run and by earlier runs
  // that did not end.
  void WriteUnfinishedMarker();
  std::string UnfinishedMarkerText(const std::vector<std::string>& copied) const;
  void ReadUnfinishedMarker();
  void RemoveUnfinishedMarker();
  void PrepareRunWitness();
  void WriteRunWitness(const std::string& token);
  std::string ReadRunWitness();
  // A flight as the marker names it: its written values on one line.
  static std::string MarkerRow(const TWrittenRow& values);
  void BackupPhoneDatabase();
  int32_t LimitAsInteger(const std::string& name, const std::string& value) const;
  // Stops the copy when a row the query leaves out (no date) was entered
  // on the phone.
  void CheckRowsLeftOut(const std::string& table);
  bool PhoneRowAllEmpty();
  bool PhoneReadOnly();
  std::string PhoneText(const char* name);
  std::string PhoneTextAt(int32_t position);
  // A phone text in the desktop's code page; one that loses characters
  // on the way is counted, the first noted.
  std::string CheckedText(const TDISQLite3Field& field);
  void ReportLossyText(const char* table);
  // " (yyyy-mm-dd)" of the current phone row, for messages.
  std::string PhoneRowDate();

  TWrittenRow PhoneFlightValues(TDataSet& target);
  TWrittenRow PhoneDutyValues();
  // Minutes from a phone time text in the desktop's format.
  int32_t PhoneMinutes(const char* column, const std::string& text);
  TWrittenRow PhoneSimValues(TDataSet& target);
  // Appends (or Inserts) one record with Values; fields ZeroFrom..ZeroTo
  // that are floats or 16-bit integers are 0 first. Answers the new
  // record's bookmark.
  TBookmark WriteRecord(TnxTable& table, const TWrittenRow& values, int32_t zeroFrom,
                        int32_t zeroTo, bool insertInPlaceOfCurrent);
  static void SetChecked(TField& field, const Variant& value);
  std::vector<TKnownRecord> LoadKnown(TnxTable& table, const std::vector<std::string>& fields);
  bool TakeKnown(std::vector<TKnownRecord>& known, const TWrittenRow& values);
  // Runs Work in one transaction of the desktop database: committed when
  // it returns, rolled back on any failure (the failure passed on).
  // Committed runs right after the commit, outside the transaction.
  void InOneTransaction(const std::function<void()>& work,
                        const std::function<void()>& committed = {});
  // Deletes the records a stage wrote, in one transaction; false when they
  // stay (the cause reported).
  bool TakeOut(TnxTable& table, std::vector<TBookmark>& written, const std::string& what,
               bool flights);
  // On an end without the return: the stages' records whose phone rows
  // the phone keeps are taken out again, so a rerun copies them once.
  void TakeOutUnsent();

  TMainContext Ctx;
  // The link of the run, once the phone's file is here.
  IPhoneLink* FetchedLink = nullptr;
  TSyncEnd RunEnd = TSyncEnd::Completed;
  bool AnyWarning = false;
  std::string CurrentStep;
  std::string Version = kProgramVersion;
  // The copy in progress: what it wrote and what it found there.
  std::vector<TBookmark> WrittenThisStage;
  // Flights named by the marker of runs that did not end: all of them, and
  // those not yet found among the phone's rows.
  std::vector<std::string> CarriedFlights, UnfinishedFlights;
  // Flights this run copied (committed), and those of the copy in progress.
  std::vector<std::string> CopiedFlights, CopiedThisStage;
  // Names the flight copy this run committed in the witness row; empty
  // when it committed none or took them out again.
  std::string StageToken;
  bool MarkerWritten = false;
  // What stages 1 and 11 committed, until the phone has its file.
  std::vector<TBookmark> FlightsWritten, SimsWritten;
  std::vector<TKnownRecord> KnownRecords;
  int32_t RowsSeen = 0, RowsCopied = 0, RowsFound = 0;
  int32_t LossyValues = 0, LossyRow = -1;
  std::vector<std::string> LossyColumns;
  std::string FirstLossy;
  bool PhoneFlightsEmptied = false;
};

}  // namespace nx
