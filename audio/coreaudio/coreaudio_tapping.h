// The part of the Core Audio backend that needs Objective-C, behind a plain
// C++ interface: the process tap (CATapDescription,
// AudioHardwareCreateProcessTap, AudioHardwareDestroyProcessTap, whose
// headers only Objective-C sees) and the aggregate device, whose description
// is handed over as an NSDictionary (AudioHardwareCreateAggregateDevice).
// Implemented in coreaudio_tapping.mm; built on Apple platforms only.
#pragma once

#include "audio/audio_system.h"

namespace corvela::coreaudio {

// Ids are written only when the status is 0.
OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID);
OSStatus destroyProcessTap(AudioObjectID tapID);
OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                               AudioObjectID* outDeviceID);

}  // namespace corvela::coreaudio
