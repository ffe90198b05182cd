#include "app/entry.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/options.h"
#include "app/stop.h"
#include "capture/capture_mode.h"
#include "meetings/poll_loop.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "platform/stop_wait.h"

namespace corvela {

namespace {

// Event lines to standard output, diagnostics to standard error. An event
// line that cannot be written ends the tool: the parent would never learn of
// the meeting.
WatchOutput toolWatchOutput() {
  return {[](const Event& pairs) {
            if (emit(pairs)) return;
            const int reason = errno;
            writeStderrLine(std::string("error: write to standard output failed: ") +
                            std::strerror(reason) + "\n");
            std::_Exit(1);
          },
          [](std::string_view line) { writeStderrLine(line); }};
}

// CORVELA_DIAGNOSTICS=1 asks for the diagnostic lines that help a person
// check the tool on a new system; any other value, or none, leaves them off.
bool diagnosticsRequested() {
  const char* value = std::getenv("CORVELA_DIAGNOSTICS");
  return value != nullptr && std::string_view(value) == "1";
}

// Meeting-watch set-up, then the poll loop. All watch state lives in this
// frame, which the main thread never leaves.
[[noreturn]] void runMeetingWatch(const std::vector<std::string>& args, AudioSystem& audio,
                                  const WatchClock& clock) {
  // A reader that goes away must surface as a failed write that is reported,
  // not as a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Event lines bypass stdio: each goes out with write(2) as soon as it is
  // complete, so no buffer holds a line back from the parent.
  // The catalogue, the helper prefixes and timestampFormatter are constants
  // and stateless functions: nothing to build for them.
  WatchOptions options = parseWatchOptions(args);
  options.listProcesses = diagnosticsRequested();
  WatchState state;
  const std::int32_t parentPid = currentParentPid();
  if (!startStopThread([parentPid] { waitForStopSignal(parentPid); })) {
    writeStderrLine("error: the stop thread could not be started\n");
    std::_Exit(1);
  }
  writeStderrLine(bannerLine(options));
  runPollLoop(audio, options, state, clock, toolWatchOutput());
}

// Both modes write to standard output (the probe does not); one that the
// parent left closed, or open for reading only, could never carry anything.
bool standardOutputUsable(const StandardStreams& streams) {
  if (streams.outputWasClosed) {
    writeStderrLine("error: standard output is not open\n");
    return false;
  }
  if (!streams.outputWritable) {
    writeStderrLine("error: standard output is not open for writing\n");
    return false;
  }
  return true;
}

}  // namespace

WatchClock machineClock() {
  return {platform::wallClockNow, platform::steadyClockNow, platform::sleepFor};
}

std::optional<std::string> commandLineError(const std::vector<std::string>& args) {
  // Meeting watch and the probe make no stream: the stream's options mean nothing there.
  if (selectMode(args) != ToolMode::capture || hasFlag(args, "--probe")) return std::nullopt;
  std::string line;
  if (parseCaptureRequest(args, &line)) return std::nullopt;
  return line;
}

int runTool(const std::vector<std::string>& args, AudioSystem& audio, const WatchClock& clock) {
  const StandardStreams& streams = prepareStandardStreams();
  const ToolMode mode = selectMode(args);
  const bool isProbeMode = mode == ToolMode::capture && hasFlag(args, "--probe");
  CaptureRequest request;
  if (mode == ToolMode::capture && !isProbeMode) {
    std::string line;
    const std::optional<CaptureRequest> parsed = parseCaptureRequest(args, &line);
    if (!parsed) {
      writeStderrLine(line);
      return 1;
    }
    request = *parsed;
  }
  if (!isProbeMode && !standardOutputUsable(streams)) return 1;
  // Before any read: the tool never runs the main thread's run loop, where
  // the system would otherwise deliver the notifications that keep its
  // answers fresh.
  (void)detachNotificationsFromRunLoop(audio);
  if (mode == ToolMode::watchMeetings) runMeetingWatch(args, audio, clock);
  return runCaptureMode(audio, isProbeMode, request);
}

}  // namespace corvela
