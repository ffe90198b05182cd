#include "capture/supervision/capture_health.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "capture/supervision/silence_watch.h"

namespace corvela {

namespace {

enum class Liveness { alive, gone, unknown };

// 'livn' of a device: a read that fails with '!obj'/'!dev' or answers 0 is
// gone; any other failure says nothing.
Liveness livenessOf(AudioSystem& audio, AudioObjectID device) {
  if (device == kAudioObjectUnknown) return Liveness::gone;
  const AudioObjectPropertyAddress alivePA = propAddr(kAudioDevicePropertyDeviceIsAlive);
  std::uint32_t alive = 1;
  std::uint32_t aliveSize = sizeof alive;
  const OSStatus status =
      audio.AudioObjectGetPropertyData(device, &alivePA, 0, nullptr, &aliveSize, &alive);
  if (status != 0) return isGoneStatus(status) ? Liveness::gone : Liveness::unknown;
  return alive != 0 ? Liveness::alive : Liveness::gone;
}

// Whether the aggregate's active sub-devices leave the device out; a list
// that cannot be read says nothing, except that a gone aggregate is gone.
Liveness activeSubDevice(AudioSystem& audio, AudioObjectID aggregate, AudioObjectID device) {
  const AudioObjectPropertyAddress activePA =
      propAddr(kAudioAggregateDevicePropertyActiveSubDeviceList);
  std::uint32_t size = 0;
  OSStatus status = audio.AudioObjectGetPropertyDataSize(aggregate, &activePA, 0, nullptr, &size);
  if (status != 0) return isGoneStatus(status) ? Liveness::gone : Liveness::unknown;
  std::vector<AudioObjectID> ids(std::min<std::uint32_t>(size, 256) / sizeof(AudioObjectID) + 1, 0);
  size = std::uint32_t(ids.size() * sizeof(AudioObjectID));
  status = audio.AudioObjectGetPropertyData(aggregate, &activePA, 0, nullptr, &size, ids.data());
  if (status != 0) return isGoneStatus(status) ? Liveness::gone : Liveness::unknown;
  ids.resize(size / sizeof(AudioObjectID));
  return std::find(ids.begin(), ids.end(), device) != ids.end() ? Liveness::alive : Liveness::gone;
}

}  // namespace

bool callbacksStalled(double secondsSinceProgress) { return secondsSinceProgress > kStallSeconds; }

bool firstCallbackOverdue(double awaitedSeconds, int rebuildsSoFar) {
  return awaitedSeconds > firstCallbackLimitSeconds(rebuildsSoFar);
}

bool graceOver(double secondsWithNothingToRecord) {
  return secondsWithNothingToRecord >= kMissingOutputGraceSeconds;
}

bool keepsDeviceInUse(AudioSystem& audio, AudioObjectID device) {
  const AudioObjectPropertyAddress transportPA = propAddr(kAudioDevicePropertyTransportType);
  std::uint32_t transport = 0;
  std::uint32_t size = sizeof transport;
  if (audio.AudioObjectGetPropertyData(device, &transportPA, 0, nullptr, &size, &transport) != 0) {
    return false;
  }
  return transport == kAudioDeviceTransportTypeBluetooth ||
         transport == kAudioDeviceTransportTypeBluetoothLE;
}

void rearmWatch(AudioSystem& audio, CaptureWatch& watch) {
  watch.pendingUID.clear();
  watch.notFollowedUID.clear();
  watch.delivered = false;
  watch.awaitedFirstSeconds = 0.0;
  watch.nothingToRecordSince.reset();
  watch.lastProgressHost = audio.AudioGetCurrentHostTime();
  watch.lastCheckHost = watch.lastProgressHost;
}

CaptureCheck checkCapture(AudioSystem& audio, const CaptureDevices& devices, CaptureWatch& watch,
                          std::uint64_t callbackCount) {
  CaptureCheck check;

  // Progress of the callbacks, on the host clock.
  const std::uint64_t now = audio.AudioGetCurrentHostTime();
  const double frequency = audio.AudioGetHostClockFrequency();
  const auto secondsSince = [&](std::uint64_t then) {
    return now > then ? double(now - then) / frequency : 0.0;
  };
  const double sinceLastCheck = secondsSince(watch.lastCheckHost);
  watch.lastCheckHost = now;
  if (callbackCount != watch.lastCallbackCount) {
    watch.lastCallbackCount = callbackCount;
    watch.lastProgressHost = now;
    watch.delivered = true;
    watch.firstCallbackRebuilds = 0;
  } else if (watch.delivered) {
    check.stalled = callbacksStalled(secondsSince(watch.lastProgressHost));
  } else {
    // A tap's aggregate starts with its processes' first audio: only time
    // in which some other process ran output counts. A process list that
    // cannot be read explains nothing.
    if (otherProcessesPlayOutput(audio, ::getpid()) != false) {
      watch.awaitedFirstSeconds += sinceLastCheck;
    }
    check.noFirstCallback =
        firstCallbackOverdue(watch.awaitedFirstSeconds, watch.firstCallbackRebuilds);
  }

  // The server's restart count: a change means every object is gone.
  bool restarted = false;
  const AudioObjectPropertyAddress restartPA = propAddr(kAudioHardwarePropertyServiceRestarted);
  std::uint32_t restarts = 0;
  std::uint32_t restartsSize = sizeof restarts;
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &restartPA, 0, nullptr,
                                       &restartsSize, &restarts) == 0) {
    restarted = watch.haveRestartCount && restarts != watch.restartCount;
    watch.haveRestartCount = true;
    watch.restartCount = restarts;
  }
  OSStatus tapStatus = 0;
  (void)readTapFormat(audio, devices.tapID, &tapStatus);
  const bool newTap = restarted || isGoneStatus(tapStatus);
  const bool outputGone = livenessOf(audio, devices.output.id) == Liveness::gone;
  const bool aggregateGone = livenessOf(audio, devices.aggregateID) == Liveness::gone;
  const bool notActive =
      activeSubDevice(audio, devices.aggregateID, devices.output.id) == Liveness::gone;

  const OutputDevice current = readDefaultOutput(audio);
  const bool currentWorks = current.id != kAudioObjectUnknown && !current.uid.empty() &&
                            livenessOf(audio, current.id) != Liveness::gone;

  const bool lost = newTap || outputGone || aggregateGone || check.stalled || check.noFirstCallback;
  if (lost || notActive) {
    // An aggregate that leaves out a device which itself still works has
    // nothing better to be built around than that same device.
    if (!lost && current.id == devices.output.id) return check;
    check.lost = true;
    if (check.noFirstCallback && watch.firstCallbackRebuilds >= kFirstCallbackRebuilds) {
      check.action = CaptureAction::deviceLost;
      return check;
    }
    // Around the default output when it works; else, when only the
    // callbacks failed, around the same device while it lives.
    OutputDevice target = current;
    if (!currentWorks) {
      const bool heldWorks = !newTap && !outputGone && !aggregateGone && !notActive;
      if (!heldWorks) {
        if (!watch.nothingToRecordSince) watch.nothingToRecordSince = now;
        if (graceOver(secondsSince(*watch.nothingToRecordSince))) {
          check.action = CaptureAction::deviceLost;
        }
        return check;
      }
      target = devices.output;
    }
    watch.nothingToRecordSince.reset();
    if (check.noFirstCallback) ++watch.firstCallbackRebuilds;
    check.action = newTap ? CaptureAction::rebuildNewTap : CaptureAction::rebuild;
    check.target = target;
    return check;
  }
  watch.nothingToRecordSince.reset();

  if (current.uid.empty() || current.uid == devices.output.uid) {
    // A default output missing for a while changes nothing while the
    // recorded device works; back on the recorded one, a later switch
    // counts again.
    watch.pendingUID.clear();
    if (!current.uid.empty()) watch.notFollowedUID.clear();
  } else if (current.uid == watch.notFollowedUID) {
    watch.pendingUID.clear();
  } else if (current.uid == watch.pendingUID) {
    check.action = CaptureAction::follow;
    check.target = current;
  } else {
    watch.pendingUID = current.uid;
  }
  return check;
}

}  // namespace corvela
