// The audio system of a build without a platform backend: no process uses
// audio, and no tap can be created.
#include "audio/simulated/simulated_audio.h"

namespace corvela {

AudioSystem& platformAudioSystem() {
  // Never destroyed: the stop thread may end the process while a poll uses it.
  static SimulatedAudioSystem* const system = [] {
    auto* unavailable = new SimulatedAudioSystem();
    unavailable->failSizeQuery(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                               kAudioHardwareNotRunningError);
    unavailable->failCall(SimulatedCall::createProcessTap, kAudioHardwareNotRunningError);
    return unavailable;
  }();
  return *system;
}

}  // namespace corvela
