// The rules that turn the server's clients and streams into audio processes,
// on plain snapshots: grouping, identity, directions.
#include "audio/pulse/pulse_processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <tuple>

namespace corvela {
namespace {

// Both indexes refer to entries that withSources puts in the snapshot, so a stream made by
// recording() finds its source there only if the snapshot went through withSources first.
constexpr std::uint32_t kMic = 1;
constexpr std::uint32_t kMonitor = 2;

// The pid is text because that is how a client reports it, and some tests pass text that is no pid
// at all. Checked pid, protocol and client API are left at their defaults, which makes this a
// plain PulseAudio client.
PulseClientInfo client(std::uint32_t index, std::string pid, std::string appID = "") {
  PulseClientInfo info;
  info.index = index;
  info.processID = std::move(pid);
  info.identity.applicationID = std::move(appID);
  return info;
}

// A client that pipewire-pulse relays: its pipewire.sec.pid is the daemon's.
constexpr const char* kPipeWirePulsePID = "19076";
// The pid given here is the one the client reports of itself. The checked pid is the same for all
// clients made here, so only the reported one can keep two of them apart. Protocol is the same
// text as in native(), which leaves the client API as the field that marks a relayed client.
PulseClientInfo relayed(std::uint32_t index, std::string pid, std::string name = "",
                        std::string binary = "") {
  PulseClientInfo info = client(index, std::move(pid));
  info.securityPID = kPipeWirePulsePID;
  info.protocol = "protocol-native";
  info.clientAPI = "pipewire-pulse";
  info.identity.applicationName = std::move(name);
  info.identity.processBinary = std::move(binary);
  return info;
}

// A client speaking PipeWire's own protocol: the server checked its pid.
PulseClientInfo native(std::uint32_t index, std::string checkedPID, std::string reportedPID) {
  PulseClientInfo info = client(index, std::move(reportedPID));
  info.securityPID = std::move(checkedPID);
  info.protocol = "protocol-native";
  return info;
}

// The application id given here sits on the stream, not on its client, and serves as the second
// choice when the client names none. A sink input has no source, hence kPulseNoIndex in the
// source's place.
PulseStreamInfo playing(std::uint32_t clientIndex, bool corked = false, std::string appID = "") {
  PulseIdentity identity;
  identity.applicationID = std::move(appID);
  // The braces fill the fields by position: client index, corked, identity, source index. A field
  // inserted among them would shift these values, here and in recording(). The sink index is not
  // among them, and tests that need one set it afterwards.
  return {clientIndex, corked, identity, kPulseNoIndex};
}

// Whether this counts as input depends on the source: kMic does, kMonitor does not.
PulseStreamInfo recording(std::uint32_t clientIndex, std::uint32_t source, bool corked = false) {
  return {clientIndex, corked, {}, source};
}

// Replaces whatever sources the snapshot had with one microphone and one sink monitor. The flag in
// the middle marks the monitor.
PulseSnapshot withSources(PulseSnapshot snapshot) {
  snapshot.sources = {{kMic, false, "mic"}, {kMonitor, true, "speakers.monitor"}};
  return snapshot;
}

// Finds no sandbox id for whatever pid is asked, so the expected identities rest on the snapshot
// alone and not on what happens to run on the test machine.
const SandboxAppIDLookup noSandbox = [](std::int32_t) { return std::nullopt; };

// Clients 10 and 12 share pid 300, with pid 200 between them. The result is 300, then 200: order
// of first appearance, not of pid, and the later client 12 joins the entry that client 10 opened.
TEST(PulseProcesses, ClientsOfOneProcessBecomeOneProcessInFirstSeenOrder) {
  PulseSnapshot snapshot = withSources({});
  snapshot.clients = {client(10, "300", "us.zoom.xos"), client(11, "200", "com.google.Chrome"),
                      client(12, "300", "us.zoom.other")};
  // Playing belongs to client 10 and recording to client 12, so process 300 has both directions
  // only if its clients' streams are gathered under one pid.
  snapshot.sinkInputs = {playing(10)};
  snapshot.sourceOutputs = {recording(12, kMic)};

  const auto processes = pulseProcessesOf(snapshot, noSandbox);
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0].pid, 300);
  EXPECT_EQ(processes[0].bundleID, "us.zoom.xos");  // the first client's identity
  // Directions gather over all of the process's clients.
  EXPECT_TRUE(processes[0].runningOutput);
  EXPECT_TRUE(processes[0].runningInput);
  EXPECT_EQ(processes[1].pid, 200);
  // A client without streams still makes a process, with neither direction running.
  EXPECT_FALSE(processes[1].runningInput);
  EXPECT_FALSE(processes[1].runningOutput);
}

