/*
 * Reads the audio system's process objects and reduces them to at most one process per platform
 * family with both input and output running. Each process passes the exclusion, bundle, catalogue
 * and ignore filters, then its two flags feed per-family collections that are merged after the
 * loop. Two diagnostic lines are built from the same pass and compared with ScanMemory, so the
 * caller must hand in the same memory at every poll.
 */
#include "meetings/scan.h"

namespace corvela {

namespace {

// Bundle identifiers of processes that never count: the desktop
// application's own processes and development shells.
constexpr std::array<std::string_view, 2> neverCountedPrefixes{"tech.corvela.",
                                                               "com.github.Electron"};

// Set order makes the text sorted, so equal content reads the same: "edge" and "arc" with ", "
// give "arc, edge".
std::string joined(const std::set<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}


bool hasNeverCountedPrefix(std::string_view bundle) {
  for (std::string_view prefix : neverCountedPrefixes) {
    if (bundle.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string readBundleID(AudioSystem& audio, AudioObjectID process) {
  const AudioObjectPropertyAddress bundlePA = propAddr(kAudioProcessPropertyBundleID);
  ScopedAudioString bundle;
  std::uint32_t bundleSize = sizeof(AudioStringRef);
  const OSStatus status =
      audio.AudioObjectGetPropertyData(process, &bundlePA, 0, nullptr, &bundleSize, bundle.out());
  return status == kAudioHardwareNoError ? bundle.text() : std::string();
}

std::vector<AudioObjectID> wProcessObjects(AudioSystem& audio) {
  const AudioObjectPropertyAddress processListPA = propAddr(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t processListSize = 0;
  if (audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &processListPA, 0, nullptr,
                                           &processListSize) != kAudioHardwareNoError) {
    return {};
  }
  // Sized from the reported byte count, so 40 bytes give ten 4-byte ids. The list may shrink
  // before the second call, hence the preset 0.
  std::vector<AudioObjectID> processes(processListSize / sizeof(AudioObjectID), 0);
  if (processes.empty()) return {};
  std::uint32_t readSize = std::uint32_t(processes.size() * sizeof(AudioObjectID));
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &processListPA, 0, nullptr,
                                       &readSize, processes.data()) != kAudioHardwareNoError) {
    return {};
  }
  return processes;
}

ActiveByFamily scanAudioProcesses(AudioSystem& audio, const WatchOptions& options,
                                  ScanMemory& memory, const DiagnosticWriter& writeLine) {
  ActiveByFamily activeByFamily;
  std::map<std::string, ProcessMatch> inputByFamily;
  std::map<std::string, bool> outputByFamily;
  std::set<std::string> browserOffFamilies;

  for (AudioObjectID process : wProcessObjects(audio)) {
    const auto pid = readProcessValue<std::int32_t>(audio, process, kAudioProcessPropertyPID);
    if (options.excludedPids.count(pid) != 0) continue;
    const std::string bundle = readBundleID(audio, process);
    if (bundle.empty() || hasNeverCountedPrefix(bundle)) continue;
    const std::optional<Platform> platform = platformFor(bundle, pid);
    if (!platform) continue;
    const std::string family(platform->family);
    if (options.ignoredFamilies.count(family) != 0) continue;

    // A failed read yields 0 and so counts as not running.
    const bool inputRuns =
        readProcessValue<std::uint32_t>(audio, process, kAudioProcessPropertyIsRunningInput) == 1;
    const bool outputRuns =
        readProcessValue<std::uint32_t>(audio, process, kAudioProcessPropertyIsRunningOutput) == 1;

    // With detection off a browser leaves here, before the per-family maps, so it appears neither
    // as active nor as partial audio.
    if (platform->isBrowser && !options.browsersEnabled) {
      if (inputRuns && outputRuns) browserOffFamilies.insert(family);
      continue;
    }
    const ProcessMatch match{bundle, pid, *platform};
    if (inputRuns) {
      // try_emplace keeps the first entry, so list order decides. With input alone in pid 10 and
      // both directions in pid 20, pid 20 is the active match while inputByFamily keeps pid 10.
      if (outputRuns) activeByFamily.try_emplace(family, match);
      inputByFamily.try_emplace(family, match);
    }
    if (outputRuns) outputByFamily[family] = true;
  }

  // A family whose input and output run in different processes is active too,
  // with its first input process; browsers count only with both in one process.
  for (const auto& [family, match] : inputByFamily) {
    // A family already settled by a single process keeps that match, even if an input-only process
    // came earlier in the list.
    if (activeByFamily.count(family) != 0 || match.platform.isBrowser) continue;
    const auto output = outputByFamily.find(family);
    if (output != outputByFamily.end() && output->second) activeByFamily.emplace(family, match);
  }

  // Whole sets are compared, so going from chrome to chrome and edge writes again, while an
  // unchanged set stays quiet.
  if (browserOffFamilies != memory.lastBrowserOffFamilies) {
    if (!browserOffFamilies.empty()) {
      writeLine("info: browser meeting detected but browser detection is OFF (" +
                joined(browserOffFamilies, ", ") +
                ") \u2014 enable it in Settings \u2192 Meeting detection\n");
    }
    // Stored even when empty, so a browser that stops and later returns is reported again.
    memory.lastBrowserOffFamilies = std::move(browserOffFamilies);
  }

  // Judged per family: Zoom with input alone gives "zoom:in-only", but input and output in two
  // Zoom processes give no entry.
  std::set<std::string> partialAudio;
  for (const auto& [family, match] : inputByFamily) {
    const auto output = outputByFamily.find(family);
    if (output == outputByFamily.end() || !output->second) partialAudio.insert(family + ":in-only");
  }
  for (const auto& [family, hasOutput] : outputByFamily) {
    if (inputByFamily.count(family) == 0) partialAudio.insert(family + ":out-only");
  }
  if (partialAudio != memory.lastPartialAudio) {
    if (!partialAudio.empty()) {
      writeLine("info: partial audio (not treated as a meeting): " + joined(partialAudio, ", ") +
                "\n");
    }
    memory.lastPartialAudio = std::move(partialAudio);
  }

  return activeByFamily;
}

}  // namespace corvela
