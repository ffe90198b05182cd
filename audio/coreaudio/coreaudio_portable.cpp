// The Core Audio backend's portable decisions (see coreaudio_portable.h).
// Wraps no platform interface.
#include "audio/coreaudio/coreaudio_portable.h"

#include <utility>

namespace corvela::coreaudio {

PropertyKind propertyKindOf(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyProcessObjectList:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioTapPropertyFormat:
    case kAudioProcessPropertyPID:
    case kAudioProcessPropertyIsRunningInput:
    case kAudioProcessPropertyIsRunningOutput:
      return PropertyKind::plainValue;
    case kAudioDevicePropertyDeviceUID:
    case kAudioProcessPropertyBundleID:
      return PropertyKind::string;
    default:
      return PropertyKind::unsupported;
  }
}

TapInitialiser tapInitialiserFor(const TapDescription& description) {
  if (description.isExclusive) {
    return description.isStereo ? TapInitialiser::stereoGlobalTapButExcludeProcesses
                                : TapInitialiser::monoGlobalTapButExcludeProcesses;
  }
  return description.isStereo ? TapInitialiser::stereoMixdownOfProcesses
                              : TapInitialiser::monoMixdownOfProcesses;
}

bool isCanonicalUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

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

Dictionary aggregateDeviceDictionary(const AggregateDeviceDescription& description) {
  std::vector<Dictionary> subDevices;
  for (const AggregateSubDevice& subDevice : description.subDevices) {
    subDevices.push_back({{{kAudioSubDeviceUIDKey, DictionaryValue::ofString(subDevice.uid)}}});
  }
  std::vector<Dictionary> taps;
  for (const AggregateSubTap& tap : description.taps) {
    taps.push_back({{
        {kAudioSubTapUIDKey, DictionaryValue::ofString(tap.uid)},
        {kAudioSubTapDriftCompensationKey, DictionaryValue::ofBoolean(tap.driftCompensation)},
    }});
  }
  return {{
      {kAudioAggregateDeviceNameKey, DictionaryValue::ofString(description.name)},
      {kAudioAggregateDeviceUIDKey, DictionaryValue::ofString(description.uid)},
      {kAudioAggregateDeviceMainSubDeviceKey, DictionaryValue::ofString(description.mainSubDevice)},
      {kAudioAggregateDeviceIsPrivateKey, DictionaryValue::ofBoolean(description.isPrivate)},
      {kAudioAggregateDeviceIsStackedKey, DictionaryValue::ofBoolean(description.isStacked)},
      {kAudioAggregateDeviceTapAutoStartKey, DictionaryValue::ofBoolean(description.tapAutoStart)},
      {kAudioAggregateDeviceSubDeviceListKey, DictionaryValue::ofDictionaries(std::move(subDevices))},
      {kAudioAggregateDeviceTapListKey, DictionaryValue::ofDictionaries(std::move(taps))},
  }};
}

}  // namespace corvela::coreaudio