// Each case gives streams to a snapshot with one client of index 1. Input needs an uncorked
// recording from something other than a known monitor, output needs an uncorked sink input, and
// streams of other clients change nothing.
TEST(PulseProcesses, DirectionsCountOnlyUncorkedStreamsAndNeverAMonitor) {
  struct Case {
    const char* name;
    std::vector<PulseStreamInfo> sinkInputs;
    std::vector<PulseStreamInfo> sourceOutputs;
    bool input;
    bool output;
    // The default lets cases that expect no source names leave the field out, among them the one
    // that runs input from an unknown source.
    std::vector<std::string> inputSources = {};  // by name, each once, no monitor
  };
  // Source 99 is in no snapshot: it counts as input because nothing marks it as a monitor, yet it
  // adds no name to the list. Two recordings from the microphone still give its name once.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, false, false},
      {"playing", {playing(1)}, {}, false, true},
      {"playing corked", {playing(1, true)}, {}, false, false},
      {"recording the microphone", {}, {recording(1, kMic)}, true, false, {"mic"}},
      {"recording it twice", {}, {recording(1, kMic), recording(1, kMic)}, true, false, {"mic"}},
      {"recording corked", {}, {recording(1, kMic, true)}, false, false},
      {"recording a sink's monitor", {}, {recording(1, kMonitor)}, false, false},
      {"monitor and microphone", {}, {recording(1, kMonitor), recording(1, kMic)}, true, false,
       {"mic"}},
      {"a source not in the snapshot", {}, {recording(1, 99)}, true, false},
      {"one corked, one running", {playing(1, true), playing(1)}, {}, false, true},
      {"another client's stream", {playing(7)}, {recording(7, kMic)}, false, false},
      {"a stream without a client", {playing(kPulseNoIndex)}, {}, false, false},
  };
  for (const Case& c : cases) {
    PulseSnapshot snapshot = withSources({});
    snapshot.clients = {client(1, "500", "us.zoom.xos")};
    snapshot.sinkInputs = c.sinkInputs;
    snapshot.sourceOutputs = c.sourceOutputs;
    const auto processes = pulseProcessesOf(snapshot, noSandbox);
    // Exactly one process in every case: a client with nothing running stays listed, and a stream
    // of client 7 or of no client does not create a process.
    ASSERT_EQ(processes.size(), 1u) << c.name;
    EXPECT_EQ(processes[0].runningInput, c.input) << c.name;
    EXPECT_EQ(processes[0].runningOutput, c.output) << c.name;
    EXPECT_EQ(processes[0].inputSources, c.inputSources) << c.name;
  }
}

