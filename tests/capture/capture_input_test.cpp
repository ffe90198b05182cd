// Capture on the simulated system when what the tap delivers is not what a
// plain speaker gives: a headset whose microphone shares the input list, a
// tap whose format changes mid-run, and a tap that delivers only silence.
// The tests wait for the tool's periodic checks by counting the property
// reads they make, never for a fixed time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
#include "capture_test_support.h"
#include "platform/platform.h"
#include "std_streams.h"

namespace corvela {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::Lines;
using testing::StopPipe;
using testing::waitFor;

const PreflightLibrary kGranted{PREFLIGHT_GRANTED_LIBRARY, "TCCAccessPreflight"};

// Waits until the tool has read the selector `times` more times: two reads
// of a selector that every check reads mean that one whole check ran after
// the call.
bool waitForReads(SimulatedAudioSystem& audio, AudioObjectPropertySelector selector,
                  std::size_t times = 2) {
  const std::size_t target = audio.readCount(selector) + times;
  return waitFor([&] { return audio.readCount(selector) >= target; });
}

struct CaptureRunResult {
  int status = -1;
  std::string out;
  Lines err;
};

// Runs capture while `during` acts on the running device from another
// thread; the stop byte follows unless the run ended by itself.
CaptureRunResult runWhile(SimulatedAudioSystem& audio, const std::function<void()>& during) {
  StopPipe input;
  CaptureRunResult run;
  std::thread actor([&] {
    if (waitFor([&] { return audio.isRunning(); })) during();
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

std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = format.mBytesPerFrame = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

TEST(CaptureInput, AHeadsetsMicrophoneNeverReachesTheStreamWhereverItsBuffersLie) {
  for (const auto order : {SimulatedAudioSystem::InputOrder::microphoneFirst,
                           SimulatedAudioSystem::InputOrder::microphoneLast}) {
    SCOPED_TRACE(order == SimulatedAudioSystem::InputOrder::microphoneFirst ? "first" : "last");
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "usb-headset");
    audio.setDeviceInputs("usb-headset", {1}, order);
    std::vector<float> tap;
    for (int i = 0; i < 2 * 480; ++i) tap.push_back(float(i % 97) / 97.0f - 0.5f);
    const CaptureRunResult run = runWhile(audio, [&] {
      audio.queueBlocks({{SimulatedBuffer::ofFloats(tap, 2)}, {SimulatedBuffer::ofFloats(tap, 2)}});
      audio.waitUntilDelivered();
    });
    EXPECT_EQ(run.status, 0) << testing::joined(run.err);
    std::vector<float> expected = tap;
    expected.insert(expected.end(), tap.begin(), tap.end());
    EXPECT_EQ(floatsOf(run.out), expected);
  }
}

TEST(CaptureInput, ARateChangeIsConvertedToTheAnnouncedRateAndSaidOnce) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "headset");
  // 48 kHz at start; then the headset's hands-free profile: 16 kHz, a
  // rising ramp on the left and a falling one on the right.
  std::vector<float> before(2 * 480, 0.5f);
  std::vector<float> after;
  for (int i = 0; i < 320; ++i) {
    after.push_back(float(i) / 1024.0f);
    after.push_back(-float(i) / 1024.0f);
  }
  const CaptureRunResult run = runWhile(audio, [&] {
    audio.queueBlocks({{SimulatedBuffer::ofFloats(before, 2)}});
    audio.waitUntilDelivered();
    audio.setTapFormat(floatFormat(16000, 2));
    ASSERT_TRUE(waitForReads(audio, kAudioTapPropertyFormat));
    audio.queueBlocks({{SimulatedBuffer::ofFloats({after.begin(), after.begin() + 320}, 2)},
                       {SimulatedBuffer::ofFloats({after.begin() + 320, after.end()}, 2)}});
    audio.waitUntilDelivered();
  });
  EXPECT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, "info: audio format changed: 48000.0 Hz 2 ch \u2192 16000.0 Hz 2 ch "
                             "(converted to 48000.0 Hz 2 ch)\n"),
            1u)
      << testing::joined(run.err);
  const std::vector<float> out = floatsOf(run.out);
  // 320 frames at 16 kHz are 960 at 48 kHz; those of the resampler's
  // look-ahead (48 source frames) wait for a next block.
  ASSERT_EQ(out.size(), 2 * (480 + 960 - 144u));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), out.begin()));
  // Past the first frames, where the filter rings in from silence, the
  // ramps go on at a third of their slope.
  for (std::size_t k = 150; k < 816; ++k) {
    ASSERT_NEAR(out[2 * (480 + k)], float(k) / 3.0f / 1024.0f, 1e-4) << k;
    ASSERT_NEAR(out[2 * (480 + k) + 1], -float(k) / 3.0f / 1024.0f, 1e-4) << k;
  }
}

