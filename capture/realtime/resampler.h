// Band-limited sample-rate conversion of interleaved 32-bit float frames.
//
// A windowed-sinc filter (Kaiser window) read at any fractional position
// through a finely sampled table, so one object serves every rate pair and a
// ratio that moves slightly while it runs (two clocks that drift apart). The
// cut-off follows the lower of the two rates: nothing above the output's
// Nyquist frequency folds back when going down, and no image of the input
// appears above the input's Nyquist frequency when going up. The passband is
// flat to about 0.9 of the lower Nyquist frequency.
//
// Contract:
// - Every buffer is allocated by the constructor; process() allocates
//   nothing, takes no lock and makes no system call, so it may run on a
//   real-time thread. One thread at a time uses an object.
// - Output frame k stands for input position k × inputRate / outputRate
//   (times the adjustment), tracked exactly in integers, so the output's
//   length follows the input's for hours without drift. Output that needs
//   input not yet given waits for it: the output trails the input by
//   lookaheadFrames() input frames, a constant a few milliseconds long.
// - With equal rates and no adjustment the output is the input, bit for bit
//   and without delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvela {

class Resampler {
 public:
  static constexpr std::uint32_t kMaxChannels = 8;
  static constexpr double kMinRate = 8000.0;
  static constexpr double kMaxRate = 192000.0;
  // How far adjustRatio may move the ratio from the nominal one.
  static constexpr double kMaxAdjustment = 0.05;

  // Whether a converter between these rates for this many channels can be made.
  static bool supports(double inputRate, double outputRate, std::uint32_t channels);

  // Rates and channels outside supports() give an object that outputs nothing.
  Resampler(double inputRate, double outputRate, std::uint32_t channels);

  double inputRate() const { return inputRate_; }
  double outputRate() const { return outputRate_; }
  std::uint32_t channels() const { return channels_; }

  // Scales the output frames per input frame by `factor` (1 + a small
  // amount, e.g. 48010 / 48000) from the next output frame on; the position
  // reached is kept. Answers false, changing nothing, outside
  // 1 ± kMaxAdjustment.
  bool adjustRatio(double factor);

  // Input frames that the output trails behind while the filter runs.
  std::size_t lookaheadFrames() const { return reach_; }

  // The most frames one process() call of `inputFrames` frames can write.
  std::size_t maxOutputFrames(std::size_t inputFrames) const;

  // Takes `inputFrames` interleaved frames and writes every output frame
  // that is due, answering how many. Frames beyond `outputCapacity` (less
  // than maxOutputFrames) are left out, never written past the end.
  std::size_t process(const float* input, std::size_t inputFrames, float* output,
                      std::size_t outputCapacity);

  // Output frames due since construction or reset(), written or left out.
  std::uint64_t outputPosition() const { return position_; }

  // Forgets all input: the next input frame is the first again.
  void reset();

 private:
  bool copying() const;
  void emit(float* frame) const;
  void compact();

  double inputRate_ = 0.0;
  double outputRate_ = 0.0;
  std::uint32_t channels_ = 0;
  double scale_ = 1.0;        // kernel units per input frame (≤ 1 when going down)
  std::size_t reach_ = 0;     // input frames the kernel reaches on each side
  std::vector<float> kernel_; // one side of the kernel, kPhases entries per unit
  std::vector<float> history_;
  std::size_t capacity_ = 0;  // frames history_ holds
  std::size_t filled_ = 0;    // frames in history_
  // Position of the next output frame in history_: index + numerator / denominator_.
  std::uint64_t denominator_ = 1;
  std::uint64_t nominalStep_ = 0;  // numerator of the unadjusted step
  std::uint64_t step_ = 0;         // numerator of input frames per output frame
  std::size_t index_ = 0;
  std::uint64_t numerator_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace corvela
