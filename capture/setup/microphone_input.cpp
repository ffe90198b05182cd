/*
 * Opens the default input device as the microphone, follows changes to it, and words the messages
 * about it. A MicrophoneInput carries the state between calls: the device is open, held back, or
 * neither after a failed start, and followMicrophone chooses its step from that and a fresh read
 * of the default. The IO procedure gets a MicrophoneRecord and not the channel itself, so a
 * channel can be attached after the start and cut off at close. The functions return their lines
 * for the caller to print, and an empty string means nothing to tell.
 */
#include "capture/setup/microphone_input.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "capture/setup/capture_devices.h"
#include "capture/supervision/capture_limits.h"

namespace corvela {

namespace {

std::string readString(AudioSystem& audio, AudioObjectID object,
                       AudioObjectPropertySelector selector) {
  ScopedAudioString text;
  std::uint32_t size = sizeof(AudioStringRef);
  const AudioObjectPropertyAddress address = propAddr(selector);
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, text.out()) != 0) {
    return "";
  }
  return text.text();
}

std::vector<AudioObjectID> readIDs(AudioSystem& audio, AudioObjectID object,
                                   const AudioObjectPropertyAddress& address) {
  std::uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0) return {};
  // Division drops a trailing partial ID. A list of 12 bytes gives three IDs; if the second call
  // then returns only 8 bytes, the resize below cuts them to two.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  std::uint32_t readSize = std::uint32_t(ids.size() * sizeof(AudioObjectID));
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &readSize, ids.data()) != 0) {
    return {};
  }
  ids.resize(readSize / sizeof(AudioObjectID));
  return ids;
}

// Records stay reachable for the rest of the process: the system may call
// a procedure whose stop failed at any time.
MicrophoneRecord* newMicrophoneRecord(MicrophoneChannel* channel) {
  // The vector is allocated once and not deleted, so no destructor runs at exit while a procedure
  // could still be called. Holding the records by pointer keeps their addresses fixed as the
  // vector grows. Each start attempt adds one, including those that fail.
  static auto* const records = new std::vector<std::unique_ptr<MicrophoneRecord>>;
  records->push_back(std::make_unique<MicrophoneRecord>());
  // The release store makes what was written to the channel beforehand, such as its startInput,
  // visible to a thread that loads the pointer with acquire.
  records->back()->channel.store(channel, std::memory_order_release);
  return records->back().get();
}

std::string inputLine(const InputDevice& device) {
  return "info: input device uid=" + device.uid + "\n";
}

const char* const kNoMicrophoneLine = "info: no microphone; its channel stays silent\n";

std::string heldBackLine(const InputDevice& device) {
  return "info: microphone not opened: \"" + device.name +
         "\" is a Bluetooth headset that no application records from (opening it would lower "
         "its playback to call quality)\n";
}

// Creates and starts the procedure; false (nothing left behind) when the
// system refused.
bool startMicrophone(AudioSystem& audio, MicrophoneInput& input) {
  // The channel's timeline starts before the procedure exists, so no block can arrive ahead of it.
  // The channel may be null here; attachMicrophoneChannel then supplies it later.
  if (input.channel != nullptr) input.channel->startInput(input.device.rate);
  MicrophoneRecord* record = newMicrophoneRecord(input.channel);
  AudioDeviceIOProcID procID = nullptr;
  // A null ID counts as a refusal even with status 0, since the start, stop and destroy calls need
  // an ID to name the procedure.
  if (audio.AudioDeviceCreateIOProcID(input.device.id, microphoneIOProc, record, &procID) != 0 ||
      procID == nullptr) {
    return false;
  }
  if (audio.AudioDeviceStart(input.device.id, procID) != 0) {
    (void)audio.AudioDeviceDestroyIOProcID(input.device.id, procID);
    (void)deactivateMicrophoneRecord(*record, kStopPatienceSeconds);
    return false;
  }
  // Set only after both calls succeeded, so an open input has a procedure and a record for
  // closeMicrophone to undo.
  input.ioProcID = procID;
  input.record = record;
  input.open = true;
  return true;
}

}  // namespace

