// A block written straight from the IO procedure, as capture once did before
// its ring and writer thread: kept only so that the benchmark can compare
// the interleaving of two buffers with a plain copy.
#pragma once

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

}  // namespace corvela
