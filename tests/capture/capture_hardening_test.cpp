// Capture mode when its surroundings fail: standard output that stops taking
// data, a parent that goes away while standard input stays open, and a device
// that stops working. Each must end capture with everything released.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
#include "capture_scenarios.h"
#include "std_streams.h"

namespace corvela {
namespace {

using Lines = std::vector<std::string>;

const PreflightLibrary kGranted{PREFLIGHT_GRANTED_LIBRARY, "TCCAccessPreflight"};
const Lines kReleasesAfterRunning{"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                                  "AudioHardwareDestroyAggregateDevice",
                                  "AudioHardwareDestroyProcessTap"};

Lines lastCalls(const SimulatedAudioSystem& audio, std::size_t count) {
  const Lines log = audio.callLog();
  return Lines(log.end() - std::ptrdiff_t(std::min(count, log.size())), log.end());
}

// A pipe whose ends no exec'd child inherits, so that closing our end really
// leaves the other one without a peer.
void cloexecPipe(int fds[2]) {
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

SimulatedBlock bytesBlock(std::size_t size) {
  return {SimulatedBuffer::of(std::vector<std::uint8_t>(size, 0x5A), 2)};
}

// In process: standard input stays open (nobody writes to it), so only the
// failure can end the run.
struct OpenInput {
  int fds[2] = {-1, -1};
  OpenInput() { EXPECT_EQ(::pipe(fds), 0); }
  ~OpenInput() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(CaptureHardening, ClosedOutputEndsCaptureWithAnErrorAndReleasesEverything) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.queueBlocks({bytesBlock(64), bytesBlock(64), bytesBlock(64)});
  OpenInput input;
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  ::close(output[0]);  // the reader is gone before the first block

  testing::RedirectedStdStreams streams(input.fds[0]);
  ::dup2(output[1], 1);
  const int status = runCaptureMode(audio, false, kGranted);
  streams.finish();
  ::close(output[1]);

  EXPECT_EQ(status, 1);
  const Lines err = testing::linesOf(streams.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "error: write to standard output failed: Broken pipe\n");
  EXPECT_EQ(lastCalls(audio, 4), kReleasesAfterRunning);
  EXPECT_EQ(audio.liveTapCount(), 0u);
  EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  // That nothing more is written after the failure is shown where it can be
  // seen: CaptureStream.NothingIsWrittenAfterTheOutputFailed.
}

TEST(CaptureHardening, DeviceThatStopsWorkingEndsCaptureWithAnError) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.setDevicesAlive(false);
  OpenInput input;
  testing::RedirectedStdStreams streams(input.fds[0]);
  const int status = runCaptureMode(audio, false, kGranted);
  streams.finish();

  EXPECT_EQ(status, 1);
  const Lines err = testing::linesOf(streams.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "error: audio device stopped working\n");
  EXPECT_EQ(lastCalls(audio, 4), kReleasesAfterRunning);
}

TEST(CaptureHardening, CallbackStaysSafeWhenTheDeviceCanBeNeitherStoppedNorUnregistered) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.failCall(SimulatedCall::deviceStop, -1);
  audio.failCall(SimulatedCall::destroyIOProcID, -2);
  testing::RedirectedStdStreams streams("x");
  const int status = runCaptureMode(audio, false, kGranted);
  // The device still runs: a late block reaches the callback after the run
  // has returned. Its record was made inactive at the stop, so the call
  // returns at once: it is safe, and audio from after the stop is not part
  // of the recording.
  audio.queueBlocks({bytesBlock(16)});
  audio.waitUntilDelivered();
  streams.finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(streams.out, "");
  EXPECT_EQ(audio.deliveredBlockCount(), 1u);
}

// As processes: the scenario program runs the tool's entry function on the
// simulated system; its "mono" scenario delivers more than a pipe holds.
struct Child {
  pid_t pid = -1;
  int stdinWrite = -1;
  int stderrRead = -1;
};

Child spawnCapture(int stdoutFd) {
  int in[2], err[2];
  cloexecPipe(in);
  cloexecPipe(err);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    // This test process ignores SIGPIPE; the tool must not inherit that and
    // seem to survive a reader that went away by our doing, not its own.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(stdoutFd, 1);
    ::dup2(err[1], 2);
    ::close(in[1]);
    ::close(err[0]);
    ::execl(CAPTURE_SCENARIO_PATH, CAPTURE_SCENARIO_PATH, "mono", (char*)nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  child.stdinWrite = in[1];
  child.stderrRead = err[0];
  return child;
}

// Everything the child writes to standard error until it closes it, or until
// the deadline.
std::string readUntilClosed(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text + "<timed out>";
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return text;
    text.append(chunk, std::size_t(got));
  }
}

int waitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CaptureHardeningProcess, ReaderClosingItsEndEndsTheProcessWithStatus1) {
  int out[2];
  cloexecPipe(out);
  Child child = spawnCapture(out[1]);
  ::close(out[1]);
  // Let capture fill the pipe, then go away without reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(out[0]);
  const std::string err = readUntilClosed(child.stderrRead, std::chrono::seconds(10));
  EXPECT_EQ(waitStatus(child.pid), 1);
  EXPECT_NE(err.find("error: write to standard output failed: Broken pipe\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("info: done"), std::string::npos) << err;
  ::close(child.stdinWrite);
  ::close(child.stderrRead);
}

TEST(CaptureHardeningProcess, StopByteWhileTheReaderPausesEndsTheProcessInTime) {
  int out[2];
  cloexecPipe(out);
  Child child = spawnCapture(out[1]);
  ::close(out[1]);
  // More than the pipe holds is waiting once the pipe is full; nobody reads.
  for (int i = 0; i < 1000; ++i) {
    int held = 0;
    if (::ioctl(out[0], FIONREAD, &held) == 0 && held >= 60000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(child.stdinWrite, "x", 1), 1);
  const std::string err = readUntilClosed(child.stderrRead, std::chrono::seconds(10));
  EXPECT_EQ(waitStatus(child.pid), 1);
  // The writer gets 2 s; the rest of the margin is for sanitizer builds.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));

  // What the error line counts is exactly what the pipe did not take.
  std::smatch line;
  ASSERT_TRUE(std::regex_search(
      err, line,
      std::regex("info: stopping\nerror: [0-9]+\\.[0-9]{2} s of audio \\(([0-9]+) bytes\\) not "
                 "delivered \\(standard output not read in time\\)\n$")))
      << err;
  std::string taken;
  char chunk[65536];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    taken.append(chunk, std::size_t(got));
  }
  const std::string expected = testing::captureScenario("mono").expectedStdout;
  EXPECT_GT(taken.size(), 0u);
  EXPECT_TRUE(expected.compare(0, taken.size(), taken) == 0) << "the start of the stream, unchanged";
  // The stop may come before the last 4-byte block was delivered.
  const std::size_t handedOver = std::stoull(line[1]) + taken.size();
  EXPECT_TRUE(handedOver == expected.size() || handedOver == expected.size() - 4) << handedOver;
  ::close(out[0]);
  ::close(child.stdinWrite);
  ::close(child.stderrRead);
}

TEST(CaptureHardeningProcess, FullDeviceEndsTheProcessWithStatus1) {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  Child child = spawnCapture(full);
  ::close(full);
  const std::string err = readUntilClosed(child.stderrRead, std::chrono::seconds(10));
  EXPECT_EQ(waitStatus(child.pid), 1);
  EXPECT_NE(err.find("error: write to standard output failed: No space left on device\n"),
            std::string::npos)
      << err;
  ::close(child.stdinWrite);
  ::close(child.stderrRead);
}

TEST(CaptureHardeningProcess, ParentExitingWhileStandardInputStaysOpenStopsCapture) {
  // Once capture runs, and while a device start blocks until audio plays.
  for (const char* scenario : {"silent", "blocking-start"}) {
    SCOPED_TRACE(scenario);
    // An intermediate parent starts the tool and exits; this test keeps the
    // tool's standard input open, as a grandchild that inherited it would.
    int in[2], err[2];
    cloexecPipe(in);
    cloexecPipe(err);
    const pid_t parent = ::fork();
    if (parent == 0) {
      if (::fork() == 0) {
        ::dup2(in[0], 0);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(err[1], 2);
        ::close(in[1]);
        ::close(err[0]);
        ::execl(CAPTURE_SCENARIO_PATH, CAPTURE_SCENARIO_PATH, scenario, (char*)nullptr);
        ::_exit(127);
      }
      // Give the tool time to note its parent before the parent goes away.
      ::usleep(500 * 1000);
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(err[1]);
    EXPECT_EQ(waitStatus(parent), 0);
    const std::string text = readUntilClosed(err[0], std::chrono::seconds(10));
    EXPECT_GE(text.size(), 24u) << text;
    EXPECT_EQ(text.substr(text.size() - std::min<std::size_t>(text.size(), 26)),
              "info: stopping\ninfo: done\n")
        << text;
    EXPECT_EQ(text.find("running") == std::string::npos, std::string(scenario) == "blocking-start")
        << text;
    ::close(in[1]);
    ::close(err[0]);
  }
}

}  // namespace
}  // namespace corvela
