// The simulated audio system answers as the interface's contract says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "audio/simulated/simulated_audio.h"

namespace corvela {
namespace {

TEST(SimulatedAudio, ProcessListShortfallLeavesTailUnfilled) {
  SimulatedAudioSystem audio;
  audio.setProcesses({{10, 100, "us.zoom.xos", 1, 1}, {11, 101, std::nullopt, 0, 0}});
  audio.setProcessListShortfall(1);
  const auto address = propAddr(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  ASSERT_EQ(audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr,
                                                 &size), 0);
  EXPECT_EQ(size, 12u);
  std::vector<AudioObjectID> ids(size / 4, 0);
  ASSERT_EQ(audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr,
                                             &size, ids.data()), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ids, (std::vector<AudioObjectID>{10, 11, 0}));
}

TEST(SimulatedAudio, FailedReadLeavesPresetAndStringsAreOwned) {
  SimulatedAudioSystem audio;
  audio.setProcesses({{10, 100, "us.zoom.xos", 1, 1}, {11, 101, std::nullopt, 0, 0}});
  audio.failRead(10, kAudioProcessPropertyPID, kAudioHardwareBadObjectError);
  const auto pidAddress = propAddr(kAudioProcessPropertyPID);
  std::int32_t pid = 0;
  std::uint32_t size = sizeof pid;
  EXPECT_EQ(audio.AudioObjectGetPropertyData(10, &pidAddress, 0, nullptr, &size, &pid),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(pid, 0);

  const auto bundleAddress = propAddr(kAudioProcessPropertyBundleID);
  ScopedAudioString bundle;
  size = sizeof(AudioStringRef);
  EXPECT_EQ(audio.AudioObjectGetPropertyData(10, &bundleAddress, 0, nullptr, &size, bundle.out()),
            0);
  EXPECT_EQ(bundle.text(), "us.zoom.xos");
  ScopedAudioString none;
  size = sizeof(AudioStringRef);
  EXPECT_EQ(audio.AudioObjectGetPropertyData(11, &bundleAddress, 0, nullptr, &size, none.out()),
            0);
  EXPECT_TRUE(none.isNull());
  size = sizeof(AudioStringRef);
  EXPECT_EQ(audio.AudioObjectGetPropertyData(99, &bundleAddress, 0, nullptr, &size, none.out()),
            kAudioHardwareBadObjectError);
}

std::atomic<std::size_t> deliveredBytes{0};

OSStatus countingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                      const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
  for (std::uint32_t i = 0; i < input->mNumberBuffers; ++i) {
    deliveredBytes += input->mBuffers[i].mDataByteSize;
  }
  return 0;
}

TEST(SimulatedAudio, DeliversQueuedBlocksBetweenStartAndStop) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(50, "speakers");
  TapDescription tap = stereoGlobalTapButExcludeProcesses({});
  tap.uuid = "TAP";
  AudioObjectID tapID = 0;
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(tap, &tapID), 0);
  AggregateDeviceDescription bad;
  bad.taps = {{"OTHER", true}};
  AudioObjectID deviceID = 0;
  EXPECT_NE(audio.AudioHardwareCreateAggregateDevice(bad, &deviceID), 0);
  AggregateDeviceDescription good;
  good.taps = {{"TAP", true}};
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(good, &deviceID), 0);
  AudioDeviceIOProcID procID = nullptr;
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(deviceID, countingProc, nullptr, &procID), 0);
  deliveredBytes = 0;
  audio.queueBlocks({{SimulatedBuffer::of({1, 2, 3})}, {SimulatedBuffer::of({4})}});
  ASSERT_EQ(audio.AudioDeviceStart(deviceID, procID), 0);
  audio.waitUntilDelivered();
  EXPECT_EQ(deliveredBytes, 4u);
  audio.AudioDeviceStop(deviceID, procID);
  audio.AudioDeviceDestroyIOProcID(deviceID, procID);
  audio.AudioHardwareDestroyAggregateDevice(deviceID);
  audio.AudioHardwareDestroyProcessTap(tapID);
  EXPECT_EQ(audio.liveTapCount(), 0u);
  EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  EXPECT_EQ(audio.callLog(),
            (std::vector<std::string>{
                "AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice",
                "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID",
                "AudioDeviceStart", "AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}));
}

TEST(SimulatedAudio, ChosenCallFailureAnswersItsStatus) {
  SimulatedAudioSystem audio;
  audio.failCall(SimulatedCall::createProcessTap, -50);
  AudioObjectID tapID = 0;
  EXPECT_EQ(audio.AudioHardwareCreateProcessTap(stereoGlobalTapButExcludeProcesses({}), &tapID),
            -50);
  EXPECT_EQ(tapID, 0u);
}

}  // namespace
}  // namespace corvela
