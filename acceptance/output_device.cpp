// Lists the output devices and sets the default one, for the acceptance
// kit's output-switch check (macOS, Core Audio).
//
//   acceptance-output-device list        one "<uid><TAB><name>" line per device with
//                                        output streams, the default one first
//   acceptance-output-device default     the default output device's uid
//   acceptance-output-device set UID     makes that device the default output
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

std::string text(CFStringRef string) {
  if (string == nullptr) return {};
  char buffer[512] = {};
  CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(string);
  return buffer;
}

std::string stringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress where = address(selector);
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != noErr) return {};
  return text(value);
}

AudioObjectID defaultOutput() {
  const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyDefaultOutputDevice);
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &device);
  return device;
}

std::vector<AudioObjectID> outputDevices() {
  const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size) != noErr) {
    return {};
  }
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size,
                                 devices.data()) != noErr) {
    return {};
  }
  devices.resize(size / sizeof(AudioObjectID));
  std::vector<AudioObjectID> outputs;
  const AudioObjectID current = defaultOutput();
  for (AudioObjectID device : devices) {
    const AudioObjectPropertyAddress streams =
        address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
    UInt32 streamsSize = 0;
    if (AudioObjectGetPropertyDataSize(device, &streams, 0, nullptr, &streamsSize) != noErr ||
        streamsSize == 0) {
      continue;
    }
    if (device == current) {
      outputs.insert(outputs.begin(), device);
    } else {
      outputs.push_back(device);
    }
  }
  return outputs;
}

int setDefault(const char* uid) {
  CFStringRef wanted = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
  const AudioObjectPropertyAddress translate = address(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  const OSStatus found = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate,
                                                    sizeof wanted, &wanted, &size, &device);
  CFRelease(wanted);
  if (found != noErr || device == kAudioObjectUnknown) {
    std::fprintf(stderr, "acceptance-output-device: no device with uid %s\n", uid);
    return 1;
  }
  const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyDefaultOutputDevice);
  const OSStatus status =
      AudioObjectSetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, sizeof device, &device);
  if (status != noErr) {
    std::fprintf(stderr, "acceptance-output-device: setting the default output failed: %d\n",
                 int(status));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "list" && argc == 2) {
    for (AudioObjectID device : outputDevices()) {
      std::printf("%s\t%s\n", stringProperty(device, kAudioDevicePropertyDeviceUID).c_str(),
                  stringProperty(device, kAudioObjectPropertyName).c_str());
    }
    return 0;
  }
  if (command == "default" && argc == 2) {
    std::printf("%s\n", stringProperty(defaultOutput(), kAudioDevicePropertyDeviceUID).c_str());
    return 0;
  }
  if (command == "set" && argc == 3) return setDefault(argv[2]);
  std::fprintf(stderr, "usage: %s list | default | set UID\n", argv[0]);
  return 2;
}
