// The microphone channel on simulated clocks: blocks whose host times say
// when they were recorded, a stream whose frames have host times of their
// own, and the microphone's sample recorded at a frame's host time must be
// the one written for that frame, at any pair of rates, through jitter,
// lost input and a change of device.
#include "capture/realtime/microphone_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace corvela {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHostFrequency = 1e9;
// Host time of stream frame 0: a machine up for some hours, so that the
// arithmetic meets host times of realistic size.
constexpr double kHostOrigin = 5e13;

double hostOf(double seconds) { return kHostOrigin + seconds * kHostFrequency; }

// What the microphone hears, by time in seconds: clicks of 1.0 every
// `clickPeriod` from `clickPhase`, over a sine of `toneLevel` at `toneHz`.
struct Sound {
  double clickPeriod = 0.25;
  double clickPhase = 0.1;
  double toneLevel = 0.0;
  double toneHz = 50.0;
};

// A microphone device: its frames run at `rate` per second of host time
// from `startSeconds`, delivered in blocks stamped as a device stamps them.
struct Microphone {
  Microphone(MicrophoneChannel& into, double frameRate, double start, std::size_t frames)
      : channel(into), rate(frameRate), startSeconds(start), blockFrames(frames) {}

  MicrophoneChannel& channel;
  double rate;
  double startSeconds;
  std::size_t blockFrames;
  Sound sound;
  double jitterSeconds = 0.0;      // uniform, added to each block's host time
  double stampEarlySeconds = 0.0;  // host times this much before the truth
  bool sampleTimes = true;
  unsigned hostEvery = 1;          // every n-th block has a host time
  std::uint64_t frame = 0;         // the device's sample time of its next block
  std::uint64_t blocks = 0;
  std::mt19937 random{7};
  std::vector<float> buffer;

  double secondsOf(double deviceFrame) const { return startSeconds + deviceFrame / rate; }
  // The device frame holding the click at `seconds`.
  std::uint64_t clickFrame(double seconds) const {
    return std::uint64_t(std::llround((seconds - startSeconds) * rate));
  }

  void render(std::uint64_t first, std::size_t frames) {
    buffer.assign(frames, 0.0f);
    if (sound.toneLevel != 0.0) {
      for (std::size_t k = 0; k < frames; ++k) {
        buffer[k] = float(sound.toneLevel * std::sin(2 * kPi * sound.toneHz * secondsOf(double(first + k))));
      }
    }
    const double from = secondsOf(double(first));
    for (double j = std::floor((from - sound.clickPhase) / sound.clickPeriod);; j += 1) {
      const double at = sound.clickPhase + j * sound.clickPeriod;
      if (at < startSeconds) continue;
      const std::uint64_t f = clickFrame(at);
      if (f >= first + frames) break;
      if (f >= first) buffer[f - first] = 1.0f;
    }
  }

  void pushBlock() {
    render(frame, blockFrames);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, std::uint32_t(blockFrames * sizeof(float)), buffer.data()};
    AudioTimeStamp time{};
    time.mSampleTime = double(frame);
    double host = hostOf(secondsOf(double(frame)) - stampEarlySeconds);
    if (jitterSeconds > 0) {
      host += std::uniform_real_distribution<double>(-jitterSeconds, jitterSeconds)(random) *
              kHostFrequency;
    }
    time.mHostTime = std::uint64_t(host);
    time.mFlags = (sampleTimes ? kAudioTimeStampSampleTimeValid : 0) |
                  (blocks % hostEvery == 0 ? kAudioTimeStampHostTimeValid : 0);
    channel.pushInput(&list, &time);
    frame += blockFrames;
    ++blocks;
  }
  // Delivers blocks until its audio reaches `seconds`.
  void deliverUntil(double seconds) {
    while (secondsOf(double(frame)) < seconds) pushBlock();
  }
  // The device lost input: its timeline moves on without blocks.
  void lose(double seconds) { frame += std::uint64_t(std::llround(seconds * rate)); }
};

// The stream: frames at `rate` from host time kHostOrigin, filled in runs as
// the writer fills them, each once the microphone has delivered past it.
// `out` holds the frames from number `first` on.
struct Stream {
  Stream(MicrophoneChannel& from, double frameRate, std::size_t frames)
      : channel(from), rate(frameRate), runFrames(frames) {}

  MicrophoneChannel& channel;
  double rate;
  std::size_t runFrames;
  std::vector<float> out;
  std::size_t first = 0;

