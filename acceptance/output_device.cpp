// Lists the output devices, sets the default one and a device's nominal
// rate, for the acceptance kit's output-switch, rate and headset checks; and
// reads and sets the default input and a device's latencies, for its
// microphone checks (macOS, Core Audio).
//
//   acceptance-output-device list           one line per device that has output streams
//                                           and can be the default output:
//                                           "<uid><TAB><transport><TAB><input channels><TAB><name>",
//                                           the default one first, then built-in, then USB
//   acceptance-output-device default        the default output device's uid
//   acceptance-output-device set UID        makes that device the default output
//   acceptance-output-device rate UID       its nominal rate, and the rates it offers:
//                                           "<rate> <min>-<max>,<min>-<max>..."
//   acceptance-output-device set-rate UID HZ   sets its nominal rate
//   acceptance-output-device default-input  the default input device:
//                                           "<uid><TAB><transport><TAB><name>"
//   acceptance-output-device set-input UID  makes that device the default input
//   acceptance-output-device latency UID    what it reports between a sample's time stamp
//                                           and the sound, in frames at its nominal rate:
//                                           "output=<n> input=<n> buffer=<n> rate=<hz>",
//                                           each direction the device's latency, its safety
//                                           offset and its first stream's latency together
//
// The transport is "builtin", "usb", "bluetooth", "bluetooth-le", "airplay",
// "virtual", "aggregate", "hdmi", "displayport", "thunderbolt" or "other".
// Devices that cannot be the default output (a meeting application's virtual
// device, typically) are left out of the list.
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

UInt32 numberProperty(AudioObjectID object, const AudioObjectPropertyAddress& where) {
  UInt32 value = 0;
  UInt32 size = sizeof value;
  if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != noErr) return 0;
  return value;
}

AudioObjectID defaultDevice(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress where = address(selector);
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &device);
  return device;
}

AudioObjectID defaultOutput() { return defaultDevice(kAudioHardwarePropertyDefaultOutputDevice); }

AudioObjectID deviceWithUID(const char* uid) {
  CFStringRef wanted = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
  const AudioObjectPropertyAddress translate = address(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  const OSStatus found = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate,
                                                    sizeof wanted, &wanted, &size, &device);
  CFRelease(wanted);
  if (found != noErr || device == kAudioObjectUnknown) {
    std::fprintf(stderr, "acceptance-output-device: no device with uid %s\n", uid);
    return kAudioObjectUnknown;
  }
  return device;
}

std::string transportName(UInt32 transport) {
  switch (transport) {
    case kAudioDeviceTransportTypeBuiltIn: return "builtin";
    case kAudioDeviceTransportTypeUSB: return "usb";
    case kAudioDeviceTransportTypeBluetooth: return "bluetooth";
    case kAudioDeviceTransportTypeBluetoothLE: return "bluetooth-le";
    case kAudioDeviceTransportTypeAirPlay: return "airplay";
    case kAudioDeviceTransportTypeVirtual: return "virtual";
    case kAudioDeviceTransportTypeAggregate: return "aggregate";
    case kAudioDeviceTransportTypeHDMI: return "hdmi";
    case kAudioDeviceTransportTypeDisplayPort: return "displayport";
    case kAudioDeviceTransportTypeThunderbolt: return "thunderbolt";
    default: return "other";
  }
}

// Channels of a device's streams in one direction ('slay' of that scope).
UInt32 channels(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != noErr || size == 0) {
    return 0;
  }
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, list) != noErr) return 0;
  UInt32 total = 0;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) total += list->mBuffers[i].mNumberChannels;
  return total;
}

// Default first, then built-in, then USB, then the rest, each in the
// system's order.
int preference(AudioObjectID device, AudioObjectID current) {
  if (device == current) return 0;
  const UInt32 transport = numberProperty(device, address(kAudioDevicePropertyTransportType));
  if (transport == kAudioDeviceTransportTypeBuiltIn) return 1;
  if (transport == kAudioDeviceTransportTypeUSB) return 2;
  return 3;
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
  for (AudioObjectID device : devices) {
    const AudioObjectPropertyAddress canBeDefault =
        address(kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeOutput);
    if (channels(device, kAudioObjectPropertyScopeOutput) == 0 ||
        numberProperty(device, canBeDefault) == 0) {
      continue;
    }
    outputs.push_back(device);
  }
  const AudioObjectID current = defaultOutput();
  std::stable_sort(outputs.begin(), outputs.end(), [current](AudioObjectID a, AudioObjectID b) {
    return preference(a, current) < preference(b, current);
  });
  return outputs;
}

int setDefault(const char* uid, AudioObjectPropertySelector selector) {
  AudioObjectID device = deviceWithUID(uid);
  if (device == kAudioObjectUnknown) return 1;
  const AudioObjectPropertyAddress where = address(selector);
  const OSStatus status =
      AudioObjectSetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, sizeof device, &device);
  if (status != noErr) {
    std::fprintf(stderr, "acceptance-output-device: setting the default %s failed: %d\n",
                 selector == kAudioHardwarePropertyDefaultInputDevice ? "input" : "output",
                 int(status));
    return 1;
  }
  return 0;
}

