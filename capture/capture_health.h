// The periodic check of a running capture: is the recorded output device
// still there, did the audio server restart, do callbacks still come, and
// did the user pick another default output? It only reads; the capture
// flow acts on its answer. Main thread.
//
// A device counts as gone when any of these says so: its own 'livn', the
// aggregate's 'livn', the aggregate's active sub-device list ('agrp'), a read
// of either or of the tap that answers '!obj' or '!dev', or a change of the
// server's restart count ('srst'). Callbacks stall when none came for 2 s
// once they had started; the recording is then made again, and ends only
// when that one, too, delivers nothing for 5 s while other processes play.
// Either way capture goes on around the current
// default output when one works, and ends otherwise. A new default output
// is followed once two checks in a row saw it, so that a device that
// appears and then changes its profile makes one change.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_system.h"
#include "capture/capture_devices.h"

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
  bool lost = false;     // the reason is a device gone, stalled or restarted
};

// What the checks remember between calls.
struct CaptureWatch {
  bool haveRestartCount = false;
  std::uint32_t restartCount = 0;
  std::string pendingUID;  // a new default output seen at the latest check
  std::uint64_t lastCallbackCount = 0;
  std::uint64_t lastProgressHost = 0;  // host time the count last moved (or the watch was armed)
  bool armed = false;          // callbacks had started on this device
  bool remadeForStall = false;  // made again after a stall and silent since
};

// How long callbacks may pause once they had started, and how long a
// recording made again after a stall may take to deliver its first block
// (a new monitor stream of a Linux sound server takes up to about 2 s).
constexpr double kStallSeconds = 2.0;
constexpr double kFirstBlockAfterStallSeconds = 5.0;

// Resets what belongs to one device after a build or rebuild; afterStall
// keeps the watch armed, with the longer limit.
void rearmWatch(AudioSystem& audio, CaptureWatch& watch, bool afterStall);

CaptureCheck checkCapture(AudioSystem& audio, const CaptureDevices& devices, CaptureWatch& watch,
                          std::uint64_t callbackCount);

}  // namespace corvela
