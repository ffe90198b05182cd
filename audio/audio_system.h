// The audio operations the tool uses, shaped after Core Audio's C interface:
// object ids, four-character property selectors, byte sizes in and out, and
// signed 32-bit statuses (0 = success). The meeting scan and the capture flow
// talk to the audio system only through this header, so they read like the
// algorithm they implement; each backend (simulated, Linux sound server,
// Core Audio) implements AudioSystem in its own files.
//
// Contract every backend keeps:
// - Property reads take an address (selector, global scope, main element) and
//   no qualifier. AudioObjectGetPropertyDataSize reports the byte size of the
//   property's value. AudioObjectGetPropertyData takes the capacity in
//   *ioDataSize, writes at most that many bytes and stores the bytes it wrote.
//   A status other than 0 leaves *outData untouched, so the value the caller
//   preset stands.
// - String properties ('uid ', 'pbid') are read into an AudioStringRef
//   (8 bytes). A successful read stores a new string, or null when the object
//   has none; the caller owns it and releases it with AudioStringRelease
//   (ScopedAudioString does that).
// - The process list ('prs#') holds 4-byte process object ids. Its size may
//   change between the size query and the read; the read then fills fewer
//   ids than the size promised and reports how many bytes it wrote.
// - Object ids are never 0 for an object that exists; 0 names nothing.
// - Every call is made from one thread at a time, except the IO procedure,
//   which the backend calls on a thread of its own between AudioDeviceStart
//   and the return of AudioDeviceStop. AudioDeviceStop returns only once no
//   call of the IO procedure is running or will start.
// - The IO procedure's input time stamp, when the backend gives one, says in
//   mFlags which of its times are valid. The sample time is the position of
//   the block's first frame on the device's timeline: a jump beyond the
//   previous block's end means the system lost input, but a timeline may
//   also be reset, and a new device starts one of its own. The host time is
//   when the block's first frame was recorded, on the host clock. A backend
//   whose host times place a block well but whose first blocks come late
//   (a Linux monitor stream starts seconds after it was asked to) may fill
//   mHostTime without flagging it valid: it then places the block against
//   other streams (the microphone), but a late first block is not taken
//   for lost input.
// - The host clock (AudioGetCurrentHostTime, AudioGetHostClockFrequency) is
//   machine-wide and monotonic; an input time stamp that carries
//   kAudioTimeStampHostTimeValid gives the block's host time on that clock.
// - 'slay' is read in the input scope (kAudioObjectPropertyScopeInput): a
//   variable-length AudioBufferList, one entry for each buffer of the IO
//   procedure's input list, in that order, with mNumberChannels set and no
//   data. Its size comes from the size query first.
// - 'pdv#' is read in the output scope: the output devices the process
//   plays to now, as 4-byte ids (fewer than the size promised when the
//   process stopped playing in between). A backend whose tap records every
//   output device at once answers kAudioHardwareUnknownPropertyError: there,
//   no process can play where a capture does not record.
// - 'pdv#' is also read in the input scope: the input devices the process
//   records from now. 'piri' says whether it records at all.
// - The default input device ('dIn ') is an ordinary device: 'uid ', 'lnam',
//   'tran', 'livn', 'nsrt' and 'slay' (input scope) answer as for an output
//   device. An IO procedure created on it (AudioDeviceCreateIOProcID with
//   its id) gets its input alone: one list of the device's input buffers,
//   32-bit float, laid out as 'slay' says, with time stamps as described
//   above on the device's own timeline and the machine's host clock. It
//   runs on a thread of its own, independently of any aggregate device's.
// - AudioObjectSetPropertyData of 'rnlp' on the system object takes a null
//   pointer-sized value: the system then delivers its notifications on a
//   thread of its own instead of the main thread's run loop (which the tool
//   never runs). A backend without such notifications accepts it.
// - AudioObjectSetPropertyData of 'amst' on an aggregate device takes an
//   AudioStringRef (8 bytes) with the UID of another output device; where the
//   backend can, a running IO procedure goes on recording that device, and
//   the call answers 0. A backend that cannot move what the aggregate
//   records (on Core Audio the main sub-device only names the clock among
//   the sub-devices the aggregate was built with) answers
//   kAudioHardwareUnsupportedOperationError; the caller then builds a new
//   aggregate device around the other device.
// - AudioObjectSetPropertyData of 'tfmt' on a tap takes the format the
//   tap should deliver (interleaved linear PCM). A backend whose audio server
//   converts (the Linux sound server) accepts one or two channels of 32-bit
//   float or 16-bit signed integer at any rate it can record, and answers the
//   new format from then on; Core Audio's tap format cannot be set, and the
//   caller converts what the tap delivers.
// - 'fsiz' on an aggregate device is the IO buffer in frames: how many the
//   IO procedure gets per call (Core Audio, within 'fsz#'), or the fragment
//   asked of the sound server (Linux, which may keep a larger one). Set
//   before the device starts.
// - A device that went away, and every object after the audio server
//   restarted, may answer reads and calls with kAudioHardwareBadObjectError
//   or kAudioHardwareBadDeviceError: the object is gone, whatever its last
//   answer was. A stop or a destroy that answers one of them leaves no IO
//   procedure running.
// - AudioDeviceStart may block (Core Audio's tap auto-start may hold it
//   until a tapped process plays). While it blocks, AudioDeviceStop of the
//   same procedure may come from another thread; the start then returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvela {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

