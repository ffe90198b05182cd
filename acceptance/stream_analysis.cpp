/*
 * Measures interleaved float audio: level and strongest frequency, gaps of digital silence, and
 * how far a microphone channel trails the system channels. The functions keep no state between
 * calls and read the caller's samples through spans. Tone measurement takes the level from the raw
 * samples but the frequency from a mono mix, searched bin by bin and refined between bins. The
 * microphone measurement finds clicks in the mix of the other channels, searches for each one in
 * the microphone channel by correlation, and sums up the accepted lags.
 */
#include "acceptance/stream_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace corvela::acceptance {

// Zero has no logarithm, so silence gives -999 as a finite floor; 0.001 gives -60.
double toDb(double amplitude) { return amplitude > 0 ? 20.0 * std::log10(amplitude) : -999.0; }

// The integer division drops an incomplete last frame, so the inner loop never reads past the
// span.
std::vector<float> mixToMono(std::span<const float> interleaved, unsigned channels) {
  if (channels == 0) return {};
  std::vector<float> mono(interleaved.size() / channels);
  for (std::size_t frame = 0; frame < mono.size(); ++frame) {
    double sum = 0;
    for (unsigned channel = 0; channel < channels; ++channel) {
      sum += interleaved[frame * channels + channel];
    }
    mono[frame] = float(sum / channels);
  }
  return mono;
}

// The index counts samples, not frames: with interleaved input the caller divides by the channel
// count, as index 7 of a stereo stream is frame 3.
std::optional<std::size_t> firstAtOrAbove(std::span<const float> samples, float threshold) {
  const auto found = std::find_if(samples.begin(), samples.end(),
                                  [&](float sample) { return std::fabs(sample) >= threshold; });
  if (found == samples.end()) return std::nullopt;
  return std::size_t(found - samples.begin());
}

namespace {

// Power of one frequency bin (Goertzel).
double binPower(std::span<const double> windowed, std::size_t bin) {
  const double omega = 2.0 * std::numbers::pi * double(bin) / double(windowed.size());
  const double coefficient = 2.0 * std::cos(omega);
  double previous = 0, beforePrevious = 0;
  for (double sample : windowed) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  // The squared magnitude follows from the last two filter states alone, so no complex arithmetic
  // is needed.
  return previous * previous + beforePrevious * beforePrevious -
         coefficient * previous * beforePrevious;
}

double strongestFrequency(std::span<const float> mono, double rate) {
  // The first 8192 frames at most are examined, which bounds the bins-times-samples cost. At 48000
  // Hz the bins then lie about 5.86 Hz apart.
  const std::size_t n = std::min<std::size_t>(mono.size(), 8192);
  if (n < 64) return 0;
  std::vector<double> windowed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
    windowed[i] = mono[i] * hann;
  }
  std::vector<double> power(n / 2);
  // Bin 0 stays zero and the peak search starts at bin 1, so a constant offset is not taken for
  // the tone.
  for (std::size_t bin = 1; bin < power.size(); ++bin) power[bin] = binPower(windowed, bin);
  const auto peak = std::size_t(std::max_element(power.begin() + 1, power.end()) - power.begin());
  if (power[peak] <= 0) return 0;
  // A parabola through the log powers of the peak and its neighbours.
  double offset = 0;
  if (peak > 1 && peak + 1 < power.size()) {
    // The tiny addend keeps the logarithm finite when a neighbour has no power.
    const double left = std::log(power[peak - 1] + 1e-300);
    const double middle = std::log(power[peak]);
    const double right = std::log(power[peak + 1] + 1e-300);
    const double curvature = left - 2 * middle + right;
    // Negative curvature means a real maximum. Log powers 1, 3, 2 give curvature -3 and offset 0.5
    // * (1 - 2) / -3 = 0.17, a shift towards the stronger right neighbour.
    if (curvature < 0) offset = 0.5 * (left - right) / curvature;
  }
  return (double(peak) + offset) * rate / double(n);
}

}  // namespace

ToneMeasure measureTone(std::span<const float> interleaved, unsigned channels, double rate) {
  ToneMeasure measure;
  if (interleaved.empty() || channels == 0) return measure;
  double squares = 0, peak = 0;
  for (float sample : interleaved) {
    squares += double(sample) * sample;
    peak = std::max(peak, double(std::fabs(sample)));
  }
  measure.rmsDb = toDb(std::sqrt(squares / double(interleaved.size())));
  measure.peakDb = toDb(peak);
  // Channels that cancel each other in the mix give frequency 0 here although the level above is
  // not silent.
  if (peak > 0) measure.frequency = strongestFrequency(mixToMono(interleaved, channels), rate);
  return measure;
}

Dropouts findDropouts(std::span<const float> interleaved, unsigned channels, double rate,
                      double minSeconds) {
  Dropouts found;
  if (channels == 0 || rate <= 0) return found;
  const std::size_t frames = interleaved.size() / channels;
  // Rounded up, and at least one frame: 1 ms at 44100 Hz is 44.1 frames, so 45 are needed.
  const auto minFrames = std::size_t(std::max(1.0, std::ceil(minSeconds * rate)));
  const auto silent = [&](std::size_t frame) {
    for (unsigned channel = 0; channel < channels; ++channel) {
      // Compared with exact zero, so a single faint sample in one channel makes the frame count as
      // sound.
      if (interleaved[frame * channels + channel] != 0.0f) return false;
    }
    return true;
  };
  bool soundSeen = false;
  std::size_t run = 0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    if (silent(frame)) {
      ++run;
      continue;
    }
    // A run ended by sound, with sound before it: silence inside the sound.
    if (soundSeen && run >= minFrames) {
      ++found.count;
      found.seconds += double(run) / rate;
    }
    soundSeen = true;
    run = 0;
  }
  // A run still open at the end is not counted, because only a later sounding frame closes one.
  return found;
}

