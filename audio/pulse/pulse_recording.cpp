// The recording stream of the Linux backend (pulse_recording.h), on
// libpulse's record streams; its callbacks run on the mainloop thread.
#include "audio/pulse/pulse_recording.h"

#include <algorithm>
#include <cmath>

#include "audio/pulse/pulse_audio.h"

namespace corvela {

namespace {

// The media role of our recording streams. "production" is the role of
// recording and editing tools; no routing policy sends it to a microphone,
// a headset profile or an echo canceller, as it does with "phone", and
// nothing corks or ducks other streams because of it.
constexpr const char* kCaptureMediaRole = "production";
OSStatus failureStatus(const pa_context* context) {
  return pulseContextReady(context) ? kAudioHardwareUnspecifiedError
                                    : kAudioHardwareNotRunningError;
}

// A block that starts this much later than the one before ended means
// the server stood still; what it renders in the next while may be the
// time it missed, caught up, or not.
constexpr std::uint64_t kStandstillNanoseconds = 300000000;
constexpr std::uint64_t kCatchUpNanoseconds = 500000000;
constexpr double kStandstillToleranceSeconds = 0.1;

std::uint64_t nanosecondsOf(double frames, double rate) {
  return std::uint64_t(frames / rate * 1e9);
}

// The stream that waited beside the delivering one has data: it delivers
// from now on, and the old one closes (never the stream whose callback runs).
void handOver(PulseRecording& recording) {
  recording.standstillHostTime = 0;
  recording.stream = std::move(recording.pending);
  recording.streamSource = std::move(recording.pendingSource);
  recording.streamFresh = true;
  recording.failed = false;
}

// readable is what the queue holds now; nothing joins it while this runs
// (on the mainloop thread), so the loop stops once that much is handed
// over rather than asking for more and hearing "none".
void onReadable(pa_stream* stream, std::size_t readable, void* userdata) {
  auto* recording = static_cast<PulseRecording*>(userdata);
  if (recording->stopsWaiting->load() > 0) return;
  if (stream == recording->pending.get()) handOver(*recording);
  if (stream != recording->stream.get()) return;
  // The last frame in the queue arrived about now: each block's first frame
  // is as far before that as the frames from it to the end of the queue.
  const std::uint64_t now = recording->hostClock->AudioGetCurrentHostTime();
  std::uint64_t queueStartHostTime =
      now - nanosecondsOf(double(readable / recording->bytesPerFrame), recording->frameRate);
  while (readable > 0) {
    if (recording->stopsWaiting->load() > 0) return;
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
    readable -= std::min(readable, size);
    const std::size_t frames = size / recording->bytesPerFrame;
    const std::uint64_t startHostTime = queueStartHostTime;
    queueStartHostTime += nanosecondsOf(double(frames), recording->frameRate);
    // A server that stood still may render the time it missed once it goes
    // on (a null sink does), or not (a graph that went on without it). Once
    // its catch-up is over, frames still missing against the host clock are
    // lost input: the timeline moves on by them.
    if (!recording->streamFresh && recording->standstillHostTime == 0 &&
        recording->lastEndHostTime != 0 &&
        startHostTime > recording->lastEndHostTime + kStandstillNanoseconds) {
      recording->standstillHostTime = recording->lastEndHostTime;
      recording->standstillSampleTime = recording->nextSampleTime;
      recording->standstillSettlesHostTime = startHostTime + kCatchUpNanoseconds;
    }
    if (recording->standstillHostTime != 0 &&
        startHostTime >= recording->standstillSettlesHostTime) {
      const double expected =
          recording->standstillSampleTime +
          double(startHostTime - recording->standstillHostTime) * 1e-9 * recording->frameRate;
      if (expected - recording->nextSampleTime >
          kStandstillToleranceSeconds * recording->frameRate) {
        recording->nextSampleTime = std::floor(expected);
      }
      recording->standstillHostTime = 0;
    }
    if (recording->streamFresh) {
      // A stream that follows another starts where the host clock says, not
      // where the previous one stopped: what neither recorded is lost input.
      recording->streamFresh = false;
      if (recording->lastEndHostTime != 0 && startHostTime > recording->lastEndHostTime) {
        recording->nextSampleTime += std::floor(double(startHostTime - recording->lastEndHostTime) *
                                                1e-9 * recording->frameRate);
      }
    }
    recording->lastEndHostTime =
        startHostTime + nanosecondsOf(double(frames), recording->frameRate);
    if (data == nullptr) {
      // A hole: input the server lost. The timeline moves on without it.
      recording->nextSampleTime += double(frames);
      pa_stream_drop(stream);
      continue;
    }
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = recording->channels;
    list.mBuffers[0].mDataByteSize = std::uint32_t(size);
    // The IO procedure only reads its input, as its contract says.
    list.mBuffers[0].mData = const_cast<void*>(data);
    AudioTimeStamp inputTime{};
    inputTime.mSampleTime = recording->nextSampleTime;
    inputTime.mHostTime = std::uint64_t(std::int64_t(startHostTime) + recording->hostTimeCorrection);
    inputTime.mRateScalar = 1.0;
    // mHostTime is filled but not flagged valid: the capture logic measures
    // from "capture running" by the host clock, and would count a
    // PulseAudio monitor's start (its first data comes 1.5-2 s after the
    // stream starts) as lost input at every start.
    inputTime.mFlags = kAudioTimeStampSampleTimeValid |
                       (recording->hostTimeValid ? kAudioTimeStampHostTimeValid : 0);
    recording->nextSampleTime += double(frames);
    recording->proc(recording->deviceID, nullptr, &list, &inputTime, nullptr, nullptr,
                    recording->clientData);
    pa_stream_drop(stream);
  }
}

// A stream the server ended. The delivering one is replaced by the waiting
// one when there is one. A waiting stream that ends has lost the sink the
// device was moved to: the old one goes on, but the device reports the
// failure so that it is given a sink again. libpulse holds a reference of
// its own while this runs, so the stream may be released here.
void onStreamState(pa_stream* stream, void* userdata) {
  auto* recording = static_cast<PulseRecording*>(userdata);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    if (stream == recording->pending.get()) {
      recording->pending.reset();
      recording->failed = true;
    } else if (stream == recording->stream.get()) {
      if (recording->pending) {
        handOver(*recording);
      } else {
        recording->stream.reset();
        recording->failed = true;
      }
    }
  }
  pulseWake(recording->loop);
}

}  // namespace