// The sinks a process plays to: those of its running streams, each once,
// by name; a stream on a sink the snapshot does not hold names none.
TEST(PulseProcesses, OutputSinksAreThoseOfTheRunningStreams) {
  // Builds a sink input of client 1 on the given sink. The index is set after playing(), which
  // takes no sink.
  auto on = [](std::uint32_t sink, bool corked = false) {
    PulseStreamInfo stream = playing(1, corked);
    stream.sinkIndex = sink;
    return stream;
  };
  struct Case {
    const char* name;
    std::vector<PulseStreamInfo> sinkInputs;
    std::vector<std::string> sinks;
  };
  // The snapshot lists sink 3 before sink 4, but the streams on 4, 3, 4 expect headphones before
  // speakers, so the names do not follow the snapshot's order. The second stream on 4 adds
  // nothing, and sink 9 is skipped without hiding sink 3 after it.
  const std::vector<Case> cases = {
      {"one stream", {on(3)}, {"speakers"}},
      {"corked", {on(4, true)}, {}},
      {"two sinks, one twice", {on(4), on(3), on(4)}, {"headphones", "speakers"}},
      {"a sink not in the snapshot", {on(9), on(3)}, {"speakers"}},
  };
  for (const Case& c : cases) {
    PulseSnapshot snapshot = withSources({});
    snapshot.sinks = {{3, "speakers", "Speakers"}, {4, "headphones", "Headphones"}};
    snapshot.clients = {client(1, "500")};
    snapshot.sinkInputs = c.sinkInputs;
    const auto processes = pulseProcessesOf(snapshot, noSandbox);
    ASSERT_EQ(processes.size(), 1u) << c.name;
    // Comparing vectors checks the order and the absence of duplicates as well as the names.
    EXPECT_EQ(processes[0].outputSinks, c.sinks) << c.name;
  }
}

// The whole text must be a positive number that fits the pid type: "12x" and " 12" fail although a
// lenient parser would read 12 from them, and 99999999999 is beyond the 32-bit maximum of
// 2147483647. A known application id and a playing stream do not keep such a client in.
TEST(PulseProcesses, ClientsWithoutAUsablePidAreLeftOut) {
  for (const char* pid : {"", "abc", "0", "-4", "12x", " 12", "99999999999"}) {
    PulseSnapshot snapshot;
    snapshot.clients = {client(1, pid, "us.zoom.xos")};
    snapshot.sinkInputs = {playing(1)};
    EXPECT_TRUE(pulseProcessesOf(snapshot, noSandbox).empty()) << '"' << pid << '"';
  }
}

