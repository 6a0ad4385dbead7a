// The synchronisation on a real engine and folder: the copies both ways,
// their failures and edge cases, the settings, interruption and a crash
// at any write of a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <algorithm>
#include <random>
#include <tuple>

#include "SyncTestSupport.h"
#include "UnitEnvironment.h"
#include "engine/storage/ChildProcess.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"

namespace {

using namespace nx;
using nxtest::JulianDay;
using nxtest::TSyncWorld;

// Plays the phone synchronisation against a real desktop engine and a SQLite phone file, then
// reads both sides back to see what moved. The SQL builders make INSERT text, OnPhone puts it into
// the phone's file, and a test then either plays a whole run with RunSync or calls StartStages and
// single Stage methods on Form. Settings and phone rows have to be written before that start;
// desktop records can only be added once the engine is up. The last tests copy the prepared world
// into folders of their own and kill a child process in the middle of a sync, so what a rerun must
// repair comes from a real crash.
const auto* const kAndroidBrevaneEnvironment = nxtest::AddUnitEnvironment<nxtest::TSyncEngineEnvironment>(__FILE__);

// "INSERT INTO T (cols) VALUES (values)" from column -> SQL literal.
std::string Insert(const std::string& table, const std::map<std::string, std::string>& values) {
  std::string cols, vals;
  // One loop fills both lists, so a column and its value stay in step in the map's key order.
  // Values are pasted as they are: text needs its own quotes. Example: DATE -> NULL and READONLY
  // -> 0 for table FR give INSERT INTO "FR" ("DATE","READONLY") VALUES (NULL,0);
  for (const auto& [c, v] : values) {
    cols += (cols.empty() ? "\"" : ",\"") + c + "\"";
    vals += (vals.empty() ? "" : ",") + v;
  }
  // The closing semicolon lets callers join several statements with + and run them in one OnPhone
  // call.
  return "INSERT INTO \"" + table + "\" (" + cols + ") VALUES (" + vals + ");";
}

// A phone flight as the user entered it, with Changes over the defaults.
std::string Flight(TDateTime date, std::map<std::string, std::string> changes = {}) {
  // READONLY 0 makes the row one the phone's user entered, which the flight copy takes; with 1 it
  // is left alone. The empty texts are deliberate: they must arrive on the desktop as 0.
  std::map<std::string, std::string> v = {
      {"DATE", JulianDay(date)}, {"FROM", "'EGLL'"}, {"DEP", "'0800'"}, {"TO", "'LFPG'"},
      {"ARR", "'0915'"}, {"REGIST", "'G-AB01'"}, {"S_CREW", "1"}, {"CAPT", "'SMITH'"},
      {"COPILOT", "'JONES'"}, {"STU", "'S01'"}, {"REMARKS", "'Ferry'"}, {"COST", "'12.5'"},
      {"DP1", "'1:15'"}, {"NP1", "''"}, {"RLF", "''"}, {"INST", "'0:30'"}, {"AUTOLANDS", "'1'"},
      {"ILS1", "'2'"}, {"ILS2", "''"}, {"VOR", "'1'"}, {"SRA", "'3'"}, {"DTO", "'1'"},
      {"DLDG", "'1'"}, {"READONLY", "0"}, {"VALID", "1"}};
  // Assignment replaces a default of the same name. The new value is an SQL literal, so text needs
  // inner quotes and a missing value is written NULL.
  for (const auto& [c, x] : changes) v[c] = x;
  return Insert("FR", v);
}

// Unlike the change maps of Flight and Sim, hours is plain text and gets its quotes here: pass
// 1:30, not '1:30'. DAY is '2' whatever the date, so tests can follow that one value to the
// desktop and back.
std::string DutyDay(TDateTime date, const std::string& hours, bool readOnly = false) {
  return Insert("DH", {{"DATE", JulianDay(date)}, {"DAY", "'2'"}, {"DP1STIME", "'0700'"},
                       {"DP1ETIME", "'0830'"}, {"DHOURS", "'" + hours + "'"}, {"DP1", "'90'"},
                       {"DP2", "'0'"}, {"READONLY", readOnly ? "1" : "0"}});
}

// TYPE and CODE are in lower case on purpose, as the desktop record must show them in capitals.
// The duration 2:00 becomes 120 minutes there.
std::string Sim(TDateTime date, std::map<std::string, std::string> changes = {}) {
  std::map<std::string, std::string> v = {
      {"DATE", JulianDay(date)}, {"TYPE", "'b737sim'"}, {"CODE", "'ffs'"}, {"TEST", "'LPC'"},
      {"DUR", "'2:00'"}, {"INS", "0"}, {"ILS1", "'2'"}, {"VOR", "'1'"},
      {"REMARKS", "'Check ride'"}, {"READONLY", "0"}, {"VALID", "1"}};
  // A change may also name a column the defaults leave out, such as ILS2 or SRA; it is then added
  // to the INSERT.
  for (const auto& [c, x] : changes) v[c] = x;
  return Insert("SR", v);
}

// Each test gets a world of its own, since gtest builds a new fixture object for every test.
// Helpers such as Desktop, Local and Warnings come from TSyncWorld.
class AndroidBrevaneTest : public ::testing::Test, public TSyncWorld {
protected:
  // A world whose phone holds no rows of its own yet.
  void SetUp() override {
    // The counts are cleared before Make, so that the rows a test finds on the phone are the ones
    // it put there itself.
    Phone.NewFlights = Phone.NewDutyDays = Phone.NewSimRecords = Phone.ReadOnlyRows = 0;
    Make();
  }
  // Writes to the phone's own file, not to the copy in the data folder, so a change made here is
  // seen by the next run that fetches the file.
  void OnPhone(const std::string& sql) { nxtest::SqliteExec(PhoneFile, sql); }
  // A new world in place of the old one.
  void TearDownWorld() {
    // The engine is stopped before its files are deleted, and the recorded dialogs are dropped so
    // that message counts start again at zero for the next case.
    Stop();
    std::filesystem::remove_all(DataFolder);
    std::filesystem::remove(PhoneFile);
    Dialogs.Entries.clear();
    Make();
  }
  // A short form of the pending records: date, departure time and remarks are enough to tell the
  // tests' flights apart.
  std::vector<std::string> Pending() {
    return Desktop("PLogbook1", {"Date", "Dep", "Remarks"});
  }
};

// ------------------------------------------------------------- flights

TEST_F(AndroidBrevaneTest, FlightGoesToPendingWithEveryField) {
  OnPhone(Flight(Today - 1));
  RunSync();
  // The whole record is compared, so a field that is lost or filled from the wrong column shows
  // up. S_CREW 1 turns into True, durations stay as h:mm text, and the empty NP1, RLF and ILS2
  // become 0.
  EXPECT_EQ(Desktop("PLogbook1"),
            std::vector<std::string>{
                "Date=3/2/2026|Regist=G-AB01|Capt=SMITH|Copilot=JONES|From=EGLL|Dep=0800|To=LFPG|"
                "Arr=0915|DP1=1:15|DP2=0|DP3=0|DP4=0|NP1=0|NP2=0|NP3=0|NP4=0|Inst=0:30|Rlf=0|"
                "STU=S01|Cost=12.5|ILS1=2|VOR=1|NDB=0|SRA=3|PAR=0|GPS=0|Remarks=Ferry|NTO=0|"
                "NLDG=0|Autolands=1|DTO=1|DLDG=1|S_CREW=True|ILS2=0|ILS3=0|Night=0|XC=0"});
  // The phone's flights are now the PC's: its table is empty, it is told
  // so, and the file as fetched is kept.
  EXPECT_TRUE(Local("SELECT * FROM FR").empty());
  // PC_PPCRECS is 1 while flights wait in PLogbook1. The Sync 1 and Sync 2 test below sees it
  // return to 0 once they have been taken into the logbook.
  EXPECT_EQ(Local("SELECT PC_PPCRECS, COND_VER, DB_VER FROM iPhoneConfig"),
            std::vector<std::string>{"1|1.07|4.00"});
  EXPECT_EQ(nxtest::SqliteRows(DataFolder + "/Android Backup/tarvekpro.db", "SELECT REMARKS FROM FR"),
            std::vector<std::string>{"Ferry"});
  EXPECT_TRUE(Form->PendingPhoneRecords);
}

TEST_F(AndroidBrevaneTest, FlightRowsThatStayOnThePhone) {
  // The placeholder has neither a date nor a READONLY value and is passed over quietly. A row with
  // READONLY 0 and no date is different: the failed copy test below shows that it stops the whole
  // flight copy.
  OnPhone(Flight(Today - 1, {{"READONLY", "1"}, {"REMARKS", "'from the PC'"}}) +
          // The PC's placeholder row of a period without flights.
          Insert("FR", {{"DATE", "NULL"}}) + Flight(Today - 2, {{"REMARKS", "'new'"}}));
  RunSync();
  EXPECT_EQ(Pending(), std::vector<std::string>{"Date=3/1/2026|Dep=0800|Remarks=new"});
  EXPECT_TRUE(Warnings().size() <= 1) << "only the end of the run may be reported";
}

TEST_F(AndroidBrevaneTest, FlightsAlreadyPendingAreNotCopiedAgain) {
  // Two flights at the same time of day differ in their remarks; two
  // others are the same in every field: all four are flights.
  OnPhone(Flight(Today - 1, {{"REMARKS", "'A'"}}) + Flight(Today - 1, {{"REMARKS", "'B'"}}) +
          Flight(Today - 2) + Flight(Today - 2));
  // The phone does not get its file back, so it still holds the four: a
  // second run finds each of them pending (and named by the marker), once.
  Link.FailReturn = true;
  RunSync();
  // The full list is kept, not just its size, so that the second run must leave the same records
  // in the same order.
  const auto first = Pending();
  EXPECT_EQ(first.size(), 4u);
  RunSync();
  EXPECT_EQ(Pending(), first);
  // One more equal flight on the phone is one more flight.
  OnPhone(Flight(Today - 2));
  // Equal flights are matched by number. The phone now has five rows, three of them the same
  // flight of Today - 2, while two of those are already pending; so one more is copied and the
  // total goes from four to five.
  RunSync();
  EXPECT_EQ(Pending().size(), 5u);
}

TEST_F(AndroidBrevaneTest, FailedFlightCopyLeavesPendingAsItWasAndThePhoneItsRows) {
  struct TCase {
    const char* Name;
    std::map<std::string, std::string> Bad;
  };
  // Each case spoils one column of an otherwise good flight, and each takes a different way to
  // fail: a number, a text length, a missing date and a missing flag.
  const TCase cases[] = {
      {"count that is not a number", {{"ILS1", "'x'"}}},
      {"text too long for its field", {{"FROM", "'ABCDEFGHIJKLMNOPQRST'"}}},
      {"no date", {{"DATE", "NULL"}}},
      {"no crew flag", {{"S_CREW", "NULL"}}},
  };
  // One record pending from an earlier run.
  OnPhone(Flight(Today - 9, {{"REMARKS", "'older'"}}));
  // This earlier record is there to show that undoing a failed copy takes out that copy's own
  // records and not what was pending before.
  RunSync();
  const std::vector<std::string> older{"Date=2/22/2026|Dep=0800|Remarks=older"};
  ASSERT_EQ(Pending(), older);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The bad row stands between two good ones. Keeping the rows before the failure, or going on
    // with those after it, would therefore change Pending.
    OnPhone("DELETE FROM FR;" + Flight(Today - 1, {{"REMARKS", "'good'"}}) + Flight(Today - 2, c.Bad) +
            Flight(Today - 3, {{"REMARKS", "'after'"}}));
    Dialogs.Entries.clear();
    StartStages();
    Form->StagePhoneFlights();
    EXPECT_EQ(Pending(), older);
    // The stages leave the Form's SQLite connection open, so it is closed before Local queries the
    // tables. The other stage tests do the same; after a whole RunSync it is not needed.
    Form->DISQLite3Database1.Disconnect();
    EXPECT_EQ(Local("SELECT count(*) FROM FR"), std::vector<std::string>{"3"});
    EXPECT_EQ(Warnings(), std::vector<std::string>{
                              "Your app's flight records have not been transferred  to your PC "
                              "due to an error. Please check your records for errors and try "
                              "another sync."});
    EXPECT_TRUE(Form->FlightCopyFailed);
    // The next round's StartStages needs a stopped world, because it must fetch the phone file
    // that OnPhone has changed in the meantime.
    Stop();
  }
}

