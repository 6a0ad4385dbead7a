// Runs an outside tool (adb) as a child process: an argument vector, never a
// shell, standard handles redirected as asked, and a time limit after which
// the child is killed.
#ifndef NX_PLATFORM_PROCESS_RUNNER_H
#define NX_PLATFORM_PROCESS_RUNNER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nx {

struct TProcessOptions {
  // Empty: the child's standard output goes to /dev/null; otherwise to this
  // file, created or truncated. Standard input and error are /dev/null.
  std::string StdoutFile;
  // Milliseconds the child may run; at the limit it is killed (SIGKILL)
  // and reaped. Must be positive.
  int64_t TimeLimitMs = 60000;
  // Asked while the child runs (at least every 200 ms, and when a signal
  // arrives): once true the child gets SIGTERM, and SIGKILL when it has
  // not ended StopGraceMs later.
  std::function<bool()> StopRequested;
  int64_t StopGraceMs = 2000;
};

struct TProcessResult {
  bool Started = false;    // the program was found and started
  int StartError = 0;      // errno when not started
  bool TimedOut = false;   // killed at the time limit
  bool Stopped = false;    // ended because StopRequested answered true
  bool Exited = false;     // ended normally (exit code is valid)
  int ExitCode = -1;
  int Signal = 0;          // the signal that ended it, if any

  // Started, ended on its own and answered 0.
  bool Succeeded() const { return Started && !TimedOut && !Stopped && Exited && ExitCode == 0; }
};

class IProcessRunner {
public:
  virtual ~IProcessRunner() = default;
  // argv[0] is looked up on PATH. Never throws for a failure of the child.
  virtual TProcessResult Run(const std::vector<std::string>& argv,
                             const TProcessOptions& options) = 0;
};

// posix_spawnp-based runner. The child gets this process's environment and
// current folder, default signal handling and no descriptors beyond 0-2.
class TPosixProcessRunner final : public IProcessRunner {
public:
  TProcessResult Run(const std::vector<std::string>& argv,
                     const TProcessOptions& options) override;
};

}  // namespace nx

#endif  // NX_PLATFORM_PROCESS_RUNNER_H
