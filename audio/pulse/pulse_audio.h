// The Linux audio system: a backend of AudioSystem on libpulse, which speaks
// to PulseAudio and to PipeWire's PulseAudio server alike.
//
// What it answers:
// - The process list: one process object per process with a client
//   connection to the server (grouped by the client's process id, see
//   pulse_processes.h for which pid that is on each server), its identity
//   a bundle identifier of the catalogue found from what its clients and
//   streams say (pulse_identities.h). Input runs while the
//   process records, uncorked, from a source that is not a sink's monitor;
//   output runs while it plays an uncorked stream. Every size query of the
//   list takes one snapshot of the server, and the per-process reads answer
//   from it.
// - The default output device: the server's default sink; its UID is the
//   sink's name.
// - The default input device: the server's default source (pulse_inputs.h),
//   with an IO procedure of its own on a record stream on that source; a
//   process's input devices are the sources it records from.
// - A process tap: the mix of what a sink plays, 32-bit float stereo at the
//   sink's rate; an aggregate device names the sink ("master") whose monitor
//   it records. Its IO procedure is fed by a recording stream on that monitor,
//   with an input time stamp whose sample time counts the frames of the
//   stream, holes included. Setting 'amst' moves a running device to another
//   sink: a new stream on that sink's monitor, in the tap's format, whose
//   first block's sample time leaps over the time no stream recorded.
//
// Without a server every call that needs one fails with
// kAudioHardwareNotRunningError; the next such call tries to connect again.
#pragma once

#include <memory>
#include <string>

#include "audio/audio_system.h"

namespace corvela {

// The identity our own client and streams carry, so that the process scan
// recognises and skips the tool's own capture.
inline constexpr const char* kPulseOwnApplicationID = "tech.corvela.desktop";
inline constexpr const char* kPulseOwnApplicationName = "Corvela";

struct PulseAudioOptions {
  // The server address; empty means libpulse's own choice (PULSE_SERVER,
  // then the session's server). A server is never started on demand.
  std::string server;
  // Bounds on how long one call may wait for the server, so that a missing
  // or stuck server never stalls a poll for long.
  double connectTimeoutSeconds = 1.0;
  double requestTimeoutSeconds = 2.0;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(PulseAudioOptions options = {});
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                          const AudioObjectPropertyAddress* address,
                                          std::uint32_t qualifierDataSize,
                                          const void* qualifierData,
                                          std::uint32_t* outDataSize) override;
  OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifierDataSize, const void* qualifierData,
                                      std::uint32_t* ioDataSize, void* outData) override;
  OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifierDataSize, const void* qualifierData,
                                      std::uint32_t dataSize, const void* data) override;
  OSStatus AudioHardwareCreateProcessTap(const TapDescription& description,
                                         AudioObjectID* outTapID) override;
  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) override;
  OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID* outDeviceID) override;
  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) override;
  OSStatus AudioDeviceCreateIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                     void* clientData, AudioDeviceIOProcID* outIOProcID) override;
  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                      AudioDeviceIOProcID ioProcID) override;
  OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) override;
  OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvela
