/*
 * Creates, configures and tears down the tap, the aggregate device and its IO procedure, with one
 * CaptureDevices record as the shared state. createTap stores the tap's UUID, buildAggregate names
 * the tap by it, and registerIOProc needs the aggregate's ID from that build. A create call that
 * fails returns before its ID is stored, so the record does not name an object that was never
 * made. chooseStreamFormat leaves the wanted format and block length in the record, where later
 * taps and aggregates pick them up. Failed creations go through reportFailure, which writes the
 * line or keeps it while reports are held.
 */
#include "capture/setup/capture_devices.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/output.h"
#include "platform/platform.h"

namespace corvela {

namespace {

// One step at a time builds devices (the main thread or the thread that runs
// a step for it), but the two may hand over between hold and release.
std::mutex heldMutex;
// Guarded by heldMutex together with held, so a failure lands either in the kept lines or on
// stderr, not between the two.
bool holding = false;
HeldFailures held;

}  // namespace

void reportFailure(const char* call, OSStatus status) {
  const std::string line =
      std::string("error: ") + call + " failed: " + std::to_string(status) + "\n";
  {
    std::lock_guard lock(heldMutex);
    if (holding) {
      held.lines += line;
      // Stays set once one call in the held period has failed this way, whatever the later
      // statuses are.
      held.serverAway = held.serverAway || status == kAudioHardwareNotRunningError;
      return;
    }
  }
  // Written after the lock's scope has ended, so slow output does not block a thread that holds or
  // releases reports.
  writeStderrLine(line);
}

void holdFailureReports() {
  std::lock_guard lock(heldMutex);
  holding = true;
  // Lines left from an earlier hold that was not released are dropped here.
  held = HeldFailures{};
}

HeldFailures releaseFailureReports() {
  std::lock_guard lock(heldMutex);
  holding = false;
  // Takes the lines and empties the store under the same lock that ends the hold, so no line can
  // slip in between.
  return std::exchange(held, HeldFailures{});
}

bool isGoneStatus(OSStatus status) {
  return status == kAudioHardwareBadObjectError || status == kAudioHardwareBadDeviceError;
}

// Neither read's status is passed on: callers have only the ID and the UID to judge by.
OutputDevice readDefaultOutput(AudioSystem& audio) {
  OutputDevice output;
  std::uint32_t outputDeviceSize = sizeof output.id;
  const AudioObjectPropertyAddress defaultOutputPA =
      propAddr(kAudioHardwarePropertyDefaultOutputDevice);
  (void)audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &defaultOutputPA, 0, nullptr,
                                         &outputDeviceSize, &output.id);

  ScopedAudioString outputUIDRef;  // null reads as the empty string
  std::uint32_t outputUIDSize = sizeof(AudioStringRef);
  const AudioObjectPropertyAddress outputUIDPA = propAddr(kAudioDevicePropertyDeviceUID);
  (void)audio.AudioObjectGetPropertyData(output.id, &outputUIDPA, 0, nullptr, &outputUIDSize,
                                         outputUIDRef.out());
  output.uid = outputUIDRef.text();
  return output;
}

namespace {

// Asks the tap for the wanted format; false where the system cannot deliver
// it (the stream then converts what the tap delivers).
bool askTapFormat(AudioSystem& audio, const CaptureDevices& devices) {
  // Without a wanted format nothing is set and the tap keeps its own.
  if (!devices.wantedTapFormat) return false;
  const AudioObjectPropertyAddress formatPA = propAddr(kAudioTapPropertyFormat);
  const AudioStreamBasicDescription& wanted = *devices.wantedTapFormat;
  return audio.AudioObjectSetPropertyData(devices.tapID, &formatPA, 0, nullptr, sizeof wanted,
                                          &wanted) == kAudioHardwareNoError;
}

// Gives the aggregate device an IO buffer of the block's length at the
// tap's rate, within the range the device allows. A device that refuses
// keeps its own: the stream still hands audio on once per block.
void askBlockSize(AudioSystem& audio, const CaptureDevices& devices, AudioObjectID aggregateID) {
  if (devices.blockMs == 0) return;
  // The block length is in milliseconds but the device counts frames, so a rate is needed even
  // when the tap's format could not be read.
  const double rate = devices.tapFormat ? devices.tapFormat->mSampleRate : 48000.0;
  AudioValueRange range{0, 0};
  std::uint32_t rangeSize = sizeof range;
  const AudioObjectPropertyAddress rangePA = propAddr(kAudioDevicePropertyBufferFrameSizeRange);
  if (audio.AudioObjectGetPropertyData(aggregateID, &rangePA, 0, nullptr, &rangeSize, &range) !=
      kAudioHardwareNoError) {
    // A failed read may have written part of the range, so both ends go back to 0 before
    // blockFrames sees them.
    range = {0, 0};
  }
  const std::uint32_t frames = blockFrames(devices.blockMs, rate, range.mMinimum, range.mMaximum);
  const AudioObjectPropertyAddress sizePA = propAddr(kAudioDevicePropertyBufferFrameSize);
  (void)audio.AudioObjectSetPropertyData(aggregateID, &sizePA, 0, nullptr, sizeof frames, &frames);
}

}  // namespace

