// The audio a scenario's simulated device delivers, and the bytes capture
// mode must write for it. Shared by the scenario program and its tests.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "audio/simulated/simulated_audio.h"

namespace corvela::testing {

struct CaptureScenario {
  std::vector<SimulatedBlock> blocks;
  std::string expectedStdout;
  bool startBlocks = false;  // the device start waits until audio plays
  // Once the blocks are delivered, the output device goes away and every
  // later start never returns: the rebuild is stuck in its start.
  bool stuckRebuild = false;
  // The creation of the aggregate device takes this long (0: at once).
  int createMilliseconds = 0;
  bool planarTap = false;    // the tap delivers one buffer per channel
};

inline std::string scenarioFloatBytes(std::initializer_list<float> samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), std::data(samples), bytes.size());
  return bytes;
}

// A buffer of the bytes, with one channel or the stereo tap's two.
inline SimulatedBuffer scenarioBuffer(const std::string& bytes, std::uint32_t channels = 2) {
  return SimulatedBuffer::of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), channels);
}

// "mono": single-buffer blocks, one larger than a pipe holds, with empty and
// null buffers between; "stereo": a tap of one buffer per channel, whose
// blocks interleave (the shorter buffer bounds the frames);
// "silent": no audio at all; "blocking-start": no audio, and a device start
// that waits for some; "slow-create": no audio, and an aggregate device that
// takes 1.5 s to create; "stuck-rebuild": one stereo block, then a rebuild
// whose start never returns.
inline CaptureScenario captureScenario(std::string_view name) {
  CaptureScenario scenario;
  if (name == "mono") {
    std::string large(1 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = char(i * 31 % 251);
    const std::string small("\x00\n\xff\x01\x02", 5);
    SimulatedBuffer null;
    null.numberChannels = 2;
    null.dataByteSize = 8;
    scenario.blocks = {{scenarioBuffer(small)}, {}, {scenarioBuffer(large)}, {null},
                       {scenarioBuffer("")}, {scenarioBuffer("tail")}};
    scenario.expectedStdout = small + large + "tail";
  } else if (name == "blocking-start") {
    scenario.startBlocks = true;
  } else if (name == "slow-create") {
    scenario.createMilliseconds = 1500;
  } else if (name == "stuck-rebuild") {
    // More than a pipe holds, less than the stream's buffer.
    std::vector<float> samples(2 * 24000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 1000) / 1000.0f;
    scenario.blocks = {{SimulatedBuffer::ofFloats(samples, 2)}};
    scenario.expectedStdout.assign(reinterpret_cast<const char*>(samples.data()),
                                   samples.size() * sizeof(float));
    scenario.stuckRebuild = true;
  } else if (name == "stereo") {
    scenario.blocks = {
        {scenarioBuffer(scenarioFloatBytes({0.5f, -0.5f}), 1),
         scenarioBuffer(scenarioFloatBytes({1.0f, -1.0f}), 1)},
        {scenarioBuffer(scenarioFloatBytes({0.25f, 0.125f, 3.0f}), 1),
         scenarioBuffer(scenarioFloatBytes({-0.25f, -0.125f}), 1)},
    };
    scenario.planarTap = true;
    scenario.expectedStdout = scenarioFloatBytes({0.5f, 1.0f, -0.5f, -1.0f}) +
                              scenarioFloatBytes({0.25f, -0.25f, 0.125f, -0.125f});
  }
  return scenario;
}

}  // namespace corvela::testing