std::uint32_t pulseFragmentFrames(std::uint32_t streamRate, const PulseServerFacts& server,
                                  std::uint32_t requestedFrames) {
  const std::uint64_t serverRate = server.rate != 0 ? server.rate : streamRate;
  // Rounded up: a fragment a frame short of the server's would ask for less.
  const auto atStreamRate = [&](std::uint64_t frames) {
    return std::uint32_t((frames * streamRate + serverRate - 1) / serverRate);
  };
  if (requestedFrames == 0) return atStreamRate(server.pipeWire ? 2048 : 1024);
  if (server.pipeWire) return std::max(requestedFrames, atStreamRate(1024));
  return requestedFrames;
}

bool pulseRecordableFormat(const AudioStreamBasicDescription& format) {
  constexpr std::uint32_t kSignedInteger = 1u << 2, kBigEndian = 1u << 1;
  const std::uint32_t kind =
      format.mFormatFlags & (kAudioFormatFlagIsFloat | kSignedInteger | kBigEndian);
  const bool f32 = kind == kAudioFormatFlagIsFloat && format.mBitsPerChannel == 32;
  const bool s16 = kind == kSignedInteger && format.mBitsPerChannel == 16;
  return format.mFormatID == kAudioFormatLinearPCM && (f32 || s16) &&
         (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0 &&
         format.mChannelsPerFrame >= 1 && format.mChannelsPerFrame <= 2 &&
         format.mSampleRate >= 1000 && format.mSampleRate <= PA_RATE_MAX &&
         format.mSampleRate == std::floor(format.mSampleRate);
}

OSStatus pulseStartRecording(PulseRecording& entry, pa_context* context,
                             const std::string& monitorSource,
                             const AudioStreamBasicDescription& format,
                             const PulseServerFacts& server, std::uint32_t bufferFrames,
                             double timeoutSeconds, const pa_channel_map* sourceMap) {
  // The tap's format: 32-bit float stereo unless it was asked for another.
  pa_sample_spec spec{};
  spec.format = format.mBitsPerChannel == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32NE;
  spec.channels = format.mChannelsPerFrame == 1 ? 1 : 2;
  spec.rate = std::uint32_t(format.mSampleRate);
  // Mono is the server's mix of left and right.
  pa_channel_map channelMap{};
  if (sourceMap != nullptr) {
    channelMap = *sourceMap;
    spec.channels = sourceMap->channels;
  } else if (spec.channels == 1) {
    pa_channel_map_init_mono(&channelMap);
  } else {
    pa_channel_map_init_stereo(&channelMap);
  }

  PulseProplistPtr identity(pa_proplist_new());
  pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_ID, kPulseOwnApplicationID);
  pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_NAME, kPulseOwnApplicationName);
  pa_proplist_sets(identity.get(), PA_PROP_MEDIA_ROLE, kCaptureMediaRole);
  pa_proplist_sets(identity.get(), PA_PROP_MEDIA_NAME, entry.mediaName);
  // PipeWire mixes stereo to mono at -3 dB each; normalised, its mix is the
  // mean of left and right, as PulseAudio's is (which ignores the property).
  pa_proplist_sets(identity.get(), "channelmix.normalize", "true");
  PulseStreamPtr stream(pa_stream_new_with_proplist(context, entry.mediaName, &spec,
                                                    &channelMap, identity.get()));
  if (!stream) return failureStatus(context);
  entry.frameRate = double(spec.rate);
  entry.bytesPerFrame = std::uint32_t(pa_frame_size(&spec));
  entry.channels = spec.channels;
  pa_stream_set_state_callback(stream.get(), &onStreamState, &entry);
  pa_stream_set_read_callback(stream.get(), &onReadable, &entry);

  // The fragment is the server's cadence for handing audio over, and on
  // PipeWire also the latency the stream's node asks of the graph: the graph
  // runs in the shortest quantum any node asks for, between its min- and
  // max-quantum (by default 1024 and 2048 frames). Asking for 2048 frames at
  // the server's rate never shortens the quantum another application runs at
  // (no more wake-ups for anyone, the meeting application included). On
  // PulseAudio the fragment sets the monitor's latency alone: 1024 frames.
  // Either way the audio comes out every 21-43 ms rather than in the
  // library's default chunks of seconds.
  pa_buffer_attr attributes{};
  attributes.maxlength = std::uint32_t(-1);
  attributes.tlength = std::uint32_t(-1);
  attributes.prebuf = std::uint32_t(-1);
  attributes.minreq = std::uint32_t(-1);
  attributes.fragsize =
      pulseFragmentFrames(spec.rate, server, bufferFrames) * std::uint32_t(pa_frame_size(&spec));
  // DONT_MOVE: when the sink goes away the stream fails (and the device
  // reports it is no longer alive until it is given another sink) rather
  // than the server moving it to any source, a microphone perhaps.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream.get(), monitorSource.c_str(), &attributes, flags) < 0) {
    return failureStatus(context);
  }
  if (timeoutSeconds > 0) {
    pulseWaitUntil(
        entry.loop,
        [&] {
          const pa_stream_state_t state = pa_stream_get_state(stream.get());
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        timeoutSeconds);
    const pa_stream_state_t state = pa_stream_get_state(stream.get());
    // Still being made when the time ran out: the server does not answer
    // (PipeWire's PulseAudio server may answer while the graph behind it
    // stands still).
    if (state == PA_STREAM_CREATING) return kAudioHardwareNotRunningError;
    if (state != PA_STREAM_READY) return failureStatus(context);
  }
  if (entry.stream) {
    entry.pending = std::move(stream);
    entry.pendingSource = monitorSource;
  } else {
    entry.pending.reset();
    entry.stream = std::move(stream);
    entry.streamSource = monitorSource;
    entry.streamFresh = true;
  }
  entry.failed = false;
  return kAudioHardwareNoError;
}

bool pulseRecordingFollows(PulseRecording& recording, const std::string& monitorSource) {
  if (recording.pending && recording.pendingSource == monitorSource) return true;
  if (recording.stream && !recording.failed && recording.streamSource == monitorSource) {
    recording.pending.reset();  // back to the sink it records: the move is off
    return true;
  }
  return false;
}

bool pulseRecordingQuiet(const PulseRecording& recording) {
  constexpr std::uint64_t kQuietNanoseconds = 1000000000;
  if (!recording.running || recording.lastEndHostTime == 0 || recording.hostClock == nullptr) {
    return false;
  }
  const std::uint64_t now = recording.hostClock->AudioGetCurrentHostTime();
  return now > recording.lastEndHostTime && now - recording.lastEndHostTime > kQuietNanoseconds;
}

void pulseStopRecording(PulseRecording& recording) {
  recording.pending.reset();
  recording.stream.reset();
}

}  // namespace corvela
