#include "audio/pulse/pulse_processes.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <unordered_set>

namespace corvela {

std::optional<std::int32_t> parsePulsePID(std::string_view text) {
  std::int32_t pid = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, pid);
  if (text.empty() || error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

namespace {

struct ProcessBuilder {
  PulseProcess process;
  std::vector<std::uint32_t> clients;
  std::string clientAppID;
  std::string portalAppID;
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
  std::map<std::int32_t, std::size_t> byPID;
  std::map<std::uint32_t, std::size_t> byClient;

  for (const PulseClientInfo& client : snapshot.clients) {
    // The server-verified pid wins: a sandboxed client reports the pid of
    // its own pid namespace, which means nothing outside it.
    std::optional<std::int32_t> pid = parsePulsePID(client.verifiedPID);
    if (!pid) pid = parsePulsePID(client.processID);
    if (!pid) continue;
    auto [found, isNew] = byPID.try_emplace(*pid, builders.size());
    if (isNew) {
      builders.emplace_back();
      builders.back().process.pid = *pid;
    }
    ProcessBuilder& builder = builders[found->second];
    byClient[client.index] = found->second;
    if (builder.clientAppID.empty()) builder.clientAppID = client.applicationID;
    if (builder.portalAppID.empty()) builder.portalAppID = client.portalAppID;
  }

  std::unordered_set<std::uint32_t> monitors;
  for (const PulseSourceInfo& source : snapshot.sources) {
    if (source.isMonitor) monitors.insert(source.index);
  }

  std::vector<std::string> streamAppIDs(builders.size());
  auto visit = [&](const std::vector<PulseStreamInfo>& streams, bool isRecording) {
    for (const PulseStreamInfo& stream : streams) {
      auto owner = byClient.find(stream.clientIndex);
      if (owner == byClient.end()) continue;  // a module's stream, or a client without a pid
      if (streamAppIDs[owner->second].empty()) streamAppIDs[owner->second] = stream.applicationID;
      if (stream.corked) continue;
      PulseProcess& process = builders[owner->second].process;
      if (!isRecording) {
        process.runningOutput = true;
      } else if (monitors.count(stream.sourceIndex) == 0) {
        // Recording what a sink plays is not using a microphone.
        process.runningInput = true;
      }
    }
  };
  visit(snapshot.sinkInputs, false);
  visit(snapshot.sourceOutputs, true);

  std::vector<PulseProcess> processes;
  processes.reserve(builders.size());
  for (std::size_t i = 0; i < builders.size(); ++i) {
    ProcessBuilder& builder = builders[i];
    if (!builder.clientAppID.empty()) {
      builder.process.bundleID = builder.clientAppID;
    } else if (!streamAppIDs[i].empty()) {
      builder.process.bundleID = streamAppIDs[i];
    } else if (!builder.portalAppID.empty()) {
      builder.process.bundleID = builder.portalAppID;
    } else if (sandboxAppIDOf) {
      builder.process.bundleID = sandboxAppIDOf(builder.process.pid);
    }
    processes.push_back(std::move(builder.process));
  }
  return processes;
}

std::optional<std::string> flatpakAppIDFromInfo(std::string_view keyFile) {
  bool inApplication = false;
  while (!keyFile.empty()) {
    const auto newline = keyFile.find('\n');
    std::string_view line = trimmed(keyFile.substr(0, newline));
    keyFile = newline == std::string_view::npos ? std::string_view() : keyFile.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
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
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path, "re"));
  if (!file) return std::nullopt;
  // The file is a few hundred bytes; a bound keeps a strange one from costing much.
  std::string text(64 * 1024, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  return flatpakAppIDFromInfo(text);
}

}  // namespace corvela