TEST_F(AndroidBrevaneTest, IoErrorAtCommitLeavesTheStagesRecordsOut) {
  OnPhone(Flight(Today - 9, {{"REMARKS", "'older'"}}));
  RunSync();
  OnPhone("DELETE FROM FR;" + Flight(Today - 1, {{"REMARKS", "'first'"}}) +
          Flight(Today - 2, {{"REMARKS", "'second'"}}));
  TnxFaultFileSystem faults(nxFileSystem());
  // Swapped in before RunSync because the engine's objects hold on to the file system they were
  // made with; an engine already running would not meet the fault.
  InxFileSystem* saved = nxSetFileSystem(&faults);
  // Record boundaries: before stage 1, then before each phone row. At the
  // second row the journal's next write fails.
  int boundaries = 0;
  // The interrupt hook is used as a step counter here. It returns false each time, so the run is
  // not interrupted; its third call, with the first row already handled, only arms the write
  // fault.
  Interrupt = [&] {
    if (++boundaries == 3) faults.AddFault({TnxFsCall::Write, ".n$2", 1});
    return false;
  };
  Dialogs.Entries.clear();
  RunSync();
  // Read before the world is stopped and started again, since the result belongs to the Form of
  // the run that failed.
  const TSyncEnd end = Form->End();
  // The engine has to be gone before the real file system is put back, because faults is a local
  // of this test and the fixture outlives it. Start then reads the tables without the fault in the
  // way.
  Stop();
  nxSetFileSystem(saved);
  Start();
  EXPECT_EQ(Pending(), std::vector<std::string>{"Date=2/22/2026|Dep=0800|Remarks=older"});
  EXPECT_EQ(Local("SELECT REMARKS FROM FR"), (std::vector<std::string>{"first", "second"}));
  ASSERT_FALSE(Warnings().empty());
  EXPECT_NE(Warnings()[0].find("flight records have not been transferred"), std::string::npos);
  EXPECT_EQ(SyncExitCode(end), 1);
  // The cause, not a clean-up that could not happen.
  EXPECT_NE(Out.str().find("failed: Error when writing to file"), std::string::npos) << Out.str();
  EXPECT_EQ(Out.str().find("could not take"), std::string::npos) << Out.str();
}

