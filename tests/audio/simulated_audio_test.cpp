// The simulated audio system answers as the interface's contract says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/simulated/simulated_audio.h"

namespace corvela {
namespace {

// Models a process list that shrinks between the size query and the read. A caller has to trust
// the size returned by the read, since the buffer's tail holds no object ids.
TEST(SimulatedAudio, ProcessListShortfallLeavesTailUnfilled) {
  SimulatedAudioSystem audio;
  audio.setProcesses({{10, 100, "us.zoom.xos", 1, 1}, {11, 101, std::nullopt, 0, 0}});
  audio.setProcessListShortfall(1);
  const auto address = propAddr(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  ASSERT_EQ(audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr,
                                                 &size), 0);
  // Two processes plus the shortfall of one make three ids of 4 bytes each.
  EXPECT_EQ(size, 12u);
  // Filled with zeros so that the slot the read leaves alone can be recognised afterwards.
  std::vector<AudioObjectID> ids(size / 4, 0);
  ASSERT_EQ(audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr,
                                             &size, ids.data()), 0);
  // The size goes in as the buffer's capacity and comes back as the bytes written, here two ids.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ids, (std::vector<AudioObjectID>{10, 11, 0}));
}

// Callers may preset a variable and rely on it after a failed read. The test also separates a
// process without a bundle id, which answers success with a null string, from an unknown object,
// which answers an error.
TEST(SimulatedAudio, FailedReadLeavesPresetAndStringsAreOwned) {
  SimulatedAudioSystem audio;
  audio.setProcesses({{10, 100, "us.zoom.xos", 1, 1}, {11, 101, std::nullopt, 0, 0}});
  // The failure is bound to one object and one property, so the bundle id of the same object can
  // still be read below.
  audio.failRead(10, kAudioProcessPropertyPID, kAudioHardwareBadObjectError);
  const auto pidAddress = propAddr(kAudioProcessPropertyPID);
  std::int32_t pid = 0;
  std::uint32_t size = sizeof pid;
  EXPECT_EQ(audio.AudioObjectGetPropertyData(10, &pidAddress, 0, nullptr, &size, &pid),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(pid, 0);

  const auto bundleAddress = propAddr(kAudioProcessPropertyBundleID);
  ScopedAudioString bundle;
  // Set again before each read, because the call uses it for input and output and may have changed
  // it.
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

// Atomic, so the count holds if the procedure runs on another thread than the test. It is global
// because the procedure is registered with a null client pointer and has no other way to reach a
// counter.
std::atomic<std::size_t> deliveredBytes{0};

// Adds up the bytes of each buffer in the call, so the total does not depend on how the data is
// split into blocks.
OSStatus countingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                      const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
  for (std::uint32_t i = 0; i < input->mNumberBuffers; ++i) {
    deliveredBytes += input->mBuffers[i].mDataByteSize;
  }
  return 0;
}

// Walks through the full life of a capture: tap, aggregate device, IO procedure, start, and then
// the teardown in reverse order. The device refers to the tap by its uuid, so the tap has to exist
// first.
TEST(SimulatedAudio, DeliversQueuedBlocksBetweenStartAndStop) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(50, "speakers");
  TapDescription tap = stereoGlobalTapButExcludeProcesses({});
  tap.uuid = "TAP";
  AudioObjectID tapID = 0;
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(tap, &tapID), 0);
  AggregateDeviceDescription bad;
  // No tap has this uuid, so creation must fail. The failed attempt is still logged, which is why
  // the expected call log names the aggregate creation twice.
  bad.taps = {{"OTHER", true}};
  AudioObjectID deviceID = 0;
  EXPECT_NE(audio.AudioHardwareCreateAggregateDevice(bad, &deviceID), 0);
  AggregateDeviceDescription good;
  good.taps = {{"TAP", true}};
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(good, &deviceID), 0);
  AudioDeviceIOProcID procID = nullptr;
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(deviceID, countingProc, nullptr, &procID), 0);
  deliveredBytes = 0;
  // Blocks of 3 bytes and 1 byte, queued before the start, make the 4 bytes expected below.
  audio.queueBlocks({{SimulatedBuffer::of({1, 2, 3})}, {SimulatedBuffer::of({4})}});
  ASSERT_EQ(audio.AudioDeviceStart(deviceID, procID), 0);
  // Without this wait the count could be compared before the blocks have arrived.
  audio.waitUntilDelivered();
  EXPECT_EQ(deliveredBytes, 4u);
  audio.AudioDeviceStop(deviceID, procID);
  audio.AudioDeviceDestroyIOProcID(deviceID, procID);
  audio.AudioHardwareDestroyAggregateDevice(deviceID);
  audio.AudioHardwareDestroyProcessTap(tapID);
  // The teardown calls' statuses are not compared; these counts show that the tap and the device
  // are gone.
  EXPECT_EQ(audio.liveTapCount(), 0u);
  EXPECT_EQ(audio.liveAggregateDeviceCount(), 0u);
  EXPECT_EQ(audio.callLog(),
            (std::vector<std::string>{
                "AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice",
                "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID",
                "AudioDeviceStart", "AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}));
}

// The status given to failCall comes back unchanged, and the output id keeps its preset 0, so a
// caller cannot mistake it for a created tap.
TEST(SimulatedAudio, ChosenCallFailureAnswersItsStatus) {
  SimulatedAudioSystem audio;
  audio.failCall(SimulatedCall::createProcessTap, -50);
  AudioObjectID tapID = 0;
  EXPECT_EQ(audio.AudioHardwareCreateProcessTap(stereoGlobalTapButExcludeProcesses({}), &tapID),
            -50);
  EXPECT_EQ(tapID, 0u);
}

// What the IO procedure saw of one call: the input time stamp, if any.
struct SeenTimes {
  // One entry for each call in order of arrival, with nullopt where the call had no valid sample
  // time.
  std::vector<std::optional<double>> sampleTimes;
  // Static, because the audio interface takes a plain function pointer; the object to fill arrives
  // through the client pointer and has to outlive the running device.
  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                       const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                       void* clientData) {
    auto* seen = static_cast<SeenTimes*>(clientData);
    // The pointer is tested before its flags are read, and the sample time counts only when its
    // flag is set.
    if (inputTime != nullptr && (inputTime->mFlags & kAudioTimeStampSampleTimeValid) != 0) {
      seen->sampleTimes.push_back(inputTime->mSampleTime);
    } else {
      seen->sampleTimes.push_back(std::nullopt);
    }
    return 0;
  }
};

TEST(SimulatedAudio, TimedBlocksCarryTheirSampleTimeAndOthersNone) {
  SimulatedAudioSystem audio;
  AudioObjectID device = 0;
  AudioDeviceIOProcID proc = nullptr;
  SeenTimes seen;
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice({}, &device), 0);
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(device, &SeenTimes::proc, &seen, &proc), 0);
  audio.queueTimedBlock({SimulatedBuffer::of({1, 2, 3, 4})}, 512);
  audio.queueBlocks({{SimulatedBuffer::of({1, 2, 3, 4})}});
  audio.queueTimedBlock({SimulatedBuffer::of({1, 2, 3, 4})}, 4096);  // a jump
  ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
  audio.waitUntilDelivered();
  // The vector has no lock, so the device is stopped before its contents are compared.
  audio.AudioDeviceStop(device, proc);
  EXPECT_EQ(seen.sampleTimes,
            (std::vector<std::optional<double>>{512.0, std::nullopt, 4096.0}));
}

