// Runs the tool's entry function on a simulated audio system.
//   capture_scenario <scenario> [tool arguments...]
// The scenario (see capture_scenarios.h) chooses the blocks the device
// delivers once capture starts; the tool sees its own path and the arguments.
// Lines of its own on standard error begin with "scenario: ": when a stuck
// rebuild is inside its start, and, after a slow creation, the aggregate
// devices still there when the tool returns.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "audio/simulated/simulated_audio.h"
#include "capture_scenarios.h"

namespace {

void sayToStderr(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

std::size_t startsIn(const corvela::SimulatedAudioSystem& audio) {
  const std::vector<std::string> log = audio.callLog();
  return std::size_t(std::count(log.begin(), log.end(), std::string("AudioDeviceStart")));
}

// Once the blocks are out, takes the output away with every later start
// stuck, and says when the rebuild is inside its start. Left running: the
// tool ends the process.
void stickTheRebuild(corvela::SimulatedAudioSystem& audio) {
  std::thread([&audio] {
    while (!audio.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    audio.waitUntilDelivered();
    audio.delayCall(corvela::SimulatedCall::deviceStart, std::chrono::hours(1));
    audio.setDefaultOutputDevice(0x51, "Headphones");
    audio.removeDevice(0x50);
    while (startsIn(audio) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sayToStderr("scenario: rebuild stuck in its start\n");
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static corvela::SimulatedAudioSystem audio;  // outlives a thread left running
  audio.requireRunLoopDetached(true);  // a read before it fails
  audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
  const corvela::testing::CaptureScenario scenario = corvela::testing::captureScenario(argv[1]);
  audio.setStartBlocksUntilAudio(scenario.startBlocks);
  audio.delayCall(corvela::SimulatedCall::createAggregateDevice,
                  std::chrono::milliseconds(scenario.createMilliseconds));
  if (scenario.planarTap) {
    corvela::AudioStreamBasicDescription planar{};
    planar.mSampleRate = 48000.0;
    planar.mFormatID = corvela::kAudioFormatLinearPCM;
    planar.mFormatFlags = corvela::kAudioFormatFlagIsFloat | corvela::kAudioFormatFlagIsPacked |
                          corvela::kAudioFormatFlagIsNonInterleaved;
    planar.mBytesPerPacket = planar.mBytesPerFrame = 4;
    planar.mFramesPerPacket = 1;
    planar.mChannelsPerFrame = 2;
    planar.mBitsPerChannel = 32;
    audio.setTapFormat(planar);
  }
  audio.queueBlocks(scenario.blocks);
  if (scenario.stuckRebuild) stickTheRebuild(audio);
  std::vector<std::string> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  const int status = corvela::runTool(args, audio, corvela::machineClock());
  if (scenario.createMilliseconds != 0) {
    sayToStderr("scenario: aggregate devices left=" +
                std::to_string(audio.liveAggregateDeviceCount()) + "\n");
  }
  return status;
}
