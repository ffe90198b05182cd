// The Core Audio backend of AudioSystem, over Core Audio's C interface:
// AudioObjectGetPropertyDataSize, AudioObjectGetPropertyData (with CFString
// for the string properties), AudioObjectSetPropertyData (the notification
// run loop only), AudioHardwareDestroyAggregateDevice,
// AudioDeviceCreateIOProcID, AudioDeviceDestroyIOProcID, AudioDeviceStart and
// AudioDeviceStop, and a property listener for the audio server's restart
// ('srst'), which the HAL calls on a thread of its own. The tap and the
// aggregate device are created in coreaudio_tapping.mm. Built on Apple
// platforms only.
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/HostTime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "audio/audio_system.h"
#include "audio/coreaudio/coreaudio_portable.h"
#include "audio/coreaudio/coreaudio_tapping.h"
#include "audio/property_copy.h"
#include "platform/scoped_cf_ref.h"

// The tool's types stand for the platform's: same sizes, same field offsets,
// so values and buffer lists cross by copy or by reinterpret_cast.
#define CORVELA_SAME_FIELD(type, field) \
  (offsetof(corvela::type, field) == offsetof(::type, field))

static_assert(std::is_same_v<corvela::OSStatus, ::OSStatus>);
static_assert(std::is_same_v<corvela::AudioObjectID, ::AudioObjectID>);
static_assert(sizeof(corvela::AudioObjectPropertyAddress) == sizeof(::AudioObjectPropertyAddress) &&
              CORVELA_SAME_FIELD(AudioObjectPropertyAddress, mSelector) &&
              CORVELA_SAME_FIELD(AudioObjectPropertyAddress, mScope) &&
              CORVELA_SAME_FIELD(AudioObjectPropertyAddress, mElement));
static_assert(sizeof(corvela::AudioStreamBasicDescription) == sizeof(::AudioStreamBasicDescription) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mSampleRate) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mFormatID) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mFormatFlags) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mBytesPerPacket) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mFramesPerPacket) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mBytesPerFrame) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mChannelsPerFrame) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mBitsPerChannel) &&
              CORVELA_SAME_FIELD(AudioStreamBasicDescription, mReserved));
static_assert(sizeof(corvela::AudioBuffer) == sizeof(::AudioBuffer) &&
              CORVELA_SAME_FIELD(AudioBuffer, mNumberChannels) &&
              CORVELA_SAME_FIELD(AudioBuffer, mDataByteSize) &&
              CORVELA_SAME_FIELD(AudioBuffer, mData));
static_assert(sizeof(corvela::AudioBufferList) == sizeof(::AudioBufferList) &&
              CORVELA_SAME_FIELD(AudioBufferList, mNumberBuffers) &&
              CORVELA_SAME_FIELD(AudioBufferList, mBuffers));
#undef CORVELA_SAME_FIELD

static_assert(corvela::kAudioObjectSystemObject == ::kAudioObjectSystemObject);
static_assert(corvela::kAudioObjectPropertyScopeGlobal == ::kAudioObjectPropertyScopeGlobal);
static_assert(corvela::kAudioObjectPropertyElementMain == ::kAudioObjectPropertyElementMain);
static_assert(corvela::kAudioHardwarePropertyDefaultOutputDevice ==
              ::kAudioHardwarePropertyDefaultOutputDevice);
static_assert(corvela::kAudioHardwarePropertyProcessObjectList ==
              ::kAudioHardwarePropertyProcessObjectList);
static_assert(corvela::kAudioDevicePropertyDeviceUID == ::kAudioDevicePropertyDeviceUID);
static_assert(corvela::kAudioDevicePropertyDeviceIsAlive == ::kAudioDevicePropertyDeviceIsAlive);
static_assert(corvela::kAudioDevicePropertyTransportType == ::kAudioDevicePropertyTransportType &&
              corvela::kAudioDeviceTransportTypeBluetooth == ::kAudioDeviceTransportTypeBluetooth &&
              corvela::kAudioDeviceTransportTypeBluetoothLE ==
                  ::kAudioDeviceTransportTypeBluetoothLE);
