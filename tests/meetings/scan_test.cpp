/*
 * Checks one scan pass over the audio processes: which meeting families it reports as active,
 * which process stands for each, and which diagnostic lines it writes. Each test describes a world
 * of simulated processes, scans it through ScanFixture and compares both the matches and the
 * lines. The fixture's memory outlives a single scan, so tests that scan repeatedly see how lines
 * are held back while their set of families stays the same. The later tests make reads fail and
 * check which preset values take their place.
 */
#include "meetings/scan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "audio/simulated/simulated_audio.h"

namespace corvela {
namespace {

// Covers the plain case, with flags of exactly 0 or 1 and a bundle string. Tests that need a flag
// of 2 or no bundle write the braces out themselves.
SimulatedProcess process(AudioObjectID id, std::int32_t pid, std::string bundle, bool input,
                         bool output) {
  return {id, pid, std::move(bundle), input ? 1u : 0u, output ? 1u : 0u};
}

// One scan pass over a simulated world, with its diagnostic lines captured.
struct ScanFixture {
  SimulatedAudioSystem audio;
  WatchOptions options;
  // Carried from one scan to the next, and the reason why a repeated scan can stay silent. A new
  // fixture starts with nothing remembered.
  ScanMemory memory;
  std::vector<std::string> lines;

