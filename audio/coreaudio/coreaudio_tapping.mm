// Core Audio's process taps and aggregate devices for the Core Audio backend:
// CATapDescription (initStereoGlobalTapButExcludeProcesses: and the other
// three initialisers, setName:, setPrivate:, setMuteBehavior:, setUUID:),
// NSUUID, AudioHardwareCreateProcessTap, AudioHardwareDestroyProcessTap, and
// AudioHardwareCreateAggregateDevice with an NSDictionary. Objective-C++
// because the tapping headers are visible to Objective-C only; built with ARC.
// What goes into the tap and the dictionary is decided in coreaudio_portable.
#include "audio/coreaudio/coreaudio_tapping.h"

#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "audio/coreaudio/coreaudio_portable.h"

// Every object made here (NSString, NSUUID, CATapDescription, the dictionary)
// is released by ARC alone; without it each call would leak them.
#if !__has_feature(objc_arc)
#error "coreaudio_tapping.mm needs ARC: compile it with -fobjc-arc (cmake/apple.cmake does)"
#endif

namespace {

// The tool's spellings of the aggregate keys against the platform's macros.
constexpr const char* toolAggregateKeys[] = {
    corvela::kAggregateDeviceNameKey,          corvela::kAggregateDeviceUIDKey,
    corvela::kAggregateDeviceMainSubDeviceKey, corvela::kAggregateDeviceIsPrivateKey,
    corvela::kAggregateDeviceIsStackedKey,     corvela::kAggregateDeviceTapAutoStartKey,
    corvela::kAggregateDeviceSubDeviceListKey, corvela::kAggregateDeviceTapListKey,
    corvela::kSubDeviceUIDKey,                 corvela::kSubTapUIDKey,
    corvela::kSubTapDriftCompensationKey,
};

constexpr const char* platformAggregateKeys[] = {
    kAudioAggregateDeviceNameKey,          kAudioAggregateDeviceUIDKey,
    kAudioAggregateDeviceMainSubDeviceKey, kAudioAggregateDeviceIsPrivateKey,
    kAudioAggregateDeviceIsStackedKey,     kAudioAggregateDeviceTapAutoStartKey,
    kAudioAggregateDeviceSubDeviceListKey, kAudioAggregateDeviceTapListKey,
    kAudioSubDeviceUIDKey,                 kAudioSubTapUIDKey,
    kAudioSubTapDriftCompensationKey,
};

constexpr bool sameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

constexpr bool toolKeysAreThePlatformKeys() {
  static_assert(std::size(toolAggregateKeys) == std::size(platformAggregateKeys));
  for (std::size_t i = 0; i < std::size(toolAggregateKeys); ++i) {
    if (!sameText(toolAggregateKeys[i], platformAggregateKeys[i])) return false;
  }
  return true;
}
static_assert(toolKeysAreThePlatformKeys(), "aggregate keys differ from the SDK's");

static_assert(int(::CATapUnmuted) == int(corvela::CATapUnmuted) &&
              int(::CATapMuted) == int(corvela::CATapMuted) &&
              int(::CATapMutedWhenTapped) == int(corvela::CATapMutedWhenTapped));

}  // namespace

namespace corvela::coreaudio {
namespace {

// nil when the bytes are not UTF-8.
NSString* nsString(const std::string& text) {
  return [[NSString alloc] initWithBytes:text.data()
                                  length:text.size()
                                encoding:NSUTF8StringEncoding];
}

NSDictionary* nsDictionary(const Dictionary& dictionary);

// nil when some text in the value is not UTF-8.
id nsValue(const DictionaryValue& value) {
  switch (value.kind) {
    case DictionaryValue::Kind::string:
      return nsString(value.text);
    case DictionaryValue::Kind::boolean:
      // The shared boolean objects (kCFBooleanTrue, kCFBooleanFalse once bridged).
      return [NSNumber numberWithBool:value.flag ? YES : NO];
    case DictionaryValue::Kind::dictionaryList: {
      NSMutableArray* list = [NSMutableArray arrayWithCapacity:value.dictionaries.size()];
      for (const Dictionary& item : value.dictionaries) {
        NSDictionary* converted = nsDictionary(item);
        if (converted == nil) return nil;
        [list addObject:converted];
      }
      return list;
    }
  }
  return nil;
}

NSDictionary* nsDictionary(const Dictionary& dictionary) {
  NSMutableDictionary* result = [NSMutableDictionary dictionaryWithCapacity:dictionary.entries.size()];
  for (const DictionaryEntry& entry : dictionary.entries) {
    NSString* key = nsString(entry.key);
    id value = nsValue(entry.value);
    if (key == nil || value == nil) return nil;
    result[key] = value;
  }
  return result;
}

CATapDescription* newTapDescription(TapInitialiser initialiser, NSArray<NSNumber*>* processes) {
  switch (initialiser) {
    case TapInitialiser::stereoGlobalTapButExcludeProcesses:
      return [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:processes];
    case TapInitialiser::monoGlobalTapButExcludeProcesses:
      return [[CATapDescription alloc] initMonoGlobalTapButExcludeProcesses:processes];
    case TapInitialiser::stereoMixdownOfProcesses:
      return [[CATapDescription alloc] initStereoMixdownOfProcesses:processes];
    case TapInitialiser::monoMixdownOfProcesses:
      return [[CATapDescription alloc] initMonoMixdownOfProcesses:processes];
  }
  return nil;
}

}  // namespace

OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) {
  if (outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  // A UUID that does not parse must not become the random one NSUUID would give.
  if (const OSStatus refused = tapDescriptionStatus(description)) return refused;

  OSStatus status = kAudioHardwareIllegalOperationError;
  @autoreleasepool {
    NSString* name = nsString(description.name);
    NSString* uuidText = nsString(description.uuid);
    NSUUID* uuid = uuidText == nil ? nil : [[NSUUID alloc] initWithUUIDString:uuidText];
    NSMutableArray<NSNumber*>* processes =
        [NSMutableArray arrayWithCapacity:description.excludedProcesses.size()];
    for (const AudioObjectID process : description.excludedProcesses) {
      [processes addObject:[NSNumber numberWithUnsignedInt:process]];
    }
    CATapDescription* tap = newTapDescription(tapInitialiserFor(description), processes);
    if (name != nil && uuid != nil && tap != nil) {
      [tap setName:name];
      [tap setPrivate:description.isPrivate ? YES : NO];
      [tap setMuteBehavior:static_cast<CATapMuteBehavior>(description.muteBehavior)];
      [tap setUUID:uuid];
      ::AudioObjectID tapID = ::kAudioObjectUnknown;
      status = ::AudioHardwareCreateProcessTap(tap, &tapID);
      if (status == kAudioHardwareNoError) *outTapID = tapID;
    }
  }
  return status;
}

OSStatus destroyProcessTap(AudioObjectID tapID) { return ::AudioHardwareDestroyProcessTap(tapID); }

OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                               AudioObjectID* outDeviceID) {
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  OSStatus status = kAudioHardwareIllegalOperationError;
  @autoreleasepool {
    NSDictionary* dictionary = nsDictionary(aggregateDeviceDictionary(description));
    if (dictionary != nil) {
      ::AudioObjectID deviceID = ::kAudioObjectUnknown;
      status = ::AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)dictionary, &deviceID);
      if (status == kAudioHardwareNoError) *outDeviceID = deviceID;
    }
  }
  return status;
}

}  // namespace corvela::coreaudio
