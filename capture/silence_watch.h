// A tap that delivers only zeros. Without the System Audio Recording
// permission, or when the application that started the tool lacks its usage
// description, every call succeeds and every buffer holds zeros. The watch
// tells the parent once: when no non-zero sample (or no callback at all) has
// arrived since start while other processes have been running output for
// 30 s in total; and once more when audio arrives after that. Capture goes
// on either way: the parent decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_system.h"

namespace corvela {

constexpr double kSilenceWarningSeconds = 30.0;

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

}  // namespace corvela