TEST_F(AndroidBrevaneTest, InterruptStopsAtARecordAndSendsNothing) {
  OnPhone(Flight(Today - 1, {{"REMARKS", "'one'"}}) + Flight(Today - 2, {{"REMARKS", "'two'"}}));
  int boundaries = 0;
  // True on the third call alone, after one of the two flights has been handled. The run must act
  // on that single answer; it cannot count on being told again.
  Interrupt = [&] { return ++boundaries == 3; };
  RunSync();
  EXPECT_EQ(Form->End(), TSyncEnd::Interrupted);
  // 130 is the shell's usual code for a program ended by Ctrl+C: 128 plus signal number 2.
  EXPECT_EQ(SyncExitCode(Form->End()), 130);
  EXPECT_EQ(Link.Returns, 0);
  // The stage's copy is whole or absent: the phone still has both flights
  // and the desktop none of them.
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(nxtest::SqliteRows(PhoneFile, "SELECT count(*) FROM FR"), std::vector<std::string>{"2"});
  EXPECT_NE(Out.str().find("interrupted: The synchronisation was interrupted. Nothing was sent"),
            std::string::npos);
  ASSERT_EQ(Dialogs.Messages().size(), 1u);
  EXPECT_EQ(Dialogs.Messages()[0].Content,
            "The synchronisation was interrupted. Nothing was sent to the phone.");
  // The second run shows that the interrupted one left nothing behind that would make it pass over
  // either flight.
  Interrupt = nullptr;
  RunSync();
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(AndroidBrevaneTest, InterruptAfterTheFlightCopyTakesItsFlightsOutAgain) {
  OnPhone(Flight(Today - 1, {{"REMARKS", "'one'"}}) + Flight(Today - 2, {{"REMARKS", "'two'"}}));
  // The first record boundary after stage 1.
  Interrupt = [this] { return Form && Form->PendingPhoneRecords; };
  // The interrupt comes once the flight copy is complete, so there are finished records to take
  // out again. The hook tests Form first because it may be asked while there is none.
  RunSync();
  EXPECT_EQ(Form->End(), TSyncEnd::Interrupted);
  EXPECT_EQ(Link.Returns, 0);
  EXPECT_NE(Out.str().find("records taken out of PLogbook1: 2"), std::string::npos) << Out.str();
  EXPECT_TRUE(Pending().empty());
  // With its flights out of PLogbook1 the run has nothing left for a later run to recognise, so
  // the marker must go too. Left in place, it could make the next run take the phone's flights for
  // copied ones.
  EXPECT_FALSE(std::filesystem::exists(DataFolder + "/" + kUnfinishedMarkerName));
  Interrupt = nullptr;
  RunSync();
  EXPECT_EQ(Pending().size(), 2u);
  EXPECT_EQ(nxtest::SqliteRows(PhoneFile, "SELECT count(*) FROM FR WHERE READONLY=0"),
            std::vector<std::string>{"0"});
}

// A run killed after its flight copy: the flights it copied are known to
// the next run even once the desktop program has taken them in.
TEST_F(AndroidBrevaneTest, FlightsOfAKilledRunAreFoundAfterTheDesktopTookThemIn) {
  // Two of the three flights are equal in every field, so the marker has to remember how many
  // there were and not merely which.
  OnPhone(Flight(Today - 1, {{"REMARKS", "'one'"}}) + Flight(Today - 2, {{"REMARKS", "'two'"}}) +
          Flight(Today - 2, {{"REMARKS", "'two'"}}));
  StartStages();
  Form->StagePhoneFlights();
  ASSERT_EQ(Pending().size(), 3u);
  // Killed here: the phone keeps its file. Then the desktop's intake, and
  // one more flight entered on the phone equal to a copied one.
  Stop();
  // The copy fetched by the killed run is removed, so the next run must work from the phone's own
  // file and the marker.
  std::filesystem::remove(DataFolder + "/tarvekpro.db");
  Start();
  {
    // Emptying the table stands for the desktop's intake. From here on PLogbook1 cannot tell which
    // flights were copied; only the marker can. The block ends the table object before the next
    // run begins.
    TnxTable t;
    t.SetDatabase(Dm->nxDatabase1.get());
    t.SetTableName("PLogbook1");
    t.Open();
    t.EmptyTable();
  }
  // The phone now holds one, two, two and one again. The marker accounts for the first three,
  // hence the count of 3 below, and the single flight left over is copied although it equals an
  // earlier one.
  OnPhone(Flight(Today - 1, {{"REMARKS", "'one'"}}));
  RunSync();
  EXPECT_EQ(Form->End(), TSyncEnd::Completed) << Out.str();
  EXPECT_EQ(Pending(), std::vector<std::string>{"Date=3/2/2026|Dep=0800|Remarks=one"});
  EXPECT_NE(Out.str().find("flights already pending: 3"), std::string::npos) << Out.str();
  EXPECT_FALSE(std::filesystem::exists(DataFolder + "/" + kUnfinishedMarkerName));
}

// A value that does not convert names its table, row, column and value.
TEST_F(AndroidBrevaneTest, ValueThatDoesNotConvertIsNamedWithItsRow) {
  struct TCase {
    std::string Phone;
    std::string Said;
  };
  // Rows are counted from 1 within their table and the date is given as year-month-day. In the
  // second case the good flight is row 1 and the one with SRA 3x is row 2, dated Today - 2, which
  // is 2026-03-01.
  const TCase cases[] = {
      {DutyDay(Today, "7h30"),
       "failed: the phone's DH row 1 (2026-03-03): DHOURS '7h30' is not a time in hours:minutes "
       "(h:mm)"},
      {Flight(Today - 1) + Flight(Today - 2, {{"SRA", "'3x'"}}),
       "failed: the phone's FR row 2 (2026-03-01): SRA '3x' is not a whole number"},
      {Sim(Today, {{"ILS2", "'two'"}}),
       "failed: the phone's SR row 1 (2026-03-03): ILS2 'two' is not a whole number"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Said);
    // Cleared so that a message from the case before cannot satisfy this one.
    Out.str("");
    OnPhone("DELETE FROM FR; DELETE FROM DH; DELETE FROM SR;" + c.Phone);
    StartStages();
    Form->StagePhoneFlights();
    // True here does not mean the rows were copied. A value that does not convert is reported and
    // the stage still returns true, so the run may go on with the next stage.
    ASSERT_TRUE(Form->StageDutyHours());
    ASSERT_TRUE(Form->StageSimulator());
    Stop();
    EXPECT_NE(Out.str().find(c.Said), std::string::npos) << Out.str();
  }
}

TEST_F(AndroidBrevaneTest, CancelOnTheLinkStopsTheCopiesLikeCtrlC) {
  OnPhone(Flight(Today - 1, {{"REMARKS", "'one'"}}) + Flight(Today - 2, {{"REMARKS", "'two'"}}));
  int asked = 0;
  // Cancel reaches the run through the link and not through Interrupt, but must have the same
  // result: nothing returned to the phone and no half-copied flights on the desktop.
  Link.Stop = [&] { return ++asked == 3; };
  RunSync();
  EXPECT_EQ(Form->End(), TSyncEnd::Interrupted);
  EXPECT_EQ(Link.Returns, 0);
  EXPECT_TRUE(Pending().empty());
}

// --------------------------------------------------------- duty hours

TEST_F(AndroidBrevaneTest, DutyHoursReplaceTheirDayAndComeBackForTheLastDays) {
  // The sample has a duty day every day up to yesterday.
  OnPhone(DutyDay(Today - 1, "1:30") + DutyDay(Today, "2:05") + DutyDay(Today - 2, "9:00", true));
  StartStages();
  ASSERT_TRUE(Form->StageDutyHours());
  const auto days = Desktop("Logbook5", {"Date", "Day", "DHOURS", "DP1"}, "Date");
  // Thirty sample days and today make 31: the row for yesterday replaces the sample's record of
  // that day and does not stand beside it.
  ASSERT_EQ(days.size(), 31u);
  // Hours are kept as minutes on the desktop: 1:30 is 90 and 2:05 is 125. The phone's DAY 2 is
  // stored as Day 3, and the rows sent back below show 2 again.
  EXPECT_EQ(days[days.size() - 2], "Date=3/2/2026|Day=3|DHOURS=90|DP1=90");
  EXPECT_EQ(days[days.size() - 1], "Date=3/3/2026|Day=3|DHOURS=125|DP1=90");
  // The phone gets the last 28 days; only today's stays editable.
  Form->DISQLite3Database1.Disconnect();
  const auto phone = Local("SELECT DATE, DAY, DHOURS, READONLY FROM DH ORDER BY DATE");
  ASSERT_EQ(phone.size(), 28u);
  EXPECT_EQ(phone.back(), JulianDay(Today) + "|2|2:05|0");
  EXPECT_EQ(phone[phone.size() - 2], JulianDay(Today - 1) + "|2|1:30|1");
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(AndroidBrevaneTest, DecimalDutyHoursAreCutToTheMinute) {
  Settings.MinutesFormat = false;
  // Written before StartStages, as the run takes its settings from the file when it starts.
  nx::sample::WriteSettings(DataFolder, Settings);
  OnPhone(DutyDay(Today, "1.26"));
  StartStages();
  ASSERT_TRUE(Form->StageDutyHours());
  // 1.26 hours are 75.6 minutes, and the part of a minute is dropped: 75. On the way back 75
  // minutes are 1.25 hours, which the phone gets with one decimal as 1.3.
  EXPECT_EQ(Desktop("Logbook5", {"Date", "DHOURS"}, "Date").back(), "Date=3/3/2026|DHOURS=75");
  Form->DISQLite3Database1.Disconnect();
  EXPECT_EQ(Local("SELECT DHOURS FROM DH ORDER BY DATE DESC LIMIT 1"), std::vector<std::string>{"1.3"});
}

TEST_F(AndroidBrevaneTest, DutyRowWithoutDateKeepsThePhoneTable) {
  OnPhone(DutyDay(Today, "1:00") + Insert("DH", {{"DATE", "NULL"}, {"DHOURS", "'2:00'"}, {"READONLY", "0"}}));
  StartStages();
  ASSERT_TRUE(Form->StageDutyHours());
  EXPECT_EQ(Warnings(), std::vector<std::string>{
                            "Your app's Duty Hours have not been transferred  to your Tarvek "
                            "database due to an error. Please check your records for errors and try "
                            "another sync."});
  Form->DISQLite3Database1.Disconnect();
  // Still the two rows the user entered. Had the stage gone on to send the desktop's days, the
  // table would have been replaced by the last 28 of them.
  EXPECT_EQ(Local("SELECT count(*) FROM DH"), std::vector<std::string>{"2"});
}

// ---------------------------------------------------------- simulator

TEST_F(AndroidBrevaneTest, SimulatorRecordGetsItsApproachesInItsRemarks) {
  Settings.DateFormat = "dd/MM/yyyy";
  nx::sample::WriteSettings(DataFolder, Settings);
  nx::TMemIniFile ini(DataFolder + "/TrvekPro.ini");
  // Gives the approach counted in SRA the name RNP, which is why the record of Today - 1 ends in
  // 1RNP and not 1SRA.
  ini.WriteString("settings", "AppType1", "RNP");
  // TMemIniFile keeps changes in memory until UpdateFile, so without this the run would not see
  // the new name.
  ini.UpdateFile();
  OnPhone(Sim(Today) + Sim(Today - 1, {{"ILS1", "''"}, {"VOR", "''"}, {"SRA", "'1'"}}) +
          Sim(Today - 2, {{"ILS1", "''"}, {"VOR", "''"}}) +
          Sim(Today - 3, {{"ILS1", "''"}, {"VOR", "''"}, {"REMARKS", "''"}}));
  StartStages();
  ASSERT_TRUE(Form->StageSimulator());
  const auto recs = Desktop("Logbook4", {"Date", "Type", "Code", "DUR", "Cat", "Remarks", "I_A"}, "Date");
  // The four copied records carry the newest dates, so in date order they are the last four, after
  // the sample's own.
  const std::vector<std::string> last(recs.end() - 4, recs.end());
  // Remarks get a full stop and then each approach as count and name, separated by blanks: ILS1 2
  // and VOR 1 give "Check ride.2ILS1 1VOR". Without approaches only the full stop is added, and
  // empty remarks stay empty. I_A is True just where there was an approach.
  EXPECT_EQ(last, (std::vector<std::string>{
                      "Date=2/28/2026|Type=B737SIM|Code=FFS|DUR=120|Cat=SIM|Remarks=|I_A=False",
                      "Date=3/1/2026|Type=B737SIM|Code=FFS|DUR=120|Cat=SIM|Remarks=Check ride.|I_A=False",
                      "Date=3/2/2026|Type=B737SIM|Code=FFS|DUR=120|Cat=SIM|Remarks=Check ride.1RNP|I_A=True",
                      "Date=3/3/2026|Type=B737SIM|Code=FFS|DUR=120|Cat=SIM|Remarks=Check ride.2ILS1 1VOR|I_A=True"}));
  EXPECT_FALSE(Form->SimDuplicateFound);
}

TEST_F(AndroidBrevaneTest, FailedSimulatorCopyTakesItsRecordsOut) {
  OnPhone(Sim(Today) + Sim(Today - 1, {{"VOR", "'v'"}}));
  StartStages();
  // Taken before the stage, so the comparison shows that today's good record went out together
  // with the failed one and that the desktop's own records were left alone.
  const auto before = Desktop("Logbook4");
  ASSERT_TRUE(Form->StageSimulator());
  EXPECT_EQ(Desktop("Logbook4"), before);
  EXPECT_TRUE(Form->SimCopyFailed);
  EXPECT_EQ(Warnings(), std::vector<std::string>{
                            "Your Android device's Sim records have not been transferred  to your "
                            "Tarvek database due to an error. Please check your records for errors "
                            "and try another sync."});
  Form->DISQLite3Database1.Disconnect();
  EXPECT_EQ(Local("SELECT count(*) FROM SR"), std::vector<std::string>{"2"});
}

TEST_F(AndroidBrevaneTest, AfterAnUnfinishedRunAnEqualSimulatorRowIsNotCopiedAgain) {
  OnPhone(Sim(Today) + Sim(Today - 1, {{"TEST", "'OPC'"}}));
  StartStages();
  ASSERT_TRUE(Form->StageSimulator());
  const auto once = Desktop("Logbook4");
  Stop();
  // The run ended before the phone had its file: the marker stays.
  std::ofstream(DataFolder + "/" + kUnfinishedMarkerName) << "x";
  // The marker's presence is enough to set UnfinishedRunFound; its text names no rows. Phone rows
  // equal to records in Logbook4 are then taken as copied by the earlier run. Without the marker
  // they would count as possible duplicates, as the next test shows.
  StartStages();
  EXPECT_TRUE(Form->UnfinishedRunFound);
  ASSERT_TRUE(Form->StageSimulator());
  EXPECT_EQ(Desktop("Logbook4"), once);
  // Rows found copied are no duplicates to warn of.
  EXPECT_FALSE(Form->SimDuplicateFound);
}

TEST_F(AndroidBrevaneTest, SimulatorRecordLikeADesktopOneIsCopiedAndReported) {
  OnPhone(Sim(Today));
  StartStages();
  ASSERT_TRUE(Form->StageSimulator());
  Stop();
  // Another phone row of the same day, test and duration.
  OnPhone("DELETE FROM SR;" + Sim(Today, {{"REMARKS", "'again'"}}));
  // The new row differs from the copied one in its remarks only. Same day, same test and same
  // duration are enough for the warning, but the row is still copied, since it may be a second
  // session.
  StartStages();
  ASSERT_TRUE(Form->StageSimulator());
  EXPECT_TRUE(Form->SimDuplicateFound);
  EXPECT_EQ(Form->SimDuplicateDate, "3/3/2026");
  EXPECT_EQ(Desktop("Logbook4", {"Date"}).size(), static_cast<size_t>(Desk.SimRecords + 2));
}

// ------------------------------------------------------ desktop -> phone

TEST_F(AndroidBrevaneTest, RecentFlightsGoToThePhoneReadOnly) {
  StartStages();
  Form->StageRecentFlights();
  Form->DISQLite3Database1.Disconnect();
  const auto rows = Local("SELECT DATE, REGIST, DP1, LOC, ARA, DTO, NTO, READONLY, VALID FROM FR ORDER BY DATE");
  // Flights every other day back from yesterday, from today - 28 on.
  ASSERT_EQ(rows.size(), 14u);
  // One flight every other day, 1, 3, 5 and so on up to 27 days back, makes 14 rows. The text up
  // to the first bar is the DATE column.
  EXPECT_EQ(rows.back().substr(0, rows.back().find('|')), JulianDay(Today - 1));
  // Read from LOC on: LOC and ARA are blank, DTO is 1, NTO is blank, and READONLY and VALID are 1.
  // A count of 0 goes to the phone as a single blank.
  EXPECT_NE(rows.back().find("| | |1| |1|1"), std::string::npos) << rows.back();
  EXPECT_TRUE(Warnings().empty());
}

// Appends one desktop record with the given values (by field name).
void AddDesktopRecord(TnxDatabase& db, const char* table, const std::map<std::string, Variant>& values) {
  TnxTable t;
  t.SetDatabase(&db);
  t.SetTableName(table);
  t.Open();
  t.Append();
  for (int32_t i = 0; i < t.FieldCount(); ++i) {
    const TFieldType type = t.Fields(i).DataType();
    // Numbers start at 0 so that a test need not name every count and duration. The loop must come
    // before the given values, or it would wipe them out.
    if (type == ftSmallint || type == ftInteger || type == ftFloat) t.Fields(i).SetAsInteger(0);
  }
  for (const auto& [field, value] : values) t.FieldByName(field).SetValue(value);
  t.Post();
}

TEST_F(AndroidBrevaneTest, DesktopFlightReachesThePhoneColumnByColumn) {
  StartStages();
  AddDesktopRecord(*Dm->nxDatabase1, "Logbook1",
                   {{"Date", Variant::FromDateTime(Today)}, {"From", Variant("EGKK")},
                    {"Dep", Variant("0630")}, {"To", Variant("EIDW")}, {"Arr", Variant("0745")},
                    {"REGIST", Variant("G-ABCDEFGH")}, {"Capt", Variant("SMITH")},
                    {"Copilot", Variant("SELF")}, {"STU", Variant("S01")},
                    {"Remarks", Variant("Golden")}, {"DP1", Variant(95)}, {"NP4", Variant(60)},
                    {"INST", Variant(30)}, {"S_CREW", Variant(true)}, {"Cost", Variant(99.5)},
                    {"Autolands", Variant(1)}, {"ILS2", Variant(2)}, {"NDB", Variant(1)},
                    {"GPS", Variant(3)}, {"DTO", Variant(1)}, {"NLDG", Variant(2)}});
  Form->StageRecentFlights();
  Form->DISQLite3Database1.Disconnect();
  // Minutes turn into h:mm: DP1 95 is 1:35, NP4 60 is 1:00 and INST 30 is 0:30. The registration
  // is cut to seven characters, G-ABCDE, and counts of 0 are sent as a blank. SELECT * also pins
  // the order of the columns.
  EXPECT_EQ(Local("SELECT * FROM FR WHERE REMARKS='Golden'"),
            std::vector<std::string>{JulianDay(Today) +
                                     "|EGKK|0630|EIDW|0745|G-ABCDE|1|SMITH|SELF|S01|Golden|99.5|"
                                     // DP1 .. NP4, RLF, INST
                                     "1:35| | | | | | |1:00| |0:30|"
                                     // AUTOLANDS .. NLDG, READONLY, VALID
                                     "1| |2| | | |1| | |3| |1| | |2|1|1"});
}

TEST_F(AndroidBrevaneTest, DesktopSimulatorRecordReachesThePhoneColumnByColumn) {
  StartStages();
  AddDesktopRecord(*Dm->nxDatabase1, "Logbook4",
                   {{"Date", Variant::FromDateTime(Today - 10)}, {"Type", Variant("A320SIM")},
                    {"Code", Variant("FFS")}, {"Test", Variant("OPC")}, {"DUR", Variant(150)},
                    {"ILS1", Variant(2)}, {"VOR", Variant(1)}, {"GPS", Variant(4)},
                    {"NTO", Variant(3)}, {"INS", Variant(true)}, {"Cat", Variant("SIM")},
                    {"Remarks", Variant("Golden")}, {"STU", Variant("S02")}});
  ASSERT_TRUE(Form->StageSimulator());
  Form->DISQLite3Database1.Disconnect();
  // DUR 150 goes out as 2:30 and the INS flag as 1. The last two columns are READONLY and VALID,
  // so the phone cannot take a desktop record for one of its own entries.
  EXPECT_EQ(Local("SELECT * FROM SR WHERE REMARKS='Golden'"),
            std::vector<std::string>{JulianDay(Today - 10) +
                                     "|A320SIM|FFS|OPC|2:30|1|S02|2| | |0|1| | | |4| | |3| |Golden|1|1"});
  // The desktop's last 365 days only.
  EXPECT_EQ(Local("SELECT count(*) FROM SR"), std::vector<std::string>{"6"});
}

TEST_F(AndroidBrevaneTest, SettingsRowTellsThePhoneTheDesktopsSettings) {
  RunSync();
  // Every column is compared in table order, so one that is added, dropped or moved changes this
  // text. 1.07 and 4.00 are the COND_VER and DB_VER seen in the first test.
  EXPECT_EQ(Local("SELECT * FROM iPhoneConfig"),
            std::vector<std::string>{"|SELF||0|1|0|50|55|60|0|0|100|0|1||7|14|28|3|7|28|0|0|1.07|4.00|"
                                     "SRA|PAR|GPS|0"});
}

TEST_F(AndroidBrevaneTest, PeriodWithoutFlightsSendsOneEmptyRow) {
  // Moving today 400 days on puts the sample's flights outside the period. The settings' dates
  // move with it and are written before StartStages reads them.
  Today = Today + 400;
  Settings.FirstDate = Today - 365;
  Settings.LookupDate = Today - 90;
  nx::sample::WriteSettings(DataFolder, Settings);
  StartStages();
  Form->StageRecentFlights();
  Form->DISQLite3Database1.Disconnect();
  // The one row holds NULL, shown as ~, in its date, registration and READONLY. It is the
  // placeholder that a later run must pass over when it reads the phone's flights.
  EXPECT_EQ(Local("SELECT count(*), max(DATE), max(REGIST), max(READONLY) FROM FR"),
            std::vector<std::string>{"1|~|~|~"});
}

TEST_F(AndroidBrevaneTest, DutyPeriodsGoToThePhone) {
  StartStages();
  Form->StageDutyPeriods();
  Form->DISQLite3Database1.Disconnect();
  // Read without ORDER BY, so the order in which the rows were written is checked too. A period
  // without STIME and ETIME is still sent, with both left empty.
  EXPECT_EQ(Local("SELECT F_CREW, STIME, ETIME, H1, H3, H10 FROM FDP"),
            (std::vector<std::string>{"ABC|360|840|75|225|750", "FWN|||75|225|750", "XY|360|840|75|225|750"}));
}

// ------------------------------------------------------------ settings

TEST_F(AndroidBrevaneTest, SettingsDatesUseTheFilesOwnFormat) {
  struct TCase {
    const char* Format;
    const char* Text;
    TDateTime Expected;
  };
  const TCase cases[] = {
      {"dd/MM/yyyy", "05/03/2026", EncodeDate(2026, 3, 5)},
      {"MM/dd/yyyy", "05/03/2026", EncodeDate(2026, 5, 3)},
      {"dd.MM.yyyy", "05.03.2026", EncodeDate(2026, 3, 5)},
      // The same as this program's own format, read with it all the same.
      {"M/d/yyyy", "3/5/2026", EncodeDate(2026, 3, 5)},
  };
  StartStages();
  for (const TCase& c : cases) {
    // The file need not exist: the values are set in memory and handed straight to ReadSettings.
    nx::TMemIniFile ini(DataFolder + "/none.ini");
    // The same text 05/03/2026 must give 5 March in one format and 3 May in the other, so a date
    // read with a fixed format would fail one of the two.
    ini.WriteString("settings", "DateFormat", c.Format);
    ini.WriteString("settings", "lookupdate", c.Text);
    Form->ReadSettings(ini);
    EXPECT_EQ(Form->LookupDate, c.Expected) << c.Format;
  }
}

TEST_F(AndroidBrevaneTest, RecentFlightPeriodByDutyCategory) {
  struct TCase {
    int16_t Category;
    TDateTime Today, Start;
  };
  // Category 0 starts 27 days back, which is 28 days with today. Category 2 takes the earlier of
  // six days back and the first of the month: 25 February on 3 March, but 1 March on 20 March.
  // Category 3 starts on the first of the month two months back.
  const TCase cases[] = {
      {0, EncodeDate(2026, 3, 3), EncodeDate(2026, 2, 4)},
      {2, EncodeDate(2026, 3, 3), EncodeDate(2026, 2, 25)},
      {2, EncodeDate(2026, 3, 20), EncodeDate(2026, 3, 1)},
      {3, EncodeDate(2026, 1, 15), EncodeDate(2025, 11, 1)},
  };
  StartStages();
  for (const TCase& c : cases) {
    Form->DutyCategory = c.Category;
    EXPECT_EQ(Form->RecentFlightsStart(c.Today), c.Start) << c.Category;
  }
  nx::TMemIniFile ini(DataFolder + "/cat4.ini");
  ini.WriteString("settings", "fdhcat", "4");
  ini.WriteString("settings", "Idfdays", "0 21 20 12 5");
  ini.WriteString("settings", "lookupdate", "1/1/2026");
  Form->ReadSettings(ini);
  // The four settings are text, so + joins them: 21, 20, 12 and 5 make 2120125. The leading 0 of
  // Idfdays goes to none of them.
  EXPECT_EQ(Form->FD28 + Form->DD28 + Form->DD14 + Form->DD7, "2120125");
  // FD28 is 21 days with today among them, so the period starts 20 days back.
  EXPECT_EQ(Form->RecentFlightsStart(Today), Today - 20);
  // FD28 is turned into a number only when the period is worked out, so a bad value raises its
  // error there and not in ReadSettings.
  Form->FD28 = "2x";
  EXPECT_THROW(Form->RecentFlightsStart(Today), EConvertError);
}

TEST_F(AndroidBrevaneTest, UnguardedFailureEndsTheRunNamingItsCause) {
  struct TCase {
    const char* Cause;
    std::function<void(TMemIniFile&)> Break;
  };
  const TCase cases[] = {
      {"lookupdate",
       [](TMemIniFile& ini) {
         // Both dates are removed here, and the message has to name lookupdate.
         ini.DeleteKey("settings", "lookupdate");
         ini.DeleteKey("settings", "firstdate");
       }},
      // The last days' duty hours go to the phone after this many days.
      {"DD28",
       [](TMemIniFile& ini) {
         ini.WriteString("settings", "fdhcat", "4");
         // The third word is DD28, the value the message must name. FD28 before it is still a good
         // 28, so the run does not fail on that one first.
         ini.WriteString("settings", "Idfdays", "0 28 2x 14 7");
       }},
      {"Logbook5",
       [this](TMemIniFile&) {
         // rfind at position 0 is a test for the beginning of the name, and the dot in the prefix
         // keeps tables with longer names out of it.
         for (const auto& e : std::filesystem::directory_iterator(DataFolder))
           if (e.path().filename().string().rfind("Logbook5.", 0) == 0) std::filesystem::remove(e.path());
       }},
  };
  WithSql = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Cause);
    // Every case damages the settings or the tables, so each starts from a new world. The settings
    // are then changed before the run reads them.
    TearDownWorld();
    {
      TMemIniFile ini(DataFolder + "/TrvekPro.ini");
      c.Break(ini);
      ini.UpdateFile();
    }
    OnPhone(Flight(Today - 1));
    RunSync();
    EXPECT_EQ(Form->End(), TSyncEnd::EarlyEnd);
    EXPECT_EQ(Link.Returns, 0) << "nothing sent";
    ASSERT_EQ(Dialogs.Messages().size(), 1u);
    EXPECT_EQ(Dialogs.Messages()[0].Type, TMsgDlgType::mtError);
    EXPECT_NE(Dialogs.Messages()[0].Content.find(c.Cause), std::string::npos) << Dialogs.Messages()[0].Content;
    // The phone keeps its flight, and the desktop has it only if the run
    // ended after its copy: then it is taken out again.
    EXPECT_EQ(nxtest::SqliteRows(PhoneFile, "SELECT count(*) FROM FR"), std::vector<std::string>{"1"});
    EXPECT_TRUE(Pending().empty());
  }
}

