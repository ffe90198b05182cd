// The portable pieces of the audio interface: returned strings, code text and
// the tap description's constructor. Every backend links them.
#include "audio/audio_system.h"

#include <utility>

namespace corvela {

std::string fourCharText(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[std::size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

AudioStringRef AudioStringCreate(std::string_view utf8) {
  return new AudioString{std::string(utf8)};
}

void AudioStringRelease(AudioStringRef string) { delete string; }

TapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
  TapDescription description;
  description.excludedProcesses = std::move(processes);
  description.isStereo = true;
  description.isExclusive = true;
  return description;
}

}  // namespace corvela
