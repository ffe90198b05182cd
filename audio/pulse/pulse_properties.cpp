#include "audio/pulse/pulse_properties.h"

#include <pulse/proplist.h>

#include <string>

namespace corvela {

namespace {

std::string property(const pa_proplist* properties, const char* key) {
  const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

PulseIdentity pulseIdentityOf(const pa_proplist* properties) {
  PulseIdentity identity;
  identity.applicationID = property(properties, PA_PROP_APPLICATION_ID);
  identity.applicationName = property(properties, PA_PROP_APPLICATION_NAME);
  identity.processBinary = property(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
  identity.portalAppID = property(properties, "pipewire.access.portal.app_id");
  identity.snapID = property(properties, "pipewire.snap.id");
  return identity;
}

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

}  // namespace corvela
