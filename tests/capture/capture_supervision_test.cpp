// How a running capture is kept going on the simulated system acting out
// what Macs were measured to do: an aggregate whose callbacks begin with the
// first audio and then go on through silence, one that never delivers after
// a profile switch, and a default output that is briefly missing or not
// alive. The host clock is injected and moved on check by check, so the
// waits are exact; the limits themselves are pinned row by row.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/supervision/capture_health.h"
#include "capture/supervision/capture_limits.h"
#include "capture/capture_mode.h"
#include "capture/supervision/silence_watch.h"
#include "capture_scenarios.h"
#include "capture_test_support.h"
#include "std_streams.h"

namespace corvela {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::Lines;
using testing::StopPipe;
using testing::waitFor;

const PreflightLibrary kGranted{PREFLIGHT_GRANTED_LIBRARY, "TCCAccessPreflight"};
constexpr std::uint64_t kSecond = 1000000000;
constexpr std::uint64_t kT0 = 1000 * kSecond;
const SimulatedProcess kPlayer{0x70, 4242, std::string("com.example.player"), 0, 1};
const SimulatedProcess kQuietPlayer{0x70, 4242, std::string("com.example.player"), 0, 0};
const std::string kStopped = "error: audio device stopped working\n";

struct SupervisedRun {
  int status = -1;
  std::string out;
  Lines err;
  std::uint64_t endHost = 0;
};

std::size_t startsIn(const SimulatedAudioSystem& audio) {
  const Lines log = audio.callLog();
  return std::size_t(std::count(log.begin(), log.end(), "AudioDeviceStart"));
}

// Every check reads the restart count: waits for the next check (which may
// have read the host clock just before it moved: steps allow for one).
bool waitForCheck(const SimulatedAudioSystem& audio) {
  const std::size_t seen = audio.readCount(kAudioHardwarePropertyServiceRestarted);
  return waitFor([&] { return audio.readCount(kAudioHardwarePropertyServiceRestarted) > seen; },
                 20s);
}

// Runs capture from host time kT0. `step(now)` runs once the device runs
// and then after every check, and may change the world; it answers how far
// the host clock moves before the next check, or nothing to send the stop
// byte. The run also ends when capture ends by itself.
SupervisedRun superviseWhile(SimulatedAudioSystem& audio,
                             const std::function<std::optional<std::uint64_t>(std::uint64_t)>& step) {
  StopPipe input;
  SupervisedRun run;
  std::uint64_t now = kT0;
  audio.setHostTime(now);
  std::atomic<bool> ended{false};
  std::thread actor([&] {
    if (!waitFor([&] { return audio.isRunning() || ended.load(); }, 20s)) return input.stop();
    // The first check comes after capture began at kT0.
    if (!ended.load() && !waitForCheck(audio)) return input.stop();
    for (int checks = 0; checks < 400 && !ended.load(); ++checks) {
      const std::optional<std::uint64_t> advance = step(now);
      if (!advance) break;
      now += *advance;
      audio.setHostTime(now);
      if (!waitForCheck(audio)) break;
    }
    run.endHost = now;
    if (!ended.load()) input.stop();
  });
  testing::RedirectedStdStreams streams(input.fds[0]);
  run.status = runCaptureMode(audio, false, kGranted);
  ended.store(true);
  streams.finish();
  actor.join();
  run.out = streams.out;
  run.err = testing::linesOf(streams.err);
  return run;
}

// The limits that decide a running capture, each at its edge, so that a
// swap of two of them fails.
TEST(SupervisionLimits, EachLimitDecidesAtItsOwnEdge) {
  EXPECT_FALSE(callbacksStalled(1.99));
  EXPECT_TRUE(callbacksStalled(2.01));
  // The first callback: 5 s, then 10, 15 and 20 s after each rebuild.
  for (int rebuilds = 0; rebuilds <= kFirstCallbackRebuilds; ++rebuilds) {
    SCOPED_TRACE(rebuilds);
    const double limit = 5.0 * (rebuilds + 1);
    EXPECT_FALSE(firstCallbackOverdue(limit - 0.01, rebuilds));
    EXPECT_TRUE(firstCallbackOverdue(limit + 0.01, rebuilds));
  }
  EXPECT_EQ(kFirstCallbackRebuilds, 3);
  EXPECT_FALSE(graceOver(2.99));
  EXPECT_TRUE(graceOver(3.0));
  SilenceWatch silence;
  (void)checkSilence(silence, 0.0, true, false);
  EXPECT_EQ(checkSilence(silence, 29.99, true, false), SilenceNews::none);
  EXPECT_EQ(checkSilence(silence, 30.01, true, false), SilenceNews::onlySilence);
}

// An aggregate that a profile switch left without buffers while another
// process plays: after every build the first callback is awaited 5, 10, 15
// and 20 s of others playing, with a rebuild after each of the first three
// waits, and capture then ends with its line. When the device settles
// before that, capture goes on, and the time without audio is silence.
TEST(CaptureSupervision, NoFirstCallbackRebuildsWithGrowingWaitsThenEnds) {
  for (const bool settles : {false, true}) {
    SCOPED_TRACE(settles ? "the device settles after two rebuilds" : "it never delivers");
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "airpods");
    audio.setProcesses({kPlayer});
    audio.setNewAggregatesDeliverNothing(true);
    std::uint64_t settledAt = 0;
    const SupervisedRun run = superviseWhile(audio, [&](std::uint64_t now) -> std::optional<std::uint64_t> {
      if (settles && settledAt == 0 && startsIn(audio) == 2) {
        audio.setNewAggregatesDeliverNothing(false);  // the third build will deliver
      }
      if (settles && settledAt == 0 && startsIn(audio) == 3) {
        EXPECT_TRUE(waitFor([&] { return audio.isRunning(); }));
        settledAt = now;
        audio.queueTimedBlock({SimulatedBuffer::ofFloats(std::vector<float>(960, 0.5f), 2)}, 0, now);
        audio.waitUntilDelivered();
      }
      if (settledAt != 0) return std::nullopt;
      return 2 * kSecond;
    });
    if (!settles) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err.back(), kStopped);
      const std::vector<std::uint64_t> startHosts = audio.startHostTimes();
      ASSERT_EQ(startHosts.size(), 4u);
      // Each wait at least its limit. The checks move the clock by 2 s, so
      // the check that finds the wait over comes up to one step after the
      // limit; on a slow machine the clock may also move once between a
      // start and the moment capture counts from, and once between that
      // check and the start it decides.
      for (std::size_t i = 1; i < 4; ++i) {
        const std::uint64_t waited = startHosts[i] - startHosts[i - 1];
        EXPECT_GE(waited, std::uint64_t(firstCallbackLimitSeconds(int(i) - 1) * kSecond));
        EXPECT_LE(waited, std::uint64_t((firstCallbackLimitSeconds(int(i) - 1) + 6) * kSecond));
      }
      EXPECT_GE(run.endHost - startHosts[3], std::uint64_t(20 * kSecond));
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(startsIn(audio), 3u);
      EXPECT_EQ(countOf(run.err, kStopped), 0u);
      // Silence from the start of capture to the block, then the block.
      const std::size_t silenceFrames = (settledAt - kT0) * 48000 / kSecond;
      ASSERT_EQ(run.out.size(), (silenceFrames + 480) * 8);
      std::vector<float> tail(960);
      std::memcpy(tail.data(), run.out.data() + silenceFrames * 8, 960 * sizeof(float));
      EXPECT_EQ(tail, std::vector<float>(960, 0.5f));
    }
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  }
}

