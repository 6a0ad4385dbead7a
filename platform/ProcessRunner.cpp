#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace nx {

namespace {

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Owns the spawn attribute and file-action objects for one call.
struct TSpawnSetup {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~TSpawnSetup() {
    posix_spawnattr_destroy(&Attr);
    posix_spawn_file_actions_destroy(&Actions);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

void Record(TProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.Exited = true;
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
}

enum class TWaitOutcome { Ended, TimedOut, Lost, Stopped };

// Waits for the child until the deadline or until Stop answers true; Ended
// when it was reaped into status, Lost when someone else reaped it
// (SIGCHLD ignored).
TWaitOutcome WaitUntil(pid_t pid, int64_t deadline, int& status,
                       const std::function<bool()>& stop = nullptr) {
  // A pidfd lets poll() wait for the exit itself; without one, fall back
  // to looking every few milliseconds.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  TWaitOutcome outcome = TWaitOutcome::TimedOut;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      outcome = TWaitOutcome::Ended;
      break;
    }
    if (r < 0 && errno != EINTR) {
      outcome = TWaitOutcome::Lost;
      break;
    }
    if (stop && stop()) {
      outcome = TWaitOutcome::Stopped;
      break;
    }
    const int64_t left = deadline - SteadyMs();
    if (left <= 0) break;
    const int64_t slice = stop ? 200 : 1000;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left > slice ? slice : left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(left > 5 ? 5 : left));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return outcome;
}

}  // namespace

TProcessResult TPosixProcessRunner::Run(const std::vector<std::string>& argv,
                                        const TProcessOptions& options) {
  TProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.StartError = ENOENT;
    return result;
  }

  TSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.StdoutFile.empty())
    posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&setup.Actions, 1, options.StdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&setup.Actions, 3);
#endif

  // The child starts with an empty signal mask and default dispositions for
  // the signals this process may catch or ignore.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.Attr, &none);
  posix_spawnattr_setsigdefault(&setup.Attr, &defaults);
  posix_spawnattr_setflags(&setup.Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const int64_t deadline = SteadyMs() + (options.TimeLimitMs > 0 ? options.TimeLimitMs : 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &setup.Actions, &setup.Attr, args.data(), environ);
  if (rc != 0) {
    result.StartError = rc;
    return result;
  }
  result.Started = true;

  int status = 0;
  switch (WaitUntil(pid, deadline, status, options.StopRequested)) {
    case TWaitOutcome::Ended:
      Record(result, status);
      break;
    case TWaitOutcome::Stopped:
      result.Stopped = true;
      // A bounded time to end on its own, then no more.
      kill(pid, SIGTERM);
      if (WaitUntil(pid, SteadyMs() + options.StopGraceMs, status) == TWaitOutcome::Ended) {
        Record(result, status);
        break;
      }
      [[fallthrough]];
    case TWaitOutcome::TimedOut:
      if (!result.Stopped) result.TimedOut = true;
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      Record(result, status);
      break;
    case TWaitOutcome::Lost:
      break;  // outcome unknown: neither exited nor signalled
  }
  return result;
}

}  // namespace nx
