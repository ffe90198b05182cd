// The microphone beside the system audio on the simulated system: the
// frame layout and its lines for each system channel count and encoding,
// no input device, the Bluetooth rule, an input that goes away and comes
// back, and the silent-microphone watch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "app/options.h"
#include "audio/simulated/simulated_audio.h"
#include "capture/setup/microphone_input.h"
#include "capture_test_support.h"
#include "tool_run.h"
#include "std_streams.h"

namespace corvela {
namespace {

using testing::countOf;
using testing::Lines;
using testing::waitFor;

constexpr std::uint64_t kT0 = 1000ull * 1000000000ull;
constexpr AudioObjectID kMic = 0x60;
const std::string kMicUID = "BuiltInMicrophoneDevice";
const std::string kNoMicrophone = "info: no microphone; its channel stays silent\n";

using Outcome = testing::ToolOutcome;
using testing::runToolOn;

SimulatedAudioSystem::InputDevice microphone(std::uint32_t transport = 0) {
  SimulatedAudioSystem::InputDevice device;
  device.id = kMic;
  device.uid = kMicUID;
  device.name = "Built-in Microphone";
  device.nominalRate = 48000.0;
  device.channels = 1;
  device.transport = transport;
  return device;
}

void setUpSystem(SimulatedAudioSystem& audio) {
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
}

std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> int16sAsFloats(const std::string& bytes) {
  std::vector<float> samples;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto sample = std::int16_t(std::uint16_t(std::uint8_t(bytes[i])) |
                                     std::uint16_t(std::uint8_t(bytes[i + 1])) << 8);
    samples.push_back(float(sample) / 32767.0f);
  }
  return samples;
}

// Each frame: the system channels, then the microphone. The system's
// block and the microphone's cover the same host time, so every frame
// carries both.
TEST(CaptureMicrophone, EachFrameCarriesTheSystemChannelsThenTheMicrophone) {
  const struct {
    std::vector<std::string> args;
    std::uint32_t channels;
    std::string formatLine;
    std::string layoutLine;
  } rows[] = {
      {{"--microphone"}, 3, "info: format sampleRate=48000.0 channels=3 bitsPerChannel=32\n",
       "info: channel layout system-left,system-right,microphone\n"},
      {{"--microphone", "--channels", "1"}, 2,
       "info: format sampleRate=48000.0 channels=2 bitsPerChannel=32\n",
       "info: channel layout system,microphone\n"},
      {{"--channels", "2", "--sample-format", "s16", "--microphone"}, 3,
       "info: format sampleRate=48000.0 channels=3 bitsPerChannel=16\n",
       "info: channel layout system-left,system-right,microphone\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.formatLine);
    SimulatedAudioSystem audio;
    setUpSystem(audio);
    audio.addInputDevice(microphone());
    audio.setDefaultInputDevice(kMic);
    constexpr std::size_t kFrames = 4800;
    const Outcome run = runToolOn(audio, row.args, [&] {
      ASSERT_TRUE(waitFor([&] { return audio.isInputRunning(kMic); }));
      std::vector<float> stereo;
      for (std::size_t f = 0; f < kFrames; ++f) {
        stereo.push_back(0.5f);
        stereo.push_back(-0.25f);
      }
      audio.queueInputBlock(kMic, std::vector<float>(kFrames + 960, 0.125f), 0, kT0);
      ASSERT_TRUE(audio.waitUntilInputDelivered(kMic));
      audio.queueTimedBlock({SimulatedBuffer::ofFloats(stereo, 2)}, 0, kT0);
      audio.waitUntilDelivered();
    });
    ASSERT_EQ(run.status, 0) << testing::joined(run.err);
    const std::string s16Line = row.formatLine.find("=16") != std::string::npos
                                    ? "info: sample format s16le\n"
                                    : "";
    // The lines in their order, the microphone's right after the format's.
    Lines expected = {"info: output device uid=BuiltInSpeakerDevice\n"};
    const auto at = std::find(run.err.begin(), run.err.end(), row.formatLine);
    ASSERT_NE(at, run.err.end()) << testing::joined(run.err);
    Lines following(at, std::min(run.err.end(), at + (s16Line.empty() ? 4 : 5)));
    Lines wanted = {row.formatLine};
    if (!s16Line.empty()) wanted.push_back(s16Line);
    wanted.push_back(row.layoutLine);
    wanted.push_back("info: input device uid=" + kMicUID + "\n");
    wanted.push_back("info: aggregate device ready\n");
    EXPECT_EQ(following, wanted);

    const std::vector<float> samples =
        s16Line.empty() ? floatsOf(run.out) : int16sAsFloats(run.out);
    ASSERT_EQ(samples.size(), kFrames * row.channels);
    const float tolerance = s16Line.empty() ? 1e-6f : 1e-4f;
    std::size_t micFrames = 0;
    for (std::size_t f = 0; f < kFrames; ++f) {
      const float* frame = samples.data() + f * row.channels;
      if (row.channels == 3) {
        ASSERT_NEAR(frame[0], 0.5f, tolerance) << f;
        ASSERT_NEAR(frame[1], -0.25f, tolerance) << f;
      } else {
        ASSERT_NEAR(frame[0], 0.125f, tolerance) << f;  // the mean of the system's two
      }
      if (std::fabs(frame[row.channels - 1] - 0.125f) < 1e-3f) ++micFrames;
    }
    // The microphone is there for the block's time, apart from the filter's
    // edge at its start.
    EXPECT_GE(micFrames, kFrames - 200);
  }
}

// Without an input device the channel is silence, and capture goes on;
// without the option, no input device is opened at all.
TEST(CaptureMicrophone, NoInputDeviceLeavesItsChannelSilentAndNoOptionOpensNone) {
  {
    SimulatedAudioSystem audio;
    setUpSystem(audio);
    const Outcome run = runToolOn(audio, {"--microphone"}, [&] {
      audio.queueTimedBlock({SimulatedBuffer::ofFloats(std::vector<float>(960, 0.5f), 2)}, 0, kT0);
      audio.waitUntilDelivered();
    });
    ASSERT_EQ(run.status, 0) << testing::joined(run.err);
    EXPECT_EQ(countOf(run.err, kNoMicrophone), 1u) << testing::joined(run.err);
    const std::vector<float> samples = floatsOf(run.out);
    ASSERT_EQ(samples.size(), 480u * 3);
    for (std::size_t f = 0; f < 480; ++f) {
      EXPECT_EQ(samples[f * 3], 0.5f);
      EXPECT_EQ(samples[f * 3 + 2], 0.0f);
    }
  }
  {
    SimulatedAudioSystem audio;
    setUpSystem(audio);
    audio.addInputDevice(microphone());
    audio.setDefaultInputDevice(kMic);
    const Outcome run = runToolOn(audio, {}, [&] {
      audio.queueTimedBlock({SimulatedBuffer::ofFloats(std::vector<float>(960, 0.5f), 2)}, 0, kT0);
      audio.waitUntilDelivered();
    });
    ASSERT_EQ(run.status, 0);
    EXPECT_FALSE(audio.isInputRunning(kMic));
    EXPECT_EQ(run.out.size(), 480u * 8);
    for (const std::string& line : run.err) EXPECT_EQ(line.find("microphone"), std::string::npos);
  }
}

// An idle Bluetooth headset's microphone stays closed until another
// application records from it; then it opens.
TEST(CaptureMicrophone, AnIdleBluetoothMicrophoneOpensOnlyOnceAnotherApplicationRecords) {
  SimulatedAudioSystem audio;
  setUpSystem(audio);
  SimulatedAudioSystem::InputDevice headset = microphone(kAudioDeviceTransportTypeBluetooth);
  headset.name = "Ana's Headphones";
  audio.addInputDevice(headset);
  audio.setDefaultInputDevice(kMic);
  // An application that records, from another input at first.
  const SimulatedProcess caller{0x71, 5151, std::string("com.example.call"), 1, 1};
  audio.setProcesses({caller});
  audio.setProcessInputDevices(0x71, {0x62});
  const Outcome run = runToolOn(audio, {"--microphone"}, [&] {
    // Checks come and go while nobody records from it.
    const std::size_t reads = audio.readCount(kAudioHardwarePropertyDefaultInputDevice);
    EXPECT_TRUE(waitFor([&] {
      return audio.readCount(kAudioHardwarePropertyDefaultInputDevice) >= reads + 2;
    }));
    EXPECT_FALSE(audio.isInputRunning(kMic));
    audio.setProcessInputDevices(0x71, {kMic});
    EXPECT_TRUE(waitFor([&] { return audio.isInputRunning(kMic); }));
  });
  ASSERT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err,
                    "info: microphone not opened: \"Ana's Headphones\" is a Bluetooth headset that "
                    "no application records from (opening it would lower its playback to call "
                    "quality)\n"),
            1u)
      << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, "info: input device uid=" + kMicUID + "\n"), 1u);
  EXPECT_FALSE(audio.isInputRunning(kMic));  // closed at the end
}

