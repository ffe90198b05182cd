// The sound server's clients and streams turned into audio processes, the way
// the Linux backend answers the process list. Kept apart from the libpulse
// plumbing so that the rules (grouping, identity, directions) can be checked
// on plain data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvela {

// An index that names nothing, as the server writes it (PA_INVALID_INDEX).
constexpr std::uint32_t kPulseNoIndex = 0xFFFFFFFFu;

struct PulseClientInfo {
  std::uint32_t index = kPulseNoIndex;
  std::string processID;       // application.process.id as the client reported it
  std::string verifiedPID;     // pipewire.sec.pid: the peer's pid as the server saw it
  std::string applicationID;   // application.id
  std::string portalAppID;     // pipewire.access.portal.app_id
};

// A playback stream (sink input) or a recording stream (source output).
struct PulseStreamInfo {
  std::uint32_t clientIndex = kPulseNoIndex;
  bool corked = false;
  std::string applicationID;
  std::uint32_t sourceIndex = kPulseNoIndex;  // recording streams only
};

struct PulseSourceInfo {
  std::uint32_t index = kPulseNoIndex;
  bool isMonitor = false;  // the monitor of a sink
};

// What one round of introspection queries returned, in the server's order.
struct PulseSnapshot {
  std::vector<PulseClientInfo> clients;
  std::vector<PulseStreamInfo> sinkInputs;
  std::vector<PulseStreamInfo> sourceOutputs;
  std::vector<PulseSourceInfo> sources;
};

struct PulseProcess {
  std::int32_t pid = 0;
  std::optional<std::string> bundleID;  // nullopt: no identity known
  bool runningInput = false;
  bool runningOutput = false;
};

// The application id of a sandboxed process, or nullopt; asked only for
// processes that carry no identity of their own.
using SandboxAppIDLookup = std::function<std::optional<std::string>(std::int32_t pid)>;

// One process per distinct pid among the clients, in the order in which
// each pid first appears. Clients without a usable pid are left out.
std::vector<PulseProcess> pulseProcessesOf(const PulseSnapshot& snapshot,
                                           const SandboxAppIDLookup& sandboxAppIDOf);

// A process id as a client property carries it: a positive decimal that fits
// 32 bits, nothing else around it.
std::optional<std::int32_t> parsePulsePID(std::string_view text);

// The "name" of the [Application] group of a Flatpak instance's info file.
std::optional<std::string> flatpakAppIDFromInfo(std::string_view keyFile);

// Reads /proc/PID/root/.flatpak-info, the file Flatpak puts at the root of
// every sandbox; nullopt for a process outside a sandbox or out of reach.
std::optional<std::string> flatpakAppIDOfProcess(std::int32_t pid);

}  // namespace corvela
