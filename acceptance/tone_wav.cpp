// Writes a stereo sine tone as a WAV file (48000 Hz, 16-bit) for the
// acceptance kit, which plays it with afplay.
//
//   acceptance-tone FILE FREQUENCY SECONDS PEAK_DBFS
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE FREQUENCY SECONDS PEAK_DBFS\n", argv[0]);
    return 2;
  }
  constexpr std::uint32_t rate = 48000, channels = 2, bytesPerSample = 2;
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
        amplitude * edge * std::sin(2.0 * std::numbers::pi * frequency * frame / rate);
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
