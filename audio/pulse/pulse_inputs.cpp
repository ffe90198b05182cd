// The input devices of the Linux backend (pulse_inputs.h).
#include "audio/pulse/pulse_inputs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/property_copy.h"
#include "audio/pulse/pulse_audio.h"

namespace corvela {

std::uint32_t pulseTransportOf(const PulseSourceFacts& source) {
  if (source.isMonitor || source.deviceClass == "monitor") return kPulseTransportVirtual;
  if (source.bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  if (source.bus == "usb") return kPulseTransportUSB;
  if (source.bus == "pci") return kPulseTransportPCI;
  if (source.bus == "firewire") return kPulseTransportFireWire;
  if (source.bus.empty() && (source.deviceClass == "abstract" || source.deviceClass == "filter" ||
                             source.deviceClass.empty())) {
    return kPulseTransportVirtual;
  }
  return kPulseTransportUnknown;
}

std::uint32_t pulseGraphQuantum(const std::vector<std::string>& nodeLatencies,
                                std::uint32_t graphRate) {
  constexpr std::uint32_t kDefaultQuantum = 1024, kMaxQuantum = 2048;
  std::optional<std::uint32_t> shortest;
  for (const std::string& latency : nodeLatencies) {
    unsigned long frames = 0, rate = 0;
    char rest = 0;
    if (std::sscanf(latency.c_str(), "%lu/%lu%c", &frames, &rate, &rest) != 2 || frames == 0 ||
        rate == 0) {
      continue;
    }
    const auto atGraphRate = std::uint32_t(
        std::min<unsigned long long>(kMaxQuantum, (unsigned long long)frames * graphRate / rate));
    shortest = std::min(shortest.value_or(kMaxQuantum), std::max<std::uint32_t>(atGraphRate, 1));
  }
  return shortest.value_or(kDefaultQuantum);
}

// Measured with a player linked both to a sink and to a virtual source (what
// a microphone hears of the room): PipeWire hands a record stream on a
// source what the source received in the same graph cycle, but a record
// stream on the sink's monitor what the sink played one cycle before it, so
// the monitor's audio comes one quantum later than the source's and the
// streams' timing says nothing of it (both report the same latency). The
// microphone's host times move later by that quantum: 2048 frames (42.7 ms)
// when nothing asks the graph for less, 256 (5.3 ms) beside a player of
// 10 ms. A monitor recorded as the default source is in step with the
// system audio's monitor already. PulseAudio's streams place the two
// within a fraction of a millisecond as they are.
std::int64_t pulseInputHostTimeCorrection(const PulseServerFacts& server, bool sourceIsMonitor,
                                          std::uint32_t quantumFrames) {
  if (!server.pipeWire || sourceIsMonitor) return 0;
  const double rate = server.rate != 0 ? double(server.rate) : 48000.0;
  return std::int64_t(double(quantumFrames) / rate * 1e9);
}

// The node.latency of every stream the server lists, gathered by the
// answers to its two requests (which it holds: released, they are
// cancelled). A query asked by a change tells the devices at its end.
struct LatencyAsk {
  PulseLatencyQuery* query;
};

struct PulseLatencyQuery {
  std::vector<std::string> latencies;
  int listsLeft = 2;
  bool finished = false;
  PulseInputDevices* devices = nullptr;
  std::uint32_t graphRate = 48000;
  LatencyAsk asks[2] = {{this}, {this}};
  std::vector<PulseOperationPtr> operations;
};

namespace {

void addLatency(PulseLatencyQuery* query, const pa_proplist* properties) {
  const char* latency = pa_proplist_gets(properties, "node.latency");
  if (latency != nullptr) query->latencies.emplace_back(latency);
}

void endOfList(PulseLatencyQuery* query) {
  if (--query->listsLeft != 0) return;
  query->finished = true;
  if (query->devices != nullptr) {
    query->devices->quantumIs(pulseGraphQuantum(query->latencies, query->graphRate));
  }
}

void requestLatencies(pa_context* context, PulseLatencyQuery& query) {
  query.operations.emplace_back(pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* query = static_cast<LatencyAsk*>(userdata)->query;
        if (eol != 0) return endOfList(query);
        if (info != nullptr) addLatency(query, info->proplist);
      },
      &query.asks[0]));
  query.operations.emplace_back(pa_context_get_source_output_info_list(
      context,
      [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        auto* query = static_cast<LatencyAsk*>(userdata)->query;
        if (eol != 0) return endOfList(query);
        if (info != nullptr) addLatency(query, info->proplist);
      },
      &query.asks[1]));
}

}  // namespace

