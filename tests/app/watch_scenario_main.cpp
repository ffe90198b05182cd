// Meeting-watch mode through the real entry function, on a simulated audio
// system whose world changes on virtual time. Every sleep of the poll loop
// advances virtual time by its full length but really waits only a few
// milliseconds. The scenario is chosen by an argument of its own, which the
// tool ignores like every unknown argument:
//   (default)       a Zoom call from 0 s to 10 s, and a browser call all along
//   --endless-call  a Zoom call that never ends
// and, for tests that must know how far the polls got,
//   --mark-after-30s  writes "scenario: 30 s passed" to standard error once
//                     the poll loop's sleeps have covered 30 s
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "audio/simulated/simulated_audio.h"
#include "platform/output.h"

namespace {

// 2024-03-05T13:30:12Z
constexpr std::int64_t startMs = 1709645412000;

std::vector<corvela::SimulatedProcess> worldAt(std::int64_t elapsedMs, bool endlessCall) {
  std::vector<corvela::SimulatedProcess> processes{
      {20, 4242, std::string("com.google.Chrome"), 1, 1}};
  if (endlessCall || elapsedMs < 10000) {
    processes.push_back({21, 812, std::string("us.zoom.xos"), 1, 1});
  }
  return processes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const bool endlessCall = std::find(args.begin(), args.end(), "--endless-call") != args.end();
  bool markPending = std::find(args.begin(), args.end(), "--mark-after-30s") != args.end();

  corvela::SimulatedAudioSystem audio;
  // Reads before the tool detaches notifications from the run loop fail, so
  // a tool that read first would miss the call's first polls.
  audio.requireRunLoopDetached(true);
  std::int64_t nowMs = startMs;
  audio.setProcesses(worldAt(0, endlessCall));

  const corvela::WatchClock clock{
      [&] { return double(nowMs) / 1000.0; },
      [&] { return double(nowMs - startMs) / 1000.0 + 500.0; },  // steady: its own start
      [&](double seconds) {
        nowMs += std::int64_t(seconds * 1000);
        audio.setProcesses(worldAt(nowMs - startMs, endlessCall));
        if (markPending && nowMs - startMs >= 30000) {
          markPending = false;
          corvela::writeStderrLine("scenario: 30 s passed\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }};
  return corvela::runTool(args, audio, clock);
}
