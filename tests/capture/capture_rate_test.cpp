// The rate of the stream on a simulated system that acts as Macs are
// measured to: the tap's format reads 48 kHz whatever the devices run at,
// while the aggregate device delivers at its output device's rate. The
// stream must carry the rate it announces: its length is the time that
// passed, and a 1 kHz tone stays a 1 kHz tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
#include "capture/realtime/capture_stream.h"
#include "capture_test_support.h"
#include "std_streams.h"

namespace corvela {
namespace {

using testing::countOf;
using testing::Lines;
using testing::StopPipe;
using testing::waitFor;

const PreflightLibrary kGranted{PREFLIGHT_GRANTED_LIBRARY, "TCCAccessPreflight"};
constexpr std::uint64_t kSecond = 1000000000;
constexpr std::uint64_t kT0 = 1000 * kSecond;  // the injected host clock at start
constexpr double kPi = 3.14159265358979323846;
const std::string kSpeakers = "BuiltInSpeakerDevice";

struct RateRun {
  int status = -1;
  std::vector<float> out;  // interleaved stereo
  Lines err;
};

// Runs capture while `during` acts from another thread once the device
// runs; the stop byte follows.
RateRun runWhile(SimulatedAudioSystem& audio, const std::function<void()>& during) {
  StopPipe input;
  RateRun run;
  std::thread actor([&] {
    if (waitFor([&] { return audio.isRunning(); })) during();
    input.stop();
  });
  testing::RedirectedStdStreams streams(input.fds[0]);
  run.status = runCaptureMode(audio, false, kGranted);
  streams.finish();
  actor.join();
  run.out.resize(streams.out.size() / sizeof(float));
  std::memcpy(run.out.data(), streams.out.data(), run.out.size() * sizeof(float));
  run.err = testing::linesOf(streams.err);
  return run;
}

// Blocks of 10 ms of a 1 kHz sine of 0.5 at `rate`, stereo, from the
// device's frame `first` on, for `seconds`; host times from `host` on, one
// block every 10 ms (0: the simulator's own, from the sample time).
void queueTone(SimulatedAudioSystem& audio, double rate, double first, double seconds,
               std::uint64_t host = 0) {
  const std::size_t frames = std::size_t(rate / 100);
  const int blocks = int(std::lround(seconds * 100));
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const double n = double(b) * double(frames) + double(i);
      samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(2 * kPi * 1000 * n / rate));
    }
    const double sampleTime = first + double(b) * double(frames);
    if (host == 0) {
      audio.queueTimedBlock({SimulatedBuffer::ofFloats(samples, 2)}, sampleTime);
    } else {
      audio.queueTimedBlock({SimulatedBuffer::ofFloats(samples, 2)}, sampleTime,
                            host + std::uint64_t(b) * kSecond / 100);
    }
  }
}

// The level of a sine of `frequency` that best fits the left channel over
// `frames` frames from `first` (least squares), and the level of what is
// left: a tone at another frequency fits badly and leaves much.
struct Fit {
  double level = 0;
  double rest = 0;
};
Fit fitLeft(const std::vector<float>& out, double rate, double frequency, std::size_t first,
            std::size_t frames) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  for (std::size_t n = first; n < first + frames; ++n) {
    const double c = std::cos(2 * kPi * frequency * double(n) / rate);
    const double s = std::sin(2 * kPi * frequency * double(n) / rate);
    const double x = out[2 * n];
    cc += c * c, ss += s * s, cs += c * s, xc += x * c, xs += x * s;
  }
  const double det = cc * ss - cs * cs;
  const double a = (xc * ss - xs * cs) / det;
  const double b = (xs * cc - xc * cs) / det;
  double rest = 0;
  for (std::size_t n = first; n < first + frames; ++n) {
    const double e = out[2 * n] - a * std::cos(2 * kPi * frequency * double(n) / rate) -
                     b * std::sin(2 * kPi * frequency * double(n) / rate);
    rest += e * e;
  }
  return {std::hypot(a, b), std::sqrt(2 * rest / double(frames))};
}

std::string formatLineAt(double rate) {
  char line[96];
  std::snprintf(line, sizeof line, "info: format sampleRate=%.1f channels=2 bitsPerChannel=32\n",
                rate);
  return line;
}

bool anyLineHas(const Lines& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

void expectTone(const std::vector<float>& out, double rate, double from, double to) {
  const Fit fit = fitLeft(out, rate, 1000, std::size_t(from * rate), std::size_t((to - from) * rate));
  EXPECT_NEAR(fit.level, 0.5, 0.006);  // 0.1 dB
  EXPECT_LT(fit.rest, 0.005);
}

void useMacRates(SimulatedAudioSystem& audio, double deviceRate) {
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, kSpeakers);
  audio.setDeliveryFollowsDevice(true);
  audio.setDeviceRate(kSpeakers, deviceRate);
}

