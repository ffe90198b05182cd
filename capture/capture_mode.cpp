#include "capture/capture_mode.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_stream.h"
#include "capture/capture_watch.h"
#include "capture/sample_rate_text.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/stop_wait.h"

namespace corvela {

namespace {

// The capture state, written on the main thread in set-up order and read at
// teardown. The IO procedure never touches it.
AudioObjectID gAggregateDeviceID = kAudioObjectUnknown;
AudioDeviceIOProcID gIOProcID = nullptr;  // null until registered
AudioObjectID gTapID = kAudioObjectUnknown;
AudioDeviceIOProc ioProc = nullptr;
unsigned char stopBuf = 0;
// What set-up learnt: the device the capture records, and the stream format
// announced on standard error (absent when it could not be read).
std::string gRecordedOutputUID;
AudioObjectID gOutputDeviceID = kAudioObjectUnknown;  // the device the aggregate was built around
std::optional<AudioStreamBasicDescription> gAnnouncedFormat;

// How long the writer may go on handing over audio after the device stopped.
constexpr double kDrainSeconds = 2.0;

void reportFailure(const char* call, OSStatus status) {
  writeStderrLine(std::string("error: ") + call + " failed: " + std::to_string(status) + "\n");
}

// Releases whatever exists, newest first. The device is stopped only when it
// was started. Statuses do not change what is attempted: every release is
// made. Answers whether the IO procedure can no longer be called (it was
// never registered, or the device stopped, or the registration is gone).
bool releaseCaptureObjects(AudioSystem& audio, bool deviceStarted) {
  bool ioProcQuiet = true;
  if (gIOProcID != nullptr) {
    bool stopped = !deviceStarted;
    if (deviceStarted) stopped = audio.AudioDeviceStop(gAggregateDeviceID, gIOProcID) == 0;
    const bool destroyed = audio.AudioDeviceDestroyIOProcID(gAggregateDeviceID, gIOProcID) == 0;
    ioProcQuiet = stopped || destroyed;
  }
  if (gAggregateDeviceID != kAudioObjectUnknown) {
    (void)audio.AudioHardwareDestroyAggregateDevice(gAggregateDeviceID);
  }
  if (gTapID != kAudioObjectUnknown) (void)audio.AudioHardwareDestroyProcessTap(gTapID);
  return ioProcQuiet;
}

// The default output device's UID; empty when the device or its UID cannot be read.
std::string readOutputDeviceUID(AudioSystem& audio) {
  AudioObjectID outputDeviceID = kAudioObjectUnknown;
  std::uint32_t outputDeviceSize = sizeof outputDeviceID;
  const AudioObjectPropertyAddress defaultOutputPA =
      propAddr(kAudioHardwarePropertyDefaultOutputDevice);
  (void)audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &defaultOutputPA, 0, nullptr,
                                         &outputDeviceSize, &outputDeviceID);
  gOutputDeviceID = outputDeviceID;

