// For backends: answering a property read the way Core Audio does. The
// caller's capacity must hold the value; the bytes written are stored back.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_system.h"

namespace corvela {

template <typename T>
OSStatus copyPropertyValue(const T& value, std::uint32_t* ioDataSize, void* outData) {
  if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < sizeof(T)) {
    return kAudioHardwareBadPropertySizeError;
  }
  std::memcpy(outData, &value, sizeof(T));
  *ioDataSize = sizeof(T);
  return kAudioHardwareNoError;
}

// A list of object ids: as many whole ids as the capacity holds.
OSStatus copyPropertyIDs(const std::vector<AudioObjectID>& ids, std::uint32_t* ioDataSize,
                         void* outData);

// A string property: a new AudioStringRef that the reader owns, or null
// when there is no text.
OSStatus copyPropertyString(const std::optional<std::string>& text, std::uint32_t* ioDataSize,
                            void* outData);

// Whether a set is the one every backend accepts: 'rnlp' on the system
// object, to null.
bool isDetachFromRunLoop(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::uint32_t dataSize, const void* data);

// An input stream configuration ('slay'): a buffer list with one entry of
// the given channel count per buffer, no data. The size for that many buffers.
std::uint32_t streamConfigurationSize(std::size_t bufferCount);
OSStatus copyStreamConfiguration(const std::vector<std::uint32_t>& channelsPerBuffer,
                                 std::uint32_t* ioDataSize, void* outData);

// The byte sizes of the process, tap and device properties that every backend
// answers: a process's pid, bundle identifier and running flags, the tap's
// format, a device's UID and whether it is alive. Other selectors are unknown
// to the object.
OSStatus processPropertySize(AudioObjectPropertySelector selector, std::uint32_t* outDataSize);
OSStatus tapPropertySize(AudioObjectPropertySelector selector, std::uint32_t* outDataSize);
OSStatus devicePropertySize(AudioObjectPropertySelector selector, std::uint32_t* outDataSize);

}  // namespace corvela
