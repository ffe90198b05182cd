// The microphone's device: the default input, opened with an IO procedure
// of its own beside the tap's aggregate device (a microphone that fails
// never stops the system recording), and followed when the default input
// changes or goes away. A Bluetooth headset's microphone is opened only
// once another application records from it: opening an idle one switches
// the headset to its hands-free profile, which lowers its playback to call
// quality for everyone. Nothing here ends capture: without a microphone,
// its channel is silence.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_system.h"
#include "capture/realtime/microphone_channel.h"

namespace corvela {

struct InputDevice {
  AudioObjectID id = kAudioObjectUnknown;  // 0: no input device
  std::string uid;
  std::string name;
  bool bluetooth = false;
  double rate = 48000.0;
};

// The default input device ('dIn ') and what capture needs of it.
InputDevice readDefaultInput(AudioSystem& audio);

// Whether a process other than ownPid records from the device now ('piri',
// and 'pdv#' in the input scope); false when nothing can tell.
bool otherProcessesRecordFrom(AudioSystem& audio, AudioObjectID device, std::int32_t ownPid);

struct MicrophoneInput {
  InputDevice device;        // the default input as last seen (id 0: none)
  bool open = false;         // its IO procedure runs
  bool heldBack = false;     // a Bluetooth input left closed
  AudioDeviceIOProcID ioProcID = nullptr;
  MicrophoneRecord* record = nullptr;  // the client data of the open procedure
  MicrophoneChannel* channel = nullptr;  // where blocks go, once the stream exists
};

// Opens the default input as read, or leaves it closed by the Bluetooth
// rule. Answers the line that says what became of the microphone:
// "info: input device uid=…", "info: no microphone; its channel stays
// silent" or "info: microphone not opened: …".
std::string openMicrophone(AudioSystem& audio, MicrophoneInput& input, const InputDevice& device,
                           std::int32_t ownPid);

// Stops the procedure, destroys it and makes its record inactive.
void closeMicrophone(AudioSystem& audio, MicrophoneInput& input);

// The stream exists: blocks go to the channel from now on.
void attachMicrophoneChannel(MicrophoneInput& input, MicrophoneChannel* channel);

// One periodic check: a new or vanished default input is followed, a
// held-back Bluetooth input is opened once another process records from
// it. Answers the lines to print ("info: input device changed uid=…", …).
std::string followMicrophone(AudioSystem& audio, MicrophoneInput& input, std::int32_t ownPid);

// "system-left,system-right,microphone" or "system,microphone".
std::string channelLayoutLine(std::uint32_t systemChannels);

// The microphone that delivers only zeros while the system audio has
// sound: where a permission can explain it, the parent is told once.
struct MicrophoneSilenceWatch {
  double silentSeconds = 0.0;  // the system had sound, the microphone none
  std::uint64_t systemSoundBlocks = 0;
  std::uint64_t microphoneSoundBlocks = 0;
  bool microphoneSoundSeen = false;
  bool warned = false;
};
inline constexpr double kMicrophoneSilenceSeconds = 30.0;

// One check, `elapsed` seconds after the one before: answers whether to
// warn now.
bool checkMicrophoneSilence(MicrophoneSilenceWatch& watch, double elapsed,
                            std::uint64_t systemSoundBlocks, std::uint64_t microphoneSoundBlocks,
                            bool microphoneOpen);

std::string microphoneSilenceLine(const std::string& parentExecutable);

// "info: 1.25 s of microphone audio lost; silence written in its place"
std::string microphoneLostLine(double seconds);

}  // namespace corvela
