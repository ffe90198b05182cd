// The microphone as one more channel of the stream, on the system audio's
// clock. The input device runs an IO procedure of its own (a microphone
// that fails never stops the system recording); its blocks arrive on their
// own thread, at their own moments and at their own device's rate, which
// drifts against the output device's. Each block carries the host time of
// its first frame, so the stream places the microphone by host time: the
// stream frame recorded at host time H gets the microphone sample recorded
// at H. The ratio of the two clocks is measured over the run and the
// microphone is resampled by it continuously (with the band-limited
// resampler, its ratio adjusted), so that the placement holds for hours
// and jitter in the block times never reaches the audio as clicks.
//
// Threads:
// - the microphone's IO thread pushes blocks (no lock, allocation or system
//   call: a preallocated ring of mono samples and a queue of block times);
// - the stream's writer thread pulls samples for the frames it writes;
// - the main thread starts and stops the input between IO procedure runs,
//   and reads the counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/audio_system.h"

namespace corvela {

class MicrophoneChannel {
 public:
  // `streamRate`: the stream's announced rate; `hostFrequency`: host clock
  // ticks per second. Holds at least `bufferSeconds` of microphone audio.
  MicrophoneChannel(double streamRate, double hostFrequency, double bufferSeconds = 10.0);
  ~MicrophoneChannel();
  MicrophoneChannel(const MicrophoneChannel&) = delete;
  MicrophoneChannel& operator=(const MicrophoneChannel&) = delete;

  // --- Main thread, while no microphone IO procedure call can run -------------
  // An input device (a new one, or the same one started again) at this
  // rate: its blocks start a timeline of their own.
  void startInput(double inputRate);
  // Host ticks added to every block's host time: a delay the audio system
  // does not report (one quantum on a PipeWire graph).
  void setHostTimeCorrection(std::int64_t ticks);

  // --- Microphone IO thread ----------------------------------------------------
  // One input list: the mean of all its channels (one interleaved buffer,
  // or one buffer per channel), 32-bit float. A block without a valid host
  // time is placed right after the one before it.
  void pushInput(const AudioBufferList* input, const AudioTimeStamp* inputTime);

  // --- Writer thread -----------------------------------------------------------
  // The host time up to which microphone audio has arrived (the end of the
  // newest block, as placed, less the few frames the resampler reads
  // ahead), so that fill writes the microphone for every frame before it;
  // 0 before any.
  std::uint64_t arrivedUntilHostTime() const;
  // Writes `frames` samples, for consecutive stream frames of which the
  // first was recorded at host time `firstHostTime` and each next one
  // `hostTicksPerFrame` later, to out[i * stride]. Where the microphone has
  // no audio for a frame (none arrived, or it came too late), the sample is 0.
  void fill(double firstHostTime, double hostTicksPerFrame, std::size_t frames, float* out,
            std::size_t stride);

  // --- Any thread ----------------------------------------------------------------
  // IO procedure calls so far, and those with a non-zero sample.
  std::uint64_t blocksReceived() const;
  std::uint64_t soundBlocksReceived() const;
  // Seconds of stream frames filled with silence for want of microphone
  // audio since the last call, counted only once audio had arrived since
  // startInput (the time a microphone was missing mid-run). Resets the count.
  double takeMissingSeconds();
  // Where the last fill placed the microphone against host time, in stream
  // frames (positive: the microphone's sample came from later than the
  // frame's host time). For tests and diagnostics.
  double lastPlacementErrorFrames() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The client data of the microphone's IO procedure for one start of one
// input device. Once inactive and with no call in flight, it never reaches
// the channel again (a procedure whose stop failed may go on being called).
struct MicrophoneRecord {
  // Null until the stream exists: the device opens before the tap is built.
  std::atomic<MicrophoneChannel*> channel{nullptr};
  std::atomic<bool> active{true};
  std::atomic<std::uint32_t> inFlight{0};
};

// Main thread: makes the record inactive and waits up to `seconds` for the
// calls in flight through it to return. True when none is left.
bool deactivateMicrophoneRecord(MicrophoneRecord& record, double seconds);

// The IO procedure registered on the input device, with a MicrophoneRecord
// as its client data. Always answers 0.
OSStatus microphoneIOProc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                          const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                          AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                          void* inClientData);

}  // namespace corvela