PulseInputDevices::PulseInputDevices() = default;
PulseInputDevices::~PulseInputDevices() = default;

void PulseInputDevices::stopAll() {
  latencyQueries_.clear();
  recordings_.clear();
  onMonitor_.clear();
  streamContext_.reset();
}

void PulseInputDevices::serverChanged(pa_context* context) {
  markStale();
  // Those that have ended go (never the one whose answer runs now: this
  // runs on a change event, not on an answer).
  std::erase_if(latencyQueries_, [](const auto& query) { return query->finished; });
  const bool running = std::any_of(recordings_.begin(), recordings_.end(),
                                   [](const auto& entry) { return entry->running; });
  if (!running || !server_.pipeWire || !pulseContextReady(context)) return;
  // Not waited for: the answers come on this thread later.
  auto query = std::make_unique<PulseLatencyQuery>();
  query->devices = this;
  query->graphRate = server_.rate != 0 ? server_.rate : 48000;
  requestLatencies(context, *query);
  latencyQueries_.push_back(std::move(query));
}

void PulseInputDevices::quantumIs(std::uint32_t frames) {
  quantumFrames_ = frames;
  for (const auto& entry : recordings_) {
    auto monitor = onMonitor_.find(entry.get());
    entry->hostTimeCorrection = pulseInputHostTimeCorrection(
        server_, monitor != onMonitor_.end() && monitor->second, quantumFrames_);
  }
}

PulseOperationPtr pulseRequestSource(pa_context* context, const std::string& name,
                                     std::optional<PulseSourceFacts>* into) {
  return PulseOperationPtr(pa_context_get_source_info_by_name(
      context, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol != 0 || info == nullptr) return;
        PulseSourceFacts facts;
        facts.name = pulseText(info->name);
        facts.description = pulseText(info->description);
        facts.rate = info->sample_spec.rate;
        facts.channelMap = info->channel_map;
        const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
        const char* deviceClass = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_CLASS);
        facts.bus = pulseText(bus);
        facts.deviceClass = pulseText(deviceClass);
        facts.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        *static_cast<std::optional<PulseSourceFacts>*>(userdata) = std::move(facts);
      },
      into));
}

AudioObjectID PulseInputDevices::idFor(const std::string& sourceName, AudioObjectID& nextID) {
  auto [entry, isNew] = ids_.try_emplace(sourceName, 0);
  if (isNew) {
    entry->second = nextID++;
    names_[entry->second] = sourceName;
  }
  return entry->second;
}

std::optional<PulseSourceFacts> PulseInputDevices::facts(const PulseInputLink& link,
                                                         AudioObjectID id, OSStatus* failure) {
  if (auto known = facts_.find(id); known != facts_.end()) return known->second;
  *failure = kAudioHardwareNotRunningError;
  if (link.context == nullptr) return std::nullopt;
  std::optional<PulseSourceFacts> found;
  std::vector<PulseOperationPtr> operations;
  operations.push_back(pulseRequestSource(link.context, names_.at(id), &found));
  if (!link.awaitAll(operations)) {
    if (pulseContextReady(link.context)) *failure = kAudioHardwareUnspecifiedError;
    return std::nullopt;
  }
  // A source that has gone is an object that has gone.
  if (!found) {
    *failure = kAudioHardwareBadObjectError;
    return std::nullopt;
  }
  facts_[id] = *found;
  return found;
}

