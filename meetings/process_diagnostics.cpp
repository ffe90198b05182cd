#include "meetings/process_diagnostics.h"

#include <string>

namespace corvela {

namespace {

std::uint32_t readFlag(AudioSystem& audio, AudioObjectID process,
                       AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address = propAddr(selector);
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  (void)audio.AudioObjectGetPropertyData(process, &address, 0, nullptr, &size, &value);
  return value;
}

std::string bundleField(AudioSystem& audio, AudioObjectID process) {
  const AudioObjectPropertyAddress address = propAddr(kAudioProcessPropertyBundleID);
  ScopedAudioString bundle;
  std::uint32_t size = sizeof(AudioStringRef);
  if (audio.AudioObjectGetPropertyData(process, &address, 0, nullptr, &size, bundle.out()) !=
      kAudioHardwareNoError) {
    return "-";
  }
  std::string text = bundle.text();
  if (text.empty()) return "-";
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

void writeProcessDiagnostics(AudioSystem& audio, const DiagnosticWriter& writeLine) {
  for (AudioObjectID process : wProcessObjects(audio)) {
    std::int32_t pid = 0;
    const AudioObjectPropertyAddress pidAddress = propAddr(kAudioProcessPropertyPID);
    std::uint32_t pidSize = sizeof pid;
    (void)audio.AudioObjectGetPropertyData(process, &pidAddress, 0, nullptr, &pidSize, &pid);
    const bool input = readFlag(audio, process, kAudioProcessPropertyIsRunningInput) == 1;
    const bool output = readFlag(audio, process, kAudioProcessPropertyIsRunningOutput) == 1;
    writeLine("info: diagnostic: process pid=" + std::to_string(pid) +
              " bundle=" + bundleField(audio, process) + " input=" + (input ? "1" : "0") +
              " output=" + (output ? "1" : "0") + "\n");
  }
}

}  // namespace corvela