// The input goes away mid-run: the channel is silence and capture goes on;
// when an input is the default again, the microphone follows it.
TEST(CaptureMicrophone, AnInputThatGoesAwayIsFollowedWhenOneIsBack) {
  SimulatedAudioSystem audio;
  setUpSystem(audio);
  audio.addInputDevice(microphone());
  audio.setDefaultInputDevice(kMic);
  SimulatedAudioSystem::InputDevice other = microphone();
  other.id = 0x61;
  other.uid = "USBHeadsetMic";
  other.nominalRate = 16000.0;
  constexpr std::uint64_t kBlock = 100000000;  // 0.1 s of host time
  const auto systemBlock = [&](std::uint64_t host, double sampleTime) {
    audio.queueTimedBlock({SimulatedBuffer::ofFloats(std::vector<float>(9600, 0.5f), 2)},
                          sampleTime, host);
    audio.waitUntilDelivered();
  };
  const auto twoChecks = [&] {
    const std::size_t reads = audio.readCount(kAudioHardwarePropertyDefaultInputDevice);
    EXPECT_TRUE(waitFor([&] {
      return audio.readCount(kAudioHardwarePropertyDefaultInputDevice) >= reads + 2;
    }));
  };
  const Outcome run = runToolOn(audio, {"--microphone"}, [&] {
    ASSERT_TRUE(waitFor([&] { return audio.isInputRunning(kMic); }));
    audio.queueInputBlock(kMic, std::vector<float>(4800, 0.25f), 0, kT0);
    ASSERT_TRUE(audio.waitUntilInputDelivered(kMic));
    systemBlock(kT0, 0);
    audio.removeInputDevice(kMic);
    twoChecks();  // they see no input at all
    systemBlock(kT0 + kBlock, 4800);  // its microphone is gone
    twoChecks();
    audio.addInputDevice(other);
    audio.setDefaultInputDevice(other.id);
    EXPECT_TRUE(waitFor([&] { return audio.isInputRunning(other.id); }));
    audio.queueInputBlock(other.id, std::vector<float>(1600, 0.25f), 0, kT0 + 2 * kBlock);
    ASSERT_TRUE(audio.waitUntilInputDelivered(other.id));
    systemBlock(kT0 + 2 * kBlock, 9600);
    twoChecks();
  });
  ASSERT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, kNoMicrophone), 1u) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, "info: input device changed uid=USBHeadsetMic\n"), 1u);
  // The time without a microphone is told once, when one delivers again.
  std::size_t lostLines = 0;
  for (const std::string& line : run.err) {
    if (line.find("s of microphone audio lost; silence written in its place") == std::string::npos) {
      continue;
    }
    ++lostLines;
    EXPECT_EQ(line.rfind("info: 0.1", 0), 0u) << line;
  }
  EXPECT_EQ(lostLines, 1u) << testing::joined(run.err);
  EXPECT_EQ(run.err.back(), "info: done\n");
  // The microphone's channel: there, then silence while it was gone, then
  // the other device's.
  const std::vector<float> samples = floatsOf(run.out);
  ASSERT_EQ(samples.size(), 3u * 14400);
  const auto mic = [&](std::size_t frame) { return samples[frame * 3 + 2]; };
  EXPECT_NEAR(mic(2400), 0.25f, 1e-3f);
  EXPECT_EQ(mic(4800 + 2400), 0.0f);
  EXPECT_NEAR(mic(9600 + 2400), 0.25f, 1e-3f);
}

