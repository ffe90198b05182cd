/*
 * Checks the diagnostic listing that writes one line for each audio process, first directly and
 * then as part of the poll loop. A simulated audio system supplies the processes and the failing
 * reads, and the lines are collected through the callback and compared whole, so order, spacing
 * and line ends count too. Unlike the scan, the listing filters nothing and remembers nothing
 * between polls.
 */
#include "meetings/process_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "meetings/poll_loop.h"

namespace corvela {
namespace {

// Copies each view into a string of its own, so the result does not depend on how long the writer
// keeps its buffer.
std::vector<std::string> listing(SimulatedAudioSystem& audio) {
  std::vector<std::string> lines;
  writeProcessDiagnostics(audio, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

const std::string prefix = "info: diagnostic: process ";

// Each entry gives object id, pid, bundle, input and output; the line shows the pid, not the
// object id. The blank and the line feed in a bundle each become "?", so "a b\nc" is shown as
// "a?b?c" and an entry stays one line with blanks only between its fields.
TEST(ProcessDiagnostics, OneLinePerProcessObjectInListOrder) {
  SimulatedAudioSystem audio;
  audio.setProcesses({
      {10, 812, std::string("us.zoom.xos"), 1, 1},
      {11, 4242, std::string("com.google.Chrome.helper"), 0, 1},
      {12, 77, std::nullopt, 1, 0},                    // read succeeds without a string
      {13, 78, std::string(""), 0, 0},                 // empty bundle
      {14, 79, std::string("com.example.a b\nc"), 2, 1},  // spaces, a line feed; 2 is not running
      {15, 80, std::string("tech.corvela.desktop"), 1, 1},  // never counted, still listed
  });
  EXPECT_EQ(listing(audio), (std::vector<std::string>{
                                prefix + "pid=812 bundle=us.zoom.xos input=1 output=1\n",
                                prefix + "pid=4242 bundle=com.google.Chrome.helper input=0 output=1\n",
                                prefix + "pid=77 bundle=- input=1 output=0\n",
                                prefix + "pid=78 bundle=- input=0 output=0\n",
                                prefix + "pid=79 bundle=com.example.a?b?c input=0 output=1\n",
                                prefix + "pid=80 bundle=tech.corvela.desktop input=1 output=1\n",
                            }));
}

// A failed read costs only its own field: with bundle and output failing, the pid and input=1 are
// still shown.
TEST(ProcessDiagnostics, FailedReadsShowAsDefaultsAndAnUnreadableListAsNoLines) {
  SimulatedAudioSystem audio;
  audio.setProcesses({{10, 812, std::string("us.zoom.xos"), 1, 1}});
  audio.failRead(10, kAudioProcessPropertyBundleID, kAudioHardwareBadObjectError);
  audio.failRead(10, kAudioProcessPropertyIsRunningOutput, kAudioHardwareBadObjectError);
  EXPECT_EQ(listing(audio), (std::vector<std::string>{
                                prefix + "pid=812 bundle=- input=1 output=0\n"}));

  // Now the list itself cannot be read, so there is no process to show, not even with defaults.
  audio.failSizeQuery(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                      kAudioHardwareUnspecifiedError);
  EXPECT_TRUE(listing(audio).empty());
}

// The listing comes with every poll when asked for, and never otherwise; it
// leaves the scan's own lines and the events as they were.
TEST(ProcessDiagnostics, EachPollListsTheProcessesOnlyWhenAsked) {
  for (const bool listProcesses : {false, true}) {
    SCOPED_TRACE(listProcesses);
    SimulatedAudioSystem audio;
    audio.setProcesses({{10, 812, std::string("us.zoom.xos"), 1, 0}});
    WatchOptions options;
    options.listProcesses = listProcesses;
    WatchState state;
    // All three clock functions share this variable. A wait just adds its seconds, so the test
    // never sleeps.
    double now = 100.0;
    const WatchClock clock{[&] { return now; }, [&] { return now; },
                           [&](double seconds) { now += seconds; }};
    std::vector<std::string> lines;
    // Events are dropped here; only the diagnostic lines are compared.
    const WatchOutput output{[](const Event&) {},
                             [&](std::string_view line) { lines.emplace_back(line); }};
    // Two polls over the same state and an unchanged world separate the two kinds of line: the
    // listing repeats, while the partial line appears once because state remembers it.
    runPoll(audio, options, state, clock, output);
    runPoll(audio, options, state, clock, output);

    const std::string listed = prefix + "pid=812 bundle=us.zoom.xos input=1 output=0\n";
    const std::string partial = "info: partial audio (not treated as a meeting): zoom:in-only\n";
    if (listProcesses) {
      // Within a poll the listing comes before the scan's own lines.
      EXPECT_EQ(lines, (std::vector<std::string>{listed, partial, listed}));
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{partial}));
    }
  }
}

}  // namespace
}  // namespace corvela
