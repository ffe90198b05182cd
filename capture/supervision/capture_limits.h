// The times that decide what a running capture does, in one place, so that a
// reader finds them and a test can pin each one.
#pragma once

namespace corvela {

// Callbacks that had started and then pause this long are a stall: the
// recording is made again. (Once begun, a tap's callbacks go on through
// silence, so a pause is no quiet spell.)
constexpr double kStallSeconds = 2.0;
// How long a stall is looked at again before the recording is made anew: a
// server that stood still through the check may answer again as it ends.
constexpr double kStallSecondLookSeconds = 0.3;

// After every build of the recording, its first callback must come within
// this many seconds of other processes running output; the wait grows with
// each attempt: the limit after the n-th rebuild for it is (n + 1) times this.
constexpr double kFirstCallbackSeconds = 5.0;
// How many times a recording without a first callback is made again before
// capture ends.
constexpr int kFirstCallbackRebuilds = 3;

// How long checks must see no usable output device (none published, or one
// that answers 'livn' 0 while it initialises) before capture ends.
constexpr double kMissingOutputGraceSeconds = 3.0;

// How long other processes must run output, with only silence arriving,
// before the silent-tap line.
constexpr double kSilenceWarningSeconds = 30.0;

// After the stop signal: how long a step that may block (set-up, a start,
// a rebuild) may take before the tool ends without it, and how long it may
// take while inside the creation of the aggregate device, which is never
// left behind half done.
constexpr double kStopPatienceSeconds = 0.8;
constexpr double kCreatePatienceSeconds = 4.0;

// How long the writer waits for microphone audio on its way, beyond two
// blocks: what a microphone's blocks may come later than the system's.
constexpr double kMicrophoneHoldSeconds = 0.1;

// How long the writer may go on handing over audio after the device stopped.
constexpr double kDrainSeconds = 2.0;

// The first-callback limit after `rebuilds` rebuilds made for want of one.
constexpr double firstCallbackLimitSeconds(int rebuilds) {
  return kFirstCallbackSeconds * double(rebuilds + 1);
}

}  // namespace corvela
