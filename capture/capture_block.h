// The audio callback of capture mode: every block the device delivers goes
// to standard output as raw samples.
#pragma once

#include <atomic>
#include <cstddef>

#include "audio/audio_system.h"

namespace corvela {

// Writes one input buffer list to fd. One buffer goes out as delivered; two
// or more become the first two interleaved as 32-bit floats (left, right,
// ...), at most as many frames as the shorter of the two holds. Empty lists,
// null data and blocks with no whole frame write nothing. The whole block is
// written even when the descriptor takes it in parts. False when the
// descriptor fails; true otherwise, including when there was nothing to write.
bool writeCaptureBlock(int fd, const AudioBufferList* input);

// Interleaves `frames` 32-bit samples of two channels into `block`, which
// holds 2 x frames floats: left, right, left, right, ... The channels may
// lie at any alignment.
void interleaveStereo(const void* left, const void* right, std::size_t frames, float* block);

// Where the IO procedure writes, and how it reports that the output failed
// (the reader went away, the disk is full). Set up before the procedure is
// registered; afterwards only the IO procedure writes `failed` and `error`.
struct CaptureOutput {
  int fd = 1;
  int wakeFd = -1;  // one byte is written here when the output fails; -1: none
  std::atomic<bool> failed{false};
  std::atomic<int> error{0};  // errno of the failed write
};

// The IO procedure registered on the aggregate device: writes the input to
// the CaptureOutput passed as client data (standard output when the client
// data is null). After a failed write it writes nothing more, and wakes the
// main thread once. Always answers 0.
OSStatus captureIOProc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                       void* inClientData);

}  // namespace corvela
