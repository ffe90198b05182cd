// For backends: answering a property read the way Core Audio does. The
// caller's capacity must hold the value; the bytes written are stored back.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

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

// A string property: a new AudioStringRef that the reader owns, or null
// when there is no text.
OSStatus copyPropertyString(const std::optional<std::string>& text, std::uint32_t* ioDataSize,
                            void* outData);

}  // namespace corvela
