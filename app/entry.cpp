#include "app/entry.h"

#include <cstdio>
#include <cstdlib>

#include "app/options.h"
#include "app/stop.h"
#include "capture/capture_mode.h"
#include "meetings/poll_loop.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/stop_wait.h"

namespace corvela {

namespace {

// Meeting-watch set-up, then the poll loop. All watch state lives in this
// frame, which the main thread never leaves.
[[noreturn]] void runMeetingWatch(const std::vector<std::string>& args, AudioSystem& audio,
                                  const WatchClock& clock) {
  // Each event line reaches the parent as soon as its newline is written,
  // even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The catalogue, the helper prefixes and timestampFormatter are constants
  // and stateless functions: nothing to build for them.
  const WatchOptions options = parseWatchOptions(args);
  WatchState state;
  const std::int32_t parentPid = currentParentPid();
  if (!startStopThread([parentPid] { waitForStopSignal(parentPid); })) {
    writeStderrLine("error: the stop thread could not be started\n");
    std::_Exit(1);
  }
  writeStderrLine(bannerLine(options));
  runPollLoop(audio, options, state, clock, standardWatchOutput());
}

}  // namespace

WatchClock wallClock() { return {platform::wallClockNow, platform::sleepFor}; }

int runTool(const std::vector<std::string>& args, AudioSystem& audio, const WatchClock& clock) {
  if (selectMode(args) == ToolMode::watchMeetings) runMeetingWatch(args, audio, clock);
  return runCaptureMode(audio, hasFlag(args, "--probe"));
}

}  // namespace corvela