static_assert(corvela::kAudioHardwarePropertyServiceRestarted ==
              ::kAudioHardwarePropertyServiceRestarted);
static_assert(corvela::kAudioAggregateDevicePropertyActiveSubDeviceList ==
              ::kAudioAggregateDevicePropertyActiveSubDeviceList);
static_assert(corvela::kAudioAggregateDevicePropertyMainSubDevice ==
              ::kAudioAggregateDevicePropertyMainSubDevice);
static_assert(corvela::kAudioTapPropertyFormat == ::kAudioTapPropertyFormat);
static_assert(corvela::kAudioDevicePropertyNominalSampleRate ==
              ::kAudioDevicePropertyNominalSampleRate);
static_assert(sizeof(double) == sizeof(::Float64));
static_assert(corvela::kAudioDevicePropertyBufferFrameSize == ::kAudioDevicePropertyBufferFrameSize);
static_assert(corvela::kAudioDevicePropertyBufferFrameSizeRange ==
              ::kAudioDevicePropertyBufferFrameSizeRange);
static_assert(sizeof(corvela::AudioValueRange) == sizeof(::AudioValueRange) &&
              offsetof(corvela::AudioValueRange, mMinimum) == offsetof(::AudioValueRange, mMinimum) &&
              offsetof(corvela::AudioValueRange, mMaximum) == offsetof(::AudioValueRange, mMaximum));
static_assert(corvela::kAudioObjectPropertyScopeInput == ::kAudioObjectPropertyScopeInput);
static_assert(corvela::kAudioHardwarePropertyRunLoop == ::kAudioHardwarePropertyRunLoop);
static_assert(corvela::kAudioDevicePropertyStreamConfiguration ==
              ::kAudioDevicePropertyStreamConfiguration);
static_assert(corvela::kAudioProcessPropertyPID == ::kAudioProcessPropertyPID);
static_assert(corvela::kAudioProcessPropertyBundleID == ::kAudioProcessPropertyBundleID);
static_assert(corvela::kAudioProcessPropertyIsRunningInput == ::kAudioProcessPropertyIsRunningInput);
static_assert(corvela::kAudioProcessPropertyIsRunningOutput ==
              ::kAudioProcessPropertyIsRunningOutput);
static_assert(sizeof(corvela::AudioStringRef) == sizeof(CFStringRef));
// Statuses and format codes compared by the callers and answered by this backend.
static_assert(corvela::kAudioHardwareNoError == ::kAudioHardwareNoError &&
              corvela::kAudioHardwareNotRunningError == ::kAudioHardwareNotRunningError &&
              corvela::kAudioHardwareUnspecifiedError == ::kAudioHardwareUnspecifiedError &&
              corvela::kAudioHardwareUnknownPropertyError == ::kAudioHardwareUnknownPropertyError &&
              corvela::kAudioHardwareBadPropertySizeError == ::kAudioHardwareBadPropertySizeError &&
              corvela::kAudioHardwareIllegalOperationError ==
                  ::kAudioHardwareIllegalOperationError &&
              corvela::kAudioHardwareBadObjectError == ::kAudioHardwareBadObjectError &&
              corvela::kAudioHardwareBadDeviceError == ::kAudioHardwareBadDeviceError &&
              corvela::kAudioHardwareUnsupportedOperationError ==
                  ::kAudioHardwareUnsupportedOperationError);
static_assert(corvela::kAudioFormatLinearPCM == ::kAudioFormatLinearPCM &&
              corvela::kAudioFormatFlagIsFloat == ::kAudioFormatFlagIsFloat &&
              corvela::kAudioFormatFlagIsPacked == ::kAudioFormatFlagIsPacked &&
              corvela::kAudioFormatFlagIsNonInterleaved == ::kAudioFormatFlagIsNonInterleaved);