TEST(MicrophoneSilence, TheLineComesOnceAfterThirtySecondsOfSystemSoundWithASilentMicrophone) {
  MicrophoneSilenceWatch watch;
  std::uint64_t system = 0;
  int warnings = 0;
  // 29 s of system sound: not yet; quiet system time does not count.
  for (int s = 0; s < 29; ++s) warnings += checkMicrophoneSilence(watch, 1.0, ++system, 0, true);
  for (int s = 0; s < 10; ++s) warnings += checkMicrophoneSilence(watch, 1.0, system, 0, true);
  EXPECT_EQ(warnings, 0);
  warnings += checkMicrophoneSilence(watch, 1.0, ++system, 0, true);
  EXPECT_EQ(warnings, 1);
  for (int s = 0; s < 40; ++s) warnings += checkMicrophoneSilence(watch, 1.0, ++system, 0, true);
  EXPECT_EQ(warnings, 1);
  // A microphone that delivered sound, or none open, never warns.
  MicrophoneSilenceWatch heard;
  EXPECT_FALSE(checkMicrophoneSilence(heard, 1.0, 1, 1, true));
  for (int s = 0; s < 40; ++s) EXPECT_FALSE(checkMicrophoneSilence(heard, 1.0, 2 + s, 1, true));
  MicrophoneSilenceWatch closed;
  for (int s = 0; s < 40; ++s) EXPECT_FALSE(checkMicrophoneSilence(closed, 1.0, 1 + s, 0, false));
  EXPECT_EQ(microphoneSilenceLine("/Applications/Notes.app/Contents/MacOS/Notes"),
            "info: the microphone has delivered only silence for 30 s \u2014 microphone access may "
            "not be allowed for the application that started this tool "
            "(/Applications/Notes.app/Contents/MacOS/Notes)\n");
  EXPECT_EQ(microphoneLostLine(1.254), "info: 1.25 s of microphone audio lost; silence written in its place\n");
}

TEST(MicrophoneOption, TheFlagAsksForTheChannelAndChangesNothingElse) {
  std::string error;
  const std::optional<CaptureRequest> with = parseCaptureRequest({"tool", "--microphone"}, &error);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->microphone);
  EXPECT_TRUE(isDefaultRequest(*with));  // the system's format is asked as without it
  const std::optional<CaptureRequest> without = parseCaptureRequest({"tool"}, &error);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->microphone);
}

}  // namespace
}  // namespace corvela
