// Small pieces the in-process capture tests share: standard input that only
// the test's stop byte (or its closing) ends, waiting for a condition
// without fixed sleeps, and counting lines.
#pragma once

#include <fcntl.h>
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

// Leaves a new pipe exactly one page of free room, so that a reader that
// pauses stalls the writer soon. Linux shrinks the pipe to a page. macOS has
// no such call and grows a pipe with demand up to 64 KiB, never shrinking
// it: there the pipe is filled until it takes no more and one page is read
// back. Answers how many filler bytes then come before what is written
// next, for the reader to skip (0 on Linux).
inline std::size_t leaveOnePageOfRoom(const int fds[2]) {
#ifdef F_SETPIPE_SZ
  ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
  return 0;
#else
  const int flags = ::fcntl(fds[1], F_GETFL);
  ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, '\xA5');
  std::size_t held = 0;
  for (ssize_t put; (put = ::write(fds[1], filler.data(), filler.size())) > 0;) {
    held += std::size_t(put);
  }
  ::fcntl(fds[1], F_SETFL, flags);
  char page[4096];
  std::size_t taken = 0;
  while (taken < sizeof page) {
    const ssize_t got = ::read(fds[0], page, sizeof page - taken);
    if (got <= 0) break;
    taken += std::size_t(got);
  }
  return held - taken;
#endif
}

// Drops from the front of freshly read text what is still owed to filler.
inline void skipFiller(std::string& text, std::size_t& filler) {
  const std::size_t dropped = std::min(filler, text.size());
  text.erase(0, dropped);
  filler -= dropped;
}

}  // namespace corvela::testing
