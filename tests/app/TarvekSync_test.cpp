// The program as the user runs it: its options and exit codes, the
// refusal while another process holds the folder, and runs that do not
// depend on the locale settings of the environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

#include "LongRun.h"
#include "SyncTestSupport.h"
#include "TarvekSyncMain.h"
#include "UnitEnvironment.h"
#include "engine/storage/ChildProcess.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"

extern char** environ;

namespace {

using namespace nx;

const auto* const kTarvekSyncEnvironment = nxtest::AddUnitEnvironment<nxtest::TSyncEngineEnvironment>(__FILE__);

std::string ProgramPath() {
  const char* dir = std::getenv("NX_BINARY_DIR");
  const std::string base =
      dir ? dir : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  return base + "/app/main/tarvek-sync";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TProgramRun {
  int Exit = -1;
  std::string Out, Err;
};

// The program running with Args, the environment changed by Env
// ("NAME=value" replaces NAME), its output kept in files of Dir.
class TProgram {
public:
  // Exe: the program, else this test program run as a child (Args then
  // start with its --gtest_filter).
  TProgram(const std::string& dir, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, const std::string& exe = ProgramPath())
      : OutFile(dir + "/out.txt"), ErrFile(dir + "/err.txt") {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      const std::string item = *p;
      bool replaced = false;
      for (const std::string& x : env)
        if (item.substr(0, item.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) e.push_back(item);
    }
    e.insert(e.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& x : e) envp.push_back(x.data());
    envp.push_back(nullptr);
    std::vector<std::string> a{exe};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&Pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) Pid = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TProgram() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  // Waits until the program has written Text to standard error (an event;
  // the cap only keeps a broken program from hanging the test).
  bool AwaitErr(const std::string& text) { return Await(ErrFile, text); }
  bool AwaitOut(const std::string& text) { return Await(OutFile, text); }
  // Waits until the file File holds Text (an event; the cap only keeps a
  // broken program from hanging the test).
  bool Await(const std::string& file, const std::string& text) {
    for (int i = 0; i < 60000; ++i) {
      if (Slurp(file).find(text) != std::string::npos) return true;
      if (Pid <= 0 || Ended()) return Slurp(file).find(text) != std::string::npos;
      usleep(1000);
    }
    return false;
  }
  // Ended, without reaping it: Wait still gets its status.
  bool Ended() {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  }
  void Signal(int signal) { kill(Pid, signal); }
  TProgramRun Wait() {
    TProgramRun run;
    int status = 0;
    if (Pid > 0 && waitpid(Pid, &status, 0) == Pid)
      run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Pid = 0;
    run.Out = Slurp(OutFile);
    run.Err = Slurp(ErrFile);
    return run;
  }

private:
  std::string OutFile, ErrFile;
  pid_t Pid = 0;
};

TProgramRun RunProgram(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
  return TProgram(dir, args, env).Wait();
}

// A stand-in adb that logs its calls and plays the phone whose file
// PHONE_DB names; with ADB_INTERRUPT set, the pull ends with Ctrl-C to the
// program.
void WriteFakeAdb(const std::string& bin) {
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/adb") << "#!/bin/sh\n"
                                 "echo \"$@\" >> \"$ADB_LOG\"\n"
                                 "case \"$1\" in\n"
                                 "  get-serialno) echo TEST0001 ;;\n"
                                 "  pull) cat \"$PHONE_DB\" > \"$3/tarvekpro.db\"\n"
                                 "        [ -z \"$ADB_INTERRUPT\" ] || kill -INT $PPID ;;\n"
                                 "  push) cat \"$2\" > \"$PHONE_DB\" ;;\n"
                                 "esac\n"
                                 "exit 0\n";
  std::filesystem::permissions(bin + "/adb", std::filesystem::perms::owner_all);
}

TEST(TarvekSyncProgram, OptionsAndExitCodes) {
  nxtest::TTempFolder dir("tarvek-prog");
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    const char* OutStart;
    const char* ErrPart;
  };
  const TCase cases[] = {
      {{"--help"}, 0, "Usage: tarvek-sync [--data-dir DIR]", ""},
      {{"--version"}, 0, "tarvek-sync 1.07\n", ""},
      {{"--bogus"}, 2, "", "unknown argument --bogus"},
      {{"--data-dir"}, 2, "", "--data-dir needs a folder"},
      {{"--data-dir="}, 2, "", "--data-dir needs a folder"},
  };
  for (const TCase& c : cases) {
    const TProgramRun run = RunProgram(dir.Path, c.Args);
    EXPECT_EQ(run.Exit, c.Exit) << c.Args[0];
    EXPECT_EQ(run.Out.rfind(c.OutStart, 0), 0u) << run.Out;
    EXPECT_NE(run.Err.find(c.ErrPart), std::string::npos) << run.Err;
  }
  // A folder without a database is said to be one.
  const TProgramRun run = RunProgram(dir.Path, {"--data-dir", dir / "empty"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_NE(run.Err.find("There is no Tarvek Pro database in the folder " + dir / "empty"),
            std::string::npos)
      << run.Err;
}

// The child: the desktop program holding its folder.
TEST(TarvekSyncHolder, HoldFolder) {
  const char* folder = std::getenv("TARVEK_HOLD");
  if (!folder) GTEST_SKIP() << "run by TarvekSyncProgram";
  TRecordingDialogs dialogs;
  TFormDM dm(dialogs, TStartupOptions{"/x/TrvHold/tarvek-sync", folder, "", "", 16});
  dm.DataModuleCreate();
  std::printf(dm.StartupAborted ? "refused\n" : "held\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) == 1) {
  }
}

TEST(TarvekSyncProgram, FolderHeldByAnotherProcessIsRefusedBeforeAnyAdbCall) {
  nxtest::TSyncWorld w;
  w.Make();
  WriteFakeAdb(w.Dir / "bin");
  nxtest::TChildProcess holder("TarvekSyncHolder.HoldFolder", "TARVEK_HOLD=" + w.DataFolder);
  ASSERT_TRUE(holder.ReadUntil("held\n")) << holder.Output;
  const TProgramRun run =
      RunProgram(w.Dir.Path, {"--data-dir", w.DataFolder},
                 {"PATH=" + w.Dir / "bin" + ":/usr/bin:/bin", "ADB_LOG=" + w.Dir / "adb.log",
                  "PHONE_DB=" + w.PhoneFile});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_NE(run.Err.find(kStartupRefusal), std::string::npos) << run.Err;
  EXPECT_FALSE(std::filesystem::exists(w.Dir / "adb.log"));
}

TEST(TarvekSyncProgram, LocaleOfTheEnvironmentChangesNothing) {
  std::vector<std::string> results;
  for (const char* locale : {"de_DE.UTF-8", "C"}) {
    nxtest::TSyncWorld w;
    w.Today = w.Desk.Today = w.Phone.Today = Date();
    w.Settings.DateFormat = "dd.MM.yyyy";
    w.Settings.FirstDate = w.Today - 365;
    w.Settings.LookupDate = w.Today - 90;
    w.Make();
    nxtest::SqliteExec(w.PhoneFile, "UPDATE FR SET COST='12.5'");
    WriteFakeAdb(w.Dir / "bin");
    const TProgramRun run = RunProgram(
        w.Dir.Path, {"--data-dir", w.DataFolder},
        {std::string("LC_ALL=") + locale, std::string("LANG=") + locale,
         "PATH=" + w.Dir / "bin" + ":/usr/bin:/bin", "ADB_LOG=" + w.Dir / "adb.log",
         "PHONE_DB=" + w.PhoneFile});
    std::string all = "exit " + std::to_string(run.Exit) + "\n";
    // The stage lines name the folder; the rest must be the same.
    std::string out = run.Out;
    for (size_t p; (p = out.find(w.DataFolder)) != std::string::npos;)
      out.replace(p, w.DataFolder.size(), "<folder>");
    all += out;
    w.Start();
    for (const std::string& row : w.Desktop("PLogbook1")) all += row + "\n";
    for (const char* t : {"FR", "iPhoneConfig", "DH", "SR"})
      for (const std::string& row : w.Local(std::string("SELECT * FROM ") + t)) all += row + "\n";
    w.Stop();
    results.push_back(all);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_NE(results[0].find("Cost=12.5"), std::string::npos) << results[0];
}

std::vector<std::string> WifiEnvironment(const std::string& dir) {
  return {"DUNMOREL_ADDRESS=127.0.0.1", "DUNMOREL_PORT=0", "DUNMOREL_PORT_FILE=" + dir + "/port",
          "DUNMOREL_NO_ANNOUNCE=1"};
}

TEST(TarvekSyncProgram, WifiRoadFetchesFromThePhoneOverLoopback) {
  nxtest::TSyncWorld w;
  w.Today = w.Desk.Today = w.Phone.Today = Date();
  w.Settings.WifiSync = true;
  w.Settings.FirstDate = w.Today - 365;
  w.Settings.LookupDate = w.Today - 90;
  w.Make();
  const std::string peerExe = std::filesystem::path(ProgramPath()).parent_path().parent_path().parent_path() /
                              "platform/dunmorel/dunmorel_peer";
  TProgram sync(w.Dir.Path, {"--data-dir", w.DataFolder}, WifiEnvironment(w.Dir.Path));
  ASSERT_TRUE(sync.AwaitErr("Waiting to connect..."));
  const std::string peer = peerExe + " --port-file '" + w.Dir / "port" + "' --wait-ms 120000 --idle-ms 0 --send '" +
                           w.PhoneFile + "' --receive '" + w.Dir / "back.db" + "' > /dev/null 2>&1";
  std::system(peer.c_str());
  const TProgramRun run = sync.Wait();
  EXPECT_NE(run.Out.find("fetch: phone database over Wi-Fi"), std::string::npos) << run.Out;
  w.Start();
  EXPECT_EQ(w.Desktop("PLogbook1").size(), 3u) << run.Out << run.Err;
  w.Stop();
  // Whatever the end, the phone has a whole file: its own, or the new one.
  if (run.Exit == 0) {
    EXPECT_EQ(nxtest::SqliteRows(w.Dir / "back.db", "SELECT count(*) FROM FR"), std::vector<std::string>{"0"});
  } else {
    EXPECT_FALSE(std::filesystem::exists(w.Dir / "back.db"));
  }
}

// Ctrl-C once the phone's file is here: the program's own handler ends
// the run at the next record boundary (before the first copy), exit 130,
// nothing sent back and nothing on the desktop.
TEST(TarvekSyncProgram, CtrlCAfterTheFetchEndsTheRunWithNothingSent) {
  nxtest::TSyncWorld w;
  w.Today = w.Desk.Today = w.Phone.Today = Date();
  w.Settings.FirstDate = w.Today - 365;
  w.Settings.LookupDate = w.Today - 90;
  w.Make();
  WriteFakeAdb(w.Dir / "bin");
  const auto phoneBefore = nxtest::SqliteRows(w.PhoneFile, "SELECT * FROM FR");
  ASSERT_FALSE(phoneBefore.empty());
  const TProgramRun run =
      RunProgram(w.Dir.Path, {"--data-dir", w.DataFolder},
                 {"PATH=" + w.Dir / "bin" + ":/usr/bin:/bin", "ADB_LOG=" + w.Dir / "adb.log",
                  "PHONE_DB=" + w.PhoneFile, "ADB_INTERRUPT=1"});
  EXPECT_EQ(run.Exit, 130) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("Nothing was sent to the phone."), std::string::npos) << run.Out;
  const std::string adb = Slurp(w.Dir / "adb.log");
  EXPECT_NE(adb.find("pull"), std::string::npos) << adb;
  EXPECT_EQ(adb.find("push"), std::string::npos) << adb;
  EXPECT_EQ(nxtest::SqliteRows(w.PhoneFile, "SELECT * FROM FR"), phoneBefore);
  w.Start();
  EXPECT_TRUE(w.Desktop("PLogbook1").empty());
  w.Stop();
}

TEST(TarvekSyncProgram, CtrlCOrSigtermWhileWaitingForThePhoneCancels) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    nxtest::TSyncWorld w;
    w.Settings.WifiSync = true;
    w.Make();
    TProgram sync(w.Dir.Path, {"--data-dir", w.DataFolder}, WifiEnvironment(w.Dir.Path));
    ASSERT_TRUE(sync.AwaitErr("Waiting to connect..."));
    sync.Signal(signal);
    const TProgramRun run = sync.Wait();
    EXPECT_EQ(run.Exit, 130) << run.Err;
    w.Start();
    EXPECT_TRUE(w.Desktop("PLogbook1").empty());
    w.Stop();
    EXPECT_FALSE(std::filesystem::exists(w.DataFolder + "/" + kUnfinishedMarkerName));
  }
}

// ------------------------------------------- interrupted and failing runs

std::vector<std::string> UsbEnvironment(const nxtest::TSyncWorld& w) {
  return {"PATH=" + w.Dir / "bin" + ":/usr/bin:/bin", "ADB_LOG=" + w.Dir / "adb.log",
          "PHONE_DB=" + w.PhoneFile};
}

// A world of today whose phone holds Flights new flights ("Phone flight
// N"), over the stand-in adb.
void MakeUsbWorld(nxtest::TSyncWorld& w, int32_t flights) {
  w.Today = w.Desk.Today = w.Phone.Today = Date();
  w.Settings.FirstDate = w.Today - 365;
  w.Settings.LookupDate = w.Today - 90;
  w.Phone.NewFlights = flights;
  w.Make();
  WriteFakeAdb(w.Dir / "bin");
}

// The desktop program's intake: the pending flights' remarks, and
// "PLogbook1" emptied.
std::vector<std::string> TakeInPending(nxtest::TSyncWorld& w) {
  w.Start();
  std::vector<std::string> rows = w.Desktop("PLogbook1", {"Remarks"});
  TnxTable t;
  t.SetDatabase(w.Dm->nxDatabase1.get());
  t.SetTableName("PLogbook1");
  t.Open();
  t.EmptyTable();
  t.Close();
  w.Stop();
  return rows;
}

std::vector<std::string> PhoneFlightRemarks(const nxtest::TSyncWorld& w) {
  std::vector<std::string> out;
  for (const auto& f : nx::sample::PhoneFlights(w.Phone))
    if (!f.ReadOnly) out.push_back("Remarks=" + f.Remarks);
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t TestSeed() {
  const char* text = std::getenv("NX_SEED");
  return text ? static_cast<uint32_t>(std::stoul(text)) : std::random_device{}();
}

// Ctrl-C, SIGTERM or SIGKILL at a random point of the run (mostly inside
// the flight copy), the desktop program taking the pending flights in,
// then a rerun and the intake again: every phone flight reaches the
// desktop exactly once.
TEST(TarvekSyncProgram, SignalAtAnyPointThenIntakeAndRerunTakeEveryFlightOnce) {
  const uint32_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const int rounds = nxtest::LongRun() ? 15 : 3;
  const int32_t flights = nxtest::LongRun() ? 2000 : 300;
  const int signals[] = {SIGINT, SIGKILL, SIGTERM};
  for (int round = 0; round < rounds; ++round) {
    const int signal = signals[round % 3];
    const auto delayUs = static_cast<useconds_t>(random() % 1500000);
    SCOPED_TRACE("signal " + std::to_string(signal) + " " + std::to_string(delayUs) +
                 " us after stage 1 began");
    nxtest::TSyncWorld w;
    MakeUsbWorld(w, flights);
    TProgram sync(w.Dir.Path, {"--data-dir", w.DataFolder}, UsbEnvironment(w));
    ASSERT_TRUE(sync.AwaitOut("stage 1:"));
    // A random point, not a deadline: whichever it hits, the rule holds.
    usleep(delayUs);
    sync.Signal(signal);
    const TProgramRun first = sync.Wait();
    const int interruptedExit = signal == SIGKILL ? 128 + SIGKILL : 130;
    EXPECT_TRUE(first.Exit == interruptedExit || first.Exit == 0) << first.Exit << first.Err;
    if (first.Exit == 130) {
      EXPECT_NE(first.Err.find("Nothing was sent to the phone."), std::string::npos) << first.Err;
      EXPECT_EQ(first.Err.find("failed"), std::string::npos) << first.Err;
    }
    std::vector<std::string> taken = TakeInPending(w);
    const TProgramRun rerun = RunProgram(w.Dir.Path, {"--data-dir", w.DataFolder}, UsbEnvironment(w));
    EXPECT_EQ(rerun.Exit, 0) << rerun.Out << rerun.Err;
    // A rerun does not warn of duplicates it made none of.
    EXPECT_EQ(rerun.Err.find("duplicate"), std::string::npos) << rerun.Err;
    for (const std::string& row : TakeInPending(w)) taken.push_back(row);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, PhoneFlightRemarks(w)) << first.Out << rerun.Out;
    EXPECT_FALSE(std::filesystem::exists(w.DataFolder + "/" + kUnfinishedMarkerName));
  }
}

// A child's setting "N|data folder|args...", split at its bars.
std::vector<std::string> ChildParts(const std::string& spec) {
  std::vector<std::string> parts;
  for (std::string rest = spec;;) {
    const size_t bar = rest.find('|');
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string::npos) break;
    rest = rest.substr(bar + 1);
  }
  return parts;
}

