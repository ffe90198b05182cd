// A child process with pipes on its three standard streams, for tests that
// run the tool as its parent application does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace corvela::testing_support {

struct ChildProcess {
  pid_t pid = -1;
  int stdinFd = -1;   // write end
  int stdoutFd = -1;  // read end
  int stderrFd = -1;  // read end
  std::string stdoutPending;
  std::string stderrPending;

  ~ChildProcess() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {stdinFd, stdoutFd, stderrFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Starts argv[0] with fresh pipes; with closedStdin its standard input is
// at its end from the start.
inline bool startChild(ChildProcess& child, const std::vector<std::string>& argv,
                       bool closedStdin = false) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a child that has gone must not kill the test
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return false;
  for (int fd : {in[1], out[0], err[0]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> rawArgs;
  for (const std::string& arg : argv) rawArgs.push_back(const_cast<char*>(arg.c_str()));
  rawArgs.push_back(nullptr);
  // The child starts with SIGPIPE at its default, as its parent application starts it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int failed =
      posix_spawn(&child.pid, argv[0].c_str(), &actions, &attributes, rawArgs.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.stdinFd = in[1];
  child.stdoutFd = out[0];
  child.stderrFd = err[0];
  if (closedStdin) {
    ::close(child.stdinFd);
    child.stdinFd = -1;
  }
  if (failed != 0) child.pid = -1;
  return failed == 0;
}

// The next whole line (with its newline) from fd, or nullopt when the stream
// ends or the deadline passes first.
inline std::optional<std::string> readLine(int fd, std::string& pending,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending.append(buffer, std::size_t(got));
  }
}

// Everything fd still yields until its end (or the deadline).
inline std::string readRest(int fd, std::string& pending, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text = std::move(pending);
  pending.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, std::size_t(got));
  }
}

// The exit status once the child has exited normally; nullopt when it is
// still running at the deadline or was ended by a signal.
inline std::optional<int> waitForExit(ChildProcess& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      child.pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

// Whether the child still runs, without reaping it.
inline bool isRunning(const ChildProcess& child) {
  if (child.pid <= 0) return false;
  siginfo_t info{};
  if (::waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

}  // namespace corvela::testing_support
