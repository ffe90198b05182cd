// The simulated audio system's behaviours measured on Macs (see the block of
// that name in simulated_audio.h): the switches, and what the rest of the
// system asks of them. The delivery thread acts on them in
// simulated_audio.cpp.
#include <utility>

#include "audio/simulated/simulated_audio.h"

namespace corvela {

// While this is on, deliversNow holds back an aggregate that has not begun until output is
// running. The notification lets waiting threads judge again under the new setting.
void SimulatedAudioSystem::setCallbacksBeginWithOutput(bool begin) {
  std::lock_guard lock(mutex_);
  callbacksBeginWithOutput_ = begin;
  changed_.notify_all();
}

void SimulatedAudioSystem::setCallbacksThroughSilence(std::uint32_t framesPerBlock) {
  std::lock_guard lock(mutex_);
  silenceBlockFrames_ = framesPerBlock;
  changed_.notify_all();
}

void SimulatedAudioSystem::setNewAggregatesDeliverNothing(bool nothing) {
  std::lock_guard lock(mutex_);
  newAggregatesDeliverNothing_ = nothing;
}

void SimulatedAudioSystem::beginOutputTransition(AudioObjectID deviceID, const std::string& uid,
                                                 double absentSeconds, double notAliveSeconds) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = hostNowLocked();
  defaultOutputDevice_ = deviceID;
  devices_[deviceID] = uid;
  removedUIDs_.erase(uid);
  Transition transition;
  transition.device = deviceID;
  transition.absentUntil = now + std::uint64_t(absentSeconds * 1e9);
  transition.notAliveUntil = transition.absentUntil + std::uint64_t(notAliveSeconds * 1e9);
  transition_ = transition;
  changed_.notify_all();
}

void SimulatedAudioSystem::setDeviceTransportType(const std::string& uid, std::uint32_t transport) {
  std::lock_guard lock(mutex_);
  transportTypes_[uid] = transport;
}

void SimulatedAudioSystem::delayCall(SimulatedCall call, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // A zero delay removes the entry, so callDelays_ holds only calls that really have a delay.
  if (delay.count() == 0) {
    callDelays_.erase(call);
  } else {
    callDelays_[call] = delay;
  }
}

// The caller holds mutex_. A set hostTime_ takes the place of the real clock.
std::uint64_t SimulatedAudioSystem::hostNowLocked() {
  return hostTime_ ? *hostTime_ : AudioSystem::AudioGetCurrentHostTime();
}

// A silent aggregate, or one whose main device is not present, delivers nothing even if it has
// begun. Otherwise begun is enough by itself, so output that stops later does not end callbacks
// through this check.
bool SimulatedAudioSystem::deliversNow(AudioObjectID deviceID, bool begun) const {
  if (silentAggregates_.count(deviceID) != 0 || !mainDevicePresent(deviceID)) return false;
  return begun || !callbacksBeginWithOutput_ || outputRunning_;
}

// Transport types are kept by UID, so the ID is first turned into one. An unlisted device, one
// without a UID and one with no type set all give nullopt.
std::optional<std::uint32_t> SimulatedAudioSystem::transportOf(AudioObjectID device) const {
  const auto found = devices_.find(device);
  if (found == devices_.end() || !found->second) return std::nullopt;
  const auto transport = transportTypes_.find(*found->second);
  if (transport == transportTypes_.end()) return std::nullopt;
  return transport->second;
}

}  // namespace corvela