// The program's run in this process, with the arguments a child's setting
// gives after its count and folder.
int RunSyncHere(std::vector<std::string>& parts) {
  std::vector<char*> argv;
  std::string exe = "tarvek-sync";
  argv.push_back(exe.data());
  for (size_t i = 2; i < parts.size(); ++i) argv.push_back(parts[i].data());
  return TarvekSyncMain(static_cast<int>(argv.size()), argv.data());
}

// The child: the program's run in this process, every write of the engine
// into the data folder failing with ENOSPC once TARVEK_FULL's count of
// them has passed ("N|data folder|args..."). Its output is its parent's.
TEST(TarvekSyncDiskFullChild, Run) {
  const char* spec = std::getenv("TARVEK_FULL");
  if (!spec) GTEST_SKIP() << "run by TarvekSyncProgram";
  std::vector<std::string> parts = ChildParts(spec);
  const int64_t after = std::stoll(parts[0]);
  const std::string folder = parts[1];
  TnxFaultFileSystem faults(nxFileSystem());
  InxFileSystem* saved = nxSetFileSystem(&faults);
  int64_t writes = 0;
  faults.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (call.Path.rfind(folder, 0) == 0 && ++writes == after)
      faults.AddFault({TnxFsCall::Write, folder, 1, true, ENOSPC});
  };
  const int code = RunSyncHere(parts);
  nxSetFileSystem(saved);
  std::fflush(nullptr);
  std::_Exit(code);
}

