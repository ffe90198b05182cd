// The recording stream of the Linux backend: what feeds a running IO
// procedure of an aggregate device. A libpulse record stream on the monitor
// source of the sink the device follows, 32-bit float stereo at the tap's
// rate (the server converts), whose blocks go to the IO procedure with an
// input time stamp on the device's timeline.
//
// Threads: everything here runs with the mainloop lock held, either on the
// caller's thread (start, stop) or on libpulse's mainloop thread (the read
// and state callbacks, which call the IO procedure).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/audio_system.h"
#include "audio/pulse/pulse_mainloop.h"

namespace corvela {

// One registered IO procedure and the stream that feeds it; also the
// stream callbacks' user data.
struct PulseRecording {
  AudioObjectID deviceID = 0;
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  // Callers waiting for the lock in order to stop streams. While one waits,
  // the read callback hands nothing over and returns at once, so that an IO
  // procedure slower than the audio cannot keep the lock for ever.
  const std::atomic<int>* stopsWaiting = nullptr;
  PulseStreamPtr stream;
  bool failed = false;   // the stream failed or the server dropped it
  bool running = false;  // between a successful start and the stop
  // The device's timeline in frames: where the next block starts. A hole
  // in the stream, or the time between one recording stream and the next,
  // moves it on without audio, and the IO procedure sees the jump.
  double nextSampleTime = 0;
  double frameRate = 0;
  std::uint32_t bytesPerFrame = 8;
  double streamStartSample = 0;   // the timeline at the current stream's start
  std::uint64_t streamStartUsec = 0;  // the monotonic clock then
};

// Opens a new stream on the monitor source, in the format of the tap, and
// waits (at most timeoutSeconds) until the server has it ready. A stream that
// follows another starts its timeline where the clock says. On failure the
// recording keeps no stream; the status says whether the server is gone.
OSStatus pulseStartRecording(PulseRecording& recording, pa_context* context,
                             const std::string& monitorSource,
                             const AudioStreamBasicDescription& format, double timeoutSeconds);

// Closes the stream; once this returns no read callback will run for it.
void pulseStopRecording(PulseRecording& recording);

}  // namespace corvela
