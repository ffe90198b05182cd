// Small pieces the in-process capture tests share: standard input that only
// the test's stop byte (or its closing) ends, waiting for a condition
// without fixed sleeps, and counting lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvela::testing {

using Lines = std::vector<std::string>;

struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~StopPipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  void stop() { (void)!::write(fds[1], "x", 1); }
  void closeInput() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// Polls until the condition holds; false when the limit passed first. The
// limit only bounds a failing test: a passing one waits for the event.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::size_t countOf(const Lines& lines, const std::string& line) {
  return std::size_t(std::count(lines.begin(), lines.end(), line));
}

}  // namespace corvela::testing