// Which pid names a client, on each server and for each kind of client.
TEST(PulseProcesses, ThePidIsTheServerCheckedOneOnlyForNativePipeWireClients) {
  // An empty pid means the client gets no key at all. onPipeWire is what the server says of
  // itself, passed apart from the client's own properties, because the same properties give
  // different keys on the two servers.
  struct Case {
    const char* name;
    PulseClientInfo client;
    std::optional<std::int32_t> pid;
    bool serverChecked;
    bool onPipeWire = true;
  };
  PulseClientInfo plainPulse = client(1, "812");
  PulseClientInfo spoofed = client(1, "812");  // real PulseAudio: nothing is checked
  spoofed.securityPID = "4321";
  PulseClientInfo newerRelay = relayed(1, "812");
  // With the protocol gone, the client API still says pipewire-pulse, and that alone must keep the
  // daemon's pid from being taken for the client's.
  newerRelay.protocol = "";
  PulseClientInfo nativeWithoutCheck = native(1, "", "812");
  // A client API other than pipewire-pulse does not make a client relayed, so the checked 4420 is
  // used and not the reported 4.
  PulseClientInfo jack = native(1, "4420", "4");
  jack.clientAPI = "pipewire-jack";
  const std::vector<Case> cases = {
      {"PulseAudio client", plainPulse, 812, false, false},
      {"PulseAudio client with a pipewire.sec.pid of its own", spoofed, 812, false, false},
      // On PulseAudio a client may set any property: one that claims
      // PipeWire's own protocol and a checked pid has checked nothing.
      {"PulseAudio client posing as a native PipeWire client", native(1, "4420", "812"), 812,
       false, false},
      {"PulseAudio client posing as native, without a pid of its own", native(1, "4420", ""),
       std::nullopt, false, false},
      {"relayed by pipewire-pulse", relayed(1, "812"), 812, false},
      {"relayed, without a protocol", newerRelay, 812, false},
      {"native PipeWire client", native(1, "4420", "4"), 4420, true},
      {"native client of another API", jack, 4420, true},
      {"native client without a checked pid", nativeWithoutCheck, 812, false},
      {"relayed without a pid of its own", relayed(1, ""), std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::optional<PulseProcessKey> key = pulseProcessKeyOf(c.client, c.onPipeWire);
    // Must stop the test on a mismatch: past this line a key implies an expected pid, which the
    // dereference of c.pid below relies on.
    ASSERT_EQ(key.has_value(), c.pid.has_value()) << c.name;
    if (!key) continue;
    EXPECT_EQ(key->pid, *c.pid) << c.name;
    EXPECT_EQ(key->serverChecked, c.serverChecked) << c.name;
    // None of these clients has a sandbox access or a portal instance, so the sandbox part of the
    // key stays empty.
    EXPECT_EQ(key->sandbox, "") << c.name;
  }
}

// The version in the name does not matter, and neither a plain PulseAudio name nor an empty one
// counts as PipeWire.
TEST(PulseProcesses, OnlyTheServersOwnNameSaysPipeWire) {
  EXPECT_TRUE(pulseServerIsPipeWire("PulseAudio (on PipeWire 1.0.5)"));
  EXPECT_TRUE(pulseServerIsPipeWire("PulseAudio (on PipeWire 0.3.65)"));
  EXPECT_FALSE(pulseServerIsPipeWire("pulseaudio"));
  EXPECT_FALSE(pulseServerIsPipeWire(""));
}

// On PulseAudio, a client that sets pipewire.protocol and pipewire.sec.pid
// itself is taken at its reported pid, and no file of the host is read for
// the pid it claims was checked.
TEST(PulseProcesses, OnPulseAudioNoClaimedCheckedPidReadsTheHost) {
  PulseSnapshot snapshot = withSources({});
  snapshot.serverIsPipeWire = false;
  // The client claims that pid 1 was checked and reports 4321 as its own. On this server the claim
  // is ignored and 4321 is taken, as an unchecked pid.
  snapshot.clients = {native(1, "1", "4321")};
  snapshot.sinkInputs = {playing(1)};
  std::vector<std::int32_t> asked;
  // The lookup notes each pid it is asked for and would answer with a real-looking id, so a wrong
  // call shows twice: in the list, and as a bundle id where none is expected.
  const auto processes = pulseProcessesOf(snapshot, [&](std::int32_t pid) {
    asked.push_back(pid);
    return std::optional<std::string>("us.zoom.Zoom");
  });
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].pid, 4321);
  EXPECT_FALSE(processes[0].key.serverChecked);
  EXPECT_EQ(processes[0].bundleID, std::nullopt);
  EXPECT_EQ(asked, std::vector<std::int32_t>{});
}

// On PipeWire any PulseAudio-protocol client may claim any pid. One that
// claims the pid of a native client the server checked, with the desktop
// application's own id, is a process of its own: the checked one keeps its
// identity and its directions.
TEST(PulseProcesses, AClaimedPidNeverJoinsTheProcessWhosePidTheServerChecked) {
  PulseSnapshot snapshot = withSources({});
  snapshot.serverIsPipeWire = true;
  // Checked and reported pid are both 812, the same number the claimant reports. Only the
  // serverChecked part of the key can separate the two.
  PulseClientInfo zoom = native(1, "812", "812");
  zoom.identity.applicationName = "ZOOM VoiceEngine";
  PulseClientInfo claimant = relayed(2, "812");
  claimant.identity.applicationID = "tech.corvela.desktop";
  snapshot.clients = {zoom, claimant};
  snapshot.sinkInputs = {playing(1), playing(2)};
  snapshot.sourceOutputs = {recording(1, kMic)};
  const auto processes = pulseProcessesOf(snapshot, noSandbox);
  ASSERT_EQ(processes.size(), 2u);
  // Both entries show pid 812, so code that needs to tell processes apart has to compare keys, not
  // pids.
  EXPECT_NE(processes[0].key.text(), processes[1].key.text());
  EXPECT_EQ(processes[0].pid, 812);
  EXPECT_TRUE(processes[0].key.serverChecked);
  // This client sets no application id; the bundle id comes from its application name.
  EXPECT_EQ(processes[0].bundleID, "us.zoom.xos");
  EXPECT_TRUE(processes[0].runningInput && processes[0].runningOutput);
  EXPECT_EQ(processes[1].pid, 812);
  EXPECT_FALSE(processes[1].key.serverChecked);
  EXPECT_EQ(processes[1].bundleID, "tech.corvela.desktop");
}

