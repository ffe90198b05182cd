// Capture mode in-process on the simulated system: the set-up lines and the
// descriptions handed to the audio system, every failure path with what it
// releases, the stop signal and the teardown order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
#include "std_streams.h"

namespace corvela {
namespace {

using Lines = std::vector<std::string>;

// Captured lines keep their line feed, so this and the other expected lines end in one and are
// compared whole.
const std::string kRunning = "info: audio capture running \u2014 waiting for stop signal on stdin\n";
// Used with regex_match, which must cover the whole string: lower-case hex digits or a character
// before or after the UUID fail.
const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// The granted stand-in keeps the preflight silent, so the set-up lines come first.
const PreflightLibrary kGranted{PREFLIGHT_GRANTED_LIBRARY, "TCCAccessPreflight"};

// The names as the simulator's call log records them. Tests compare the whole log, so a call that
// is extra, absent or out of order fails.
const std::string kCreateTap = "AudioHardwareCreateProcessTap";
const std::string kDestroyTap = "AudioHardwareDestroyProcessTap";
const std::string kCreateAggregate = "AudioHardwareCreateAggregateDevice";
const std::string kDestroyAggregate = "AudioHardwareDestroyAggregateDevice";
const std::string kCreateIOProc = "AudioDeviceCreateIOProcID";
const std::string kDestroyIOProc = "AudioDeviceDestroyIOProcID";
const std::string kStart = "AudioDeviceStart";
const std::string kStop = "AudioDeviceStop";

// What one run leaves behind. The status starts at -1, which is neither the 0 of a normal stop nor
// the 1 of a failed set-up, so a value that was never filled in cannot pass for either.
struct CaptureOutcome {
  int status = -1;
  std::string out;
  Lines err;
  // How far the run read into its standard input, which shows how many bytes the stop wait took.
  off_t stdinOffset = -1;
};

// Runs capture to its end on the calling thread, so the input must hold the stop signal
// beforehand. The default empty input does too: its end stops the run. The output, the lines and
// the offset are taken from the streams only after finish().
CaptureOutcome runCapture(SimulatedAudioSystem& audio, const std::string& input = "") {
  testing::RedirectedStdStreams streams(input);
  CaptureOutcome run;
  run.status = runCaptureMode(audio, false, kGranted);
  streams.finish();
  run.out = streams.out;
  run.err = testing::linesOf(streams.err);
  run.stdinOffset = streams.stdinOffset;
  return run;
}

// Tests that make a read on the output device fail name the same id, 0x50, so the two must change
// together.
void useSpeakers(SimulatedAudioSystem& audio) {
  audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
}

TEST(CaptureRun, SetUpRunAndTeardownInOrder) {
  SimulatedAudioSystem audio;
  useSpeakers(audio);
  const CaptureOutcome run = runCapture(audio, "x");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");

  ASSERT_EQ(audio.tapDescriptions().size(), 1u);
  const TapDescription& tap = audio.tapDescriptions()[0];
  EXPECT_TRUE(std::regex_match(tap.uuid, kUUID)) << tap.uuid;
  // The UUID is new in each run, so the expected line is built from the description the simulator
  // received. Comparing the whole list also fixes the order and rules out further lines.
  EXPECT_EQ(run.err, (Lines{"info: output device uid=BuiltInSpeakerDevice\n",
                            "info: tap created uid=" + tap.uuid + "\n",
                            "info: format sampleRate=48000.0 channels=2 bitsPerChannel=32\n",
                            "info: aggregate device ready\n", kRunning, "info: stopping\n",
                            "info: done\n"}));

  EXPECT_EQ(tap.name, "corvela-audio-tap");
  EXPECT_TRUE(tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, CATapUnmuted);
  EXPECT_TRUE(tap.isStereo);
  // An exclusive tap takes every process except the listed ones, so together with the empty list
  // below it captures the sound of the whole system.
  EXPECT_TRUE(tap.isExclusive);
  EXPECT_TRUE(tap.excludedProcesses.empty());

  ASSERT_EQ(audio.aggregateDescriptions().size(), 1u);
  const AggregateDeviceDescription& aggregate = audio.aggregateDescriptions()[0];
  EXPECT_EQ(aggregate.name, "CorvelaAudioCapture");
  const std::string prefix = "tech.corvela.audio.";
  // This must end the test on a mismatch: with a uid shorter than the prefix, the substr that
  // follows would throw.
  ASSERT_EQ(aggregate.uid.substr(0, prefix.size()), prefix);
  const std::string aggregateUUID = aggregate.uid.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(aggregateUUID, kUUID)) << aggregate.uid;
  EXPECT_NE(aggregateUUID, tap.uuid);
  EXPECT_EQ(aggregate.mainSubDevice, "BuiltInSpeakerDevice");
  EXPECT_TRUE(aggregate.isPrivate);
  EXPECT_FALSE(aggregate.isStacked);
  EXPECT_TRUE(aggregate.tapAutoStart);
  ASSERT_EQ(aggregate.subDevices.size(), 1u);
  EXPECT_EQ(aggregate.subDevices[0].uid, "BuiltInSpeakerDevice");
  ASSERT_EQ(aggregate.taps.size(), 1u);
  // The uid is the only link between the two descriptions: the aggregate names the tap by the UUID
  // the tap was created with.
  EXPECT_EQ(aggregate.taps[0].uid, tap.uuid);
  EXPECT_TRUE(aggregate.taps[0].driftCompensation);

