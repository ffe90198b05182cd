// The rules that turn the server's clients and streams into audio processes,
// on plain snapshots: grouping, identity, directions.
#include "audio/pulse/pulse_processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

namespace corvela {
namespace {

constexpr std::uint32_t kMic = 1;
constexpr std::uint32_t kMonitor = 2;

PulseClientInfo client(std::uint32_t index, std::string pid, std::string appID = "") {
  PulseClientInfo info;
  info.index = index;
  info.processID = std::move(pid);
  info.applicationID = std::move(appID);
  return info;
}

PulseStreamInfo playing(std::uint32_t clientIndex, bool corked = false, std::string appID = "") {
  return {clientIndex, corked, std::move(appID), kPulseNoIndex};
}

PulseStreamInfo recording(std::uint32_t clientIndex, std::uint32_t source, bool corked = false) {
  return {clientIndex, corked, "", source};
}

PulseSnapshot withSources(PulseSnapshot snapshot) {
  snapshot.sources = {{kMic, false}, {kMonitor, true}};
  return snapshot;
}

const SandboxAppIDLookup noSandbox = [](std::int32_t) { return std::nullopt; };

TEST(PulseProcesses, ClientsOfOneProcessBecomeOneProcessInFirstSeenOrder) {
  PulseSnapshot snapshot = withSources({});
  snapshot.clients = {client(10, "300", "us.zoom.xos"), client(11, "200", "com.google.Chrome"),
                      client(12, "300", "us.zoom.other")};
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
  EXPECT_FALSE(processes[1].runningInput);
  EXPECT_FALSE(processes[1].runningOutput);
}

TEST(PulseProcesses, DirectionsCountOnlyUncorkedStreamsAndNeverAMonitor) {
  struct Case {
    const char* name;
    std::vector<PulseStreamInfo> sinkInputs;
    std::vector<PulseStreamInfo> sourceOutputs;
    bool input;
    bool output;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, false, false},
      {"playing", {playing(1)}, {}, false, true},
      {"playing corked", {playing(1, true)}, {}, false, false},
      {"recording the microphone", {}, {recording(1, kMic)}, true, false},
      {"recording corked", {}, {recording(1, kMic, true)}, false, false},
      {"recording a sink's monitor", {}, {recording(1, kMonitor)}, false, false},
      {"monitor and microphone", {}, {recording(1, kMonitor), recording(1, kMic)}, true, false},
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
    ASSERT_EQ(processes.size(), 1u) << c.name;
    EXPECT_EQ(processes[0].runningInput, c.input) << c.name;
    EXPECT_EQ(processes[0].runningOutput, c.output) << c.name;
  }
}

TEST(PulseProcesses, ClientsWithoutAUsablePidAreLeftOut) {
  for (const char* pid : {"", "abc", "0", "-4", "12x", " 12", "99999999999"}) {
    PulseSnapshot snapshot;
    snapshot.clients = {client(1, pid, "us.zoom.xos")};
    snapshot.sinkInputs = {playing(1)};
    EXPECT_TRUE(pulseProcessesOf(snapshot, noSandbox).empty()) << '"' << pid << '"';
  }
}

TEST(PulseProcesses, TheServerVerifiedPidWinsOverTheReportedOne) {
  PulseSnapshot snapshot;
  PulseClientInfo sandboxed = client(1, "2", "us.zoom.Zoom");  // a pid inside its namespace
  sandboxed.verifiedPID = "4321";
  snapshot.clients = {sandboxed};
  const auto processes = pulseProcessesOf(snapshot, noSandbox);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].pid, 4321);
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
      {"none", "", "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PulseSnapshot snapshot;
    PulseClientInfo info = client(1, "77", c.clientAppID);
    info.portalAppID = c.portalAppID;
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
    EXPECT_EQ(asked, needsSandbox ? std::vector<std::int32_t>{77} : std::vector<std::int32_t>{})
        << c.name;
  }
}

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

TEST(PulseProcesses, AProcessOutsideASandboxHasNoFlatpakId) {
  EXPECT_EQ(flatpakAppIDOfProcess(std::int32_t(::getpid())), std::nullopt);
  EXPECT_EQ(flatpakAppIDOfProcess(0), std::nullopt);
}

}  // namespace
}  // namespace corvela
