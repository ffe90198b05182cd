// The format line's sample rate: shortest text that reads back exactly,
// whole numbers with ".0", exponent forms only far from audio rates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "capture/setup/sample_rate_text.h"

namespace corvela {
namespace {

// Compares sample rates with exact expected strings, then checks the log line that carries them.
// Finite values are also parsed back with strtod, so an expected text that loses bits fails too.
// NaN and the infinities stand apart because a NaN compares unequal even to itself. The last test
// passes whole format structs to formatLine.
TEST(SampleRateText, ShortestRoundTripText) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {48000.0, "48000.0"},
      {44100.0, "44100.0"},
      {44100.5, "44100.5"},
      {100000.0, "100000.0"},  // not "1e+05", although that is shorter
      {192000.0, "192000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {22050.000000000004, "22050.000000000004"},
      {0.0001, "0.0001"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e300, "1e+300"},
      {1.5e-5, "1.5e-05"},
      {-48000.0, "-48000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = sampleRateText(c.value);
    EXPECT_EQ(text, c.text);
    // Negative zero compares equal to zero here, so only the text comparison above catches a lost
    // sign.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
  }
}

TEST(SampleRateText, NotANumberAndInfinities) {
  EXPECT_EQ(sampleRateText(std::numeric_limits<double>::quiet_NaN()), "nan");
  // Negating a NaN flips only its sign bit, and the text must not show that.
  EXPECT_EQ(sampleRateText(-std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(sampleRateText(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(sampleRateText(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(SampleRateText, FormatLineShowsRateAndUnsignedCounts) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000.0;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  EXPECT_EQ(formatLine(format), "info: format sampleRate=48000.0 channels=2 bitsPerChannel=32\n");
  format.mSampleRate = 44100.5;
  // The largest 32-bit unsigned value; printed as a signed number it would read -1.
  format.mChannelsPerFrame = 4294967295u;
  format.mBitsPerChannel = 0;
  EXPECT_EQ(formatLine(format),
            "info: format sampleRate=44100.5 channels=4294967295 bitsPerChannel=0\n");
}

}  // namespace
}  // namespace corvela