namespace corvela {
namespace {

// By length, from the string's UTF-16 units: a U+0000 inside stays in the
// text (the event line escapes it) instead of ending it.
std::string utf8Of(CFStringRef string) {
  static_assert(std::is_same_v<::UniChar, std::uint16_t>);
  const CFIndex length = CFStringGetLength(string);
  if (length <= 0) return {};
  if (const ::UniChar* direct = CFStringGetCharactersPtr(string)) {
    return coreaudio::utf8FromUTF16(direct, std::size_t(length));
  }
  std::vector<::UniChar> units(static_cast<std::size_t>(length));
  CFStringGetCharacters(string, CFRangeMake(0, length), units.data());
  return coreaudio::utf8FromUTF16(units.data(), units.size());
}

::AudioObjectPropertyAddress platformAddress(const AudioObjectPropertyAddress& address) {
  ::AudioObjectPropertyAddress platform{};
  platform.mSelector = address.mSelector;
  platform.mScope = address.mScope;
  platform.mElement = address.mElement;
  return platform;
}

// What the tool's IO procedure id stands for: the tool's procedure and client
// data, which the trampoline forwards, and the id Core Audio gave.
struct IOProcRecord {
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  ::AudioDeviceIOProcID platformID = nullptr;
};

IOProcRecord* recordOf(AudioDeviceIOProcID ioProcID) {
  return reinterpret_cast<IOProcRecord*>(ioProcID);
}

// The tool's time stamp is the platform's, field for field, so the IO
// procedure reads the sample time where Core Audio put it.
static_assert(sizeof(AudioTimeStamp) == sizeof(::AudioTimeStamp));
static_assert(offsetof(AudioTimeStamp, mSampleTime) == offsetof(::AudioTimeStamp, mSampleTime));
static_assert(offsetof(AudioTimeStamp, mHostTime) == offsetof(::AudioTimeStamp, mHostTime));
static_assert(offsetof(AudioTimeStamp, mFlags) == offsetof(::AudioTimeStamp, mFlags));
static_assert(kAudioTimeStampHostTimeValid == ::kAudioTimeStampHostTimeValid);

// Runs on Core Audio's IO thread: no allocation, no lock, only the forward.
::OSStatus ioTrampoline(::AudioObjectID device, const ::AudioTimeStamp* now,
                        const ::AudioBufferList* inputData, const ::AudioTimeStamp* inputTime,
                        ::AudioBufferList* outputData, const ::AudioTimeStamp* outputTime,
                        void* clientData) {
  const auto* record = static_cast<const IOProcRecord*>(clientData);
  return record->proc(device, reinterpret_cast<const AudioTimeStamp*>(now),
                      reinterpret_cast<const AudioBufferList*>(inputData),
                      reinterpret_cast<const AudioTimeStamp*>(inputTime),
                      reinterpret_cast<AudioBufferList*>(outputData),
                      reinterpret_cast<const AudioTimeStamp*>(outputTime), record->clientData);
}

// Restart notifications seen since the first 'srst' read. The HAL calls the
// listener on its notification thread.
std::atomic<std::uint32_t> serviceRestarts{0};

::OSStatus onServiceRestarted(::AudioObjectID, ::UInt32, const ::AudioObjectPropertyAddress*,
                              void*) {
  serviceRestarts.fetch_add(1, std::memory_order_relaxed);
  return kAudioHardwareNoError;
}

class CoreAudioSystem final : public AudioSystem {
 public:
  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                          const AudioObjectPropertyAddress* address,
                                          std::uint32_t qualifierDataSize,
                                          const void* qualifierData,
                                          std::uint32_t* outDataSize) override {
    if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
    if (coreaudio::propertyKindOf(address->mSelector, address->mScope) == coreaudio::PropertyKind::unsupported) {
      return kAudioHardwareUnknownPropertyError;
    }
    const ::AudioObjectPropertyAddress platform = platformAddress(*address);
    return ::AudioObjectGetPropertyDataSize(object, &platform, qualifierDataSize, qualifierData,
                                            outDataSize);
  }

  OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifierDataSize, const void* qualifierData,
                                      std::uint32_t* ioDataSize, void* outData) override {
    if (address == nullptr) return kAudioHardwareIllegalOperationError;
    if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareBadPropertySizeError;
    const ::AudioObjectPropertyAddress platform = platformAddress(*address);

    switch (coreaudio::propertyKindOf(address->mSelector, address->mScope)) {
      case coreaudio::PropertyKind::unsupported:
        return kAudioHardwareUnknownPropertyError;

      case coreaudio::PropertyKind::restartCount: {
        if (object != kAudioObjectSystemObject) return kAudioHardwareUnknownPropertyError;
        if (const OSStatus status = listenForRestarts()) return status;
        const std::uint32_t count = serviceRestarts.load(std::memory_order_relaxed);
        if (count != restartsSeen_) {
          // After a restart every listener must be added again.
          restartsSeen_ = count;
          const ::AudioObjectPropertyAddress restart = platformAddress(*address);
          (void)::AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &restart,
                                                    &onServiceRestarted, nullptr);
          (void)::AudioObjectAddPropertyListener(kAudioObjectSystemObject, &restart,
                                                 &onServiceRestarted, nullptr);
        }
        const std::uint32_t size = std::min<std::uint32_t>(*ioDataSize, sizeof count);
        std::memcpy(outData, &count, size);
        *ioDataSize = size;
        return kAudioHardwareNoError;
      }

      case coreaudio::PropertyKind::string: {
        if (*ioDataSize < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef string = nullptr;
        ::UInt32 size = sizeof(string);
        const OSStatus status = ::AudioObjectGetPropertyData(object, &platform, qualifierDataSize,
                                                             qualifierData, &size, &string);
        if (status != kAudioHardwareNoError) return status;
        const ScopedCFRef<CFStringRef> owned(string);  // the reader releases it
        AudioStringRef converted = string == nullptr ? nullptr : AudioStringCreate(utf8Of(string));
        std::memcpy(outData, &converted, sizeof(converted));
        *ioDataSize = sizeof(converted);
        return kAudioHardwareNoError;
      }

      case coreaudio::PropertyKind::plainValue: {
        // Read aside, so that a failed read leaves the caller's preset value.
        std::vector<unsigned char> value(std::max<std::uint32_t>(*ioDataSize, 1));
        ::UInt32 size = *ioDataSize;
        const OSStatus status = ::AudioObjectGetPropertyData(object, &platform, qualifierDataSize,
                                                             qualifierData, &size, value.data());
        if (status != kAudioHardwareNoError) return status;
        size = std::min(size, *ioDataSize);
        std::memcpy(outData, value.data(), size);
        *ioDataSize = size;
        return kAudioHardwareNoError;
      }
    }
    return kAudioHardwareUnknownPropertyError;
  }

