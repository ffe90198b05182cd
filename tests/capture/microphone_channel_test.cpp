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
#include <optional>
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
    // Cleared byte-wise: an hour of blocks takes no time in the sanitizers' builds either.
    buffer.resize(frames);
    std::memset(buffer.data(), 0, frames * sizeof(float));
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
  std::vector<float> run;

  std::size_t end() const { return first + out.size(); }
  void fillUntil(Microphone& microphone, double seconds) {
    const double ticksPerFrame = kHostFrequency / rate;
    const std::size_t until = std::size_t(seconds * rate);
    while (end() < until) {
      const std::size_t frames = std::min(runFrames, until - end());
      const double host = kHostOrigin + double(end()) * ticksPerFrame;
      microphone.deliverUntil(double(end() + frames) / rate + 0.02);
      run.resize(runFrames);
      channel.fill(host, ticksPerFrame, frames, run.data(), 1);
      out.insert(out.end(), run.begin(), run.begin() + std::ptrdiff_t(frames));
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

// The delay of a sine of `hz` in `out` from frame `first` for `frames`
// frames against the same sine at the frames' own times, in seconds
// (positive: the output is late).
double sineDelay(const Stream& stream, double hz, std::size_t first, std::size_t frames) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t k = first; k < first + frames; ++k) {
    const double w = 2 * kPi * hz * double(k) / stream.rate;
    const double sine = std::sin(w), cosine = std::cos(w), x = stream.at(k);
    ss += sine * sine, cc += cosine * cosine, sc += sine * cosine, xs += x * sine, xc += x * cosine;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;  // x ≈ a sin + b cos = A sin(w - phase)
  const double b = (xc * ss - xs * sc) / det;
  return std::atan2(-b, a) / (2 * kPi * hz);
}

TEST(MicrophoneChannel, JitterInBlockTimesNeverReachesTheAudio) {
  // Every block's host time off by up to ±1 ms, on a device 50 ppm slow: a
  // slow sine comes out as smooth as it went in, and in its place.
  constexpr double kRate = 16000;
  constexpr double kHz = 50;
  constexpr double kLevel = 0.5;
  MicrophoneChannel channel(kRate, kHostFrequency);
  channel.startInput(kRate);
  Microphone microphone(channel, kRate * (1 - 50e-6), 0.3, 160);
  microphone.jitterSeconds = 0.001;
  microphone.sound.clickPeriod = 1e9;
  microphone.sound.toneLevel = kLevel;
  microphone.sound.toneHz = kHz;
  Stream stream(channel, kRate, 700);
  stream.fillUntil(microphone, 20.0);

  // The largest step between two frames: a sine's own, a fraction of a
  // frame's jump (or a restarted filter) adds more.
  const double sineStep = 2 * kPi * kHz * kLevel / kRate;
  double largest = 0;
  for (std::size_t k = std::size_t(0.4 * kRate); k < stream.end(); ++k) {
    largest = std::max(largest, double(std::fabs(stream.at(k) - stream.at(k - 1))));
  }
  EXPECT_LT(largest, 1.01 * sineStep);
  EXPECT_GT(largest, 0.99 * sineStep);
  for (double second = 0.5; second + 0.5 <= 20.0; second += 0.5) {
    EXPECT_LT(std::fabs(sineDelay(stream, kHz, std::size_t(second * kRate), std::size_t(0.5 * kRate))),
              0.0005)
        << "at " << second << " s";
  }
}

class MicrophoneLostInput : public ::testing::TestWithParam<bool> {};

TEST_P(MicrophoneLostInput, TheGapIsSilentAndCountedAndTheAudioAfterItInPlace) {
  // The device loses two seconds of input; its sample time says so, or
  // (without sample times) only its host times do.
  MicrophoneChannel channel(48000, kHostFrequency);
  channel.startInput(48000);
  Microphone microphone(channel, 48000, 0.3, 480);
  microphone.sampleTimes = GetParam();
  microphone.sound.toneLevel = 0.05;
  Stream stream(channel, 48000, 1000);
  stream.fillUntil(microphone, 2.0);
  EXPECT_EQ(channel.takeMissingSeconds(), 0.0);

  const double gapStart = microphone.secondsOf(double(microphone.frame));
  microphone.lose(2.0);
  const double gapEnd = microphone.secondsOf(double(microphone.frame));
  stream.fillUntil(microphone, 6.0);
  EXPECT_NEAR(channel.takeMissingSeconds(), 2.0, 0.005);
  for (std::size_t k = std::size_t((gapStart + 0.002) * 48000); k < std::size_t((gapEnd - 0.002) * 48000); ++k) {
    ASSERT_EQ(stream.at(k), 0.0f) << "frame " << k;
  }
  const std::vector<double> before = stream.clickErrors(microphone, 0.4, gapStart - 0.01);
  const std::vector<double> after = stream.clickErrors(microphone, gapEnd + 0.01, 5.9);
  ASSERT_GE(before.size(), 6u);
  ASSERT_GE(after.size(), 7u);
  EXPECT_LT(worst(before), 0.1);
  EXPECT_LT(worst(after), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Stamps, MicrophoneLostInput, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "SampleAndHostTimes" : "HostTimesOnly");
                         });