OSStatus PulseInputDevices::propertySize(AudioObjectID, const AudioObjectPropertyAddress& address,
                                         std::uint32_t* outDataSize) const {
  switch (address.mSelector) {
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyBufferFrameSize: *outDataSize = sizeof(std::uint32_t); break;
    case kAudioDevicePropertyNominalSampleRate: *outDataSize = sizeof(double); break;
    case kAudioDevicePropertyStreamConfiguration:
      // Its one buffer is input; it has no output.
      *outDataSize =
          streamConfigurationSize(address.mScope == kAudioObjectPropertyScopeInput ? 1 : 0);
      break;
    default: return devicePropertySize(address.mSelector, outDataSize);
  }
  return kAudioHardwareNoError;
}

OSStatus PulseInputDevices::propertyData(const PulseInputLink& link, AudioObjectID id,
                                         const AudioObjectPropertyAddress& address,
                                         std::uint32_t* ioDataSize, void* outData) {
  const AudioObjectPropertySelector selector = address.mSelector;
  if (selector == kAudioDevicePropertyDeviceUID) {
    return copyPropertyString(names_.at(id), ioDataSize, outData);
  }
  OSStatus failure = kAudioHardwareNoError;
  const std::optional<PulseSourceFacts> source = facts(link, id, &failure);
  if (selector == kAudioDevicePropertyDeviceIsAlive) {
    // Alive while the source exists and no stream of ours on it has failed
    // (the server ends them when the source goes).
    const bool failed = std::any_of(recordings_.begin(), recordings_.end(), [&](const auto& entry) {
      return entry->deviceID == id && entry->running && entry->failed;
    });
    return copyPropertyValue(std::uint32_t(source && !failed ? 1 : 0), ioDataSize, outData);
  }
  if (selector == kAudioDevicePropertyBufferFrameSize) {
    auto frames = bufferFrames_.find(id);
    if (frames != bufferFrames_.end()) return copyPropertyValue(frames->second, ioDataSize, outData);
  }
  if (!source) return failure;
  switch (selector) {
    case kAudioObjectPropertyName:
      return copyPropertyString(source->description, ioDataSize, outData);
    case kAudioDevicePropertyTransportType:
      return copyPropertyValue(pulseTransportOf(*source), ioDataSize, outData);
    case kAudioDevicePropertyNominalSampleRate:
      return copyPropertyValue(double(source->rate), ioDataSize, outData);
    case kAudioDevicePropertyBufferFrameSize:
      return copyPropertyValue(pulseFragmentFrames(source->rate, link.serverFacts()), ioDataSize,
                               outData);
    case kAudioDevicePropertyStreamConfiguration: {
      std::vector<std::uint32_t> channels;
      if (address.mScope == kAudioObjectPropertyScopeInput) {
        channels.push_back(source->channelMap.channels);
      }
      return copyStreamConfiguration(channels, ioDataSize, outData);
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus PulseInputDevices::setProperty(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                        std::uint32_t dataSize, const void* data) {
  if (address.mSelector != kAudioDevicePropertyBufferFrameSize) {
    return kAudioHardwareUnknownPropertyError;
  }
  std::uint32_t frames = 0;
  if (data == nullptr || dataSize != sizeof frames) return kAudioHardwareBadPropertySizeError;
  std::memcpy(&frames, data, sizeof frames);
  if (frames == 0) return kAudioHardwareIllegalOperationError;
  bufferFrames_[id] = frames;
  return kAudioHardwareNoError;
}

OSStatus PulseInputDevices::createIOProc(const PulseInputLink& link, AudioObjectID id,
                                         AudioDeviceIOProc proc, void* clientData,
                                         AudioDeviceIOProcID* outIOProcID) {
  auto entry = std::make_unique<PulseRecording>();
  entry->deviceID = id;
  entry->proc = proc;
  entry->clientData = clientData;
  entry->loop = link.loop;
  entry->stopsWaiting = link.stopsWaiting;
  entry->hostClock = link.hostClock;
  entry->mediaName = "Microphone capture";
  // The microphone is placed beside the system audio by these times.
  entry->hostTimeValid = true;
  *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(entry.get());
  recordings_.push_back(std::move(entry));
  return kAudioHardwareNoError;
}

PulseRecording* PulseInputDevices::recording(AudioObjectID id, AudioDeviceIOProcID ioProcID) {
  for (const auto& entry : recordings_) {
    if (reinterpret_cast<AudioDeviceIOProcID>(entry.get()) == ioProcID && entry->deviceID == id) {
      return entry.get();
    }
  }
  return nullptr;
}

OSStatus PulseInputDevices::destroyIOProc(AudioObjectID id, AudioDeviceIOProcID ioProcID) {
  PulseRecording* entry = recording(id, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  onMonitor_.erase(entry);
  std::erase_if(recordings_, [&](const auto& held) { return held.get() == entry; });
  return kAudioHardwareNoError;
}

pa_context* PulseInputDevices::streamContext(const PulseInputLink& link) {
  if (pulseContextReady(streamContext_.get())) return streamContext_.get();
  // Streams of a connection that broke have failed; they keep what they
  // need of it until they are released.
  streamContext_.reset();
  PulseProplistPtr identity(pa_proplist_new());
  pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_ID, kPulseOwnApplicationID);
  pa_proplist_sets(identity.get(), PA_PROP_APPLICATION_NAME, kPulseOwnApplicationName);
  streamContext_.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(link.loop),
                                                    kPulseOwnApplicationName, identity.get()));
  if (!streamContext_) return nullptr;
  pa_context_set_state_callback(
      streamContext_.get(),
      [](pa_context*, void* userdata) { pulseWake(static_cast<pa_threaded_mainloop*>(userdata)); },
      link.loop);
  const char* server = link.server.empty() ? nullptr : link.server.c_str();
  if (pa_context_connect(streamContext_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    streamContext_.reset();
    return nullptr;
  }
  pa_context* context = streamContext_.get();
  pulseWaitUntil(
      link.loop,
      [&] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      link.connectTimeoutSeconds);
  if (!pulseContextReady(context)) {
    streamContext_.reset();
    return nullptr;
  }
  return context;
}

OSStatus PulseInputDevices::start(const PulseInputLink& link, AudioObjectID id,
                                  AudioDeviceIOProcID ioProcID) {
  PulseRecording* entry = recording(id, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  if (entry->stream && !entry->failed) return kAudioHardwareNoError;
  OSStatus failure = kAudioHardwareNoError;
  const std::optional<PulseSourceFacts> source = facts(link, id, &failure);
  if (!source) return failure == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : failure;
  AudioStreamBasicDescription format{};
  format.mSampleRate = double(source->rate);
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBitsPerChannel = 32;
  format.mChannelsPerFrame = source->channelMap.channels;
  const PulseServerFacts server = link.serverFacts();
  server_ = server;
  onMonitor_[entry] = source->isMonitor;
  if (server.pipeWire) {
    // The graph's quantum now; changes follow (serverChanged).
    PulseLatencyQuery query;
    requestLatencies(link.context, query);
    if (link.awaitAll(query.operations) && query.finished) {
      quantumIs(pulseGraphQuantum(query.latencies, server.rate != 0 ? server.rate : 48000));
    }
  }
  entry->hostTimeCorrection =
      pulseInputHostTimeCorrection(server, source->isMonitor, quantumFrames_);
  // A stream that failed starts a timeline of its own on the next start.
  entry->stream.reset();
  entry->pending.reset();
  pa_context* context = streamContext(link);
  if (context == nullptr) return kAudioHardwareNotRunningError;
  auto frames = bufferFrames_.find(id);
  const OSStatus status = pulseStartRecording(
      *entry, context, source->name, format, server,
      frames != bufferFrames_.end() ? frames->second : 0, link.requestTimeoutSeconds,
      &source->channelMap);
  entry->running = status == kAudioHardwareNoError;
  return status;
}

OSStatus PulseInputDevices::stop(AudioObjectID id, AudioDeviceIOProcID ioProcID) {
  PulseRecording* entry = recording(id, ioProcID);
  if (entry == nullptr) return kAudioHardwareIllegalOperationError;
  pulseStopRecording(*entry);
  entry->running = false;
  return kAudioHardwareNoError;
}

}  // namespace corvela