  // The second half undoes the first in reverse: stop answers start, then the IO proc, the
  // aggregate and the tap go, each before what it was built on.
  EXPECT_EQ(audio.callLog(), (Lines{kCreateTap, kCreateAggregate, kCreateIOProc, kStart, kStop,
                                    kDestroyIOProc, kDestroyAggregate, kDestroyTap}));
  EXPECT_EQ(audio.liveTapCount(), 0u);
  EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  EXPECT_FALSE(audio.isRunning());
}

// Not knowing the output device is no failure: in each case the run goes on, ends with 0 and
// reports an empty uid.
TEST(CaptureRun, UnreadableOutputDeviceLeavesTheUIDEmpty) {
  const struct {
    const char* label;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*prepare)(SimulatedAudioSystem&);
  } cases[] = {
      {"default device read fails",
       [](SimulatedAudioSystem& audio) {
         useSpeakers(audio);
         audio.failRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                        kAudioHardwareUnspecifiedError);
       }},
      {"no default device", [](SimulatedAudioSystem& audio) { audio.setDefaultOutputDevice(0, "x"); }},
      {"uid read fails",
       [](SimulatedAudioSystem& audio) {
         useSpeakers(audio);
         audio.failRead(0x50, kAudioDevicePropertyDeviceUID, kAudioHardwareBadObjectError);
       }},
      {"device has no uid",
       [](SimulatedAudioSystem& audio) { audio.setDefaultOutputDevice(0x50, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SimulatedAudioSystem audio;
    c.prepare(audio);
    const CaptureOutcome run = runCapture(audio);
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err[0], "info: output device uid=\n");
    ASSERT_EQ(audio.aggregateDescriptions().size(), 1u);
    EXPECT_EQ(audio.aggregateDescriptions()[0].mainSubDevice, "");
    // The aggregate still lists one sub-device, with an empty uid. That differs from the tap-only
    // design, whose list is empty.
    ASSERT_EQ(audio.aggregateDescriptions()[0].subDevices.size(), 1u);
    EXPECT_EQ(audio.aggregateDescriptions()[0].subDevices[0].uid, "");
  }
}

TEST(CaptureRun, FormatLineReportsTheTapFormatOrIsLeftOut) {
  SimulatedAudioSystem audio;
  useSpeakers(audio);
  AudioStreamBasicDescription format{};
  // Values unlike the usual 48000.0, 2 and 32 show that the line is filled from the tap's format,
  // and the half hertz shows that one decimal is kept.
  format.mSampleRate = 44100.5;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 16;
  audio.setTapFormat(format);
  CaptureOutcome run = runCapture(audio);
  ASSERT_GE(run.err.size(), 3u);
  EXPECT_EQ(run.err[2], "info: format sampleRate=44100.5 channels=1 bitsPerChannel=16\n");

  SimulatedAudioSystem unreadable;
  useSpeakers(unreadable);
  // 0x1000 must be the id the simulator gives the run's tap, or the read would succeed and the
  // format line appear.
  unreadable.failRead(0x1000, kAudioTapPropertyFormat, kAudioHardwareUnknownPropertyError);
  run = runCapture(unreadable);
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.err.size(), 3u);
  ASSERT_EQ(unreadable.tapDescriptions().size(), 1u);
  EXPECT_EQ(run.err[1], "info: tap created uid=" + unreadable.tapDescriptions()[0].uuid + "\n");
  // Without the format line this one moves up from index 3 to index 2, and the run still ends
  // normally.
  EXPECT_EQ(run.err[2], "info: aggregate device ready\n");
}

