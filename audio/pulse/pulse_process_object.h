// A process object of the Linux backend and the properties it answers, kept
// apart from the connection's plumbing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio/pulse/pulse_processes.h"

namespace corvela {

struct PulseProcessObject {
  AudioObjectID id = 0;
  PulseProcess process;
  std::vector<AudioObjectID> outputDevices;  // the sinks it plays to ('pdv#', output scope)
  std::vector<AudioObjectID> inputDevices;   // the sources it records from ('pdv#', input scope)
};

// The process objects of the latest snapshot. An object id lasts as long as
// its process stays connected; a sandbox's application id is read once for
// as long as its process stays.
struct PulseProcessTable {
  std::vector<PulseProcessObject> objects;
  std::map<std::string, AudioObjectID> ids;  // process key to object id
  std::map<std::int32_t, std::optional<std::string>> sandboxIDs;
  const PulseProcessObject* find(AudioObjectID id) const;
};

// Rebuilds the table from a snapshot; new processes take ids from nextID,
// and the devices they play to and record from are named by sinkID and
// sourceID.
using PulseDeviceIDOf = std::function<AudioObjectID(const std::string& name)>;
void pulseUpdateProcessTable(PulseProcessTable& table, const PulseSnapshot& snapshot,
                             AudioObjectID& nextID, const PulseDeviceIDOf& sinkID,
                             const PulseDeviceIDOf& sourceID);

OSStatus pulseProcessPropertySize(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize);
OSStatus pulseProcessPropertyData(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* ioDataSize, void* outData);

}  // namespace corvela