// 'abcd' as Core Audio writes four-character codes.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) |
         std::uint32_t(std::uint8_t(code[3]));
}

// The four characters of a code, for messages and logs.
std::string fourCharText(std::uint32_t code);

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Selectors. The comment names the object that answers and the value's shape.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice =
    fourCharCode("dOut");  // system: AudioObjectID
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice =
    fourCharCode("dIn ");  // system: AudioObjectID, 0 when there is no input device
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList =
    fourCharCode("prs#");  // system: AudioObjectID[]
constexpr AudioObjectPropertySelector kAudioHardwarePropertyServiceRestarted =
    fourCharCode("srst");  // system: std::uint32_t, changes when the audio server restarted
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID =
    fourCharCode("uid ");  // device: AudioStringRef
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive =
    fourCharCode("livn");  // device: std::uint32_t, 1 while the device works
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType =
    fourCharCode("tran");  // device: std::uint32_t, how it is attached (below)
constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCharCode("blue");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCharCode("blea");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat =
    fourCharCode("tfmt");  // tap: AudioStreamBasicDescription
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate =
    fourCharCode("nsrt");  // device: double, the rate its IO procedure receives
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyMainSubDevice =
    fourCharCode("amst");  // aggregate device: AudioStringRef, the main sub-device's UID
constexpr AudioObjectPropertySelector kAudioHardwarePropertyRunLoop =
    fourCharCode("rnlp");  // system: a run-loop reference, set to null only
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration =
    fourCharCode("slay");  // device, input scope: AudioBufferList without data
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyActiveSubDeviceList =
    fourCharCode("agrp");  // aggregate device: AudioObjectID[], the sub-devices that work
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize =
    fourCharCode("fsiz");  // device: std::uint32_t, frames of the IO buffer
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange =
    fourCharCode("fsz#");  // device: AudioValueRange, the frames the IO buffer may hold
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID =
    fourCharCode("ppid");  // process: std::int32_t
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID =
    fourCharCode("pbid");  // process: AudioStringRef
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput =
    fourCharCode("piri");  // process: std::uint32_t, 1 = running
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput =
    fourCharCode("piro");  // process: std::uint32_t, 1 = running
constexpr AudioObjectPropertySelector kAudioProcessPropertyDevices =
    fourCharCode("pdv#");  // process, output scope: AudioObjectID[], the devices it plays to
constexpr AudioObjectPropertySelector kAudioObjectPropertyName =
    fourCharCode("lnam");  // device: AudioStringRef, the name people see

