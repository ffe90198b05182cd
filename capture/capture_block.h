// The audio callback of capture mode: every block the device delivers goes
// to standard output as raw samples.
#pragma once

#include "audio/audio_system.h"

namespace corvela {

// Writes one input buffer list to fd. One buffer goes out as delivered; two
// or more become the first two interleaved as 32-bit floats (left, right,
// ...), at most as many frames as the shorter of the two holds. Empty lists,
// null data and blocks with no whole frame write nothing. The whole block is
// written even when the descriptor takes it in parts. False when the
// descriptor fails; true otherwise, including when there was nothing to write.
bool writeCaptureBlock(int fd, const AudioBufferList* input);

// The IO procedure registered on the aggregate device: writes the input to
// standard output and touches nothing else. Always answers 0.
OSStatus captureIOProc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                       void* inClientData);

}  // namespace corvela
