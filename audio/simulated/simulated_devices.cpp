// The simulated system's devices: the default output and the other outputs,
// their names, rates and inputs, removal and a server restart that makes
// every object anew (see simulated_audio.h).
#include <utility>

#include "audio/simulated/simulated_audio.h"

namespace corvela {

// The device becomes the default and any transition under way is dropped. Without a UID the device
// is still listed, but deviceNamed cannot find it. kAudioObjectUnknown leaves no default and adds
// no device. The UID is cleared from removedUIDs_ before it is moved into devices_, as it can no
// longer be read afterwards.
void SimulatedAudioSystem::setDefaultOutputDevice(AudioObjectID deviceID,
                                                  std::optional<std::string> uid) {
  std::lock_guard lock(mutex_);
  defaultOutputDevice_ = deviceID;
  transition_.reset();
  if (uid) removedUIDs_.erase(*uid);
  if (deviceID != kAudioObjectUnknown) devices_[deviceID] = std::move(uid);
  changed_.notify_all();
}

void SimulatedAudioSystem::setProcessOutputDevices(AudioObjectID process,
                                                   std::vector<AudioObjectID> devices) {
  std::lock_guard lock(mutex_);
  processDevices_[process] = std::move(devices);
}

void SimulatedAudioSystem::addOutputDevice(AudioObjectID deviceID, std::string uid) {
  std::lock_guard lock(mutex_);
  removedUIDs_.erase(uid);
  devices_[deviceID] = std::move(uid);
}

// Names are kept by UID, as are rates, transport types and inputs, so they still apply after
// restartServer has given the device a new ID.
void SimulatedAudioSystem::setDeviceName(const std::string& uid, std::string name) {
  std::lock_guard lock(mutex_);
  deviceNames_[uid] = std::move(name);
}

void SimulatedAudioSystem::setDevicesAlive(bool alive) { devicesAlive_ = alive; }

// The UID is copied to removedUIDs_ before the entry that holds it is erased. The ID joins
// deadObjects_ even when no such device was listed.
void SimulatedAudioSystem::removeDevice(AudioObjectID deviceID) {
  std::lock_guard lock(mutex_);
  auto device = devices_.find(deviceID);
  if (device != devices_.end() && device->second) removedUIDs_.insert(*device->second);
  if (device != devices_.end()) devices_.erase(device);
  deadObjects_.push_back(deviceID);
  changed_.notify_all();
}

void SimulatedAudioSystem::restartServer() {
  // Both stops come before the lock, since the input delivery threads need mutex_ to leave their
  // loops and stopInputThreads joins them. Holding it here would block the join.
  stopDelivery();
  stopInputThreads();
  std::lock_guard lock(mutex_);
  ++restarts_;
  for (const auto& tap : liveTaps_) deadObjects_.push_back(tap.first);
  for (const auto& aggregate : liveAggregates_) deadObjects_.push_back(aggregate.first);
  liveTaps_.clear();
  liveAggregates_.clear();
  // The registrations are moved, not deleted, because callers still hold their addresses as IO
  // procedure IDs.
  deadRegistrations_.insert(deadRegistrations_.end(), registrations_.begin(), registrations_.end());
  registrations_.clear();
  // Each device keeps its UID and gets the next free ID. With devices 10 "A" and 11 "B", 11 the
  // default and nextObjectID_ at 50, the result is 50 "A" and 51 "B" with 51 the default, while 10
  // and 11 are dead. Building a second map keeps the loop from visiting the new entries.
  std::map<AudioObjectID, std::optional<std::string>> reborn;
  // Stays kAudioObjectUnknown when the old default is not among the listed devices.
  AudioObjectID newDefault = kAudioObjectUnknown;
  for (auto& [id, uid] : devices_) {
    deadObjects_.push_back(id);
    const AudioObjectID newID = nextObjectID_++;
    if (id == defaultOutputDevice_) newDefault = newID;
    reborn[newID] = std::move(uid);
  }
  devices_ = std::move(reborn);
  defaultOutputDevice_ = newDefault;
  changed_.notify_all();
}

// Matches on the UID and skips devices that have none. Should two devices share a UID, the lower
// ID is returned, because the map is walked in ID order.
AudioObjectID SimulatedAudioSystem::deviceNamed(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, name] : devices_) {
    if (name && *name == uid) return id;
  }
  return kAudioObjectUnknown;
}

void SimulatedAudioSystem::setDeviceRate(const std::string& uid, double rate) {
  std::lock_guard lock(mutex_);
  deviceRates_[uid] = rate;
}

void SimulatedAudioSystem::setDeliveryFollowsDevice(bool follows) {
  std::lock_guard lock(mutex_);
  deliveryFollowsDevice_ = follows;
}

// The caller holds mutex_. The tap's rate applies unless delivery follows the device and the
// aggregate is live. Then the rate set for its main sub-device counts, so one set to 44100 gives
// 44100, and one with no rate set gives 48000.
double SimulatedAudioSystem::deliveryRateLocked(AudioObjectID aggregateID) const {
  if (!deliveryFollowsDevice_) return tapFormat_.mSampleRate;
  const auto aggregate = liveAggregates_.find(aggregateID);
  if (aggregate == liveAggregates_.end()) return tapFormat_.mSampleRate;
  const auto rate = deviceRates_.find(aggregate->second.mainSubDevice);
  return rate != deviceRates_.end() ? rate->second : 48000.0;
}

void SimulatedAudioSystem::setDeviceInputs(const std::string& deviceUID,
                                           std::vector<std::uint32_t> channelsPerBuffer,
                                           InputOrder order) {
  deviceInputs_[deviceUID] = DeviceInputs{std::move(channelsPerBuffer), order};
}

void SimulatedAudioSystem::requireRunLoopDetached(bool required) { runLoopRequired_ = required; }

// Gives nullptr for a device with no inputs set. Otherwise the pointer leads to the stored entry
// itself, so a later setDeviceInputs for the same UID changes what it shows.
const SimulatedAudioSystem::DeviceInputs* SimulatedAudioSystem::inputsOfDevice(
    const std::string& uid) const {
  const auto found = deviceInputs_.find(uid);
  return found == deviceInputs_.end() ? nullptr : &found->second;
}

}  // namespace corvela
