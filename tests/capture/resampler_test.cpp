#include "capture/realtime/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace corvela {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved frames with a sine of `frequency` in `channel` (others silent).
std::vector<float> tone(double rate, double frequency, double amplitude, std::size_t frames,
                        std::uint32_t channels = 1, std::uint32_t channel = 0) {
  std::vector<float> samples(frames * channels, 0.0f);
  for (std::size_t n = 0; n < frames; ++n) {
    samples[n * channels + channel] = float(amplitude * std::sin(2.0 * kPi * frequency * n / rate));
  }
  return samples;
}

std::vector<float> convert(Resampler& resampler, const std::vector<float>& input,
                           std::size_t blockFrames) {
  const std::uint32_t channels = resampler.channels();
  const std::size_t frames = input.size() / channels;
  std::vector<float> output;
  std::vector<float> block(resampler.maxOutputFrames(blockFrames) * channels);
  for (std::size_t at = 0; at < frames; at += blockFrames) {
    const std::size_t take = std::min(blockFrames, frames - at);
    const std::size_t made = resampler.process(&input[at * channels], take, block.data(),
                                               block.size() / channels);
    output.insert(output.end(), block.begin(), block.begin() + made * channels);
  }
  return output;
}

// The sine of `frequency` that best fits one channel over `frames` frames
// from `first` (least squares), and what is left once it is taken away.
struct Fit {
  double amplitude = 0.0;
  double residualRms = 0.0;
  double peak = 0.0;
};

Fit fitSine(const std::vector<float>& samples, std::uint32_t channels, std::uint32_t channel,
            double rate, double frequency, std::size_t first, std::size_t frames) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  for (std::size_t n = first; n < first + frames; ++n) {
    const double x = samples[n * channels + channel];
    const double c = std::cos(2.0 * kPi * frequency * n / rate);
    const double s = std::sin(2.0 * kPi * frequency * n / rate);
    cc += c * c, ss += s * s, cs += c * s, xc += x * c, xs += x * s;
  }
  const double det = cc * ss - cs * cs;
  const double a = (xc * ss - xs * cs) / det;
  const double b = (xs * cc - xc * cs) / det;
  Fit fit;
  fit.amplitude = std::hypot(a, b);
  double residual = 0;
  for (std::size_t n = first; n < first + frames; ++n) {
    const double x = samples[n * channels + channel];
    fit.peak = std::max(fit.peak, std::fabs(x));
    const double e = x - a * std::cos(2.0 * kPi * frequency * n / rate) -
                     b * std::sin(2.0 * kPi * frequency * n / rate);
    residual += e * e;
  }
  fit.residualRms = std::sqrt(residual / double(frames));
  return fit;
}

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

struct RatePair {
  double input;
  double output;
};

// A tone well inside the passband keeps its frequency and level, and
// nothing else appears beside it, for the pairs the tool converts.
TEST(Resampler, ToneKeepsFrequencyAndLevel) {
  const RatePair pairs[] = {{44100, 48000}, {48000, 44100}, {16000, 48000}, {24000, 48000},
                            {48000, 16000}, {48000, 8000},  {96000, 48000}, {8000, 96000},
                            {48000, 48000}};
  for (const RatePair& pair : pairs) {
    SCOPED_TRACE(testing::Message() << pair.input << " -> " << pair.output);
    Resampler resampler(pair.input, pair.output, 1);
    const auto input = tone(pair.input, 1000.0, 0.5, std::size_t(pair.input * 1.5));
    const auto output = convert(resampler, input, 480);
    const std::size_t second = std::size_t(pair.output);
    ASSERT_GE(output.size(), second + second / 10);
    const Fit fit = fitSine(output, 1, 0, pair.output, 1000.0, second / 10, second);
    EXPECT_NEAR(decibels(fit.amplitude / 0.5), 0.0, 0.1);
    EXPECT_LT(decibels(fit.residualRms / 0.5), -70.0);
  }
}

// Up to 0.9 of the lower Nyquist frequency the level holds; above the
// output's Nyquist frequency nothing comes through (no aliasing), and going
// up adds no images.
TEST(Resampler, PassbandIsFlatAndStopbandIsSilent) {
  struct Case {
    RatePair rates;
    double frequency;
    bool passes;
  };
  const Case cases[] = {
      {{48000, 16000}, 7200, true},  {{44100, 48000}, 19845, true},
      {{16000, 48000}, 7200, true},  {{48000, 8000}, 3600, true},
      {{48000, 16000}, 9000, false}, {{48000, 16000}, 8500, false},
      {{48000, 8000}, 5000, false},  {{48000, 44100}, 23000, false},
      {{96000, 16000}, 30000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rates.input << " -> " << c.rates.output << " at "
                                    << c.frequency << " Hz");
    Resampler resampler(c.rates.input, c.rates.output, 1);
    const auto input = tone(c.rates.input, c.frequency, 1.0, std::size_t(c.rates.input * 1.5));
    const auto output = convert(resampler, input, 512);
    const std::size_t second = std::size_t(c.rates.output);
    ASSERT_GE(output.size(), second + second / 10);
    if (c.passes) {
      const Fit fit = fitSine(output, 1, 0, c.rates.output, c.frequency, second / 10, second);
      EXPECT_NEAR(decibels(fit.amplitude), 0.0, 0.1);
      // An image or alias would be left over beside the tone.
      EXPECT_LT(decibels(fit.residualRms), -60.0);
    } else {
      const Fit fit = fitSine(output, 1, 0, c.rates.output, 1000.0, second / 10, second);
      EXPECT_LT(decibels(fit.peak), -60.0);
    }
  }
}

