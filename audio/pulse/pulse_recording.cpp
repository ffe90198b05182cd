// The recording stream of the Linux backend (pulse_recording.h), on
// libpulse's record streams; its callbacks run on the mainloop thread.
#include "audio/pulse/pulse_recording.h"

#include <pulse/rtclock.h>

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
// A fragment a little under 10 ms: the server hands each one over as the
// sink renders it, so the reader sees data at least every 10 ms even with
// the wake-up latency on top, for about 5% more wake-ups than 10 ms exactly.
constexpr pa_usec_t kFragmentUsec = 9500;

OSStatus failureStatus(const pa_context* context) {
  return pulseContextReady(context) ? kAudioHardwareUnspecifiedError
                                    : kAudioHardwareNotRunningError;
}

// readable is what the queue holds now; nothing joins it while this runs
// (on the mainloop thread), so the loop stops once that much is handed
// over rather than asking for more and hearing "none".
void onReadable(pa_stream* stream, std::size_t readable, void* userdata) {
  auto* recording = static_cast<PulseRecording*>(userdata);
  while (readable > 0) {
    if (recording->stopsWaiting->load() > 0) return;
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
    readable -= std::min(readable, size);
    const double frames = double(size / recording->bytesPerFrame);
    if (data == nullptr) {
      // A hole: input the server lost. The timeline moves on without it.
      recording->nextSampleTime += frames;
      pa_stream_drop(stream);
      continue;
    }
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = 2;
    list.mBuffers[0].mDataByteSize = std::uint32_t(size);
    // The IO procedure only reads its input, as its contract says.
    list.mBuffers[0].mData = const_cast<void*>(data);
    AudioTimeStamp inputTime{};
    inputTime.mSampleTime = recording->nextSampleTime;
    inputTime.mRateScalar = 1.0;
    inputTime.mFlags = kAudioTimeStampSampleTimeValid;
    recording->nextSampleTime += frames;
    recording->proc(recording->deviceID, nullptr, &list, &inputTime, nullptr, nullptr,
                    recording->clientData);
    pa_stream_drop(stream);
  }
}

void onStreamState(pa_stream* stream, void* userdata) {
  auto* recording = static_cast<PulseRecording*>(userdata);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) recording->failed = true;
  pulseWake(recording->loop);
}

}  // namespace

OSStatus pulseStartRecording(PulseRecording& entry, pa_context* context,
                             const std::string& monitorSource,
                             const AudioStreamBasicDescription& format, double timeoutSeconds) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.channels = 2;
  spec.rate = std::uint32_t(format.mSampleRate);
  pa_channel_map stereo{};
  pa_channel_map_init_stereo(&stereo);

  PulseProplistPtr identity(pa_proplist_new());
  pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_ID, kPulseOwnApplicationID);
  pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_NAME, kPulseOwnApplicationName);
  pa_proplist_sets(identity.get(), PA_PROP_MEDIA_ROLE, kCaptureMediaRole);
  pa_proplist_sets(identity.get(), PA_PROP_MEDIA_NAME, "System audio capture");
  PulseStreamPtr stream(pa_stream_new_with_proplist(context, "System audio capture", &spec,
                                                    &stereo, identity.get()));
  if (!stream) return failureStatus(context);
  entry.failed = false;
  entry.frameRate = double(spec.rate);
  entry.bytesPerFrame = std::uint32_t(pa_frame_size(&spec));
  pa_stream_set_state_callback(stream.get(), &onStreamState, &entry);
  pa_stream_set_read_callback(stream.get(), &onReadable, &entry);

  // Small fragments carry the audio out within about 10 ms; the default
  // would hand it over in chunks of seconds.
  pa_buffer_attr attributes{};
  attributes.maxlength = std::uint32_t(-1);
  attributes.tlength = std::uint32_t(-1);
  attributes.prebuf = std::uint32_t(-1);
  attributes.minreq = std::uint32_t(-1);
  attributes.fragsize = std::uint32_t(pa_usec_to_bytes(kFragmentUsec, &spec));
  // DONT_MOVE: when the sink goes away the stream fails (and the device
  // reports it is no longer alive until it is given another sink) rather
  // than the server moving it to any source, a microphone perhaps.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream.get(), monitorSource.c_str(), &attributes, flags) < 0) {
    return failureStatus(context);
  }
  pulseWaitUntil(
      entry.loop,
      [&] {
        const pa_stream_state_t state = pa_stream_get_state(stream.get());
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      timeoutSeconds);
  if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) return failureStatus(context);
  // A stream that follows another starts where the clock says, not where
  // the previous one stopped delivering: what neither recorded is lost
  // input, and the IO procedure sees it as a jump of the timeline.
  const pa_usec_t now = pa_rtclock_now();
  if (entry.streamStartUsec != 0) {
    const double byClock =
        entry.streamStartSample + double(now - entry.streamStartUsec) * 1e-6 * entry.frameRate;
    entry.nextSampleTime = std::max(entry.nextSampleTime, std::floor(byClock));
  }
  entry.streamStartSample = entry.nextSampleTime;
  entry.streamStartUsec = now;
  entry.stream = std::move(stream);
  return kAudioHardwareNoError;
}

void pulseStopRecording(PulseRecording& recording) { recording.stream.reset(); }

}  // namespace corvela