// Statuses a backend answers with, as Core Audio defines them.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCharCode("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCharCode("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCharCode("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCharCode("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCharCode("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCharCode("!dev"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCharCode("unop"));

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// The address of a selector in the global scope, main element.
constexpr AudioObjectPropertyAddress propAddr(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The address of a selector in the given scope, main element.
constexpr AudioObjectPropertyAddress propAddr(AudioObjectPropertySelector selector,
                                              AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// A string handed out by a property read, owned by the reader.
struct AudioString {
  std::string utf8;
};
using AudioStringRef = AudioString*;

AudioStringRef AudioStringCreate(std::string_view utf8);
void AudioStringRelease(AudioStringRef string);  // null is fine

// Owns one AudioStringRef; its address is what a string read fills.
class ScopedAudioString {
 public:
  ScopedAudioString() = default;
  ScopedAudioString(const ScopedAudioString&) = delete;
  ScopedAudioString& operator=(const ScopedAudioString&) = delete;
  ~ScopedAudioString() { AudioStringRelease(ref_); }
  AudioStringRef* out() { return &ref_; }
  bool isNull() const { return ref_ == nullptr; }
  // The text, or "" for a null string.
  std::string text() const { return ref_ ? ref_->utf8 : std::string(); }

 private:
  AudioStringRef ref_ = nullptr;
};

struct AudioValueRange {
  double mMinimum;
  double mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

struct AudioStreamBasicDescription {
  double mSampleRate;
  std::uint32_t mFormatID;
  std::uint32_t mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};

// Variable length: mNumberBuffers entries follow, as in Core Audio.
struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// Bytes to allocate for a list of n buffers.
constexpr std::size_t audioBufferListByteSize(std::uint32_t bufferCount) {
  return offsetof(AudioBufferList, mBuffers) +
         sizeof(AudioBuffer) * (bufferCount == 0 ? 1 : bufferCount);
}

// Core Audio's time stamp, field for field, so that the macOS backend hands
// the platform's own over unchanged. Only mSampleTime, mHostTime and mFlags
// are read.
struct SMPTETime {
  std::int16_t mSubframes;
  std::int16_t mSubframeDivisor;
  std::uint32_t mCounter;
  std::uint32_t mType;
  std::uint32_t mFlags;
  std::int16_t mHours;
  std::int16_t mMinutes;
  std::int16_t mSeconds;
  std::int16_t mFrames;
};

struct AudioTimeStamp {
  double mSampleTime;
  std::uint64_t mHostTime;
  double mRateScalar;
  std::uint64_t mWordClockTime;
  SMPTETime mSMPTETime;
  std::uint32_t mFlags;
  std::uint32_t mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);

constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData,
                                       const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData,
                                       const AudioTimeStamp* inOutputTime, void* inClientData);

// A registered IO procedure, as the backend names it. Null names none.
struct IOProcRegistration;
using AudioDeviceIOProcID = IOProcRegistration*;

// A process tap: a stereo mix of the audio of every process except the
// listed process objects (an empty list excludes nothing).
enum TapMuteBehavior : int { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };

struct TapDescription {
  std::vector<AudioObjectID> excludedProcesses;
  bool isStereo = true;
  bool isExclusive = true;  // true: every process except the list
  std::string name;
  bool isPrivate = false;
  int muteBehavior = CATapUnmuted;
  std::string uuid;  // canonical text, upper-case hexadecimal
};

TapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);

// Keys of the aggregate device's description: the texts of the platform's
// kAudioAggregateDevice...Key and kAudioSub...Key macros, under names of our
// own, so that the platform's headers may come before or after this one.
inline constexpr const char* kAggregateDeviceNameKey = "name";
inline constexpr const char* kAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAggregateDeviceMainSubDeviceKey = "master";
inline constexpr const char* kAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char* kAggregateDeviceTapListKey = "taps";
inline constexpr const char* kSubDeviceUIDKey = "uid";
inline constexpr const char* kSubTapUIDKey = "uid";
inline constexpr const char* kSubTapDriftCompensationKey = "drift";

struct AggregateSubDevice {
  std::string uid;
};

struct AggregateSubTap {
  std::string uid;
  bool driftCompensation = false;
};

// The aggregate device's description, one field per dictionary entry.
struct AggregateDeviceDescription {
  std::string name;
  std::string uid;
  std::string mainSubDevice;
  bool isPrivate = false;
  bool isStacked = false;
  bool tapAutoStart = false;
  std::vector<AggregateSubDevice> subDevices;
  std::vector<AggregateSubTap> taps;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  virtual OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                  const AudioObjectPropertyAddress* address,
                                                  std::uint32_t qualifierDataSize,
                                                  const void* qualifierData,
                                                  std::uint32_t* outDataSize) = 0;
  virtual OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                              const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifierDataSize,
                                              const void* qualifierData,
                                              std::uint32_t* ioDataSize, void* outData) = 0;
  virtual OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                              const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifierDataSize,
                                              const void* qualifierData, std::uint32_t dataSize,
                                              const void* data) = 0;

  virtual OSStatus AudioHardwareCreateProcessTap(const TapDescription& description,
                                                 AudioObjectID* outTapID) = 0;
  virtual OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) = 0;

  virtual OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description,
                                                      AudioObjectID* outDeviceID) = 0;
  virtual OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) = 0;

  virtual OSStatus AudioDeviceCreateIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                             void* clientData,
                                             AudioDeviceIOProcID* outIOProcID) = 0;
  virtual OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                              AudioDeviceIOProcID ioProcID) = 0;
  virtual OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) = 0;
  virtual OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) = 0;

  // The host clock: now, and its ticks per second. By default the machine's
  // monotonic clock in nanoseconds; Core Audio answers with its own host
  // time, and the simulated system with its injectable clock.
  virtual std::uint64_t AudioGetCurrentHostTime();
  virtual double AudioGetHostClockFrequency();
};

// Sets 'rnlp' to null on the system object, so that notifications never
// wait for a run loop the tool does not run. Made once, before any read.
OSStatus detachNotificationsFromRunLoop(AudioSystem& audio);

// The audio system of the platform the executable was built for (Core Audio
// on macOS, the sound server on Linux). Created on first use, never destroyed.
AudioSystem& platformAudioSystem();

}  // namespace corvela