// Frames between a time stamp and the sound in one direction: the device's
// latency and safety offset, and the latency of its first stream.
UInt32 latencyFrames(AudioObjectID device, AudioObjectPropertyScope scope) {
  UInt32 frames = numberProperty(device, address(kAudioDevicePropertyLatency, scope)) +
                  numberProperty(device, address(kAudioDevicePropertySafetyOffset, scope));
  const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreams, scope);
  AudioObjectID stream = kAudioObjectUnknown;
  UInt32 size = sizeof stream;
  if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &stream) == noErr &&
      size == sizeof stream) {
    frames += numberProperty(stream, address(kAudioStreamPropertyLatency));
  }
  return frames;
}

int printLatency(const char* uid) {
  const AudioObjectID device = deviceWithUID(uid);
  if (device == kAudioObjectUnknown) return 1;
  const AudioObjectPropertyAddress nominal = address(kAudioDevicePropertyNominalSampleRate);
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  AudioObjectGetPropertyData(device, &nominal, 0, nullptr, &size, &rate);
  std::printf("output=%u input=%u buffer=%u rate=%.0f\n",
              unsigned(latencyFrames(device, kAudioObjectPropertyScopeOutput)),
              unsigned(latencyFrames(device, kAudioObjectPropertyScopeInput)),
              unsigned(numberProperty(device, address(kAudioDevicePropertyBufferFrameSize))), rate);
  return 0;
}

int printRate(const char* uid) {
  const AudioObjectID device = deviceWithUID(uid);
  if (device == kAudioObjectUnknown) return 1;
  const AudioObjectPropertyAddress nominal = address(kAudioDevicePropertyNominalSampleRate);
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  AudioObjectGetPropertyData(device, &nominal, 0, nullptr, &size, &rate);
  const AudioObjectPropertyAddress available =
      address(kAudioDevicePropertyAvailableNominalSampleRates);
  std::vector<AudioValueRange> ranges;
  if (AudioObjectGetPropertyDataSize(device, &available, 0, nullptr, &size) == noErr && size > 0) {
    ranges.resize(size / sizeof(AudioValueRange));
    if (AudioObjectGetPropertyData(device, &available, 0, nullptr, &size, ranges.data()) != noErr) {
      ranges.clear();
    }
  }
  std::printf("%.0f ", rate);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::printf("%s%.0f-%.0f", i == 0 ? "" : ",", ranges[i].mMinimum, ranges[i].mMaximum);
  }
  std::printf("\n");
  return 0;
}

int setRate(const char* uid, double hz) {
  const AudioObjectID device = deviceWithUID(uid);
  if (device == kAudioObjectUnknown) return 1;
  const AudioObjectPropertyAddress nominal = address(kAudioDevicePropertyNominalSampleRate);
  const Float64 rate = hz;
  const OSStatus status = AudioObjectSetPropertyData(device, &nominal, 0, nullptr, sizeof rate, &rate);
  if (status != noErr) {
    std::fprintf(stderr, "acceptance-output-device: setting the nominal rate failed: %d\n",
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
      std::printf("%s\t%s\t%u\t%s\n", stringProperty(device, kAudioDevicePropertyDeviceUID).c_str(),
                  transportName(numberProperty(device, address(kAudioDevicePropertyTransportType)))
                      .c_str(),
                  unsigned(channels(device, kAudioObjectPropertyScopeInput)),
                  stringProperty(device, kAudioObjectPropertyName).c_str());
    }
    return 0;
  }
  if (command == "default" && argc == 2) {
    std::printf("%s\n", stringProperty(defaultOutput(), kAudioDevicePropertyDeviceUID).c_str());
    return 0;
  }
  if (command == "set" && argc == 3) return setDefault(argv[2], kAudioHardwarePropertyDefaultOutputDevice);
  if (command == "default-input" && argc == 2) {
    const AudioObjectID input = defaultDevice(kAudioHardwarePropertyDefaultInputDevice);
    std::printf("%s\t%s\t%s\n", stringProperty(input, kAudioDevicePropertyDeviceUID).c_str(),
                transportName(numberProperty(input, address(kAudioDevicePropertyTransportType))).c_str(),
                stringProperty(input, kAudioObjectPropertyName).c_str());
    return 0;
  }
  if (command == "set-input" && argc == 3) return setDefault(argv[2], kAudioHardwarePropertyDefaultInputDevice);
  if (command == "latency" && argc == 3) return printLatency(argv[2]);
  if (command == "rate" && argc == 3) return printRate(argv[2]);
  if (command == "set-rate" && argc == 4) return setRate(argv[2], std::atof(argv[3]));
  std::fprintf(stderr,
               "usage: %s list | default | set UID | rate UID | set-rate UID HZ | default-input | "
               "set-input UID | latency UID\n",
               argv[0]);
  return 2;
}
