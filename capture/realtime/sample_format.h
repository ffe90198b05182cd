// The stream the parent asks for: its rate, its channels, the encoding of a
// sample and how much audio each write carries. Where the audio system can
// deliver that format itself (the Linux sound server converts), the tap is
// asked for it; where it cannot, the tool converts what the tap delivers:
// rate first, then channels (mono is the mean of left and right), then the
// encoding (16-bit: clipped to [-1, 1], rounded, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/audio_system.h"

namespace corvela {

enum class SampleEncoding { f32, s16 };

struct CaptureRequest {
  double sampleRate = 0;       // 0: the tap's
  std::uint32_t channels = 0;  // 0: the tap's
  SampleEncoding encoding = SampleEncoding::f32;
  std::uint32_t blockMs = 0;   // 0: the audio system's own cadence
  bool microphone = false;     // one more channel: the default input's
};

// Whether the request leaves the stream as it is without options.
bool isDefaultRequest(const CaptureRequest& request);

// The tap's format with the request applied: interleaved, packed linear PCM.
AudioStreamBasicDescription requestedFormat(const AudioStreamBasicDescription& tap,
                                            const CaptureRequest& request);

// 48 kHz stereo 32-bit float: the stream's format when nothing tells another.
AudioStreamBasicDescription defaultStreamFormat();

// The format with one more channel (the microphone's) after the others.
AudioStreamBasicDescription withMicrophoneChannel(const AudioStreamBasicDescription& format);

// 16-bit signed integer PCM (the other encoding the stream knows is 32-bit float).
bool isSigned16Format(const AudioStreamBasicDescription& format);

// The line that follows the format line for an integer encoding ("info:
// sample format s16le\n"); empty for float.
std::string sampleEncodingLine(const AudioStreamBasicDescription& format);

// Frames of the IO buffer for a block of blockMs at the device's rate,
// within the range the device allows (when it told one).
std::uint32_t blockFrames(std::uint32_t blockMs, double sampleRate, double minimumFrames,
                          double maximumFrames);

// Seconds between the main thread's checks of a running capture: 0.5 at
// the audio system's own cadence; with longer blocks (a parent that asked
// for fewer wake-ups) ten blocks, up to 2 s.
double checkIntervalFor(std::uint32_t blockMs);

// Interleaved 32-bit float samples as the stream encodes them: the bytes to
// hand on, either the samples themselves or `scratch` (room for `count`
// 16-bit samples).
const void* encodeSamples(const float* samples, std::size_t count, SampleEncoding encoding,
                          std::int16_t* scratch);

// One 16-bit sample: clipped to [-1, 1], scaled by 32767, rounded to nearest.
std::int16_t toSigned16(float sample);

// Interleaved frames of `from` channels mixed to `to` channels (1 or 2):
// mono is the mean of left and right, stereo repeats mono. `in` and `out`
// may be the same array when `to` <= `from`.
void mixChannels(const float* in, std::uint32_t from, float* out, std::uint32_t to,
                 std::size_t frames);

}  // namespace corvela