bool createTap(AudioSystem& audio, CaptureDevices& devices) {
  // The empty exclusion list leaves no process out of the stereo mix.
  TapDescription tapDesc = stereoGlobalTapButExcludeProcesses({});
  tapDesc.name = "corvela-audio-tap";
  tapDesc.isPrivate = true;
  tapDesc.muteBehavior = CATapUnmuted;  // the tapped audio goes on playing
  tapDesc.uuid = platform::randomUUIDString();

  AudioObjectID tapID = kAudioObjectUnknown;
  const OSStatus status = audio.AudioHardwareCreateProcessTap(tapDesc, &tapID);
  if (status != 0) {
    reportFailure("AudioHardwareCreateProcessTap", status);
    return false;  // a failed call created nothing, whatever it wrote
  }
  devices.tapID = tapID;
  // buildAggregate refers to the tap by this UUID and not by its object ID, so the two must be
  // replaced together when a new tap is made.
  devices.tapUID = tapDesc.uuid;
  // Gives a replacement tap the format chosen for an earlier one; before chooseStreamFormat has
  // set a format this does nothing. devices.tapFormat is not refreshed here, so a caller that
  // needs the new tap's format has to read it.
  askTapFormat(audio, devices);
  return true;
}

std::optional<AudioStreamBasicDescription> chooseStreamFormat(AudioSystem& audio,
                                                              CaptureDevices& devices,
                                                              const CaptureRequest& request) {
  // Stored before the early return below, so a request for a block length alone still reaches
  // askBlockSize at the next build.
  devices.blockMs = request.blockMs;
  CaptureRequest format = request;
  // The block length is no part of the format. Cleared in the copy, it cannot make an otherwise
  // empty request look like a request for another format.
  format.blockMs = 0;
  if (isDefaultRequest(format)) return devices.tapFormat;
  AudioStreamBasicDescription base{};
  if (devices.tapFormat) {
    base = *devices.tapFormat;
  } else {
    base.mSampleRate = 48000.0;
    base.mChannelsPerFrame = 2;
  }
  const AudioStreamBasicDescription wanted = requestedFormat(base, format);
  devices.wantedTapFormat = wanted;
  // The tap is read back after it accepts, since what it delivers decides the conversion. If that
  // read fails, tapFormat becomes empty. The wanted format is returned whether or not the tap
  // agreed.
  if (askTapFormat(audio, devices)) devices.tapFormat = readTapFormat(audio, devices.tapID);
  return wanted;
}

std::optional<AudioStreamBasicDescription> readTapFormat(AudioSystem& audio, AudioObjectID tapID,
                                                         OSStatus* status) {
  const AudioObjectPropertyAddress fmtPA = propAddr(kAudioTapPropertyFormat);
  std::uint32_t fmtSize = sizeof(AudioStreamBasicDescription);
  AudioStreamBasicDescription fmt{};
  const OSStatus read = audio.AudioObjectGetPropertyData(tapID, &fmtPA, 0, nullptr, &fmtSize, &fmt);
  // Written on success too, so a caller can tell why the result is empty without presetting the
  // variable.
  if (status != nullptr) *status = read;
  if (read != 0) return std::nullopt;
  return fmt;
}

