// Capture mode on the simulated system while time passes: input that the
// system reports lost keeps its place as silence, and a change of the default
// output device is followed where the system can follow it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
#include "std_streams.h"

namespace corvela {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const PreflightLibrary kGranted{PREFLIGHT_GRANTED_LIBRARY, "TCCAccessPreflight"};

// Standard input that only the test's stop byte ends.
struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~StopPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void stop() { (void)!::write(fds[1], "x", 1); }
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t countOf(const Lines& lines, const std::string& line) {
  return std::size_t(std::count(lines.begin(), lines.end(), line));
}

struct CaptureRunResult {
  int status = -1;
  std::string out;
  Lines err;
};

// Runs capture on the audio system while `during` acts on it from another
// thread once the device runs; `during` ends the run with the stop byte.
CaptureRunResult runWhile(SimulatedAudioSystem& audio, const std::function<void(StopPipe&)>& during) {
  StopPipe input;
  CaptureRunResult run;
  std::thread actor([&] {
    if (waitFor([&] { return audio.isRunning(); }, 5000ms)) during(input);
    input.stop();
  });
  testing::RedirectedStdStreams streams(input.fds[0]);
  run.status = runCaptureMode(audio, false, kGranted);
  streams.finish();
  actor.join();
  run.out = streams.out;
  run.err = testing::linesOf(streams.err);
  return run;
}

SimulatedBlock framesOf(float value, std::size_t frames) {
  return {SimulatedBuffer::ofFloats(std::vector<float>(2 * frames, value), 2)};
}

TEST(CaptureTimeline, InputTheSystemLostBecomesSilenceOfItsLengthAndALine) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  const CaptureRunResult run = runWhile(audio, [&](StopPipe&) {
    // 480 frames a block at 48 kHz; 4800 frames (0.10 s) go missing before the third.
    audio.queueTimedBlock(framesOf(0.5f, 480), 0);
    audio.queueTimedBlock(framesOf(0.25f, 480), 480);
    audio.queueTimedBlock(framesOf(-0.5f, 480), 960 + 4800);
    audio.waitUntilDelivered();
  });
  EXPECT_EQ(run.status, 0);
  std::vector<float> expected(2 * 480, 0.5f);
  expected.insert(expected.end(), 2 * 480, 0.25f);
  expected.insert(expected.end(), 2 * 4800, 0.0f);
  expected.insert(expected.end(), 2 * 480, -0.5f);
  ASSERT_EQ(run.out.size(), expected.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(run.out.data(), expected.data(), run.out.size()), 0);
  EXPECT_EQ(countOf(run.err, "info: 0.10 s of audio lost by the audio system; silence written in "
                             "its place\n"),
            1u);
  EXPECT_EQ(run.err.back(), "info: done\n");
}

TEST(CaptureTimeline, ANewDefaultOutputIsFollowedAndAnnounced) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  const CaptureRunResult run = runWhile(audio, [&](StopPipe&) {
    audio.queueBlocks({framesOf(0.5f, 4)});
    audio.waitUntilDelivered();
    audio.setDefaultOutputDevice(0x51, "headphones");
    waitFor([&] { return countOf(audio.callLog(), "AudioObjectSetPropertyData") == 1; }, 3000ms);
    audio.queueBlocks({framesOf(0.25f, 4)});
    audio.waitUntilDelivered();
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(audio.mainSubDeviceChanges(), (Lines{"headphones"}));
  EXPECT_EQ(countOf(run.err, "info: output device changed uid=headphones\n"), 1u);
  EXPECT_EQ(run.out.size(), 2 * 4 * 8u);  // both blocks, before and after
  EXPECT_EQ(run.err.back(), "info: done\n");
}

}  // namespace
}  // namespace corvela
