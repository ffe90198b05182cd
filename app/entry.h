// The tool's entry function: looks at the command line once and runs the
// chosen mode on the given audio system and clock.
#pragma once

#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "meetings/watch_clock.h"

namespace corvela {

WatchClock wallClock();

// Runs the tool with the full command line (program path first). Returns the
// exit status of capture mode; meeting-watch mode never returns (the stop
// thread ends the process).
int runTool(const std::vector<std::string>& args, AudioSystem& audio, const WatchClock& clock);

}  // namespace corvela
