#include "acceptance/stream_analysis.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvela::acceptance
