// The periodic check of a running capture: is the recorded output device
// still there, did the audio server restart, do callbacks come, and did the
// user pick another default output? It only reads; the capture flow acts on
// its answer. Main thread.
//
// A device counts as gone when any of these says so: its own 'livn', the
// aggregate's 'livn', the aggregate's active sub-device list ('agrp'), a read
// of either or of the tap that answers '!obj' or '!dev', or a change of the
// server's restart count ('srst'). Callbacks stall when none came for
// kStallSeconds once they had started. After every build the first callback
// is awaited while other processes run output (a tap's aggregate starts with
// their first audio); when it does not come in time the recording is made
// again, kFirstCallbackRebuilds times with growing waits, and then capture
// ends. Each time the recording is made again around the current default
// output when one works (else around the same device while it lives); when
// there is nothing to record from, checks wait kMissingOutputGraceSeconds
// before capture ends, since an output in transition may briefly be missing
// or read 'livn' 0.
//
// A new default output is reported (follow) once two checks in a row saw it,
// so that a device that appears and then changes its profile makes one
// change. The flow decides whether following needs a new recording: a tap
// that records every process whatever device it plays to does not, unless
// the device it holds should be let go (see keepsDeviceInUse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_system.h"
#include "capture/setup/capture_devices.h"
#include "capture/supervision/capture_limits.h"

namespace corvela {

enum class CaptureAction {
  none,
  follow,          // another default output: move the recording there
  rebuild,         // build the aggregate device again around the target, same tap
  rebuildNewTap,   // the same with a new tap: the old one is gone with the server
  deviceLost,      // nothing left to record from
};

struct CaptureCheck {
  CaptureAction action = CaptureAction::none;
  OutputDevice target;   // the device to follow or to build around
  bool stalled = false;  // the reason is callbacks that stopped coming
  bool noFirstCallback = false;  // the reason is a build whose callbacks never began
  bool lost = false;     // the reason is a device gone, stalled or restarted
};

// What the checks remember between calls.
struct CaptureWatch {
  bool haveRestartCount = false;
  std::uint32_t restartCount = 0;
  std::string pendingUID;  // a new default output seen at the latest check
  // A default output the recording stays away from: the tap records what
  // plays there all the same.
  std::string notFollowedUID;
  std::uint64_t lastCallbackCount = 0;
  std::uint64_t lastProgressHost = 0;  // host time the count last moved
  std::uint64_t lastCheckHost = 0;     // host time of the previous check (or the build)
  bool delivered = false;              // a callback came since the latest build
  double awaitedFirstSeconds = 0.0;    // others ran output since the build, no callback yet
  int firstCallbackRebuilds = 0;       // builds made for want of a first callback, in a row
  std::optional<std::uint64_t> nothingToRecordSince;  // host time; unset while there is
};

// Resets what belongs to one build after a build or rebuild: the first
// callback is awaited again.
void rearmWatch(AudioSystem& audio, CaptureWatch& watch);

CaptureCheck checkCapture(AudioSystem& audio, const CaptureDevices& devices, CaptureWatch& watch,
                          std::uint64_t callbackCount);

// Whether the device should be let go when the user picks another output
// although the tap would go on recording through it: a Bluetooth device
// ('tran') held in use costs the headset's battery and can keep it from
// moving to another computer or phone.
bool keepsDeviceInUse(AudioSystem& audio, AudioObjectID device);

// The small decisions of a check, on seconds of the host clock.
bool callbacksStalled(double secondsSinceProgress);
bool firstCallbackOverdue(double awaitedSeconds, int rebuildsSoFar);
bool graceOver(double secondsWithNothingToRecord);

}  // namespace corvela
