/*
 * Compares stream formats and turns float blocks in whatever layout they arrive into interleaved
 * frames at a fixed rate and channel count. noteTapFormat decides whether a change can be bridged;
 * sourceBlockOf reduces either buffer layout to pointers and a stride, so that convert reads both
 * the same way. A resampler passes from prepare to restart through one atomic pointer: a newly
 * prepared rate takes effect only at the next restart, and before the first one convert yields no
 * frames.
 */
#include "capture/realtime/format_converter.h"

#include <algorithm>
#include <cstdio>

namespace corvela {

namespace {

// The format flags that change what a sample's bytes mean.
constexpr std::uint32_t kSampleFlags = kAudioFormatFlagIsFloat | (1u << 1) /* big-endian */ |
                                       (1u << 2) /* signed integer */;

}  // namespace

bool isConvertibleFormat(const AudioStreamBasicDescription& format) {
  // The masked comparison wants float set and both big-endian and signed integer clear; other
  // flags, interleaving among them, are let through. A NaN rate fails the range tests.
  return format.mFormatID == kAudioFormatLinearPCM &&
         (format.mFormatFlags & kSampleFlags) == kAudioFormatFlagIsFloat &&
         format.mBitsPerChannel == 32 && format.mChannelsPerFrame >= 1 &&
         format.mChannelsPerFrame <= 2 && format.mSampleRate >= 1000.0 &&
         format.mSampleRate <= 1e6;
}

bool formatsDiffer(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return a.mSampleRate != b.mSampleRate || a.mChannelsPerFrame != b.mChannelsPerFrame ||
         a.mFormatID != b.mFormatID || a.mBitsPerChannel != b.mBitsPerChannel ||
         (a.mFormatFlags & kSampleFlags) != (b.mFormatFlags & kSampleFlags);
}

std::string formatSummary(const AudioStreamBasicDescription& format) {
  char text[64];
  // snprintf cuts the text to fit, which matters because formats with implausible rates are
  // printed too.
  std::snprintf(text, sizeof text, "%.1f Hz %u ch", format.mSampleRate,
                unsigned(format.mChannelsPerFrame));
  return text;
}

FormatChange noteTapFormat(FormatWatch& watch, const AudioStreamBasicDescription& now,
                           std::string* line) {
  // *line keeps its old contents here, so it holds news only with the other two results.
  if (!formatsDiffer(watch.current, now)) return FormatChange::none;
  const std::string change = formatSummary(watch.current) + " \u2192 " + formatSummary(now);
  watch.current = now;
  // Tests the announced format, not the previous one, so a stream coming back from an
  // unconvertible format still counts as converted.
  if (isConvertibleFormat(watch.announced) && isConvertibleFormat(now)) {
    *line = "info: audio format changed: " + change + " (converted to " +
            formatSummary(watch.announced) + ")\n";
    return FormatChange::converted;
  }
  *line = "error: audio format changed: " + change + "\n";
  return FormatChange::unconvertible;
}

SourceBlock sourceBlockOf(const AudioBuffer* buffers, std::uint32_t count) {
  SourceBlock block;
  if (buffers == nullptr || count == 0) return block;
  if (count == 1) {
    const AudioBuffer& only = buffers[0];
    const std::uint32_t channels = only.mNumberChannels;
    if (only.mData == nullptr || channels < 1 || channels > 2) return block;
    block.channel[0] = static_cast<const unsigned char*>(only.mData);
    // Mono adds 0 bytes, so both pointers coincide; stereo adds 4 with a stride of 8, and 4096
    // bytes then make 512 frames.
    block.channel[1] = block.channel[0] + (channels - 1) * sizeof(float);
    block.stride = channels * sizeof(float);
    block.channels = channels;
    block.frames = only.mDataByteSize / block.stride;
    return block;
  }
  if (buffers[0].mData == nullptr || buffers[1].mData == nullptr) return block;
  block.channel[0] = static_cast<const unsigned char*>(buffers[0].mData);
  block.channel[1] = static_cast<const unsigned char*>(buffers[1].mData);
  block.stride = sizeof(float);
  block.channels = 2;
  // The shorter buffer sets the length, so neither is read past its end.
  block.frames = std::min(buffers[0].mDataByteSize, buffers[1].mDataByteSize) / sizeof(float);
  return block;
}

FormatConverter::FormatConverter(double outputRate, std::uint32_t outputChannels)
    : outputRate_(outputRate),
      outputChannels_(std::clamp<std::uint32_t>(outputChannels, 1, 2)),
      piece_(kPieceFrames * outputChannels_),
      staging_(kMaxBlockFrames * outputChannels_) {}

FormatConverter::~FormatConverter() = default;

void FormatConverter::prepare(double sourceRate, bool ioIdle) {
  if (ioIdle) {
    // Nothing uses them: only the one offered last may be taken again.
    current_ = nullptr;
    // offered_ points at a freed resampler from here until the store below, so ioIdle must hold
    // for the whole call.
    made_.clear();
  }
  made_.push_back(std::make_unique<Resampler>(sourceRate, outputRate_, outputChannels_));
  // Pairs with the acquire in restart(), so the IO thread sees a fully built resampler. Growing
  // made_ moves the owning pointers, not the resamplers, so a current_ taken earlier stays valid.
  offered_.store(made_.back().get(), std::memory_order_release);
}

void FormatConverter::restart() {
  current_ = offered_.load(std::memory_order_acquire);
  if (current_ != nullptr) current_->reset();
}

double FormatConverter::outputPerInput() const {
  if (current_ == nullptr || current_->channels() == 0) return 1.0;
  return current_->outputRate() / current_->inputRate();
}

std::size_t FormatConverter::convert(const SourceBlock& block) {
  if (current_ == nullptr || current_->channels() == 0 || block.channels == 0) return 0;
  std::size_t written = 0;
  for (std::size_t done = 0; done < block.frames;) {
    // A 600-frame block goes through as 256, 256 and 88.
    const std::size_t count = std::min(kPieceFrames, block.frames - done);
    for (std::size_t k = 0; k < count; ++k) {
      float source[2];
      for (std::uint32_t c = 0; c < block.channels; ++c) {
        std::memcpy(&source[c], block.channel[c] + (done + k) * block.stride, sizeof(float));
      }
      float* out = &piece_[k * outputChannels_];
      if (outputChannels_ == block.channels) {
        for (std::uint32_t c = 0; c < outputChannels_; ++c) out[c] = source[c];
      } else if (outputChannels_ == 2) {
        out[0] = out[1] = source[0];
      } else {
        // Reached only with mono output and a stereo block, so source[1] has been filled.
        out[0] = 0.5f * (source[0] + source[1]);
      }
    }
    // Each piece lands after the frames already written and is offered only the room left; input
    // is still fed once that reaches zero.
    written += current_->process(piece_.data(), count, &staging_[written * outputChannels_],
                                 kMaxBlockFrames - written);
    done += count;
  }
  return written;
}

}  // namespace corvela