  // Only the notification run loop is ever set: to null, so that the HAL
  // runs its notifications on a thread of its own. 'amst' names the clock
  // among the aggregate's sub-devices; it cannot make the aggregate record
  // another device, so capture builds a new aggregate around it instead.
  OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifierDataSize, const void* qualifierData,
                                      std::uint32_t dataSize, const void* data) override {
    if (address == nullptr) return kAudioHardwareIllegalOperationError;
    if (isDetachFromRunLoop(object, *address, dataSize, data)) {
      static_assert(sizeof(CFRunLoopRef) == sizeof(void*));
      const CFRunLoopRef noRunLoop = nullptr;
      const ::AudioObjectPropertyAddress platform = platformAddress(*address);
      return ::AudioObjectSetPropertyData(::kAudioObjectSystemObject, &platform, qualifierDataSize,
                                          qualifierData, sizeof noRunLoop, &noRunLoop);
    }
    // The IO buffer of a device (the aggregate's): how many frames each call
    // of the IO procedure carries, within the range the device reports.
    if (address->mSelector == kAudioDevicePropertyBufferFrameSize) {
      if (data == nullptr || dataSize != sizeof(::UInt32)) return kAudioHardwareBadPropertySizeError;
      const ::AudioObjectPropertyAddress platform = platformAddress(*address);
      return ::AudioObjectSetPropertyData(object, &platform, qualifierDataSize, qualifierData,
                                          dataSize, data);
    }
    return kAudioHardwareUnsupportedOperationError;
  }

  OSStatus AudioHardwareCreateProcessTap(const TapDescription& description,
                                         AudioObjectID* outTapID) override {
    return coreaudio::createProcessTap(description, outTapID);
  }

  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) override {
    return coreaudio::destroyProcessTap(tapID);
  }

  OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID* outDeviceID) override {
    return coreaudio::createAggregateDevice(description, outDeviceID);
  }

  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) override {
    return ::AudioHardwareDestroyAggregateDevice(deviceID);
  }

  OSStatus AudioDeviceCreateIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                     void* clientData,
                                     AudioDeviceIOProcID* outIOProcID) override {
    if (proc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
    auto* record = new IOProcRecord{proc, clientData, nullptr};
    ::AudioDeviceIOProcID platformID = nullptr;
    const OSStatus status = ::AudioDeviceCreateIOProcID(deviceID, &ioTrampoline, record, &platformID);
    if (status != kAudioHardwareNoError) {
      delete record;
      return status;
    }
    record->platformID = platformID;
    *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(record);
    return kAudioHardwareNoError;
  }

  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                      AudioDeviceIOProcID ioProcID) override {
    IOProcRecord* record = recordOf(ioProcID);
    if (record == nullptr) return kAudioHardwareIllegalOperationError;
    const OSStatus status = ::AudioDeviceDestroyIOProcID(deviceID, record->platformID);
    // Core Audio still holds the record as client data until the destroy succeeds.
    if (status == kAudioHardwareNoError) delete record;
    return status;
  }

  // A null id names no procedure here, whereas Core Audio would take it as the
  // device's hardware alone and start or stop that.
  OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) override {
    const IOProcRecord* record = recordOf(ioProcID);
    if (record == nullptr) return kAudioHardwareIllegalOperationError;
    return ::AudioDeviceStart(deviceID, record->platformID);
  }

  OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) override {
    const IOProcRecord* record = recordOf(ioProcID);
    if (record == nullptr) return kAudioHardwareIllegalOperationError;
    return ::AudioDeviceStop(deviceID, record->platformID);
  }

  // Listens for the server's restart from the first 'srst' read on; a
  // backend built before the run-loop property is set adds no listener.
  OSStatus listenForRestarts() {
    if (listening_) return kAudioHardwareNoError;
    const ::AudioObjectPropertyAddress restart{kAudioHardwarePropertyServiceRestarted,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
    const OSStatus status = ::AudioObjectAddPropertyListener(kAudioObjectSystemObject, &restart,
                                                             &onServiceRestarted, nullptr);
    listening_ = status == kAudioHardwareNoError;
    return status;
  }

  // Core Audio's time stamps carry its own host time, so durations are
  // measured on that clock.
  std::uint64_t AudioGetCurrentHostTime() override { return ::AudioGetCurrentHostTime(); }
  double AudioGetHostClockFrequency() override { return ::AudioGetHostClockFrequency(); }

 private:
  bool listening_ = false;
  std::uint32_t restartsSeen_ = 0;
};

}  // namespace

AudioSystem& platformAudioSystem() {
  // Never destroyed: the stop thread may end the process while a poll uses it.
  static CoreAudioSystem* const system = new CoreAudioSystem();
  return *system;
}

}  // namespace corvela
