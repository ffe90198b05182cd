// Capture mode as the parent application sees it: a child process on the
// simulated audio system (and the shipped binary), fed through pipes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>

#include "capture/setup/permission_preflight.h"
#include "capture_scenarios.h"
#include "std_streams.h"

namespace corvela {
namespace {

using Lines = std::vector<std::string>;

// Besides being an expected line, this text is what runChild waits for before it stops the child.
// If the tool's wording changed, the stop would not be sent and a capture run would last until the
// 20 s deadline.
const std::string kRunning = "info: audio capture running \u2014 waiting for stop signal on stdin\n";
const std::string kUnavailable =
    "info: TCC.framework unavailable \u2014 skipping permission preflight\n";

enum class StopBy { byte, endOfInput, readError };

// exitStatus stays -1 when the pipes cannot be made or the child dies by a signal; 127 means the
// program could not be executed.
struct ChildRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Starts the program with pipes on its standard streams; once it reports
// that capture runs and stdout holds `expectedOut` bytes, sends the stop.
ChildRun runChild(const std::vector<std::string>& argv, StopBy stop, char stopByte,
                  std::size_t expectedOut, const std::string& awaitedErr = "") {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stop == StopBy::readError) {
      ::dup2(::open("/dev/null", O_WRONLY), 0);  // reading it fails
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must not keep its own copy of in[1]: with a write end still open, closing the
    // parent's end would never reach it as end of input. Likewise, spare copies of the output ends
    // are dropped so that the parent sees those pipes close.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> args;
    // execv takes pointers to non-const char; the strings belong to argv, which outlives the call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int stdinWrite = in[1];  // -1 once closed
  bool stopSent = false;

  ChildRun run;
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The run is over when both output pipes have closed, which normally happens as the child exits;
  // the deadline bounds a child that hangs.
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    // Waiting for the full expected output keeps the stop from cutting off audio still on its way.
    // An empty awaitedErr is found at position 0, so it adds no condition. A probe does not print
    // kRunning, so no stop is sent and it has to exit by itself.
    if (!stopSent && run.err.find(kRunning) != std::string::npos &&
        run.out.size() >= expectedOut && run.err.find(awaitedErr) != std::string::npos) {
      stopSent = true;
      if (stop == StopBy::byte) {
        (void)::write(stdinWrite, &stopByte, 1);  // the pipe stays open: the byte alone stops
      } else {
        ::close(stdinWrite);
        stdinWrite = -1;
      }
    }
    // poll ignores a negative descriptor and reports no events for it, so a closed stream drops
    // out. The 100 ms timeout lets the loop look at the deadline even when nothing arrives.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) continue;
    char chunk[4096];
    // Any event leads to a read, a hang-up included: data still in the pipe is taken first, and
    // only a read of 0 or an error marks the stream closed.
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got > 0) run.out.append(chunk, std::size_t(got));
      else outOpen = false;
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::read(err[0], chunk, sizeof chunk);
      if (got > 0) run.err.append(chunk, std::size_t(got));
      else errOpen = false;
    }
  }
  if (outOpen || errOpen) ::kill(pid, SIGKILL);  // stuck: the test fails below
  // Closed before waitpid, so a child still waiting on its standard input gets end of input
  // instead of blocking the wait.
  if (stdinWrite >= 0) ::close(stdinWrite);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the deadline did not exit normally, so it yields -1 and fails the checks for
  // status 0.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void expectCompleteRun(const ChildRun& run, const std::string& expectedOut) {
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out.size(), expectedOut.size());
  // Compared as a bool so that a mismatch does not print the raw audio bytes.
  EXPECT_TRUE(run.out == expectedOut) << "stdout differs from the delivered audio";
  const Lines lines = testing::linesOf(run.err);
  // Fatal on a mismatch, since the lines are indexed up to 7 below; the exact count also rejects
  // any additional message.
  ASSERT_EQ(lines.size(), 8u) << run.err;
  const std::regex tapLine("info: tap created uid=[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");
  EXPECT_EQ(lines[0], kUnavailable);
  EXPECT_EQ(lines[1], "info: output device uid=BuiltInSpeakerDevice\n");
  EXPECT_TRUE(std::regex_match(lines[2], tapLine)) << lines[2];
  EXPECT_EQ(lines[3], "info: format sampleRate=48000.0 channels=2 bitsPerChannel=32\n");
  EXPECT_EQ(lines[4], "info: aggregate device ready\n");
  EXPECT_EQ(lines[5], kRunning);
  EXPECT_EQ(lines[6], "info: stopping\n");
  EXPECT_EQ(lines[7], "info: done\n");
}

