// The audio process scan: one pass over the audio system's process objects
// that finds the platform families running audio input and output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_system.h"
#include "meetings/catalogue.h"

namespace corvela {

// The settings of meeting-watch mode, built once from the command line.
struct WatchOptions {
  bool browsersEnabled = false;
  std::set<std::string> ignoredFamilies;
  std::set<std::int32_t> excludedPids;
  // Each poll also lists every process object on standard error (set from
  // the environment, never from the command line).
  bool listProcesses = false;
};

// The audio process that stands for a family in one poll.
struct ProcessMatch {
  std::string bundle;
  std::int32_t pid = 0;
  Platform platform;
};

// Ordered by family key, so every walk over it is repeatable.
using ActiveByFamily = std::map<std::string, ProcessMatch>;

// What the scan keeps from one poll to the next: the content of its two
// diagnostic lines, written only when it changes.
struct ScanMemory {
  std::set<std::string> lastBrowserOffFamilies;
  std::set<std::string> lastPartialAudio;
};

// Writes one whole diagnostic line (line feed included) to standard error.
using DiagnosticWriter = std::function<void(std::string_view line)>;

// Reads a 4-byte flag or count of a process object; the preset 0 stands when
// the read fails.
template <typename Value>
Value readProcessValue(AudioSystem& audio, AudioObjectID process,
                       AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address = propAddr(selector);
  Value value = 0;
  std::uint32_t valueSize = sizeof value;
  (void)audio.AudioObjectGetPropertyData(process, &address, 0, nullptr, &valueSize, &value);
  return value;
}

// A process object's bundle identifier; empty when it has none or the read fails.
std::string readBundleID(AudioSystem& audio, AudioObjectID process);

// The ids of the audio process objects; empty when the list cannot be read.
// Entries the read leaves unfilled stay 0, which names no object.
std::vector<AudioObjectID> wProcessObjects(AudioSystem& audio);

// One scan pass: the families with both directions running, each with the
// process that stands for it. Writes the browser line and the partial-audio
// line when their content changes to a new non-empty value.
ActiveByFamily scanAudioProcesses(AudioSystem& audio, const WatchOptions& options,
                                  ScanMemory& memory, const DiagnosticWriter& writeLine);

}  // namespace corvela
