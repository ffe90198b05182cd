// A tap that delivers only zeros. Without the System Audio Recording
// permission, or when the application that started the tool lacks its usage
// description, every call succeeds and every buffer holds zeros. The watch
// tells the parent once: when no non-zero sample (or no callback at all) has
// arrived since start while other processes have been running output for
// 30 s in total; and once more when audio arrives after that. Capture goes
// on either way: the parent decides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_system.h"
#include "capture/supervision/capture_limits.h"

namespace corvela {

struct SilenceWatch {
  double otherOutputSeconds = 0.0;  // time other processes ran output, in total
  std::optional<double> lastCheck;  // host-clock seconds
  bool warned = false;
  bool audioReported = false;
};

// Whether the watch still needs to know who plays: until it warned, or
// audio arrived.
bool silenceWatchNeedsProcesses(const SilenceWatch& watch, bool audioArrived);

enum class SilenceNews { none, onlySilence, receivesAudio };

// One check at `now` (seconds on the host clock): whether other processes
// run output now, and whether any non-zero sample has arrived since start.
// The time since the previous check counts when others run output now.
// Answers what to tell, each kind at most once.
SilenceNews checkSilence(SilenceWatch& watch, double now, bool othersPlayOutput,
                         bool audioArrived);

// The warning. Where the system asks permission for recording, it names the
// permission and the executable of the application that started the tool.
std::string silenceWarningLine(bool permissionApplies, const std::string& parentExecutable);

// Whether any process object other than the one of ownPid runs output
// ('prs#', 'ppid', 'piro'); nothing when the process list cannot be read.
std::optional<bool> otherProcessesPlayOutput(AudioSystem& audio, std::int32_t ownPid);

// The processes that are not "other applications" for the silent-tap line:
// the tool, and the application that started it with its helpers (its
// descendants, and every process whose bundle id begins with
// kOwnBundlePrefix). Their outputs are often open while silent.
struct OwnProcesses {
  std::int32_t ownPid = 0;
  std::int32_t parentPid = 0;
  std::function<std::int32_t(std::int32_t)> parentOf;  // 0 when unknown
};
inline constexpr std::string_view kOwnBundlePrefix = "tech.corvela.";

bool isOwnProcess(const OwnProcesses& own, std::int32_t pid,
                  const std::optional<std::string>& bundleID);

// Whether a process that is not one of ours runs output; nothing when the
// process list cannot be read.
std::optional<bool> otherApplicationsPlayOutput(AudioSystem& audio, const OwnProcesses& own);

// The line is told only where a recording permission can explain the
// silence; elsewhere it could only mislead.
bool silenceLineApplies(bool recordingPermissionExists);

}  // namespace corvela