// A call that fails is in the log itself, but its counterpart is not: after a failed start there
// is no stop, and after a failed tap creation nothing is left to release.
TEST(CaptureRun, EachFailureReleasesWhatExistsNewestFirst) {
  const struct {
    SimulatedCall call;
    OSStatus status;
    // The status is printed as a signed decimal number, also where Core Audio defines it as a
    // four-character code: 'nope' is 0x6E6F7065, which gives 1852797029.
    std::string errorLine;
    Lines callLog;
    // Counts the info lines already written. A failing aggregate leaves 2, the device and the tap,
    // so the format line comes only once the aggregate exists; the two later steps leave 4.
    std::size_t linesBeforeError;
  } cases[] = {
      {SimulatedCall::createProcessTap, -50,
       "error: AudioHardwareCreateProcessTap failed: -50\n", {kCreateTap}, 1},
      {SimulatedCall::createAggregateDevice, kAudioHardwareIllegalOperationError,
       "error: AudioHardwareCreateAggregateDevice failed: 1852797029\n",
       {kCreateTap, kCreateAggregate, kDestroyTap}, 2},
      {SimulatedCall::createIOProcID, -1, "error: AudioDeviceCreateIOProcID failed: -1\n",
       {kCreateTap, kCreateAggregate, kCreateIOProc, kDestroyAggregate, kDestroyTap}, 4},
      {SimulatedCall::deviceStart, -10851, "error: AudioDeviceStart failed: -10851\n",
       {kCreateTap, kCreateAggregate, kCreateIOProc, kStart, kDestroyIOProc, kDestroyAggregate,
        kDestroyTap}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errorLine);
    SimulatedAudioSystem audio;
    useSpeakers(audio);
    audio.failCall(c.call, c.status);
    const CaptureOutcome run = runCapture(audio, "x");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The exact count also shows that a failed set-up writes neither "stopping" nor "done".
    ASSERT_EQ(run.err.size(), c.linesBeforeError + 1);
    EXPECT_EQ(run.err.back(), c.errorLine);
    EXPECT_EQ(audio.callLog(), c.callLog);
    EXPECT_EQ(audio.liveTapCount(), 0u);
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
    EXPECT_FALSE(audio.isRunning());
    // The stop wait runs beside set-up (a step may block), so it may have
    // taken the byte; it never reads beyond it.
    EXPECT_LE(run.stdinOffset, 1);
  }
}

