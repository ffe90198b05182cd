// Measurements of a captured stream for the acceptance kit: where sound
// starts, how loud it is, and the frequency of a tone in it. Raw samples are
// interleaved 32-bit floats, as the tool writes them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace corvela::acceptance {

struct ToneMeasure {
  double frequency = 0;  // Hz of the strongest component, 0 when there is no sound
  double rmsDb = -999;   // dBFS over every sample of every channel
  double peakDb = -999;  // dBFS of the largest magnitude
};

// Mono mix of interleaved frames; a trailing part frame is dropped.
std::vector<float> mixToMono(std::span<const float> interleaved, unsigned channels);

// Index of the first sample whose magnitude reaches threshold.
std::optional<std::size_t> firstAtOrAbove(std::span<const float> samples, float threshold);

// Level of all samples, and the frequency of the strongest component of their
// mono mix (a Hann-windowed spectrum of at most 8192 frames from the start,
// its peak refined between bins: a steady tone comes out within about 0.5 Hz).
ToneMeasure measureTone(std::span<const float> interleaved, unsigned channels, double rate);

// 20·log10 of an amplitude; -999 for silence.
double toDb(double amplitude);

// Stretches of digital silence inside sound: runs of at least minSeconds of
// frames whose every sample is exactly zero, with sound on both sides (the
// silence before sound starts and after it ends is not counted). Silence
// inserted into a steady tone shows here even when it keeps the stream's
// length right; a tone's zero crossings are single samples.
struct Dropouts {
  std::size_t count = 0;
  double seconds = 0;  // all of them together
};
Dropouts findDropouts(std::span<const float> interleaved, unsigned channels, double rate,
                      double minSeconds = 0.001);

// The offset of the microphone's channel (the last of each frame) from the
// system channels (the others) in a capture of a click train that the
// microphone hears: each click of the system channels' mix (a rise to half
// their peak after at least 0.2 s below it) is found in the microphone by
// cross-correlation, at lags from -maxLeadSeconds to +maxLagSeconds, and
// counts as heard when the peak of the normalised correlation's magnitude
// reaches minCorrelation (a reversed polarity still counts). Positive
// offsets: the microphone comes later in the stream than the system audio.
struct MicrophoneOffset {
  std::size_t clicks = 0;  // clicks found in the system channels
  std::size_t heard = 0;   // of those, found in the microphone
  double medianSeconds = 0, minSeconds = 0, maxSeconds = 0;  // over the heard ones
  double correlation = 0;  // the median of their correlation peaks, 0 to 1
  double microphonePeakDb = -999;
};
MicrophoneOffset measureMicrophoneOffset(std::span<const float> interleaved, unsigned channels,
                                         double rate, double maxLeadSeconds = 0.05,
                                         double maxLagSeconds = 0.3,
                                         double minCorrelation = 0.3);

}  // namespace corvela::acceptance