namespace {

// Frames of the system mix where a click starts: a rise to half the mix's
// peak after at least `quietFrames` below it.
std::vector<std::size_t> clickStarts(std::span<const float> mix, std::size_t quietFrames) {
  float peak = 0;
  for (float sample : mix) peak = std::max(peak, std::fabs(sample));
  std::vector<std::size_t> starts;
  if (peak <= 0) return starts;
  // Starts as if silence came before, so a click at frame 0 is found.
  std::size_t quiet = quietFrames;
  for (std::size_t frame = 0; frame < mix.size(); ++frame) {
    if (std::fabs(mix[frame]) < 0.5f * peak) {
      ++quiet;
      continue;
    }
    // Any loud frame resets the count, even one that starts no click, so a click's own later
    // swings are not taken for new clicks.
    if (quiet >= quietFrames) starts.push_back(frame);
    quiet = 0;
  }
  return starts;
}

// The lag (in frames, within [-lead, +lag]) at which the microphone best
// matches a stretch of the system mix starting at `start`: the largest
// magnitude of their plain correlation, so the strongest copy (the direct
// sound, not a weaker echo, which normalising would favour); and the
// magnitude of the normalised correlation there.
std::pair<long, double> bestLag(std::span<const float> mix, std::span<const float> microphone,
                                std::size_t start, std::size_t length, long lead, long lag) {
  double referenceEnergy = 0;
  for (std::size_t i = 0; i < length; ++i) referenceEnergy += double(mix[start + i]) * mix[start + i];
  long best = 0;
  double bestProduct = 0, bestValue = 0;
  for (long shift = -lead; shift <= lag; ++shift) {
    const long from = long(start) + shift;
    // Lags that would read outside the microphone's samples are skipped; the signed sum lets a
    // negative start be seen.
    if (from < 0 || std::size_t(from) + length > microphone.size()) continue;
    double product = 0, energy = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const double heard = microphone[std::size_t(from) + i];
      product += mix[start + i] * heard;
      energy += heard * heard;
    }
    // Silent stretches are passed over, which also keeps the division below from zero. On equal
    // products the earlier lag stays.
    if (energy <= 0 || referenceEnergy <= 0 || std::fabs(product) <= bestProduct) continue;
    bestProduct = std::fabs(product);
    // Lies between 0 and 1 apart from rounding; taking the magnitude lets a microphone of inverted
    // polarity match too.
    bestValue = bestProduct / std::sqrt(energy * referenceEnergy);
    best = shift;
  }
  return {best, bestValue};
}

// Takes a copy because it sorts. The values must not be empty: n / 2 - 1 would wrap around.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

MicrophoneOffset measureMicrophoneOffset(std::span<const float> interleaved, unsigned channels,
                                         double rate, double maxLeadSeconds, double maxLagSeconds,
                                         double minCorrelation) {
  MicrophoneOffset offset;
  // Needs at least one system channel besides the microphone, which is the last channel.
  if (channels < 2 || rate <= 0) return offset;
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> mix(frames), microphone(frames);
  float microphonePeak = 0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    double sum = 0;
    for (unsigned channel = 0; channel + 1 < channels; ++channel) {
      sum += interleaved[frame * channels + channel];
    }
    mix[frame] = float(sum / (channels - 1));
    microphone[frame] = interleaved[frame * channels + channels - 1];
    microphonePeak = std::max(microphonePeak, std::fabs(microphone[frame]));
  }
  offset.microphonePeakDb = toDb(microphonePeak);
  // 10 ms of each click, from 1 ms before its start: the click and not the
  // room's echo of it.
  const auto length = std::size_t(0.01 * rate);
  const auto before = std::size_t(0.001 * rate);
  const auto lead = long(maxLeadSeconds * rate), lag = long(maxLagSeconds * rate);
  std::vector<double> offsets, correlations;
  for (std::size_t start : clickStarts(mix, std::size_t(0.2 * rate))) {
    // The first test keeps the unsigned subtraction from wrapping. Clicks cut off by either end of
    // the capture are not counted at all.
    if (start < before || start - before + length > frames) continue;
    ++offset.clicks;
    const auto [shift, value] = bestLag(mix, microphone, start - before, length, lead, lag);
    // Such a click stays in the click count but not in the heard count, and adds nothing to the
    // offsets.
    if (value < minCorrelation) continue;
    offsets.push_back(double(shift) / rate);
    correlations.push_back(value);
  }
  offset.heard = offsets.size();
  if (offsets.empty()) return offset;
  offset.medianSeconds = median(offsets);
  offset.minSeconds = *std::min_element(offsets.begin(), offsets.end());
  offset.maxSeconds = *std::max_element(offsets.begin(), offsets.end());
  offset.correlation = median(correlations);
  return offset;
}

}  // namespace corvela::acceptance
