// tarvek-sync: one synchronisation of the phone app's logbook with the
// desktop logbook, then exit.
//
// Exit codes: 0 every stage succeeded and the phone has its file; 1 a
// refusal, an early end or a stage warning; 2 bad usage; 130 Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "AndroidBrevane.h"
#include "Android_DM.h"
#include "Clock.h"
#include "DateTime.h"
#include "Dialogs.h"
#include "ProcessRunner.h"
#include "nxsqlEngine.h"

namespace {

volatile sig_atomic_t Interrupted = 0;

void OnInterrupt(int) { Interrupted = 1; }
// SIGTERM asks what Ctrl-C asks: while the progress dialog waits for the
// phone its SIGINT handler makes it Cancel, else the copies stop at the
// next record.
void OnTerminate(int) {
  Interrupted = 1;
  raise(SIGINT);
}

void Install(int signal, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
}

const char* const kUsage =
    "Usage: tarvek-sync [--data-dir DIR]\n"
    "Synchronises the Tarvek phone app's logbook with the desktop logbook once.\n"
    "\n"
    "  --data-dir DIR  the desktop program's data folder (default: $XDG_DATA_HOME,\n"
    "                  else ~/.local/share, + \"Tarvek Pro\" or \"Tarvek\", + the\n"
    "                  program folder's name unless it contains \"trv\")\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Exit status: 0 done, 1 refused or not all transferred, 2 bad usage, 130 interrupted.\n";

std::string ProgramFile(const char* argv0) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nx;
  TStartupOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "tarvek-sync " << kProgramVersion << "\n";
      return 0;
    }
    if (a == "--data-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options.DataDir = argv[++i];
    } else if (a.rfind("--data-dir=", 0) == 0 && a.size() > 11) {
      options.DataDir = a.substr(11);
    } else {
      std::cerr << "tarvek-sync: " << (a.rfind("--data-dir", 0) == 0 ? "--data-dir needs a folder"
                                                                      : "unknown argument " + a)
                << "\n"
                << kUsage;
      return 2;
    }
  }
  options.ProgramFile = ProgramFile(argv[0]);
  if (const char* v = std::getenv("XDG_DATA_HOME")) options.XdgDataHome = v;
  if (const char* v = std::getenv("HOME")) options.Home = v;

  Install(SIGINT, OnInterrupt);
  Install(SIGTERM, OnTerminate);

  TConsoleDialogs dialogs(std::cerr);
  try {
    // The desktop queries run on the SQL engine; it outlives the data
    // module that hands it to the server engine.
    TnxComponentPtr<TnxSqlEngine> sqlEngine = nxCreateComponent<TnxSqlEngine>();
    options.SqlEngine = sqlEngine.get();
    TFormDM dm(dialogs, options);
    dm.DataModuleCreate();
    if (dm.StartupAborted) return Interrupted ? 130 : 1;
    TSteadyClock clock;
    TPosixProcessRunner runner;
    TSyncEnd end;
    {
      TFormMain form(TMainContext{dm, dialogs, clock, runner, [] { return Date(); }, &std::cout,
                                  [] { return Interrupted != 0; }, nullptr});
      form.FormCreate();
      end = form.End();
    }
    return SyncExitCode(end);
  } catch (const std::exception& e) {
    dialogs.MessageDlg(TMsgDlgType::mtError, e.what());
    return 1;
  }
}
