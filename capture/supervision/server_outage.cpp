/*
 * Answers what capture must know when the audio server fails: whether it responds or has
 * restarted, whether a device can still be used, how long to wait before another try and when to
 * give up. The functions keep nothing between calls. The start of an outage travels in the
 * ServerOutage that beginServerOutage returns and serverOutageTooLong measures from.
 */
#include "capture/supervision/server_outage.h"

#include <cstdlib>

#include "platform/output.h"

namespace corvela {

double serverOutageLimitSeconds() {
  const char* text = std::getenv(kServerOutageLimitVariable);
  if (text == nullptr || *text == '\0') return kServerOutageLimitSeconds;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The whole text must be a number: "5" is taken, "5s" stops at the s and falls back, and "60" is
  // over the limit. Writing !(value > 0) also turns away NaN, which value <= 0 would let through.
  if (end == text || *end != '\0' || !(value > 0) || value > kServerOutageLimitSeconds) {
    return kServerOutageLimitSeconds;
  }
  return value;
}

double outageRetryDelaySeconds(int attempt) {
  static constexpr double kDelays[] = {0.2, 0.5, 1.0, 2.0};
  constexpr int kCount = int(sizeof kDelays / sizeof kDelays[0]);
  if (attempt < 0) attempt = 0;
  // Attempts past the table stay on its last entry: attempt 7 uses index 3 and waits 2.0 s.
  return kDelays[attempt < kCount ? attempt : kCount - 1];
}

bool audioServerAnswers(AudioSystem& audio) {
  const AudioObjectPropertyAddress defaultOutputPA =
      propAddr(kAudioHardwarePropertyDefaultOutputDevice);
  AudioObjectID id = kAudioObjectUnknown;
  std::uint32_t size = sizeof id;
  const OSStatus status =
      audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &defaultOutputPA, 0, nullptr,
                                       &size, &id);
  return status != kAudioHardwareNotRunningError;
}

bool audioServerRestartedSince(AudioSystem& audio, bool haveCount, std::uint32_t count) {
  const AudioObjectPropertyAddress restartPA = propAddr(kAudioHardwarePropertyServiceRestarted);
  std::uint32_t restarts = 0;
  std::uint32_t size = sizeof restarts;
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &restartPA, 0, nullptr, &size,
                                       &restarts) != 0) {
    return false;
  }
  // Without an earlier count there is nothing to compare, so the answer is no. Any difference
  // counts, not only a rise.
  return haveCount && restarts != count;
}

bool deviceAlive(AudioSystem& audio, AudioObjectID device) {
  if (device == kAudioObjectUnknown) return false;
  const AudioObjectPropertyAddress alivePA = propAddr(kAudioDevicePropertyDeviceIsAlive);
  std::uint32_t alive = 0;
  std::uint32_t size = sizeof alive;
  return audio.AudioObjectGetPropertyData(device, &alivePA, 0, nullptr, &size, &alive) == 0 &&
         alive != 0;
}

bool outputUsable(AudioSystem& audio, const OutputDevice& output) {
  if (output.id == kAudioObjectUnknown || output.uid.empty()) return false;
  const AudioObjectPropertyAddress alivePA = propAddr(kAudioDevicePropertyDeviceIsAlive);
  std::uint32_t alive = 1;
  std::uint32_t size = sizeof alive;
  const OSStatus status =
      audio.AudioObjectGetPropertyData(output.id, &alivePA, 0, nullptr, &size, &alive);
  // Unlike deviceAlive, a failed read is not proof of a dead device here. Only a status that says
  // the device is gone or the server is not running rules it out.
  if (status != 0) return !isGoneStatus(status) && status != kAudioHardwareNotRunningError;
  return alive != 0;
}

ServerOutage beginServerOutage(AudioSystem& audio) {
  writeStderrLine(kServerOutageLine);
  return ServerOutage{audio.AudioGetCurrentHostTime()};
}

bool serverOutageTooLong(AudioSystem& audio, const ServerOutage& outage, double limitSeconds) {
  const std::uint64_t now = audio.AudioGetCurrentHostTime();
  // The times are unsigned: if `now` were behind the start, the subtraction would wrap to a huge
  // value and end the outage's grace at once.
  const double lasted = now > outage.beganHost ? double(now - outage.beganHost) : 0.0;
  // Compared in ticks: 30 s at 24,000,000 ticks per second is 720,000,000.
  return lasted >= limitSeconds * audio.AudioGetHostClockFrequency();
}

}  // namespace corvela
