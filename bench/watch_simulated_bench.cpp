// Meeting-watch polls on the simulated audio system with many process
// objects: CPU time per poll, and whether the resident set or the heap in use
// grows over a long run of polls. The world changes every few polls, so that
// meetings start and end, diagnostic lines come and go, and the tracker's
// records are made and dropped the whole time.
//
//   bench_watch_simulated [POLLS [PROCESSES]]    (defaults 100000 and 1000)
//
// Prints "name value" lines for scripts/bench.sh.
#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "meetings/poll_loop.h"

namespace {

using corvela::SimulatedProcess;

// Bundle identifiers of known platforms (browsers and helpers among them)
// and of everyday audio programs that match nothing.
const char* const kKnown[] = {
    "us.zoom.xos",           "com.microsoft.teams2",     "com.cisco.webexmeetingsapp",
    "com.tinyspeck.slackmacgap", "com.apple.FaceTime",   "com.google.Chrome.helper",
    "com.apple.Safari",      "org.mozilla.firefox",      "com.apple.WebKit.GPU",
    "tech.corvela.desktop",  "com.github.Electron.helper",
};

// The world of one phase: in phase 0 every family runs both directions (but
// Slack, which only plays); in phase 1 half of them are silent, so each change
// of phase ends or starts meetings and changes the diagnostic lines.
std::vector<SimulatedProcess> world(int processes, int phase) {
  std::vector<SimulatedProcess> list;
  list.reserve(std::size_t(processes));
  for (int i = 0; i < processes; ++i) {
    SimulatedProcess p;
    p.objectID = corvela::AudioObjectID(0x2000 + i);
    // Pids far above any real one: the helper lookups find no executable.
    p.pid = 4'000'000 + i;
    const int kind = i % 20;
    if (kind < int(std::size(kKnown))) {
      p.bundleID = std::string(kKnown[kind]);
    } else if (kind == 19) {
      p.bundleID = std::nullopt;  // a process without an identity
    } else {
      p.bundleID = "org.example.player" + std::to_string(i);
    }
    // Slack (kind 3) only ever plays; in phase 1 the odd kinds fall silent.
    const bool running = phase == 0 || kind % 2 == 0;
    p.isRunningInput = running && kind != 3 ? 1 : 0;
    p.isRunningOutput = running ? 1 : 0;
    list.push_back(std::move(p));
  }
  return list;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in kB, e.g. "VmRSS".
long statusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kPhaseLength = 7;  // polls; longer than the start delay, shorter than needed to end
  // Samples are taken at the same point of the cycle of two phases, so that
  // the same meetings are open each time and only growth differs.
  constexpr long kCycle = 2 * kPhaseLength;
  const long requested = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const long polls = (requested + 2 * kCycle - 1) / (2 * kCycle) * (2 * kCycle);
  const int processes = argc > 2 ? int(std::strtol(argv[2], nullptr, 10)) : 1000;

  corvela::SimulatedAudioSystem audio;
  const std::vector<SimulatedProcess> worlds[2] = {world(processes, 0), world(processes, 1)};
  corvela::WatchOptions options;
  options.excludedPids = {4'000'000 + 40, 4'000'000 + 60};
  options.ignoredFamilies = {"facetime"};
  corvela::WatchState state;

  double virtualNow = 1.7e9;
  const corvela::WatchClock clock{[&] { return virtualNow; }, [&] { return virtualNow; },
                                  [&](double s) { virtualNow += s; }};
  long events = 0, diagnostics = 0;
  const corvela::WatchOutput output{[&](const corvela::Event&) { ++events; },
                                    [&](std::string_view) { ++diagnostics; }};

  long poll = 0;
  auto runPolls = [&](long count) {
    for (long end = poll + count; poll < end; ++poll) {
      if (poll % kPhaseLength == 0) audio.setProcesses(worlds[(poll / kPhaseLength) % 2]);
      corvela::runPoll(audio, options, state, clock, output);
      clock.sleepFor(corvela::pollPause);
    }
  };

  // Warm up until every collection has reached its steady size.
  runPolls(72 * kCycle);
  const long rssBefore = statusKb("VmRSS");
  const std::size_t heapBefore = mallinfo2().uordblks;
  const double cpuBefore = processCpuSeconds();
  runPolls(polls / 2);
  const long rssMiddle = statusKb("VmRSS");
  const std::size_t heapMiddle = mallinfo2().uordblks;
  runPolls(polls / 2);
  const double cpuAfter = processCpuSeconds();
  const long rssAfter = statusKb("VmRSS");
  const std::size_t heapAfter = mallinfo2().uordblks;

  std::printf("processes %d\n", processes);
  std::printf("polls %ld\n", polls);
  std::printf("cpu_ms_per_poll %.4f\n", (cpuAfter - cpuBefore) * 1e3 / double(polls));
  std::printf("rss_kb_before %ld\nrss_kb_middle %ld\nrss_kb_after %ld\n", rssBefore, rssMiddle,
              rssAfter);
  std::printf("heap_bytes_before %zu\nheap_bytes_middle %zu\nheap_bytes_after %zu\n", heapBefore,
              heapMiddle, heapAfter);
  std::printf("hwm_kb %ld\n", statusKb("VmHWM"));
  std::printf("events %ld\ndiagnostics %ld\n", events, diagnostics);
  std::printf("meetings_open %zu\n", state.tracker.meetings.size());
  return 0;
}
