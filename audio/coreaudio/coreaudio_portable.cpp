// The Core Audio backend's portable decisions (see coreaudio_portable.h).
// Wraps no platform interface.
#include "audio/coreaudio/coreaudio_portable.h"

#include <utility>

namespace corvela::coreaudio {

// Selectors not listed here fall to unsupported, so a newly needed one must be added to the group
// that matches its value's type. The scope matters for the process devices selector alone.
PropertyKind propertyKindOf(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  switch (selector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyProcessObjectList:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyTransportType:
    case kAudioTapPropertyFormat:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyStreamConfiguration:
    case kAudioProcessPropertyPID:
    case kAudioProcessPropertyIsRunningInput:
    case kAudioProcessPropertyIsRunningOutput:
    case kAudioAggregateDevicePropertyActiveSubDeviceList:
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyBufferFrameSizeRange:
      return PropertyKind::plainValue;
    case kAudioHardwarePropertyServiceRestarted:
      return PropertyKind::restartCount;
    case kAudioDevicePropertyDeviceUID:
    case kAudioProcessPropertyBundleID:
    case kAudioObjectPropertyName:
      return PropertyKind::string;
    // The global tap records every output device, so where a process plays
    // never leaves it out of a capture: the backend answers 'pdv#' only for
    // the devices a process records from.
    case kAudioProcessPropertyDevices:
      // A caller that leaves the scope at its default, global, gets unsupported here too.
      return scope == kAudioObjectPropertyScopeInput ? PropertyKind::plainValue
                                                     : PropertyKind::unsupported;
    default:
      return PropertyKind::unsupported;
  }
}

// Decides from the two flags alone, never from the process lists: an exclusive description that
// excludes nobody still gets a global tap.
TapInitialiser tapInitialiserFor(const TapDescription& description) {
  if (description.isExclusive) {
    return description.isStereo ? TapInitialiser::stereoGlobalTapButExcludeProcesses
                                : TapInitialiser::monoGlobalTapButExcludeProcesses;
  }
  return description.isStereo ? TapInitialiser::stereoMixdownOfProcesses
                              : TapInitialiser::monoMixdownOfProcesses;
}

// Decodes and encodes in one pass, one code point per turn. No terminator is looked for, and a
// count of 0 gives an empty string without reading units.
std::string utf8FromUTF16(const std::uint16_t* units, std::size_t count) {
  std::string text;
  // A lower bound, not the final size: one unit can become three bytes, and the string then grows.
  text.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t code = units[i];
    // The bound is tested before the next unit is read, so a high surrogate in last place falls
    // through to the replacement below. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // Skips the low half, which would otherwise be decoded again as a lone surrogate.
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      // Just this one unit is replaced; the unit after it is still decoded on its own.
      code = 0xFFFD;
    }
    if (code < 0x80) {
      text.push_back(char(code));
    } else if (code < 0x800) {
      text.push_back(char(0xC0 | (code >> 6)));
      text.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
      text.push_back(char(0xE0 | (code >> 12)));
      text.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(char(0x80 | (code & 0x3F)));
    } else {
      // Reached only through a surrogate pair, since a single unit stays below 0x10000. U+1F600
      // becomes F0 9F 98 80.
      text.push_back(char(0xF0 | (code >> 18)));
      text.push_back(char(0x80 | ((code >> 12) & 0x3F)));
      text.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(char(0x80 | (code & 0x3F)));
    }
  }
  return text;
}

// Accepts either letter case, and checks the shape alone: version and variant digits are not
// examined.
bool isCanonicalUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphen positions follow from the group lengths: 8, then 8 + 1 + 4 = 13, 18 and 23, which
    // leaves 24 to 35 for the last twelve digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A malformed UUID and an unknown mute behaviour give the same status, so the caller cannot tell
// them apart.
OSStatus tapDescriptionStatus(const TapDescription& description) {
  if (!isCanonicalUUIDText(description.uuid)) return kAudioHardwareIllegalOperationError;
  switch (description.muteBehavior) {
    case CATapUnmuted:
    case CATapMuted:
    case CATapMutedWhenTapped:
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareIllegalOperationError;
  }
}

// Sets the kind together with its matching field; the other fields keep their defaults, so readers
// must look at the kind first.
DictionaryValue DictionaryValue::ofString(std::string text) {
  DictionaryValue value;
  value.kind = Kind::string;
  value.text = std::move(text);
  return value;
}

DictionaryValue DictionaryValue::ofBoolean(bool flag) {
  DictionaryValue value;
  value.kind = Kind::boolean;
  value.flag = flag;
  return value;
}

DictionaryValue DictionaryValue::ofDictionaries(std::vector<Dictionary> dictionaries) {
  DictionaryValue value;
  value.kind = Kind::dictionaryList;
  value.dictionaries = std::move(dictionaries);
  return value;
}

// Builds the nested lists first, in the description's order, then moves them into the outer
// dictionary.
Dictionary aggregateDeviceDictionary(const AggregateDeviceDescription& description) {
  std::vector<Dictionary> subDevices;
  for (const AggregateSubDevice& subDevice : description.subDevices) {
    subDevices.push_back({{{kSubDeviceUIDKey, DictionaryValue::ofString(subDevice.uid)}}});
  }
  std::vector<Dictionary> taps;
  for (const AggregateSubTap& tap : description.taps) {
    taps.push_back({{
        {kSubTapUIDKey, DictionaryValue::ofString(tap.uid)},
        {kSubTapDriftCompensationKey, DictionaryValue::ofBoolean(tap.driftCompensation)},
    }});
  }
  // The order matters below: the main sub-device entry must stay third, because it is removed by
  // position.
  Dictionary dictionary{{
      {kAggregateDeviceNameKey, DictionaryValue::ofString(description.name)},
      {kAggregateDeviceUIDKey, DictionaryValue::ofString(description.uid)},
      {kAggregateDeviceMainSubDeviceKey, DictionaryValue::ofString(description.mainSubDevice)},
      {kAggregateDeviceIsPrivateKey, DictionaryValue::ofBoolean(description.isPrivate)},
      {kAggregateDeviceIsStackedKey, DictionaryValue::ofBoolean(description.isStacked)},
      {kAggregateDeviceTapAutoStartKey, DictionaryValue::ofBoolean(description.tapAutoStart)},
      {kAggregateDeviceSubDeviceListKey, DictionaryValue::ofDictionaries(std::move(subDevices))},
      {kAggregateDeviceTapListKey, DictionaryValue::ofDictionaries(std::move(taps))},
  }};
  // A main sub-device names one of the sub-devices: a tap-only aggregate has
  // none to name, and an entry there could only be wrong.
  if (description.subDevices.empty() && description.mainSubDevice.empty()) {
    // Index 2 is the main sub-device entry. It stays, even with empty text, when there are
    // sub-devices.
    dictionary.entries.erase(dictionary.entries.begin() + 2);
  }
  return dictionary;
}

}  // namespace corvela::coreaudio
