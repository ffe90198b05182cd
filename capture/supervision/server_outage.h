// When the audio server stops answering (frozen, or gone while it restarts),
// capture keeps its timeline instead of ending: it tries again with a
// growing wait, builds the recording again around the default output once
// the server is back, and the time between is silence placed by the host
// clock. Capture ends only when no server with a usable output came back
// within the limit. The flow that waits and rebuilds is the capture mode's;
// the rules are here.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_system.h"
#include "capture/setup/capture_devices.h"

namespace corvela {

// How long the audio server may stay away before capture ends.
constexpr double kServerOutageLimitSeconds = 30.0;
// For testing only: a number of seconds in this variable shortens the limit,
// so that a test of the end does not wait the full half minute.
inline constexpr const char* kServerOutageLimitVariable = "CORVELA_TEST_OUTAGE_LIMIT_SECONDS";

inline constexpr const char* kServerOutageLine =
    "info: sound server not answering \u2014 recording continues when it is back\n";

// The limit in force: the constant, or a shorter positive value from the
// test variable.
double serverOutageLimitSeconds();

// The wait before try number `attempt` (from 0): 0.2 s, 0.5 s, 1 s, then 2 s.
double outageRetryDelaySeconds(int attempt);

// Whether the server answers at all: a read of the default output that
// fails with kAudioHardwareNotRunningError says it does not. A read that
// answers, even "no device", is a server that answers.
bool audioServerAnswers(AudioSystem& audio);

// Whether the server's restart count moved since the capture check read it:
// the server went away and is back, with none of the objects made before.
bool audioServerRestartedSince(AudioSystem& audio, bool haveCount, std::uint32_t count);

// Whether a device's 'livn' says it lives (a read that fails says it does not).
bool deviceAlive(AudioSystem& audio, AudioObjectID device);

// Whether a device can be recorded from: it has an id and a UID, and its
// 'livn' does not say it is gone.
bool outputUsable(AudioSystem& audio, const OutputDevice& output);

struct ServerOutage {
  std::uint64_t beganHost = 0;  // host time the outage was noticed
};

// Notes the start and prints the outage's line.
ServerOutage beginServerOutage(AudioSystem& audio);

// Whether the outage has lasted past the limit, by the host clock.
bool serverOutageTooLong(AudioSystem& audio, const ServerOutage& outage, double limitSeconds);

}  // namespace corvela