InputDevice readDefaultInput(AudioSystem& audio) {
  InputDevice device;
  std::uint32_t size = sizeof device.id;
  const AudioObjectPropertyAddress defaultPA = propAddr(kAudioHardwarePropertyDefaultInputDevice);
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &defaultPA, 0, nullptr, &size,
                                       &device.id) != 0) {
    device.id = kAudioObjectUnknown;
  }
  if (device.id == kAudioObjectUnknown) return device;
  device.uid = readString(audio, device.id, kAudioDevicePropertyDeviceUID);
  device.name = readString(audio, device.id, kAudioObjectPropertyName);
  // The name is shown to the user when the microphone is held back, so an unreadable one is
  // replaced by the UID.
  if (device.name.empty()) device.name = device.uid;
  std::uint32_t transport = 0;
  std::uint32_t transportSize = sizeof transport;
  const AudioObjectPropertyAddress transportPA = propAddr(kAudioDevicePropertyTransportType);
  if (audio.AudioObjectGetPropertyData(device.id, &transportPA, 0, nullptr, &transportSize,
                                       &transport) == 0) {
    device.bluetooth = transport == kAudioDeviceTransportTypeBluetooth ||
                       transport == kAudioDeviceTransportTypeBluetoothLE;
  }
  // A rate that is unreadable or out of range leaves the one InputDevice starts with.
  if (const std::optional<double> rate = readNominalRate(audio, device.id)) device.rate = *rate;
  return device;
}

// Counts a process only if it is not this one, is running input, and lists this very device among
// its input devices. Recording from another microphone does not count.
bool otherProcessesRecordFrom(AudioSystem& audio, AudioObjectID device, std::int32_t ownPid) {
  const AudioObjectPropertyAddress pidPA = propAddr(kAudioProcessPropertyPID);
  const AudioObjectPropertyAddress inputPA = propAddr(kAudioProcessPropertyIsRunningInput);
  const AudioObjectPropertyAddress devicesPA =
      propAddr(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput);
  for (AudioObjectID process :
       readIDs(audio, kAudioObjectSystemObject, propAddr(kAudioHardwarePropertyProcessObjectList))) {
    std::int32_t pid = 0;
    std::uint32_t pidSize = sizeof pid;
    // A process whose PID cannot be read is skipped, as one may quit between the listing and this
    // query. Skipping our own keeps this tool from being its own reason to open the headset.
    if (audio.AudioObjectGetPropertyData(process, &pidPA, 0, nullptr, &pidSize, &pid) != 0 ||
        pid == ownPid) {
      continue;
    }
    std::uint32_t running = 0;
    std::uint32_t runningSize = sizeof running;
    if (audio.AudioObjectGetPropertyData(process, &inputPA, 0, nullptr, &runningSize, &running) != 0 ||
        running != 1) {
      continue;
    }
    const std::vector<AudioObjectID> devices = readIDs(audio, process, devicesPA);
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) return true;
  }
  return false;
}

// Overwrites input.device without closing anything, and closeMicrophone stops whatever device is
// stored there. An open input must therefore be closed first, as followMicrophone does.
std::string openMicrophone(AudioSystem& audio, MicrophoneInput& input, const InputDevice& device,
                           std::int32_t ownPid) {
  input.device = device;
  input.heldBack = false;
  if (device.id == kAudioObjectUnknown) return kNoMicrophoneLine;
  if (device.bluetooth && !otherProcessesRecordFrom(audio, device.id, ownPid)) {
    input.heldBack = true;
    return heldBackLine(device);
  }
  // A refused start leaves both open and heldBack false, the state in which followMicrophone does
  // not try the same device again.
  if (!startMicrophone(audio, input)) return kNoMicrophoneLine;
  return inputLine(device);
}

void closeMicrophone(AudioSystem& audio, MicrophoneInput& input) {
  // Lets followMicrophone call this without checking whether the old device was ever opened.
  if (!input.open) return;
  (void)audio.AudioDeviceStop(input.device.id, input.ioProcID);
  (void)audio.AudioDeviceDestroyIOProcID(input.device.id, input.ioProcID);
  // Whatever the stop said, the record no longer reaches the channel.
  if (input.record != nullptr) (void)deactivateMicrophoneRecord(*input.record, kStopPatienceSeconds);
  // The channel pointer stays in place, so the next device that opens feeds the same channel.
  input.open = false;
  input.ioProcID = nullptr;
  input.record = nullptr;
}

