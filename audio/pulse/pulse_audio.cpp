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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/property_copy.h"
#include "audio/pulse/pulse_inputs.h"
#include "audio/pulse/pulse_mainloop.h"
#include "audio/pulse/pulse_process_object.h"
#include "audio/pulse/pulse_processes.h"
#include "audio/pulse/pulse_properties.h"
#include "audio/pulse/pulse_recording.h"

namespace corvela {

namespace {

using SinkFacts = PulseSinkFacts;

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
    std::string sinkName;
    // It records the server's default sink: when the server announces
    // another default, its streams move there at once (see followDefault).
    bool followsDefault = false;
    std::uint32_t bufferFrames = 0;  // the fragment asked for ('fsiz'); 0: the default
  };
  // One registered IO procedure and its recording stream.
  using Registration = PulseRecording;
  using ProcessObject = PulseProcessObject;

  PulseAudioOptions options;
  PulseMainloopPtr loop;
  PulseContextPtr context;
  std::uint64_t generation = 0;  // counts successful connections
  // A request went unanswered for the request time (a stopped or hung
  // server): every call fails as with no server until connect() finds it
  // answering again (answersAgain) or, when the connection broke, a new one.
  bool unanswered = false;

  PulseProcessTable processes;                      // from the latest snapshot
  bool listFresh = false;                           // a size query took it, no read used it yet
  // The server announces every change of clients, streams, sources and
  // defaults on this connection; while none arrived since the latest
  // snapshot, that snapshot still holds and a poll answers from it without a
  // round trip. Set by the subscription callback (mainloop thread, lock held).
  bool snapshotStale = true;
  std::uint64_t snapshotGeneration = 0;  // the connection the snapshot came from
  bool subscribed = false;               // change events arrive on this connection
  // The default sink's and source's names, kept while the server announces
  // no change of its defaults (a server event) on this connection, and for a
  // few seconds at most in case an announcement is missed: a capture's
  // periodic check then reads them without a round trip to the server.
  std::optional<PulseDefaultNames> defaultSinkValue;
  bool defaultSinkStale = true;
  std::uint64_t defaultSinkGeneration = 0;
  std::chrono::steady_clock::time_point defaultSinkRead{};
  std::map<std::string, AudioObjectID> sinkIDs;
  std::map<AudioObjectID, std::string> sinkNames;
  std::map<std::string, std::string> sinkDescriptions;  // by name, from the latest snapshot
  std::map<AudioObjectID, Tap> taps;
  std::map<AudioObjectID, Aggregate> aggregates;
  std::vector<std::unique_ptr<Registration>> registrations;
  PulseInputDevices inputs;  // the sources, and the IO procedures on them
  AudioObjectID nextID = 0x100;
  PulseServerFacts serverFactsValue;
  std::uint64_t serverFactsGeneration = 0;  // the connection serverFactsValue came from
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
      PulseMainloopLock lock(loop.get());
      registrations.clear();
      inputs.stopAll();
      context.reset();
    }
    loop.reset();
  }

  bool contextReady() const { return !unanswered && pulseContextReady(context.get()); }

  bool waitUntil(const std::function<bool()>& done, double seconds) {
    return pulseWaitUntil(loop.get(), done, seconds);
  }

  // Waits for requests to finish. False when one did not finish in time or the
  // connection broke; the holders then cancel what still runs.
  bool awaitAll(const std::vector<PulseOperationPtr>& operations) {
    if (unanswered) return false;
    const bool answered =
        pulseAwaitAll(loop.get(), context.get(), operations, options.requestTimeoutSeconds);
    if (!answered && pulseContextReady(context.get())) unanswered = true;  // connected, silent
    return answered;
  }

  // Answers kept from earlier requests (the default sink) are not trusted
  // while a recording has gone quiet: the server may be stuck, and only a
  // request tells.
  bool recordingQuiet() const {
    return std::any_of(registrations.begin(), registrations.end(),
                       [](const auto& entry) { return pulseRecordingQuiet(*entry); });
  }

  // Connects unless connected. Never starts a server.
  bool connect() {
    if (!loop) return false;
    if (contextReady()) return true;
    // A connection that stands is kept while the server is silent.
    if (unanswered && pulseContextReady(context.get())) return answersAgain();
    context.reset();
    unanswered = false;
    PulseProplistPtr identity(pa_proplist_new());
    pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_ID, kPulseOwnApplicationID);
    pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_NAME, kPulseOwnApplicationName);
    context.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop.get()),
                                               kPulseOwnApplicationName, identity.get()));
    if (!context) return false;
    pa_context_set_state_callback(
        context.get(),
        [](pa_context*, void* userdata) {
          pulseWake(static_cast<pa_threaded_mainloop*>(userdata));
        },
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
    inputs.markStale();
    subscribe();
    return contextReady();
  }

  // A silent server asked again on the same connection: when it answers, the
  // connection and its streams stay, with the audio the server holds for them.
  bool answersAgain() {
    if (!pulseServerAnswers(loop.get(), context.get(), options.connectTimeoutSeconds)) return false;
    unanswered = false;
    defaultSinkStale = true;
    snapshotStale = true;
    return true;
  }

  // Asks for change events. Without them every poll takes a snapshot, so a
  // subscription that fails costs time, never correctness.
  void subscribe() {
    pa_context_set_subscribe_callback(
        context.get(),
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
          auto* state = static_cast<State*>(userdata);
          state->snapshotStale = true;
          state->inputs.serverChanged(state->context.get());
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            state->defaultSinkStale = true;
            state->followDefault();
          }
        },
        this);
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_CLIENT |
                                             PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                             PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                             PA_SUBSCRIPTION_MASK_SOURCE |
                                             PA_SUBSCRIPTION_MASK_SERVER);
    std::vector<PulseOperationPtr> operations;
    operations.emplace_back(pa_context_subscribe(context.get(), mask, nullptr, nullptr));
    subscribed = awaitAll(operations);
  }

  // --- Following the default sink at once ----------------------------------
  //
  // The capture logic moves a device to the new default output at its next
  // check, up to half a second after the server moved the players there; all
  // that time the old monitor records nothing of theirs. A device that
  // records the default therefore opens its new stream as soon as the server
  // announces the change (make-before-break, as any move), and the logic's
  // own move then finds it there. Runs on the mainloop thread: nothing here
  // may wait, so each step is a request whose answer takes the next one.

  void followDefault() {
    const bool recording = std::any_of(registrations.begin(), registrations.end(),
                                       [](const auto& entry) { return entry->running; });
    if (!recording || !contextReady()) return;
    pa_operation* operation = pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
          if (info == nullptr || info->default_sink_name == nullptr) return;
          static_cast<State*>(userdata)->followDefaultTo(info->default_sink_name);
        },
        this);
    if (operation != nullptr) pa_operation_unref(operation);
  }

  void followDefaultTo(const std::string& sink) {
    const bool moves = std::any_of(aggregates.begin(), aggregates.end(), [&](const auto& entry) {
      const Aggregate& device = entry.second;
      return device.followsDefault && device.generation == generation && device.sinkName != sink;
    });
    if (!moves || sink.empty() || sink.front() == '@') return;
    struct Move {
      State* state;
      std::string sink;
    };
    pa_operation* operation = pa_context_get_sink_info_by_name(
        context.get(), sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* move = static_cast<Move*>(userdata);
          if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
            move->state->moveFollowersTo(move->sink, info->monitor_source_name);
          }
          if (eol != 0) delete move;
        },
        new Move{this, sink});
    if (operation != nullptr) pa_operation_unref(operation);
  }

  void moveFollowersTo(const std::string& sink, const std::string& monitor) {
    for (auto& [id, device] : aggregates) {
      if (!device.followsDefault || device.generation != generation || device.sinkName == sink) {
        continue;
      }
      device.sinkName = sink;
      device.monitorSource = monitor;
      for (const auto& entry : registrations) {
        if (entry->deviceID != id || !entry->running || pulseRecordingFollows(*entry, monitor)) {
          continue;
        }
        // Not waited for; a stream that fails marks the device, and the
        // logic's next check moves it again.
        const PulseServerFacts server =
            serverFactsGeneration == generation ? serverFactsValue : PulseServerFacts{};
        (void)pulseStartRecording(*entry, context.get(), monitor, taps.at(device.tapID).format,
                                  server, device.bufferFrames, 0);
      }
    }
  }

  OSStatus failureStatus() const {
    return contextReady() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
  }

  // --- Introspection ------------------------------------------------------

  std::optional<PulseSnapshot> takeSnapshot() {
    PulseSnapshotRequest request;
    if (!awaitAll(pulseRequestSnapshot(context.get(), request)) || request.failed) {
      return std::nullopt;
    }
    return std::move(request.snapshot);
  }

  std::optional<std::string> defaultSinkName() {
    const std::optional<PulseDefaultNames> names = defaultNames();
    return names ? std::optional<std::string>(names->sink) : std::nullopt;
  }

  // The default sink's and source's names, from one answer of the server.
  std::optional<PulseDefaultNames> defaultNames() {
    constexpr auto kLongestKept = std::chrono::seconds(5);
    const auto now = std::chrono::steady_clock::now();
    if (contextReady() && subscribed && !defaultSinkStale && defaultSinkValue &&
        defaultSinkGeneration == generation && now - defaultSinkRead < kLongestKept &&
        !recordingQuiet()) {
      return defaultSinkValue;
    }
    // Cleared before the request leaves, so that a change racing with it
    // marks the next read stale rather than being lost.
    defaultSinkStale = false;
    defaultSinkGeneration = generation;
    defaultSinkRead = now;
    defaultSinkValue.reset();
    std::optional<PulseDefaultNames> names;
    std::vector<PulseOperationPtr> operations;
    operations.push_back(pulseRequestDefaultNames(context.get(), &names));
    if (!awaitAll(operations)) return std::nullopt;
    defaultSinkValue = names;
    return names;
  }

  // What the server says of itself, asked once per connection: its default
  // rate (PipeWire's graph clock) and whether it is PipeWire's. A rate of 0
  // when it cannot be read.
  PulseServerFacts serverFacts() {
    if (serverFactsGeneration == generation) return serverFactsValue;
    PulseServerFacts facts;
    std::vector<PulseOperationPtr> operations;
    operations.push_back(pulseRequestServerFacts(context.get(), &facts));
    if (!awaitAll(operations)) return {};
    serverFactsValue = facts;
    serverFactsGeneration = generation;
    return facts;
  }

  // The sink of that exact name; never an alias such as @DEFAULT_SINK@.
  std::optional<SinkFacts> sinkNamed(const std::string& name) {
    if (name.empty() || name.front() == '@') return std::nullopt;
    std::optional<SinkFacts> facts;
    std::vector<PulseOperationPtr> operations;
    operations.push_back(pulseRequestSink(context.get(), name, &facts));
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
    processes = {};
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
    for (const PulseSinkInfo& sink : snapshot->sinks) sinkDescriptions[sink.name] = sink.description;
    pulseUpdateProcessTable(
        processes, *snapshot, nextID, [&](const std::string& sink) { return sinkIDFor(sink); },
        [&](const std::string& source) { return inputs.idFor(source, nextID); });
    return kAudioHardwareNoError;
  }

  const ProcessObject* processObject(AudioObjectID object) const { return processes.find(object); }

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

  PulseInputLink inputLink(AudioSystem* hostClock) {
    return {loop.get(), contextReady() ? context.get() : nullptr,
            [this](const std::vector<PulseOperationPtr>& operations) { return awaitAll(operations); },
            [this] { return serverFacts(); }, &stopsWaiting, hostClock,
            options.requestTimeoutSeconds, options.server, options.connectTimeoutSeconds};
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

  OSStatus startRecording(Registration& entry, const Aggregate& aggregate) {
    return pulseStartRecording(entry, context.get(), aggregate.monitorSource,
                               taps.at(aggregate.tapID).format, serverFacts(),
                               aggregate.bufferFrames, options.requestTimeoutSeconds);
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
  PulseMainloopLock lock(s.loop.get());
  const AudioObjectPropertySelector selector = address->mSelector;

  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      if (OSStatus status = s.refreshProcesses()) return status;
      s.listFresh = true;
      *outDataSize = std::uint32_t(s.processes.objects.size() * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice ||
        selector == kAudioHardwarePropertyDefaultInputDevice ||
        selector == kAudioHardwarePropertyServiceRestarted) {
      *outDataSize = sizeof(std::uint32_t);
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const State::ProcessObject* entry = s.processObject(object)) {
    return pulseProcessPropertySize(*entry, *address, outDataSize);
  }
  if (s.taps.count(object) != 0) {
    return tapPropertySize(selector, outDataSize);
  }
  if (s.inputs.owns(object)) return s.inputs.propertySize(object, *address, outDataSize);
  if (s.sinkNames.count(object) != 0 || s.aggregates.count(object) != 0) {
    if (selector == kAudioDevicePropertyStreamConfiguration &&
        address->mScope == kAudioObjectPropertyScopeInput) {
      *outDataSize = streamConfigurationSize(s.aggregates.count(object));
      return kAudioHardwareNoError;
    }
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
  PulseMainloopLock lock(s.loop.get());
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
      std::vector<AudioObjectID> ids;
      for (const State::ProcessObject& entry : s.processes.objects) ids.push_back(entry.id);
      return copyPropertyIDs(ids, ioDataSize, outData);
    }
    const bool output = selector == kAudioHardwarePropertyDefaultOutputDevice;
    if (output || selector == kAudioHardwarePropertyDefaultInputDevice) {
      if (!s.connect()) return kAudioHardwareNotRunningError;
      const std::optional<PulseDefaultNames> names = s.defaultNames();
      if (!names) return s.failureStatus();
      // No sink (source) at all: no default device, as Core Audio answers then.
      const std::string& name = output ? names->sink : names->source;
      const AudioObjectID id = name.empty() || name.front() == '@' ? kAudioObjectUnknown
                               : output ? s.sinkIDFor(name)
                                        : s.inputs.idFor(name, s.nextID);
      return copyPropertyValue(id, ioDataSize, outData);
    }
    if (selector == kAudioHardwarePropertyServiceRestarted) {  // a new connection: all new objects
      return copyPropertyValue(std::uint32_t(s.generation), ioDataSize, outData);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const State::ProcessObject* entry = s.processObject(object)) {
    return pulseProcessPropertyData(*entry, *address, ioDataSize, outData);
  }
  if (auto tap = s.taps.find(object); tap != s.taps.end()) {
    if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
    return copyPropertyValue(tap->second.format, ioDataSize, outData);
  }
  if (s.inputs.owns(object)) {
    if (!s.connect()) s.inputs.markStale();  // no server: nothing known holds
    return s.inputs.propertyData(s.inputLink(this), object, *address, ioDataSize, outData);
  }
  // A sink has no input streams; an aggregate device's input is its
  // monitor stream, one interleaved stereo buffer.
  if (selector == kAudioDevicePropertyStreamConfiguration &&
      address->mScope == kAudioObjectPropertyScopeInput &&
      (s.sinkNames.count(object) != 0 || s.aggregates.count(object) != 0)) {
    std::vector<std::uint32_t> channels;
    if (auto aggregate = s.aggregates.find(object); aggregate != s.aggregates.end()) {
      auto tap = s.taps.find(aggregate->second.tapID);
      channels.push_back(tap != s.taps.end() ? tap->second.format.mChannelsPerFrame : 2);
    }
    return copyStreamConfiguration(channels, ioDataSize, outData);
  }
  if (auto sink = s.sinkNames.find(object); sink != s.sinkNames.end()) {
    if (selector == kAudioDevicePropertyDeviceUID) {
      return copyPropertyString(sink->second, ioDataSize, outData);
    }
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
      return copyPropertyValue(std::uint32_t(s.contextReady() ? 1 : 0), ioDataSize, outData);
    }
    auto description = s.sinkDescriptions.find(sink->second);
    if (selector == kAudioObjectPropertyName && description != s.sinkDescriptions.end()) {
      return copyPropertyString(description->second, ioDataSize, outData);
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
  // The server's notifications need no run loop of ours.
  if (isDetachFromRunLoop(object, *address, dataSize, data)) return kAudioHardwareNoError;
  State& s = *state_;
  // Restarting a stream stops the running one first.
  State::StopRequest request(s);
  PulseMainloopLock lock(s.loop.get());
  if (s.inputs.owns(object)) return s.inputs.setProperty(object, *address, dataSize, data);
  if (auto tap = s.taps.find(object); tap != s.taps.end()) {
    if (address->mSelector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
    if (data == nullptr || dataSize != sizeof(AudioStreamBasicDescription)) {
      return kAudioHardwareBadPropertySizeError;
    }
    AudioStreamBasicDescription format;
    std::memcpy(&format, data, sizeof format);
    // The server converts the monitor's audio to any of these; later
    // recording streams of the tap deliver it.
    if (!pulseRecordableFormat(format)) return kAudioHardwareIllegalOperationError;
    tap->second.format = format;
    return kAudioHardwareNoError;
  }
  auto aggregate = s.aggregates.find(object);
  if (aggregate != s.aggregates.end() &&
      address->mSelector == kAudioDevicePropertyBufferFrameSize) {
    if (data == nullptr || dataSize != sizeof(std::uint32_t)) {
      return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(&aggregate->second.bufferFrames, data, sizeof(std::uint32_t));
    return kAudioHardwareNoError;
  }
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
  // Running procedures go on from the new sink's monitor, in the format of
  // the tap (the server converts): the new stream opens beside the running
  // one and takes over at its first data. A stream the old sink took down
  // with it starts again the same way. When the new one cannot open, the old
  // one (if it still runs) goes on, and the device keeps its sink.
  State::Aggregate& device = aggregate->second;
  const State::Aggregate previous = device;
  device.monitorSource = sink->monitorSource;
  OSStatus result = kAudioHardwareNoError;
  device.sinkName = sink->name;
  device.followsDefault = s.defaultSinkName() == sink->name;
  for (const auto& entry : s.registrations) {
    if (entry->deviceID != object || !entry->running) continue;
    if (pulseRecordingFollows(*entry, device.monitorSource)) continue;  // moved there already
    if (OSStatus status = s.startRecording(*entry, device)) {
      if (!entry->stream) entry->failed = true;
      result = status;
    }
  }
  if (result != kAudioHardwareNoError) device = previous;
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
  PulseMainloopLock lock(s.loop.get());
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
  PulseMainloopLock lock(s.loop.get());
  return s.taps.erase(tapID) != 0 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioSystem::AudioHardwareCreateAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  // One tap is what the device records; without one there is nothing to
  // record, and a second would need a mix of its own.
  if (description.taps.size() != 1) return kAudioHardwareUnsupportedOperationError;
  State& s = *state_;
  PulseMainloopLock lock(s.loop.get());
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
                                      s.generation, main->name,
                                      s.defaultSinkName() == main->name};
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  State& s = *state_;
  State::StopRequest request(s);
  PulseMainloopLock lock(s.loop.get());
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
  PulseMainloopLock lock(s.loop.get());
  if (s.inputs.owns(deviceID)) {
    return s.inputs.createIOProc(s.inputLink(this), deviceID, proc, clientData, outIOProcID);
  }
  if (s.aggregates.count(deviceID) == 0) return kAudioHardwareBadDeviceError;
  auto entry = std::make_unique<State::Registration>();
  entry->deviceID = deviceID;
  entry->proc = proc;
  entry->clientData = clientData;
  entry->loop = s.loop.get();
  entry->stopsWaiting = &s.stopsWaiting;
  entry->hostClock = this;
  *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(entry.get());
  s.registrations.push_back(std::move(entry));
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                                      AudioDeviceIOProcID ioProcID) {
  State& s = *state_;
  State::StopRequest request(s);
  PulseMainloopLock lock(s.loop.get());
  if (s.inputs.owns(deviceID)) return s.inputs.destroyIOProc(deviceID, ioProcID);
  State::Registration* entry = s.registration(deviceID, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  std::erase_if(s.registrations, [&](const auto& held) { return held.get() == entry; });
  return kAudioHardwareNoError;
}

OSStatus PulseAudioSystem::AudioDeviceStart(AudioObjectID deviceID,
                                            AudioDeviceIOProcID ioProcID) {
  State& s = *state_;
  PulseMainloopLock lock(s.loop.get());
  if (s.inputs.owns(deviceID)) {
    if (!s.connect()) return kAudioHardwareNotRunningError;
    return s.inputs.start(s.inputLink(this), deviceID, ioProcID);
  }
  State::Registration* entry = s.registration(deviceID, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  if (entry->stream || entry->pending) return kAudioHardwareNoError;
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
  PulseMainloopLock lock(s.loop.get());
  if (s.inputs.owns(deviceID)) return s.inputs.stop(deviceID, ioProcID);
  State::Registration* entry = s.registration(deviceID, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  pulseStopRecording(*entry);
  entry->running = false;
  return kAudioHardwareNoError;
}

}  // namespace corvela
