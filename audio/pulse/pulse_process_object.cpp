#include "audio/pulse/pulse_process_object.h"

#include "audio/property_copy.h"

namespace corvela {

namespace {

bool isOutputDevices(const AudioObjectPropertyAddress& address) {
  return address.mSelector == kAudioProcessPropertyDevices &&
         address.mScope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

OSStatus pulseProcessPropertySize(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize) {
  if (isOutputDevices(address)) {
    *outDataSize = std::uint32_t(object.outputDevices.size() * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  return processPropertySize(address.mSelector, outDataSize);
}

OSStatus pulseProcessPropertyData(const PulseProcessObject& object,
                                  const AudioObjectPropertyAddress& address,
                                  std::uint32_t* ioDataSize, void* outData) {
  const PulseProcess& process = object.process;
  if (isOutputDevices(address)) return copyPropertyIDs(object.outputDevices, ioDataSize, outData);
  switch (address.mSelector) {
    case kAudioProcessPropertyPID: return copyPropertyValue(process.pid, ioDataSize, outData);
    case kAudioProcessPropertyBundleID:
      return copyPropertyString(process.bundleID, ioDataSize, outData);
    case kAudioProcessPropertyIsRunningInput:
      return copyPropertyValue(std::uint32_t(process.runningInput ? 1 : 0), ioDataSize, outData);
    case kAudioProcessPropertyIsRunningOutput:
      return copyPropertyValue(std::uint32_t(process.runningOutput ? 1 : 0), ioDataSize, outData);
    default: return kAudioHardwareUnknownPropertyError;
  }
}

}  // namespace corvela
