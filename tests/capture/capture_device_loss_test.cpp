// Capture on the simulated system acting out what a Mac may do where the
// platform's headers leave it open: an output device that vanishes while its
// aggregate device lives on, an audio server restart after which every old
// object answers '!obj', a default output that the aggregate cannot be moved
// to, callbacks that stop coming, and a device start that blocks until audio
// plays. The host clock is injected, so the silence that stands in for the
// time between two devices is exact.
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
#include "capture_test_support.h"
#include "capture/supervision/capture_limits.h"
#include "capture/realtime/capture_timeline.h"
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
constexpr std::uint64_t kT0 = 1000 * kSecond;  // the injected host clock at start
// Another application playing audio: callbacks that stop while it plays
// are a stall.
const SimulatedProcess kPlayer{0x70, 4242, std::string("com.example.player"), 0, 1};
const std::string kRunning = "info: audio capture running \u2014 waiting for stop signal on stdin\n";

struct LossRun {
  int status = -1;
  std::string out;
  Lines err;
};

// Runs capture while `during` acts from another thread once the device
// runs; the stop byte follows unless `during` answers false.
LossRun runWhile(SimulatedAudioSystem& audio, const std::function<bool(StopPipe&)>& during) {
  StopPipe input;
  LossRun run;
  std::thread actor([&] {
    bool stop = true;
    if (waitFor([&] { return audio.isRunning(); })) stop = during(input);
    if (stop) input.stop();
  });
  testing::RedirectedStdStreams streams(input.fds[0]);
  run.status = runCaptureMode(audio, false, kGranted);
  streams.finish();
  actor.join();
  run.out = streams.out;
  run.err = testing::linesOf(streams.err);
  return run;
}

// Moves the injected host clock on by 50 ms every 10 ms of wall time until
// `done`; false when it never came.
bool advanceHostUntil(SimulatedAudioSystem& audio, std::uint64_t& now,
                      const std::function<bool()>& done) {
  return waitFor([&] {
    if (done()) return true;
    now += 50 * kSecond / 1000;
    audio.setHostTime(now);
    std::this_thread::sleep_for(10ms);
    return false;
  }, 60s);
}

SimulatedBlock framesOf(float value, std::size_t frames) {
  return {SimulatedBuffer::ofFloats(std::vector<float>(2 * frames, value), 2)};
}

std::size_t startsIn(const Lines& log) {
  return std::size_t(std::count(log.begin(), log.end(), "AudioDeviceStart"));
}

// The calls after the first start, in order, up to the teardown at stop.
Lines callsBetweenStarts(const Lines& log) {
  auto first = std::find(log.begin(), log.end(), "AudioDeviceStart");
  auto second = std::find(first + 1, log.end(), "AudioDeviceStart");
  return Lines(first + 1, second == log.end() ? log.end() : second + 1);
}

const Lines kRebuildKeepingTheTap = {
    "AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
    "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart"};

// The stream: 480 frames of 0.5, `silence` frames of zeros, 480 frames of 0.25.
void expectTwoBlocksAround(const std::string& out, std::size_t silence) {
  std::vector<float> expected(2 * 480, 0.5f);
  expected.insert(expected.end(), 2 * silence, 0.0f);
  expected.insert(expected.end(), 2 * 480, 0.25f);
  ASSERT_EQ(out.size(), expected.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size()), 0);
}

