// Meeting-watch polls on the Linux backend against a running sound server
// (PULSE_SERVER), back to back without the pause: the CPU time this process
// spends per poll, the server's answers included only as far as this process
// waits for them.
//
//   bench_watch_server [POLLS]    (default 200)
//
// Prints "name value" lines for scripts/bench.sh.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "audio/pulse/pulse_audio.h"
#include "meetings/poll_loop.h"

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const long polls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  corvela::PulseAudioSystem audio;
  corvela::WatchOptions options;
  options.browsersEnabled = true;
  corvela::WatchState state;
  double virtualNow = 1.7e9;
  const corvela::WatchClock clock{[&] { return virtualNow; }, [&] { return virtualNow; },
                                  [&](double s) { virtualNow += s; }};
  long events = 0;
  std::size_t active = 0;
  const corvela::WatchOutput output{[&](const corvela::Event&) { ++events; },
                                    [](std::string_view) {}};

  // The first poll connects to the server.
  corvela::runPoll(audio, options, state, clock, output);
  const double cpuBefore = processCpuSeconds();
  const double wallBefore = wallSeconds();
  for (long i = 0; i < polls; ++i) {
    corvela::runPoll(audio, options, state, clock, output);
    clock.sleepFor(corvela::pollPause);
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  const double wall = wallSeconds() - wallBefore;
  active = state.tracker.meetings.size();
  std::printf("polls %ld\n", polls);
  std::printf("cpu_ms_per_poll %.4f\n", cpu * 1e3 / double(polls));
  std::printf("wall_ms_per_poll %.4f\n", wall * 1e3 / double(polls));
  std::printf("events %ld\nmeetings %zu\n", events, active);
  return 0;
}
