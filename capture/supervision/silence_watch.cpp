/*
 * Adds up how long other applications have run output while capture received only silence, and
 * decides when that is worth telling. checkSilence moves SilenceWatch from counting to warned to
 * audio reported; silenceWatchNeedsProcesses lets the caller skip the process query when its
 * answer can no longer matter. Both queries for playing processes share someProcessPlaysOutput and
 * differ only in the test for which processes count.
 */
#include "capture/supervision/silence_watch.h"

#include <vector>

namespace corvela {

// Must stay in step with checkSilence, which does not look at othersPlayOutput in just these two
// cases.
bool silenceWatchNeedsProcesses(const SilenceWatch& watch, bool audioArrived) {
  return !watch.warned && !audioArrived;
}

SilenceNews checkSilence(SilenceWatch& watch, double now, bool othersPlayOutput,
                         bool audioArrived) {
  // The first check has no predecessor and adds nothing, and neither does a clock that has not
  // moved forward. lastCheck is set on each call, so a stretch is never counted twice.
  const double elapsed = watch.lastCheck && now > *watch.lastCheck ? now - *watch.lastCheck : 0.0;
  watch.lastCheck = now;
  if (audioArrived) {
    // Audio is news only after a warning; a capture that had sound from the beginning says
    // nothing.
    if (watch.warned && !watch.audioReported) {
      watch.audioReported = true;
      return SilenceNews::receivesAudio;
    }
    return SilenceNews::none;
  }
  if (watch.warned) return SilenceNews::none;
  // The total is not reset when the others pause: 20 s of playing, a break and 10 s more reach the
  // 30 s limit. The whole interval is credited by what is playing at its end.
  if (othersPlayOutput) watch.otherOutputSeconds += elapsed;
  if (watch.otherOutputSeconds < kSilenceWarningSeconds) return SilenceNews::none;
  watch.warned = true;
  return SilenceNews::onlySilence;
}

std::string silenceWarningLine(bool permissionApplies, const std::string& parentExecutable) {
  std::string line =
      "info: capture has received only silence for 30 s while other applications play audio";
  if (permissionApplies) {
    line += " \u2014 System Audio Recording may not be allowed for the application that started "
            "this tool (" +
            (parentExecutable.empty() ? std::string("unknown") : parentExecutable) +
            "), or its Info.plist lacks NSAudioCaptureUsageDescription";
  }
  return line + "\n";
}

namespace {

// Whether some process object for which `counts` holds runs output.
std::optional<bool> someProcessPlaysOutput(
    AudioSystem& audio, const std::function<bool(AudioObjectID, std::int32_t)>& counts) {
  const AudioObjectPropertyAddress listPA = propAddr(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t listSize = 0;
  if (audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listPA, 0, nullptr,
                                           &listSize) != 0) {
    return std::nullopt;
  }
  std::vector<AudioObjectID> processes(listSize / sizeof(AudioObjectID));
  // An empty list means that nobody plays, which differs from nullopt, where nobody can tell.
  if (processes.empty()) return false;
  std::uint32_t readSize = std::uint32_t(processes.size() * sizeof(AudioObjectID));
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &listPA, 0, nullptr, &readSize,
                                       processes.data()) != 0) {
    return std::nullopt;
  }
  processes.resize(readSize / sizeof(AudioObjectID));
  const AudioObjectPropertyAddress pidPA = propAddr(kAudioProcessPropertyPID);
  const AudioObjectPropertyAddress outputPA = propAddr(kAudioProcessPropertyIsRunningOutput);
  for (AudioObjectID process : processes) {
    std::int32_t pid = 0;
    std::uint32_t pidSize = sizeof pid;
    // A process whose pid cannot be read is skipped. `counts` is asked before the output state, so
    // that state is read only for processes that matter.
    if (audio.AudioObjectGetPropertyData(process, &pidPA, 0, nullptr, &pidSize, &pid) != 0 ||
        !counts(process, pid)) {
      continue;
    }
    std::uint32_t running = 0;
    std::uint32_t runningSize = sizeof running;
    (void)audio.AudioObjectGetPropertyData(process, &outputPA, 0, nullptr, &runningSize, &running);
    // The status of the read above is ignored on purpose of the zero start value: a process counts
    // as playing only if the read stored a 1.
    if (running == 1) return true;
  }
  return false;
}

}  // namespace

std::optional<bool> otherProcessesPlayOutput(AudioSystem& audio, std::int32_t ownPid) {
  return someProcessPlaysOutput(audio,
                                [ownPid](AudioObjectID, std::int32_t pid) { return pid != ownPid; });
}

bool isOwnProcess(const OwnProcesses& own, std::int32_t pid,
                  const std::optional<std::string>& bundleID) {
  // rfind with position 0 tests for a prefix: "tech.corvela.helper" matches, "tech.corvela"
  // without the last dot does not. This comes before the pid tests, so a helper is recognised even
  // when its chain of parents no longer leads to the application.
  if (bundleID && bundleID->rfind(kOwnBundlePrefix, 0) == 0) return true;
  if (pid == own.ownPid) return true;
  if (own.parentPid <= 1) return false;  // no parent left to have helpers
  // Up the chain of parents, a bounded number of steps in case of a loop.
  std::int32_t ancestor = pid;
  for (int step = 0; step < 64 && ancestor > 1; ++step) {
    if (ancestor == own.parentPid) return true;
    // An unknown parent becomes 0, which ends the climb, and the process counts as another
    // application.
    ancestor = own.parentOf ? own.parentOf(ancestor) : 0;
  }
  return false;
}

std::optional<bool> otherApplicationsPlayOutput(AudioSystem& audio, const OwnProcesses& own) {
  const AudioObjectPropertyAddress bundlePA = propAddr(kAudioProcessPropertyBundleID);
  return someProcessPlaysOutput(audio, [&](AudioObjectID process, std::int32_t pid) {
    ScopedAudioString bundle;
    std::uint32_t size = sizeof(AudioStringRef);
    std::optional<std::string> bundleID;
    // If the bundle id cannot be read or is null, bundleID stays empty and isOwnProcess decides by
    // the pids alone.
    if (audio.AudioObjectGetPropertyData(process, &bundlePA, 0, nullptr, &size, bundle.out()) == 0 &&
        !bundle.isNull()) {
      bundleID = bundle.text();
    }
    return !isOwnProcess(own, pid, bundleID);
  });
}

bool silenceLineApplies(bool recordingPermissionExists) { return recordingPermissionExists; }

}  // namespace corvela