  ScopedAudioString outputUIDRef;  // null reads as the empty string
  std::uint32_t outputUIDSize = sizeof(AudioStringRef);
  const AudioObjectPropertyAddress outputUIDPA = propAddr(kAudioDevicePropertyDeviceUID);
  (void)audio.AudioObjectGetPropertyData(outputDeviceID, &outputUIDPA, 0, nullptr,
                                         &outputUIDSize, outputUIDRef.out());
  return outputUIDRef.text();
}

// Builds the tap and the aggregate device around the default output device.
// On failure reports it, releases what was created and answers false.
bool setUpTapAndAggregateDevice(AudioSystem& audio) {
  gAggregateDeviceID = kAudioObjectUnknown;
  gIOProcID = nullptr;
  gTapID = kAudioObjectUnknown;
  gAnnouncedFormat.reset();

  const std::string outputUID = readOutputDeviceUID(audio);
  gRecordedOutputUID = outputUID;
  writeStderrLine("info: output device uid=" + outputUID + "\n");

  TapDescription tapDesc = stereoGlobalTapButExcludeProcesses({});
  tapDesc.name = "corvela-audio-tap";
  tapDesc.isPrivate = true;
  tapDesc.muteBehavior = CATapUnmuted;  // the tapped audio goes on playing
  tapDesc.uuid = platform::randomUUIDString();

  OSStatus status = audio.AudioHardwareCreateProcessTap(tapDesc, &gTapID);
  if (status != 0) {
    gTapID = kAudioObjectUnknown;  // a failed call created nothing, whatever it wrote
    reportFailure("AudioHardwareCreateProcessTap", status);
    return false;
  }
  const std::string tapUID = tapDesc.uuid;

  const AudioObjectPropertyAddress fmtPA = propAddr(kAudioTapPropertyFormat);
  std::uint32_t fmtSize = sizeof(AudioStreamBasicDescription);
  AudioStreamBasicDescription fmt{};
  if (audio.AudioObjectGetPropertyData(gTapID, &fmtPA, 0, nullptr, &fmtSize, &fmt) == 0) {
    writeStderrLine(formatLine(fmt));
    gAnnouncedFormat = fmt;
  }
  writeStderrLine("info: tap created uid=" + tapUID + "\n");

  AggregateDeviceDescription aggregateProps;
  aggregateProps.name = "CorvelaAudioCapture";
  aggregateProps.uid = "tech.corvela.audio." + platform::randomUUIDString();
  aggregateProps.mainSubDevice = outputUID;
  aggregateProps.isPrivate = true;
  aggregateProps.isStacked = false;
  aggregateProps.tapAutoStart = true;
  aggregateProps.subDevices = {AggregateSubDevice{outputUID}};
  aggregateProps.taps = {AggregateSubTap{tapUID, true}};

  status = audio.AudioHardwareCreateAggregateDevice(aggregateProps, &gAggregateDeviceID);
  if (status != 0) {
    gAggregateDeviceID = kAudioObjectUnknown;
    reportFailure("AudioHardwareCreateAggregateDevice", status);
    releaseCaptureObjects(audio, false);
    return false;
  }
  writeStderrLine("info: aggregate device ready\n");
  return true;
}

// Whether the aggregate device still works. A device that cannot answer the
// question is taken to work: only an explicit "not alive" ends capture.
bool isDeviceAlive(AudioSystem& audio) {
  const AudioObjectPropertyAddress alivePA = propAddr(kAudioDevicePropertyDeviceIsAlive);
  std::uint32_t alive = 1;
  std::uint32_t aliveSize = sizeof alive;
  if (audio.AudioObjectGetPropertyData(gAggregateDeviceID, &alivePA, 0, nullptr, &aliveSize,
                                       &alive) != 0) {
    return true;
  }
  return alive != 0;
}

// Follows the default output device: when the user picks another, the
// aggregate device is asked to record that one from now on. A system that
// cannot (Core Audio keeps the device it was built on) goes on as before, and
// is not asked again for the same device; any other failure is tried again
// at the next check.
void followDefaultOutput(AudioSystem& audio) {
  const std::string uid = readOutputDeviceUID(audio);
  if (uid.empty() || uid == gRecordedOutputUID) return;
  ScopedAudioString uidRef;
  *uidRef.out() = AudioStringCreate(uid);
  AudioStringRef value = *uidRef.out();
  const AudioObjectPropertyAddress mainPA = propAddr(kAudioAggregateDevicePropertyMainSubDevice);
  const OSStatus status = audio.AudioObjectSetPropertyData(gAggregateDeviceID, &mainPA, 0, nullptr,
                                                           sizeof value, &value);
  if (status == 0) writeStderrLine("info: output device changed uid=" + uid + "\n");
  if (status == 0 || status == kAudioHardwareUnsupportedOperationError) gRecordedOutputUID = uid;
}

// Registers and starts the callback, waits for the stop signal and tears
// everything down. Answers the exit status.
int runUntilStopped(AudioSystem& audio, std::int32_t parentPid) {
  // The stream is the IO procedure's client data and the writer thread's
  // work. It outlives the run when the device could be neither stopped nor
  // unregistered (the procedure may still be called), or when the writer is
  // still blocked on standard output.
  auto streamOwner = std::make_unique<CaptureStream>(
      1, captureStreamFormat(gAnnouncedFormat ? &*gAnnouncedFormat : nullptr));
  CaptureStream& stream = *streamOwner;
  const auto retain = [&] {
    // Kept reachable for the rest of the process, never destroyed.
    static auto* const retained = new std::vector<std::unique_ptr<CaptureStream>>;
    retained->push_back(std::move(streamOwner));
  };
  CaptureWatch watch =
      makeCaptureWatch(gAnnouncedFormat ? &*gAnnouncedFormat : nullptr, parentPid);
  if (!prepareAggregateInput(audio, watch, stream, gAggregateDeviceID, gOutputDeviceID, gTapID)) {
    releaseCaptureObjects(audio, false);
    return 1;
  }

  ioProc = captureIOProc;
  OSStatus status =
      audio.AudioDeviceCreateIOProcID(gAggregateDeviceID, ioProc, &stream, &gIOProcID);
  if (status != 0) {
    gIOProcID = nullptr;
    reportFailure("AudioDeviceCreateIOProcID", status);
    releaseCaptureObjects(audio, false);
    return 1;
  }
  if (!stream.startWriter()) {
    writeStderrLine("error: cannot start the output writer\n");
    releaseCaptureObjects(audio, false);
    return 1;
  }

  status = audio.AudioDeviceStart(gAggregateDeviceID, gIOProcID);
  if (status != 0) {
    reportFailure("AudioDeviceStart", status);
    if (!releaseCaptureObjects(audio, false)) retain();  // the device never ran: no stop
    return 1;
  }
  writeStderrLine("info: audio capture running \u2014 waiting for stop signal on stdin\n");

  // Besides the stop byte, capture ends when standard output fails, when the
  // parent application is gone (an orphaned helper would record for hours),
  // and when the device stops working (its sound server went away). The
  // periodic check also follows the default output device.
  StopWait wait;
  wait.inputFd = 0;
  wait.wakeFd = stream.failureWakeFd();
  wait.parentPid = parentPid;
  wait.stillHealthy = [&] {
    if (stream.outputFailed()) return false;
    if (!checkCapture(audio, watch, stream, gTapID)) return false;
    followDefaultOutput(audio);
    return isDeviceAlive(audio);
  };
  stopBuf = 0;
  const StopCause cause = waitForStop(wait, &stopBuf);

  if (cause == StopCause::wakeUp || cause == StopCause::unhealthy) {
    const bool outputFailed = stream.outputFailed();
    if (outputFailed) {
      writeStderrLine(std::string("error: write to standard output failed: ") +
                      std::strerror(stream.outputError()) + "\n");
    } else if (!watch.formatFailed) {
      writeStderrLine("error: audio device stopped working\n");
    }
    const bool quiet = releaseCaptureObjects(audio, true);
    if (quiet) stream.endInput();
    // What the device recorded before it died still goes out, in the time a
    // normal stop allows; a failed output takes nothing more.
    if (!quiet || outputFailed || !stream.waitUntilWritten(kDrainSeconds)) {
      stream.abandon();
      retain();
    }
    return 1;
  }

  // The last two lines of a stop are "stopping" and "done": silence still
  // owed for a reader's stall is told before them, though the writer puts it
  // out during the drain.
  const bool quiet = releaseCaptureObjects(audio, true);
  if (!quiet) {
    // The procedure may still be called: the stream stays, and the writer
    // goes on with whatever comes.
    retain();
    writeStderrLine("info: stopping\n");
    writeStderrLine("info: done\n");
    return 0;
  }
  stream.endInput();
  stream.reportOwedSilence();
  writeStderrLine("info: stopping\n");
  if (stream.waitUntilWritten(kDrainSeconds)) {
    writeStderrLine("info: done\n");
    return 0;
  }
  if (stream.outputFailed()) {
    writeStderrLine(std::string("error: write to standard output failed: ") +
                    std::strerror(stream.outputError()) + "\n");
  } else {
    const std::uint64_t undelivered = stream.undeliveredBytes();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", stream.secondsOf(undelivered));
    writeStderrLine(std::string("error: ") + seconds + " s of audio (" +
                    std::to_string(undelivered) +
                    " bytes) not delivered (standard output not read in time)\n");
  }
  stream.abandon();
  retain();
  return 1;
}

}  // namespace

int runCaptureMode(AudioSystem& audio, bool isProbeMode) {
  return runCaptureMode(audio, isProbeMode, systemPreflightLibrary());
}

int runCaptureMode(AudioSystem& audio, bool isProbeMode, const PreflightLibrary& library) {
  const std::int32_t parentPid = currentParentPid();
  // A reader that goes away must surface as a failed write, not kill the
  // process before it releases the tap and the device.
  ::signal(SIGPIPE, SIG_IGN);
  const PreflightResult preflight = runPermissionPreflight(library, isProbeMode);
  if (!preflight.goOn) return preflight.exitStatus;
  if (!setUpTapAndAggregateDevice(audio)) return 1;
  return runUntilStopped(audio, parentPid);
}

}  // namespace corvela