TEST(CaptureEndToEnd, StdoutCarriesTheDeliveredAudioUntilTheStopSignal) {
  // The value of the stop byte must make no difference: zero, a line feed and a letter all end
  // capture as end of input does.
  const struct {
    const char* label;
    const char* scenario;
    StopBy stop;
    char byte;
  } cases[] = {
      {"mono, zero byte", "mono", StopBy::byte, '\0'},
      {"mono, line feed", "mono", StopBy::byte, '\n'},
      {"mono, end of input", "mono", StopBy::endOfInput, 0},
      {"stereo, letter", "stereo", StopBy::byte, 'q'},
      {"stereo, end of input", "stereo", StopBy::endOfInput, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string expected = testing::captureScenario(c.scenario).expectedStdout;
    const ChildRun run =
        runChild({CAPTURE_SCENARIO_PATH, c.scenario, "--browsers"}, c.stop, c.byte, expected.size());
    expectCompleteRun(run, expected);
  }
}

TEST(CaptureEndToEnd, ReadErrorOnStandardInputStopsCapture) {
  // The child's standard input is open for writing only, so its first read fails and capture may
  // end before the parent acts. The parent then merely closes its end; writing to a pipe without
  // readers would raise SIGPIPE.
  const ChildRun run = runChild({CAPTURE_SCENARIO_PATH, "silent"}, StopBy::readError, 0, 0);
  expectCompleteRun(run, "");
}

TEST(CaptureEndToEnd, ProbeReportsAndCreatesNothing) {
  const ChildRun run = runChild({CAPTURE_SCENARIO_PATH, "mono", "--probe"}, StopBy::endOfInput, 0, 0);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kUnavailable + "info: permission authorized\n");
}

TEST(CaptureEndToEnd, ShippedBinaryProbeWithoutThePrivacyFramework) {
  // Loaded the way the tool loads it: on macOS the library lives only in the
  // system's shared cache, where no file path exists.
  if (void* framework = ::dlopen(systemPreflightLibrary().frameworkPath.c_str(), RTLD_NOW)) {
    ::dlclose(framework);
    GTEST_SKIP() << "this system has the privacy framework";
  }
  const ChildRun run = runChild({TOOL_PATH, "--probe"}, StopBy::endOfInput, 0, 0);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kUnavailable + "info: permission authorized\n");
}

TEST(CaptureEndToEnd, DiagnosticsShowTheAggregatesInputAndTheFirstCallback) {
  ::setenv("CORVELA_DIAGNOSTICS", "1", 1);
  // Passed as awaitedErr, because stdout and stderr are separate pipes and the audio may be
  // complete before this line has been read.
  const std::string firstCallback = "info: diagnostic: first callback buffers=2 channels=1,1\n";
  const std::string expected = testing::captureScenario("stereo").expectedStdout;
  const ChildRun run = runChild({CAPTURE_SCENARIO_PATH, "stereo"}, StopBy::byte, 'q',
                                expected.size(), firstCallback);
  ::unsetenv("CORVELA_DIAGNOSTICS");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, expected);
  const Lines lines = testing::linesOf(run.err);
  const auto ready = std::find(lines.begin(), lines.end(), "info: aggregate device ready\n");
  ASSERT_NE(ready, lines.end()) << run.err;
  // Guards ready[1] below: the aggregate line could be the last one.
  ASSERT_NE(ready + 1, lines.end());
  EXPECT_EQ(ready[1], "info: diagnostic: aggregate input streams=2 channels=1,1 tap buffers=0-1\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), firstCallback), 1) << run.err;
}

}  // namespace
}  // namespace corvela
