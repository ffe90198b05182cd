// The stream the parent asks for on the simulated system, where the tool
// converts: 16-bit samples clipped at full scale and rounded, mono as the
// mean of left and right, the format lines, a bad option refused before any
// audio object exists, and a writer handed audio once per block rather than
// once per callback.
#include "capture/realtime/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
#include "capture/realtime/capture_stream.h"
#include "capture_test_support.h"
#include "tool_run.h"
#include "std_streams.h"

namespace corvela {
namespace {

using testing::Lines;

const PreflightLibrary kGranted{PREFLIGHT_GRANTED_LIBRARY, "TCCAccessPreflight"};

std::vector<std::int16_t> int16sOf(const std::string& bytes) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    samples.push_back(std::int16_t(std::uint16_t(std::uint8_t(bytes[i])) |
                                   std::uint16_t(std::uint8_t(bytes[i + 1])) << 8));
  }
  return samples;
}

TEST(SampleEncoding, SixteenBitSamplesClipAtFullScaleRoundAndAreLittleEndian) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {0.0f, 0},          {1.0f, 32767},    {-1.0f, -32767},   {1.0001f, 32767},
      {-1.0001f, -32767}, {4.0f, 32767},    {-4.0f, -32767},   {0.5f, 16384},
      {-0.5f, -16384},    {0.25f, 8192},    {1.4e-5f, 0},      {1.6e-5f, 1},
      {-1.6e-5f, -1},     {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(toSigned16(c.in), c.out) << c.in;

  const float samples[2] = {1.0f, -0.25f};
  std::int16_t scratch[2];
  const auto* bytes = static_cast<const std::uint8_t*>(
      encodeSamples(samples, 2, SampleEncoding::s16, scratch));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4),
            (std::vector<std::uint8_t>{0xff, 0x7f, 0x00, 0xe0}));  // 32767, -8192
  EXPECT_EQ(encodeSamples(samples, 2, SampleEncoding::f32, scratch), samples);
}

TEST(SampleEncoding, MonoIsTheMeanOfLeftAndRightAndStereoRepeatsMono) {
  std::vector<float> frames = {1.0f, 0.0f, 0.5f, -0.5f, -1.0f, -0.5f};
  mixChannels(frames.data(), 2, frames.data(), 1, 3);
  EXPECT_EQ(std::vector<float>(frames.begin(), frames.begin() + 3),
            (std::vector<float>{0.5f, 0.0f, -0.75f}));
  std::vector<float> stereo(6);
  mixChannels(frames.data(), 1, stereo.data(), 2, 3);
  EXPECT_EQ(stereo, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f, -0.75f, -0.75f}));
}

TEST(SampleEncoding, TheIOBufferIsTheBlockWithinTheDevicesRange) {
  EXPECT_EQ(blockFrames(100, 48000, 0, 0), 4800u);    // no range known
  EXPECT_EQ(blockFrames(20, 44100, 15, 4096), 882u);
  EXPECT_EQ(blockFrames(100, 48000, 15, 4096), 4096u);  // the device's most
  EXPECT_EQ(blockFrames(10, 8000, 512, 4096), 512u);    // the device's least
  // The checks of a running capture come no more often than every ten blocks
  // once the blocks are long, and never less often than every 2 s.
  EXPECT_EQ(checkIntervalFor(0), 0.5);
  EXPECT_EQ(checkIntervalFor(20), 0.5);
  EXPECT_EQ(checkIntervalFor(100), 1.0);
  EXPECT_EQ(checkIntervalFor(1000), 2.0);
}

using Outcome = testing::ToolOutcome;
using testing::runToolOn;

TEST(CaptureFormat, MonoSixteenBitFromAStereoFloatTapIsTheClippedRoundedMean) {
  SimulatedAudioSystem audio;
  audio.requireRunLoopDetached(true);
  audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
  // Left and right pairs whose means are full scale, beyond it, and values
  // that round.
  const std::vector<float> stereo = {1.0f,  1.0f,  1.5f,  1.5f, -1.0f, -1.0f, -2.0f, 0.0f,
                                     0.5f,  0.0f,  0.25f, 0.25f, 0.3f, -0.3f, 0.0f,  1e-5f};
  const Outcome run = runToolOn(audio, {"--channels", "1", "--sample-format", "s16"}, [&] {
    audio.queueBlocks({{SimulatedBuffer::ofFloats(stereo, 2)}});
    audio.waitUntilDelivered();
  });
  ASSERT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(testing::countOf(run.err, "info: format sampleRate=48000.0 channels=1 bitsPerChannel=16\n"), 1u)
      << testing::joined(run.err);
  EXPECT_EQ(testing::countOf(run.err, "info: sample format s16le\n"), 1u);
  EXPECT_EQ(int16sOf(run.out),
            (std::vector<std::int16_t>{32767, 32767, -32767, -32767, 8192, 8192, 0, 0}));
}

