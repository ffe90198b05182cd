// The Linux backend of AudioSystem (see pulse_audio.h), on libpulse's
// asynchronous API driven by a pa_threaded_mainloop.
//
// Threads: the caller's thread makes every request and waits for its answer
// under the mainloop lock. libpulse's mainloop thread, started with the
// backend and stopped when it is destroyed, runs every callback: state
// changes, introspection answers, and the recording streams' read callbacks,
// which call the IO procedures. Because those run under the mainloop lock, a
// caller that holds the lock knows that no IO procedure is running.
#include "audio/pulse/pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "audio/property_copy.h"
#include "audio/pulse/pulse_processes.h"
#include "audio/pulse/pulse_properties.h"

namespace corvela {

namespace {

// --- Holders of libpulse handles. All but the mainloop's are released with
// the mainloop lock held.

struct MainloopFree {
  void operator()(pa_threaded_mainloop* loop) const {
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamRelease {
  void operator()(pa_stream* stream) const {
    // Callbacks first, so that our own disconnection is not taken for a failure.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct OperationRelease {
  void operator()(pa_operation* operation) const {
    // A cancelled operation never calls back into a frame that has gone.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
};
struct ProplistFree {
  void operator()(pa_proplist* proplist) const { pa_proplist_free(proplist); }
};

using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextRelease>;
using StreamPtr = std::unique_ptr<pa_stream, StreamRelease>;
using OperationPtr = std::unique_ptr<pa_operation, OperationRelease>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;

// Holds the mainloop lock for a scope. Inside the mainloop thread (an IO
// procedure that calls back into the backend) the lock is already held.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop)
      : loop_(loop != nullptr && !pa_threaded_mainloop_in_thread(loop) ? loop : nullptr) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~MainloopLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The media role of our recording streams. "production" is the role of
// recording and editing tools; no routing policy sends it to a microphone,
// a headset profile or an echo canceller, as it does with "phone", and
// nothing corks or ducks other streams because of it.
constexpr const char* kCaptureMediaRole = "production";
// A fragment a little under 10 ms: the server hands each one over as the
// sink renders it, so the reader sees data at least every 10 ms even with
// the wake-up latency on top, for about 5% more wake-ups than 10 ms exactly.
constexpr pa_usec_t kFragmentUsec = 9500;

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

struct SinkFacts {
  std::string name;
  std::string monitorSource;
  std::uint32_t rate = 0;
};

}  // namespace

struct PulseAudioSystem::State {
  struct Tap {
    std::string uuid;
    AudioStreamBasicDescription format{};
  };
  struct Aggregate {
    std::string uid;
    std::string monitorSource;
    AudioObjectID tapID = 0;
    std::uint64_t generation = 0;  // of the connection it was made on
  };
  // One registered IO procedure; also the read callback's user data.
  struct Registration {
    AudioObjectID deviceID = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    const std::atomic<int>* stopsWaiting = nullptr;
    StreamPtr stream;
    bool failed = false;   // the stream failed or the server dropped it
    bool running = false;  // between a successful start and the stop
    // The device's timeline in frames: where the next block starts. A hole
    // in the stream, or the time between one recording stream and the next,
    // moves it on without audio, and the IO procedure sees the jump.
    double nextSampleTime = 0;
    double frameRate = 0;
    std::uint32_t bytesPerFrame = 8;
    double streamStartSample = 0;  // the timeline at the current stream's start
    pa_usec_t streamStartUsec = 0;  // the monotonic clock then
  };
  struct ProcessObject {
    AudioObjectID id = 0;
    PulseProcess process;
  };

  PulseAudioOptions options;
  MainloopPtr loop;
  ContextPtr context;
  std::uint64_t generation = 0;  // counts successful connections

  std::vector<ProcessObject> processes;             // from the latest snapshot
  bool listFresh = false;                           // a size query took it, no read used it yet
  // The server announces every change of clients, streams, sources and
  // defaults on this connection; while none arrived since the latest
  // snapshot, that snapshot still holds and a poll answers from it without a
  // round trip. Set by the subscription callback (mainloop thread, lock held).
  bool snapshotStale = true;
  std::uint64_t snapshotGeneration = 0;  // the connection the snapshot came from
  bool subscribed = false;               // change events arrive on this connection
  std::map<std::string, AudioObjectID> processIDs;  // process key to object id while connected
  std::map<std::int32_t, std::optional<std::string>> sandboxIDs;
  std::map<std::string, AudioObjectID> sinkIDs;
  std::map<AudioObjectID, std::string> sinkNames;
  std::map<AudioObjectID, Tap> taps;
  std::map<AudioObjectID, Aggregate> aggregates;
  std::vector<std::unique_ptr<Registration>> registrations;
  AudioObjectID nextID = 0x100;
  // Callers waiting for the lock in order to stop streams. While one waits,
  // the read callbacks hand nothing over and return at once, so that an IO
  // procedure slower than the audio cannot keep the lock for ever.
  std::atomic<int> stopsWaiting{0};

  class StopRequest {
   public:
    explicit StopRequest(State& state) : state_(state) { ++state_.stopsWaiting; }
    ~StopRequest() { --state_.stopsWaiting; }
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

   private:
    State& state_;
  };

  explicit State(PulseAudioOptions chosen) : options(std::move(chosen)) {
    loop.reset(pa_threaded_mainloop_new());
    if (loop && pa_threaded_mainloop_start(loop.get()) < 0) {
      pa_threaded_mainloop_free(loop.release());
    }
  }

  ~State() {
    if (!loop) return;
    {
      StopRequest request(*this);
      MainloopLock lock(loop.get());
      registrations.clear();
      context.reset();
    }
    loop.reset();
  }

  static void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

  bool contextReady() const {
    return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY;
  }

  // Waits, with the lock held, until done() holds or the time runs out; a
  // timer on the mainloop wakes the wait at the deadline.
  bool waitUntil(const std::function<bool()>& done, double seconds) {
    if (done()) return true;
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop.get()};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.get());
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), pa_usec_t(seconds * double(PA_USEC_PER_SEC)));
    pa_time_event* timer = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* ringing = static_cast<Alarm*>(userdata);
          ringing->rang = true;
          wake(ringing->loop);
        },
        &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop.get());
    api->time_free(timer);
    return done();
  }

  // Waits for requests to finish. False when one did not finish in time or the
  // connection broke; the holders then cancel what still runs.
  bool awaitAll(const std::vector<OperationPtr>& operations) {
    for (const OperationPtr& operation : operations) {
      if (!operation) return false;
      pa_operation_set_state_callback(
          operation.get(),
          [](pa_operation*, void* userdata) { wake(static_cast<pa_threaded_mainloop*>(userdata)); },
          loop.get());
    }
    auto finished = [&] {
      if (!contextReady()) return true;
      return std::none_of(operations.begin(), operations.end(), [](const OperationPtr& op) {
        return pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING;
      });
    };
    waitUntil(finished, options.requestTimeoutSeconds);
    return contextReady() &&
           std::all_of(operations.begin(), operations.end(), [](const OperationPtr& op) {
             return pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
           });
  }

  // Connects unless connected. Never starts a server.
  bool connect() {
    if (!loop) return false;
    if (contextReady()) return true;
    context.reset();
    ProplistPtr identity(pa_proplist_new());
    pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_ID, kPulseOwnApplicationID);
    pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_NAME, kPulseOwnApplicationName);
    context.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop.get()),
                                               kPulseOwnApplicationName, identity.get()));
    if (!context) return false;
    pa_context_set_state_callback(
        context.get(),
        [](pa_context*, void* userdata) { wake(static_cast<pa_threaded_mainloop*>(userdata)); },
        loop.get());
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(context.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      context.reset();
      return false;
    }
    waitUntil(
        [&] {
          const pa_context_state_t state = pa_context_get_state(context.get());
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        options.connectTimeoutSeconds);
    if (!contextReady()) {
      context.reset();
      return false;
    }
    ++generation;
    snapshotStale = true;
    subscribe();
    return true;
  }

  // Asks for change events. Without them every poll takes a snapshot, so a
  // subscription that fails costs time, never correctness.
  void subscribe() {
    pa_context_set_subscribe_callback(
        context.get(),
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
          static_cast<State*>(userdata)->snapshotStale = true;
        },
        this);
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_CLIENT |
                                             PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                             PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                             PA_SUBSCRIPTION_MASK_SOURCE |
                                             PA_SUBSCRIPTION_MASK_SERVER);
    std::vector<OperationPtr> operations;
    operations.emplace_back(pa_context_subscribe(context.get(), mask, nullptr, nullptr));
    subscribed = awaitAll(operations);
  }

  OSStatus failureStatus() const {
    return contextReady() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
  }

  // --- Introspection ------------------------------------------------------

  std::optional<PulseSnapshot> takeSnapshot() {
    struct Collector {
      PulseSnapshot snapshot;
      bool failed = false;
    } collector;
    std::vector<OperationPtr> operations;
    operations.emplace_back(pa_context_get_client_info_list(
        context.get(),
        [](pa_context*, const pa_client_info* info, int eol, void* userdata) {
          auto* into = static_cast<Collector*>(userdata);
          if (eol < 0) into->failed = true;
          if (eol != 0 || info == nullptr) return;
          into->snapshot.clients.push_back(pulseClientOf(*info));
        },
        &collector));
    operations.emplace_back(pa_context_get_sink_input_info_list(
        context.get(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          auto* into = static_cast<Collector*>(userdata);
          if (eol < 0) into->failed = true;
          if (eol != 0 || info == nullptr) return;
          into->snapshot.sinkInputs.push_back(
              {info->client, info->corked != 0, pulseIdentityOf(info->proplist), kPulseNoIndex});
        },
        &collector));
    operations.emplace_back(pa_context_get_source_output_info_list(
        context.get(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
          auto* into = static_cast<Collector*>(userdata);
          if (eol < 0) into->failed = true;
          if (eol != 0 || info == nullptr) return;
          into->snapshot.sourceOutputs.push_back(
              {info->client, info->corked != 0, pulseIdentityOf(info->proplist), info->source});
        },
        &collector));
    operations.emplace_back(pa_context_get_source_info_list(
        context.get(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* into = static_cast<Collector*>(userdata);
          if (eol < 0) into->failed = true;
          if (eol != 0 || info == nullptr) return;
          into->snapshot.sources.push_back(
              {info->index, info->monitor_of_sink != PA_INVALID_INDEX});
        },
        &collector));
    // Whether pipewire.* client properties can be believed is the server's
    // word, never a client's.
    operations.emplace_back(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* into = static_cast<Collector*>(userdata);
          if (info == nullptr) {
            into->failed = true;
            return;
          }
          into->snapshot.serverIsPipeWire = pulseServerIsPipeWire(textOf(info->server_name));
        },
        &collector));
    if (!awaitAll(operations) || collector.failed) return std::nullopt;
    return std::move(collector.snapshot);
  }

  std::optional<std::string> defaultSinkName() {
    std::optional<std::string> name;
    std::vector<OperationPtr> operations;
    operations.emplace_back(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
          if (info != nullptr) {
            *static_cast<std::optional<std::string>*>(userdata) = textOf(info->default_sink_name);
          }
        },
        &name));
    if (!awaitAll(operations)) return std::nullopt;
    return name;
  }

  // The sink of that exact name; never an alias such as @DEFAULT_SINK@.
  std::optional<SinkFacts> sinkNamed(const std::string& name) {
    if (name.empty() || name.front() == '@') return std::nullopt;
    std::optional<SinkFacts> facts;
    std::vector<OperationPtr> operations;
    operations.emplace_back(pa_context_get_sink_info_by_name(
        context.get(), name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          if (eol != 0 || info == nullptr) return;
          *static_cast<std::optional<SinkFacts>*>(userdata) =
              SinkFacts{textOf(info->name), textOf(info->monitor_source_name),
                        info->sample_spec.rate};
        },
        &facts));
    if (!awaitAll(operations)) return std::nullopt;
    return facts;
  }

  AudioObjectID sinkIDFor(const std::string& name) {
    auto [entry, isNew] = sinkIDs.try_emplace(name, 0);
    if (isNew) {
      entry->second = nextID++;
      sinkNames[entry->second] = name;
    }
    return entry->second;
  }

  void forgetProcesses() {
    processes.clear();
    processIDs.clear();
    sandboxIDs.clear();
    listFresh = false;
    snapshotStale = true;
  }

  OSStatus refreshProcesses() {
    // Still connected, subscribed, and nothing changed: the list stands.
    if (contextReady() && subscribed && !snapshotStale && snapshotGeneration == generation) {
      return kAudioHardwareNoError;
    }
    std::optional<PulseSnapshot> snapshot;
    if (connect()) {
      // Cleared before the requests leave, so that a change that races with
      // them marks the next poll stale rather than being lost.
      snapshotStale = false;
      snapshotGeneration = generation;
      snapshot = takeSnapshot();
    }
    if (!snapshot) {
      forgetProcesses();
      return failureStatus();
    }
    std::map<std::int32_t, std::optional<std::string>> sandboxKept;
    auto sandboxAppIDOf = [&](std::int32_t pid) {
      auto known = sandboxIDs.find(pid);
      std::optional<std::string> id =
          known != sandboxIDs.end() ? known->second : flatpakAppIDOfProcess(pid);
      sandboxKept[pid] = id;
      return id;
    };
    std::vector<PulseProcess> found = pulseProcessesOf(*snapshot, sandboxAppIDOf);

    // An object id lasts as long as its process stays connected.
    std::map<std::string, AudioObjectID> idsKept;
    processes.clear();
    for (PulseProcess& process : found) {
      const std::string key = process.key.text();
      auto known = processIDs.find(key);
      const AudioObjectID id = known != processIDs.end() ? known->second : nextID++;
      idsKept[key] = id;
      processes.push_back({id, std::move(process)});
    }
    processIDs.swap(idsKept);
    sandboxIDs.swap(sandboxKept);
    return kAudioHardwareNoError;
  }

  const ProcessObject* processObject(AudioObjectID object) const {
    for (const ProcessObject& entry : processes) {
      if (entry.id == object) return &entry;
    }
    return nullptr;
  }

  bool aggregateAlive(AudioObjectID deviceID) const {
    auto aggregate = aggregates.find(deviceID);
    if (aggregate == aggregates.end() || !contextReady() ||
        aggregate->second.generation != generation) {
      return false;
    }
    return std::none_of(registrations.begin(), registrations.end(), [&](const auto& entry) {
      return entry->deviceID == deviceID && entry->failed;
    });
  }

  Registration* registration(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) {
    for (const auto& entry : registrations) {
      if (reinterpret_cast<AudioDeviceIOProcID>(entry.get()) == ioProcID &&
          entry->deviceID == deviceID) {
        return entry.get();
      }
    }
    return nullptr;
  }

  // --- Recording ------------------------------------------------------------

  // readable is what the queue holds now; nothing joins it while this runs
  // (on the mainloop thread), so the loop stops once that much is handed
  // over rather than asking for more and hearing "none".
  static void onReadable(pa_stream* stream, std::size_t readable, void* userdata) {
    auto* registration = static_cast<Registration*>(userdata);
    while (readable > 0) {
      if (registration->stopsWaiting->load() > 0) return;
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
      readable -= std::min(readable, size);
      const double frames = double(size / registration->bytesPerFrame);
      if (data == nullptr) {
        // A hole: input the server lost. The timeline moves on without it.
        registration->nextSampleTime += frames;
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
      inputTime.mSampleTime = registration->nextSampleTime;
      inputTime.mRateScalar = 1.0;
      inputTime.mFlags = kAudioTimeStampSampleTimeValid;
      registration->nextSampleTime += frames;
      registration->proc(registration->deviceID, nullptr, &list, &inputTime, nullptr, nullptr,
                         registration->clientData);
      pa_stream_drop(stream);
    }
  }

  static void onStreamState(pa_stream* stream, void* userdata) {
    auto* registration = static_cast<Registration*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) registration->failed = true;
    wake(registration->loop);
  }

  OSStatus startRecording(Registration& entry, const Aggregate& aggregate) {
    const AudioStreamBasicDescription& format = taps.at(aggregate.tapID).format;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.channels = 2;
    spec.rate = std::uint32_t(format.mSampleRate);
    pa_channel_map stereo{};
    pa_channel_map_init_stereo(&stereo);

    ProplistPtr identity(pa_proplist_new());
    pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_ID, kPulseOwnApplicationID);
    pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_NAME, kPulseOwnApplicationName);
    pa_proplist_sets(identity.get(), PA_PROP_MEDIA_ROLE, kCaptureMediaRole);
    pa_proplist_sets(identity.get(), PA_PROP_MEDIA_NAME, "System audio capture");
    StreamPtr stream(pa_stream_new_with_proplist(context.get(), "System audio capture", &spec,
                                                 &stereo, identity.get()));
    if (!stream) return failureStatus();
    entry.failed = false;
    entry.frameRate = double(spec.rate);
    entry.bytesPerFrame = std::uint32_t(pa_frame_size(&spec));
    pa_stream_set_state_callback(stream.get(), &State::onStreamState, &entry);
    pa_stream_set_read_callback(stream.get(), &State::onReadable, &entry);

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
    if (pa_stream_connect_record(stream.get(), aggregate.monitorSource.c_str(), &attributes,
                                 flags) < 0) {
      return failureStatus();
    }
    waitUntil(
        [&] {
          const pa_stream_state_t state = pa_stream_get_state(stream.get());
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        options.requestTimeoutSeconds);
    if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) return failureStatus();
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
};

