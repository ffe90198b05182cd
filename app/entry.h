// The tool's entry function: looks at the command line once and runs the
// chosen mode on the given audio system and clock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audio/audio_system.h"

namespace corvela {

// The poll loop's time: the wall clock and a real sleep in the shipped tool,
// virtual time in tests.
struct WatchClock {
  std::function<double()> now;            // seconds since the Unix epoch
  std::function<void(double)> sleepFor;   // seconds
};

WatchClock wallClock();

// Runs the tool with the full command line (program path first). Returns the
// exit status of capture mode; meeting-watch mode never returns (the stop
// thread ends the process).
int runTool(const std::vector<std::string>& args, AudioSystem& audio, const WatchClock& clock);

}  // namespace corvela
