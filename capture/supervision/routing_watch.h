// Applications that play where the capture does not listen. Where the audio
// system records one output device (on Linux, the monitor of one sink), a
// process that plays to another sink is missing from the recording without
// any sign; the watch tells the parent once per process and sink, after the
// process has played there for kRoutingNoticeSeconds, and again only when it
// moves on to yet another sink that is not recorded. The tool's own
// processes, its parent and the parent's descendants are never named. Where
// the audio system does not say which devices a process plays to ('pdv#'
// unknown, as on a system whose tap records every device), nothing is said.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_system.h"

namespace corvela {

constexpr double kRoutingNoticeSeconds = 5.0;

// The parent of a process; 0 when unknown.
using ParentLookup = std::function<std::int32_t(std::int32_t pid)>;

// Whether pid is the tool itself, its parent, or a descendant of the
// parent (the application's helpers and renderers).
bool belongsToParentApplication(std::int32_t pid, std::int32_t ownPid, std::int32_t parentPid,
                                const ParentLookup& parentOf);

// One process that plays to an output device the capture does not record.
struct UnrecordedPlayback {
  std::int32_t pid = 0;
  std::string processName;
  std::string deviceUID;
  std::string deviceName;
};

struct RoutingWatch {
  std::int32_t ownPid = 0;
  std::int32_t parentPid = 0;
  ParentLookup parentOf;
  // The executable's path, for processes without a bundle identifier.
  std::function<std::string(std::int32_t pid)> executableOf;
  // (pid, device UID) to the host-clock second it was first seen playing there.
  std::map<std::pair<std::int32_t, std::string>, double> playingSince;
  std::set<std::pair<std::int32_t, std::string>> told;
};

RoutingWatch makeRoutingWatch(std::int32_t parentPid);

// One check at `now` (host-clock seconds) with what plays elsewhere now:
// the lines to print, each whole with its line feed.
std::vector<std::string> noteUnrecordedPlayback(RoutingWatch& watch, double now,
                                                const std::vector<UnrecordedPlayback>& playing);

// The processes, other than the parent application's, that run output on a
// device whose UID is not recordedUID; nullopt when the audio system does
// not say where processes play or the process list cannot be read.
std::optional<std::vector<UnrecordedPlayback>> findUnrecordedPlayback(
    AudioSystem& audio, const RoutingWatch& watch, const std::string& recordedUID);

// The periodic check: finds, notes and prints.
void checkRouting(AudioSystem& audio, RoutingWatch& watch, const std::string& recordedUID);

}  // namespace corvela
