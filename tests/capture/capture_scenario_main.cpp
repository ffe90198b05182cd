// Runs the tool's entry function on a simulated audio system.
//   capture_scenario <scenario> [tool arguments...]
// The scenario (see capture_scenarios.h) chooses the blocks the device
// delivers once capture starts; the tool sees its own path and the arguments.
#include <string>
#include <vector>

#include "app/entry.h"
#include "audio/simulated/simulated_audio.h"
#include "capture_scenarios.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  corvela::SimulatedAudioSystem audio;
  audio.requireRunLoopDetached(true);  // a read before it fails
  audio.setDefaultOutputDevice(0x50, "BuiltInSpeakerDevice");
  const corvela::testing::CaptureScenario scenario = corvela::testing::captureScenario(argv[1]);
  audio.setStartBlocksUntilAudio(scenario.startBlocks);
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
  std::vector<std::string> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  return corvela::runTool(args, audio, corvela::machineClock());
}