// A teardown step must not depend on the one before it, or one failing call would leave the rest
// of the audio objects alive. The failures change neither the status nor the last two lines.
TEST(CaptureRun, FailingTeardownCallsAreAllStillMade) {
  SimulatedAudioSystem audio;
  useSpeakers(audio);
  audio.failCall(SimulatedCall::deviceStop, -1);
  audio.failCall(SimulatedCall::destroyIOProcID, -2);
  audio.failCall(SimulatedCall::destroyAggregateDevice, -3);
  audio.failCall(SimulatedCall::destroyProcessTap, -4);
  const CaptureOutcome run = runCapture(audio);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(audio.callLog(), (Lines{kCreateTap, kCreateAggregate, kCreateIOProc, kStart, kStop,
                                    kDestroyIOProc, kDestroyAggregate, kDestroyTap}));
  ASSERT_GE(run.err.size(), 2u);
  EXPECT_EQ(run.err[run.err.size() - 2], "info: stopping\n");
  EXPECT_EQ(run.err.back(), "info: done\n");
}

// Any byte, or the end of input, stops capture; only that one byte is read.
TEST(CaptureRun, StopSignalIsOneByteOfAnyValueOrTheEnd) {
  const struct {
    const char* label;
    // A std::string rather than a C string, because the zero byte would end the latter and turn
    // that case into empty input.
    std::string input;
    off_t consumed;
  } cases[] = {
      {"zero byte", std::string(1, '\0'), 1},
      {"line feed followed by more", "\nmore input", 1},
      {"byte 0xFF", "\xff", 1},
      {"end of input", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SimulatedAudioSystem audio;
    useSpeakers(audio);
    const CaptureOutcome run = runCapture(audio, c.input);
    EXPECT_EQ(run.status, 0);
    // With "\nmore input" the offset must be 1 of 11 bytes, so the wait may not read ahead through
    // a buffer.
    EXPECT_EQ(run.stdinOffset, c.consumed);
    ASSERT_GE(run.err.size(), 3u);
    EXPECT_EQ(run.err[run.err.size() - 3], kRunning);
    EXPECT_EQ(run.err.back(), "info: done\n");
  }
}

TEST(CaptureRun, ReadErrorOnStandardInputStops) {
  SimulatedAudioSystem audio;
  useSpeakers(audio);
  // Reading from a descriptor opened only for writing fails at once with EBADF, which is neither a
  // byte nor the end of input.
  const int writeOnly = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(writeOnly, 0);
  testing::RedirectedStdStreams streams(writeOnly);
  const int status = runCaptureMode(audio, false, kGranted);
  streams.finish();
  ::close(writeOnly);
  EXPECT_EQ(status, 0);
  const Lines err = testing::linesOf(streams.err);
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[err.size() - 2], "info: stopping\n");
  EXPECT_EQ(err.back(), "info: done\n");
  EXPECT_EQ(audio.liveTapCount(), 0u);
}

// An empty handler is needed: SIG_IGN would discard the signal without interrupting any call, and
// the default action of SIGUSR2 would end the process.
void ignoreSignal(int) {}

// A signal that interrupts the wait is not the parent's stop signal.
TEST(CaptureRun, InterruptedWaitKeepsWaiting) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the read returns with EINTR
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

  SimulatedAudioSystem audio;
  useSpeakers(audio);
  // The test keeps the write end open, so the run sees neither a byte nor the end of input until
  // the test writes one.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  int status = -1;
  bool runningAfterSignals = false;
  {
    testing::RedirectedStdStreams streams(input[0]);
    std::thread capture([&] { status = runCaptureMode(audio, false, kGranted); });
    while (!audio.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Pending signals of one kind merge into one, so the pauses let each of the five arrive by
    // itself.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(capture.native_handle(), SIGUSR2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken before the stop byte is written, since afterwards the device stops in any case.
    runningAfterSignals = audio.isRunning();
    (void)::write(input[1], "s", 1);
    // The thread writes status without a lock, so it may be read only after this join.
    capture.join();
    streams.finish();
  }
  ::close(input[0]);
  ::close(input[1]);
  ::sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_TRUE(runningAfterSignals);
  EXPECT_EQ(status, 0);
}