// A default output that the aggregate cannot be moved to ('amst' answers
// 'unop', as on Core Audio), while the held device is a Bluetooth headset
// that should be let go: a new aggregate around the new output, on the same
// tap, and the time in between is silence by the host clock.
TEST(CaptureDeviceLoss, AnOutputSwitchAwayFromAHeadsetRebuildsAroundTheNewOutput) {
  SimulatedAudioSystem audio;
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.setDeviceTransportType("speakers", kAudioDeviceTransportTypeBluetooth);
  audio.failCall(SimulatedCall::setPropertyData, kAudioHardwareUnsupportedOperationError);
  const LossRun run = runWhile(audio, [&](StopPipe&) {
    audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
    audio.waitUntilDelivered();
    audio.setDefaultOutputDevice(0x51, "headphones");
    EXPECT_TRUE(waitFor([&] { return startsIn(audio.callLog()) == 2 && audio.isRunning(); }));
    // The new device's own timeline starts again at 0; one second passed.
    audio.queueTimedBlock(framesOf(0.25f, 480), 0, kT0 + kSecond);
    audio.waitUntilDelivered();
    return true;
  });
  EXPECT_EQ(run.status, 0);
  const Lines log = audio.callLog();
  Lines expectedCalls{"AudioObjectSetPropertyData"};
  expectedCalls.insert(expectedCalls.end(), kRebuildKeepingTheTap.begin(),
                       kRebuildKeepingTheTap.end());
  EXPECT_EQ(callsBetweenStarts(log), expectedCalls);
  EXPECT_EQ(countOf(log, "AudioHardwareCreateProcessTap"), 1u);
  EXPECT_EQ(countOf(log, "AudioHardwareDestroyProcessTap"), 1u);  // at the end only
  const auto& aggregates = audio.aggregateDescriptions();
  ASSERT_EQ(aggregates.size(), 2u);
  EXPECT_EQ(aggregates[1].mainSubDevice, "headphones");
  EXPECT_EQ(aggregates[1].subDevices.at(0).uid, "headphones");
  EXPECT_NE(aggregates[1].uid, aggregates[0].uid);
  EXPECT_EQ(aggregates[1].taps.at(0).uid, aggregates[0].taps.at(0).uid);
  EXPECT_EQ(countOf(run.err, "info: output device changed uid=headphones\n"), 1u);
  expectTwoBlocksAround(run.out, 48000 - 480);
  EXPECT_EQ(countOf(run.err, "info: 0.99 s of audio lost by the audio system; silence written in "
                             "its place\n"),
            1u);
  EXPECT_EQ(run.err.back(), "info: done\n");
  EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  EXPECT_EQ(audio.liveTapCount(), 0u);
}

// The same switch away from a wired or built-in device: the global tap
// records what plays on the new output through the aggregate it has, so the
// recording stays as it is, without a gap or a line; a switch back and
// forth changes nothing either.
TEST(CaptureDeviceLoss, AnOutputSwitchAwayFromAWiredDeviceKeepsTheRecording) {
  SimulatedAudioSystem audio;
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, "speakers");
  audio.setDeviceTransportType("speakers", fourCharCode("bltn"));
  audio.failCall(SimulatedCall::setPropertyData, kAudioHardwareUnsupportedOperationError);
  const LossRun run = runWhile(audio, [&](StopPipe&) {
    audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
    audio.waitUntilDelivered();
    audio.setDefaultOutputDevice(0x51, "headphones");
    // Enough checks to have followed twice over, had it followed.
    for (int i = 0; i < 2; ++i) {
      const std::size_t checks = audio.readCount(kAudioHardwarePropertyServiceRestarted);
      EXPECT_TRUE(waitFor([&] {
        return audio.readCount(kAudioHardwarePropertyServiceRestarted) >= checks + 3;
      }));
    }
    audio.queueTimedBlock(framesOf(0.25f, 480), 480, kT0 + kSecond / 100);
    audio.waitUntilDelivered();
    return true;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(startsIn(audio.callLog()), 1u);
  EXPECT_EQ(audio.aggregateDescriptions().size(), 1u);
  for (const std::string& line : run.err) EXPECT_EQ(line.find("changed"), std::string::npos);
  expectTwoBlocksAround(run.out, 0);
  EXPECT_EQ(run.err.back(), "info: done\n");
}

// The recorded device vanishes while its aggregate answers 'livn' 1 and
// delivers nothing: capture goes on around another output when there is
// one, and ends with an error when there is none.
TEST(CaptureDeviceLoss, AVanishedDeviceIsReplacedOrEndsCapture) {
  for (const bool anotherOutput : {true, false}) {
    SCOPED_TRACE(anotherOutput ? "another output" : "no other output");
    SimulatedAudioSystem audio;
    audio.setHostTime(kT0);
    audio.setDefaultOutputDevice(0x50, "usb-headset");
    const LossRun run = runWhile(audio, [&](StopPipe&) {
      audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
      audio.waitUntilDelivered();
      if (anotherOutput) audio.setDefaultOutputDevice(0x51, "speakers");
      audio.removeDevice(0x50);
      if (!anotherOutput) {
        // Capture ends by itself once nothing was there to record from for
        // the grace time.
        std::uint64_t now = kT0;
        EXPECT_TRUE(advanceHostUntil(audio, now, [&] { return !audio.isRunning(); }));
        EXPECT_GE(now - kT0, std::uint64_t(kMissingOutputGraceSeconds * kSecond));
        return false;
      }
      EXPECT_TRUE(waitFor([&] { return startsIn(audio.callLog()) == 2 && audio.isRunning(); }));
      audio.queueTimedBlock(framesOf(0.25f, 480), 0, kT0 + kSecond / 2);
      audio.waitUntilDelivered();
      return true;
    });
    if (anotherOutput) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(callsBetweenStarts(audio.callLog()), kRebuildKeepingTheTap);
      EXPECT_EQ(countOf(run.err, "info: output device changed uid=speakers\n"), 1u);
      expectTwoBlocksAround(run.out, 24000 - 480);
      EXPECT_EQ(run.err.back(), "info: done\n");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err.back(), "error: audio device stopped working\n");
      EXPECT_EQ(run.out.size(), 480 * 8u);  // what was recorded still goes out
      EXPECT_EQ(startsIn(audio.callLog()), 1u);
    }
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(audio.liveTapCount(), 0u);
  }
}