// Writes of the engine into the data folder that a whole run makes up to
// its flight copy's commit, counted in a child.
TEST(TarvekSyncProgram, DiskFullDuringTheFlightCopyLeavesNothingAndSaysSo) {
  nxtest::TSyncWorld w;
  MakeUsbWorld(w, 40);
  const std::string filter = "--gtest_filter=TarvekSyncDiskFullChild.Run";
  const auto run = [&](int64_t after) {
    std::vector<std::string> env = UsbEnvironment(w);
    env.push_back("TARVEK_FULL=" + std::to_string(after) + "|" + w.DataFolder + "|--data-dir|" +
                  w.DataFolder);
    return TProgram(w.Dir.Path, {filter}, env, "/proc/self/exe").Wait();
  };
  // Full from the first write on: the flight copy's commit.
  const TProgramRun full = run(1);
  EXPECT_EQ(full.Exit, 1) << full.Out << full.Err;
  EXPECT_NE(full.Out.find("failed: the disk is full"), std::string::npos) << full.Out;
  EXPECT_EQ(full.Out.find("No user transaction"), std::string::npos) << full.Out;
  EXPECT_EQ(full.Out.find("could not take"), std::string::npos) << full.Out;
  EXPECT_EQ(nxtest::SqliteRows(w.PhoneFile, "SELECT count(*) FROM FR WHERE READONLY=0"),
            std::vector<std::string>{"40"});
  w.Start();
  EXPECT_TRUE(w.Desktop("PLogbook1").empty());
  w.Stop();
  // With room again, a rerun moves every flight once, its routine tables
  // made whole however far the full disk let them get.
  const TProgramRun rerun = RunProgram(w.Dir.Path, {"--data-dir", w.DataFolder}, UsbEnvironment(w));
  EXPECT_EQ(rerun.Exit, 0) << rerun.Out << rerun.Err;
  std::vector<std::string> taken = TakeInPending(w);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, PhoneFlightRemarks(w));
}

