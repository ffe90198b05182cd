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
#include "capture/realtime/capture_stream.h"
#include "capture/realtime/format_converter.h"
#include "capture/supervision/silence_watch.h"

namespace corvela {

struct StreamWatch {
  std::optional<FormatWatch> format;  // absent when no format was announced
  // The rate the aggregate device's property (or, without it, the tap's
  // format) gave when read last, and a rate the frame count showed instead
  // (0: none), which holds until the property changes or a build.
  double reportedRate = 0.0;
  double countedRate = 0.0;
  SilenceWatch silence;
  std::int32_t parentPid = 0;
  std::int32_t ownPid = 0;
  OwnProcesses own;  // not "other applications" for the silent-tap line
  bool recordingPermissionExists = false;  // the silent-tap line applies
  bool firstCallbackReported = false;
  // Where the tap's buffers were located last, to locate them again when
  // the stream meets a list of another shape.
  AudioObjectID aggregateDevice = kAudioObjectUnknown;
  AudioObjectID outputDevice = kAudioObjectUnknown;
  std::uint64_t unknownListsSeen = 0;
  bool formatFailed = false;  // an unconvertible change ended capture; its line is out
};

StreamWatch makeStreamWatch(const AudioStreamBasicDescription* announced,
                              std::int32_t parentPid);

// The format the aggregate device delivers: the tap's, at the rate of the
// aggregate device (its main sub-device's), which can differ from the rate
// the tap's format reads; the tap's own rate when the aggregate's cannot
// be read. Nothing when the tap's format cannot be read.
std::optional<AudioStreamBasicDescription> readDeliveredFormat(AudioSystem& audio,
                                                                AudioObjectID tap,
                                                                AudioObjectID aggregateDevice);

// The rate a frame count points to: a common rate within 1 %, else the
// count to the hertz.
double rateOfCount(double framesPerSecond);

// The frame count disagrees with the rate in force by more than this share.
constexpr double kRateGuardShare = 0.02;

// After an aggregate build, before its device starts: finds the tap's
// buffers in the aggregate's input list and reads the delivered format
// again, and tells the stream both. False, with its line printed, when the format
// changed to one that cannot be converted.
bool prepareAggregateInput(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                           AudioObjectID aggregateDevice, AudioObjectID outputDevice,
                           AudioObjectID tap);

// One periodic check. False, with its line printed, when capture must end.
bool checkStream(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                  AudioObjectID tap, AudioObjectID aggregateDevice);

}  // namespace corvela