// A rebuild that fails ends capture as a failure at set-up does: the
// call's line, everything released, status 1; after a lost device the last
// line says the device stopped working.
TEST(CaptureDeviceLoss, AFailedRebuildEndsCaptureAndReleasesEverything) {
  for (const bool deviceLost : {false, true}) {
    SCOPED_TRACE(deviceLost ? "device lost" : "output switched");
    SimulatedAudioSystem audio;
    audio.setHostTime(kT0);
    audio.setDefaultOutputDevice(0x50, "speakers");
    audio.setDeviceTransportType("speakers", kAudioDeviceTransportTypeBluetoothLE);
    audio.failCall(SimulatedCall::setPropertyData, kAudioHardwareUnsupportedOperationError);
    const LossRun run = runWhile(audio, [&](StopPipe&) {
      audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
      audio.waitUntilDelivered();
      audio.failCall(SimulatedCall::createAggregateDevice, -66);
      audio.setDefaultOutputDevice(0x51, "headphones");
      if (deviceLost) audio.removeDevice(0x50);
      return false;
    });
    EXPECT_EQ(run.status, 1);
    Lines expectedEnd{"error: AudioHardwareCreateAggregateDevice failed: -66\n"};
    if (deviceLost) expectedEnd.push_back("error: audio device stopped working\n");
    ASSERT_GE(run.err.size(), expectedEnd.size());
    EXPECT_EQ(Lines(run.err.end() - std::ptrdiff_t(expectedEnd.size()), run.err.end()), expectedEnd);
    EXPECT_EQ(run.out.size(), 480 * 8u);  // what was recorded still goes out
    EXPECT_EQ(audio.liveIOProcCount(), 0u);
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(audio.liveTapCount(), 0u);
  }
}

