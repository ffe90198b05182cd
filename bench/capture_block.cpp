#include "bench/capture_block.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/output.h"

namespace corvela {

bool writeCaptureBlock(int fd, const AudioBufferList* input) {
  if (input == nullptr || input->mNumberBuffers == 0) return true;

  const AudioBuffer& first = input->mBuffers[0];
  if (input->mNumberBuffers == 1) {
    if (first.mData == nullptr || first.mDataByteSize == 0) return true;
    return writeAll(fd, first.mData, first.mDataByteSize);
  }

  // Further buffers are ignored: the tap is stereo, and the stream carries two channels.
  const AudioBuffer& second = input->mBuffers[1];
  if (first.mData == nullptr || second.mData == nullptr) return true;
  // The shorter buffer bounds the frames, so that neither is read past its end.
  const std::size_t frames =
      std::min(first.mDataByteSize, second.mDataByteSize) / sizeof(float);
  if (frames == 0) return true;

  // The block lives as long as the IO thread and only grows, so that a
  // steady stream allocates nothing on the real-time thread; every element
  // that is written is filled first, so it needs no zeroing.
  thread_local std::vector<float> block;
  if (block.size() < 2 * frames) block.resize(2 * frames);
  interleaveStereo(first.mData, second.mData, frames, block.data());
  return writeAll(fd, block.data(), 2 * frames * sizeof(float));
}

void interleaveStereo(const void* left, const void* right, std::size_t frames, float* block) {
  const auto* leftBytes = static_cast<const unsigned char*>(left);
  const auto* rightBytes = static_cast<const unsigned char*>(right);
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(&block[2 * i], leftBytes + i * sizeof(float), sizeof(float));
    std::memcpy(&block[2 * i + 1], rightBytes + i * sizeof(float), sizeof(float));
  }
}

}  // namespace corvela