TEST(MicrophoneChannel, ANewDeviceAtAnotherRateIsInPlaceFromItsFirstBlocks) {
  MicrophoneChannel channel(48000, kHostFrequency);
  channel.startInput(48000);
  Microphone first(channel, 48000, 0.3, 480);
  first.sound.toneLevel = 0.05;
  Stream stream(channel, 48000, 1000);
  stream.fillUntil(first, 3.0);
  // The old device stops; 40 ms later a new one at 16 000 Hz (really a
  // little faster) starts a timeline of its own.
  channel.startInput(16000);
  Microphone second(channel, 16001, first.secondsOf(double(first.frame)) + 0.04, 160);
  second.sound.toneLevel = 0.05;
  stream.fillUntil(second, 6.0);

  const std::vector<double> errors = stream.clickErrors(second, second.startSeconds + 0.01, 5.9);
  ASSERT_GE(errors.size(), 10u);
  // Until its blocks span two seconds, the new device is taken at its
  // nominal rate (62 ppm off here): a quarter of a millisecond at most.
  EXPECT_LT(worst(errors), 0.00025 * 48000);
  // The change of device is no microphone missing.
  EXPECT_EQ(channel.takeMissingSeconds(), 0.0);
  EXPECT_LT(worst(stream.clickErrors(first, 0.4, 2.9)), 0.1);
}

// One block of `frames` frames whose channels hold these constant values,
// laid out as `layout` says.
enum class Layout { Interleaved, OneBufferEach, WithNullBuffer, WithEmptyBuffer };

struct LayoutCase {
  const char* name;
  Layout layout;
};

class MicrophoneLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MicrophoneLayouts, TheChannelIsTheMeanOfTheInputsChannels) {
  constexpr std::size_t kFrames = 480;
  constexpr double kRate = 48000;
  MicrophoneChannel channel(kRate, kHostFrequency);
  channel.startInput(kRate);
  // Three channels: a sine, a constant, and the sine inverted at half level.
  const auto value = [](std::size_t channelIndex, std::uint64_t frame) {
    const double sine = std::sin(2 * kPi * 100 * double(frame) / kRate);
    return float(channelIndex == 0 ? 0.6 * sine : channelIndex == 1 ? 0.3 : -0.3 * sine);
  };
  std::vector<float> interleaved(3 * kFrames);
  std::vector<float> separate[3];
  std::vector<unsigned char> listBytes(audioBufferListByteSize(4));
  auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
  std::uint64_t frame = 0;
  const auto push = [&] {
    for (std::size_t c = 0; c < 3; ++c) separate[c].resize(kFrames);
    for (std::size_t k = 0; k < kFrames; ++k) {
      for (std::size_t c = 0; c < 3; ++c) {
        interleaved[k * 3 + c] = separate[c][k] = value(c, frame + k);
      }
    }
    const std::uint32_t bytes = kFrames * sizeof(float);
    switch (GetParam().layout) {
      case Layout::Interleaved:
        list->mNumberBuffers = 1;
        list->mBuffers[0] = {3, 3 * bytes, interleaved.data()};
        break;
      case Layout::OneBufferEach:
      case Layout::WithNullBuffer:
      case Layout::WithEmptyBuffer:
        list->mNumberBuffers = 4;
        for (std::uint32_t c = 0; c < 3; ++c) list->mBuffers[c] = {1, bytes, separate[c].data()};
        list->mBuffers[3] = {1, bytes, nullptr};
        if (GetParam().layout == Layout::OneBufferEach) list->mNumberBuffers = 3;
        if (GetParam().layout == Layout::WithEmptyBuffer) {
          list->mBuffers[3] = list->mBuffers[0];
          list->mBuffers[0] = {1, 0, separate[0].data()};
          list->mBuffers[0] = list->mBuffers[3];
          list->mBuffers[3] = {2, 0, interleaved.data()};
        }
        break;
    }
    AudioTimeStamp time{};
    time.mSampleTime = double(frame);
    time.mHostTime = std::uint64_t(hostOf(double(frame) / kRate));
    time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    channel.pushInput(list, &time);
    frame += kFrames;
  };
  for (int block = 0; block < 100; ++block) push();
  channel.pushInput(nullptr, nullptr);

