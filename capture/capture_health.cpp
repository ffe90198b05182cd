#include "capture/capture_health.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "capture/silence_watch.h"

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

void rearmWatch(AudioSystem& audio, CaptureWatch& watch, bool afterStall) {
  watch.pendingUID.clear();
  watch.armed = afterStall;
  watch.remadeForStall = afterStall;
  watch.lastProgressHost = audio.AudioGetCurrentHostTime();
}

CaptureCheck checkCapture(AudioSystem& audio, const CaptureDevices& devices, CaptureWatch& watch,
                          std::uint64_t callbackCount) {
  CaptureCheck check;

  // Progress of the callbacks, on the host clock.
  const std::uint64_t now = audio.AudioGetCurrentHostTime();
  if (callbackCount != watch.lastCallbackCount) {
    watch.lastCallbackCount = callbackCount;
    watch.lastProgressHost = now;
    watch.armed = true;
    watch.remadeForStall = false;
  } else if (watch.armed) {
    const double limit = watch.remadeForStall ? kFirstBlockAfterStallSeconds : kStallSeconds;
    const double paused =
        now > watch.lastProgressHost ? double(now - watch.lastProgressHost) : 0.0;
    if (paused > limit * audio.AudioGetHostClockFrequency()) {
      // A recording made again after a stall may stay without callbacks
      // while no other process plays: a device that starts with its tapped
      // processes' first audio, or rests while they are quiet, is not lost.
      // The wait starts again; only a wait while others play ends capture.
      // A process list that cannot be read explains nothing.
      if (watch.remadeForStall && otherProcessesPlayOutput(audio, ::getpid()) == false) {
        watch.lastProgressHost = now;
      } else {
        check.stalled = true;
      }
    }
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

  const bool lost = newTap || outputGone || aggregateGone || check.stalled;
  if (lost || notActive) {
    // An aggregate that leaves out a device which itself still works has
    // nothing better to be built around than that same device.
    if (!lost && current.id == devices.output.id) return check;
    check.lost = true;
    if (!currentWorks || (check.stalled && watch.remadeForStall)) {
      check.action = CaptureAction::deviceLost;
      return check;
    }
    check.action = newTap ? CaptureAction::rebuildNewTap : CaptureAction::rebuild;
    check.target = current;
    return check;
  }

  if (current.uid.empty() || current.uid == devices.output.uid) {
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