// The fault pipewire-pulse exposed: every relayed client carries the daemon's
// pid in pipewire.sec.pid, and grouping by it made one process of them all.
TEST(PulseProcesses, ClientsRelayedByPipeWirePulseStayApartByTheirOwnPid) {
  PulseSnapshot snapshot = withSources({});
  PulseClientInfo ownCapture = relayed(1, "500", "Corvela");
  ownCapture.identity.applicationID = "tech.corvela.desktop";
  // Clients 3 and 4 report the same pid 23818 and become one process, so the four clients make
  // three.
  snapshot.clients = {ownCapture, relayed(2, "23817", "Firefox", "firefox-esr"),
                      relayed(3, "23818", "ZOOM VoiceEngine", "zoom"),
                      relayed(4, "23818", "ZOOM VoiceEngine", "zoom")};
  // Client 3 records and client 4 plays, so process 23818 runs both ways. The first client records
  // only a monitor, which leaves its input off.
  snapshot.sourceOutputs = {recording(1, kMonitor), recording(3, kMic)};
  snapshot.sinkInputs = {playing(2), playing(4)};

  const auto processes = pulseProcessesOf(snapshot, noSandbox);
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(processes[0].pid, 500);
  EXPECT_EQ(processes[0].bundleID, "tech.corvela.desktop");
  EXPECT_FALSE(processes[0].runningInput);
  EXPECT_EQ(processes[1].pid, 23817);
  EXPECT_EQ(processes[1].bundleID, "org.mozilla.firefox");
  EXPECT_TRUE(processes[1].runningOutput);
  EXPECT_FALSE(processes[1].runningInput);
  EXPECT_EQ(processes[2].pid, 23818);
  EXPECT_EQ(processes[2].bundleID, "us.zoom.xos");
  EXPECT_TRUE(processes[2].runningInput);
  EXPECT_TRUE(processes[2].runningOutput);
}

// A Chromium-family browser plays and records from its audio service through
// two clients ("<Product>" per output stream, "<Product> input" for all
// recording), Firefox through one: either way one process runs both.
TEST(PulseProcesses, BrowserClientsOfOneAudioProcessMakeOneProcessRunningBoth) {
  // The application id is unset in both rows, so the bundle id must come from the product name and
  // binary, and the " input" ending of the first client must not spoil the match.
  for (const auto& [product, binary, bundle] :
       {std::tuple{"Chromium", "chromium", "com.google.Chrome.chromium"},
        std::tuple{"Google Chrome", "chrome", "com.google.Chrome"}}) {
    PulseSnapshot snapshot = withSources({});
    snapshot.clients = {relayed(1, "18175", std::string(product) + " input", binary),
                        relayed(2, "18175", product, binary), relayed(3, "18175", product, binary)};
    snapshot.sourceOutputs = {recording(1, kMic)};
    // The corked stream of client 3 must not cancel the running one of client 2 in the same
    // process.
    snapshot.sinkInputs = {playing(2), playing(3, true)};
    const auto processes = pulseProcessesOf(snapshot, noSandbox);
    ASSERT_EQ(processes.size(), 1u) << product;
    EXPECT_EQ(processes[0].pid, 18175);
    EXPECT_EQ(processes[0].bundleID, bundle);
    EXPECT_TRUE(processes[0].runningInput && processes[0].runningOutput) << product;
  }
  PulseSnapshot firefox = withSources({});
  firefox.clients = {relayed(6, "18415", "Firefox", "firefox-esr")};
  firefox.sourceOutputs = {recording(6, kMic)};
  firefox.sinkInputs = {playing(6)};
  const auto processes = pulseProcessesOf(firefox, noSandbox);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_TRUE(processes[0].runningInput && processes[0].runningOutput);
}

