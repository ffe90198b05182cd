// The tool's entry function: looks at the command line once and runs the
// chosen mode on the given audio system and clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "meetings/watch_clock.h"

namespace corvela {

// The machine's wall and steady clocks and a real sleep.
WatchClock machineClock();

// The error line of a command line the tool refuses before anything else
// (a capture option with a bad value); none when it runs.
std::optional<std::string> commandLineError(const std::vector<std::string>& args);

// Runs the tool with the full command line (program path first). Returns the
// exit status of capture mode, or 1 when standard output cannot carry the
// mode's output or a capture option is bad; meeting-watch mode never returns otherwise (the stop thread
// ends the process). Opens closed standard streams on /dev/null first, unless
// the caller already did (main does, before it builds the audio system).
int runTool(const std::vector<std::string>& args, AudioSystem& audio, const WatchClock& clock);

}  // namespace corvela
