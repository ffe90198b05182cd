#include "app/entry.h"

#include <algorithm>

#include "capture/capture_mode.h"
#include "platform/platform.h"

namespace corvela {

WatchClock wallClock() { return {platform::wallClockNow, platform::sleepFor}; }

int runTool(const std::vector<std::string>& args, AudioSystem& audio, const WatchClock&) {
  const bool isProbeMode = std::find(args.begin(), args.end(), "--probe") != args.end();
  return runCaptureMode(audio, isProbeMode);
}

}  // namespace corvela
