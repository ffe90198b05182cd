// The poll loop of meeting-watch mode: every poll takes the time, scans the
// audio processes, runs the tracker, and then sleeps for pollPause.
#pragma once

#include "audio/audio_system.h"
#include "meetings/event_lines.h"
#include "meetings/scan.h"
#include "meetings/tracker.h"
#include "meetings/watch_clock.h"

namespace corvela {

// Everything meeting-watch mode keeps from one poll to the next.
struct WatchState {
  MeetingTracker tracker;
  ScanMemory scan;
};

// Where a poll's lines go: event lines to standard output and diagnostic
// lines to standard error in the tool (which ends when an event line cannot
// be written); captured in tests.
struct WatchOutput {
  std::function<void(const Event&)> emitEvent;
  DiagnosticWriter writeDiagnostic;
};

// One poll, without the sleep that follows it.
void runPoll(AudioSystem& audio, const WatchOptions& options, WatchState& state,
             const WatchClock& clock, const WatchOutput& output);

// Polls for ever: the first poll at once, each later one after pollPause.
[[noreturn]] void runPollLoop(AudioSystem& audio, const WatchOptions& options, WatchState& state,
                              const WatchClock& clock, const WatchOutput& output);

}  // namespace corvela