// Channels are converted each on its own: a silent channel stays exactly
// silent, and no tone leaks into another channel.
TEST(Resampler, ChannelsStayApart) {
  const std::uint32_t channels = 3;
  std::vector<float> input = tone(44100, 1000, 0.5, 66150, channels, 0);
  const auto second = tone(44100, 3000, 0.25, 66150, channels, 2);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] += second[i];
  Resampler resampler(44100, 48000, channels);
  const auto output = convert(resampler, input, 441);
  const std::size_t frames = output.size() / channels;
  ASSERT_GE(frames, 52800u);
  for (std::size_t n = 0; n < frames; ++n) ASSERT_EQ(output[n * channels + 1], 0.0f) << n;
  const Fit left = fitSine(output, channels, 0, 48000, 1000, 4800, 48000);
  const Fit right = fitSine(output, channels, 2, 48000, 3000, 4800, 48000);
  EXPECT_NEAR(decibels(left.amplitude / 0.5), 0.0, 0.1);
  EXPECT_NEAR(decibels(right.amplitude / 0.25), 0.0, 0.1);
  EXPECT_LT(decibels(left.residualRms / 0.5), -70.0);
  EXPECT_LT(decibels(right.residualRms / 0.25), -70.0);
}

// The output does not depend on how the input is cut into blocks, and its
// length is the input's times the ratio, less the constant look-ahead.
TEST(Resampler, BlockSizesDoNotChangeTheOutput) {
  const RatePair pairs[] = {{44100, 48000}, {48000, 16000}, {24000, 48000}};
  for (const RatePair& pair : pairs) {
    SCOPED_TRACE(testing::Message() << pair.input << " -> " << pair.output);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> input(2 * 20000);
    for (float& s : input) s = sample(random);

    Resampler whole(pair.input, pair.output, 2);
    const auto reference = convert(whole, input, input.size() / 2);

    Resampler pieces(pair.input, pair.output, 2);
    std::vector<float> output;
    std::vector<float> block(pieces.maxOutputFrames(4096) * 2);
    const std::size_t sizes[] = {1, 7, 441, 4096, 3, 0, 2000};
    std::size_t at = 0;
    for (std::size_t i = 0; at < 20000; ++i) {
      const std::size_t take = std::min(sizes[i % 7], 20000 - at);
      const std::size_t made = pieces.process(&input[at * 2], take, block.data(), block.size() / 2);
      ASSERT_LE(made, pieces.maxOutputFrames(take));
      output.insert(output.end(), block.begin(), block.begin() + made * 2);
      at += take;
    }
    EXPECT_EQ(output, reference);
    const double expected = double(20000 - whole.lookaheadFrames()) * pair.output / pair.input;
    EXPECT_NEAR(double(reference.size() / 2), expected, 2.0);
    EXPECT_LT(double(whole.lookaheadFrames()) / pair.input, 0.01);
  }
}

// Equal rates pass every bit through at once, whatever the samples hold.
TEST(Resampler, EqualRatesPassBitsThrough) {
  std::mt19937 random(3);
  std::vector<std::uint32_t> bits(3 * 5000);
  for (auto& b : bits) b = random();
  std::vector<float> input(bits.size());
  std::memcpy(input.data(), bits.data(), bits.size() * sizeof(float));
  Resampler resampler(48000, 48000, 3);
  std::vector<float> block(resampler.maxOutputFrames(333) * 3);
  std::size_t at = 0;
  while (at < 5000) {
    const std::size_t take = std::min<std::size_t>(333, 5000 - at);
    ASSERT_EQ(resampler.process(&input[at * 3], take, block.data(), block.size() / 3), take);
    ASSERT_EQ(std::memcmp(block.data(), &input[at * 3], take * 3 * sizeof(float)), 0) << at;
    at += take;
  }
}