// After the audio server restarts every old object answers '!obj', the tap
// included: capture builds everything again, a new tap too, around the
// device that came back under a new id.
TEST(CaptureDeviceLoss, AServerRestartBuildsTapAndAggregateAgain) {
  SimulatedAudioSystem audio;
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, "speakers");
  const LossRun run = runWhile(audio, [&](StopPipe&) {
    audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
    audio.waitUntilDelivered();
    audio.restartServer();
    EXPECT_TRUE(waitFor([&] { return startsIn(audio.callLog()) == 2 && audio.isRunning(); }));
    audio.queueTimedBlock(framesOf(0.25f, 480), 0, kT0 + kSecond);
    audio.waitUntilDelivered();
    return true;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(callsBetweenStarts(audio.callLog()),
            (Lines{"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                   "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap",
                   "AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice",
                   "AudioDeviceCreateIOProcID", "AudioDeviceStart"}));
  ASSERT_EQ(audio.tapDescriptions().size(), 2u);
  EXPECT_NE(audio.tapDescriptions()[1].uuid, audio.tapDescriptions()[0].uuid);
  EXPECT_EQ(audio.aggregateDescriptions().at(1).taps.at(0).uid, audio.tapDescriptions()[1].uuid);
  for (const std::string& line : run.err) EXPECT_EQ(line.find("changed"), std::string::npos);
  expectTwoBlocksAround(run.out, 48000 - 480);
  EXPECT_EQ(run.err.back(), "info: done\n");
  EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  EXPECT_EQ(audio.liveTapCount(), 0u);
}

// A server that stops answering is an outage, not the end: one line, tries
// again, and capture goes on around the default output of the server that
// is back, the time between silence by the host clock. One that stays away
// past the limit (by the host clock) ends capture with the error.
TEST(CaptureDeviceLoss, AServerThatStopsAnsweringIsAnOutageUntilTheLimit) {
  const std::string outageLine =
      "info: sound server not answering \u2014 recording continues when it is back\n";
  for (const bool comesBack : {true, false}) {
    SCOPED_TRACE(comesBack ? "back after 2 s" : "away past the limit");
    SimulatedAudioSystem audio;
    audio.setHostTime(kT0);
    audio.setDefaultOutputDevice(0x50, "speakers");
    const LossRun run = runWhile(audio, [&](StopPipe&) {
      audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
      audio.waitUntilDelivered();
      audio.failRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                     kAudioHardwareNotRunningError);
      audio.setDevicesAlive(false);
      // It is asked again while away, and nothing is built meanwhile.
      const std::size_t reads = audio.readCount(kAudioHardwarePropertyDefaultOutputDevice);
      EXPECT_TRUE(waitFor([&] {
        return audio.readCount(kAudioHardwarePropertyDefaultOutputDevice) >= reads + 3;
      }));
      EXPECT_EQ(startsIn(audio.callLog()), 1u);
      if (!comesBack) {
        audio.setHostTime(kT0 + 31 * kSecond);
        return false;  // capture ends by itself
      }
      audio.setHostTime(kT0 + 2 * kSecond);
      audio.clearFailures();
      audio.setDevicesAlive(true);
      audio.restartServer();
      EXPECT_TRUE(waitFor([&] { return startsIn(audio.callLog()) == 2 && audio.isRunning(); }));
      audio.queueTimedBlock(framesOf(0.25f, 480), 0, kT0 + 2 * kSecond);
      audio.waitUntilDelivered();
      return true;
    });
    EXPECT_EQ(countOf(run.err, outageLine), 1u);
    if (comesBack) {
      EXPECT_EQ(run.status, 0);
      expectTwoBlocksAround(run.out, 96000 - 480);
      EXPECT_EQ(countOf(run.err, "info: 1.99 s of audio lost by the audio system; silence written "
                                 "in its place\n"),
                1u);
      EXPECT_EQ(run.err.back(), "info: done\n");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err.back(), "error: audio device stopped working\n");
      EXPECT_EQ(run.out.size(), 480 * 8u);  // what was recorded still goes out
    }
    for (const std::string& line : run.err) EXPECT_EQ(line.find("failed"), std::string::npos);
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(audio.liveTapCount(), 0u);
  }
}

// Callbacks that stop for more than 2 s once they had started: the
// recording is made again on the same output; when the new one delivers
// nothing either, it is made again for want of a first callback, and
// capture then ends with an error.
TEST(CaptureDeviceLoss, CallbacksThatStopComingRemakeTheRecording) {
  for (const bool newRecordingDelivers : {true, false}) {
    SCOPED_TRACE(newRecordingDelivers ? "new recording delivers" : "new recording is silent too");
    SimulatedAudioSystem audio;
    audio.setHostTime(kT0);
    audio.setDefaultOutputDevice(0x50, "speakers");
    audio.setProcesses({kPlayer});
    std::uint64_t now = kT0;
    std::uint64_t secondBlockHost = 0;
    // The host clock runs 5 times faster than the wall clock until `done`.
    const auto advanceUntil = [&](const std::function<bool()>& done) {
      return waitFor([&] {
        if (done()) return true;
        now += 50 * kSecond / 1000;
        audio.setHostTime(now);
        std::this_thread::sleep_for(10ms);
        return false;
      }, 60s);
    };
    const LossRun run = runWhile(audio, [&](StopPipe&) {
      audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
      audio.waitUntilDelivered();
      EXPECT_TRUE(advanceUntil([&] { return startsIn(audio.callLog()) == 2; }));
      if (!newRecordingDelivers) {
        EXPECT_TRUE(advanceUntil(
            [&] { return countOf(audio.callLog(), "AudioHardwareDestroyProcessTap") == 1; }));
        EXPECT_EQ(startsIn(audio.callLog()), 2u + kFirstCallbackRebuilds);
        return false;
      }
      EXPECT_TRUE(waitFor([&] { return audio.isRunning(); }));
      secondBlockHost = now;
      audio.queueTimedBlock(framesOf(0.25f, 480), 0, secondBlockHost);
      audio.waitUntilDelivered();
      return true;
    });
    EXPECT_EQ(callsBetweenStarts(audio.callLog()), kRebuildKeepingTheTap);
    EXPECT_EQ(audio.aggregateDescriptions().at(1).mainSubDevice, "speakers");
    if (newRecordingDelivers) {
      EXPECT_EQ(run.status, 0);
      EXPECT_GT(secondBlockHost - kT0, 2 * kSecond);
      expectTwoBlocksAround(run.out, (secondBlockHost - kT0) * 48000 / kSecond - 480);
      EXPECT_EQ(run.err.back(), "info: done\n");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err.back(), "error: audio device stopped working\n");
    }
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  }
}

