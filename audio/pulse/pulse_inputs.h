// The input devices of the Linux backend: the server's sources, each an
// object id for as long as the backend lives (the default input, 'dIn ',
// names the server's default source, a sink's monitor included when that is
// the default). A source answers 'uid ' (its name), 'lnam' (its
// description), 'tran', 'livn', 'nsrt' (its rate) and 'slay' in the input
// scope (one interleaved buffer of its channels). An IO procedure on it is
// fed by a record stream of its own on the source, 32-bit float in the
// source's channels at its rate, whose blocks carry sample and host times
// like the monitor stream's (pulse_recording.h), flagged valid, and
// corrected by what the server delays without saying (see
// pulseInputHostTimeShift).
//
// Threads: every call is made with the mainloop lock held.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio/pulse/pulse_mainloop.h"
#include "audio/pulse/pulse_recording.h"

namespace corvela {

struct PulseSourceFacts {
  std::string name;
  std::string description;
  std::uint32_t rate = 0;
  pa_channel_map channelMap{};
  std::string bus;          // device.bus: "bluetooth", "usb", "pci", ...
  std::string deviceClass;  // device.class: "sound", "monitor", "abstract", "filter"
  bool isMonitor = false;   // the monitor of a sink
};

// Core Audio's transport types beyond the Bluetooth ones the interface names.
constexpr std::uint32_t kPulseTransportUnknown = 0;
constexpr std::uint32_t kPulseTransportUSB = fourCharCode("usb ");
constexpr std::uint32_t kPulseTransportPCI = fourCharCode("pci ");
constexpr std::uint32_t kPulseTransportFireWire = fourCharCode("fwir");
constexpr std::uint32_t kPulseTransportVirtual = fourCharCode("virt");

// 'tran' of a source, always answered as Core Audio always answers it:
// Bluetooth when the server says the source's bus is "bluetooth"; a sink's
// monitor is virtual whatever its sink's bus (recording a Bluetooth
// headset's monitor never touches its microphone or its profile); USB, PCI
// and FireWire by their bus; other sources without hardware (null sources,
// filters) virtual; the rest unknown (0).
std::uint32_t pulseTransportOf(const PulseSourceFacts& source);

// PipeWire's graph runs in cycles of one quantum: the shortest latency
// any of its streams asks for (node.latency, "frames/rate", as the server
// lists its streams' properties), at the graph's rate, at most the
// default max-quantum (2048 frames); with no stream asking, its default
// quantum (1024). Texts that are no latency are left out.
std::uint32_t pulseGraphQuantum(const std::vector<std::string>& nodeLatencies,
                                std::uint32_t graphRate);

// What is added to the host times of a record stream on a source so that
// it falls where the monitor stream of the sink that plays the same sound
// falls (nanoseconds): on PipeWire one graph quantum for a source that is
// not a monitor (see pulse_inputs.cpp), nothing on PulseAudio.
std::int64_t pulseInputHostTimeCorrection(const PulseServerFacts& server, bool sourceIsMonitor,
                                          std::uint32_t quantumFrames);

// Asks for the source of that exact name; `into` stays empty when there is none.
PulseOperationPtr pulseRequestSource(pa_context* context, const std::string& name,
                                     std::optional<PulseSourceFacts>* into);

// What the backend lends the input devices for one call.
struct PulseInputLink {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;  // ready, or null without a connection
  std::function<bool(const std::vector<PulseOperationPtr>&)> awaitAll;
  std::function<PulseServerFacts()> serverFacts;
  const std::atomic<int>* stopsWaiting = nullptr;
  AudioSystem* hostClock = nullptr;
  double requestTimeoutSeconds = 2.0;
  std::string server;  // the address the backend connects to; "" for libpulse's choice
  double connectTimeoutSeconds = 1.0;
};

struct PulseLatencyQuery;

class PulseInputDevices {
 public:
  PulseInputDevices();
  ~PulseInputDevices();
  PulseInputDevices(const PulseInputDevices&) = delete;
  PulseInputDevices& operator=(const PulseInputDevices&) = delete;

  // The object id of the source of that name; a new one the first time.
  AudioObjectID idFor(const std::string& sourceName, AudioObjectID& nextID);
  bool owns(AudioObjectID id) const { return names_.count(id) != 0; }
  // The server announced a change: what is known of sources is asked again,
  // and on PipeWire, while a stream runs, its streams' latencies (the graph
  // quantum may have changed). Runs on the mainloop thread: waits for nothing.
  void serverChanged(pa_context* context);
  void markStale() { facts_.clear(); }
  // The running streams' host-time corrections for a new graph quantum.
  void quantumIs(std::uint32_t frames);

  OSStatus propertySize(AudioObjectID id, const AudioObjectPropertyAddress& address,
                        std::uint32_t* outDataSize) const;
  OSStatus propertyData(const PulseInputLink& link, AudioObjectID id,
                        const AudioObjectPropertyAddress& address, std::uint32_t* ioDataSize,
                        void* outData);
  // 'fsiz': the fragment the next streams ask for, in frames at the source's rate.
  OSStatus setProperty(AudioObjectID id, const AudioObjectPropertyAddress& address,
                       std::uint32_t dataSize, const void* data);

  OSStatus createIOProc(const PulseInputLink& link, AudioObjectID id, AudioDeviceIOProc proc,
                        void* clientData, AudioDeviceIOProcID* outIOProcID);
  OSStatus destroyIOProc(AudioObjectID id, AudioDeviceIOProcID ioProcID);
  OSStatus start(const PulseInputLink& link, AudioObjectID id, AudioDeviceIOProcID ioProcID);
  OSStatus stop(AudioObjectID id, AudioDeviceIOProcID ioProcID);
  // Closes every stream (before the connection goes).
  void stopAll();

 private:
  std::optional<PulseSourceFacts> facts(const PulseInputLink& link, AudioObjectID id,
                                        OSStatus* failure);
  PulseRecording* recording(AudioObjectID id, AudioDeviceIOProcID ioProcID);
  pa_context* streamContext(const PulseInputLink& link);

  std::map<std::string, AudioObjectID> ids_;
  std::map<AudioObjectID, std::string> names_;
  std::map<AudioObjectID, PulseSourceFacts> facts_;  // answers since the last change
  std::map<AudioObjectID, std::uint32_t> bufferFrames_;
  std::vector<std::unique_ptr<PulseRecording>> recordings_;
  PulseServerFacts server_;               // of the latest start
  std::uint32_t quantumFrames_ = 2048;    // PipeWire's graph, as last worked out
  std::map<const PulseRecording*, bool> onMonitor_;  // whether each records a monitor
  // The connection the record streams run on, apart from the backend's own:
  // PipeWire's PulseAudio server (0.3) stops delivering to one of two record
  // streams of one connection on the same monitor, and the default source
  // may be the monitor that the system audio is recorded from.
  PulseContextPtr streamContext_;
  // Latency queries asked by changes, their requests with them.
  std::vector<std::unique_ptr<PulseLatencyQuery>> latencyQueries_;
};

}  // namespace corvela
