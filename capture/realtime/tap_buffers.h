// Which buffers of the aggregate device's input list carry the tap. When the
// output device has inputs of its own (a headset's microphone), the list the
// IO procedure gets holds their buffers beside the tap's, so the stream must
// never take buffers by position alone. The layout is read once after each
// aggregate build from the input stream configuration ('slay', input scope)
// of the aggregate and of the output device, and the IO thread then takes
// only the tap's buffers from every list shaped like the layout (its length
// and the channels of each buffer). A list of another shape comes from a
// configuration the layout does not describe: the stream writes silence for
// it and the main thread locates the buffers again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_system.h"

namespace corvela {

// Where the tap's buffers lie in the IO procedure's input list. A count of 0
// means unknown: the stream then takes the list as a whole.
struct TapBufferRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t listSize = 0;  // the number of buffers the layout describes
  std::uint64_t shape = 0;     // shapeOf the whole list the layout describes
};

// A fingerprint of a list's length and channels per buffer.
std::uint64_t shapeOf(const std::vector<std::uint32_t>& channelsPerBuffer);
std::uint64_t shapeOf(const AudioBufferList* list);

// Channels per buffer of a device's input stream configuration; nullopt when
// it cannot be read.
std::optional<std::vector<std::uint32_t>> readInputChannels(AudioSystem& audio,
                                                            AudioObjectID device);

// The tap's buffers as its format lays them out: one interleaved buffer of
// all channels, or one buffer per channel. Without a format, one stereo buffer.
std::vector<std::uint32_t> tapBufferChannels(const AudioStreamBasicDescription* tapFormat);

// The tap's place in the aggregate's list: a run shaped like the tap's
// buffers, whose removal leaves the output device's own inputs (when they
// could be read). When both ends fit (a stereo microphone beside a stereo
// tap), the later run is taken: taps follow sub-devices in the aggregate.
TapBufferRange locateTapBuffers(const std::vector<std::uint32_t>& aggregate,
                                const std::optional<std::vector<std::uint32_t>>& outputDevice,
                                const std::vector<std::uint32_t>& tap);

// Reads both configurations and locates the tap's buffers. With diagnostics
// on, prints what it found.
TapBufferRange findTapBuffers(AudioSystem& audio, AudioObjectID aggregateDevice,
                              AudioObjectID outputDevice,
                              const AudioStreamBasicDescription* tapFormat);

// The buffers of one input list that the stream takes (IO thread): the
// tap's run of a list shaped like the layout, the whole list without a
// layout, none (count 0) from a list of another shape.
struct TapBuffers {
  const AudioBuffer* buffers = nullptr;
  std::uint32_t count = 0;
};
TapBuffers tapBuffersOf(const AudioBufferList* input, TapBufferRange range);

// The layout of one input list, copied on the IO thread without allocating.
struct BufferLayoutSnapshot {
  static constexpr std::size_t kMaxBuffers = 16;
  std::uint32_t buffers = 0;
  std::array<std::uint32_t, kMaxBuffers> channels{};
};
BufferLayoutSnapshot snapshotOf(const AudioBufferList* input);

// Diagnostics, printed only when CORVELA_DIAGNOSTICS=1.
bool captureDiagnosticsEnabled();
std::string aggregateDiagnosticLine(const std::optional<std::vector<std::uint32_t>>& aggregate,
                                    TapBufferRange range);
std::string firstCallbackDiagnosticLine(const BufferLayoutSnapshot& layout);

}  // namespace corvela