// ------------------------------------- whole runs on the real SQL engine

TEST_F(AndroidBrevaneTest, Sync1MovesThePhonesFlightsThenSync2SendsTheDesktops) {
  WithSql = true;
  OnPhone(Flight(Today - 1, {{"REMARKS", "'one'"}}) + Flight(Today - 2, {{"REMARKS", "'two'"}}) +
          DutyDay(Today, "1:00") + Sim(Today, {{"TEST", "'OPC'"}}));
  RunSync();
  EXPECT_EQ(Form->End(), TSyncEnd::Completed) << Out.str();
  EXPECT_EQ(Link.Returns, 1);
  EXPECT_FALSE(std::filesystem::exists(DataFolder + "/" + kUnfinishedMarkerName));
  ASSERT_FALSE(Dialogs.Messages().empty());
  EXPECT_EQ(Dialogs.Messages().back().Kind, TRecordingDialogs::TKind::InformationBox);
  EXPECT_EQ(Dialogs.Messages().back().Content,
            "Sync 1 with your Tarvek Android app has been completed successfully. Please now "
            "transfer your Android flight records to your PC's database and carry out Sync 2.");
  // Reads the phone's own file, so these checks see what was really sent back and not just the
  // copy in the data folder.
  const auto phone = [&](const std::string& sql) { return nxtest::SqliteRows(PhoneFile, sql); };
  EXPECT_EQ(phone("SELECT count(*) FROM FR"), std::vector<std::string>{"0"});
  EXPECT_EQ(phone("SELECT PC_PPCRECS FROM iPhoneConfig"), std::vector<std::string>{"1"});
  for (const char* t : {"AC", "AP", "P1", "P2", "STU", "SD", "DH", "FDP", "SR"})
    EXPECT_NE(phone(std::string("SELECT count(*) FROM ") + t), std::vector<std::string>{"0"}) << t;
  EXPECT_EQ(Pending().size(), 2u);

  // The user takes the pending flights into the logbook.
  {
    TnxTable pending, logbook;
    for (auto* t : {&pending, &logbook}) t->SetDatabase(Dm->nxDatabase1.get());
    pending.SetTableName("PLogbook1");
    logbook.SetTableName("Logbook1");
    pending.Open();
    logbook.Open();
    // Stands for the step between the two syncs that the first message asks of the user. Records
    // go into Logbook1 and PLogbook1 is emptied; that lets the second run send desktop flights
    // instead of leaving FR empty.
    for (pending.First(); !pending.Eof(); pending.Next()) {
      logbook.Append();
      for (const char* f : {"Date", "REGIST", "From", "Dep", "To", "Arr", "Remarks"})
        logbook.FieldByName(f).SetValue(pending.FieldByName(f).Value());
      logbook.Post();
    }
    pending.EmptyTable();
  }
  // Without this a message left from the first sync could be taken for the second one's.
  Dialogs.Entries.clear();
  RunSync();
  EXPECT_EQ(Form->End(), TSyncEnd::Completed) << Out.str();
  EXPECT_EQ(Dialogs.Messages().back().Content,
            "Syncing with your Tarvek Android app has been completed successfully.");
  EXPECT_EQ(phone("SELECT PC_PPCRECS FROM iPhoneConfig"), std::vector<std::string>{"0"});
  EXPECT_EQ(phone("SELECT REMARKS FROM FR WHERE REMARKS IN ('one', 'two') ORDER BY REMARKS"),
            (std::vector<std::string>{"one", "two"}));
  // Comparing the two counts proves that each flight on the phone is read-only, whatever their
  // number, so a third sync would find no flight to fetch.
  EXPECT_EQ(phone("SELECT count(*) FROM FR WHERE READONLY=1"), phone("SELECT count(*) FROM FR"));
}

