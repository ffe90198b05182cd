#include "capture/capture_block.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

  const auto* left = static_cast<const unsigned char*>(first.mData);
  const auto* right = static_cast<const unsigned char*>(second.mData);
  std::vector<float> block(2 * frames, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(&block[2 * i], left + i * sizeof(float), sizeof(float));
    std::memcpy(&block[2 * i + 1], right + i * sizeof(float), sizeof(float));
  }
  return writeAll(fd, block.data(), block.size() * sizeof(float));
}

OSStatus captureIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inInputData,
                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                       void* inClientData) {
  auto* output = static_cast<CaptureOutput*>(inClientData);
  if (output == nullptr) {
    (void)writeCaptureBlock(1, inInputData);
    return 0;
  }
  // Once the output has failed, the rest of the stream has nowhere to go.
  if (output->failed.load(std::memory_order_relaxed)) return 0;
  if (!writeCaptureBlock(output->fd, inInputData)) {
    output->error.store(errno, std::memory_order_relaxed);
    output->failed.store(true, std::memory_order_release);
    if (output->wakeFd >= 0) {
      const char wake = 1;
      (void)::write(output->wakeFd, &wake, 1);
    }
  }
  return 0;
}

}  // namespace corvela
