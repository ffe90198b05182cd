// Meeting-watch mode as a process, the way the desktop application runs it:
// the shipped executable, and the scenario executable whose simulated world
// holds a call.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/child_process.h"

namespace corvela {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::isRunning;
using testing_support::readLine;
using testing_support::readRest;
using testing_support::startChild;
using testing_support::waitForExit;

// Generous: the machine may be busy; a passing run never waits this long.
constexpr auto patience = 10s;

bool sendStopByte(ChildProcess& child) {
  const char byte = 'q';
  return ::write(child.stdinFd, &byte, 1) == 1;
}

TEST(WatchProcess, WritesTheBannerAndStopsOnAByteOrTheEndOfInput) {
  struct Case {
    std::vector<std::string> args;
    const char* banner;
  };
  const Case cases[] = {
      {{"--watch-meetings"}, "info: meeting detection running (browsers=false, ignored=)\n"},
      {{"--browsers", "--ignore", "zoom,teams,zoom", "--watch-meetings"},
       "info: meeting detection running (browsers=true, ignored=teams,zoom)\n"},
      {{"--probe", "--watch-meetings", "--ignore"},
       "info: meeting detection running (browsers=false, ignored=)\n"},
      {{"--watch-meetings", "--ignore", "zoom, teams", "--exclude-pid", "1,2"},
       "info: meeting detection running (browsers=false, ignored= teams,zoom)\n"},
  };
  bool stopByByte = true;
  for (const Case& c : cases) {
    std::vector<std::string> argv{TOOL_EXECUTABLE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    ChildProcess tool;
    ASSERT_TRUE(startChild(tool, argv));
    EXPECT_EQ(readLine(tool.stderrFd, tool.stderrPending, patience), c.banner);
    if (stopByByte) {
      EXPECT_TRUE(sendStopByte(tool));
    } else {
      ::close(tool.stdinFd);
      tool.stdinFd = -1;
    }
    stopByByte = !stopByByte;
    EXPECT_EQ(waitForExit(tool, patience), 0);
    EXPECT_EQ(readRest(tool.stdoutFd, tool.stdoutPending, patience), "");
    EXPECT_EQ(readRest(tool.stderrFd, tool.stderrPending, patience), "");
  }
}

TEST(WatchProcess, InputClosedFromTheStartEndsTheProcessWithZero) {
  ChildProcess tool;
  ASSERT_TRUE(startChild(tool, {TOOL_EXECUTABLE, "--watch-meetings"}, /*closedStdin=*/true));
  EXPECT_EQ(waitForExit(tool, patience), 0);
  EXPECT_EQ(readRest(tool.stdoutFd, tool.stdoutPending, patience), "");
}

// A world with a call whose family is ignored and a browser call while
// browsers are off: 30 s of polls, far past every start delay, and not one
// line on standard output.
TEST(WatchProcess, PollsWithoutAnyMeetingWriteNothingOnStandardOutput) {
  ChildProcess tool;
  ASSERT_TRUE(startChild(tool, {WATCH_SCENARIO_EXECUTABLE, "--watch-meetings", "--endless-call",
                                "--ignore", "zoom", "--mark-after-30s"}));
  bool marked = false;
  while (!marked) {
    const std::optional<std::string> line = readLine(tool.stderrFd, tool.stderrPending, patience);
    if (!line) break;
    marked = *line == "scenario: 30 s passed\n";
  }
  ASSERT_TRUE(marked) << "the polls never covered 30 s";
  EXPECT_TRUE(isRunning(tool));
  EXPECT_TRUE(sendStopByte(tool));
  EXPECT_EQ(waitForExit(tool, patience), 0);
  EXPECT_EQ(readRest(tool.stdoutFd, tool.stdoutPending, patience), "");
}

const std::string zoomMeeting =
    "\"platform\":\"zoom\",\"platformName\":\"Zoom\",\"meetingId\":\"zoom-1\","
    "\"bundle\":\"us.zoom.xos\",\"pid\":\"812\"";

TEST(WatchProcess, MeetingLinesReachTheParentWholeAndInOrderWhileTheToolRuns) {
  ChildProcess tool;
  ASSERT_TRUE(startChild(tool, {WATCH_SCENARIO_EXECUTABLE, "--watch-meetings"}));
  EXPECT_EQ(readLine(tool.stdoutFd, tool.stdoutPending, patience),
            "{\"event\":\"meeting-start\"," + zoomMeeting + ",\"at\":\"2024-03-05T13:30:16Z\"}\n");
  // Last seen in the poll at 8 s, ended in the poll at 16 s.
  EXPECT_EQ(readLine(tool.stdoutFd, tool.stdoutPending, patience),
            "{\"event\":\"meeting-end\"," + zoomMeeting +
                ",\"reason\":\"gap\",\"at\":\"2024-03-05T13:30:28Z\"}\n");
  EXPECT_TRUE(isRunning(tool)) << "the lines came through the pipe at once, not at exit";

  EXPECT_EQ(readLine(tool.stderrFd, tool.stderrPending, patience),
            "info: meeting detection running (browsers=false, ignored=)\n");
  EXPECT_EQ(readLine(tool.stderrFd, tool.stderrPending, patience),
            "info: browser meeting detected but browser detection is OFF (chrome) "
            "\xe2\x80\x94 enable it in Settings \xe2\x86\x92 Meeting detection\n");

  EXPECT_TRUE(sendStopByte(tool));
  EXPECT_EQ(waitForExit(tool, patience), 0);
  EXPECT_EQ(readRest(tool.stdoutFd, tool.stdoutPending, patience), "");
  EXPECT_EQ(readRest(tool.stderrFd, tool.stderrPending, patience), "");
}

// CORVELA_DIAGNOSTICS=1, and only that value, adds the process listing to
// every poll: the scenario's browser and Zoom processes, in list order.
TEST(WatchProcess, DiagnosticsVariableListsTheProcessesOfEachPoll) {
  const std::string chrome =
      "info: diagnostic: process pid=4242 bundle=com.google.Chrome input=1 output=1\n";
  const std::string zoom = "info: diagnostic: process pid=812 bundle=us.zoom.xos input=1 output=1\n";
  for (const char* value : {"1", "yes", ""}) {
    SCOPED_TRACE(value);
    ::setenv("CORVELA_DIAGNOSTICS", value, 1);
    ChildProcess tool;
    const bool started = startChild(tool, {WATCH_SCENARIO_EXECUTABLE, "--watch-meetings", "--endless-call"});
    ::unsetenv("CORVELA_DIAGNOSTICS");
    ASSERT_TRUE(started);
    // The meeting start comes after three polls.
    ASSERT_TRUE(readLine(tool.stdoutFd, tool.stdoutPending, patience).has_value());
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
      const auto line = readLine(tool.stderrFd, tool.stderrPending, 1s);
      if (!line) break;
      lines.push_back(*line);
    }
    EXPECT_TRUE(sendStopByte(tool));
    EXPECT_EQ(waitForExit(tool, patience), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "info: meeting detection running (browsers=false, ignored=)\n");
    if (std::string(value) == "1") {
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[1], chrome);
      EXPECT_EQ(lines[2], zoom);
      EXPECT_NE(lines[3].find("browser detection is OFF"), std::string::npos);
      EXPECT_EQ(lines[4], chrome);
    } else {
      EXPECT_EQ(lines.size(), 2u) << "banner and the browser line only";
    }
  }
}