  std::vector<float> out(2 * 48000, 1.0f);
  // Every other sample: the stream's other channels lie between.
  channel.fill(kHostOrigin, kHostFrequency / kRate, 48000, out.data(), 2);
  // From where the filter has the microphone's first frames behind it.
  for (std::size_t k = 200; k < 47000; ++k) {
    const double expected = (value(0, k) + value(1, k) + value(2, k)) / 3.0;
    ASSERT_NEAR(out[2 * k], expected, 1e-3) << "frame " << k;
    ASSERT_EQ(out[2 * k + 1], 1.0f);
  }
  EXPECT_EQ(channel.blocksReceived(), 101u);
  EXPECT_EQ(channel.soundBlocksReceived(), 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, MicrophoneLayouts,
    ::testing::Values(LayoutCase{"Interleaved", Layout::Interleaved},
                      LayoutCase{"OneBufferEach", Layout::OneBufferEach},
                      LayoutCase{"WithNullBuffer", Layout::WithNullBuffer},
                      LayoutCase{"WithEmptyBuffer", Layout::WithEmptyBuffer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicrophoneChannel, SilentBlocksAreCountedApart) {
  MicrophoneChannel channel(48000, kHostFrequency);
  channel.startInput(48000);
  std::vector<float> samples(256, 0.0f);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, std::uint32_t(samples.size() * sizeof(float)), samples.data()};
  channel.pushInput(&list, nullptr);
  samples[200] = -0.0f;
  channel.pushInput(&list, nullptr);
  samples[255] = 1e-9f;
  channel.pushInput(&list, nullptr);
  EXPECT_EQ(channel.blocksReceived(), 3u);
  EXPECT_EQ(channel.soundBlocksReceived(), 1u);
}

TEST(MicrophoneChannel, AnInactiveRecordNoLongerReachesTheChannel) {
  MicrophoneChannel channel(48000, kHostFrequency);
  channel.startInput(48000);
  float samples[64] = {0.5f};
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, sizeof samples, samples};
  MicrophoneRecord record;
  record.channel = &channel;
  EXPECT_EQ(microphoneIOProc(1, nullptr, &list, nullptr, nullptr, nullptr, &record), 0);
  EXPECT_EQ(channel.blocksReceived(), 1u);
  EXPECT_TRUE(deactivateMicrophoneRecord(record, 1.0));
  EXPECT_EQ(microphoneIOProc(1, nullptr, &list, nullptr, nullptr, nullptr, &record), 0);
  EXPECT_EQ(microphoneIOProc(1, nullptr, &list, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(channel.blocksReceived(), 1u);
  // A call that never returns keeps the record busy: the wait gives up.
  MicrophoneRecord stuck;
  stuck.inFlight = 1;
  EXPECT_FALSE(deactivateMicrophoneRecord(stuck, 0.01));
}

TEST(CaptureMicrophoneThreads, BlocksFromTheIOThreadReachTheWriterInPlace) {
  // The microphone's IO thread and the stream's writer on threads of their
  // own, the writer waiting for the audio its runs need; halfway, the input
  // device changes (another rate, so another resampler goes to the writer
  // while it runs). A ring of about a second: twenty seconds pass through
  // only if the writer lets go of what it has written.
  MicrophoneChannel channel(48000, kHostFrequency, 1.0);
  channel.startInput(44100);
  Microphone first(channel, 44100, 0.2, 441);
  first.sound.clickPeriod = 0.5;
  constexpr double kChange = 10.0;
  constexpr double kSeconds = 20.0;
  std::optional<Microphone> second;
  std::atomic<double> writtenSeconds{0.0};
  std::atomic<bool> microphoneDone{false};
  std::thread io([&] {
    Microphone* microphone = &first;
    for (;;) {
      const double now = microphone->secondsOf(double(microphone->frame));
      if (now >= kSeconds + 0.1) break;
      if (microphone == &first && now >= kChange) {
        // Between two IO procedure calls: no call is running.
        channel.startInput(16000);
        second.emplace(channel, 16000, now + 0.03, 160);
        second->sound.clickPeriod = 0.5;
        microphone = &*second;
      }
      while (now > writtenSeconds.load() + 0.5) std::this_thread::yield();
      microphone->pushBlock();
    }
    microphoneDone = true;
  });
  Stream stream(channel, 48000, 1024);
  const double ticksPerFrame = kHostFrequency / 48000;
  while (stream.end() < std::size_t(kSeconds * 48000)) {
    const double host = kHostOrigin + double(stream.end()) * ticksPerFrame;
    const double runEnd = host + 1024 * ticksPerFrame;
    while (double(channel.arrivedUntilHostTime()) < runEnd && !microphoneDone) {
      std::this_thread::yield();
    }
    stream.out.resize(stream.out.size() + 1024);
    channel.fill(host, ticksPerFrame, 1024, &stream.out[stream.out.size() - 1024], 1);
    writtenSeconds = double(stream.end()) / 48000;
  }
  io.join();
  const std::vector<double> before = stream.clickErrors(first, 0.3, kChange - 0.1);
  ASSERT_GE(before.size(), 19u);
  EXPECT_LT(worst(before), 0.1);
  ASSERT_TRUE(second.has_value());
  const std::vector<double> after = stream.clickErrors(*second, kChange + 0.1, kSeconds - 0.1);
  ASSERT_GE(after.size(), 19u);
  EXPECT_LT(worst(after), 0.1);
  EXPECT_EQ(channel.takeMissingSeconds(), 0.0);
}

}  // namespace
}  // namespace corvela
