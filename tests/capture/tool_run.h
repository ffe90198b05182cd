// The tool's entry function run in-process on the simulated system, with
// standard input and output redirected: what capture tests that go through
// the command line share.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "audio/simulated/simulated_audio.h"
#include "capture_test_support.h"
#include "std_streams.h"

namespace corvela::testing {

struct ToolOutcome {
  int status = -1;
  std::string out;
  Lines err;
};

// Runs the tool with the arguments while `during` acts on the running
// device; the stop byte follows (at once when nothing is to be done).
inline ToolOutcome runToolOn(SimulatedAudioSystem& audio, std::vector<std::string> args,
                             const std::function<void()>& during = {}) {
  StopPipe input;
  std::thread actor([&] {
    if (during && waitFor([&] { return audio.isRunning(); })) during();
    input.stop();
  });
  RedirectedStdStreams streams(input.fds[0]);
  args.insert(args.begin(), "CorvelaAudioHelper");
  ToolOutcome run;
  run.status = runTool(args, audio, machineClock());
  streams.finish();
  actor.join();
  run.out = streams.out;
  run.err = linesOf(streams.err);
  return run;
}

}  // namespace corvela::testing
