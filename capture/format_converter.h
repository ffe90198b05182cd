// Keeping the announced format for the whole stream. Standard output has no
// header, so when the tap's format changes mid-run (a headset switching to
// its hands-free profile, a 44.1 kHz device after a switch) the tool converts
// what the tap delivers to the format it announced at start: another rate by
// linear interpolation, mono to stereo by copying the channel, stereo to
// mono by averaging. The converter runs on the IO thread inside the capture
// stream: fixed state, no allocation, no lock. A change it cannot convert
// (anything but 32-bit float with one or two channels, on either side) ends
// capture.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "audio/audio_system.h"

namespace corvela {

// 32-bit float linear PCM with one or two channels at a plausible rate.
bool isConvertibleFormat(const AudioStreamBasicDescription& format);

// Whether two formats differ in anything that changes the bytes of a frame
// or their rate (the interleaving alone does not: the buffers show it).
bool formatsDiffer(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);

// "48000.0 Hz 2 ch"
std::string formatSummary(const AudioStreamBasicDescription& format);

// What the tap's format read at a check means for the stream.
struct FormatWatch {
  AudioStreamBasicDescription announced{};
  AudioStreamBasicDescription current{};  // the tap's format as last seen
};

enum class FormatChange { none, converted, unconvertible };

// Compares the format read now with the one last seen, moves on to it and
// gives the line to print: "info: audio format changed: A → B (converted to
// C)" or "error: audio format changed: A → B".
FormatChange noteTapFormat(FormatWatch& watch, const AudioStreamBasicDescription& now,
                           std::string* line);

// The samples of one block as the tap delivers them: per channel, where the
// first sample lies and how many bytes apart the samples are. The samples
// may lie at any alignment.
struct SourceBlock {
  const unsigned char* channel[2] = {nullptr, nullptr};
  std::size_t stride = 0;
  std::uint32_t channels = 0;  // 1 or 2; 0: nothing usable
  std::size_t frames = 0;
};

// One interleaved buffer of one or two channels, or the first two of
// several one-channel buffers.
SourceBlock sourceBlockOf(const AudioBuffer* buffers, std::uint32_t count);

class FormatConverter {
 public:
  static constexpr std::size_t kChunkFrames = 256;

  FormatConverter(double outputRate, std::uint32_t outputChannels);

  // Starts over from a source at this rate, forgetting the last frame.
  void restart(double sourceRate);
  double outputPerInput() const { return 1.0 / step_; }
  std::uint32_t outputChannels() const { return outputChannels_; }

  // Output frames that converting `sourceFrames` frames yields now.
  std::size_t outputFrames(std::size_t sourceFrames) const;

  // Converts one block and hands the output, interleaved 32-bit float, to
  // sink(const float* samples, std::size_t frames) in pieces of at most
  // kChunkFrames frames. Answers the frames produced (outputFrames of the
  // block's length).
  template <typename Sink>
  std::size_t convert(const SourceBlock& block, Sink&& sink);

 private:
  float sampleAt(const SourceBlock& block, std::uint32_t channel, std::ptrdiff_t index) const;
  void frameAt(const SourceBlock& block, double position, float* out) const;

  double outputRate_;
  std::uint32_t outputChannels_;
  double step_ = 1.0;       // source frames per output frame
  double position_ = 0.0;   // of the next output frame, in frames of the next block
  bool havePrevious_ = false;
  float previous_[2] = {0.0f, 0.0f};  // the last frame of the previous block
  float chunk_[2 * kChunkFrames] = {};
};

template <typename Sink>
std::size_t FormatConverter::convert(const SourceBlock& block, Sink&& sink) {
  if (block.channels == 0 || block.frames == 0) return 0;
  const std::size_t count = outputFrames(block.frames);
  std::size_t inChunk = 0;
  for (std::size_t k = 0; k < count; ++k) {
    frameAt(block, position_ + double(k) * step_, &chunk_[outputChannels_ * inChunk]);
    if (++inChunk == kChunkFrames) {
      sink(static_cast<const float*>(chunk_), inChunk);
      inChunk = 0;
    }
  }
  if (inChunk != 0) sink(static_cast<const float*>(chunk_), inChunk);
  position_ = position_ + double(count) * step_ - double(block.frames);
  for (std::uint32_t c = 0; c < 2; ++c) {
    previous_[c] = sampleAt(block, std::min<std::uint32_t>(c, block.channels - 1),
                            std::ptrdiff_t(block.frames) - 1);
  }
  havePrevious_ = true;
  return count;
}

}  // namespace corvela
