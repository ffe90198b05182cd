/*
 * Asks the sound server for its state through libpulse and copies the replies into plain
 * structures. Each request function returns at once with operation holders, and the callbacks fill
 * the caller's target later, on the mainloop. The target must therefore outlive the operations,
 * and its contents are complete only once they have finished. Property lists are read through one
 * helper, so clients and streams yield identities by the same rules.
 */
#include "audio/pulse/pulse_properties.h"

#include <pulse/proplist.h>

#include <string>

namespace corvela {

namespace {

// A missing list and a missing key both read as an empty string, so callers need no null checks.
std::string property(const pa_proplist* properties, const char* key) {
  const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

// Used for clients and for streams alike; a property that the list lacks leaves its field empty.
PulseIdentity pulseIdentityOf(const pa_proplist* properties) {
  PulseIdentity identity;
  identity.applicationID = property(properties, PA_PROP_APPLICATION_ID);
  identity.applicationName = property(properties, PA_PROP_APPLICATION_NAME);
  identity.processBinary = property(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
  identity.portalAppID = property(properties, "pipewire.access.portal.app_id");
  identity.snapID = property(properties, "pipewire.snap.id");
  return identity;
}

// Copies the properties as text and judges none of them; pulseProcessKeyOf later decides which pid
// counts.
PulseClientInfo pulseClientOf(const pa_client_info& info) {
  PulseClientInfo client;
  client.index = info.index;
  client.processID = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  client.securityPID = property(info.proplist, "pipewire.sec.pid");
  client.protocol = property(info.proplist, "pipewire.protocol");
  client.clientAPI = property(info.proplist, "client.api");
  client.access = property(info.proplist, "pipewire.client.access");
  client.portalInstanceID = property(info.proplist, "pipewire.access.portal.instance_id");
  client.identity = pulseIdentityOf(info.proplist);
  return client;
}

// Sends the six requests without waiting between them, so one pulseAwaitAll can cover the whole
// round. A request that could not be made leaves a null holder, which makes that wait return
// false. The lists are appended to, so a request reused without clearing would hold its entries
// twice.
std::vector<PulseOperationPtr> pulseRequestSnapshot(pa_context* context,
                                                    PulseSnapshotRequest& into) {
  std::vector<PulseOperationPtr> operations;
  operations.emplace_back(pa_context_get_client_info_list(
      context,
      [](pa_context*, const pa_client_info* info, int eol, void* userdata) {
        auto* request = static_cast<PulseSnapshotRequest*>(userdata);
        // A list callback runs once per entry with eol 0, then once more with a positive eol at
        // the end or a negative one on error. The flag tells a list cut short from one that is
        // really empty, since the operation's state alone does not.
        if (eol < 0) request->failed = true;
        if (eol != 0 || info == nullptr) return;
        request->snapshot.clients.push_back(pulseClientOf(*info));
      },
      &into));
  operations.emplace_back(pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* request = static_cast<PulseSnapshotRequest*>(userdata);
        if (eol < 0) request->failed = true;
        if (eol != 0 || info == nullptr) return;
        // Filled by position: the fourth field is the source, which a playback stream does not
        // have, and the fifth is the sink.
        request->snapshot.sinkInputs.push_back(
            {info->client, info->corked != 0, pulseIdentityOf(info->proplist), kPulseNoIndex,
             info->sink});
      },
      &into));
  operations.emplace_back(pa_context_get_source_output_info_list(
      context,
      [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        auto* request = static_cast<PulseSnapshotRequest*>(userdata);
        if (eol < 0) request->failed = true;
        if (eol != 0 || info == nullptr) return;
        // The sink index is left out and keeps its default, kPulseNoIndex.
        request->snapshot.sourceOutputs.push_back(
            {info->client, info->corked != 0, pulseIdentityOf(info->proplist), info->source});
      },
      &into));
  operations.emplace_back(pa_context_get_source_info_list(
      context,
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* request = static_cast<PulseSnapshotRequest*>(userdata);
        if (eol < 0) request->failed = true;
        if (eol != 0 || info == nullptr) return;
        // The server gives a valid sink index here for monitors alone; pulseProcessesOf uses the
        // flag to keep them from counting as input.
        request->snapshot.sources.push_back(
            {info->index, info->monitor_of_sink != PA_INVALID_INDEX, pulseText(info->name)});
      },
      &into));
  operations.emplace_back(pa_context_get_sink_info_list(
      context,
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* request = static_cast<PulseSnapshotRequest*>(userdata);
        if (eol < 0) request->failed = true;
        if (eol != 0 || info == nullptr) return;
        request->snapshot.sinks.push_back(
            {info->index, pulseText(info->name), pulseText(info->description)});
      },
      &into));
  // Server info comes as a single reply without an eol, so a null info is the sign of failure
  // here.
  operations.emplace_back(pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* request = static_cast<PulseSnapshotRequest*>(userdata);
        if (info == nullptr) {
          request->failed = true;
          return;
        }
        // Strings in the info belong to libpulse and last no longer than the callback, which is
        // why the callbacks here copy what they keep.
        request->snapshot.serverIsPipeWire = pulseServerIsPipeWire(pulseText(info->server_name));
      },
      &into));
  return operations;
}

// An unknown name or an error leaves the target as it was. A caller that passes an empty optional
// can thus tell from it whether the sink was found, even though the operation has finished.
PulseOperationPtr pulseRequestSink(pa_context* context, const std::string& name,
                                   std::optional<PulseSinkFacts>* into) {
  return PulseOperationPtr(pa_context_get_sink_info_by_name(
      context, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        // The closing call carries no info, so it must not touch the facts stored by the call
        // before it.
        if (eol != 0 || info == nullptr) return;
        *static_cast<std::optional<PulseSinkFacts>*>(userdata) =
            PulseSinkFacts{pulseText(info->name), pulseText(info->monitor_source_name),
                           info->sample_spec.rate};
      },
      into));
}

// Both names come from one reply and so belong to the same moment. On failure the target is not
// written; a default that the server leaves unset becomes an empty string.
PulseOperationPtr pulseRequestDefaultNames(pa_context* context,
                                           std::optional<PulseDefaultNames>* into) {
  return PulseOperationPtr(pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        if (info == nullptr) return;
        *static_cast<std::optional<PulseDefaultNames>*>(userdata) = PulseDefaultNames{
            pulseText(info->default_sink_name), pulseText(info->default_source_name)};
      },
      into));
}

// The target is no optional, so after a failed reply it simply keeps the values the caller gave
// it.
PulseOperationPtr pulseRequestServerFacts(pa_context* context, PulseServerFacts* into) {
  return PulseOperationPtr(pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        if (info == nullptr) return;
        auto* facts = static_cast<PulseServerFacts*>(userdata);
        facts->rate = info->sample_spec.rate;
        facts->pipeWire = pulseServerIsPipeWire(pulseText(info->server_name));
      },
      into));
}

}  // namespace corvela
