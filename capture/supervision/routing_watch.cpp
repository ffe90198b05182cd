/*
 * Finds processes whose sound goes to an output device other than the recorded one, and prints a
 * line for each such pair of process and device once it has lasted long enough. checkRouting
 * drives one pass: findUnrecordedPlayback asks the audio system and returns a list,
 * noteUnrecordedPlayback holds that list against the times and told pairs in RoutingWatch, and the
 * resulting lines go to stderr. A nullopt from the readers means "not known" and ends the pass
 * before the watch is touched, while an empty list is a real answer and clears the running times.
 * The same RoutingWatch must therefore be passed in on every pass.
 */
#include "capture/supervision/routing_watch.h"

#include <unistd.h>

#include "meetings/scan.h"
#include "platform/output.h"
#include "platform/platform.h"

namespace corvela {

namespace {

// Deeper process trees than this are not walked (and a loop in a changing
// tree cannot hold the check).
constexpr int kMaxAncestors = 64;

// A failed read gives an empty string, which findUnrecordedPlayback takes as "no UID" and
// noteUnrecordedPlayback as "no name".
std::string readDeviceString(AudioSystem& audio, AudioObjectID device,
                             AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address = propAddr(selector);
  ScopedAudioString text;
  std::uint32_t size = sizeof(AudioStringRef);
  if (audio.AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, text.out()) != 0) {
    return {};
  }
  return text.text();
}

// The output devices a process plays to; nullopt when the system does not say.
std::optional<std::vector<AudioObjectID>> readOutputDevices(AudioSystem& audio,
                                                            AudioObjectID process) {
  const AudioObjectPropertyAddress address =
      propAddr(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput);
  std::uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(process, &address, 0, nullptr, &size) != 0) {
    return std::nullopt;
  }
  // The size is in bytes: with four-byte ids, 8 bytes make room for two devices.
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
  if (devices.empty()) return devices;
  if (audio.AudioObjectGetPropertyData(process, &address, 0, nullptr, &size, devices.data()) != 0) {
    return std::nullopt;
  }
  // The list may have shrunk between the two calls. The second call writes back the bytes it
  // filled, and trimming to them drops the zeroed entries at the end.
  devices.resize(size / sizeof(AudioObjectID));
  return devices;
}

// The process objects; nullopt when the list cannot be read, which says
// nothing about who stopped playing.
std::optional<std::vector<AudioObjectID>> readProcessList(AudioSystem& audio) {
  const AudioObjectPropertyAddress listPA = propAddr(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listPA, 0, nullptr, &size) !=
      0) {
    return std::nullopt;
  }
  std::vector<AudioObjectID> processes(size / sizeof(AudioObjectID));
  // No process objects at all is an answer, not a failure, so it comes back as an empty list
  // rather than nullopt.
  if (processes.empty()) return processes;
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &listPA, 0, nullptr, &size,
                                       processes.data()) != 0) {
    return std::nullopt;
  }
  processes.resize(size / sizeof(AudioObjectID));
  return processes;
}

std::string processName(AudioSystem& audio, const RoutingWatch& watch, AudioObjectID process,
                        std::int32_t pid) {
  std::string name = readBundleID(audio, process);
  if (name.empty() && watch.executableOf) {
    name = watch.executableOf(pid);
    // Keeps the last path component: "/usr/bin/player" becomes "player". Without a slash,
    // find_last_of gives npos, and npos + 1 wraps to 0, so the whole string stays.
    name = name.substr(name.find_last_of('/') + 1);
  }
  return name.empty() ? "unknown process" : name;
}

}  // namespace

bool belongsToParentApplication(std::int32_t pid, std::int32_t ownPid, std::int32_t parentPid,
                                const ParentLookup& parentOf) {
  // Tested before the parent, so that the tool is still recognised as its own after its parent has
  // gone.
  if (pid == ownPid) return true;
  if (parentPid <= 1) return false;  // no parent left to own anything
  // Climbs from pid towards the root. With parent 200 and the chain 500, 300, 200, the third pass
  // matches. A missing lookup or an unknown parent yields 0, which ends the loop with "not ours".
  for (int depth = 0; depth < kMaxAncestors && pid > 1; ++depth) {
    if (pid == parentPid) return true;
    pid = parentOf ? parentOf(pid) : 0;
  }
  return false;
}

