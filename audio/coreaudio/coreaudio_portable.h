// The decisions of the Core Audio backend that need no Apple headers: which
// selectors it reads and how, how a platform string becomes UTF-8, which tap
// description initialiser a TapDescription calls, whether a description can be
// handed over at all, and the aggregate device's description as an ordered
// dictionary. The Apple-only
// files (coreaudio_audio_system.cpp, coreaudio_tapping.mm) only translate
// these into platform types and calls; tests check them on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_system.h"

namespace corvela::coreaudio {

// How the backend reads a selector of the audio interface.
enum class PropertyKind {
  plainValue,   // bytes passed through as Core Audio writes them
  string,       // a CFStringRef that the backend turns into an AudioStringRef
  unsupported,  // not part of the interface: answered without asking Core Audio
  // 'srst': Core Audio's value means nothing, only its notification does;
  // the backend answers its own count of restart notifications.
  restartCount,
};

// Only the selectors the interface names are read; anything else could be a
// CFString that would land, unconverted, where the caller expects an
// AudioStringRef.
// 'pdv#' is read in the input scope only (the input devices a process
// records from, for the microphone); in the output scope the global tap
// records every device, so where a process plays is never asked.
PropertyKind propertyKindOf(AudioObjectPropertySelector selector,
                            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

// The CATapDescription initialiser that builds a description's tap.
enum class TapInitialiser {
  stereoGlobalTapButExcludeProcesses,
  monoGlobalTapButExcludeProcesses,
  stereoMixdownOfProcesses,
  monoMixdownOfProcesses,
};

TapInitialiser tapInitialiserFor(const TapDescription& description);

// UTF-8 for a string's UTF-16 code units, taken by count, so that U+0000
// passes through like any other character. A surrogate without its partner
// becomes U+FFFD.
std::string utf8FromUTF16(const std::uint16_t* units, std::size_t count);

// 36 characters: hexadecimal digits in groups of 8, 4, 4, 4 and 12, joined by
// hyphens.
bool isCanonicalUUIDText(std::string_view text);

// 0 when the description can become a platform tap description; otherwise the
// status the tap creation answers without calling Core Audio. A tap never
// gets a UUID other than the one the description names.
OSStatus tapDescriptionStatus(const TapDescription& description);

// A dictionary as Core Audio takes it: string keys, each value a string, a
// boolean, or a list of dictionaries. Entries keep the order they were added in.
struct DictionaryEntry;

struct Dictionary {
  std::vector<DictionaryEntry> entries;
};

struct DictionaryValue {
  enum class Kind { string, boolean, dictionaryList };
  Kind kind = Kind::string;
  std::string text;
  bool flag = false;
  std::vector<Dictionary> dictionaries;

  static DictionaryValue ofString(std::string text);
  static DictionaryValue ofBoolean(bool flag);
  static DictionaryValue ofDictionaries(std::vector<Dictionary> dictionaries);
};

struct DictionaryEntry {
  std::string key;
  DictionaryValue value;
};

// The aggregate device's description under the platform's keys: every field
// becomes one entry, empty texts and empty lists included, except an empty
// main sub-device when there are no sub-devices (a tap-only aggregate).
Dictionary aggregateDeviceDictionary(const AggregateDeviceDescription& description);

}  // namespace corvela::coreaudio