void attachMicrophoneChannel(MicrophoneInput& input, MicrophoneChannel* channel) {
  // Kept even when nothing is open, so a later startMicrophone finds it. With an open input the
  // channel must not be null, because it is used at once below.
  input.channel = channel;
  if (input.open && input.record != nullptr) {
    // The procedure runs but has never reached a channel: the channel's
    // timeline starts before its first block comes.
    channel->startInput(input.device.rate);
    input.record->channel.store(channel, std::memory_order_release);
  }
}

std::string followMicrophone(AudioSystem& audio, MicrophoneInput& input, std::int32_t ownPid) {
  const InputDevice now = readDefaultInput(audio);
  // Both must match: a known ID with a different UID is treated as another device.
  const bool sameDevice = now.id == input.device.id && now.uid == input.device.uid;
  if (sameDevice && now.id == kAudioObjectUnknown) return "";
  if (sameDevice && input.open) {
    std::uint32_t alive = 1;
    std::uint32_t size = sizeof alive;
    const AudioObjectPropertyAddress alivePA = propAddr(kAudioDevicePropertyDeviceIsAlive);
    const OSStatus status =
        audio.AudioObjectGetPropertyData(now.id, &alivePA, 0, nullptr, &size, &alive);
    // Only a status that says the object is gone, or a successful read of 0, counts as lost. Any
    // other read error leaves the microphone running.
    if (!isGoneStatus(status) && !(status == 0 && alive == 0)) return "";
    closeMicrophone(audio, input);
    // Forgetting the device makes the next call see the current default as a new one, so it is
    // tried again even if it is the same device.
    input.device = InputDevice{};
    return kNoMicrophoneLine;
  }
  if (sameDevice && !input.heldBack) return "";  // one that could not be opened is not tried again
  if (sameDevice) {
    // The headset stays closed until another process records from it; each call asks again.
    if (!otherProcessesRecordFrom(audio, now.id, ownPid)) return "";
    // Cleared before the attempt, so a start that fails here is not repeated on later calls.
    input.heldBack = false;
    if (!startMicrophone(audio, input)) return kNoMicrophoneLine;
    return inputLine(now);
  }
  // Another default input (or none any more).
  closeMicrophone(audio, input);
  const std::string line = openMicrophone(audio, input, now, ownPid);
  // The change is announced only if the new device opened; otherwise the line from openMicrophone
  // says why there is no microphone.
  if (input.open) return "info: input device changed uid=" + now.uid + "\n";
  return line;
}

std::string channelLayoutLine(std::uint32_t systemChannels) {
  return systemChannels == 1 ? "info: channel layout system,microphone\n"
                             : "info: channel layout system-left,system-right,microphone\n";
}

bool checkMicrophoneSilence(MicrophoneSilenceWatch& watch, double elapsed,
                            std::uint64_t systemSoundBlocks, std::uint64_t microphoneSoundBlocks,
                            bool microphoneOpen) {
  // The block counts are running totals, so a difference from the last call means sound came in
  // between.
  const bool systemSound = systemSoundBlocks != watch.systemSoundBlocks;
  if (microphoneSoundBlocks != watch.microphoneSoundBlocks) watch.microphoneSoundSeen = true;
  // Updated before the early return, so the next call compares against this one and not against an
  // older total.
  watch.systemSoundBlocks = systemSoundBlocks;
  watch.microphoneSoundBlocks = microphoneSoundBlocks;
  if (watch.warned || watch.microphoneSoundSeen || !microphoneOpen) return false;
  // Time counts only while the system has sound, as a quiet room with nothing playing is no sign
  // of a blocked microphone. With calls 1 s apart, ten calls of which four saw system sound add 4
  // s.
  if (systemSound) watch.silentSeconds += elapsed;
  if (watch.silentSeconds < kMicrophoneSilenceSeconds) return false;
  // One warning per watch; after it, or after any microphone sound, the function keeps answering
  // false.
  watch.warned = true;
  return true;
}

std::string microphoneSilenceLine(const std::string& parentExecutable) {
  return "info: the microphone has delivered only silence for 30 s \u2014 microphone access may "
         "not be allowed for the application that started this tool (" +
         (parentExecutable.empty() ? std::string("unknown") : parentExecutable) + ")\n";
}

std::string microphoneLostLine(double seconds) {
  char text[32];
  // Two decimals are always printed, so 1.5 reads "1.50"; snprintf cuts a longer number to fit the
  // array.
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return std::string("info: ") + text + " s of microphone audio lost; silence written in its place\n";
}

}  // namespace corvela