// A device that rests its callbacks while no other process plays (as an
// aggregate device that starts with its tapped processes' first audio may
// also pause with their last): the pause is taken for a stall once, the
// recording made again, and then capture waits however long the quiet
// lasts; the audio that comes when a process plays again is placed by its
// host time.
TEST(CaptureDeviceLoss, CallbacksThatRestWhileNothingPlaysNeverEndCapture) {
  SimulatedAudioSystem audio;
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, "speakers");
  SimulatedProcess quietPlayer = kPlayer;
  quietPlayer.isRunningOutput = 0;
  audio.setProcesses({quietPlayer});
  std::uint64_t now = kT0;
  const LossRun run = runWhile(audio, [&](StopPipe&) {
    audio.queueTimedBlock(framesOf(0.5f, 480), 0, kT0);
    audio.waitUntilDelivered();
    // 20 s of quiet on the host clock, two seconds at a time, each seen by
    // whole checks (every check reads the restart count).
    for (int step = 0; step < 10; ++step) {
      now += 2 * kSecond;
      audio.setHostTime(now);
      const std::size_t checks = audio.readCount(kAudioHardwarePropertyServiceRestarted);
      EXPECT_TRUE(waitFor([&] {
        return audio.readCount(kAudioHardwarePropertyServiceRestarted) >= checks + 2;
      }));
    }
    audio.setProcesses({kPlayer});
    audio.queueTimedBlock(framesOf(0.25f, 480), 0, now);
    audio.waitUntilDelivered();
    return true;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(startsIn(audio.callLog()), 2u);
  EXPECT_EQ(run.err.back(), "info: done\n");
  expectTwoBlocksAround(run.out, (now - kT0) * 48000 / kSecond - 480);
}

// A device start that blocks until audio plays: the stop byte and a closed
// standard input end the tool promptly, in the usual order, and everything
// made is released; audio that comes ends the wait.
TEST(CaptureDeviceLoss, AStartThatBlocksUntilAudioPlays) {
  enum class End { stopByte, closedInput, audioPlays };
  for (const End end : {End::stopByte, End::closedInput, End::audioPlays}) {
    SCOPED_TRACE(int(end));
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "speakers");
    audio.setStartBlocksUntilAudio(true);
    StopPipe input;
    std::thread actor([&] {
      EXPECT_TRUE(waitFor([&] { return startsIn(audio.callLog()) == 1; }));
      std::this_thread::sleep_for(300ms);  // well inside the blocked start
      if (end == End::stopByte) input.stop();
      if (end == End::closedInput) input.closeInput();
      if (end != End::audioPlays) return;
      audio.queueBlocks({framesOf(0.5f, 4)});
      EXPECT_TRUE(waitFor([&] { return audio.isRunning(); }));
      audio.waitUntilDelivered();
      input.stop();
    });
    testing::RedirectedStdStreams streams(input.fds[0]);
    const int status = runCaptureMode(audio, false, kGranted);
    streams.finish();
    actor.join();
    const Lines err = testing::linesOf(streams.err);
    EXPECT_EQ(status, 0);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[err.size() - 2], "info: stopping\n");
    EXPECT_EQ(err.back(), "info: done\n");
    EXPECT_EQ(countOf(err, kRunning), end == End::audioPlays ? 1u : 0u);
    const Lines log = audio.callLog();
    EXPECT_EQ(Lines(log.end() - 3, log.end()),
              (Lines{"AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
                     "AudioHardwareDestroyProcessTap"}));
    EXPECT_EQ(audio.liveIOProcCount(), 0u);
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(audio.liveTapCount(), 0u);
    EXPECT_FALSE(audio.isRunning());
    if (end == End::audioPlays) {
      EXPECT_EQ(streams.out.size(), 4 * 8u);
    }
  }
}

