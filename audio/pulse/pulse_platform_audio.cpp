// The Linux executable's audio system: the sound server through libpulse.
#include "audio/pulse/pulse_audio.h"

namespace corvela {

AudioSystem& platformAudioSystem() {
  // Never destroyed: the stop thread may end the process while a poll or the
  // mainloop thread still uses it.
  static PulseAudioSystem* const system = new PulseAudioSystem();
  return *system;
}

}  // namespace corvela
