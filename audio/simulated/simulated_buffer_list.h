// The buffer list the simulated system hands to an IO procedure, built from
// a simulated block. Shared by the aggregate's and the input devices'
// delivery threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/simulated/simulated_audio.h"

namespace corvela {

// Each buffer's data sits in a block of exactly its own size, so that
// reading past a buffer is caught by memory checkers.
class BuiltBufferList {
 public:
  explicit BuiltBufferList(const SimulatedBlock& block)
      : storage_(new unsigned char[audioBufferListByteSize(std::uint32_t(block.size()))]()) {
    list()->mNumberBuffers = std::uint32_t(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
      AudioBuffer& buffer = list()->mBuffers[i];
      buffer.mNumberChannels = block[i].numberChannels;
      buffer.mDataByteSize = block[i].dataByteSize;
      buffer.mData = nullptr;
      if (block[i].data) {
        const std::vector<std::uint8_t>& bytes = *block[i].data;
        data_.emplace_back(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]);
        if (!bytes.empty()) std::memcpy(data_.back().get(), bytes.data(), bytes.size());
        buffer.mData = data_.back().get();
      }
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.get()); }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  std::vector<std::unique_ptr<std::uint8_t[]>> data_;
};

}  // namespace corvela
