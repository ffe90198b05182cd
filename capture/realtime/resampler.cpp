#include "capture/realtime/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvela {

namespace {

// The kernel in units of the lower rate's sample period: cut-off at 0.475
// of that rate (0.95 of its Nyquist frequency), 48 periods on each side,
// a Kaiser window for about 85 dB in the stopband. The transition band runs
// from about 0.9 to 1.0 of the lower Nyquist frequency.
constexpr double kCutoff = 0.475;
constexpr std::size_t kHalfWidth = 48;
constexpr double kKaiserBeta = 8.4;
// Table entries per unit; linear interpolation between them stays some
// 100 dB below the signal.
constexpr std::size_t kPhases = 512;
// Input frames taken into the history at a time.
constexpr std::size_t kChunkFrames = 1024;
// Rates are tracked in thousandths of a hertz.
constexpr double kRateUnits = 1000.0;

double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 64; ++k) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

double windowedSinc(double t) {
  constexpr double kPi = 3.14159265358979323846;
  const double ratio = t / double(kHalfWidth);
  if (ratio >= 1.0) return 0.0;
  const double x = 2.0 * kCutoff * t;
  const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
  const double window = besselI0(kKaiserBeta * std::sqrt(1.0 - ratio * ratio)) /
                        besselI0(kKaiserBeta);
  return 2.0 * kCutoff * sinc * window;
}

}  // namespace

bool Resampler::supports(double inputRate, double outputRate, std::uint32_t channels) {
  const auto rateOk = [](double rate) { return rate >= kMinRate && rate <= kMaxRate; };
  return rateOk(inputRate) && rateOk(outputRate) && channels >= 1 && channels <= kMaxChannels;
}

Resampler::Resampler(double inputRate, double outputRate, std::uint32_t channels)
    : inputRate_(inputRate), outputRate_(outputRate) {
  if (!supports(inputRate, outputRate, channels)) return;
  channels_ = channels;
  scale_ = std::min(1.0, outputRate / inputRate);
  reach_ = std::size_t(std::ceil(double(kHalfWidth) / scale_));
  // The table holds the kernel as it applies to input frames: stretched by
  // 1 / scale_ when going down, so its gain is scaled to keep unity.
  kernel_.assign(kHalfWidth * kPhases + 2, 0.0f);
  for (std::size_t i = 0; i <= kHalfWidth * kPhases; ++i) {
    kernel_[i] = float(scale_ * windowedSinc(double(i) / double(kPhases)));
  }
  capacity_ = 2 * reach_ + 2 + kChunkFrames;
  history_.assign(capacity_ * channels_, 0.0f);
  denominator_ = std::uint64_t(std::llround(outputRate * kRateUnits));
  nominalStep_ = std::uint64_t(std::llround(inputRate * kRateUnits));
  step_ = nominalStep_;
  reset();
}

bool Resampler::adjustRatio(double factor) {
  if (channels_ == 0 || !(std::fabs(factor - 1.0) <= kMaxAdjustment)) return false;
  step_ = std::uint64_t(std::llround(double(nominalStep_) / factor));
  return true;
}

std::size_t Resampler::maxOutputFrames(std::size_t inputFrames) const {
  if (channels_ == 0) return 0;
  // What is pending from earlier calls never exceeds the kernel's reach.
  const double frames = double(inputFrames + reach_ + 2) * double(denominator_) / double(step_);
  return std::size_t(frames) + 2;
}

void Resampler::reset() {
  if (channels_ == 0) return;
  std::fill(history_.begin(), history_.end(), 0.0f);
  // The kernel reaches back before the first frame into silence.
  filled_ = reach_;
  index_ = reach_;
  numerator_ = 0;
  position_ = 0;
}

bool Resampler::copying() const { return step_ == denominator_ && numerator_ == 0; }

void Resampler::emit(float* frame) const {
  float sum[kMaxChannels] = {};
  const double fraction = double(numerator_) / double(denominator_);
  const double unitsPerFrame = scale_ * double(kPhases);
  const std::size_t last = kHalfWidth * kPhases;
  // The taps at and before the position, then those after it: the distance
  // into the table grows by one frame's units at each step out.
  const auto add = [&](const float* source, double where) {
    const std::size_t entry = std::size_t(where);
    if (entry >= last) return false;
    const float between = float(where - double(entry));
    const float weight = kernel_[entry] + between * (kernel_[entry + 1] - kernel_[entry]);
    for (std::uint32_t c = 0; c < channels_; ++c) sum[c] += weight * source[c];
    return true;
  };
  const float* at = &history_[index_ * channels_];
  double where = fraction * unitsPerFrame;
  for (std::size_t k = 0; k < reach_ && add(at - k * channels_, where); ++k) where += unitsPerFrame;
  where = (1.0 - fraction) * unitsPerFrame;
  for (std::size_t k = 1; k <= reach_ && add(at + k * channels_, where); ++k) where += unitsPerFrame;
  std::memcpy(frame, sum, channels_ * sizeof(float));
}

void Resampler::compact() {
  const std::size_t oldest = std::min(index_, filled_);
  if (oldest <= reach_) return;
  const std::size_t drop = oldest - reach_;
  std::memmove(history_.data(), history_.data() + drop * channels_,
               (filled_ - drop) * channels_ * sizeof(float));
  filled_ -= drop;
  index_ -= drop;
}

std::size_t Resampler::process(const float* input, std::size_t inputFrames, float* output,
                               std::size_t outputCapacity) {
  if (channels_ == 0) return 0;
  std::size_t written = 0;
  while (inputFrames > 0) {
    const std::size_t take = std::min(inputFrames, capacity_ - filled_);
    std::memcpy(&history_[filled_ * channels_], input, take * channels_ * sizeof(float));
    filled_ += take;
    input += take * channels_;
    inputFrames -= take;
    for (;;) {
      const bool copy = copying();
      if (copy ? index_ >= filled_ : index_ + reach_ >= filled_) break;
      if (written < outputCapacity) {
        float* frame = output + written * channels_;
        if (copy) {
          std::memcpy(frame, &history_[index_ * channels_], channels_ * sizeof(float));
        } else {
          emit(frame);
        }
        ++written;
      }
      ++position_;
      numerator_ += step_;
      index_ += std::size_t(numerator_ / denominator_);
      numerator_ %= denominator_;
    }
    compact();
  }
  return written;
}

}  // namespace corvela