PulseAudioSystem::PulseAudioSystem(PulseAudioOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

PulseAudioSystem::~PulseAudioSystem() = default;

OSStatus PulseAudioSystem::AudioObjectGetPropertyDataSize(
    AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t, const void*,
    std::uint32_t* outDataSize) {
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  MainloopLock lock(s.loop.get());
  const AudioObjectPropertySelector selector = address->mSelector;

  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      if (OSStatus status = s.refreshProcesses()) return status;
      s.listFresh = true;
      *outDataSize = std::uint32_t(s.processes.size() * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
      *outDataSize = sizeof(AudioObjectID);
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (s.processObject(object) != nullptr) {
    return processPropertySize(selector, outDataSize);
  }
  if (s.taps.count(object) != 0) {
    return tapPropertySize(selector, outDataSize);
  }
  if (s.sinkNames.count(object) != 0 || s.aggregates.count(object) != 0) {
    return devicePropertySize(selector, outDataSize);
  }
  return kAudioHardwareBadObjectError;
}

OSStatus PulseAudioSystem::AudioObjectGetPropertyData(AudioObjectID object,
                                                      const AudioObjectPropertyAddress* address,
                                                      std::uint32_t, const void*,
                                                      std::uint32_t* ioDataSize, void* outData) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  MainloopLock lock(s.loop.get());
  const AudioObjectPropertySelector selector = address->mSelector;

  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareBadPropertySizeError;
      // The read answers from the snapshot its size query took, so the two
      // agree; a read without a size query takes its own.
      if (!s.listFresh) {
        if (OSStatus status = s.refreshProcesses()) return status;
      }
      s.listFresh = false;
      const std::size_t count = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID),
                                                       s.processes.size());
      auto* ids = static_cast<AudioObjectID*>(outData);
      for (std::size_t i = 0; i < count; ++i) ids[i] = s.processes[i].id;
      *ioDataSize = std::uint32_t(count * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
      if (!s.connect()) return kAudioHardwareNotRunningError;
      const std::optional<std::string> name = s.defaultSinkName();
      if (!name) return s.failureStatus();
      // No sink at all: no default device, as Core Audio answers then.
      const AudioObjectID id = name->empty() ? kAudioObjectUnknown : s.sinkIDFor(*name);
      return copyPropertyValue(id, ioDataSize, outData);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const State::ProcessObject* entry = s.processObject(object)) {
    const PulseProcess& process = entry->process;
    switch (selector) {
      case kAudioProcessPropertyPID: return copyPropertyValue(process.pid, ioDataSize, outData);
      case kAudioProcessPropertyBundleID:
        return copyPropertyString(process.bundleID, ioDataSize, outData);
      case kAudioProcessPropertyIsRunningInput:
        return copyPropertyValue(std::uint32_t(process.runningInput ? 1 : 0), ioDataSize, outData);
      case kAudioProcessPropertyIsRunningOutput:
        return copyPropertyValue(std::uint32_t(process.runningOutput ? 1 : 0), ioDataSize, outData);
      default: return kAudioHardwareUnknownPropertyError;
    }
  }
  if (auto tap = s.taps.find(object); tap != s.taps.end()) {
    if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
    return copyPropertyValue(tap->second.format, ioDataSize, outData);
  }
  if (auto sink = s.sinkNames.find(object); sink != s.sinkNames.end()) {
    if (selector == kAudioDevicePropertyDeviceUID) {
      return copyPropertyString(sink->second, ioDataSize, outData);
    }
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
      return copyPropertyValue(std::uint32_t(s.contextReady() ? 1 : 0), ioDataSize, outData);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (auto aggregate = s.aggregates.find(object); aggregate != s.aggregates.end()) {
    if (selector == kAudioDevicePropertyDeviceUID) {
      return copyPropertyString(aggregate->second.uid, ioDataSize, outData);
    }
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
      return copyPropertyValue(std::uint32_t(s.aggregateAlive(object) ? 1 : 0), ioDataSize, outData);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus PulseAudioSystem::AudioObjectSetPropertyData(AudioObjectID object,
                                                      const AudioObjectPropertyAddress* address,
                                                      std::uint32_t, const void*,
                                                      std::uint32_t dataSize, const void* data) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  // Restarting a stream stops the running one first.
  State::StopRequest request(s);
  MainloopLock lock(s.loop.get());
  auto aggregate = s.aggregates.find(object);
  if (aggregate == s.aggregates.end()) {
    return s.processObject(object) != nullptr || s.taps.count(object) != 0 ||
                   s.sinkNames.count(object) != 0 || object == kAudioObjectSystemObject
               ? kAudioHardwareUnknownPropertyError
               : kAudioHardwareBadObjectError;
  }
  if (address->mSelector != kAudioAggregateDevicePropertyMainSubDevice) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (data == nullptr || dataSize != sizeof(AudioStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  const AudioStringRef uid = *static_cast<const AudioStringRef*>(data);
  if (uid == nullptr) return kAudioHardwareBadDeviceError;
  // A device made on a connection that has since gone cannot run again.
  if (!s.contextReady() || aggregate->second.generation != s.generation) {
    return kAudioHardwareNotRunningError;
  }
  const std::optional<SinkFacts> sink = s.sinkNamed(uid->utf8);
  if (!sink) return s.contextReady() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
  aggregate->second.monitorSource = sink->monitorSource;
  // Running procedures go on from the new sink's monitor, in the format of
  // the tap (the server converts); a stream the old sink took down with it
  // starts again the same way.
  OSStatus result = kAudioHardwareNoError;
  for (const auto& entry : s.registrations) {
    if (entry->deviceID != object || !entry->running) continue;
    entry->stream.reset();
    if (OSStatus status = s.startRecording(*entry, aggregate->second)) {
      entry->failed = true;
      result = status;
    }
  }
  return result;
}

OSStatus PulseAudioSystem::AudioHardwareCreateProcessTap(const TapDescription& description,
                                                         AudioObjectID* outTapID) {
  if (outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  // A sink's monitor carries everything it plays, unmuted; a mix of chosen
  // processes, a mono mix or muting the device has no counterpart there.
  if (!description.isStereo || !description.isExclusive ||
      !description.excludedProcesses.empty() || description.muteBehavior != CATapUnmuted) {
    return kAudioHardwareUnsupportedOperationError;
  }
  State& s = *state_;
  MainloopLock lock(s.loop.get());
  if (!s.connect()) return kAudioHardwareNotRunningError;
  const std::optional<std::string> name = s.defaultSinkName();
  if (!name) return s.failureStatus();
  const std::optional<SinkFacts> sink = s.sinkNamed(*name);
  if (!sink) return s.contextReady() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;

  State::Tap tap;
  tap.uuid = description.uuid;
  tap.format.mSampleRate = double(sink->rate);
  tap.format.mFormatID = kAudioFormatLinearPCM;
  tap.format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  tap.format.mBytesPerPacket = 8;
  tap.format.mFramesPerPacket = 1;
  tap.format.mBytesPerFrame = 8;
  tap.format.mChannelsPerFrame = 2;
  tap.format.mBitsPerChannel = 32;
  const AudioObjectID id = s.nextID++;
  s.taps[id] = std::move(tap);
  *outTapID = id;
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  State& s = *state_;
  MainloopLock lock(s.loop.get());
  return s.taps.erase(tapID) != 0 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioSystem::AudioHardwareCreateAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  // One tap is what the device records; without one there is nothing to
  // record, and a second would need a mix of its own.
  if (description.taps.size() != 1) return kAudioHardwareUnsupportedOperationError;
  State& s = *state_;
  MainloopLock lock(s.loop.get());
  auto tap = std::find_if(s.taps.begin(), s.taps.end(), [&](const auto& live) {
    return live.second.uuid == description.taps.front().uid;
  });
  if (tap == s.taps.end()) return kAudioHardwareIllegalOperationError;
  if (!s.connect()) return kAudioHardwareNotRunningError;

  const std::optional<SinkFacts> main = s.sinkNamed(description.mainSubDevice);
  if (!main) return s.contextReady() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
  for (const AggregateSubDevice& sub : description.subDevices) {
    if (sub.uid != main->name && !s.sinkNamed(sub.uid)) {
      return s.contextReady() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
    }
  }
  const AudioObjectID id = s.nextID++;
  s.aggregates[id] = State::Aggregate{description.uid, main->monitorSource, tap->first,
                                      s.generation};
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  State& s = *state_;
  State::StopRequest request(s);
  MainloopLock lock(s.loop.get());
  if (s.aggregates.erase(deviceID) == 0) return kAudioHardwareBadDeviceError;
  // Its IO procedures go with it, their streams stopped.
  std::erase_if(s.registrations, [&](const auto& entry) { return entry->deviceID == deviceID; });
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioDeviceCreateIOProcID(AudioObjectID deviceID,
                                                     AudioDeviceIOProc proc, void* clientData,
                                                     AudioDeviceIOProcID* outIOProcID) {
  if (proc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  MainloopLock lock(s.loop.get());
  if (s.aggregates.count(deviceID) == 0) return kAudioHardwareBadDeviceError;
  auto entry = std::make_unique<State::Registration>();
  entry->deviceID = deviceID;
  entry->proc = proc;
  entry->clientData = clientData;
  entry->loop = s.loop.get();
  entry->stopsWaiting = &s.stopsWaiting;
  *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(entry.get());
  s.registrations.push_back(std::move(entry));
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                                      AudioDeviceIOProcID ioProcID) {
  State& s = *state_;
  State::StopRequest request(s);
  MainloopLock lock(s.loop.get());
  State::Registration* entry = s.registration(deviceID, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  std::erase_if(s.registrations, [&](const auto& held) { return held.get() == entry; });
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioDeviceStart(AudioObjectID deviceID,
                                            AudioDeviceIOProcID ioProcID) {
  State& s = *state_;
  MainloopLock lock(s.loop.get());
  State::Registration* entry = s.registration(deviceID, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  if (entry->stream) return kAudioHardwareNoError;
  // A device made on a connection that has since gone cannot run again.
  if (!s.aggregateAlive(deviceID)) return kAudioHardwareNotRunningError;
  const OSStatus status = s.startRecording(*entry, s.aggregates.at(deviceID));
  entry->running = status == kAudioHardwareNoError;
  return status;
}

OSStatus PulseAudioSystem::AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) {
  State& s = *state_;
  // With the lock held no read callback runs; once the stream is released
  // none will start.
  State::StopRequest request(s);
  MainloopLock lock(s.loop.get());
  State::Registration* entry = s.registration(deviceID, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  entry->stream.reset();
  entry->running = false;
  return kAudioHardwareNoError;
}

}  // namespace corvela
