// A process object of the Linux backend and the properties it answers, kept
// apart from the connection's plumbing.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/audio_system.h"
#include "audio/pulse/pulse_processes.h"

namespace corvela {

struct PulseProcessObject {
  AudioObjectID id = 0;
  PulseProcess process;
  std::vector<AudioObjectID> outputDevices;  // the sinks it plays to ('pdv#', output scope)
};

OSStatus pulseProcessPropertySize(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize);
OSStatus pulseProcessPropertyData(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* ioDataSize, void* outData);

}  // namespace corvela
