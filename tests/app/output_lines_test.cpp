// The standard-output line lock that lets the stop thread end meeting watch
// between two event lines: a line blocked before any of it went out may be
// dropped; one partly out is finished first.
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/output.h"

namespace corvela {
namespace {

using namespace std::chrono_literals;

bool eventually(bool (*condition)(), std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Takes the lock for good, so it runs as the only test that does.
TEST(StandardOutputLines, ALineThatIsPartlyOutHoldsTheLockUntilItIsWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_EQ(::dup2(fds[1], 1), 1);

  // Far more than the pipe holds: the write blocks with part of the line out.
  std::string line(1 << 18, 'x');
  line.back() = '\n';
  std::atomic<bool> written{false};
  std::thread writer([&] { written = writeStandardOutputLine(line); });

  // Nothing is reported while standard output is the full pipe: the report
  // itself would block.
  const bool sawPartlyWritten = eventually(standardOutputLinePartlyWritten, 5000ms);
  const bool heldWhileWriting = holdStandardOutputLines(100ms);

  std::string received;
  char buffer[65536];
  while (received.size() < line.size()) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, std::size_t(got));
  }
  writer.join();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_TRUE(sawPartlyWritten);
  EXPECT_FALSE(heldWhileWriting) << "the line was still being written";
  EXPECT_TRUE(written);
  EXPECT_EQ(received, line);
  EXPECT_FALSE(standardOutputLinePartlyWritten());
  EXPECT_TRUE(holdStandardOutputLines(1000ms)) << "a finished line leaves the lock free";
}

}  // namespace
}  // namespace corvela
