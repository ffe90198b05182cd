#include "acceptance/stream_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace corvela::acceptance {
namespace {

std::vector<float> stereoSine(double frequency, double amplitude, double seconds,
                              double rate = 48000) {
  std::vector<float> samples;
  for (std::size_t frame = 0; frame < std::size_t(seconds * rate); ++frame) {
    const auto value = float(amplitude * std::sin(2 * std::numbers::pi * frequency * frame / rate));
    samples.push_back(value);
    samples.push_back(value);
  }
  return samples;
}

TEST(StreamAnalysis, FindsTheFrequencyAndLevelOfATone) {
  struct Case {
    double frequency, amplitude, rate;
  };
  for (const Case c : {Case{1000, 0.25, 48000}, Case{997.3, 0.5, 48000}, Case{440, 0.01, 44100},
                       Case{15000, 1.0, 48000}, Case{60, 0.25, 96000}}) {
    SCOPED_TRACE(c.frequency);
    const ToneMeasure tone = measureTone(stereoSine(c.frequency, c.amplitude, 1.0, c.rate), 2, c.rate);
    EXPECT_NEAR(tone.frequency, c.frequency, 0.5);
    EXPECT_NEAR(tone.peakDb, 20 * std::log10(c.amplitude), 0.05);
    EXPECT_NEAR(tone.rmsDb, 20 * std::log10(c.amplitude) - 3.01, 0.05);
  }
}

TEST(StreamAnalysis, SilenceAndTooShortWindowsGiveNoFrequency) {
  const std::vector<float> silence(96000, 0.0f);
  const ToneMeasure quiet = measureTone(silence, 2, 48000);
  EXPECT_EQ(quiet.frequency, 0);
  EXPECT_EQ(quiet.rmsDb, -999);
  EXPECT_EQ(measureTone({}, 2, 48000).peakDb, -999);
  EXPECT_EQ(measureTone(stereoSine(1000, 0.5, 0.0005), 2, 48000).frequency, 0);
}

TEST(StreamAnalysis, OnsetIsTheFirstSampleAtTheThresholdAndMonoDropsAPartFrame) {
  std::vector<float> samples(1000, 0.0f);
  samples[10] = 0.0005f;
  samples[700] = -0.001f;
  EXPECT_EQ(firstAtOrAbove(samples, 0.001f), std::optional<std::size_t>(700));
  EXPECT_EQ(firstAtOrAbove(std::vector<float>(5, 0.0f), 0.001f), std::nullopt);

  const std::vector<float> interleaved{1.0f, 0.0f, 0.5f, 0.5f, 0.25f};
  EXPECT_EQ(mixToMono(interleaved, 2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_TRUE(mixToMono(interleaved, 0).empty());
}

// A 1 kHz tone at 44.1 kHz with silence written into it, as a stream whose
// rate was taken for another shows it: each stretch of 1 ms or more inside
// the sound counts, the silence before and after the sound and a tone's own
// zero samples do not.
TEST(StreamAnalysis, DropoutsAreTheSilencesInsideTheSound) {
  constexpr double kRate = 44100;
  const std::vector<float> tone = stereoSine(1000, 0.5, 1.0, kRate);
  const auto withSilence = [&](std::size_t atFrame, std::size_t frames, std::vector<float> in) {
    std::fill(in.begin() + std::ptrdiff_t(2 * atFrame),
              in.begin() + std::ptrdiff_t(2 * (atFrame + frames)), 0.0f);
    return in;
  };
  struct Case {
    const char* label;
    std::vector<float> samples;
    std::size_t count;
    double seconds;
  };
  std::vector<float> padded(2 * 4410, 0.0f);  // 0.1 s of silence, the tone, 0.1 s again
  padded.insert(padded.end(), tone.begin(), tone.end());
  padded.insert(padded.end(), 2 * 4410, 0.0f);
  const Case cases[] = {
      {"a steady tone", tone, 0, 0},
      {"three stretches of 10 ms",
       withSilence(30000, 441, withSilence(20000, 441, withSilence(10000, 441, tone))), 3, 0.03},
      {"one of exactly 1 ms", withSilence(5000, 45, tone), 1, 45 / kRate},
      {"one shorter than 1 ms", withSilence(5000, 30, tone), 0, 0},
      {"silence before and after the sound only", padded, 0, 0},
      {"silence in the second channel only", [&] {
         std::vector<float> one = tone;
         for (std::size_t frame = 8000; frame < 9000; ++frame) one[2 * frame + 1] = 0.0f;
         return one;
       }(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Dropouts found = findDropouts(c.samples, 2, kRate);
    EXPECT_EQ(found.count, c.count);
    EXPECT_NEAR(found.seconds, c.seconds, 1e-9);
  }
  EXPECT_EQ(findDropouts(tone, 0, kRate).count, 0u);
}

// A capture of a click train that the microphone heard `delay` frames later,
// through a path that inverts, softens and echoes it, over a little noise:
// `systemChannels` channels of clicks and the microphone last.
std::vector<float> heardClicks(unsigned systemChannels, long delay, bool heard = true) {
  constexpr double rate = 48000;
  const std::size_t frames = 6 * 48000;
  std::vector<double> clicks(frames, 0.0);
  // Uneven intervals, 5 ms chirps from 500 Hz to 6 kHz, as the kit plays.
  for (double start = 0.5; start < 5.5;) {
    for (double interval : {0.4, 0.55, 0.45, 0.6}) {
      for (std::size_t i = 0; i < std::size_t(0.005 * rate); ++i) {
        const double t = i / rate;
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / 0.005);
        clicks[std::size_t(start * rate) + i] =
            0.5 * hann * std::sin(2 * std::numbers::pi * (500 * t + 0.5 * 5500 / 0.005 * t * t));
      }
      start += interval;
      if (start >= 5.5) break;
    }
  }
  std::vector<float> samples;
  double softened = 0;
  unsigned noise = 12345;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (unsigned c = 0; c < systemChannels; ++c) samples.push_back(float(clicks[frame]));
    const long from = long(frame) - delay;
    const auto at = [&](long f) { return f >= 0 && std::size_t(f) < frames ? clicks[std::size_t(f)] : 0.0; };
    softened += 0.6 * (-0.2 * at(from) + 0.05 * at(from - 336) - softened);
    noise = noise * 1103515245u + 12345u;
    const double hiss = (double((noise >> 16) & 0x7fff) / 32768.0 - 0.5) * 0.002;
    samples.push_back(heard ? float(softened + hiss) : 0.0f);
  }
  return samples;
}

TEST(StreamAnalysis, MicrophoneOffsetIsWhereTheMicrophoneHeardTheClicks) {
  struct Case {
    unsigned systemChannels;
    long delay;  // frames at 48 kHz
  };
  for (const Case c : {Case{2, 0}, Case{2, 590}, Case{1, 590}, Case{2, 5760}, Case{2, -96}}) {
    SCOPED_TRACE(c.delay);
    const MicrophoneOffset offset =
        measureMicrophoneOffset(heardClicks(c.systemChannels, c.delay), c.systemChannels + 1, 48000);
    EXPECT_GE(offset.clicks, 10u);
    EXPECT_EQ(offset.heard, offset.clicks);
    // The path's softening moves the peak by a sample or two at most.
    EXPECT_NEAR(offset.medianSeconds * 48000, double(c.delay), 2.0);
    EXPECT_NEAR(offset.minSeconds * 48000, double(c.delay), 2.0);
    EXPECT_NEAR(offset.maxSeconds * 48000, double(c.delay), 2.0);
    EXPECT_GT(offset.correlation, 0.8);
  }
}

TEST(StreamAnalysis, AMicrophoneThatHeardNothingHearsNoClick) {
  const MicrophoneOffset offset = measureMicrophoneOffset(heardClicks(2, 0, false), 3, 48000);
  EXPECT_GE(offset.clicks, 10u);
  EXPECT_EQ(offset.heard, 0u);
  EXPECT_EQ(offset.microphonePeakDb, -999);
  EXPECT_EQ(measureMicrophoneOffset(heardClicks(2, 0), 1, 48000).clicks, 0u);
}

}  // namespace
}  // namespace corvela::acceptance