// An aggregate whose callbacks begin only when some process plays: the start
// returns at once and capture runs; quiet time never counts against the
// first callback; once audio plays, callbacks go on through the silence
// that follows, and the stream is as long as the time capture ran.
TEST(CaptureSupervision, AnAggregateThatStartsWithTheFirstAudio) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.setProcesses({kQuietPlayer});
  audio.setCallbacksBeginWithOutput(true);
  audio.setCallbacksThroughSilence(480);
  int step = 0;
  const SupervisedRun run = superviseWhile(audio, [&](std::uint64_t) -> std::optional<std::uint64_t> {
    ++step;
    if (step == 8) audio.setProcesses({kPlayer});        // after 14 s of quiet
    if (step == 11) audio.setProcesses({kQuietPlayer});  // 6 s of play, then quiet again
    if (step == 16) return std::nullopt;
    if (step > 9) {  // once the clock moved after the first audio
      EXPECT_TRUE(waitFor([&] { return audio.deliveredBlockCount() > 0; }));
    }
    return 2 * kSecond;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(startsIn(audio), 1u);  // no rebuild: not for quiet, not for silence
  EXPECT_EQ(countOf(run.err, kStopped), 0u);
  const std::size_t expectedFrames = (run.endHost - kT0) * 48000 / kSecond;
  const std::size_t frames = run.out.size() / 8;
  EXPECT_LE(frames, expectedFrames + 480);
  EXPECT_GE(frames + 480, expectedFrames);
  EXPECT_EQ(run.err.back(), "info: done\n");
}

// A default output that is missing, or that reads 'livn' 0 while it
// initialises, for a moment: capture does not end. When the recorded
// device is gone too, the new one is recorded as soon as it works; when
// none comes within the grace time, capture ends.
TEST(CaptureSupervision, AMomentWithoutAUsableOutputIsBridged) {
  const struct {
    const char* label;
    bool heldDeviceGoes;
    double absentSeconds;
    double notAliveSeconds;
    bool ends;
  } cases[] = {
      {"missing 1 s, recorded device lives", false, 1.0, 0.0, false},
      {"missing 6 s, recorded device lives", false, 6.0, 0.0, false},
      {"device gone, new one missing 1 s", true, 1.0, 0.0, false},
      {"device gone, new one not alive 1 s", true, 0.0, 1.0, false},
      {"device gone, new one missing 1 s then not alive 1 s", true, 1.0, 1.0, false},
      {"device gone, none for 5 s", true, 5.0, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "usb-headset");
    audio.failCall(SimulatedCall::setPropertyData, kAudioHardwareUnsupportedOperationError);
    audio.setCallbacksThroughSilence(480);
    int step = 0;
    std::uint64_t switchedAt = 0;
    const SupervisedRun run = superviseWhile(audio, [&](std::uint64_t now) -> std::optional<std::uint64_t> {
      ++step;
      if (step == 1) {
        audio.queueTimedBlock({SimulatedBuffer::ofFloats(std::vector<float>(960, 0.5f), 2)}, 0, now);
        audio.waitUntilDelivered();
      }
      if (step == 2) {
        switchedAt = now;
        audio.beginOutputTransition(0x51, "speakers", c.absentSeconds, c.notAliveSeconds);
        if (c.heldDeviceGoes) audio.removeDevice(0x50);
      }
      if (step == 2 + int(c.absentSeconds + c.notAliveSeconds) + 4) return std::nullopt;
      return kSecond;
    });
    if (c.ends) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err.back(), kStopped);
      EXPECT_GE(run.endHost - switchedAt, std::uint64_t(kMissingOutputGraceSeconds * kSecond));
    } else {
      EXPECT_EQ(run.status, 0) << testing::joined(run.err);
      EXPECT_EQ(run.err.back(), "info: done\n");
      EXPECT_EQ(startsIn(audio), c.heldDeviceGoes ? 2u : 1u);
      EXPECT_EQ(countOf(run.err, "info: output device changed uid=speakers\n"),
                c.heldDeviceGoes ? 1u : 0u);
    }
  }
}

