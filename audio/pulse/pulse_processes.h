// The sound server's clients and streams turned into audio processes, the way
// the Linux backend answers the process list. Kept apart from the libpulse
// plumbing so that the rules (grouping, identity, directions) can be checked
// on plain data.
//
// Which pid a client belongs to depends on how it reached the server. On
// PulseAudio, and on PipeWire's PulseAudio server (pipewire-pulse), the pid
// is the one the client reports (application.process.id); pipewire-pulse
// stamps pipewire.sec.pid with its own pid on every client it relays, so
// that value names the daemon, not the application. Only a client that
// speaks PipeWire's own protocol has its pid checked by the server
// (pipewire.sec.pid, from the socket's peer credentials), and only when the
// server says of itself that it is PipeWire: on PulseAudio every property is
// the client's own word, pipewire.* ones included. A checked pid and the
// same pid merely claimed are different processes, so that a claim can never
// join, or hide, a process whose pid the server checked. A client in a
// Flatpak sandbox reports the pid inside its sandbox: it is never used to
// read anything on the host, and where PipeWire names the sandbox instance,
// the instance keeps apart two applications that report the same small pid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pulse/pulse_identities.h"

namespace corvela {

// An index that names nothing, as the server writes it (PA_INVALID_INDEX).
constexpr std::uint32_t kPulseNoIndex = 0xFFFFFFFFu;

// The client.api that pipewire-pulse gives every client it relays.
inline constexpr std::string_view kPipeWirePulseAPI = "pipewire-pulse";

struct PulseClientInfo {
  std::uint32_t index = kPulseNoIndex;
  std::string processID;         // application.process.id as the client reported it
  std::string securityPID;       // pipewire.sec.pid: the peer's pid as PipeWire saw it
  std::string protocol;          // pipewire.protocol
  std::string clientAPI;         // client.api
  std::string access;            // pipewire.client.access ("flatpak" in a sandbox)
  std::string portalInstanceID;  // pipewire.access.portal.instance_id
  PulseIdentity identity;
};

// A playback stream (sink input) or a recording stream (source output).
struct PulseStreamInfo {
  std::uint32_t clientIndex = kPulseNoIndex;
  bool corked = false;
  PulseIdentity identity;
  std::uint32_t sourceIndex = kPulseNoIndex;  // recording streams only
  std::uint32_t sinkIndex = kPulseNoIndex;    // playback streams only
};

struct PulseSinkInfo {
  std::uint32_t index = kPulseNoIndex;
  std::string name;
  std::string description;  // what people see, as the server's tools show it
};

struct PulseSourceInfo {
  std::uint32_t index = kPulseNoIndex;
  bool isMonitor = false;  // the monitor of a sink
  std::string name;
};

// What one round of introspection queries returned, in the server's order.
struct PulseSnapshot {
  bool serverIsPipeWire = false;  // from the server's own name; nothing a client says
  std::vector<PulseClientInfo> clients;
  std::vector<PulseStreamInfo> sinkInputs;
  std::vector<PulseStreamInfo> sourceOutputs;
  std::vector<PulseSourceInfo> sources;
  std::vector<PulseSinkInfo> sinks;
};

// Where a client's pid comes from, and what keeps apart processes that
// report the same pid from different sandboxes.
struct PulseProcessKey {
  std::int32_t pid = 0;
  bool serverChecked = false;  // pipewire.sec.pid of a native PipeWire client
  std::string sandbox;         // the Flatpak instance (or app id) PipeWire names; "" outside
  std::string text() const;    // one string per process, for maps; checked and claimed apart
};
// nullopt for a client without a usable pid.
std::optional<PulseProcessKey> pulseProcessKeyOf(const PulseClientInfo& client,
                                                 bool serverIsPipeWire);

// Whether the server's name (pa_server_info's server_name) is PipeWire's:
// pipewire-pulse calls itself "PulseAudio (on PipeWire x.y.z)".
bool pulseServerIsPipeWire(std::string_view serverName);

struct PulseProcess {
  PulseProcessKey key;
  std::int32_t pid = 0;
  std::optional<std::string> bundleID;  // nullopt: no identity known
  bool runningInput = false;
  bool runningOutput = false;
  std::vector<std::string> outputSinks;  // names of the sinks its uncorked streams play to
  // Names of the sources its uncorked streams record from, monitors left
  // out (as for runningInput).
  std::vector<std::string> inputSources;
};

// The Flatpak application id of a process, or nullopt; asked only for
// processes that carry no identity of their own, and only with a pid that
// the server checked, so never with a pid from inside a sandbox.
using SandboxAppIDLookup = std::function<std::optional<std::string>(std::int32_t pid)>;

// One process per distinct process key among the clients (the pid, told
// apart by sandbox), in the order in which each first appears; its identity
// comes from what its clients and then its streams say (pulse_identities.h).
// Clients without a usable pid are left out.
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