TEST(WatchProcess, StoppingDuringAMeetingWritesNoEndLine) {
  ChildProcess tool;
  ASSERT_TRUE(startChild(tool, {WATCH_SCENARIO_EXECUTABLE, "--watch-meetings", "--endless-call"}));
  EXPECT_EQ(readLine(tool.stdoutFd, tool.stdoutPending, patience),
            "{\"event\":\"meeting-start\"," + zoomMeeting + ",\"at\":\"2024-03-05T13:30:16Z\"}\n");
  std::this_thread::sleep_for(100ms);  // many more virtual polls of the same call
  ::close(tool.stdinFd);
  tool.stdinFd = -1;
  EXPECT_EQ(waitForExit(tool, patience), 0);
  EXPECT_EQ(readRest(tool.stdoutFd, tool.stdoutPending, patience), "");
}

TEST(WatchProcess, StopAmidAStreamOfLinesLeavesOnlyWholeLines) {
  // With browsers on, zoom and chrome displace each other every few polls,
  // so lines keep coming when the stop byte arrives.
  ChildProcess tool;
  ASSERT_TRUE(startChild(tool, {WATCH_SCENARIO_EXECUTABLE, "--watch-meetings", "--browsers",
                                "--endless-call"}));
  EXPECT_EQ(readLine(tool.stdoutFd, tool.stdoutPending, patience),
            "{\"event\":\"meeting-start\"," + zoomMeeting + ",\"at\":\"2024-03-05T13:30:16Z\"}\n");
  EXPECT_EQ(readLine(tool.stdoutFd, tool.stdoutPending, patience),
            "{\"event\":\"meeting-end\"," + zoomMeeting +
                ",\"reason\":\"other-meeting-started\",\"at\":\"2024-03-05T13:30:32Z\"}\n");
  EXPECT_EQ(readLine(tool.stdoutFd, tool.stdoutPending, patience),
            "{\"event\":\"meeting-start\",\"platform\":\"chrome\",\"platformName\":\"Chrome\","
            "\"meetingId\":\"chrome-1\",\"bundle\":\"com.google.Chrome\",\"pid\":\"4242\","
            "\"at\":\"2024-03-05T13:30:32Z\"}\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sendStopByte(tool));
  EXPECT_EQ(waitForExit(tool, patience), 0);
  const std::string rest = readRest(tool.stdoutFd, tool.stdoutPending, patience);
  EXPECT_NE(rest, "") << "the calls went on displacing each other";
  std::size_t begin = 0;
  while (begin < rest.size()) {
    const std::size_t newline = rest.find('\n', begin);
    ASSERT_NE(newline, std::string::npos) << "a cut line: " << rest.substr(begin);
    const std::string line = rest.substr(begin, newline - begin);
    EXPECT_TRUE(line.starts_with("{\"event\":\"meeting-") && line.ends_with("Z\"}")) << line;
    begin = newline + 1;
  }
}

TEST(WatchProcess, StopsEvenWhenNobodyDrainsStandardOutput) {
  // The lines keep coming and fill the pipe, so the tool's write blocks.
  ChildProcess tool;
  ASSERT_TRUE(startChild(tool, {WATCH_SCENARIO_EXECUTABLE, "--watch-meetings", "--browsers",
                                "--endless-call"}));
#ifdef F_SETPIPE_SZ
  ::fcntl(tool.stdoutFd, F_SETPIPE_SZ, 4096);  // fills within a second
  const auto fillTime = 3s;
#else
  const auto fillTime = 15s;  // 64 kB at about 8 kB of lines a second
#endif
  pollfd readable{tool.stdoutFd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  std::this_thread::sleep_for(fillTime);
  EXPECT_TRUE(sendStopByte(tool));
  EXPECT_EQ(waitForExit(tool, patience), 0);
}

}  // namespace
}  // namespace corvela

namespace corvela {
namespace {

// The desktop application dies while another process (here: this test) still
// holds the tool's standard input open. The tool must not outlive it.
TEST(WatchProcessOrphaned, ParentExitingWhileStandardInputStaysOpenEndsTheTool) {
  int in[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(err), 0);
  for (int fd : {in[0], in[1], err[0], err[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    if (::fork() == 0) {
      ::dup2(in[0], 0);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(err[1], 2);
      ::execl(TOOL_EXECUTABLE, TOOL_EXECUTABLE, "--watch-meetings", (char*)nullptr);
      ::_exit(127);
    }
    ::usleep(500 * 1000);  // the tool has noted its parent by now
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(err[1]);
  int status = 0;
  ::waitpid(parent, &status, 0);

  // The tool's standard error closes when it exits.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{err[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(err[0], chunk, sizeof chunk);
    if (got <= 0) closed = true;
    else text.append(chunk, std::size_t(got));
  }
  EXPECT_TRUE(closed) << "the orphaned tool kept running; it wrote: " << text;
  EXPECT_EQ(text.rfind("info: meeting detection running (browsers=false, ignored=)\n", 0), 0u)
      << text;
  ::close(in[1]);
  ::close(err[0]);
}

}  // namespace
}  // namespace corvela
