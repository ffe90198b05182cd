// The properties of the server's clients and streams that the process rules
// read (pulse_processes.h), taken out of libpulse's property lists, and the
// requests that gather them into one snapshot.
#pragma once

#include <pulse/introspect.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/pulse/pulse_mainloop.h"
#include "audio/pulse/pulse_processes.h"
#include "audio/pulse/pulse_recording.h"

namespace corvela {

PulseIdentity pulseIdentityOf(const pa_proplist* properties);
PulseClientInfo pulseClientOf(const pa_client_info& info);

// Filled by the answers to pulseRequestSnapshot's requests; it must outlive
// them (wait for them with pulseAwaitAll).
struct PulseSnapshotRequest {
  PulseSnapshot snapshot;
  bool failed = false;
};

// Asks for the clients, streams, sources and sinks, and for the server's name:
// whether pipewire.* client properties can be believed is the server's word,
// never a client's.
std::vector<PulseOperationPtr> pulseRequestSnapshot(pa_context* context,
                                                    PulseSnapshotRequest& into);

// What a sink's recording needs of it.
struct PulseSinkFacts {
  std::string name;
  std::string monitorSource;
  std::uint32_t rate = 0;
};

// Asks for the sink of that exact name; `into` stays empty when there is none.
PulseOperationPtr pulseRequestSink(pa_context* context, const std::string& name,
                                   std::optional<PulseSinkFacts>* into);

// The server's default sink and source; "" for none.
struct PulseDefaultNames {
  std::string sink;
  std::string source;
};
PulseOperationPtr pulseRequestDefaultNames(pa_context* context,
                                           std::optional<PulseDefaultNames>* into);

// Asks for the server's default rate (PipeWire's graph clock) and whether it
// is PipeWire's.
PulseOperationPtr pulseRequestServerFacts(pa_context* context, PulseServerFacts* into);

}  // namespace corvela
