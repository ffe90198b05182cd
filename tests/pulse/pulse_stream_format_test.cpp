// The stream the parent asks for, recorded by the shipped executable from
// a private sound server that converts: the format lines, the bytes per
// second, a 1 kHz tone still at 1 kHz, and writes that come once per block.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pulse/pulse_test_support.h"

namespace corvela {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// 1 kHz at amplitude 0.5 on both channels, 48 kHz stereo float: the same on
// both sides, so that a mono mix keeps it whole. Half a second of silence
// follows in the same stream: a monitor of a long fragment may lose the last
// moments of a player that leaves, and that must not be the tone.
std::string writeKilohertzTone(double seconds) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("corvela-khz-" + std::to_string(::getpid()) + ".raw"))
                               .string();
  std::ofstream file(path, std::ios::binary);
  for (std::size_t i = 0; i < std::size_t(seconds * 48000); ++i) {
    const float sample = float(0.5 * std::sin(2 * M_PI * 1000 * double(i) / 48000));
    const float frame[2] = {sample, sample};
    file.write(reinterpret_cast<const char*>(frame), sizeof frame);
  }
  const std::vector<float> silence(48000, 0.0f);
  file.write(reinterpret_cast<const char*>(silence.data()), std::streamsize(silence.size() * 4));
  return path;
}

// The stream as stereo floats, whatever its channels and encoding.
std::vector<float> asStereoFloats(const std::string& bytes, std::uint32_t channels, bool s16) {
  std::vector<float> samples;
  const std::size_t width = s16 ? 2 : 4;
  for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
    if (s16) {
      std::int16_t value;
      std::memcpy(&value, bytes.data() + at, 2);
      samples.push_back(float(value) / 32767.0f);
    } else {
      float value;
      std::memcpy(&value, bytes.data() + at, 4);
      samples.push_back(value);
    }
  }
  if (channels == 2) return samples;
  std::vector<float> stereo;
  for (float sample : samples) stereo.insert(stereo.end(), {sample, sample});
  return stereo;
}

// The mean time between bursts of output once it flows: reads less than
// 5 ms apart belong to one write of the tool's. The last burst is left out.
double meanBurstInterval(const std::vector<Child::OutputRead>& reads, std::size_t skipBursts) {
  std::vector<std::chrono::steady_clock::time_point> bursts;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (i == 0 || reads[i].at - reads[i - 1].at > 5ms) bursts.push_back(reads[i].at);
  }
  if (bursts.size() < skipBursts + 3) return 0;
  const auto span = bursts[bursts.size() - 2] - bursts[skipBursts];
  return std::chrono::duration<double>(span).count() / double(bursts.size() - 2 - skipBursts);
}

TEST(StreamFormatOnServer, TheToolRecordsTheAskedRateChannelsEncodingAndBlock) {
  const struct {
    std::vector<std::string> options;
    double rate;
    std::uint32_t channels;
    bool s16;
    int blockMs;  // 0: the server's own cadence, not checked
  } rows[] = {
      {{}, 48000, 2, false, 0},
      {{"--sample-rate", "16000", "--channels", "1", "--sample-format", "s16", "--block-ms", "100"},
       16000, 1, true, 100},
      {{"--sample-rate", "44100", "--channels", "2", "--sample-format", "f32", "--block-ms", "20"},
       44100, 2, false, 20},
  };
  const std::string tone = writeKilohertzTone(1.5);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    PrivateServer server;
    std::vector<std::string> argv{TOOL_PATH};
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    Child tool(argv, server.clientEnvironment(), true);
    ASSERT_TRUE(tool.waitForOutput(
        [](const std::string&, const std::string& err) {
          return contains(err, "info: audio capture running");
        },
        10))
        << tool.standardError();
    // The cadence while nothing plays: the server then renders at the pace
    // the monitor's fragment asks for (a player's own latency would set it
    // otherwise). Two seconds of it first.
    const std::size_t bytesPerSecond =
        std::size_t(row.rate) * row.channels * (row.s16 ? 2 : 4);
    ASSERT_TRUE(tool.waitForOutput([&](const std::string& out, const std::string&) {
      return out.size() >= 2 * bytesPerSecond;
    }, 15));
    const std::vector<Child::OutputRead> idleReads = tool.outputReads();
    {
      Child player({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                    "--channels=2", tone},
                   server.clientEnvironment());
      EXPECT_EQ(player.waitExit(15), 0);
    }
    // Audio still flowing after the tone, so that its end is in the stream.
    const std::size_t had = tool.standardOutput().size();
    tool.waitForOutput([&](const std::string& out, const std::string&) {
      return out.size() >= had + bytesPerSecond / 2;
    }, 10);
    tool.writeStdin("q");
    EXPECT_EQ(tool.waitExit(10), 0);

    const std::string err = tool.standardError();
    char formatLine[128];
    std::snprintf(formatLine, sizeof formatLine,
                  "info: format sampleRate=%.1f channels=%u bitsPerChannel=%d\n", row.rate,
                  row.channels, row.s16 ? 16 : 32);
    EXPECT_TRUE(contains(err, formatLine)) << err;
    EXPECT_EQ(contains(err, "info: format sampleRate"), true);
    EXPECT_EQ(contains(err, formatLine + std::string("info: sample format s16le\n")), row.s16)
        << err;

    const std::string out = tool.standardOutput();
    EXPECT_EQ(out.size() % (row.channels * (row.s16 ? 2 : 4)), 0u);
    const std::vector<float> samples = asStereoFloats(out, row.channels, row.s16);
    const ChannelStats stats = analyseChannel(samples, 0, row.rate);
    // 1.5 s of tone in frames of the asked rate: the bytes per second are
    // the rate's, and the tone, counted at that rate, is still 1 kHz.
    EXPECT_LE(stats.gapFrames, toleratedGapFrames() * std::size_t(row.rate) / 48000);
    // PulseAudio renders a sink as far ahead as its monitor's fragment and
    // rewinds it for a new player: the monitor, which cannot rewind, may
    // miss up to one fragment of the tone's start.
    EXPECT_NEAR(double(stats.frames - stats.gapFrames), 1.5 * row.rate - row.blockMs * row.rate / 2000,
                0.05 * row.rate + row.blockMs * row.rate / 2000);
    EXPECT_NEAR(stats.frequency, 1000.0, 5.0);
    EXPECT_NEAR(stats.rms, 0.5 / std::sqrt(2.0), 0.02);

    const std::vector<Child::OutputRead> reads = tool.outputReads();
    ASSERT_GE(reads.size(), 4u);
    std::size_t steadyBytes = 0;
    for (std::size_t i = 1; i + 1 < reads.size(); ++i) steadyBytes += reads[i].bytes;
    const double steadySeconds =
        std::chrono::duration<double>(reads[reads.size() - 2].at - reads[0].at).count();
    EXPECT_NEAR(double(steadyBytes) / steadySeconds, double(bytesPerSecond), 0.15 * bytesPerSecond);
    if (row.blockMs != 0) {
      const double interval = meanBurstInterval(idleReads, 5);
      EXPECT_NEAR(interval, row.blockMs / 1000.0, 0.2 * row.blockMs / 1000.0);
    }
  }
  std::remove(tone.c_str());
}

}  // namespace
}  // namespace corvela