// A ratio adjusted while running moves the output's length and the tone's
// frequency by the factor, and switching between the copied and the
// filtered path leaves no step in the signal.
TEST(Resampler, AdjustedRatioIsSmooth) {
  const double factor = 48010.0 / 48000.0;
  Resampler resampler(48000, 48000, 1);
  EXPECT_FALSE(resampler.adjustRatio(1.2));
  EXPECT_FALSE(resampler.adjustRatio(0.5));
  const auto input = tone(48000, 1000, 0.5, 48000 * 4);
  std::vector<float> output;
  std::vector<float> block(resampler.maxOutputFrames(480));
  for (std::size_t at = 0, i = 0; at < input.size(); at += 480, ++i) {
    // Alternates a second at the nominal ratio with a second adjusted.
    ASSERT_TRUE(resampler.adjustRatio((at / 48000) % 2 == 0 ? 1.0 : factor));
    const std::size_t made = resampler.process(&input[at], 480, block.data(), block.size());
    output.insert(output.end(), block.begin(), block.begin() + made);
  }
  // The largest step a 1 kHz sine of 0.5 takes between two frames.
  const double slope = 0.5 * 2 * kPi * 1000 / 48000;
  double largest = 0;
  for (std::size_t n = 1; n < output.size(); ++n) {
    largest = std::max(largest, double(std::fabs(output[n] - output[n - 1])));
  }
  EXPECT_LT(largest, slope * 1.01);
  // Two seconds nominal, two adjusted: 2 × 48000 × (factor − 1) frames more.
  const double expected = 48000 * 2 + 48000 * 2 * factor - double(resampler.lookaheadFrames());
  EXPECT_NEAR(double(output.size()), expected, 2.0);

  Resampler adjusted(48000, 48000, 1);
  ASSERT_TRUE(adjusted.adjustRatio(factor));
  const auto out = convert(adjusted, tone(48000, 1000, 0.5, 72000), 480);
  const Fit fit = fitSine(out, 1, 0, 48000, 1000 / factor, 4800, 48000);
  EXPECT_NEAR(decibels(fit.amplitude / 0.5), 0.0, 0.1);
  EXPECT_LT(decibels(fit.residualRms / 0.5), -70.0);
}

TEST(Resampler, RefusesWhatItCannotConvert) {
  struct Case {
    double input, output;
    std::uint32_t channels;
    bool supported;
  };
  const Case cases[] = {{8000, 96000, 1, true},   {192000, 8000, 8, true}, {7999, 48000, 1, false},
                        {48000, 192001, 1, false}, {48000, 48000, 0, false}, {48000, 16000, 9, false},
                        {std::nan(""), 48000, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << " -> " << c.output << " " << c.channels);
    EXPECT_EQ(Resampler::supports(c.input, c.output, c.channels), c.supported);
    Resampler resampler(c.input, c.output, c.channels);
    float in[16] = {}, out[64] = {};
    if (!c.supported) {
      EXPECT_EQ(resampler.process(in, 1, out, 4), 0u);
      EXPECT_FALSE(resampler.adjustRatio(1.0));
    }
  }
}

// Position is kept in integers: an hour of 10 ms blocks of a 1 kHz tone at
// 44.1 kHz gives exactly the frames an hour at 48 kHz has (less the
// look-ahead), and the tone's last second is still in phase with the
// frames' positions. Only the first and last seconds are filtered: the
// frames in between are left out, which moves the position as writing them
// would.
TEST(Resampler, NoDriftOverAnHour) {
  constexpr std::size_t kBlock = 441;
  constexpr int kBlocks = 360000;
  Resampler resampler(44100, 48000, 1);
  const auto second = tone(44100, 1000, 0.5, 44100);
  std::vector<float> out(resampler.maxOutputFrames(kBlock));
  std::vector<float> last;
  std::uint64_t lastStart = 0;
  for (int i = 0; i < kBlocks; ++i) {
    const float* block = &second[(std::size_t(i) * kBlock) % 44100];
    const bool write = i < 100 || i >= kBlocks - 100;
    const std::uint64_t before = resampler.outputPosition();
    if (i == kBlocks - 100) lastStart = before;
    const std::size_t made = resampler.process(block, kBlock, out.data(), write ? out.size() : 0);
    if (write) {
      ASSERT_EQ(made, resampler.outputPosition() - before);
    }
    if (i >= kBlocks - 100) last.insert(last.end(), out.begin(), out.begin() + made);
  }
  const double expected = (3600.0 * 44100 - double(resampler.lookaheadFrames())) * 48000 / 44100;
  EXPECT_NEAR(double(resampler.outputPosition()), expected, 1.0);

  // The sine's phase at the absolute output frames, in radians.
  double c = 0, s = 0;
  for (std::size_t n = 0; n < 48000; ++n) {
    const double phase = 2.0 * kPi * 1000.0 * double((lastStart + n) % 48000) / 48000.0;
    c += last[n] * std::cos(phase);
    s += last[n] * std::sin(phase);
  }
  // A frame's drift at 48 kHz would turn the phase by 0.13 rad.
  EXPECT_LT(std::fabs(std::atan2(c, s)), 0.02);
  EXPECT_NEAR(2.0 * std::hypot(c, s) / 48000.0, 0.5, 0.01);
}

}  // namespace
}  // namespace corvela
