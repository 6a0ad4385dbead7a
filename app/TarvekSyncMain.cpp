/*
 * Turns the command line and environment into startup options, then drives one synchronisation:
 * the data module starts first, the main form runs on top of it, and the form's end becomes the
 * exit status. The signal handlers set a shared flag, which the form reads through a callback it
 * is given. Help, version and bad usage return before the handlers are installed or the engine is
 * created. A standard exception thrown during the run becomes an error dialog and status 1.
 */
#include "TarvekSyncMain.h"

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
#include "SyncMessages.h"
#include "dunmorel/dunmorel.h"
#include "nxsqlEngine.h"

namespace nx {

namespace {

// Written by the handlers and read by ordinary code, hence volatile sig_atomic_t, the type a
// handler may portably write. It is not reset, so an interrupt during startup still counts later.
volatile sig_atomic_t Interrupted = 0;

void OnInterrupt(int) { Interrupted = 1; }
// SIGTERM asks what Ctrl-C asks: while the progress dialog waits for the
// phone its SIGINT handler makes it Cancel, else the copies stop at the
// next record.
void OnTerminate(int) {
  // Set here as well, because the SIGINT handler in place at this moment may be the dialog's and
  // not OnInterrupt.
  Interrupted = 1;
  raise(SIGINT);
}

void Install(int signal, void (*handler)(int)) {
  // Zeroed flags leave SA_RESTART off, so a blocking system call that a signal breaks into can
  // return EINTR instead of quietly resuming.
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
}

const std::string kUsage = std::string(
    "Usage: tarvek-sync [--data-dir DIR]\n"
    "Synchronises the Tarvek phone app's logbook with the desktop logbook once:\n"
    "fetches the phone's database, copies the flights, duty hours and simulator\n"
    "records entered on the phone into the desktop tables, refills the phone's\n"
    "tables from the desktop and sends the database back.\n"
    "\n"
    "  --data-dir DIR  the desktop program's data folder (default: $XDG_DATA_HOME,\n"
    "                  else ~/.local/share, + \"Tarvek Pro\" or \"Tarvek\", + the\n"
    "                  program folder's name unless it contains \"trv\")\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n"
    "\n"
    "Needs: the desktop tables and TrvekPro.ini in the data folder, written by\n"
    "the desktop program, and the folder writable. Over USB (AndroidWifiSync=0\n"
    "in TrvekPro.ini) the Android Debug Bridge `adb` on PATH with the phone\n"
    "attached. Over Wi-Fi (AndroidWifiSync=1) libdunmorel.so beside this program;\n"
    "it listens on TCP port ") + std::to_string(DUNMOREL_DEFAULT_PORT) + " and reads\n"
    "DUNMOREL_ADDRESS (address to listen on, default 0.0.0.0), DUNMOREL_PORT\n"
    "(0 = any free port), DUNMOREL_PORT_FILE (file that receives the port bound),\n"
    "DUNMOREL_IDLE_MS (silence before a transfer gives up, default 60000) and\n"
    "DUNMOREL_NO_ANNOUNCE=1 (no mDNS announcement).\n"
    "\n"
    "Leaves in the data folder: tarvekpro.db (the phone's database as sent back),\n"
    "sn.txt (the phone's serial number, USB), Android/tarvekpro.db (the file as\n"
    "received, Wi-Fi), Android Backup/tarvekpro.db (the phone's database before\n"
    "its flights were taken), tarvek-sync.unfinished (only while a run has not\n"
    "ended), and \"Palm=4\" in TrvekPro.ini.\n"
    "\n"
    "Messages go to standard error (with progress when it is a terminal), one line\n"
    "per stage to standard output.\n"
    "Exit status: 0 every stage worked and the phone has its file; 1 a refusal,\n"
    "an early end or a stage warning; 2 bad usage; 130 interrupted (Ctrl-C or\n"
    "SIGTERM: nothing is sent to the phone, and no stage leaves part of a copy).\n";

std::string ProgramFile(const char* argv0) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A failed
  // or empty answer falls back to argv0.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int TarvekSyncMain(int argc, char** argv) {
  TStartupOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "tarvek-sync " << kProgramVersion << "\n";
      return 0;
    }
    // The folder must follow as a non-empty argument; a trailing "--data-dir" drops to the error
    // branch. When the option is repeated, the last one wins.
    if (a == "--data-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options.DataDir = argv[++i];
    } else if (a.rfind("--data-dir=", 0) == 0 && a.size() > 11) {
      // "--data-dir=" is 11 characters long, so "--data-dir=/x" yields "/x"; the size test above
      // refuses an empty value.
      options.DataDir = a.substr(11);
    } else {
      std::cerr << "tarvek-sync: " << (a.rfind("--data-dir", 0) == 0 ? "--data-dir needs a folder"
                                                                      : "unknown argument " + a)
                << "\n"
                << kUsage;
      return 2;
    }
  }
  // argc may be 0, in which case argv[0] is null and cannot become a string.
  options.ProgramFile = ProgramFile(argc > 0 ? argv[0] : "tarvek-sync");
  if (const char* v = std::getenv("XDG_DATA_HOME")) options.XdgDataHome = v;
  if (const char* v = std::getenv("HOME")) options.Home = v;

  Install(SIGINT, OnInterrupt);
  Install(SIGTERM, OnTerminate);

  // Declared outside the try block so that the catch clause can still show its message.
  TConsoleDialogs dialogs(std::cerr, isatty(STDERR_FILENO) == 1);
  try {
    // The desktop queries run on the SQL engine; it outlives the data
    // module that hands it to the server engine.
    TnxComponentPtr<TnxSqlEngine> sqlEngine = nxCreateComponent<TnxSqlEngine>();
    // Only a raw pointer is handed over. Because sqlEngine is declared before dm, it is destroyed
    // after it; keep that order.
    options.SqlEngine = sqlEngine.get();
    TFormDM dm(dialogs, options);
    dm.DataModuleCreate();
    // Has to come before the form is built, which would otherwise run on a data module that gave
    // up starting.
    if (dm.StartupAborted) return Interrupted ? 130 : 1;
    TSteadyClock clock;
    TPosixProcessRunner runner;
    TSyncEnd end;
    {
      // The form holds references to dm, dialogs, clock and runner, so they are declared before
      // it. The inner block destroys the form while they still exist, and only its end is carried
      // out.
      TFormMain form(TMainContext{dm, dialogs, clock, runner, [] { return Date(); }, &std::cout,
                                  [] { return Interrupted != 0; }, nullptr});
      form.FormCreate();
      end = form.End();
    }
    return SyncExitCode(end);
  } catch (const std::exception& e) {
    dialogs.MessageDlg(TMsgDlgType::mtError, UserCause(e));
    return 1;
  }
}

}  // namespace nx