// 48 kHz down to 16 kHz: a tone above the new Nyquist frequency must not
// fold back into the band (a 9 kHz tone would come out at 7 kHz), and a
// tone within it keeps its level.
TEST(CaptureFormat, AToneAboveTheNewNyquistFrequencyDoesNotFoldBack) {
  const struct {
    double frequency;
    double lowestDb;
    double highestDb;
  } rows[] = {{9000, -200, -60}, {1000, -0.5, 0.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.frequency);
    SimulatedAudioSystem audio;
    audio.requireRunLoopDetached(true);
    audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
    std::vector<SimulatedBlock> blocks;
    for (int b = 0; b < 50; ++b) {  // half a second in 10 ms blocks
      std::vector<float> frames;
      for (int i = 0; i < 480; ++i) {
        const double t = double(b * 480 + i) / 48000;
        const float sample = float(0.5 * std::sin(2 * M_PI * row.frequency * t));
        frames.insert(frames.end(), {sample, sample});
      }
      blocks.push_back({SimulatedBuffer::ofFloats(frames, 2)});
    }
    const Outcome run = runToolOn(audio, {"--sample-rate", "16000", "--channels", "1"}, [&] {
      audio.queueBlocks(blocks);
      audio.waitUntilDelivered();
    });
    ASSERT_EQ(run.status, 0) << testing::joined(run.err);
    EXPECT_EQ(testing::countOf(run.err, "info: format sampleRate=16000.0 channels=1 bitsPerChannel=32\n"), 1u);
    std::vector<float> out(run.out.size() / sizeof(float));
    std::memcpy(out.data(), run.out.data(), out.size() * sizeof(float));
    ASSERT_NEAR(double(out.size()), 8000.0, 64.0);
    // The middle, away from the filter's start and the end of the input.
    double energy = 0;
    const std::size_t from = out.size() / 4, to = 3 * out.size() / 4;
    for (std::size_t i = from; i < to; ++i) energy += double(out[i]) * out[i];
    const double peakDb = 20 * std::log10(std::sqrt(2 * energy / double(to - from)) / 0.5 + 1e-12);
    EXPECT_GE(peakDb, row.lowestDb);
    EXPECT_LE(peakDb, row.highestDb);
  }
}

TEST(CaptureFormat, TheDefaultRequestKeepsTodaysLinesAndBytes) {
  SimulatedAudioSystem audio;
  audio.requireRunLoopDetached(true);
  audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
  const std::vector<float> stereo = {1.5f, -0.25f, 0.125f, -2.0f};
  const Outcome run = runToolOn(audio, {"--sample-format", "f32", "--channels", "2"}, [&] {
    audio.queueBlocks({{SimulatedBuffer::ofFloats(stereo, 2)}});
    audio.waitUntilDelivered();
  });
  ASSERT_EQ(run.status, 0) << testing::joined(run.err);
  EXPECT_EQ(testing::countOf(run.err, "info: format sampleRate=48000.0 channels=2 bitsPerChannel=32\n"), 1u);
  for (const std::string& line : run.err) EXPECT_EQ(line.find("sample format"), std::string::npos);
  ASSERT_EQ(run.out.size(), stereo.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(run.out.data(), stereo.data(), run.out.size()), 0) << "floats unchanged";
}

TEST(CaptureFormat, ABadValueIsRefusedBeforeAnyAudioObjectExists) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--sample-rate", "12345"}, {"--channels"}, {"--block-ms", "5"}}) {
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
    const Outcome run = runToolOn(audio, args);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.err.size(), 1u) << testing::joined(run.err);
    EXPECT_EQ(run.err[0].rfind("error: " + args[0] + " ", 0), 0u) << run.err[0];
    EXPECT_TRUE(audio.callLog().empty());
    EXPECT_EQ(run.out, "");
  }
  // Meeting watch and the probe make no stream, and do not look at its options.
  EXPECT_FALSE(commandLineError({"tool", "--watch-meetings", "--block-ms", "5"}));
  EXPECT_FALSE(commandLineError({"tool", "--probe", "--channels", "9"}));
  EXPECT_TRUE(commandLineError({"tool", "--channels", "9"}));
}

// 512-frame callbacks of 48 kHz stereo float with blocks of 100 ms: the
// stream hands audio on (by its own write or by waking the writer) once per
// 4800 frames, and every byte arrives in order.
TEST(CaptureFormat, TheWriterIsHandedAudioOncePerBlockNotOncePerCallback) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, got);
  });
  std::string expected;
  constexpr int kCallbacks = 94;  // about a second
  {
    CaptureStream stream(fds[1], CaptureStreamFormat{48000.0, 8});
    stream.setBlockDuration(100);
    ASSERT_TRUE(stream.startWriter());
    std::vector<float> left(512), right(512);
    std::vector<unsigned char> storage(audioBufferListByteSize(2));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    for (int c = 0; c < kCallbacks; ++c) {
      // Callbacks come a block of the device apart: the writer has long
      // gone back to sleep by the next.
      ASSERT_TRUE(testing::waitFor([&] { return stream.writerAsleep(); }));
      for (int i = 0; i < 512; ++i) {
        left[i] = float(c * 512 + i);
        right[i] = -left[i];
        expected.append(reinterpret_cast<const char*>(&left[i]), 4);
        expected.append(reinterpret_cast<const char*>(&right[i]), 4);
      }
      list->mBuffers[0] = {1, 512 * 4, left.data()};
      list->mBuffers[1] = {1, 512 * 4, right.data()};
      captureIOProc(0, nullptr, list, nullptr, nullptr, nullptr, &stream);
    }
    const std::uint64_t handOvers = stream.writerWakeUps() + stream.blocksWrittenDirectly();
    EXPECT_LE(handOvers, std::uint64_t(kCallbacks * 512 / 4800 + 1));
    EXPECT_GE(handOvers, std::uint64_t(kCallbacks * 512 / 4800 - 1));
    stream.endInput();
    EXPECT_TRUE(stream.waitUntilWritten(5.0));
    ::close(fds[1]);
  }
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(out == expected) << "bytes lost or out of place";
}

}  // namespace
}  // namespace corvela
