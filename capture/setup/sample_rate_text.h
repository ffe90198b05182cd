// The text of the tap's stream format, as the set-up line reports it.
#pragma once

#include <string>

#include "audio/audio_system.h"

namespace corvela {

// The shortest decimal text that reads back to the same value; a whole
// number keeps a point and one zero ("48000.0").
std::string sampleRateText(double sampleRate);

// "info: format sampleRate=... channels=... bitsPerChannel=...\n"
std::string formatLine(const AudioStreamBasicDescription& format);

}  // namespace corvela