RoutingWatch makeRoutingWatch(std::int32_t parentPid) {
  RoutingWatch watch;
  watch.ownPid = std::int32_t(::getpid());
  watch.parentPid = parentPid;
  watch.parentOf = platform::parentOfProcess;
  watch.executableOf = platform::executablePathOf;
  return watch;
}

std::vector<std::string> noteUnrecordedPlayback(RoutingWatch& watch, double now,
                                                const std::vector<UnrecordedPlayback>& playing) {
  // Rebuilt from nothing on each call and swapped in at the end, so a pair absent from `playing`
  // loses its start time. A pair first seen at 10.0 and present in each check since is due at
  // 15.0.
  std::map<std::pair<std::int32_t, std::string>, double> still;
  std::vector<std::string> lines;
  for (const UnrecordedPlayback& play : playing) {
    const std::pair<std::int32_t, std::string> key{play.pid, play.deviceUID};
    auto seen = watch.playingSince.find(key);
    const double since = seen != watch.playingSince.end() ? seen->second : now;
    if (!still.emplace(key, since).second) continue;  // named twice in one check
    // The order of the two tests matters: `told` is filled only once the time has been reached.
    // Inserting first would mark a new pair as told on its first check, and its line would never
    // be printed.
    if (now - since < kRoutingNoticeSeconds || !watch.told.insert(key).second) continue;
    const std::string& device = play.deviceName.empty() ? play.deviceUID : play.deviceName;
    lines.push_back("info: " + play.processName + " (pid " + std::to_string(play.pid) +
                    ") plays to \"" + device + "\", which this capture does not record\n");
  }
  // A process that stopped playing there starts its time again when it comes back.
  watch.playingSince.swap(still);
  return lines;
}

std::optional<std::vector<UnrecordedPlayback>> findUnrecordedPlayback(
    AudioSystem& audio, const RoutingWatch& watch, const std::string& recordedUID) {
  const std::optional<std::vector<AudioObjectID>> processes = readProcessList(audio);
  if (!processes) return std::nullopt;
  std::vector<UnrecordedPlayback> found;
  for (AudioObjectID process : *processes) {
    // Processes without running output are passed over before their devices are read, so an
    // unreadable device list can end the search only when it belongs to one that is playing.
    if (process == kAudioObjectUnknown ||
        readProcessValue<std::uint32_t>(audio, process, kAudioProcessPropertyIsRunningOutput) != 1) {
      continue;
    }
    const std::optional<std::vector<AudioObjectID>> devices = readOutputDevices(audio, process);
    // Gives up the whole search instead of returning a partial list: noteUnrecordedPlayback would
    // take the missing pairs as stopped and start their time again.
    if (!devices) return std::nullopt;  // the system does not say where processes play
    const auto pid = readProcessValue<std::int32_t>(audio, process, kAudioProcessPropertyPID);
    if (pid <= 0 || belongsToParentApplication(pid, watch.ownPid, watch.parentPid, watch.parentOf)) {
      continue;
    }
    for (AudioObjectID device : *devices) {
      const std::string uid = readDeviceString(audio, device, kAudioDevicePropertyDeviceUID);
      // A device without a UID can neither be compared with the recorded one nor serve as part of
      // the key in the watch.
      if (uid.empty() || uid == recordedUID) continue;
      found.push_back({pid, processName(audio, watch, process, pid), uid,
                       readDeviceString(audio, device, kAudioObjectPropertyName)});
    }
  }
  return found;
}

void checkRouting(AudioSystem& audio, RoutingWatch& watch, const std::string& recordedUID) {
  // With no recorded UID to compare against, each device would look like one that is not recorded.
  if (recordedUID.empty()) return;
  const std::optional<std::vector<UnrecordedPlayback>> playing =
      findUnrecordedPlayback(audio, watch, recordedUID);
  if (!playing) return;
  // Ticks divided by ticks per second: 48,000,000 at 24,000,000 per second is 2.0 s, the unit of
  // playingSince and kRoutingNoticeSeconds.
  const double now = double(audio.AudioGetCurrentHostTime()) / audio.AudioGetHostClockFrequency();
  for (const std::string& line : noteUnrecordedPlayback(watch, now, *playing)) {
    writeStderrLine(line);
  }
}

}  // namespace corvela