TEST(CaptureInput, AFormatThatCannotBeConvertedEndsCaptureWithItsLine) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  const CaptureRunResult run = runWhile(audio, [&] {
    audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(96, 0.5f), 2)}});
    audio.waitUntilDelivered();
    audio.setTapFormat(floatFormat(44100, 6));
    waitFor([&] { return !audio.isRunning(); });
  });
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), "error: audio format changed: 48000.0 Hz 2 ch \u2192 44100.0 Hz 6 ch\n");
  EXPECT_EQ(countOf(run.err, "error: audio device stopped working\n"), 0u);
  EXPECT_EQ(run.out.size(), 96 * sizeof(float));  // what came before still goes out
  EXPECT_EQ(audio.liveTapCount(), 0u);
  EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
}

// A switch to a headset that the aggregate cannot follow: the aggregate is
// built again, and the tap's buffers and format are found again for it.
TEST(CaptureInput, ARebuildAroundAHeadsetFindsTheTapsBuffersAndFormatAgain) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.setDeviceInputs("headset", {1}, SimulatedAudioSystem::InputOrder::microphoneFirst);
  audio.failCall(SimulatedCall::setPropertyData, kAudioHardwareUnsupportedOperationError);
  const auto starts = [&] {
    const Lines log = audio.callLog();
    return std::count(log.begin(), log.end(), std::string("AudioDeviceStart"));
  };
  const CaptureRunResult run = runWhile(audio, [&] {
    audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(2 * 480, 0.5f), 2)}});
    audio.waitUntilDelivered();
    audio.setTapFormat(floatFormat(16000, 2));  // the headset's hands-free profile
    audio.setDefaultOutputDevice(0x51, "headset");
    ASSERT_TRUE(waitFor([&] { return starts() == 2 && audio.isRunning(); }));
    audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(2 * 320, 0.25f), 2)}});
    audio.waitUntilDelivered();
  });
  EXPECT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, "info: output device changed uid=headset\n"), 1u);
  EXPECT_EQ(countOf(run.err, "info: audio format changed: 48000.0 Hz 2 ch \u2192 16000.0 Hz 2 ch "
                             "(converted to 48000.0 Hz 2 ch)\n"),
            1u)
      << testing::joined(run.err);
  // 320 frames at 16 kHz less the resampler's look-ahead, without the
  // microphone: past the filter's ring-in, 0.25 on both channels.
  const std::vector<float> out = floatsOf(run.out);
  ASSERT_EQ(out.size(), 2 * (480 + 960 - 144u));
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2 * 480, [](float s) { return s == 0.5f; }));
  for (std::size_t k = 480 + 150; k < out.size() / 2; ++k) {
    ASSERT_NEAR(out[2 * k], 0.25f, 1e-3) << k;
    ASSERT_NEAR(out[2 * k + 1], 0.25f, 1e-3) << k;
  }
}

// A rebuild whose stop and unregistering fail, or answer that the device is
// gone ('!obj'), which does not prove the system stopped calling: the old
// procedure may still be called, and its blocks must never reach the stream
// the new build feeds. Capture goes on.
TEST(CaptureInput, AnOldProcedureStillCalledAfterAFailedStopNeverFeedsTheStream) {
  for (const OSStatus failure : {OSStatus(-1), kAudioHardwareBadObjectError}) {
    SCOPED_TRACE(failure);
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "speakers");
    audio.failCall(SimulatedCall::setPropertyData, kAudioHardwareUnsupportedOperationError);
    const auto starts = [&] {
      const Lines log = audio.callLog();
      return std::count(log.begin(), log.end(), std::string("AudioDeviceStart"));
    };
    const CaptureRunResult run = runWhile(audio, [&] {
      audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(2 * 480, 0.5f), 2)}});
      audio.waitUntilDelivered();
      audio.failCall(SimulatedCall::deviceStop, failure);
      audio.failCall(SimulatedCall::destroyIOProcID, failure);
      audio.setDefaultOutputDevice(0x51, "headset");
      ASSERT_TRUE(waitFor([&] { return starts() == 2; }));
      // The simulated system goes on calling the procedure it could not stop.
      audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(2 * 480, 0.25f), 2)}});
      audio.waitUntilDelivered();
    });
    EXPECT_EQ(run.status, 0) << testing::joined(run.err);
    EXPECT_EQ(countOf(run.err, "info: output device changed uid=headset\n"), 1u)
        << testing::joined(run.err);
    EXPECT_EQ(countOf(run.err, "error: audio device stopped working\n"), 0u);
    EXPECT_EQ(floatsOf(run.out), std::vector<float>(2 * 480, 0.5f));
  }
}