// The child: the program's run in this process, killed (no clean-up of any
// kind) just before the engine's Nth write into the data folder, as
// TARVEK_KILL gives it ("N|data folder|args..."). A run that ends before
// it says how many such writes it made, and into which files.
TEST(TarvekSyncKillChild, Run) {
  const char* spec = std::getenv("TARVEK_KILL");
  if (!spec) GTEST_SKIP() << "run by TarvekSyncProgram";
  std::vector<std::string> parts = ChildParts(spec);
  const int64_t at = std::stoll(parts[0]);
  const std::string folder = parts[1];
  // Ctrl-C before the first write into the file TARVEK_INTERRUPT names.
  const char* interruptIn = std::getenv("TARVEK_INTERRUPT");
  TnxFaultFileSystem faults(nxFileSystem());
  InxFileSystem* saved = nxSetFileSystem(&faults);
  int64_t writes = 0;
  std::string files;
  faults.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (call.Path.rfind(folder, 0) != 0) return;
    files += "engine write: " + call.Path + "\n";
    if (interruptIn && call.Path.ends_with(interruptIn)) {
      interruptIn = nullptr;
      raise(SIGINT);
    }
    if (++writes == at) {
      std::fflush(nullptr);
      std::_Exit(128 + SIGKILL);
    }
  };
  const int code = RunSyncHere(parts);
  nxSetFileSystem(saved);
  std::printf("%s", files.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

// A kill before any write of the engine, the commits that copy the flights
// and take them out again above all: the desktop program takes the pending
// flights in, a rerun and the intake again bring every phone flight to the
// desktop exactly once.
TEST(TarvekSyncProgram, KillBeforeAnyWriteThenIntakeAndRerunTakeEveryFlightOnce) {
  struct TCase {
    const char* Name;
    // Ctrl-C during the flight copy's commit: the run takes the flights
    // out again.
    bool Interrupt;
  };
  for (const TCase& c : {TCase{"a whole run", false}, TCase{"interrupted", true}}) {
    SCOPED_TRACE(c.Name);
    const auto run = [&](nxtest::TSyncWorld& w, int64_t at) {
      std::vector<std::string> env = UsbEnvironment(w);
      if (c.Interrupt) env.push_back("TARVEK_INTERRUPT=/PLogbook1.nx1");
      env.push_back("TARVEK_KILL=" + std::to_string(at) + "|" + w.DataFolder + "|--data-dir|" +
                    w.DataFolder);
      return TProgram(w.Dir.Path, {"--gtest_filter=TarvekSyncKillChild.Run"}, env,
                      "/proc/self/exe")
          .Wait();
    };
    // Which file each write of the run goes into, counted in a child.
    std::vector<std::string> files;
    {
      nxtest::TSyncWorld w;
      MakeUsbWorld(w, 12);
      const TProgramRun whole = run(w, 0);
      ASSERT_EQ(whole.Exit, c.Interrupt ? 130 : 0) << whole.Out << whole.Err;
      std::istringstream out(whole.Out);
      for (std::string line; std::getline(out, line);)
        if (line.rfind("engine write: ", 0) == 0) files.push_back(line.substr(14));
    }
    const auto lastFlightWrite =
        std::find_if(files.rbegin(), files.rend(),
                     [](const std::string& f) { return f.ends_with("/PLogbook1.nx1"); });
    ASSERT_NE(lastFlightWrite, files.rend());
    // A long run kills before every write; a short one around the last
    // commit that writes the flights, where the marker and the flights
    // there must agree.
    const int64_t total = static_cast<int64_t>(files.size());
    const int64_t last = files.rend() - lastFlightWrite;
    std::vector<int64_t> points;
    for (int64_t at = 1; at <= total; ++at)
      if (nxtest::LongRun() || at == last - 2 || at == last || at == last + 2 || at == last + 6)
        points.push_back(at);
    for (const int64_t at : points) {
      SCOPED_TRACE("killed before write " + std::to_string(at) + " of " + std::to_string(total));
      nxtest::TSyncWorld w;
      MakeUsbWorld(w, 12);
      const TProgramRun first = run(w, at);
      ASSERT_EQ(first.Exit, 128 + SIGKILL) << first.Out << first.Err;
      std::vector<std::string> taken = TakeInPending(w);
      const TProgramRun rerun =
          RunProgram(w.Dir.Path, {"--data-dir", w.DataFolder}, UsbEnvironment(w));
      ASSERT_EQ(rerun.Exit, 0) << rerun.Out << rerun.Err;
      for (const std::string& row : TakeInPending(w)) taken.push_back(row);
      std::sort(taken.begin(), taken.end());
      ASSERT_EQ(taken, PhoneFlightRemarks(w)) << first.Out << rerun.Out;
      EXPECT_FALSE(std::filesystem::exists(w.DataFolder + "/" + kUnfinishedMarkerName));
    }
  }
}

// A port in use, held by this test.
class TBusyPort {
public:
  TBusyPort() {
    Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(Fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(Fd, 1) == 0 &&
        getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TBusyPort() { close(Fd); }
  int Fd = -1;
  int Port = 0;
};

// Every failure of a run names its real cause, in one readable line, and
// leaves the desktop and the phone as they were.
TEST(TarvekSyncProgram, FailuresNameTheirRealCause) {
  struct TCase {
    const char* Name;
    std::function<void(nxtest::TSyncWorld&, std::vector<std::string>& env)> Break;
    int Exit;
    std::vector<std::string> Says;
    std::vector<std::string> SaysNot;
  };
  TBusyPort busy;
  ASSERT_GT(busy.Port, 0);
  const std::string huge(1000000, 'x');
  const TCase cases[] = {
      {"no adb on PATH",
       [](nxtest::TSyncWorld& w, std::vector<std::string>& env) {
         std::filesystem::remove(w.Dir / "bin/adb");
         env.push_back("PATH=" + w.Dir / "bin");
       },
       1,
       {"The Android Debug Bridge (adb) was not found on PATH."},
       {"Cannot connect to your Android device"}},
      {"no settings file",
       [](nxtest::TSyncWorld& w, std::vector<std::string>&) {
         std::filesystem::remove(w.DataFolder + "/TrvekPro.ini");
       },
       1,
       {"TrvekPro.ini is missing."},
       {"lookupdate"}},
      {"port in use",
       [&busy](nxtest::TSyncWorld& w, std::vector<std::string>& env) {
         nx::TMemIniFile ini(w.DataFolder + "/TrvekPro.ini");
         ini.WriteString("settings", "AndroidWifiSync", "1");
         ini.UpdateFile();
         env = {"DUNMOREL_ADDRESS=127.0.0.1", "DUNMOREL_PORT=" + std::to_string(busy.Port),
                "DUNMOREL_NO_ANNOUNCE=1"};
       },
       1,
       {"A Socket on your PC cannot be opened. Error Code: 5 (",
        "port " + std::to_string(busy.Port) + " of 127.0.0.1: Address already in use"},
       {}},
      {"huge text",
       [&huge](nxtest::TSyncWorld& w, std::vector<std::string>&) {
         nxtest::SqliteExec(w.PhoneFile, "UPDATE FR SET REMARKS='" + huge + "'");
       },
       1,
       {"flight records have not been transferred",
        "The text 'xxxxxxxxxx", "...' (1,000,000 characters) is longer than the 50 characters"},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    nxtest::TSyncWorld w;
    MakeUsbWorld(w, 3);
    std::vector<std::string> env = UsbEnvironment(w);
    c.Break(w, env);
    const auto phoneBefore = nxtest::SqliteRows(w.PhoneFile, "SELECT * FROM FR");
    const TProgramRun run = RunProgram(w.Dir.Path, {"--data-dir", w.DataFolder}, env);
    EXPECT_EQ(run.Exit, c.Exit) << run.Out << run.Err;
    const std::string all = run.Out + run.Err;
    for (const std::string& part : c.Says) EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
    for (const std::string& part : c.SaysNot) EXPECT_EQ(all.find(part), std::string::npos) << part << "\n" << all;
    // No line is longer than a reader takes in, and none leaks the
    // engine's inner names.
    for (const std::string* text : {&run.Out, &run.Err}) {
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
        for (const char* inner : {"RozizAZ", "INTERNAL:", "Unexpected exception", "[$"})
          EXPECT_EQ(line.find(inner), std::string::npos) << line.substr(0, 400);
      }
    }
    EXPECT_EQ(nxtest::SqliteRows(w.PhoneFile, "SELECT * FROM FR"), phoneBefore);
    w.Start();
    EXPECT_TRUE(w.Desktop("PLogbook1").empty());
    w.Stop();
  }
}

// The folder the desktop program's data lies in cannot be written: said
// so before anything is fetched. Root writes anywhere, so the program then
// runs as nobody.
TEST(TarvekSyncProgram, ReadOnlyDataFolderIsNamedBeforeAnythingIsFetched) {
  nxtest::TSyncWorld w;
  MakeUsbWorld(w, 3);
  std::vector<std::string> env = UsbEnvironment(w);
  std::string exe = ProgramPath();
  std::vector<std::string> args{"--data-dir", w.DataFolder};
  if (geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to drop root";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", exe});
    exe = "/usr/bin/setpriv";
    for (const std::string& d : {w.Dir.Path, w.Dir / "bin"}) chmod(d.c_str(), 0777);
  }
  chmod(w.DataFolder.c_str(), 0555);
  const TProgramRun run = TProgram(w.Dir.Path, args, env, exe).Wait();
  chmod(w.DataFolder.c_str(), 0755);
  EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
  EXPECT_NE(run.Err.find("The data folder " + w.DataFolder + " cannot be written (Permission denied)"),
            std::string::npos)
      << run.Err;
  EXPECT_FALSE(std::filesystem::exists(w.Dir / "adb.log"));
}

// A hung adb: Ctrl-C or SIGTERM ends it within a bounded time, and the run
// says it was interrupted, not that the phone failed.
TEST(TarvekSyncProgram, SignalDuringAHungAdbEndsItAndTheRun) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    nxtest::TSyncWorld w;
    MakeUsbWorld(w, 3);
    // A pull that never ends and does not listen to SIGTERM.
    std::ofstream(w.Dir / "bin/adb") << "#!/bin/sh\n"
                                        "echo \"$@\" >> \"$ADB_LOG\"\n"
                                        "case \"$1\" in\n"
                                        "  get-serialno) echo TEST0001 ;;\n"
                                        "  pull) trap '' TERM; exec sleep 600 ;;\n"
                                        "esac\n"
                                        "exit 0\n";
    TProgram sync(w.Dir.Path, {"--data-dir", w.DataFolder}, UsbEnvironment(w));
    ASSERT_TRUE(sync.Await(w.Dir / "adb.log", "pull"));
    sync.Signal(signal);
    const TProgramRun run = sync.Wait();
    EXPECT_EQ(run.Exit, 130) << run.Out << run.Err;
    EXPECT_NE(run.Err.find("Nothing was sent to the phone."), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("cannot retrieve"), std::string::npos) << run.Err;
  }
}

