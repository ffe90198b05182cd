// Capture mode on the simulated system while time passes: input that the
// system reports lost keeps its place as silence, a change of the default
// output device is followed where the system can follow it, and a stop after
// a reader's stall or with a slow reader still hands over the whole stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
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

// How the test reads standard output once the stop is about to come.
struct ReaderPace {
  std::size_t chunk;                // bytes asked for in one read
  std::chrono::milliseconds pause;  // between reads
};

// Runs capture with standard output on a pipe with a page of room that nobody reads
// until `during` returns; the reader then starts at the given pace, and the
// stop byte comes at once. The reader takes `expected` bytes, or what comes
// before two seconds pass without any. Nothing here asserts while the
// standard streams are redirected: a failure's message would be lost.
CaptureRunResult runIntoPausedReader(SimulatedAudioSystem& audio, std::size_t expected,
                                     ReaderPace pace, const std::function<void()>& during) {
  int out[2] = {-1, -1};
  CaptureRunResult run;
  if (::pipe(out) != 0) return run;
  std::size_t filler = testing::leaveOnePageOfRoom(out);
  std::atomic<bool> readerMayStart{false};
  std::thread reader([&] {
    while (!readerMayStart.load()) std::this_thread::sleep_for(1ms);
    std::vector<char> chunk(pace.chunk);
    while (run.out.size() < expected) {
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 2000) <= 0) break;
      const ssize_t got = ::read(out[0], chunk.data(),
                                 std::min(chunk.size(), filler + expected - run.out.size()));
      if (got <= 0) break;
      std::string text(chunk.data(), std::size_t(got));
      testing::skipFiller(text, filler);
      run.out += text;
      std::this_thread::sleep_for(pace.pause);
    }
  });
  StopPipe input;
  std::thread actor([&] {
    if (waitFor([&] { return audio.isRunning(); }, 5000ms)) during();
    readerMayStart.store(true);
    input.stop();
  });
  testing::RedirectedStdStreams streams(input.fds[0]);
  ::dup2(out[1], 1);
  run.status = runCaptureMode(audio, false, kGranted);
  streams.finish();
  actor.join();
  reader.join();
  run.err = testing::linesOf(streams.err);
  ::close(out[0]);
  ::close(out[1]);
  return run;
}

// 100 frames a second of stereo float: a second is 800 bytes, and the ring
// of ten seconds rounds up to 8192 bytes.
void useSlowTapFormat(SimulatedAudioSystem& audio) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 100.0;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = format.mBytesPerFrame = 8;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  audio.setTapFormat(format);
}

// A stop right after a stall longer than the buffer: the silence owed for the
// dropped seconds still goes out, so the stream is as long as the time that
// passed, and its line comes before the stop's own two last lines.
TEST(CaptureTimeline, AStopAfterAReadersStallWritesTheOwedSilenceAndEndsWithStoppingAndDone) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  useSlowTapFormat(audio);
  const std::size_t seconds = 20;
  const CaptureRunResult run =
      runIntoPausedReader(audio, seconds * 800, {65536, 0ms}, [&] {
        for (std::size_t i = 0; i < seconds; ++i) audio.queueBlocks({framesOf(0.5f, 100)});
        audio.waitUntilDelivered();
      });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.size(), seconds * 800);
  ASSERT_GE(run.err.size(), 3u);
  const Lines last(run.err.end() - 3, run.err.end());
  const std::regex dropped(
      "info: [0-9]+\\.00 s of audio dropped \\(standard output not read in time\\); silence "
      "written in its place\n");
  EXPECT_TRUE(std::regex_match(last[0], dropped)) << last[0];
  EXPECT_EQ(last[1], "info: stopping\n");
  EXPECT_EQ(last[2], "info: done\n");
}

// A reader that keeps reading, slowly, when the stop comes with several
// seconds buffered gets all of them: the drain allows about two seconds.
TEST(CaptureTimeline, ASlowReaderAtTheStopStillGetsEverythingBuffered) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "speakers");
  useSlowTapFormat(audio);
  // 8,000 bytes: the ring alone holds them, however much of them the pipe
  // took. Read a second at a time every 80 ms, they take about 0.8 s.
  const std::size_t seconds = 10;
  const CaptureRunResult run =
      runIntoPausedReader(audio, seconds * 800, {800, 80ms}, [&] {
        for (std::size_t i = 0; i < seconds; ++i) audio.queueBlocks({framesOf(0.5f, 100)});
        audio.waitUntilDelivered();
      });
  EXPECT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(run.out.size(), seconds * 800);
  EXPECT_EQ(run.err.back(), "info: done\n");
  for (const std::string& line : run.err) {
    EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace corvela