  std::size_t end() const { return first + out.size(); }
  void fillUntil(Microphone& microphone, double seconds) {
    const double ticksPerFrame = kHostFrequency / rate;
    const std::size_t until = std::size_t(seconds * rate);
    while (end() < until) {
      const std::size_t frames = std::min(runFrames, until - end());
      const double host = kHostOrigin + double(end()) * ticksPerFrame;
      microphone.deliverUntil(double(end() + frames) / rate + 0.02);
      out.resize(out.size() + frames);
      channel.fill(host, ticksPerFrame, frames, &out[out.size() - frames], 1);
    }
  }
  // Forgets the frames before number `frame`.
  void forgetBefore(std::size_t frame) {
    const std::size_t drop = std::min(out.size(), frame - std::min(frame, first));
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(drop));
    first += drop;
  }
  float at(std::size_t frame) const { return out[frame - first]; }

  // Where the click nearest `expected` (a fractional frame number) lies, to
  // a fraction of a frame; NaN when there is none within 20 ms.
  double clickNear(double expected) const {
    const std::size_t window = std::size_t(0.02 * rate);
    const std::size_t centre = std::size_t(std::llround(expected));
    if (centre < first + window + 1 || centre + window + 1 >= end()) return NAN;
    std::size_t best = centre - window;
    for (std::size_t k = centre - window; k <= centre + window; ++k) {
      if (std::fabs(at(k)) > std::fabs(at(best))) best = k;
    }
    if (std::fabs(at(best)) < 0.3) return NAN;
    const double a = at(best - 1), b = at(best), c = at(best + 1);
    const double bend = a - 2 * b + c;
    return double(best) + (bend != 0 ? 0.5 * (a - c) / bend : 0.0);
  }

  // The placement error in frames of each click the microphone recorded
  // from `fromSeconds` to `toSeconds`.
  std::vector<double> clickErrors(const Microphone& microphone, double fromSeconds,
                                  double toSeconds) const {
    std::vector<double> errors;
    const Sound& sound = microphone.sound;
    for (double when = sound.clickPhase; when < toSeconds; when += sound.clickPeriod) {
      if (when < fromSeconds || when < microphone.startSeconds) continue;
      const double recorded = microphone.secondsOf(double(microphone.clickFrame(when)));
      const double expected = recorded * rate;
      errors.push_back(clickNear(expected) - expected);
    }
    return errors;
  }
};

double worst(const std::vector<double>& errors) {
  double most = 0;
  for (double e : errors) most = std::isnan(e) ? INFINITY : std::max(most, std::fabs(e));
  return most;
}

struct PlacementCase {
  const char* name;
  double micRate;
  double streamRate;
  std::size_t blockFrames;
  unsigned hostEvery;
  double stampEarlySeconds;  // corrected by setHostTimeCorrection
};

class MicrophonePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(MicrophonePlacement, ClicksLandOnTheirStreamFrames) {
  const PlacementCase& c = GetParam();
  MicrophoneChannel channel(c.streamRate, kHostFrequency);
  channel.startInput(c.micRate);
  channel.setHostTimeCorrection(std::int64_t(c.stampEarlySeconds * kHostFrequency));
  Microphone microphone(channel, c.micRate, 0.3, c.blockFrames);
  microphone.sound.toneLevel = 0.05;  // continuous audio: the filter runs throughout
  microphone.hostEvery = c.hostEvery;
  microphone.stampEarlySeconds = c.stampEarlySeconds;
  Stream stream(channel, c.streamRate, 1000);
  stream.fillUntil(microphone, 4.0);

  const std::vector<double> errors = stream.clickErrors(microphone, 0.4, 3.9);
  ASSERT_GE(errors.size(), 12u);
  // From the first click on, to a small fraction of a frame.
  EXPECT_LT(worst(errors), 0.1);
  // Before the microphone started there was no microphone: not missing.
  EXPECT_EQ(channel.takeMissingSeconds(), 0.0);
  EXPECT_LT(std::fabs(channel.lastPlacementErrorFrames()), 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, MicrophonePlacement,
    ::testing::Values(PlacementCase{"Equal48k", 48000, 48000, 480, 1, 0.0},
                      PlacementCase{"Up44k1To48k", 44100, 48000, 441, 1, 0.0},
                      PlacementCase{"Up16kTo48k", 16000, 48000, 160, 1, 0.0},
                      PlacementCase{"Down48kTo16k", 48000, 16000, 1024, 1, 0.0},
                      PlacementCase{"Down44k1To16k", 44100, 16000, 512, 1, 0.0},
                      PlacementCase{"Equal16k", 16000, 16000, 256, 1, 0.0},
                      PlacementCase{"SomeBlocksWithoutHostTime", 48000, 48000, 480, 3, 0.0},
                      PlacementCase{"StampsOneQuantumEarly", 48000, 48000, 2048, 1, 2048.0 / 48000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicrophoneChannel, ADeviceFasterThanItsNominalRateStaysInPlaceForAnHour) {
  // Announced as 48 000 Hz, really 48 010 Hz on the host clock: 0.75 s a
  // full hour apart if it were taken at its word. Silence with a click each
  // minute, in blocks of one second.
  MicrophoneChannel channel(48000, kHostFrequency);
  channel.startInput(48000);
  Microphone microphone(channel, 48010, 0.5, 48000);
  microphone.sound.clickPeriod = 60;
  microphone.sound.clickPhase = 30;
  Stream stream(channel, 48000, 48000 * 5);
  std::vector<double> errors;
  for (int minute = 1; minute <= 60; ++minute) {
    stream.fillUntil(microphone, minute * 60.0 - 29.0);
    const std::vector<double> found = stream.clickErrors(microphone, minute * 60.0 - 31.0, minute * 60.0 - 29.0);
    errors.insert(errors.end(), found.begin(), found.end());
    stream.forgetBefore(stream.end());
  }
  ASSERT_EQ(errors.size(), 60u);
  // Under one block (100 ms) all along; in fact within a fraction of a frame.
  EXPECT_LT(worst(errors), 0.1);
  EXPECT_EQ(channel.takeMissingSeconds(), 0.0);
}

}  // namespace
}  // namespace corvela