// Flatpak applications report the pid inside their sandbox: small numbers
// that two sandboxes share and that name other processes on the host.
TEST(PulseProcesses, SandboxedClientsAreToldApartAndTheirPidNeverReadsTheHost) {
  PulseSnapshot snapshot = withSources({});
  snapshot.serverIsPipeWire = true;
  // Zoom and Slack both report pid 4, and only their sandbox data differ. The instance id belongs
  // to one running sandbox, the portal id to the application.
  PulseClientInfo zoom = relayed(1, "4", "ZOOM VoiceEngine", "zoom");
  zoom.access = "flatpak";
  zoom.identity.portalAppID = "us.zoom.Zoom";
  zoom.portalInstanceID = "2971616599";
  PulseClientInfo slack = relayed(2, "4", "Chromium", "slack");
  slack.access = "flatpak";
  slack.identity.portalAppID = "com.slack.Slack";
  slack.portalInstanceID = "1234";
  // The copy keeps pid, access, portal id and instance id and changes only index and name, so it
  // has to join the first Slack client and bring its recording along.
  PulseClientInfo slackInput = slack;
  slackInput.index = 3;
  slackInput.identity.applicationName = "Chromium input";
  PulseClientInfo unknownApp = relayed(4, "2");  // a sandboxed client PipeWire names nothing of
  unknownApp.access = "flatpak";
  PulseClientInfo onPulseAudio = client(5, "2");  // real PulseAudio says nothing either
  // The reported pid is 4 once more, but the server checked 4420, so this client does not meet the
  // other two and may be looked up on the host.
  PulseClientInfo nativeFlatpak = native(6, "4420", "4");
  snapshot.clients = {zoom, slack, slackInput, unknownApp, onPulseAudio, nativeFlatpak};
  snapshot.sinkInputs = {playing(1), playing(2)};
  snapshot.sourceOutputs = {recording(3, kMic)};

  std::vector<std::int32_t> asked;
  const auto processes = pulseProcessesOf(snapshot, [&](std::int32_t pid) {
    asked.push_back(pid);
    return std::optional<std::string>("com.microsoft.Teams");
  });
  // Six clients give five processes: the two Slack clients are the only pair that joins. The
  // unknown application and the plain client both report pid 2 and still stay apart, since only
  // the first has sandbox access.
  ASSERT_EQ(processes.size(), 5u);
  EXPECT_EQ(processes[0].pid, 4);
  // The name "ZOOM VoiceEngine" alone would give us.zoom.xos, as in the tests above; the portal id
  // is taken before it.
  EXPECT_EQ(processes[0].bundleID, "us.zoom.Zoom");
  EXPECT_FALSE(processes[0].runningInput);
  EXPECT_EQ(processes[1].pid, 4);
  EXPECT_EQ(processes[1].bundleID, "com.tinyspeck.slackmacgap");
  EXPECT_TRUE(processes[1].runningInput && processes[1].runningOutput);
  EXPECT_NE(processes[0].key.text(), processes[1].key.text());
  EXPECT_EQ(processes[2].bundleID, std::nullopt);
  EXPECT_EQ(processes[3].bundleID, std::nullopt);
  // Only the pid the server checked is looked up on the host, and its
  // Flatpak id goes through the same table.
  EXPECT_EQ(processes[4].pid, 4420);
  EXPECT_EQ(processes[4].bundleID, "com.microsoft.teams");
  EXPECT_EQ(asked, std::vector<std::int32_t>{4420});
}