TEST_F(AndroidBrevaneTest, WifiRoadBothWaysWithThePhoneSidePeer) {
  const char* binary = std::getenv("NX_BINARY_DIR");
  // Without NX_BINARY_DIR the build folder is taken to be the one that holds the running test
  // program, found through Linux's /proc/self/exe.
  const std::string build =
      binary ? binary : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  const std::string library = build + "/platform/dunmorel/libdunmorel.so";
  const std::string peerExe = build + "/platform/dunmorel/dunmorel_peer";
  ASSERT_TRUE(std::filesystem::exists(library) && std::filesystem::exists(peerExe));
  std::filesystem::create_directories(Dir / "bin");
  std::filesystem::copy_file(library, Dir / "bin/libdunmorel.so");
  Settings.WifiSync = true;
  nx::sample::WriteSettings(DataFolder, Settings);
  OnPhone(Flight(Today - 1, {{"REMARKS", "'over the air'"}}));
  WithSql = true;
  // Turns off the link double, so that the file really goes over a network connection to the peer
  // process.
  UseLink = false;
  setenv("DUNMOREL_ADDRESS", "127.0.0.1", 1);
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The number chosen
  // reaches the peer through the port file.
  setenv("DUNMOREL_PORT", "0", 1);
  setenv("DUNMOREL_PORT_FILE", (Dir / "port").c_str(), 1);
  setenv("DUNMOREL_NO_ANNOUNCE", "1", 1);
  // The phone connects at the first tick of the wait, and the wait goes on
  // once it has.
  FILE* peer = nullptr;
  Clock.SetTickHandler(1000, [&](int64_t) {
    // The handler is called at further ticks too; only the first successful popen may start a
    // peer.
    if (peer) return;
    const std::string command = peerExe + " --port-file '" + Dir / "port" + "' --wait-ms 120000 --idle-ms 0 --send '" +
                                PhoneFile + "' --receive '" + Dir / "back.db" + "'";
    peer = popen(command.c_str(), "r");
    char line[256];
    // Waits in real time until the peer says it is connected. Returning sooner would let the
    // test's clock run on through the wait while the peer was still starting.
    while (peer && std::fgets(line, sizeof line, peer))
      if (std::string(line) == "connected\n") break;
  });
  RunSync();
  // Removed before the first ASSERT, which may leave the test early and would otherwise hand these
  // settings on to later tests.
  for (const char* v : {"DUNMOREL_ADDRESS", "DUNMOREL_PORT", "DUNMOREL_PORT_FILE", "DUNMOREL_NO_ANNOUNCE"})
    unsetenv(v);
  // Must be an ASSERT: the reading and the pclose below cannot work on a null stream.
  ASSERT_NE(peer, nullptr);
  // The phone reports the file it got after the PC has closed its side:
  // read to its end, so that it never writes into a closed pipe.
  std::string said;
  char line[256];
  while (std::fgets(line, sizeof line, peer)) said += line;
  // pclose waits for the peer to end and returns its exit status, so 0 also says that the phone's
  // side was content.
  EXPECT_EQ(pclose(peer), 0) << said;
  EXPECT_NE(said.find("received TarvekPro1.db "), std::string::npos) << said;
  EXPECT_EQ(Form->End(), TSyncEnd::Completed) << Out.str();
  EXPECT_EQ(Pending(), std::vector<std::string>{"Date=3/2/2026|Dep=0800|Remarks=over the air"});
  // The phone got the new file: its flights are the PC's now.
  EXPECT_EQ(nxtest::SqliteRows(Dir / "back.db", "SELECT count(*) FROM FR"), std::vector<std::string>{"0"});
  EXPECT_EQ(nxtest::SqliteRows(Dir / "back.db", "SELECT PC_PPCRECS, WIFI FROM iPhoneConfig"),
            std::vector<std::string>{"1|1"});
  // No success message on this road.
  for (const auto& m : Dialogs.Messages()) EXPECT_NE(m.Kind, TRecordingDialogs::TKind::InformationBox);
}