// Where a block goes, by the previous block's end and the next one's start
// on the sample and host clocks, with and without a restart of the
// recording in between. 48 kHz, host clock in nanoseconds, blocks of 480
// frames; the previous block started at sample 0, host time kT0, at
// position 0 of the stream.
TEST(CaptureDeviceLoss, SilenceBeforeABlockByItsTimes) {
  constexpr std::uint64_t ms = 1000000;
  struct Case {
    const char* name;
    std::uint64_t restartedAt;  // host time the recording was made again; 0: not
    BlockTimes next;
    std::uint64_t arrival;  // host clock when the block arrives
    std::uint64_t silence;  // frames
  } cases[] = {
      {"continuous", 0, {true, 480, true, kT0 + 10 * ms}, 0, 0},
      {"jump the host clock agrees with", 0, {true, 5280, true, kT0 + 110 * ms}, 0, 4800},
      {"timeline reset forward", 0, {true, 480 + 600 * 48000.0, true, kT0 + 10 * ms}, 0, 0},
      {"timeline reset backward", 0, {true, 0, true, kT0 + 10 * ms}, 0, 0},
      {"jump larger than the host clock says", 0, {true, 48480, true, kT0 + 110 * ms}, 0, 4800},
      {"fewer frames than the host clock", 0, {true, 480, true, kT0 + 500 * ms}, 0, 23520},
      {"host lead within tolerance", 0, {true, 480, true, kT0 + 60 * ms}, 0, 0},
      {"jump, no host time", 0, {true, 5280, false, 0}, kT0 + 120 * ms, 4800},
      {"jump, no host time, arrival unknown", 0, {true, 5280, false, 0}, 0, 4800},
      {"reset, no host time", 0, {true, 600 * 48000.0, false, 0}, kT0 + 20 * ms, 4800},
      {"no sample time, host continuous", 0, {false, 0, true, kT0 + 10 * ms}, 0, 0},
      {"no sample time, host lead", 0, {false, 0, true, kT0 + 500 * ms}, 0, 23520},
      {"no times at all", 0, {}, 0, 0},
      {"after a restart, by host time", kT0 + 900 * ms, {true, 0, true, kT0 + 1000 * ms}, 0, 47520},
      {"after a restart, stamped early", kT0 + 900 * ms, {true, 0, true, kT0 + 5 * ms}, 0, 0},
      {"after a restart, no host time, arriving at once: by its start", kT0 + 1000 * ms,
       {true, 0, false, 0}, kT0 + 1005 * ms, 47520},
      // A new recording's first audio is live: what it did not record while
      // it started is lost, and the block ended when it arrived.
      {"after a restart, no host time, arriving late: by its arrival", kT0 + 1000 * ms,
       {true, 0, false, 0}, kT0 + 2500 * ms, 119040},
      {"after a restart, no times: by its start", kT0 + 1000 * ms, {}, 0, 47520},
      {"after a restart that began at once", kT0 + 5 * ms, {true, 0, false, 0}, kT0 + 15 * ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureTimeline timeline(48000.0, 1e9);
    timeline.setOrigin(kT0);
    ASSERT_EQ(timeline.silenceBefore({true, 0, true, kT0}, 480, 0), 0u);
    if (c.restartedAt != 0) timeline.restart(c.restartedAt);
    EXPECT_EQ(timeline.silenceBefore(c.next, 480, c.arrival), c.silence);
    EXPECT_EQ(timeline.position(), 480 + c.silence + 480);
  }
  // The first block of all, with the tap starting only when something
  // plays: the time since capture began comes first; without a host time
  // (and no restart to go by) it follows at once.
  CaptureTimeline timeline(48000.0, 1e9);
  timeline.setOrigin(kT0);
  EXPECT_EQ(timeline.silenceBefore({true, 0, true, kT0 + 2 * kSecond}, 480, 0), 96000u);
  CaptureTimeline untimed(48000.0, 1e9);
  untimed.setOrigin(kT0);
  EXPECT_EQ(untimed.silenceBefore({true, 0, false, 0}, 480, kT0 + 2 * kSecond), 0u);
  // The clock then counts from that block's arrival: a recording made again
  // a second later owes that second, not the wait for the first block too.
  untimed.restart(kT0 + 3 * kSecond);
  EXPECT_EQ(untimed.silenceBefore({true, 0, false, 0}, 480, kT0 + 3 * kSecond + 5 * ms), 48000u);
}

}  // namespace
}  // namespace corvela
