/*
 * Turns one snapshot of clients, streams and devices into a list of processes with their
 * directions, devices and identity. Clients come first: each usable one gets a key, and clients
 * with equal keys share a builder. Streams then find their builder through the client index,
 * adding identities and, when uncorked, activity and device names. Last, each builder's identities
 * are reduced to one bundle id, with a sandbox lookup as the fallback for server-checked pids. The
 * Flatpak functions at the end supply such a lookup by reading a process's info file.
 */
#include "audio/pulse/pulse_processes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <unordered_set>

namespace corvela {

// The number must reach the end of the text: "812" gives 812, while "812x" stops early, " 812"
// does not start with a digit, "-5" fails the sign test and "4294967296" is out of range.
std::optional<std::int32_t> parsePulsePID(std::string_view text) {
  std::int32_t pid = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, pid);
  if (text.empty() || error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

// Gives for example "checked:812", "claimed:812" or "claimed:2/abc", where abc is the sandbox.
std::string PulseProcessKey::text() const {
  std::string text = (serverChecked ? "checked:" : "claimed:") + std::to_string(pid);
  if (!sandbox.empty()) text += "/" + sandbox;
  return text;
}

bool pulseServerIsPipeWire(std::string_view serverName) {
  return serverName.find("PipeWire") != std::string_view::npos;
}

std::optional<PulseProcessKey> pulseProcessKeyOf(const PulseClientInfo& client,
                                                 bool serverIsPipeWire) {
  PulseProcessKey key;
  // The three conditions must hold together. A client that meets them but has no readable checked
  // pid falls through to the pid it reports, and is then keyed as claimed.
  const bool nativePipeWire = serverIsPipeWire && client.protocol == "protocol-native" &&
                              client.clientAPI != kPipeWirePulseAPI;
  if (std::optional<std::int32_t> checked = parsePulsePID(client.securityPID);
      nativePipeWire && checked) {
    key.pid = *checked;
    key.serverChecked = true;
    return key;
  }
  std::optional<std::int32_t> reported = parsePulsePID(client.processID);
  if (!reported) return std::nullopt;
  key.pid = *reported;
  // A sandboxed client's pid counts inside its sandbox only; the instance
  // keeps two sandboxes' pid 2 apart.
  if (client.access == "flatpak" || !client.identity.portalAppID.empty()) {
    // Takes the most specific name there is: the instance, then the application id, then a fixed
    // word. The fixed word still keeps the pid apart from the same number claimed outside a
    // sandbox.
    key.sandbox = !client.portalInstanceID.empty()    ? client.portalInstanceID
                  : !client.identity.portalAppID.empty() ? client.identity.portalAppID
                                                         : "flatpak";
  }
  return key;
}

namespace {

// The pointers lead into the snapshot, which must stay unchanged until the bundle ids are worked
// out. Client and stream identities are kept apart so that the clients' can be put first.
struct ProcessBuilder {
  PulseProcess process;
  std::vector<const PulseIdentity*> clientIdentities;
  std::vector<const PulseIdentity*> streamIdentities;
};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<PulseProcess> pulseProcessesOf(const PulseSnapshot& snapshot,
                                           const SandboxAppIDLookup& sandboxAppIDOf) {
  std::vector<ProcessBuilder> builders;
  // Both maps hold positions in builders rather than pointers, since the vector may move its
  // elements as it grows.
  std::map<std::string, std::size_t> byKey;
  std::map<std::uint32_t, std::size_t> byClient;

  for (const PulseClientInfo& client : snapshot.clients) {
    std::optional<PulseProcessKey> key = pulseProcessKeyOf(client, snapshot.serverIsPipeWire);
    if (!key) continue;
    // The current size is the position a new builder will get; for a key already present, the
    // stored position comes back instead.
    auto [found, isNew] = byKey.try_emplace(key->text(), builders.size());
    if (isNew) {
      builders.emplace_back();
      builders.back().process.pid = key->pid;
      // Moved only after the key's text and pid have been read.
      builders.back().process.key = std::move(*key);
    }
    byClient[client.index] = found->second;
    builders[found->second].clientIdentities.push_back(&client.identity);
  }

  std::unordered_set<std::uint32_t> monitors;
  std::map<std::uint32_t, const std::string*> sourceNames;
  for (const PulseSourceInfo& source : snapshot.sources) {
    if (source.isMonitor) monitors.insert(source.index);
    sourceNames[source.index] = &source.name;
  }
  auto addOnce = [](std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };

  std::map<std::uint32_t, const std::string*> sinkNames;
  for (const PulseSinkInfo& sink : snapshot.sinks) sinkNames[sink.index] = &sink.name;

  auto visit = [&](const std::vector<PulseStreamInfo>& streams, bool isRecording) {
    for (const PulseStreamInfo& stream : streams) {
      auto owner = byClient.find(stream.clientIndex);
      if (owner == byClient.end()) continue;  // a module's stream, or a client without a pid
      ProcessBuilder& builder = builders[owner->second];
      // Done before the corked test: a paused stream says nothing about activity, but still helps
      // to identify its process.
      builder.streamIdentities.push_back(&stream.identity);
      if (stream.corked) continue;
      if (!isRecording) {
        // Set even when the sink is missing from the snapshot; the process then counts as playing
        // without a named device.
        builder.process.runningOutput = true;
        auto sink = sinkNames.find(stream.sinkIndex);
        if (sink != sinkNames.end()) addOnce(builder.process.outputSinks, *sink->second);
      } else if (monitors.count(stream.sourceIndex) == 0) {
        // Recording what a sink plays is not using a microphone.
        builder.process.runningInput = true;
        // A source index that the snapshot does not list is not known as a monitor, so it counts
        // as input, without a name.
        auto source = sourceNames.find(stream.sourceIndex);
        if (source != sourceNames.end()) addOnce(builder.process.inputSources, *source->second);
      }
    }
  };
  // Playback goes first, so playback identities precede recording ones in each builder.
  visit(snapshot.sinkInputs, false);
  visit(snapshot.sourceOutputs, true);

  std::vector<PulseProcess> processes;
  processes.reserve(builders.size());
  for (ProcessBuilder& builder : builders) {
    std::vector<const PulseIdentity*> said = builder.clientIdentities;
    said.insert(said.end(), builder.streamIdentities.begin(), builder.streamIdentities.end());
    builder.process.bundleID = bundleIDFromIdentities(said);
    // The lookup may be an empty function, so it is tested before the call.
    if (!builder.process.bundleID && builder.process.key.serverChecked && sandboxAppIDOf) {
      if (std::optional<std::string> appID = sandboxAppIDOf(builder.process.pid)) {
        // Wrapped as a portal application id so that the answer passes through the same identity
        // rules as what clients say.
        PulseIdentity sandboxed;
        sandboxed.portalAppID = std::move(*appID);
        builder.process.bundleID = bundleIDFromIdentities({&sandboxed});
      }
    }
    processes.push_back(std::move(builder.process));
  }
  return processes;
}

// Reads line by line and stops at the first name in the group. With "[Application]" followed by
// "name = org.example.App" it returns org.example.App; a name outside that group is passed over,
// and an empty one gives nullopt.
std::optional<std::string> flatpakAppIDFromInfo(std::string_view keyFile) {
  bool inApplication = false;
  while (!keyFile.empty()) {
    const auto newline = keyFile.find('\n');
    // Without a newline, find gives npos and substr takes the rest, so a last line that is not
    // terminated is read too.
    std::string_view line = trimmed(keyFile.substr(0, newline));
    keyFile = newline == std::string_view::npos ? std::string_view() : keyFile.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches this off again.
      inApplication = line == "[Application]";
      continue;
    }
    if (!inApplication) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "name") continue;
    const std::string_view name = trimmed(line.substr(equals + 1));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> flatpakAppIDOfProcess(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/root/.flatpak-info", int(pid));
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // The "e" opens the file close-on-exec, so programs started meanwhile do not inherit it.
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path, "re"));
  if (!file) return std::nullopt;
  // The file is a few hundred bytes; a bound keeps a strange one from costing much.
  std::string text(64 * 1024, '\0');
  // Shrinks the buffer to the bytes read; a failed read leaves an empty text, which yields
  // nullopt.
  text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  return flatpakAppIDFromInfo(text);
}

}  // namespace corvela
