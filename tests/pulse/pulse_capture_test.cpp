// Capture mode of the shipped executable against private sound servers, with
// a parent that reads standard output the way a busy application does:
// pausing, pausing for too long, stopping capture while it pauses, and the
// user picking another output meanwhile; and a recording that stops coming.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <thread>

#include "audio/pulse/pulse_recording.h"
#include "tests/pulse/pulse_test_support.h"

namespace corvela {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr std::size_t kFrameBytes = 8;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A stream's length is compared with the time since its first bytes: the
// first fragment arrives whole and one may be on its way at the stop, so the
// two may differ by a fragment at each end (2048 frames on PipeWire).
double twoFragments() {
  return 2.0 * pulseFragmentFrames(48000, {48000, onPipeWire()}) / kRate;
}

// The tool as a child whose standard output this test reads only when it
// chooses to; standard error is collected all along.
class PausableTool {
 public:
  explicit PausableTool(const std::vector<std::string>& environment) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    // A stop byte for a tool that has already ended must fail, not kill the
    // test by SIGPIPE before it can say what went wrong.
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);  // the tool starts as its parent application starts it
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
      ::execl(TOOL_PATH, TOOL_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    errReader_ = std::thread([this, fd = err[0]] {
      char chunk[1024];
      for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
        std::lock_guard lock(mutex_);
        err_.append(chunk, std::size_t(got));
      }
      ::close(fd);
    });
  }
  ~PausableTool() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (errReader_.joinable()) errReader_.join();
  }

  // Reads standard output until the time is up (or it ends).
  void readFor(double seconds) {
    const auto end = Clock::now() + std::chrono::microseconds(std::int64_t(seconds * 1e6));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return;
      pollfd pfd{stdout_, POLLIN, 0};
      if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
      if (!readOnce()) return;
    }
  }
  // Waits for the first bytes and answers when they came.
  Clock::time_point firstBytes() {
    pollfd pfd{stdout_, POLLIN, 0};
    ::poll(&pfd, 1, 10000);
    const auto at = Clock::now();
    readOnce();
    return at;
  }
  void readToEnd() {
    while (readOnce()) {
    }
  }
  void stop() { (void)!::write(stdin_, "x", 1); }
  pid_t pid() const { return pid_; }
  std::optional<int> waitExit(double seconds) {
    const auto end = Clock::now() + std::chrono::microseconds(std::int64_t(seconds * 1e6));
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        if (errReader_.joinable()) errReader_.join();
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::string standardError() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  bool errorHas(const std::string& part, double seconds) {
    const auto end = Clock::now() + std::chrono::microseconds(std::int64_t(seconds * 1e6));
    while (Clock::now() < end) {
      if (standardError().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return standardError().find(part) != std::string::npos;
  }
  const std::string& output() const { return out_; }

 private:
  bool readOnce() {
    char chunk[65536];
    const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
    if (got <= 0) return false;
    out_.append(chunk, std::size_t(got));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string out_;
  std::mutex mutex_;
  std::string err_;
  std::thread errReader_;
};

// The frames of the left channel from the first to the last loud sample,
// less 10 ms at each end, where the tone starts and stops.
std::pair<std::size_t, std::size_t> toneSpan(const std::vector<float>& samples) {
  const std::size_t frames = samples.size() / 2;
  std::size_t first = frames, last = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (std::fabs(samples[2 * i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last || last - first < 960) return {0, 0};
  return {first + 480, last - 480};
}

// The largest deviation of the left channel from a pure 1000 Hz sine over
// the span: a sine obeys x[n+1] = 2 cos(w) x[n] - x[n-1], so a lost or
// repeated piece of the tone, or silence inside it, breaks the relation.
double largestPhaseBreak(const std::vector<float>& samples, std::size_t first, std::size_t last) {
  const double twoCos = 2 * std::cos(2 * M_PI * 1000 / kRate);
  double worst = 0;
  for (std::size_t i = first + 1; i + 1 < last; ++i) {
    const double predicted = twoCos * samples[2 * i] - samples[2 * (i - 1)];
    worst = std::max(worst, std::fabs(samples[2 * (i + 1)] - predicted));
  }
  return worst;
}

// The longest run of frames that are silent on both channels.
std::size_t longestSilence(const std::vector<float>& samples) {
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    run = samples[i] == 0.0f && samples[i + 1] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(CaptureOnPulse, AReaderPausingThreeSecondsLosesNothing) {
  PrivateServer server;
  PausableTool tool(server.clientEnvironment());
  const auto start = tool.firstBytes();
  const std::string tone = writeToneFile(6.0);
  Child player(pacatPlayingTone(tone), server.clientEnvironment());
  tool.readFor(1.5);
  std::this_thread::sleep_for(3s);  // mid-tone
  tool.readFor(2.0);
  EXPECT_EQ(player.waitExit(10), 0);
  tool.readFor(0.5);
  const double wall = secondsSince(start);
  tool.stop();
  tool.readToEnd();
  EXPECT_EQ(tool.waitExit(5), 0) << tool.standardError();
  std::remove(tone.c_str());

  const std::string err = tool.standardError();
  EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
  EXPECT_EQ(err.find("lost"), std::string::npos) << err;
  ASSERT_EQ(tool.output().size() % kFrameBytes, 0u);
  const double streamSeconds = double(tool.output().size()) / kFrameBytes / kRate;
  EXPECT_NEAR(streamSeconds, wall, wall * 0.01 + twoFragments());

  const std::vector<float> samples = floatsOf(tool.output());
  const auto [first, last] = toneSpan(samples);
  EXPECT_NEAR(double(last - first), 6.0 * kRate, 0.05 * kRate);
  EXPECT_LT(largestPhaseBreak(samples, first, last), 0.01);
}

TEST(CaptureOnPulse, AReaderPausingLongerThanTheBufferGetsSilenceAndALine) {
  PrivateServer server;
  PausableTool tool(server.clientEnvironment());
  const auto start = tool.firstBytes();
  tool.readFor(0.5);
  std::this_thread::sleep_for(13s);  // the buffer holds a little under 11 s
  tool.readFor(1.0);
  const double wall = secondsSince(start);
  tool.stop();
  tool.readToEnd();
  EXPECT_EQ(tool.waitExit(5), 0) << tool.standardError();

  const std::string err = tool.standardError();
  const std::regex line(
      "info: ([0-9]+\\.[0-9]{2}) s of audio dropped \\(standard output not read in time\\); "
      "silence written in its place\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(err, found, line)) << err;
  EXPECT_EQ(std::regex_search(found.suffix().first, err.cend(), line), false) << "one line per loss";
  const double dropped = std::stod(found[1]);
  EXPECT_GT(dropped, 1.0);
  EXPECT_LT(dropped, 3.0);

  const double streamSeconds = double(tool.output().size()) / kFrameBytes / kRate;
  EXPECT_NEAR(streamSeconds, wall, wall * 0.01 + twoFragments());
  // The null sink plays silence too, so the gap shows only as a run at least as long.
  EXPECT_GE(double(longestSilence(floatsOf(tool.output()))) / kRate, dropped - 0.01);
}

TEST(CaptureOnPulse, AStopByteWhileTheReaderPausesEndsCaptureInTime) {
  PrivateServer server;
  PausableTool tool(server.clientEnvironment());
  tool.firstBytes();
  std::this_thread::sleep_for(1s);
  const auto stopped = Clock::now();
  tool.stop();
  const std::optional<int> status = tool.waitExit(5);
  const double took = secondsSince(stopped);
  EXPECT_EQ(status, 1);
  EXPECT_LT(took, 3.0);
  const std::string err = tool.standardError();
  EXPECT_TRUE(std::regex_search(
      err, std::regex("info: stopping\nerror: [0-9]+\\.[0-9]{2} s of audio \\([0-9]+ bytes\\) not "
                      "delivered \\(standard output not read in time\\)\n$")))
      << err;
  EXPECT_EQ(err.find("info: done"), std::string::npos) << err;
}

std::string pactl(const PrivateServer& server, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Child command(argv, server.clientEnvironment(), true);
  command.closeStdin();
  EXPECT_EQ(command.waitExit(10), 0) << command.standardError();
  std::string out = command.standardOutput();
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// A null sink of that name made the server's default; answers its module.
std::string loadDefaultSink(const PrivateServer& server, const std::string& name) {
  const std::string moduleID =
      pactl(server, {"load-module", "module-null-sink", "sink_name=" + name, "rate=48000"});
  pactl(server, {"set-default-sink", name});
  return moduleID;
}

// Plays the test tone for a second while the tool's output is read, and
// answers what the tool wrote meanwhile.
std::vector<float> captureTone(const PrivateServer& server, PausableTool& tool) {
  const std::size_t before = tool.output().size();
  const std::string tone = writeToneFile(1.0);
  {
    Child player(pacatPlayingTone(tone), server.clientEnvironment());
    for (int i = 0; i < 40 && player.running(); ++i) tool.readFor(0.1);
    EXPECT_EQ(player.waitExit(5), 0);
  }
  tool.readFor(0.3);
  std::remove(tone.c_str());
  return floatsOf(tool.output().substr(before));
}

TEST(CaptureOnPulse, CaptureFollowsTheDefaultOutputWhenTheUserPicksAnother) {
  PrivateServer server;
  PausableTool tool(server.clientEnvironment());
  const auto start = tool.firstBytes();
  const std::string moduleID = loadDefaultSink(server, "corvela_second_sink");
  tool.readFor(0.1);
  ASSERT_TRUE(tool.errorHas("info: output device changed uid=corvela_second_sink\n", 3))
      << tool.standardError();

  // Played on the new default: the second sink.
  const std::vector<float> played = captureTone(server, tool);
  const ChannelStats left = analyseChannel(played, 0, kRate);
  EXPECT_NEAR(left.frequency, 1000.0, 5.0);
  EXPECT_NEAR(double(left.frames), kRate, 0.05 * kRate);

  // The recorded sink goes away; the server's default falls back to the first.
  pactl(server, {"unload-module", moduleID});
  tool.readFor(0.1);
  EXPECT_TRUE(tool.errorHas("info: output device changed uid=corvela_null_sink\n", 3))
      << tool.standardError();
  tool.readFor(1.0);
  const double wall = secondsSince(start);
  tool.stop();
  tool.readToEnd();
  EXPECT_EQ(tool.waitExit(5), 0) << tool.standardError();
  EXPECT_EQ(tool.standardError().find("error:"), std::string::npos) << tool.standardError();
  // The moments between two recording streams stay in the stream as silence:
  // across both switches its length still matches the time that passed.
  ASSERT_EQ(tool.output().size() % kFrameBytes, 0u);
  const double streamSeconds = double(tool.output().size()) / kFrameBytes / kRate;
  EXPECT_NEAR(streamSeconds, wall, 0.04 + twoFragments()) << tool.standardError();
}

// A patchbay removes the links into the capture's recording stream: nothing
// arrives, so after 2 s the recording is made again on the default sink's
// monitor (the session manager links the new stream), and the time without
// audio becomes silence with its line, keeping the stream as long as the run.
TEST(CaptureOnPulse, ARecordingWhoseLinksAreRemovedIsMadeAgain) {
  if (!onPipeWire()) GTEST_SKIP() << "links between nodes are PipeWire's";
  PrivateServer server;
  PausableTool tool(server.clientEnvironment());
  const auto start = tool.firstBytes();
  tool.readFor(1.0);
  for (const char* channel : {"FL", "FR"}) {
    Child unlink({"pw-link", "-d", std::string("corvela_null_sink:monitor_") + channel,
                  std::string("Corvela:input_") + channel},
                 server.clientEnvironment());
    EXPECT_EQ(unlink.waitExit(10), 0) << unlink.standardError();
  }
  // The line comes when the writer reaches the silence: read meanwhile.
  const std::string lost = " s of audio lost by the audio system; silence written in its place\n";
  for (int i = 0; i < 50 && !tool.errorHas(lost, 0); ++i) tool.readFor(0.2);
  EXPECT_TRUE(tool.errorHas(lost, 0)) << tool.standardError();
  tool.readFor(1.0);
  const double wall = secondsSince(start);
  tool.stop();
  tool.readToEnd();
  EXPECT_EQ(tool.waitExit(5), 0) << tool.standardError();
  const std::string err = tool.standardError();
  EXPECT_EQ(err.find("error:"), std::string::npos) << err;
  ASSERT_EQ(tool.output().size() % kFrameBytes, 0u);
  const double streamSeconds = double(tool.output().size()) / kFrameBytes / kRate;
  EXPECT_NEAR(streamSeconds, wall, 0.4) << err;
}

// A module reload or a fast re-plug: the recorded sink goes away and a sink
// of the same name is the default again before the tool looks. The tool is
// held stopped meanwhile, so that no check can fall in between and see
// another default. Capture goes on from the new sink as after any switch.
TEST(CaptureOnPulse, ASinkThatComesBackUnderTheSameNameIsFollowed) {
  PrivateServer server;
  PausableTool tool(server.clientEnvironment());
  tool.firstBytes();
  const std::string first = loadDefaultSink(server, "corvela_second_sink");
  tool.readFor(0.1);
  ASSERT_TRUE(tool.errorHas("info: output device changed uid=corvela_second_sink\n", 3))
      << tool.standardError();
  const std::size_t linesBefore = tool.standardError().size();

  ASSERT_EQ(::kill(tool.pid(), SIGSTOP), 0);
  pactl(server, {"unload-module", first});
  loadDefaultSink(server, "corvela_second_sink");
  ASSERT_EQ(::kill(tool.pid(), SIGCONT), 0);
  tool.readFor(0.1);
  // The recording is made again on the new sink: a switch says so, a
  // rebuild tells the time it missed.
  const auto recorded = [&] {
    const std::string err = tool.standardError();
    return err.find("info: output device changed uid=corvela_second_sink\n", linesBefore) !=
               std::string::npos ||
           err.find(" s of audio lost by the audio system", linesBefore) != std::string::npos;
  };
  for (int i = 0; i < 50 && !recorded() && tool.standardError().find("error:") == std::string::npos;
       ++i) {
    tool.readFor(0.1);
  }
  ASSERT_TRUE(recorded()) << tool.standardError();

  const ChannelStats left = analyseChannel(captureTone(server, tool), 0, kRate);
  EXPECT_NEAR(left.frequency, 1000.0, 5.0);
  EXPECT_NEAR(double(left.frames), kRate, 0.05 * kRate);
  tool.stop();
  tool.readToEnd();
  EXPECT_EQ(tool.waitExit(5), 0) << tool.standardError();
  EXPECT_EQ(tool.standardError().find("error:"), std::string::npos) << tool.standardError();
}

// The quantum PipeWire's graph runs at, in frames at 48 kHz: the most common
// cycle length pw-profiler sees over about a second (its fourth column, the
// cycle in microseconds). 0 when it saw no cycle.
int graphQuantum(const PrivateServer& server) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("corvela-profile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);  // pw-profiler leaves its plot scripts here
  {
    Child profiler({"sh", "-c", "cd '" + dir.string() + "' && exec pw-profiler -o profile.log"},
                   server.clientEnvironment(), true);
    std::this_thread::sleep_for(1500ms);  // a sample of cycles, not a wait for an event
    profiler.kill();                      // it writes its log as it ends
  }
  std::map<int, int> seen;
  std::ifstream log(dir / "profile.log");
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 4 && fields >> field; ++i) {
    }
    if (fields) ++seen[int(std::lround(std::stod(field) * 48000 / 1e6))];
  }
  std::filesystem::remove_all(dir);
  int quantum = 0;
  for (const auto& [frames, count] : seen) {
    if (quantum == 0 || count > seen[quantum]) quantum = frames;
  }
  return quantum;
}

// Capture costs every other application nothing on PipeWire: the graph runs
// at the quantum the players ask for, whether they ask for less than its
// default, the default, or more, with the tool capturing or not.
TEST(CaptureOnPipeWire, CaptureLeavesTheGraphsQuantumAsThePlayersSetIt) {
  if (!onPipeWire()) GTEST_SKIP() << "the quantum is PipeWire's";
  PrivateServer server;
  const std::string wav = writeSilentWav(60);
  const struct {
    const char* name;
    std::vector<std::string> player;
  } cases[] = {
      {"a player asking for 5 ms (256 frames)", {"pw-play", "--latency=5ms", wav}},
      {"a player asking for 22 ms (the default quantum)", {"pw-play", "--latency=22ms", wav}},
      {"a player asking for seconds", pacatPlaying({})},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    Child player(entry.player, server.clientEnvironment());
    std::this_thread::sleep_for(500ms);  // linked and running
    const int without = graphQuantum(server);
    ASSERT_NE(without, 0) << "no graph cycles seen";
    PausableTool tool(server.clientEnvironment());
    tool.firstBytes();
    tool.readFor(0.3);
    const int with = graphQuantum(server);
    tool.readFor(0.1);
    EXPECT_EQ(with, without);
    tool.stop();
    tool.readToEnd();
    EXPECT_EQ(tool.waitExit(5), 0) << tool.standardError();
  }
  std::remove(wav.c_str());
}

}  // namespace
}  // namespace corvela
