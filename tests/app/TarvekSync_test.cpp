// The program as the user runs it: its options and exit codes, the
// refusal while another process holds the folder, and runs that do not
// depend on the locale settings of the environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SyncTestSupport.h"
#include "UnitEnvironment.h"
#include "engine/storage/ChildProcess.h"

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
  TProgram(const std::string& dir, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {})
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
    std::string exe = ProgramPath();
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
  bool AwaitErr(const std::string& text) {
    for (int i = 0; i < 60000; ++i) {
      if (Slurp(ErrFile).find(text) != std::string::npos) return true;
      if (Pid <= 0 || waitpid(Pid, nullptr, WNOHANG) != 0) return false;
      usleep(1000);
    }
    return false;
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

}  // namespace
