/*
 * Prints one line for each audio process object, unfiltered, using the same read helpers as the
 * scan.
 */
#include "meetings/process_diagnostics.h"

#include <string>

namespace corvela {

namespace {

std::string bundleField(AudioSystem& audio, AudioObjectID process) {
  std::string text = readBundleID(audio, process);
  if (text.empty()) return "-";
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are left alone, so multi-byte UTF-8 characters stay whole.
    if (byte <= 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

void writeProcessDiagnostics(AudioSystem& audio, const DiagnosticWriter& writeLine) {
  // Fetches its own list, separate from the one the scan reads afterwards, so a process that
  // starts in between can be missing here.
  for (AudioObjectID process : wProcessObjects(audio)) {
    const auto pid = readProcessValue<std::int32_t>(audio, process, kAudioProcessPropertyPID);
    const bool input =
        readProcessValue<std::uint32_t>(audio, process, kAudioProcessPropertyIsRunningInput) == 1;
    const bool output =
        readProcessValue<std::uint32_t>(audio, process, kAudioProcessPropertyIsRunningOutput) == 1;
    writeLine("info: diagnostic: process pid=" + std::to_string(pid) +
              " bundle=" + bundleField(audio, process) + " input=" + (input ? "1" : "0") +
              " output=" + (output ? "1" : "0") + "\n");
  }
}

}  // namespace corvela