// The silent-tap line counts neither the tool nor the application that
// started it with its helpers as other applications.
TEST(SilenceWatch, TheParentsOwnProcessesAreNotOtherApplications) {
  // 500 started the tool (600) and a helper (510), which started 520.
  const auto parentOf = [](std::int32_t pid) -> std::int32_t {
    switch (pid) {
      case 600: return 500;
      case 510: return 500;
      case 520: return 510;
      case 500: return 1;
      case 700: return 1;
      default: return 0;
    }
  };
  const OwnProcesses own{600, 500, parentOf};
  const struct {
    std::int32_t pid;
    std::optional<std::string> bundle;
    bool ours;
  } rows[] = {
      {600, std::nullopt, true},                         // the tool
      {500, std::string("tech.corvela.desktop"), true},  // the parent
      {520, std::nullopt, true},                         // a helper's child
      {700, std::string("tech.corvela.renderer"), true}, // started elsewhere, our bundle
      {700, std::string("com.example.browser"), false},
      {700, std::string("tech.corvelax.other"), false},
      {999, std::nullopt, false},                        // parent unknown
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pid);
    EXPECT_EQ(isOwnProcess(own, row.pid, row.bundle), row.ours);
  }
  // Through the process list: only our own processes play, then a browser.
  SimulatedAudioSystem audio;
  audio.setProcesses({{10, 600, std::nullopt, 0, 1}, {11, 520, std::nullopt, 0, 1},
                      {12, 700, std::string("tech.corvela.renderer"), 0, 1}});
  EXPECT_EQ(otherApplicationsPlayOutput(audio, own), false);
  audio.setProcesses({{10, 600, std::nullopt, 0, 1}, {13, 700, std::string("com.example.browser"), 0, 1}});
  EXPECT_EQ(otherApplicationsPlayOutput(audio, own), true);
  // Where no permission exists the line is never told.
  EXPECT_FALSE(silenceLineApplies(false));
  EXPECT_TRUE(silenceLineApplies(true));
}

