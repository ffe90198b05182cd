// The recording stream of the Linux backend: what feeds a running IO
// procedure of an aggregate device. A libpulse record stream on the monitor
// source of the sink the device follows, in the tap's format (32-bit float
// stereo at the sink's rate unless asked for another; the server converts), whose blocks go to the IO procedure with an
// input time stamp: the block's place on the device's timeline and the host
// time of its first frame.
//
// Moving to another monitor is make-before-break: the new stream is opened
// beside the running one, which goes on delivering until the new one's first
// data arrives and takes over. A new monitor stream can take a second or two
// to deliver anything (PulseAudio's sinks render that far ahead when nobody
// asks for less), and that time is not lost this way.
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

// One registered IO procedure and the streams that feed it; also the stream
// callbacks' user data.
struct PulseRecording {
  AudioObjectID deviceID = 0;
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  AudioSystem* hostClock = nullptr;  // whose AudioGetCurrentHostTime stamps the blocks
  // Callers waiting for the lock in order to stop streams. While one waits,
  // the read callback hands nothing over and returns at once, so that an IO
  // procedure slower than the audio cannot keep the lock for ever.
  const std::atomic<int>* stopsWaiting = nullptr;
  PulseStreamPtr stream;   // the one that delivers
  PulseStreamPtr pending;  // opened on another monitor, waiting for its first data
  std::string streamSource;   // the monitors they record
  std::string pendingSource;
  bool streamFresh = false;  // the delivering stream has delivered nothing yet
  // The server ended the stream of the sink the device records (the one that
  // delivers with none waiting, or the one waiting): it needs another sink.
  bool failed = false;
  bool running = false;  // between a successful start and the stop
  // The device's timeline in frames: where the next block starts. A hole in
  // the stream, or the time between one stream's last block and the next
  // one's first, moves it on without audio, and the IO procedure sees the jump.
  double nextSampleTime = 0;
  std::uint64_t lastEndHostTime = 0;  // where the latest block ended; 0 before any
  // A stream whose server stood still (stopped, then continued): from where,
  // and when to count what it rendered afterwards against the time.
  std::uint64_t standstillHostTime = 0;  // 0: none pending
  double standstillSampleTime = 0;
  std::uint64_t standstillSettlesHostTime = 0;
  double frameRate = 0;
  std::uint32_t bytesPerFrame = 8;
  std::uint32_t channels = 2;
  // What the stream is called on the server, and whether its blocks' host
  // times are flagged valid (a microphone's are placed by them; a monitor's
  // are not, see onReadable). hostTimeCorrection (nanoseconds) is added to
  // every block's host time: what the server shifts the stream by without
  // reporting it.
  const char* mediaName = "System audio capture";
  bool hostTimeValid = false;
  std::int64_t hostTimeCorrection = 0;
};

// What the server says of itself that the fragment size depends on.
struct PulseServerFacts {
  std::uint32_t rate = 0;  // its default rate; 0 when unknown
  bool pipeWire = false;   // PipeWire's PulseAudio server
};

// The frames of one fragment at the stream's rate. Without a request: on
// PipeWire 2048 frames at the server's rate (its default max-quantum), so
// that the request never shortens the graph's quantum; on PulseAudio 1024 (a
// monitor of a longer latency loses the last block of a player that drains
// and leaves). A request (frames at the stream's rate) is asked as it is,
// except that on PipeWire it never goes below the graph's default quantum
// (1024 frames at the server's rate), so that the graph never works harder
// for it. Rounded up, never fewer.
std::uint32_t pulseFragmentFrames(std::uint32_t streamRate, const PulseServerFacts& server,
                                  std::uint32_t requestedFrames = 0);

// Whether a record stream can deliver the format: interleaved 32-bit float
// or 16-bit signed little-endian integer, one or two channels, a rate the
// server takes.
bool pulseRecordableFormat(const AudioStreamBasicDescription& format);

// Opens a stream on the monitor source, in the format of the tap (the
// server converts; with a channel map, 32-bit float in the channels that map
// names: a source's own), with a fragment of bufferFrames (0: the default), and waits
// (at most timeoutSeconds) until the server has it ready; with no time, it
// does not wait (on the mainloop thread, which must not), and a stream that
// then fails reports it as failed. With a stream already delivering, the new
// one is opened beside it and takes over at its first data; a stream still
// waiting for that is replaced. On failure the streams that ran go on; the
// status says whether the server is gone.
OSStatus pulseStartRecording(PulseRecording& recording, pa_context* context,
                             const std::string& monitorSource,
                             const AudioStreamBasicDescription& format,
                             const PulseServerFacts& server, std::uint32_t bufferFrames,
                             double timeoutSeconds, const pa_channel_map* channelMap = nullptr);

// Whether the recording already records, or is about to take over from,
// that monitor (a waiting stream for another monitor is then dropped).
bool pulseRecordingFollows(PulseRecording& recording, const std::string& monitorSource);

// Whether the recording runs but its stream has delivered nothing for
// longer than the server's own buffering explains (a second).
bool pulseRecordingQuiet(const PulseRecording& recording);

// Closes the streams; once this returns no read callback will run for them.
void pulseStopRecording(PulseRecording& recording);

}  // namespace corvela