TEST(SimulatedAudio, MainSubDeviceOfAnAggregateCanBeSet) {
  SimulatedAudioSystem audio;
  AudioObjectID device = 0;
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice({}, &device), 0);
  ScopedAudioString uid;
  *uid.out() = AudioStringCreate("headphones");
  // The setter wants the address of a variable holding the string reference and the size of that
  // reference, not of the text.
  AudioStringRef value = *uid.out();
  const auto mainAddress = propAddr(kAudioAggregateDevicePropertyMainSubDevice);
  const auto uidAddress = propAddr(kAudioDevicePropertyDeviceUID);
  EXPECT_EQ(audio.AudioObjectSetPropertyData(device, &mainAddress, 0, nullptr, sizeof value, &value),
            0);
  EXPECT_EQ(audio.mainSubDeviceChanges(), (std::vector<std::string>{"headphones"}));
  // Three different mistakes get three different errors: a size that does not fit a string
  // reference, a property that cannot be set, and an object that does not exist.
  EXPECT_EQ(audio.AudioObjectSetPropertyData(device, &mainAddress, 0, nullptr, 4, &value),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(audio.AudioObjectSetPropertyData(device, &uidAddress, 0, nullptr, sizeof value, &value),
            kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(audio.AudioObjectSetPropertyData(device + 1, &mainAddress, 0, nullptr, sizeof value,
                                             &value),
            kAudioHardwareBadObjectError);
  audio.failCall(SimulatedCall::setPropertyData, kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(audio.AudioObjectSetPropertyData(device, &mainAddress, 0, nullptr, sizeof value, &value),
            kAudioHardwareUnsupportedOperationError);
  // Still one entry: none of the four refused calls was recorded as a change.
  EXPECT_EQ(audio.mainSubDeviceChanges().size(), 1u);
}

// A transition of the default output, by the host clock: first no default
// output, then the new device as default but not alive, then alive. And a
// device's transport type, answered only where one was set.
TEST(SimulatedAudio, AnOutputTransitionAndTransportTypesAnswerByTheHostClock) {
  constexpr std::uint64_t kSecond = 1000000000;
  SimulatedAudioSystem audio;
  // The clock is set before the transition begins because the delays count from that moment. The
  // second delay follows the first, so the new device becomes default at 10 + 1 = 11 s and alive
  // at 11 + 2 = 13 s.
  audio.setHostTime(10 * kSecond);
  audio.setDefaultOutputDevice(0x50, "speakers");
  // The type is stored under the device's UID, before any object with that UID exists, and is read
  // below through object 0x51.
  audio.setDeviceTransportType("airpods", kAudioDeviceTransportTypeBluetooth);
  audio.beginOutputTransition(0x51, "airpods", 1.0, 2.0);
  // Turns a failed read into nullopt. The preset of all one bits would expose a read that reports
  // success without writing a value.
  const auto read = [&](AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto address = propAddr(selector);
    std::uint32_t value = 0xFFFFFFFF;
    std::uint32_t size = sizeof value;
    const OSStatus status = audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    return status == 0 ? std::optional<std::uint32_t>(value) : std::nullopt;
  };
  // One row before the switch of the default, two between the switch and the device coming alive,
  // and one after. At 10.5 the new device already answers 0 for alive instead of an error.
  const struct {
    double at;
    std::uint32_t defaultOutput;
    std::uint32_t alive;
  } rows[] = {{10.5, 0, 0}, {11.5, 0x51, 0}, {12.9, 0x51, 0}, {13.1, 0x51, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    audio.setHostTime(std::uint64_t(row.at * kSecond));
    EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
              row.defaultOutput);
    EXPECT_EQ(read(0x51, kAudioDevicePropertyDeviceIsAlive), row.alive);
  }
  EXPECT_EQ(read(0x50, kAudioDevicePropertyDeviceIsAlive), 1u);  // the old one lives on
  EXPECT_EQ(read(0x51, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeBluetooth);
  EXPECT_EQ(read(0x50, kAudioDevicePropertyTransportType), std::nullopt);
}

}  // namespace
}  // namespace corvela
