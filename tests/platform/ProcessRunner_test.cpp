/*
 * Starts real child processes through TPosixProcessRunner and checks the reported outcome, the
 * arguments, the redirected handles and the descriptors a child can see. The fixture writes a
 * small shell script into a scratch folder and puts that folder first on PATH, so tests start it
 * by its bare name. The script's first argument selects what the child does, and its output is
 * read back from a file.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "ProcessRunner.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

using nxtest::ReadFile;

// In the hang case exec replaces the shell with sleep, so the kill at the time limit hits the
// sleeping process itself and leaves no orphan behind. The fd case needs /proc.
const char* const kProbe = R"(#!/bin/sh
case "$1" in
  args) shift; for a in "$@"; do printf '[%s]\n' "$a"; done ;;
  exit) exit "$2" ;;
  stdin) cat; echo end ;;
  stderr) echo oops >&2; echo out ;;
  fd) if [ -e /proc/self/fd/$2 ]; then echo leaked; else echo closed; fi ;;
  hang) exec sleep 30 ;;
esac
)";

class ProcessRunnerTest : public ::testing::Test {
protected:
  // The former PATH stays behind the scratch folder because the script itself needs cat and sleep
  // from it. The execute bits in the mode let the script be started directly.
  void SetUp() override {
    nxtest::WriteFile(Dir / "nxprobe", kProbe, 0755);
    const char* old = getenv("PATH");
    OldPath = old ? old : "";
    setenv("PATH", (Dir.Path + ":" + OldPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", OldPath.c_str(), 1); }

  // The default limit of 20 seconds is far above what the probe needs, so a time-out is expected
  // only where a test passes a short limit.
  TProcessResult Run(std::vector<std::string> argv, std::string out = {}, int64_t limit = 20000) {
    TProcessOptions options;
    options.StdoutFile = std::move(out);
    options.TimeLimitMs = limit;
    return Runner.Run(argv, options);
  }

  nxtest::TTempFolder Dir{"runner"};
  std::string OldPath;
  TPosixProcessRunner Runner;
};

TEST_F(ProcessRunnerTest, OutcomesOfChildren) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Argv;
    int64_t LimitMs;
    bool Started, TimedOut, Exited;
    int ExitCode, Signal;
    bool Succeeded;
  };
  // ExitCode is -1 unless the child exited by itself, and Signal is 0 unless one ended it. The
  // hanging child would sleep 30 s against a limit of 100 ms, so it ends by SIGKILL.
  const TCase cases[] = {
      {"exit 0", {"nxprobe", "exit", "0"}, 20000, true, false, true, 0, 0, true},
      {"exit 3", {"nxprobe", "exit", "3"}, 20000, true, false, true, 3, 0, false},
      {"not on PATH", {"nxprobe-missing"}, 20000, false, false, false, -1, 0, false},
      {"empty argv[0]", {""}, 20000, false, false, false, -1, 0, false},
      {"hangs", {"nxprobe", "hang"}, 100, true, true, false, -1, SIGKILL, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TProcessResult r = Run(c.Argv, {}, c.LimitMs);
    EXPECT_EQ(r.Started, c.Started);
    EXPECT_EQ(r.TimedOut, c.TimedOut);
    EXPECT_EQ(r.Exited, c.Exited);
    EXPECT_EQ(r.ExitCode, c.ExitCode);
    EXPECT_EQ(r.Signal, c.Signal);
    EXPECT_EQ(r.Succeeded(), c.Succeeded);
    if (!c.Started) {
      EXPECT_EQ(r.StartError, ENOENT);
    }
    // Every child is reaped, also the one killed at its limit.
    errno = 0;
    // With WNOHANG, a child still running would give 0 and an unreaped one its pid; only a process
    // without children gets -1 and ECHILD.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // The output path holds shell syntax too, so a redirection done through a shell would also show
  // up.
  const std::string odd = Dir / "out $(touch pwned) `x` \"q\" 'a' ; b.txt";
  const TProcessResult r =
      Run({"nxprobe", "args", "two words", "$(touch pwned)", "\"quoted\"", "a;b|c&d", "", "*"}, odd);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(ReadFile(odd), "[two words]\n[$(touch pwned)]\n[\"quoted\"]\n[a;b|c&d]\n[]\n[*]\n");
  // A shell would run touch in the current folder, so that one is checked besides the scratch
  // folder.
  EXPECT_FALSE(nxtest::FileExists("pwned"));
  EXPECT_FALSE(nxtest::FileExists(Dir / "pwned"));
}

TEST_F(ProcessRunnerTest, StandardHandlesAreRedirectedAsAsked) {
  const std::string out = Dir / "out.txt";
  nxtest::WriteFile(out, "old content that must go\n");
  // cat returns only at end of input, so an inherited terminal could hold the child until its
  // limit.
  ASSERT_TRUE(Run({"nxprobe", "stdin"}, out).Succeeded());
  EXPECT_EQ(ReadFile(out), "end\n") << "stdin must be empty and the file truncated";
  ASSERT_TRUE(Run({"nxprobe", "stderr"}, out).Succeeded());
  EXPECT_EQ(ReadFile(out), "out\n") << "stderr must not reach the file";
  // No file asked: output is discarded, nothing is created.
  ASSERT_TRUE(Run({"nxprobe", "args", "x"}).Succeeded());
}

TEST_F(ProcessRunnerTest, OurOpenDescriptorsAreNotInherited) {
  const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  const int high = 57;
  // dup2 leaves close-on-exec off on the copy, so the descriptor would reach the child unless the
  // runner closes it.
  ASSERT_EQ(dup2(fd, high), high);
  const std::string out = Dir / "fd.txt";
  ASSERT_TRUE(Run({"nxprobe", "fd", std::to_string(high)}, out).Succeeded());
  close(high);
  close(fd);
  EXPECT_EQ(ReadFile(out), "closed\n");
}

TEST_F(ProcessRunnerTest, UnwritableOutputFileMeansNotStarted) {
  // The command itself is valid, so only the missing folder can keep it from starting.
  const TProcessResult r = Run({"nxprobe", "exit", "0"}, Dir / "no such folder/out.txt");
  EXPECT_FALSE(r.Started);
  EXPECT_FALSE(r.Succeeded());
}

}  // namespace
}  // namespace nx
