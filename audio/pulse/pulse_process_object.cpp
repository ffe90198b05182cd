/*
 * Keeps a table of process objects in step with successive sound server snapshots and answers
 * property queries on them. An update groups the snapshot into processes, gives each one its
 * earlier object id or a new one, and turns sink and source names into device ids through the
 * caller's functions. The id and sandbox maps carry over from one update to the next, while the
 * objects are built afresh. Queries then read a single object: device lists are handled here by
 * scope, and the other properties go through the shared copy helpers.
 */
#include "audio/pulse/pulse_process_object.h"

#include "audio/property_copy.h"

namespace corvela {

namespace {

// 'pdv#' in the output scope names the sinks, in the input scope the sources.
const std::vector<AudioObjectID>* devicesOf(const PulseProcessObject& object,
                                            const AudioObjectPropertyAddress& address) {
  // Null means that this is no device list query. A process without devices still gives a pointer,
  // to an empty list, and so an answer of size zero.
  if (address.mSelector != kAudioProcessPropertyDevices) return nullptr;
  if (address.mScope == kAudioObjectPropertyScopeOutput) return &object.outputDevices;
  if (address.mScope == kAudioObjectPropertyScopeInput) return &object.inputDevices;
  return nullptr;
}

}  // namespace

// The pointer leads into the table's vector, so it holds until the next update, which clears that
// vector.
const PulseProcessObject* PulseProcessTable::find(AudioObjectID id) const {
  for (const PulseProcessObject& entry : objects) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

void pulseUpdateProcessTable(PulseProcessTable& table, const PulseSnapshot& snapshot,
                             AudioObjectID& nextID, const PulseDeviceIDOf& sinkID,
                             const PulseDeviceIDOf& sourceID) {
  // Filled with what this round asks for and swapped in at the end, so that pids no longer asked
  // about drop out.
  std::map<std::int32_t, std::optional<std::string>> sandboxKept;
  auto sandboxAppIDOf = [&](std::int32_t pid) {
    auto known = table.sandboxIDs.find(pid);
    // A stored nullopt counts as known too: a process found to have no Flatpak id is not looked up
    // again while it stays.
    std::optional<std::string> id =
        known != table.sandboxIDs.end() ? known->second : flatpakAppIDOfProcess(pid);
    sandboxKept[pid] = id;
    return id;
  };
  std::vector<PulseProcess> found = pulseProcessesOf(snapshot, sandboxAppIDOf);
  std::map<std::string, AudioObjectID> idsKept;
  table.objects.clear();
  for (PulseProcess& process : found) {
    const std::string key = process.key.text();
    auto known = table.ids.find(key);
    // With nextID at 50, a known key mapped to 41 keeps 41 and a new key takes 50, leaving nextID
    // at 51.
    const AudioObjectID id = known != table.ids.end() ? known->second : nextID++;
    idsKept[key] = id;
    PulseProcessObject object{id, {}, {}, {}};
    for (const std::string& sink : process.outputSinks) object.outputDevices.push_back(sinkID(sink));
    for (const std::string& source : process.inputSources) {
      object.inputDevices.push_back(sourceID(source));
    }
    // Moved last, because the loops above still read the sink and source names from it.
    object.process = std::move(process);
    table.objects.push_back(std::move(object));
  }
  // Keys missing from this snapshot lose their ids here; a process that comes back later gets a
  // new one.
  table.ids.swap(idsKept);
  table.sandboxIDs.swap(sandboxKept);
}

OSStatus pulseProcessPropertySize(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize) {
  if (const std::vector<AudioObjectID>* devices = devicesOf(object, address)) {
    *outDataSize = std::uint32_t(devices->size() * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  return processPropertySize(address.mSelector, outDataSize);
}

OSStatus pulseProcessPropertyData(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* ioDataSize, void* outData) {
  const PulseProcess& process = object.process;
  // Comes before the switch, which has no case for the device list: in any scope but input and
  // output the query ends as an unknown property.
  if (const std::vector<AudioObjectID>* devices = devicesOf(object, address)) {
    return copyPropertyIDs(*devices, ioDataSize, outData);
  }
  switch (address.mSelector) {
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

}  // namespace corvela