  // Lines are appended, never cleared, so a test that scans more than once must clear them or
  // count the total.
  ActiveByFamily scan() {
    return scanAudioProcesses(audio, options, memory,
                              [this](std::string_view line) { lines.emplace_back(line); });
  }
  // Family to pid of the active matches.
  std::map<std::string, std::int32_t> scanPids() {
    // Reduces the matches to a map that can be compared whole, so that an unexpected extra family
    // fails as well as a missing one.
    std::map<std::string, std::int32_t> pids;
    for (const auto& [family, match] : scan()) pids[family] = match.pid;
    return pids;
  }
};

const std::string browserOff = "info: browser meeting detected but browser detection is OFF (";
// The escapes are the UTF-8 bytes of an em dash and a right arrow, spelled out so that the
// expected bytes do not depend on the encoding of the source.
const std::string browserOffEnd = ") \xe2\x80\x94 enable it in Settings \xe2\x86\x92 Meeting detection\n";
const std::string partial = "info: partial audio (not treated as a meeting): ";

struct WorldCase {
  const char* name;
  std::vector<SimulatedProcess> processes;
  bool browsersEnabled;
  std::map<std::string, std::int32_t> active;  // family to the pid of its match
  // The exact lines in order; an empty list demands silence.
  std::vector<std::string> lines;
};

TEST(Scan, FindsFamiliesRunningBothDirections) {
  // Two rules meet here. An app's family may add up its directions over processes: slack with
  // output in 100 and input in 101 is active, with 101 as the match because it holds the input. A
  // browser needs both directions in one process, and when they are split it is not even reported
  // as partial. Families are named once and in byte order, so Chrome, Arc and a Chrome helper give
  // "arc, chrome".
  const WorldCase cases[] = {
      {"nothing uses audio", {}, false, {}, {}},
      {"one process with both directions",
       {process(10, 100, "us.zoom.xos", true, true)}, false, {{"zoom", 100}}, {}},
      {"a process with neither direction leaves no trace",
       {process(10, 100, "us.zoom.xos", false, false)}, false, {}, {}},
      {"the first qualifying process in list order wins",
       {process(10, 100, "us.zoom.xos", true, true), process(11, 101, "us.zoom.helper", true, true)},
       false, {{"zoom", 100}}, {}},
      {"an input-only process before the full one: the full one is the match",
       {process(10, 100, "us.zoom.xos", true, false), process(11, 101, "us.zoom.xos", true, true)},
       false, {{"zoom", 101}}, {}},
      {"directions split over two processes merge to the input process",
       {process(10, 100, "com.tinyspeck.slackmacgap", false, true),
        process(11, 101, "com.tinyspeck.slackmacgap", true, false)},
       false, {{"slack", 101}}, {}},
      {"webex rows share one family",
       {process(10, 100, "Cisco-Systems.Spark", true, false),
        process(11, 101, "com.cisco.webexmeetingsapp", false, true)},
       false, {{"webex", 100}}, {}},
      {"partial families are named in byte order",
       {process(10, 100, "us.zoom.xos", true, false),
        process(11, 101, "com.tinyspeck.slackmacgap", false, true),
        process(12, 102, "com.apple.FaceTime", true, true)},
       false, {{"facetime", 102}},
       {partial + "slack:out-only, zoom:in-only\n"}},
      {"the app's own processes and unknown bundles never count",
       {process(10, 100, "tech.corvela.desktop", true, true),
        process(11, 101, "com.github.Electron", true, true),
        process(12, 102, "com.example.player", true, true)},
       false, {}, {}},
      {"a browser in a call while browsers are off: only the line",
       {process(10, 100, "com.google.Chrome", true, true),
        process(11, 101, "company.thebrowser.Browser", true, true),
        process(12, 102, "com.google.Chrome.helper", true, true)},
       false, {}, {browserOff + "arc, chrome" + browserOffEnd}},
      {"a browser with one direction while browsers are off: nothing at all",
       {process(10, 100, "com.apple.Safari", true, false),
        process(11, 101, "org.mozilla.firefox", false, true)},
       false, {}, {}},
      {"a browser with both directions in one process while browsers are on",
       {process(10, 100, "com.google.Chrome", true, true)}, true, {{"chrome", 100}}, {}},
      {"a browser whose directions run in two processes is neither active nor partial",
       {process(10, 100, "com.google.Chrome.helper", true, false),
        process(11, 101, "com.google.Chrome", false, true)},
       true, {}, {}},
      {"the browser line comes before the partial line",
       {process(10, 100, "com.apple.Safari", true, true),
        process(11, 101, "us.zoom.xos", false, true)},
       false, {}, {browserOff + "safari" + browserOffEnd, partial + "zoom:out-only\n"}},
  };
  for (const WorldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since remembered sets would otherwise hold back lines that the
    // next case expects.
    ScanFixture fixture;
    fixture.audio.setProcesses(c.processes);
    fixture.options.browsersEnabled = c.browsersEnabled;
    // This scan also fills the lines, so it has to come before they are compared.
    EXPECT_EQ(fixture.scanPids(), c.active);
    EXPECT_EQ(fixture.lines, c.lines);
  }
}

// The match keeps both names: the id the process reported ("com.microsoft.teams2") and the shorter
// catalogue prefix that matched it.
TEST(Scan, MatchCarriesTheProcessOwnBundleAndTheCatalogueRow) {
  ScanFixture fixture;
  fixture.audio.setProcesses({process(10, 100, "com.microsoft.teams2", true, true)});
  const ActiveByFamily active = fixture.scan();
  // Asserted rather than expected, because at() below would throw on a missing family.
  ASSERT_EQ(active.count("teams"), 1u);
  const ProcessMatch& match = active.at("teams");
  EXPECT_EQ(match.bundle, "com.microsoft.teams2");
  EXPECT_EQ(match.pid, 100);
  EXPECT_EQ(match.platform.prefix, "com.microsoft.teams");
  EXPECT_EQ(match.platform.name, "Microsoft Teams");
}

TEST(Scan, ExcludedPidsAndIgnoredFamiliesNeverCount) {
  ScanFixture fixture;
  fixture.audio.setProcesses({
      process(10, 100, "us.zoom.xos", true, true),
      process(11, 101, "com.microsoft.teams", true, false),   // ignored: never partial
      process(12, 102, "com.google.Chrome", true, true),      // ignored: no browser line
      process(13, 103, "com.tinyspeck.slackmacgap", true, true),
      process(14, 104, "com.tinyspeck.slackmacgap", true, true),
      process(15, 105, "com.apple.FaceTime", true, false),    // excluded: never partial
  });
  // A pid removes one process, while a family name removes all of its processes. With 103
  // excluded, slack is still found through 104.
  fixture.options.excludedPids = {100, 103, 105};
  fixture.options.ignoredFamilies = {"teams", "chrome", "Slack", " slack"};
  // zoom's only process is excluded, slack's first process is excluded and
  // the ignore entries that differ in case or carry a blank do not match.
  EXPECT_EQ(fixture.scanPids(), (std::map<std::string, std::int32_t>{{"slack", 104}}));
  // No line at all: excluded and ignored processes are left out of the diagnostics as well as the
  // matches.
  EXPECT_TRUE(fixture.lines.empty());
}

TEST(Scan, DiagnosticLinesAreWrittenOnlyWhenTheirSetChanges) {
  ScanFixture fixture;
  // Swaps the world and clears the captured lines but leaves the memory alone, so each call
  // returns just what that poll wrote given the polls before it.
  const auto poll = [&](std::vector<SimulatedProcess> processes) {
    fixture.audio.setProcesses(std::move(processes));
    fixture.lines.clear();
    fixture.scan();
    return fixture.lines;
  };
  const SimulatedProcess zoomIn = process(10, 100, "us.zoom.xos", true, false);
  const SimulatedProcess slackOut = process(11, 101, "com.tinyspeck.slackmacgap", false, true);
  const SimulatedProcess chrome = process(12, 102, "com.google.Chrome", true, true);

  EXPECT_EQ(poll({zoomIn}), std::vector<std::string>{partial + "zoom:in-only\n"});
  EXPECT_TRUE(poll({zoomIn}).empty()) << "same set: not repeated";
  // The set is compared as a whole: one new family brings back the full line, including zoom,
  // which was already reported.
  EXPECT_EQ(poll({zoomIn, slackOut}),
            std::vector<std::string>{partial + "slack:out-only, zoom:in-only\n"})
      << "a grown set is written whole";
  // Though silent, this poll is remembered: the empty set replaces the old one, which is why the
  // next poll writes the zoom line again.
  EXPECT_TRUE(poll({}).empty()) << "an empty set writes nothing";
  EXPECT_EQ(poll({zoomIn}), std::vector<std::string>{partial + "zoom:in-only\n"})
      << "after an empty poll the same set is written again";

  // The two kinds of line are remembered separately. Chrome brings the browser line, but the
  // partial set is still zoom alone, so its line is not repeated.
  EXPECT_EQ(poll({zoomIn, chrome}), std::vector<std::string>{browserOff + "chrome" + browserOffEnd});
  EXPECT_TRUE(poll({zoomIn, chrome}).empty());
  // With Chrome gone the browser set becomes empty, so its return in the next poll counts as a
  // change.
  EXPECT_TRUE(poll({zoomIn}).empty());
  EXPECT_EQ(poll({zoomIn, chrome}), std::vector<std::string>{browserOff + "chrome" + browserOffEnd});
  EXPECT_EQ(fixture.memory.lastBrowserOffFamilies, std::set<std::string>{"chrome"});
  EXPECT_EQ(fixture.memory.lastPartialAudio, std::set<std::string>{"zoom:in-only"});
}

TEST(Scan, UnreadableProcessListIsAPollWithoutActivity) {
  // The list is fetched in two steps, its size and then its contents. Either may fail, and both
  // must have the same result.
  for (const bool failSize : {true, false}) {
    SCOPED_TRACE(failSize ? "size query fails" : "read fails");
    ScanFixture fixture;
    fixture.audio.setProcesses({process(10, 100, "us.zoom.xos", true, false),
                                process(12, 102, "com.google.Chrome", true, true)});
    fixture.scan();
    // One browser line and one partial line. They are the baseline for the counts below, as the
    // lines are not cleared in this test.
    ASSERT_EQ(fixture.lines.size(), 2u);
    if (failSize) {
      fixture.audio.failSizeQuery(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                                  kAudioHardwareNotRunningError);
    } else {
      fixture.audio.failRead(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                             kAudioHardwareUnspecifiedError);
    }
    EXPECT_TRUE(wProcessObjects(fixture.audio).empty());
    EXPECT_TRUE(fixture.scan().empty());
    EXPECT_EQ(fixture.lines.size(), 2u) << "a failed read writes nothing";
    // A failed read is remembered as an empty poll rather than keeping the old sets.
    EXPECT_TRUE(fixture.memory.lastBrowserOffFamilies.empty());
    EXPECT_TRUE(fixture.memory.lastPartialAudio.empty());
    // The remembered sets were emptied, so the same lines come back with the list.
    fixture.audio.clearFailures();
    fixture.scan();
    // The two lines from before the failure plus the same two written again.
    EXPECT_EQ(fixture.lines.size(), 4u);
  }
}

TEST(Scan, ShortProcessListKeepsItsLengthWithUnfilledIdsSkipped) {
  ScanFixture fixture;
  fixture.audio.setProcesses({process(10, 100, "us.zoom.xos", true, true)});
  // The list is announced with room for three ids but only one is filled in. The other two stay 0
  // and must not turn into processes.
  fixture.audio.setProcessListShortfall(2);
  EXPECT_EQ(wProcessObjects(fixture.audio), (std::vector<AudioObjectID>{10, 0, 0}));
  EXPECT_EQ(fixture.scanPids(), (std::map<std::string, std::int32_t>{{"zoom", 100}}));
}

// Each failed read leaves a default behind: pid 0, no bundle, or a direction that is not running.
// Hence 14, without its input, becomes out-only, and 15, without its output, in-only; 16 is
// out-only because its input flag of 2 does not count as running.
TEST(Scan, FailedProcessReadsFallBackToTheirPresetValues) {
  ScanFixture fixture;
  fixture.audio.setProcesses({
      process(10, 100, "us.zoom.xos", true, true),                 // pid read fails: pid 0, counts
      process(11, 101, "com.microsoft.teams", true, true),         // bundle read fails: skipped
      {12, 102, std::nullopt, 1, 1},                                // no bundle string: skipped
      process(13, 103, "", true, true),                             // empty bundle: skipped
      process(14, 104, "com.tinyspeck.slackmacgap", true, true),   // input read fails
      process(15, 105, "com.apple.FaceTime", true, true),          // output read fails
      {16, 106, std::string("Cisco-Systems.Spark"), 2, 1},         // only exactly 1 runs
  });
  // Failures are set by object id and property, so the other properties of the same process can
  // still be read.
  fixture.audio.failRead(10, kAudioProcessPropertyPID, kAudioHardwareBadObjectError);
  fixture.audio.failRead(11, kAudioProcessPropertyBundleID, kAudioHardwareBadObjectError);
  fixture.audio.failRead(14, kAudioProcessPropertyIsRunningInput, kAudioHardwareBadObjectError);
  fixture.audio.failRead(15, kAudioProcessPropertyIsRunningOutput, kAudioHardwareBadObjectError);
  // Zoom stays active with pid 0: not knowing the pid does not disqualify a process whose bundle
  // and directions were read.
  EXPECT_EQ(fixture.scanPids(), (std::map<std::string, std::int32_t>{{"zoom", 0}}));
  EXPECT_EQ(fixture.lines,
            std::vector<std::string>{partial + "facetime:in-only, slack:out-only, webex:out-only\n"});

  // With 0 excluded, the process whose pid cannot be read is skipped too.
  ScanFixture excluding;
  excluding.audio.setProcesses({process(10, 100, "us.zoom.xos", true, true)});
  excluding.audio.failRead(10, kAudioProcessPropertyPID, kAudioHardwareBadObjectError);
  // Exclusion compares the pid as the scan holds it, which is 0 after the failed read and not the
  // simulated 100.
  excluding.options.excludedPids = {0};
  EXPECT_TRUE(excluding.scan().empty());
}

}  // namespace
}  // namespace corvela
