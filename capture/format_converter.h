// Keeping the announced format for the whole stream. Standard output has no
// header, so when the tap's format changes mid-run (a headset switching to
// its hands-free profile, a 44.1 kHz device after a switch) the tool converts
// what the tap delivers to the format it announced at start: another rate by
// the band-limited resampler, mono to stereo by copying the channel, stereo
// to mono by averaging. The converter runs on the IO thread inside the capture
// stream: fixed state, no allocation, no lock. A change it cannot convert
// (anything but 32-bit float with one or two channels, on either side) ends
// capture.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "capture/resampler.h"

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

// Converts blocks of the source format to the stream's: channels first
// (mono is the mean of left and right, stereo repeats mono), then the rate
// with the band-limited resampler. The resampler for a source rate is made
// on the main thread (prepare) and taken by the IO thread at its next
// restart(), so the IO thread never allocates or locks.
class FormatConverter {
 public:
  // Output frames one block can give; beyond them the resampler leaves
  // frames out (a block of more than some ten thousand frames).
  static constexpr std::size_t kMaxBlockFrames = 32768;

  FormatConverter(double outputRate, std::uint32_t outputChannels);
  FormatConverter(const FormatConverter&) = delete;
  FormatConverter& operator=(const FormatConverter&) = delete;

  // Main thread: makes the resampler from a source at this rate, which the
  // IO thread takes at its next restart(). Those made before stay until the
  // converter goes: the IO thread may still use one.
  void prepare(double sourceRate);

  // IO thread: starts over from the source prepared last.
  void restart();
  double outputPerInput() const;
  std::uint32_t outputChannels() const { return outputChannels_; }

  // IO thread: converts one block; its frames, interleaved 32-bit float,
  // are at output() until the next call. Answers their number.
  std::size_t convert(const SourceBlock& block);
  const float* output() const { return staging_.data(); }

 private:
  static constexpr std::size_t kPieceFrames = 256;

  double outputRate_;
  std::uint32_t outputChannels_;
  std::vector<std::unique_ptr<Resampler>> made_;
  std::atomic<Resampler*> offered_{nullptr};
  Resampler* current_ = nullptr;
  std::vector<float> piece_;    // source frames in the output's channels
  std::vector<float> staging_;  // the block's output
};

}  // namespace corvela
