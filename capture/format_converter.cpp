/*
 * Judges whether a changed tap format can be carried on with, and computes output frames by linear
 * interpolation between source frames. sourceBlockOf reduces either buffer layout to pointers and
 * a stride, so the arithmetic after it needs no layout cases. restart fixes the step between
 * output frames, outputFrames tells how many fit in a block, and frameAt builds one of them
 * through sampleAt. Positions count source frames from the block's first, and a negative one
 * reaches back into the block before.
 */
#include "capture/format_converter.h"

#include "capture/sample_format.h"

#include <algorithm>
#include <cstdio>

namespace corvela {

namespace {

// The format flags that change what a sample's bytes mean.
constexpr std::uint32_t kSampleFlags = kAudioFormatFlagIsFloat | (1u << 1) /* big-endian */ |
                                       (1u << 2) /* signed integer */;

}  // namespace

// Only the flags in kSampleFlags are tested, so packing or interleaving flags don't rule a format
// out. A NaN rate fails both comparisons.
bool isConvertibleFormat(const AudioStreamBasicDescription& format) {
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
  std::snprintf(text, sizeof text, "%.1f Hz %u ch", format.mSampleRate,
                unsigned(format.mChannelsPerFrame));
  return text;
}

// On none, the line is left untouched; otherwise it must point to a string.
FormatChange noteTapFormat(FormatWatch& watch, const AudioStreamBasicDescription& now,
                           std::string* line) {
  if (!formatsDiffer(watch.current, now)) return FormatChange::none;
  const std::string change = formatSummary(watch.current) + " \u2192 " + formatSummary(now);
  // Moves on even when the change can't be converted, so the same format read again gives none and
  // no second line. The text above needs the old value first.
  watch.current = now;
  // The announced format may also be 16-bit: the stream encodes the converted floats.
  const bool announcedReachable =
      isConvertibleFormat(watch.announced) ||
      (isSigned16Format(watch.announced) && watch.announced.mChannelsPerFrame >= 1 &&
       watch.announced.mChannelsPerFrame <= 2);
  if (announcedReachable && isConvertibleFormat(now)) {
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
    // Mono adds 0 bytes, so both channels read the same samples; stereo adds 4, with a stride of
    // 8. 4096 stereo bytes then give 512 frames, and an incomplete last frame is dropped.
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
    : outputRate_(outputRate), outputChannels_(std::clamp<std::uint32_t>(outputChannels, 1, 2)) {}

void FormatConverter::restart(double sourceRate) {
  // Source frames per output frame: 44100 to 48000 gives 0.91875. The fallback of 1.0 keeps
  // outputFrames from dividing by zero.
  step_ = sourceRate > 0 && outputRate_ > 0 ? sourceRate / outputRate_ : 1.0;
  position_ = 0.0;
  havePrevious_ = false;
}

std::size_t FormatConverter::outputFrames(std::size_t sourceFrames) const {
  if (sourceFrames == 0) return 0;
  const double last = double(sourceFrames) - 1.0;
  if (position_ > last) return 0;
  // With 4 source frames, position 0 and step 0.5, floor(3 / 0.5) + 1 = 7 frames, the last exactly
  // on source frame 3.
  return std::size_t(std::floor((last - position_) / step_)) + 1;
}

float FormatConverter::sampleAt(const SourceBlock& block, std::uint32_t channel,
                                std::ptrdiff_t index) const {
  if (index < 0) return previous_[channel];
  float sample;
  // Copied bytewise because the address may not be aligned for a float.
  std::memcpy(&sample, block.channel[channel] + std::size_t(index) * block.stride, sizeof sample);
  return sample;
}

void FormatConverter::frameAt(const SourceBlock& block, double position, float* out) const {
  // Between the frame at or before the position and the next one; before
  // the block's first frame lies the previous block's last (or, at the very
  // start, the first frame itself). Rounding never reads past the end.
  const std::ptrdiff_t last = std::ptrdiff_t(block.frames) - 1;
  std::ptrdiff_t index = std::ptrdiff_t(std::floor(position));
  double fraction = position - double(index);
  // Needs at least one frame in the block. With a previous frame, position -0.25 gives index -1
  // and fraction 0.75: a quarter of the previous frame plus three quarters of the first.
  if ((index < 0 && !havePrevious_) || index >= last) {
    index = std::clamp<std::ptrdiff_t>(index, 0, last);
    fraction = 0.0;
  }
  float source[2];
  for (std::uint32_t c = 0; c < block.channels; ++c) {
    const float a = sampleAt(block, c, index);
    const float b = fraction > 0.0 ? sampleAt(block, c, index + 1) : a;
    source[c] = float(double(a) + (double(b) - double(a)) * fraction);
  }
  if (outputChannels_ == block.channels) {
    for (std::uint32_t c = 0; c < outputChannels_; ++c) out[c] = source[c];
  } else if (outputChannels_ == 2) {
    out[0] = out[1] = source[0];
  } else {
    // Reached only with a stereo source and mono output, as the constructor clamps the output to 1
    // or 2; halving the sum keeps two full-scale channels within range.
    out[0] = 0.5f * (source[0] + source[1]);
  }
}

}  // namespace corvela