TEST(PulseProcesses, IdentityComesFromClientThenStreamThenPortalThenSandbox) {
  struct Case {
    const char* name;
    std::string clientAppID;
    std::string streamAppID;
    std::string portalAppID;
    std::optional<std::string> sandboxAppID;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"client", "us.zoom.xos", "other.stream", "other.portal", "other.sandbox", "us.zoom.xos"},
      {"stream", "", "com.google.Chrome", "other.portal", "other.sandbox", "com.google.Chrome"},
      {"portal", "", "", "us.zoom.Zoom", "other.sandbox", "us.zoom.Zoom"},
      {"sandbox file", "", "", "", "org.mozilla.firefox", "org.mozilla.firefox"},
      {"sandbox file, mapped", "", "", "", "com.slack.Slack", "com.tinyspeck.slackmacgap"},
      {"none", "", "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PulseSnapshot snapshot;
    snapshot.serverIsPipeWire = true;
    // The client has to be native with a checked pid, since an unchecked pid is not looked up on
    // the host and the sandbox rows would then find nothing.
    PulseClientInfo info = native(1, "77", "77");
    info.identity.applicationID = c.clientAppID;
    info.identity.portalAppID = c.portalAppID;
    snapshot.clients = {info};
    snapshot.sinkInputs = {playing(1, false, c.streamAppID)};
    std::vector<std::int32_t> asked;
    const auto processes = pulseProcessesOf(snapshot, [&](std::int32_t pid) {
      asked.push_back(pid);
      return c.sandboxAppID;
    });
    ASSERT_EQ(processes.size(), 1u) << c.name;
    EXPECT_EQ(processes[0].bundleID, c.expected) << c.name;
    // The sandbox is looked at only when nothing else names the process.
    const bool needsSandbox = c.clientAppID.empty() && c.streamAppID.empty() &&
                              c.portalAppID.empty();
    // The comparison also fixes the number of calls: one lookup of 77 when it is needed, otherwise
    // none.
    EXPECT_EQ(asked, needsSandbox ? std::vector<std::int32_t>{77} : std::vector<std::int32_t>{})
        << c.name;
  }
}

// Only a key that is exactly "name" inside a section that is exactly [Application] counts:
// "namespace", [Applications] and names in other sections are passed over. Blanks around key and
// value and a carriage return at the line's end are dropped, an empty value counts as no id, and
// the last line needs no newline.
TEST(PulseProcesses, ParsesTheFlatpakInfoApplicationName) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"[Application]\nname=us.zoom.Zoom\nruntime=runtime/org.freedesktop.Platform\n",
       "us.zoom.Zoom"},
      {"# comment\n[Instance]\nname=not.this\n\n[Application]\r\nname = com.google.Chrome \r\n",
       "com.google.Chrome"},
      {"[Application]\nruntime=x\n[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
      {"[Application]\nname=\n", std::nullopt},
      {"[Applications]\nname=org.mozilla.firefox\n", std::nullopt},
      {"[Application]\nnamespace=x\nname=org.mozilla.firefox", "org.mozilla.firefox"},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(flatpakAppIDFromInfo(text), expected) << text;
  }
}

// Holds only while the test itself runs outside Flatpak, because it asks about its own pid. Zero
// names no process and gives no id either.
TEST(PulseProcesses, AProcessOutsideASandboxHasNoFlatpakId) {
  EXPECT_EQ(flatpakAppIDOfProcess(std::int32_t(::getpid())), std::nullopt);
  EXPECT_EQ(flatpakAppIDOfProcess(0), std::nullopt);
}

}  // namespace
}  // namespace corvela