TEST_F(AndroidBrevaneTest, RegistrationsCarryTheirPerformanceFlag) {
  WithSql = true;
  Start();
  TnxDatabase& db = *Dm->nxDatabase1;
  struct TAircraft {
    const char* Regist;
    bool InLogbook2, Performance;
    const char* Units;  // nullptr: not in Logbook3
    int32_t Weight;
    const char* PT;
  };
  // The weight 1700 appears with three different units so that it falls on both sides of a limit:
  // above 1600 for LK and for no units, below 3527 for KG. G-PERF is light and still gets 1,
  // because the flag in Logbook2 comes before any weight.
  const TAircraft cases[] = {
      {"G-PERF", true, true, "KG", 100, "1"},    // the flag decides
      {"G-KLB", true, false, "LK", 1700, "1"},   // K: over 1600
      {"G-KGB", true, false, "KG", 1700, "0"},   // G: not over 3527
      {"G-NOUN", true, false, "", 1700, "1"},    // no units: over 1600
      {"G-NOL3", true, false, nullptr, 0, "0"},  // weight 0
      {"G-NEW", false, false, nullptr, 0, "1"},  // unknown aircraft
  };
  for (const TAircraft& a : cases) {
    if (a.InLogbook2)
      AddDesktopRecord(db, "Logbook2", {{"Regist", Variant(a.Regist)}, {"Performance", Variant(a.Performance)}});
    if (a.Units)
      AddDesktopRecord(db, "Logbook3", {{"Regist", Variant(a.Regist)}, {"Units", Variant(a.Units)},
                                        {"MTOW", Variant(a.Weight)}});
    // Each aircraft needs a recent flight with a departure place, or its registration would not be
    // sent to the phone at all.
    AddDesktopRecord(db, "Logbook1", {{"Date", Variant::FromDateTime(Today - 1)}, {"REGIST", Variant(a.Regist)},
                                      {"From", Variant("EGLL")}});
  }
  // The world is already started so that records could be added; FormCreate then plays the run on
  // it, where RunSync would do the starting as well.
  Form->FormCreate();
  EXPECT_EQ(Form->End(), TSyncEnd::Completed) << Out.str();
  const auto ac = nxtest::SqliteRows(PhoneFile, "SELECT REGIST, PT FROM AC WHERE REGIST NOT LIKE 'G-AB%'");
  std::vector<std::string> expected;
  for (const TAircraft& a : cases) expected.push_back(std::string(a.Regist).substr(0, 10) + "|" + a.PT);
  // The query has no ORDER BY, so this also requires that the AC table was filled in order of
  // registration.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ac, expected);
}

