// This test program started again as a child running one test, with an
// environment variable that tells that test what to do; its standard output
// is read until a marker, and it dies by SIGKILL.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace nxtest {

class TChildProcess {
public:
  TChildProcess(const std::string& testFilter, const std::string& environment) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(environment);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + testFilter;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    if (posix_spawn(&Pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) Pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    Stdin = in[1];
    Stdout = out[0];
  }
  ~TChildProcess() {
    Kill();
    if (Stdout >= 0) close(Stdout);
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Started() const { return Pid > 0; }
  // Reads the child's output until marker (true) or its end (false).
  bool ReadUntil(const std::string& marker) {
    char c;
    while (Output.find(marker) == std::string::npos && read(Stdout, &c, 1) == 1) Output += c;
    return Output.find(marker) != std::string::npos;
  }
  void Kill() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    close(Stdin);
    Pid = 0;
  }

  std::string Output;

private:
  pid_t Pid = 0;
  int Stdin = -1;
  int Stdout = -1;
};

}  // namespace nxtest
