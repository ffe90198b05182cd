// Measures a raw capture (interleaved 32-bit floats) for the acceptance kit.
//
//   acceptance-analyse [--microphone] FILE RATE CHANNELS [FROM_SECONDS [TO_SECONDS]]
//
// Prints key=value lines: the stream's length in seconds, where sound first
// reaches -60 dBFS (counting from FROM), and between FROM and TO (default:
// to the end) the level, the strongest frequency, and the stretches of
// digital silence of 1 ms or more inside the sound (dropouts, and their
// seconds together). With --microphone (a capture with the microphone, its
// channel last, of a click train it heard) also, between FROM and TO, the
// clicks of the system channels, how many of them the microphone heard, and
// the microphone's offset from the system channels in milliseconds (median,
// least, most; positive: the microphone later), the median correlation and
// the microphone's peak level.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "acceptance/stream_analysis.h"

namespace {

std::vector<float> readFloats(const char* path, bool& ok) {
  std::ifstream file(path, std::ios::binary);
  ok = bool(file);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::copy_n(bytes.data(), samples.size() * sizeof(float),
                                    reinterpret_cast<char*>(samples.data()));
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const bool microphone = argc > 1 && std::strcmp(argv[1], "--microphone") == 0;
  if (microphone) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: acceptance-analyse [--microphone] FILE RATE CHANNELS [FROM_SECONDS [TO_SECONDS]]\n");
    return 2;
  }
  using namespace corvela::acceptance;
  const double rate = std::atof(argv[2]);
  const auto channels = unsigned(std::atoi(argv[3]));
  bool ok = false;
  const std::vector<float> samples = readFloats(argv[1], ok);
  if (!ok || rate <= 0 || channels == 0) {
    std::fprintf(stderr, "acceptance-analyse: cannot read %s or bad format\n", argv[1]);
    return 2;
  }
  const std::size_t frames = samples.size() / channels;
  const auto frameAt = [&](double seconds) {
    const double frame = seconds * rate;
    return frame <= 0 ? std::size_t(0) : std::min(frames, std::size_t(frame));
  };
  const std::size_t from = argc > 4 ? frameAt(std::atof(argv[4])) : 0;
  const std::size_t to = argc > 5 ? frameAt(std::atof(argv[5])) : frames;
  const std::span<const float> window(samples.data() + from * channels,
                                      to > from ? (to - from) * channels : 0);

  std::printf("seconds=%.3f\n", double(frames) / rate);
  const auto onset = firstAtOrAbove(window, 0.001f);
  std::printf("onset=%.3f\n", onset ? double(from + *onset / channels) / rate : -1.0);
  const ToneMeasure tone = measureTone(window, channels, rate);
  std::printf("frequency=%.1f\nrms_db=%.1f\npeak_db=%.1f\n", tone.frequency, tone.rmsDb,
              tone.peakDb);
  const Dropouts dropouts = findDropouts(window, channels, rate);
  std::printf("dropouts=%zu\ndropout_seconds=%.3f\n", dropouts.count, dropouts.seconds);
  if (microphone) {
    const MicrophoneOffset offset = measureMicrophoneOffset(window, channels, rate);
    std::printf("mic_clicks=%zu\nmic_heard=%zu\nmic_offset_ms=%.2f\nmic_offset_min_ms=%.2f\n"
                "mic_offset_max_ms=%.2f\nmic_correlation=%.2f\nmic_peak_db=%.1f\n",
                offset.clicks, offset.heard, offset.medianSeconds * 1000, offset.minSeconds * 1000,
                offset.maxSeconds * 1000, offset.correlation, offset.microphonePeakDb);
  }
  return 0;
}