namespace {

bool tapOnlyAggregateRequested() {
  const char* value = std::getenv("CORVELA_TAP_ONLY_AGGREGATE");
  // Read afresh at each build, and only the exact text "1" counts: "true" or "01" keep the output
  // device in the aggregate.
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::optional<double> readNominalRate(AudioSystem& audio, AudioObjectID device) {
  const AudioObjectPropertyAddress ratePA = propAddr(kAudioDevicePropertyNominalSampleRate);
  double rate = 0.0;
  std::uint32_t size = sizeof rate;
  // The range test is negated as a whole so that NaN, which fails every comparison, is refused
  // along with rates outside 1000 to 1000000.
  if (audio.AudioObjectGetPropertyData(device, &ratePA, 0, nullptr, &size, &rate) != 0 ||
      size != sizeof rate || !(rate >= 1000.0 && rate <= 1e6)) {
    return std::nullopt;
  }
  return rate;
}

bool buildAggregate(AudioSystem& audio, CaptureDevices& devices, const OutputDevice& output) {
  AggregateDeviceDescription aggregateProps;
  aggregateProps.name = "CorvelaAudioCapture";
  // Fresh on every build: destroying the previous one may not be finished.
  aggregateProps.uid = "tech.corvela.audio." + platform::randomUUIDString();
  aggregateProps.mainSubDevice = output.uid;
  aggregateProps.isPrivate = true;
  aggregateProps.isStacked = false;
  aggregateProps.tapAutoStart = true;
  aggregateProps.subDevices = {AggregateSubDevice{output.uid}};
  aggregateProps.taps = {AggregateSubTap{devices.tapUID, true}};
  const bool tapOnly = tapOnlyAggregateRequested();
  if (tapOnly) {
    aggregateProps.mainSubDevice.clear();
    aggregateProps.subDevices.clear();
  }

  AudioObjectID aggregateID = kAudioObjectUnknown;
  const OSStatus status = audio.AudioHardwareCreateAggregateDevice(aggregateProps, &aggregateID);
  if (status != 0) {
    reportFailure("AudioHardwareCreateAggregateDevice", status);
    return false;
  }
  if (tapOnly) {
    writeStderrLine(
        "info: aggregate device holds the tap only (CORVELA_TAP_ONLY_AGGREGATE=1, for testing "
        "only)\n");
  }
  devices.aggregateID = aggregateID;
  // The buffer size belongs to the device object, so a rebuilt aggregate does not inherit it and
  // must be asked again.
  askBlockSize(audio, devices, aggregateID);
  devices.output = output;
  return true;
}

// Needs the aggregate from buildAggregate and does not start it. The client data must stay valid
// until the procedure can no longer be called, which tearDownAggregate answers.
bool registerIOProc(AudioSystem& audio, CaptureDevices& devices, AudioDeviceIOProc proc,
                    void* clientData) {
  AudioDeviceIOProcID ioProcID = nullptr;
  const OSStatus status =
      audio.AudioDeviceCreateIOProcID(devices.aggregateID, proc, clientData, &ioProcID);
  if (status != 0) {
    reportFailure("AudioDeviceCreateIOProcID", status);
    return false;
  }
  devices.ioProcID = ioProcID;
  return true;
}

bool tearDownAggregate(AudioSystem& audio, CaptureDevices& devices) {
  bool ioProcQuiet = true;
  if (devices.ioProcID != nullptr) {
    // A device that was not started has nothing to stop, so it counts as stopped even if
    // destroying the procedure fails.
    bool stopped = !devices.started;
    if (devices.started) {
      const OSStatus status = audio.AudioDeviceStop(devices.aggregateID, devices.ioProcID);
      stopped = status == 0;
    }
    // A stop or destroy that answers '!obj' or '!dev' does not prove that the
    // system no longer calls the procedure: the caller's IO procedure record
    // settles that.
    const OSStatus destroyed = audio.AudioDeviceDestroyIOProcID(devices.aggregateID, devices.ioProcID);
    // Either proof is enough. A failed stop followed by a destroy that returns 0 gives true; a
    // started device where both calls fail gives false.
    ioProcQuiet = stopped || destroyed == 0;
  }
  if (devices.aggregateID != kAudioObjectUnknown) {
    (void)audio.AudioHardwareDestroyAggregateDevice(devices.aggregateID);
  }
  // The fields are cleared even when calls failed, so a second call finds nothing to do and
  // answers true. A false answer therefore comes only once and the caller must keep it. The tap's
  // fields stay untouched for the next build.
  devices.started = false;
  devices.ioProcID = nullptr;
  devices.aggregateID = kAudioObjectUnknown;
  return ioProcQuiet;
}

bool releaseCaptureObjects(AudioSystem& audio, CaptureDevices& devices) {
  // The aggregate goes first because it uses the tap. The answer concerns the IO procedure alone;
  // the status of destroying the tap is ignored.
  const bool quiet = tearDownAggregate(audio, devices);
  if (devices.tapID != kAudioObjectUnknown) (void)audio.AudioHardwareDestroyProcessTap(devices.tapID);
  devices.tapID = kAudioObjectUnknown;
  return quiet;
}

}  // namespace corvela
