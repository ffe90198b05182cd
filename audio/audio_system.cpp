// The portable pieces of the audio interface: returned strings, code text,
// the tap description's constructor, and the property-read answers that
// backends share. Every backend links them.
#include "audio/audio_system.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>

#include "audio/property_copy.h"

namespace corvela {

std::uint64_t AudioSystem::AudioGetCurrentHostTime() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

double AudioSystem::AudioGetHostClockFrequency() { return 1e9; }

std::string fourCharText(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[std::size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

AudioStringRef AudioStringCreate(std::string_view utf8) {
  return new AudioString{std::string(utf8)};
}

void AudioStringRelease(AudioStringRef string) { delete string; }

OSStatus copyPropertyString(const std::optional<std::string>& text, std::uint32_t* ioDataSize,
                            void* outData) {
  if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < sizeof(AudioStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  AudioStringRef string = text ? AudioStringCreate(*text) : nullptr;
  std::memcpy(outData, &string, sizeof(string));
  *ioDataSize = sizeof(AudioStringRef);
  return kAudioHardwareNoError;
}

OSStatus detachNotificationsFromRunLoop(AudioSystem& audio) {
  const AudioObjectPropertyAddress runLoopPA = propAddr(kAudioHardwarePropertyRunLoop);
  const void* const noRunLoop = nullptr;
  return audio.AudioObjectSetPropertyData(kAudioObjectSystemObject, &runLoopPA, 0, nullptr,
                                          sizeof noRunLoop, &noRunLoop);
}

bool isDetachFromRunLoop(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::uint32_t dataSize, const void* data) {
  if (object != kAudioObjectSystemObject || address.mSelector != kAudioHardwarePropertyRunLoop) {
    return false;
  }
  if (data == nullptr || dataSize != sizeof(void*)) return false;
  const void* runLoop = nullptr;
  std::memcpy(&runLoop, data, sizeof runLoop);
  return runLoop == nullptr;
}

std::uint32_t streamConfigurationSize(std::size_t bufferCount) {
  return std::uint32_t(offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * bufferCount);
}

OSStatus copyPropertyIDs(const std::vector<AudioObjectID>& ids, std::uint32_t* ioDataSize,
                         void* outData) {
  if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareBadPropertySizeError;
  const std::size_t count = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), ids.size());
  // An empty list has no data to copy from (memcpy takes no null pointer).
  if (count != 0) std::memcpy(outData, ids.data(), count * sizeof(AudioObjectID));
  *ioDataSize = std::uint32_t(count * sizeof(AudioObjectID));
  return kAudioHardwareNoError;
}

OSStatus copyStreamConfiguration(const std::vector<std::uint32_t>& channelsPerBuffer,
                                 std::uint32_t* ioDataSize, void* outData) {
  const std::uint32_t size = streamConfigurationSize(channelsPerBuffer.size());
  if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < size) {
    return kAudioHardwareBadPropertySizeError;
  }
  auto* bytes = static_cast<unsigned char*>(outData);
  const std::uint32_t count = std::uint32_t(channelsPerBuffer.size());
  std::memcpy(bytes + offsetof(AudioBufferList, mNumberBuffers), &count, sizeof count);
  for (std::size_t i = 0; i < channelsPerBuffer.size(); ++i) {
    const AudioBuffer buffer{channelsPerBuffer[i], 0, nullptr};
    std::memcpy(bytes + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &buffer,
                sizeof buffer);
  }
  *ioDataSize = size;
  return kAudioHardwareNoError;
}

TapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
  TapDescription description;
  description.excludedProcesses = std::move(processes);
  description.isStereo = true;
  description.isExclusive = true;
  return description;
}

OSStatus processPropertySize(AudioObjectPropertySelector selector, std::uint32_t* outDataSize) {
  switch (selector) {
    case kAudioProcessPropertyPID: *outDataSize = sizeof(std::int32_t); return 0;
    case kAudioProcessPropertyBundleID: *outDataSize = sizeof(AudioStringRef); return 0;
    case kAudioProcessPropertyIsRunningInput:
    case kAudioProcessPropertyIsRunningOutput: *outDataSize = sizeof(std::uint32_t); return 0;
    default: return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus tapPropertySize(AudioObjectPropertySelector selector, std::uint32_t* outDataSize) {
  if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
  *outDataSize = sizeof(AudioStreamBasicDescription);
  return kAudioHardwareNoError;
}

OSStatus devicePropertySize(AudioObjectPropertySelector selector, std::uint32_t* outDataSize) {
  if (selector == kAudioDevicePropertyDeviceUID) {
    *outDataSize = sizeof(AudioStringRef);
    return kAudioHardwareNoError;
  }
  if (selector == kAudioDevicePropertyDeviceIsAlive) {
    *outDataSize = sizeof(std::uint32_t);
    return kAudioHardwareNoError;
  }
  if (selector == kAudioObjectPropertyName) {
    *outDataSize = sizeof(AudioStringRef);
    return kAudioHardwareNoError;
  }
  return kAudioHardwareUnknownPropertyError;
}

}  // namespace corvela