TEST(TarvekSyncProgram, TextOutsideTheCodePageIsStoredAndSaidOnce) {
  nxtest::TSyncWorld w;
  MakeUsbWorld(w, 3);
  nxtest::SqliteExec(w.PhoneFile, "UPDATE FR SET REMARKS='Zürich → Ørland ✈' WHERE READONLY=0");
  const TProgramRun run = RunProgram(w.Dir.Path, {"--data-dir", w.DataFolder}, UsbEnvironment(w));
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  const std::string note =
      "3 values of the phone's FR rows hold characters that the desktop's code page does not "
      "have; they were stored with \"?\" in their place. The first: row 3";
  EXPECT_NE(run.Err.find(note), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("REMARKS 'Zürich → Ørland ✈' stored as 'Zürich ? Ørland ?'"), std::string::npos)
      << run.Err;
  w.Start();
  EXPECT_EQ(w.Desktop("PLogbook1", {"Remarks"}).size(), 3u);
  w.Stop();
}

TEST(TarvekSyncProgram, ShortHelpIsTheHelp) {
  nxtest::TTempFolder dir("tarvek-prog");
  const TProgramRun run = RunProgram(dir.Path, {"-h"});
  EXPECT_EQ(run.Exit, 0);
  for (const char* part : {"Usage: tarvek-sync", "`adb` on PATH", "DUNMOREL_PORT", "50581",
                           "Exit status:", "tarvek-sync.unfinished"})
    EXPECT_NE(run.Out.find(part), std::string::npos) << part;
}

}  // namespace
