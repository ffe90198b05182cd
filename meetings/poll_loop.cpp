/*
 * Drives the polls: each one reads both clocks once, scans, and hands the result and that single
 * time to the two tracker steps in turn.
 */
#include "meetings/poll_loop.h"

#include "meetings/process_diagnostics.h"

namespace corvela {

void runPoll(AudioSystem& audio, const WatchOptions& options, WatchState& state,
             const WatchClock& clock, const WatchOutput& output) {
  const PollTime now{clock.steadyNow(), clock.wallNow()};
  if (options.listProcesses) writeProcessDiagnostics(audio, output.writeDiagnostic);
  const ActiveByFamily activeByFamily =
      scanAudioProcesses(audio, options, state.scan, output.writeDiagnostic);
  const TrackerOutput trackerOutput{output.emitEvent, clock.wallNow};
  // Runs before endStep, so a meeting displaced in this poll ends with "other-meeting-started"
  // even if its gap has also run out.
  trackingStep(state.tracker, activeByFamily, now, trackerOutput);
  endStep(state.tracker, activeByFamily, now, trackerOutput);
}

void runPollLoop(AudioSystem& audio, const WatchOptions& options, WatchState& state,
                 const WatchClock& clock, const WatchOutput& output) {
  for (;;) {
    runPoll(audio, options, state, clock, output);
    clock.sleepFor(pollPause);
  }
}

}  // namespace corvela