// The phone's pick lists hold each non-empty value of the flights since the
// lookup date once; registrations only of flights with a departure place.
TEST_F(AndroidBrevaneTest, PickListsHoldTheRecentValuesOnce) {
  WithSql = true;
  Start();
  TnxDatabase& db = *Dm->nxDatabase1;
  struct TFlight {
    TDateTime Date;
    const char *From, *Capt, *Copilot, *Stu;
  };
  // The third flight lies on the lookup date itself and counts; the fourth, one day earlier, does
  // not. The fifth has no departure place, so it gives its captain, copilot and student but not
  // its registration. The last must add no empty entry to any list.
  const TFlight flights[] = {
      {Today - 1, "ZZA1", "ZZ CAPT B", "ZZ CO B", "Z1"},
      {Today - 2, "ZZA1", "ZZ CAPT A", "ZZ CO B", "Z1"},
      {Settings.LookupDate, "ZZA2", "ZZ CAPT C", "ZZ CO A", ""},
      {Settings.LookupDate - 1, "ZZA9", "ZZ CAPT OLD", "ZZ CO OLD", "Z9"},
      {Today - 3, "", "ZZ CAPT NOFROM", "ZZ CO NOFROM", "Z2"},
      {Today - 4, "", "", "", ""},
  };
  for (const TFlight& f : flights)
    AddDesktopRecord(db, "Logbook1",
                     {{"Date", Variant::FromDateTime(f.Date)}, {"REGIST", Variant(*f.From ? "G-ZZZZ" : "G-ZZNF")}, {"From", Variant(f.From)},
                      {"Capt", Variant(f.Capt)}, {"Copilot", Variant(f.Copilot)}, {"STU", Variant(f.Stu)}});
  // Simulator device types come from the aircraft list's simulators.
  for (const auto& [regist, cat, type] : {std::tuple{"ZZSIM1", "SIM", "ZZ B737"}, std::tuple{"ZZSIM2", "SIM", "ZZ A320"},
                                          std::tuple{"ZZSIM3", "SIM", "ZZ B737"}, std::tuple{"ZZPLANE", "SEP", "ZZ C152"}})
    AddDesktopRecord(db, "Logbook2", {{"Regist", Variant(regist)}, {"CAT", Variant(cat)}, {"Type", Variant(type)}});
  // All three students have a name record, but Z9 flew only before the lookup date and must be
  // missing from STU.
  for (const char* stu : {"Z1", "Z2", "Z9"})
    AddDesktopRecord(db, "Logbook6", {{"STU", Variant(stu)}, {"Last_Name", Variant(std::string("Last") + stu)},
                                      {"First_Name", Variant(std::string("First") + stu)}});
  Form->FormCreate();
  EXPECT_EQ(Form->End(), TSyncEnd::Completed) << Out.str();
  // The sample brings pick list values of its own. The test's values begin with Z, or with G-ZZ
  // for registrations, and the rest are left out of the comparison.
  const auto zz = [&](const std::string& table) {
    std::vector<std::string> out;
    for (const std::string& row : nxtest::SqliteRows(PhoneFile, "SELECT * FROM " + table))
      if (row.rfind("Z", 0) == 0 || row.rfind("G-ZZ", 0) == 0) out.push_back(row);
    return out;
  };
  const auto ac = zz("AC");
  ASSERT_EQ(ac.size(), 1u);
  EXPECT_EQ(ac[0].rfind("G-ZZZZ|", 0), 0u) << ac[0];
  EXPECT_EQ(zz("AP"), (std::vector<std::string>{"ZZA1", "ZZA2"}));
  EXPECT_EQ(zz("P1"), (std::vector<std::string>{"ZZ CAPT A", "ZZ CAPT B", "ZZ CAPT C", "ZZ CAPT NOFROM"}));
  EXPECT_EQ(zz("P2"), (std::vector<std::string>{"ZZ CO A", "ZZ CO B", "ZZ CO NOFROM"}));
  // Two simulators share the type ZZ B737, which appears once, and ZZ C152 is missing because its
  // aircraft is not of category SIM.
  EXPECT_EQ(zz("SD"), (std::vector<std::string>{"ZZ A320", "ZZ B737"}));
  EXPECT_EQ(zz("STU"), (std::vector<std::string>{"Z1|LastZ1|FirstZ1", "Z2|LastZ2|FirstZ2"}));
}

TEST_F(AndroidBrevaneTest, RunEndsWithTheSimulatorDuplicateWarning) {
  WithSql = true;
  OnPhone(Sim(Today));
  Start();
  // Agrees with the phone's row in the three things that are compared: the day, the test LPC, and
  // 120 minutes for 2:00.
  AddDesktopRecord(*Dm->nxDatabase1, "Logbook4",
                   {{"Date", Variant::FromDateTime(Today)}, {"Test", Variant("LPC")}, {"DUR", Variant(120)}});
  Form->FormCreate();
  EXPECT_EQ(Form->End(), TSyncEnd::Completed) << Out.str();
  // At least two, because the warning must come after the run's own closing message and not in its
  // place.
  ASSERT_GE(Dialogs.Messages().size(), 2u);
  EXPECT_EQ(Dialogs.Messages().back().Content,
            "There may be duplicate records in your Sim records database for date 3/3/2026. Please check.");
}

// ------------------------------------------------------------ start-up

TEST(AndroidDMStartup, DataFolderFollowsTheProgramFolder) {
  nxtest::TTempFolder dir("tarvek-dm");
  struct TCase {
    std::string Folder;
    bool Professional;
    std::string Xdg, Home, Expected;
  };
  const std::string longName(60, 'A');
  // A folder name with trv in it, in either case, adds nothing to the path; other names become a
  // subfolder, cut to 50 characters. A relative XDG path is ignored in favour of .local/share
  // under the home folder.
  const TCase cases[] = {
      {"TrvSync", true, dir / "xdg", "", dir / "xdg/Tarvek Pro"},
      {"Sync Tools", false, dir / "xdg", "", dir / "xdg/Tarvek/Sync Tools"},
      {longName, true, dir / "xdg", "", dir / "xdg/Tarvek Pro/" + std::string(50, 'A')},
      {"tools", false, "relative", dir / "home", dir / "home/.local/share/Tarvek/tools"},
      {"mytrvtools", true, "", dir / "home", dir / "home/.local/share/Tarvek Pro"},
  };
  for (const TCase& c : cases) {
    const std::string program = dir / ("p/" + c.Folder);
    std::filesystem::create_directories(program);
    // The presence of trvekpro.exe decides between Tarvek Pro and Tarvek, so it is removed first
    // and made only for the professional cases.
    std::filesystem::remove(program + "/trvekpro.exe");
    if (c.Professional) std::ofstream(program + "/trvekpro.exe") << "x";
    TRecordingDialogs dialogs;
    TStartupOptions options{program + "/tarvek-sync", "", c.Xdg, c.Home, 16};
    TFormDM dm(dialogs, options);
    dm.DataModuleCreate();
    EXPECT_EQ(dm.DataFolder, c.Expected) << c.Folder;
    // No database there: said so, and the folder is left alone.
    EXPECT_TRUE(dm.StartupAborted);
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_EQ(dialogs.Messages()[0].Content, Format(kNoDesktopDatabase, c.Expected));
    EXPECT_FALSE(std::filesystem::exists(c.Expected + "/nxTrans.cfg"));
  }
  TRecordingDialogs dialogs;
  // With neither an XDG path nor a home folder there is nothing to build a path from, and start-up
  // must stop with a message of its own.
  TFormDM dm(dialogs, TStartupOptions{dir / "p/x/tarvek-sync", "", "", "", 16});
  dm.DataModuleCreate();
  EXPECT_TRUE(dm.StartupAborted);
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_EQ(dialogs.Messages()[0].Content.rfind("The Android Brevane cannot determine your computer's "
                                                "application data folder path.", 0),
            0u);
}