// A child process on the simulated system, its standard output left unread
// until the stop: what stdin, stdout and stderr carried, and how it ended.
struct ChildRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

ChildRun runScenarioChild(const char* scenario, const std::string& stopAfterErr) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execl(CAPTURE_SCENARIO_PATH, CAPTURE_SCENARIO_PATH, scenario, (char*)nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ChildRun run;
  bool stopSent = false, outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    if (!stopSent && run.err.find(stopAfterErr) != std::string::npos) {
      stopSent = true;
      (void)!::write(in[1], "q", 1);
    }
    // Standard output stays unread until the stop was sent.
    pollfd fds[2] = {{outOpen && stopSent ? out[0] : -1, POLLIN, 0},
                     {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) continue;
    char chunk[4096];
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
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A rebuild stuck in a start that nothing ends: at the stop the tool leaves
// it behind, but only after handing over what the stream held (more than a
// pipe holds), and with its usual last lines.
TEST(CaptureAbandon, AStuckRebuildIsLeftBehindAfterTheStreamIsHandedOver) {
  const std::string expected = testing::captureScenario("stuck-rebuild").expectedStdout;
  const ChildRun run = runScenarioChild("stuck-rebuild", "scenario: rebuild stuck in its start\n");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out.size(), expected.size());
  EXPECT_TRUE(run.out == expected) << "stdout differs from the delivered audio";
  const Lines lines = testing::linesOf(run.err);
  ASSERT_GE(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[lines.size() - 2], "info: stopping\n");
  EXPECT_EQ(lines.back(), "info: done\n");
}

// A stop while the aggregate device is being created, which takes longer
// than the tool's usual patience: the tool waits for the creation and
// destroys what it made, rather than leave an aggregate without owner.
TEST(CaptureAbandon, AStopDuringASlowCreationWaitsAndReleasesTheAggregate) {
  const ChildRun run = runScenarioChild("slow-create", "info: tap created");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  const Lines lines = testing::linesOf(run.err);
  ASSERT_GE(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[lines.size() - 3], "info: stopping\n");
  EXPECT_EQ(lines[lines.size() - 2], "info: done\n");
  EXPECT_EQ(lines.back(), "scenario: aggregate devices left=0\n");
}

}  // namespace
}  // namespace corvela
