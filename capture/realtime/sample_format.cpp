/*
 * Works out the sample layout of the capture stream and converts float audio to match it. The
 * format functions take a description by value or reference and return a changed copy, recomputing
 * the byte sizes from channels and bit depth so that they agree. Sample data goes through
 * mixChannels while still float, and encodeSamples comes last, calling toSigned16 for each 16-bit
 * sample. Nothing here keeps state or allocates sample buffers; callers supply them.
 */
#include "capture/realtime/sample_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvela {

namespace {

// The flag of a signed integer sample (kAudioFormatFlagIsSignedInteger).
constexpr std::uint32_t kSignedIntegerFlag = 1u << 2;
constexpr std::uint32_t kBigEndianFlag = 1u << 1;

}  // namespace

bool isDefaultRequest(const CaptureRequest& request) {
  return request.sampleRate == 0 && request.channels == 0 &&
         request.encoding == SampleEncoding::f32 && request.blockMs == 0;
}

// Zero rate or channels keep the tap's value. The flags are replaced, not merged, so a
// non-interleaved or big-endian tap still yields packed interleaved samples. Stereo s16 gives 2 *
// (16 / 8) = 4 bytes per frame.
AudioStreamBasicDescription requestedFormat(const AudioStreamBasicDescription& tap,
                                            const CaptureRequest& request) {
  AudioStreamBasicDescription format = tap;
  if (request.sampleRate > 0) format.mSampleRate = request.sampleRate;
  if (request.channels != 0) format.mChannelsPerFrame = request.channels;
  const bool s16 = request.encoding == SampleEncoding::s16;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags =
      (s16 ? kSignedIntegerFlag : kAudioFormatFlagIsFloat) | kAudioFormatFlagIsPacked;
  format.mBitsPerChannel = s16 ? 16 : 32;
  format.mBytesPerFrame = format.mChannelsPerFrame * (format.mBitsPerChannel / 8);
  format.mFramesPerPacket = 1;
  format.mBytesPerPacket = format.mBytesPerFrame;
  return format;
}

AudioStreamBasicDescription defaultStreamFormat() {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000.0;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  format.mBytesPerFrame = 8;
  format.mFramesPerPacket = 1;
  format.mBytesPerPacket = 8;
  return format;
}

AudioStreamBasicDescription withMicrophoneChannel(const AudioStreamBasicDescription& format) {
  AudioStreamBasicDescription wider = format;
  wider.mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
  wider.mChannelsPerFrame = format.mChannelsPerFrame + 1;
  // Computed from the bit depth because a non-interleaved format's mBytesPerFrame covers one
  // channel only. Stereo float becomes 3 * 4 = 12 bytes.
  wider.mBytesPerFrame = wider.mChannelsPerFrame * (format.mBitsPerChannel / 8);
  wider.mBytesPerPacket = wider.mBytesPerFrame;
  wider.mFramesPerPacket = 1;
  return wider;
}

bool isSigned16Format(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM && format.mBitsPerChannel == 16 &&
         (format.mFormatFlags & (kAudioFormatFlagIsFloat | kSignedIntegerFlag | kBigEndianFlag)) ==
             kSignedIntegerFlag;
}

std::string sampleEncodingLine(const AudioStreamBasicDescription& format) {
  return isSigned16Format(format) ? "info: sample format s16le\n" : "";
}

std::uint32_t blockFrames(std::uint32_t blockMs, double sampleRate, double minimumFrames,
                          double maximumFrames) {
  double frames = std::round(double(blockMs) * sampleRate / 1000.0);
  // A limit below 1 counts as not given. The minimum is applied last, so it wins if the two
  // conflict. 10 ms at 44100 Hz gives 441 frames.
  if (maximumFrames >= 1 && frames > maximumFrames) frames = maximumFrames;
  if (minimumFrames >= 1 && frames < minimumFrames) frames = minimumFrames;
  return std::uint32_t(std::max(frames, 1.0));
}

double checkIntervalFor(std::uint32_t blockMs) {
  // 100 ms blocks give 1 s; the clamp takes over below 50 ms and above 200 ms.
  return std::clamp(double(blockMs) / 100.0, 0.5, 2.0);
}

std::int16_t toSigned16(float sample) {
  // NaN compares false both ways and ends at 0.
  const float clipped = sample >= 1.0f ? 1.0f : sample <= -1.0f ? -1.0f : sample == sample ? sample : 0.0f;
  // The scale is symmetric: -1 becomes -32767, and -32768 is never produced.
  return std::int16_t(std::lrint(clipped * 32767.0f));
}

const void* encodeSamples(const float* samples, std::size_t count, SampleEncoding encoding,
                          std::int16_t* scratch) {
  // Float input is returned as is and scratch stays untouched, so the result lives only as long as
  // the caller's samples.
  if (encoding == SampleEncoding::f32) return samples;
  for (std::size_t i = 0; i < count; ++i) {
    // Little-endian on every machine the tool runs on; the bytes say so anyway.
    const std::uint16_t value = std::uint16_t(toSigned16(samples[i]));
    const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xff),
                                    static_cast<unsigned char>(value >> 8)};
    std::memcpy(&scratch[i], bytes, 2);
  }
  return scratch;
}

void mixChannels(const float* in, std::uint32_t from, float* out, std::uint32_t to,
                 std::size_t frames) {
  if (from == to) {
    if (in != out) std::memmove(out, in, frames * to * sizeof(float));
    return;
  }
  if (to == 1) {
    // Running forwards is safe in place: frame i is written at or before the samples it reads.
    // Channels past the second are ignored.
    for (std::size_t i = 0; i < frames; ++i) out[i] = 0.5f * (in[from * i] + in[from * i + 1]);
    return;
  }
  // Mono to stereo runs backwards so that an array shared by both stays intact.
  for (std::size_t i = frames; i-- > 0;) out[2 * i] = out[2 * i + 1] = in[i];
}

}  // namespace corvela