// ------------------------------------------------------------- crash

bool IsDataFolderWrite(const TnxFsLogEntry& call, const std::string& dataFolder) {
  // The added slash keeps out neighbours whose names merely begin alike: a file in "Tarvek Pro/"
  // counts, one in "Tarvek Pro2/" does not. The folder itself is matched separately.
  return call.Path.rfind(dataFolder + "/", 0) == 0 || call.Path == dataFolder;
}

// The child: runs the sync over the world the parent made, and dies at
// its Nth write to the data folder.
TEST(AndroidBrevaneCrashChild, RunAndDie) {
  // The variable is set only for the child process, so in an ordinary run of the program this test
  // is skipped.
  const char* spec = std::getenv("TARVEK_CRASH");
  if (!spec) GTEST_SKIP() << "run by AndroidBrevaneCrash";
  std::string s = spec;
  // The text is the write number, a bar and the folder: "7|/tmp/w0" means die at write 7 in
  // /tmp/w0. Splitting at the first bar leaves any later one to the path.
  const size_t bar = s.find('|');
  const int64_t n = std::stoll(s.substr(0, bar));
  const std::string dir = s.substr(bar + 1);
  // The engine's objects keep the file system they were made with: it
  // outlives the world, and is put back once the world is gone.
  TnxFaultFileSystem faults(nxFileSystem());
  InxFileSystem* saved = nxSetFileSystem(&faults);
  {
    // Declared before the world: its engine, stopped as the world goes,
    // still deletes files (the spare journals), and the count may end there.
    const std::string dataFolder = dir + "/Tarvek Pro";
    int64_t written = 0;
    TSyncWorld w;
    w.WithSql = true;
    w.DataFolder = dataFolder;
    w.PhoneFile = w.Link.PhoneFile = dir + "/phone.db";
    w.Link.DataFolder = w.DataFolder;
    faults.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
      // Writes elsewhere do not raise the count, because && stops before the increment. The parent
      // counted with the same test, so its numbers mean the same writes here.
      if (IsDataFolderWrite(call, dataFolder) && ++written == n) {
        std::printf("dying\n");
        // SIGKILL gives the process no chance to empty its buffers. Without the flush the parent
        // would wait in vain for this line.
        std::fflush(stdout);
        kill(getpid(), SIGKILL);
      }
    };
    w.RunSync();
    std::printf("ended\n");
    std::fflush(stdout);
  }
  nxSetFileSystem(saved);
}

TEST_F(AndroidBrevaneTest, CrashAtAnyWriteThenRerunHasEveryFlightOnce) {
  // Four flights with different remarks, so a lost one and a doubled one can be told apart at the
  // end.
  for (int i = 0; i < 4; ++i) OnPhone(Flight(Today - 1 - i, {{"REMARKS", "'f" + std::to_string(i) + "'"}}));
  OnPhone(Sim(Today) + Sim(Today - 1, {{"TEST", "'OPC'"}}) + DutyDay(Today, "1:00"));
  // How many writes a whole run makes, on a copy.
  const std::string copy = Dir / "copy";
  std::filesystem::create_directories(copy);
  std::filesystem::copy(DataFolder, copy + "/Tarvek Pro", std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(PhoneFile, copy + "/phone.db");
  // Only the data folder's writes are counted: the engine's temporary
  // files elsewhere may come and go differently from run to run.
  int64_t writes = 0;
  TnxFaultFileSystem counter(nxFileSystem());
  InxFileSystem* saved = nxSetFileSystem(&counter);
  {
    TSyncWorld w;
    w.WithSql = true;
    w.DataFolder = w.Link.DataFolder = copy + "/Tarvek Pro";
    w.PhoneFile = w.Link.PhoneFile = copy + "/phone.db";
    // The path by value: the file system, and its callback, outlive the
    // world.
    counter.OnMutation = [&writes, folder = w.DataFolder](int64_t, const TnxFsLogEntry& call) {
      if (IsDataFolderWrite(call, folder)) ++writes;
    };
    w.RunSync();
    // Stopped while the counter is still in place, because the engine also changes files as it
    // closes and a crash may fall there as well.
    w.Stop();
  }
  nxSetFileSystem(saved);
  // Shows that the counter saw a real run, and keeps the remainder below from dividing by zero.
  ASSERT_GT(writes, 10);
  const char* seedText = std::getenv("NX_SEED");
  // A random seed tries new crash points on each run. The trace shows it on a failure, and setting
  // NX_SEED to that number picks the same points again.
  const uint32_t seed = seedText ? static_cast<uint32_t>(std::stoul(seedText)) : std::random_device{}();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const int rounds = std::getenv("NX_LONG") ? 40 : 3;
  for (int round = 0; round < rounds; ++round) {
    const std::string world = Dir / ("w" + std::to_string(round));
    std::filesystem::create_directories(world);
    std::filesystem::copy(DataFolder, world + "/Tarvek Pro", std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(PhoneFile, world + "/phone.db");
    // Gives 1 to writes, both included, since the child counts its first write as 1. With 200
    // writes, a random 450 leaves 50 and the child dies at write 51.
    const int64_t n = 1 + static_cast<int64_t>(random() % static_cast<uint32_t>(writes));
    SCOPED_TRACE("dies at write " + std::to_string(n));
    {
      // The block ends the child object before the parent opens the same folder, so two engines do
      // not work on one set of tables.
      nxtest::TChildProcess child("AndroidBrevaneCrashChild.RunAndDie",
                                  "TARVEK_CRASH=" + std::to_string(n) + "|" + world);
      ASSERT_TRUE(child.Started());
      // Seeing the line proves that the child reached the chosen write; one that got through the
      // sync would print "ended" instead.
      ASSERT_TRUE(child.ReadUntil("dying")) << child.Output;
    }
    TSyncWorld w;
    w.WithSql = true;
    w.DataFolder = w.Link.DataFolder = world + "/Tarvek Pro";
    w.PhoneFile = w.Link.PhoneFile = world + "/phone.db";
    // An ordinary run with no repair step before it: the engine's recovery and the marker have to
    // put right whatever the crash left.
    w.RunSync();
    EXPECT_EQ(w.Form->End(), TSyncEnd::Completed) << w.Out.str();
    // Every phone row is on the desktop once, and the phone's flights went
    // only because they are pending.
    EXPECT_EQ(w.Desktop("PLogbook1", {"Remarks"}),
              (std::vector<std::string>{"Remarks=f0", "Remarks=f1", "Remarks=f2", "Remarks=f3"}));
    const auto sims = w.Desktop("Logbook4", {"Date", "Test"}, "Date");
    // Counted and not just looked for, because a rerun that copied the record a second time would
    // give 2.
    EXPECT_EQ(std::count(sims.begin(), sims.end(), "Date=3/3/2026|Test=LPC"), 1);
    EXPECT_EQ(std::count(sims.begin(), sims.end(), "Date=3/2/2026|Test=OPC"), 1);
    const auto days = w.Desktop("Logbook5", {"Date", "DHOURS"}, "Date");
    // The phone's 1:00 for today, stored as 60 minutes. Duty hours replace their day, so copying
    // them again must still leave one record.
    EXPECT_EQ(std::count(days.begin(), days.end(), "Date=3/3/2026|DHOURS=60"), 1);
    EXPECT_EQ(nxtest::SqliteRows(w.PhoneFile, "SELECT count(*) FROM FR WHERE READONLY=0"),
              std::vector<std::string>{"0"});
    EXPECT_FALSE(std::filesystem::exists(w.DataFolder + "/" + kUnfinishedMarkerName));
    // Every table opens whole, its index agreeing with a scan.
    for (const char* table : {"Logbook1", "Logbook4", "Logbook5"})
      EXPECT_EQ(w.Desktop(table, {"Date"}, "Date").size(), w.Desktop(table, {"Date"}).size()) << table;
    w.Stop();
  }
}

}  // namespace