// The capture state starts afresh in every run of one process.
TEST(CaptureRun, RunsRepeatedlyInOneProcess) {
  std::vector<std::string> tapUIDs, aggregateUIDs;
  // The failures strike at different stages. With deviceStop the set-up succeeds and only the
  // teardown meets an error.
  const SimulatedCall failures[] = {SimulatedCall::deviceStart, SimulatedCall::createIOProcID,
                                    SimulatedCall::createProcessTap, SimulatedCall::deviceStop};
  for (SimulatedCall failure : failures) {
    SimulatedAudioSystem audio;
    useSpeakers(audio);
    audio.failCall(failure, -1);
    runCapture(audio);
    const Lines log = audio.callLog();
    // The IO proc is destroyed exactly when the run got as far as starting the device: once for
    // deviceStart and deviceStop, not at all for the other two.
    EXPECT_EQ(std::count(log.begin(), log.end(), kDestroyIOProc),
              std::count(log.begin(), log.end(), kStart) == 1 ? 1 : 0);
    EXPECT_EQ(audio.liveTapCount(), 0u);
    EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
    // The simulator records the description even when creating the tap fails, so each of the four
    // runs adds a uid.
    tapUIDs.push_back(audio.tapDescriptions().at(0).uuid);
    if (!audio.aggregateDescriptions().empty()) {
      aggregateUIDs.push_back(audio.aggregateDescriptions()[0].uid);
    }
  }
  std::sort(tapUIDs.begin(), tapUIDs.end());
  // std::unique only finds equal neighbours, hence the sort; if it returns the end, no uid
  // occurred twice.
  EXPECT_EQ(std::unique(tapUIDs.begin(), tapUIDs.end()), tapUIDs.end());
  std::sort(aggregateUIDs.begin(), aggregateUIDs.end());
  EXPECT_EQ(std::unique(aggregateUIDs.begin(), aggregateUIDs.end()), aggregateUIDs.end());
  // Four runs give three uids, because the one whose tap creation fails never describes an
  // aggregate.
  EXPECT_EQ(aggregateUIDs.size(), 3u);
}

// The testing switch CORVELA_TAP_ONLY_AGGREGATE=1 builds the aggregate with
// the tap alone and says so; any other value leaves the usual design, and
// the default stream's lines, as they are.
TEST(CaptureRun, TheTapOnlySwitchLeavesTheOutputDeviceOutOfTheAggregate) {
  const std::string kTapOnly =
      "info: aggregate device holds the tap only (CORVELA_TAP_ONLY_AGGREGATE=1, for testing "
      "only)\n";
  // "0" and "true" show that the variable's mere presence, or another word for yes, does not throw
  // the switch.
  for (const char* value : {"1", "0", "true"}) {
    SCOPED_TRACE(value);
    const bool tapOnly = std::string(value) == "1";
    SimulatedAudioSystem audio;
    useSpeakers(audio);
    ::setenv("CORVELA_TAP_ONLY_AGGREGATE", value, 1);
    // The variable is cleared right after the run, before an ASSERT can leave the test and pass
    // the setting on to later ones.
    const CaptureOutcome run = runCapture(audio, "x");
    ::unsetenv("CORVELA_TAP_ONLY_AGGREGATE");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(audio.aggregateDescriptions().size(), 1u);
    const AggregateDeviceDescription& aggregate = audio.aggregateDescriptions()[0];
    EXPECT_EQ(aggregate.subDevices.empty(), tapOnly);
    EXPECT_EQ(aggregate.mainSubDevice, tapOnly ? "" : "BuiltInSpeakerDevice");
    ASSERT_EQ(aggregate.taps.size(), 1u);
    EXPECT_EQ(aggregate.taps[0].uid, audio.tapDescriptions().at(0).uuid);
    EXPECT_TRUE(aggregate.tapAutoStart);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), kTapOnly), tapOnly ? 1 : 0);
    EXPECT_EQ(run.err.back(), "info: done\n");
  }
}

}  // namespace
}  // namespace corvela