// A list shaped otherwise than the located layout: which buffers carry the
// tap is unknown, so the block's time is silence, told as lost, and the
// buffers are located again for the blocks after it.
TEST(CaptureInput, AListOfAnotherShapeIsSilenceAndTheBuffersAreLocatedAgain) {
  using Order = SimulatedAudioSystem::InputOrder;
  const struct {
    const char* label;
    bool extraBuffer;  // else the tap's buffer comes with one channel once
  } cases[] = {{"an extra buffer: a longer list", true},
               {"a tap buffer of one channel: a list of the same length", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "headset");
    audio.setDeviceInputs("headset", {1}, Order::microphoneLast);
    const CaptureRunResult run = runWhile(audio, [&] {
      audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(2 * 480, 0.5f), 2)}});
      audio.waitUntilDelivered();
      const std::size_t reads = audio.readCount(kAudioDevicePropertyStreamConfiguration);
      if (c.extraBuffer) {
        audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(2 * 480, 0.25f), 2),
                            SimulatedBuffer::ofFloats(std::vector<float>(2 * 480, 0.25f), 2)}});
      } else {
        audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(480, 0.25f), 1)}});
      }
      audio.waitUntilDelivered();
      ASSERT_TRUE(waitFor([&] {
        return audio.readCount(kAudioDevicePropertyStreamConfiguration) >= reads + 2;
      }));
      audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(2 * 480, 0.125f), 2)}});
      audio.waitUntilDelivered();
    });
    EXPECT_EQ(run.status, 0) << testing::joined(run.err);
    EXPECT_EQ(countOf(run.err, "info: 0.01 s of audio lost by the audio system; silence written "
                               "in its place\n"),
              1u)
        << testing::joined(run.err);
    std::vector<float> expected(2 * 480, 0.5f);
    expected.insert(expected.end(), 2 * 480, 0.0f);
    expected.insert(expected.end(), 2 * 480, 0.125f);
    EXPECT_EQ(floatsOf(run.out), expected);
  }
}

// Told only where a recording permission can explain the silence: on a
// system without one, the same runs tell nothing.
TEST(CaptureInput, ASilentTapIsReportedAfterThirtySecondsOfOthersPlaying) {
  const std::string warning =
      "info: capture has received only silence for 30 s while other applications play audio\n";
  const std::string receives = "info: capture receives audio\n";
  const std::int32_t own = std::int32_t(::getpid());
  const SimulatedProcess ownPlaying{10, own, std::string("tech.corvela.desktop"), 0, 1};
  const SimulatedProcess otherPlaying{11, 4242, std::string("com.example.player"), 0, 1};
  const SimulatedProcess otherQuiet{11, 4242, std::string("com.example.player"), 0, 0};
  const struct {
    const char* label;
    std::vector<SimulatedProcess> processes;
    bool audioLater;
    Lines expected;  // the watchdog's lines, in order
  } cases[] = {
      {"another process plays", {ownPlaying, otherPlaying}, true, {warning, receives}},
      {"only the tool's own process plays", {ownPlaying, otherQuiet}, false, {}},
      {"nobody plays", {otherQuiet}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "speakers");
    audio.setProcesses(c.processes);
    audio.setHostTime(1'000'000'000);
    // Zeros keep coming, as from a tap without the permission; the host
    // clock moves only when the test moves it.
    const auto zerosAt = [&](std::uint64_t hostTime) {
      audio.setHostTime(hostTime);
      audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(960, 0.0f), 2)}});
      audio.waitUntilDelivered();
      return waitForReads(audio, kAudioTapPropertyFormat);
    };
    const CaptureRunResult run = runWhile(audio, [&] {
      ASSERT_TRUE(zerosAt(1'000'000'000));
      ASSERT_TRUE(zerosAt(30'000'000'000));  // 29 s later: not yet
      ASSERT_TRUE(zerosAt(31'500'000'000));
      if (!c.audioLater) return;
      audio.queueBlocks({{SimulatedBuffer::ofFloats(std::vector<float>(960, 0.25f), 2)}});
      audio.waitUntilDelivered();
      ASSERT_TRUE(waitForReads(audio, kAudioTapPropertyFormat));
    });
    EXPECT_EQ(run.status, 0);
    Lines watchdog;
    for (const std::string& line : run.err) {
      if (line.rfind("info: capture ", 0) == 0) {
        watchdog.push_back(line);
      }
    }
    EXPECT_EQ(watchdog, platform::systemAudioRecordingNeedsPermission() ? c.expected : Lines{})
        << testing::joined(run.err);
  }
}

TEST(CaptureInput, NotificationsLeaveTheRunLoopBeforeAnyRead) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.requireRunLoopDetached(true);  // reads before it fail
  testing::RedirectedStdStreams streams("x");
  const int status = runTool({"CorvelaAudioHelper"}, audio, machineClock());
  streams.finish();
  EXPECT_EQ(status, 0) << streams.err;
  EXPECT_TRUE(audio.runLoopDetached());
  EXPECT_EQ(audio.readsBeforeRunLoopDetached(), 0u);
  EXPECT_NE(streams.err.find("info: output device uid=speakers\n"), std::string::npos)
      << streams.err;
}

}  // namespace
}  // namespace corvela
