// Keeping the announced format for the whole stream. Standard output has no
// header, so when the delivered format changes mid-run (a headset switching
// to its hands-free profile, a 44.1 kHz device after a switch) the tool
// converts what arrives to the format it announced at start: another rate
// by the band-limited resampler, mono to stereo by copying the channel,
// stereo to mono by averaging. The converter runs on the IO thread inside
// the capture stream, where the block arrives: the resampler for a new
// source rate is made on the main thread and handed over, so the IO thread
// never allocates or locks; conversion there keeps the ring, its gaps and
// the timeline in frames of the announced format, as without conversion. A
// change it cannot convert (anything but 32-bit float with one or two
// channels, on either side) ends capture.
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
#include "capture/realtime/resampler.h"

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
  // Output frames one block can give; beyond them the resampler leaves frames
  // out (a block of more than some ten thousand frames), and the timeline
  // fills their time with silence.
  static constexpr std::size_t kMaxBlockFrames = 32768;

  FormatConverter(double outputRate, std::uint32_t outputChannels);
  ~FormatConverter();
  FormatConverter(const FormatConverter&) = delete;
  FormatConverter& operator=(const FormatConverter&) = delete;

  // Main thread: makes the resampler from a source at this rate, which the
  // IO thread takes at its next restart(). `ioIdle`: no IO procedure call
  // can run now, so the resamplers made before can go.
  void prepare(double sourceRate, bool ioIdle);

  // IO thread: starts over, from the source prepared last.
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
  // Made and freed by the main thread; offered_ is the newest, current_ the
  // one the IO thread uses.
  std::vector<std::unique_ptr<Resampler>> made_;
  std::atomic<Resampler*> offered_{nullptr};
  Resampler* current_ = nullptr;
  std::vector<float> piece_;    // source frames in the output's channels
  std::vector<float> staging_;  // the block's output
};

}  // namespace corvela
