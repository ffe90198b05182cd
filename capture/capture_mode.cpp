#include "capture/capture_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_block.h"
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

  const std::string outputUID = readOutputDeviceUID(audio);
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

// The wake pipe through which the IO procedure tells the main thread that
// standard output failed. Both ends close on exec.
struct WakePipe {
  int readFd = -1;
  int writeFd = -1;
  WakePipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      readFd = fds[0];
      writeFd = fds[1];
      ::fcntl(readFd, F_SETFD, FD_CLOEXEC);
      ::fcntl(writeFd, F_SETFD, FD_CLOEXEC);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
  }
};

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

// Registers and starts the callback, waits for the stop signal and tears
// everything down. Answers the exit status.
int runUntilStopped(AudioSystem& audio, std::int32_t parentPid) {
  // The IO procedure's client data and its wake pipe outlive the run when
  // the device could be neither stopped nor unregistered, since it may still
  // be called then.
  auto wakePipeOwner = std::make_unique<WakePipe>();
  auto outputOwner = std::make_unique<CaptureOutput>();
  WakePipe& wakePipe = *wakePipeOwner;
  CaptureOutput& output = *outputOwner;
  output.fd = 1;
  output.wakeFd = wakePipe.writeFd;
  const auto release = [&](bool deviceStarted) {
    if (!releaseCaptureObjects(audio, deviceStarted)) {
      // Kept reachable for the rest of the process, never destroyed.
      struct Retained {
        std::vector<std::unique_ptr<WakePipe>> pipes;
        std::vector<std::unique_ptr<CaptureOutput>> outputs;
      };
      static Retained* const retained = new Retained;
      retained->pipes.push_back(std::move(wakePipeOwner));
      retained->outputs.push_back(std::move(outputOwner));
    }
  };

  ioProc = captureIOProc;
  OSStatus status =
      audio.AudioDeviceCreateIOProcID(gAggregateDeviceID, ioProc, &output, &gIOProcID);
  if (status != 0) {
    gIOProcID = nullptr;
    reportFailure("AudioDeviceCreateIOProcID", status);
    releaseCaptureObjects(audio, false);
    return 1;
  }

  status = audio.AudioDeviceStart(gAggregateDeviceID, gIOProcID);
  if (status != 0) {
    reportFailure("AudioDeviceStart", status);
    release(false);  // the device never ran: no stop
    return 1;
  }
  writeStderrLine("info: audio capture running \u2014 waiting for stop signal on stdin\n");

  // Besides the stop byte, capture ends when standard output fails, when the
  // parent application is gone (an orphaned helper would record for hours),
  // and when the device stops working (its sound server went away).
  StopWait wait;
  wait.inputFd = 0;
  wait.wakeFd = wakePipe.readFd;
  wait.parentPid = parentPid;
  wait.stillHealthy = [&] {
    return !output.failed.load(std::memory_order_acquire) && isDeviceAlive(audio);
  };
  stopBuf = 0;
  const StopCause cause = waitForStop(wait, &stopBuf);

  if (cause == StopCause::wakeUp || cause == StopCause::unhealthy) {
    if (output.failed.load(std::memory_order_acquire)) {
      writeStderrLine(std::string("error: write to standard output failed: ") +
                      std::strerror(output.error.load()) + "\n");
    } else {
      writeStderrLine("error: audio device stopped working\n");
    }
    release(true);
    return 1;
  }

  writeStderrLine("info: stopping\n");
  release(true);
  writeStderrLine("info: done\n");
  return 0;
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
