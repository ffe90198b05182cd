// The properties of the server's clients and streams that the process rules
// read (pulse_processes.h), taken out of libpulse's property lists.
#pragma once

#include <pulse/introspect.h>

#include "audio/pulse/pulse_processes.h"

namespace corvela {

PulseIdentity pulseIdentityOf(const pa_proplist* properties);
PulseClientInfo pulseClientOf(const pa_client_info& info);

}  // namespace corvela
