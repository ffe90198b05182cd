// What capture keeps an eye on in the audio itself, on the main thread:
// where the tap's buffers lie after each aggregate build, the tap's format at
// each check and after each build, the silent-tap watchdog, and the
// diagnostics of the first callback. Capture mode calls it at two places:
// after building the aggregate device (before the device starts) and at
// every periodic check, beside the check of the devices.
#pragma once

#include <cstdint>
#include <optional>

#include "audio/audio_system.h"
#include "capture/capture_stream.h"
#include "capture/format_converter.h"
#include "capture/silence_watch.h"

namespace corvela {

struct StreamWatch {
  std::optional<FormatWatch> format;  // absent when no format was announced
  SilenceWatch silence;
  std::int32_t parentPid = 0;
  std::int32_t ownPid = 0;
  OwnProcesses own;  // not "other applications" for the silent-tap line
  bool recordingPermissionExists = false;  // the silent-tap line applies
  bool firstCallbackReported = false;
  bool formatFailed = false;  // an unconvertible change ended capture; its line is out
};

StreamWatch makeStreamWatch(const AudioStreamBasicDescription* announced,
                              std::int32_t parentPid);

// After an aggregate build, before its device starts: finds the tap's
// buffers in the aggregate's input list and reads the tap's format again,
// and tells the stream both. False, with its line printed, when the format
// changed to one that cannot be converted.
bool prepareAggregateInput(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                           AudioObjectID aggregateDevice, AudioObjectID outputDevice,
                           AudioObjectID tap);

// One periodic check. False, with its line printed, when capture must end.
bool checkStream(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                  AudioObjectID tap);

}  // namespace corvela