// Whatever the output device runs at, the stream announces that rate and
// carries it: as long as the time, the tone unchanged, nothing "lost".
TEST(CaptureRate, TheStreamCarriesTheRateTheAggregateDelivers) {
  for (const double rate : {16000.0, 24000.0, 44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    SimulatedAudioSystem audio;
    useMacRates(audio, rate);
    const RateRun run = runWhile(audio, [&] {
      queueTone(audio, rate, 0, 2.0);
      audio.waitUntilDelivered();
    });
    EXPECT_EQ(run.status, 0) << testing::joined(run.err);
    EXPECT_EQ(countOf(run.err, formatLineAt(rate)), 1u) << testing::joined(run.err);
    EXPECT_FALSE(anyLineHas(run.err, "lost")) << testing::joined(run.err);
    EXPECT_FALSE(anyLineHas(run.err, "format changed")) << testing::joined(run.err);
    EXPECT_NEAR(double(run.out.size() / 2), 2.0 * rate, rate / 100);
    ASSERT_GE(run.out.size() / 2, std::size_t(1.9 * rate));
    expectTone(run.out, rate, 0.1, 1.9);
  }
}

// A headset that switches to its hands-free profile mid-run: the stream
// stays at the announced 48 kHz, says so once, and keeps time and tone.
TEST(CaptureRate, ARateChangeMidRunIsConvertedToTheAnnouncedRate) {
  SimulatedAudioSystem audio;
  useMacRates(audio, 48000);
  const RateRun run = runWhile(audio, [&] {
    queueTone(audio, 48000, 0, 1.0);
    audio.waitUntilDelivered();
    audio.setDeviceRate(kSpeakers, 24000);
    ASSERT_TRUE(waitFor([&] {
      return audio.readCount(kAudioDevicePropertyNominalSampleRate) >= 4;  // two checks since
    }));
    // The device's frame count goes on at the new rate.
    queueTone(audio, 24000, 48000, 1.0, kT0 + kSecond);
    audio.waitUntilDelivered();
  });
  EXPECT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, formatLineAt(48000)), 1u) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, "info: audio format changed: 48000.0 Hz 2 ch \u2192 24000.0 Hz 2 ch "
                             "(converted to 48000.0 Hz 2 ch)\n"),
            1u)
      << testing::joined(run.err);
  EXPECT_FALSE(anyLineHas(run.err, "lost")) << testing::joined(run.err);
  EXPECT_NEAR(double(run.out.size() / 2), 2.0 * 48000, 480);
  ASSERT_GE(run.out.size() / 2, std::size_t(1.9 * 48000));
  expectTone(run.out, 48000, 0.1, 0.9);
  expectTone(run.out, 48000, 1.1, 1.9);
}

// No property tells: the aggregate device says 48 kHz like the tap, but the
// frames arrive at 44.1 kHz. Counted against the host clock over a few
// seconds, they show the rate: said once, and converted from then on.
TEST(CaptureRate, FramesCountedPerHostSecondShowARateNoPropertyReports) {
  SimulatedAudioSystem audio;
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, kSpeakers);
  const double seconds = 1.0 + CaptureStream::kRateWindowSeconds;
  const RateRun run = runWhile(audio, [&] {
    queueTone(audio, 44100, 0, seconds, kT0);
    audio.waitUntilDelivered();
    const std::size_t reads = audio.readCount(kAudioDevicePropertyNominalSampleRate);
    ASSERT_TRUE(waitFor(
        [&] { return audio.readCount(kAudioDevicePropertyNominalSampleRate) >= reads + 2; }));
    queueTone(audio, 44100, seconds * 44100, 2.0, kT0 + std::uint64_t(seconds * kSecond));
    audio.waitUntilDelivered();
  });
  EXPECT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, formatLineAt(48000)), 1u) << testing::joined(run.err);
  EXPECT_EQ(countOf(run.err, "info: audio format changed: 48000.0 Hz 2 ch \u2192 44100.0 Hz 2 ch "
                             "(converted to 48000.0 Hz 2 ch)\n"),
            1u)
      << testing::joined(run.err);
  // Before the count showed the rate, the stream ran short and silence made
  // up the time; after it, the time and the tone are right.
  EXPECT_NEAR(double(run.out.size() / 2), (seconds + 2.0) * 48000, 480);
  ASSERT_GE(run.out.size() / 2, std::size_t((seconds + 1.9) * 48000));
  expectTone(run.out, 48000, seconds + 0.1, seconds + 1.9);
}

}  // namespace
}  // namespace corvela
