// Writes a stereo sine tone as a WAV file (48000 Hz, 16-bit) for the
// acceptance kit, which plays it with afplay; with "clicks" for the
// frequency, a click train instead: a 5 ms chirp from 500 Hz to 6 kHz (a
// sharp peak in a cross-correlation, within what small speakers play) at
// 0.4, 0.55, 0.45 and 0.6 s intervals, over and over (uneven, so that no
// offset of whole intervals can pass for a match), from 0.5 s on.
//
//   acceptance-tone FILE FREQUENCY SECONDS PEAK_DBFS
//   acceptance-tone FILE clicks SECONDS PEAK_DBFS
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(std::uint8_t(value));
  out.push_back(std::uint8_t(value >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}
void putTag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// The click train's value at a frame, from -1 to 1.
double clickTrain(std::uint32_t frame, double rate) {
  constexpr double intervals[] = {0.4, 0.55, 0.45, 0.6};
  constexpr double length = 0.005, low = 500, high = 6000;
  constexpr double cycle = 2.0;  // the four intervals together
  const double t = frame / rate;
  double start = t < 0.5 ? 0.5 : 0.5 + cycle * std::floor((t - 0.5) / cycle);
  for (int i = 0; start + length <= t; ++i) start += intervals[i % 4];
  const double into = t - start;
  if (into < 0 || into >= length) return 0;
  const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * into / length);
  const double phase = 2.0 * std::numbers::pi * (low * into + 0.5 * (high - low) / length * into * into);
  return hann * std::sin(phase);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE FREQUENCY|clicks SECONDS PEAK_DBFS\n", argv[0]);
    return 2;
  }
  constexpr std::uint32_t rate = 48000, channels = 2, bytesPerSample = 2;
  const bool clicks = std::strcmp(argv[2], "clicks") == 0;
  const double frequency = std::atof(argv[2]);
  const auto frames = std::uint32_t(std::atof(argv[3]) * rate);
  const double amplitude = std::pow(10.0, std::atof(argv[4]) / 20.0) * 32767.0;
  // Short fades keep the start and end free of clicks.
  const std::uint32_t fade = rate / 100;
  const std::uint32_t dataBytes = frames * channels * bytesPerSample;

  std::vector<std::uint8_t> out;
  putTag(out, "RIFF");
  put32(out, 36 + dataBytes);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // integer PCM
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * bytesPerSample);
  put16(out, channels * bytesPerSample);
  put16(out, bytesPerSample * 8);
  putTag(out, "data");
  put32(out, dataBytes);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    const double edge = std::min({1.0, double(frame) / fade, double(frames - frame) / fade});
    const double value =
        clicks ? amplitude * clickTrain(frame, rate)
               : amplitude * edge * std::sin(2.0 * std::numbers::pi * frequency * frame / rate);
    const auto sample = std::uint32_t(std::uint16_t(std::int16_t(std::lround(value))));
    for (std::uint32_t channel = 0; channel < channels; ++channel) put16(out, sample);
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() ||
      std::fclose(file) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
