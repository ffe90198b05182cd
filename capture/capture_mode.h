// Capture mode: the permission preflight, the tap and the aggregate device,
// the audio callback, the wait for the stop signal and the teardown.
#pragma once

#include "audio/audio_system.h"
#include "capture/setup/permission_preflight.h"
#include "capture/realtime/sample_format.h"

namespace corvela {

// Runs capture mode to its end and returns the process's exit status; the
// stream is the one the request asks for.
int runCaptureMode(AudioSystem& audio, bool isProbeMode, const CaptureRequest& request = {});

// The same, asking the given library for the permission.
int runCaptureMode(AudioSystem& audio, bool isProbeMode, const PreflightLibrary& library,
                   const CaptureRequest& request = {});

}  // namespace corvela
