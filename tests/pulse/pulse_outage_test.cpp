// Capture of the shipped executable while its private sound server stops
// answering: frozen (stopped and continued by the pid this test started), or
// killed and started again. Capture goes on through each outage, the time
// without a server is silence with its line, and the tone plays on either
// side of it. (A server that stays away past the limit: pulse_tool_test.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "capture/supervision/server_outage.h"
#include "tests/pulse/pulse_test_support.h"

namespace corvela {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr std::size_t kFrameBytes = 8;
const std::string kLostLine = " s of audio lost by the audio system; silence written in its place\n";

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The audio server frozen (PipeWire's graph daemon on PipeWire), its
// PulseAudio protocol server frozen, or the whole server killed and started.
enum class Outage { freeze, freezePulseServer, restart };

struct OutageRow {
  const char* name;
  Outage kind;
  double seconds;
  bool pipeWireOnly;
};

// The longest run of silent frames: where the outage lies in the stream.
struct SilentRun {
  std::size_t first = 0;
  std::size_t frames = 0;
};
SilentRun longestSilence(const std::vector<float>& samples) {
  SilentRun best, current;
  const std::size_t frames = samples.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    if (std::fabs(samples[2 * i]) < 0.01f && std::fabs(samples[2 * i + 1]) < 0.01f) {
      if (current.frames++ == 0) current.first = i;
      if (current.frames > best.frames) best = current;
    } else {
      current.frames = 0;
    }
  }
  // A tone's zero crossings are no silence.
  return best.frames >= std::size_t(0.01 * kRate) ? best : SilentRun{};
}

std::vector<float> framesBetween(const std::vector<float>& samples, std::size_t first,
                                 std::size_t end) {
  return std::vector<float>(samples.begin() + std::ptrdiff_t(2 * first),
                            samples.begin() + std::ptrdiff_t(2 * end));
}

class CaptureOutage : public ::testing::TestWithParam<OutageRow> {};

TEST_P(CaptureOutage, GoesOnThroughTheOutageWithSilenceInItsPlace) {
  const OutageRow row = GetParam();
  if (row.pipeWireOnly && !onPipeWire()) GTEST_SKIP() << "pipewire-pulse is PipeWire's";
  PrivateServer server;
  const std::string tone = writeToneFile(40.0);
  auto player = std::make_unique<Child>(pacatPlayingTone(tone), server.clientEnvironment());
  Child tool({TOOL_PATH}, server.clientEnvironment(), true);
  const auto audioFor = [&](double seconds, std::size_t after) {
    return tool.waitForOutput(
        [&](const std::string& out, const std::string&) {
          return out.size() >= after + std::size_t(seconds * kRate) * kFrameBytes;
        },
        20);
  };
  ASSERT_TRUE(tool.waitForOutput([](const std::string& out, const std::string&) {
    return !out.empty();
  }, 15)) << tool.standardError();
  const auto firstBytes = Clock::now();
  ASSERT_TRUE(audioFor(1.5, 0)) << tool.standardError();

  const std::size_t framesAtOutage = tool.standardOutput().size() / kFrameBytes;
  if (row.kind != Outage::restart) {
    const pid_t serverPid =
        row.kind == Outage::freeze ? server.audioServerPid() : server.pulseServerPid();
    ASSERT_GT(serverPid, 0);
    ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(row.seconds));
    ASSERT_EQ(::kill(serverPid, SIGCONT), 0);
  } else {
    server.stop();  // the player goes with it
    player.reset();
    std::this_thread::sleep_for(std::chrono::duration<double>(row.seconds));
    server.start();
    player = std::make_unique<Child>(pacatPlayingTone(tone), server.clientEnvironment());
  }
  // After a restart audio flows again once the line of the silence is out.
  // A server that was only stopped may go on with the recording it had,
  // rendering what it missed: then nothing is lost, and no line comes.
  if (row.kind == Outage::restart) {
    ASSERT_TRUE(tool.waitForOutput([](const std::string&, const std::string& err) {
      return err.find(kLostLine) != std::string::npos || err.find("error:") != std::string::npos;
    }, 30)) << tool.standardError();
  }
  // Then the outage's time is in the stream, and a while of tone after it
  // and after the longest silence.
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<float> sofar = floatsOf(tool.standardOutput());
        const SilentRun gap = longestSilence(sofar);
        const std::size_t past = std::max(gap.first + gap.frames,
                                          framesAtOutage + std::size_t(row.seconds * kRate));
        return sofar.size() / 2 >= past + std::size_t(1.5 * kRate);
      },
      30))
      << tool.standardError();
  tool.writeStdin("q");
  const double wall = secondsSince(firstBytes);
  EXPECT_EQ(tool.waitExit(10), 0) << tool.standardError();
  player.reset();
  std::remove(tone.c_str());

  const std::string err = tool.standardError();
  EXPECT_EQ(countOf(err, "error:"), 0u) << err;
  EXPECT_LE(countOf(err, kServerOutageLine), 1u) << err;
  if (row.kind == Outage::restart) {
    EXPECT_EQ(countOf(err, kServerOutageLine), 1u) << err;
  }
  // The outage's line, and at most one more for the moment the recording
  // was made again.
  EXPECT_LE(countOf(err, kLostLine), 2u) << err;
  if (row.kind == Outage::restart) {
    EXPECT_EQ(countOf(err, kLostLine), 1u) << err;
  }
  EXPECT_TRUE(err.find("info: stopping\ninfo: done\n") != std::string::npos) << err;

  const std::string out = tool.standardOutput();
  ASSERT_EQ(out.size() % kFrameBytes, 0u);
  const std::vector<float> samples = floatsOf(out);
  const double streamSeconds = double(samples.size() / 2) / kRate;
  const SilentRun gap = longestSilence(samples);
  std::printf("[ outage ] %s on %s: silence %.2f s in place of a %.1f s outage, stream %.2f s "
              "against %.2f s since its first bytes\n",
              row.name, onPipeWire() ? "PipeWire" : "PulseAudio", double(gap.frames) / kRate,
              row.seconds, streamSeconds, wall);
  // The stream keeps the time: the outage is in it as silence.
  EXPECT_NEAR(streamSeconds, wall, 0.5) << err;
  // The tone before and after the silence (a server that rendered what it
  // missed may leave none).
  const std::size_t frames = samples.size() / 2;
  const std::size_t gapEnd = gap.frames != 0 ? gap.first + gap.frames : frames / 2;
  const std::size_t gapStart = gap.frames != 0 ? gap.first : frames / 2;
  const ChannelStats before = analyseChannel(framesBetween(samples, 0, gapStart), 0, kRate);
  const ChannelStats after = analyseChannel(framesBetween(samples, gapEnd, frames), 0, kRate);
  // 2 %: a loaded machine's PipeWire graph may drop a period of the tone.
  EXPECT_NEAR(before.frequency, 1000.0, 20.0);
  EXPECT_NEAR(after.frequency, 1000.0, 20.0);
  EXPECT_GT(before.frames, std::size_t(kRate));
  EXPECT_GT(after.frames, std::size_t(kRate));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CaptureOutage,
    ::testing::Values(OutageRow{"Frozen3s", Outage::freeze, 3.0, false},
                      OutageRow{"Frozen8s", Outage::freeze, 8.0, false},
                      OutageRow{"PipeWirePulseFrozen5s", Outage::freezePulseServer, 5.0, true},
                      OutageRow{"RestartedAfter0_3s", Outage::restart, 0.3, false},
                      OutageRow{"RestartedAfter3s", Outage::restart, 3.0, false}),
    [](const ::testing::TestParamInfo<OutageRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvela
