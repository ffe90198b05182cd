// The simulated system's input devices: their answers, the delivery of
// their blocks beside an aggregate device's, removal and return.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/simulated/simulated_audio.h"

namespace corvela {
namespace {

// Drives a simulated audio system through its property, IO procedure and device calls, and checks
// what its input devices answer and deliver. Property reads go through one helper that turns each
// answer into text, so a single table of strings covers numbers, names, formats and failures. The
// delivery tests register a procedure with a recording object as its client data, queue blocks,
// wait for delivery, then compare what was recorded. Procedures run on threads other than the
// test's, so recorded state sits behind a mutex or an atomic. Recorders are declared before the
// system, which makes them the last to be destroyed.
constexpr AudioObjectID kMic = 0x60;
constexpr AudioObjectID kHeadsetMic = 0x61;
// The expected strings show these ids in decimal: 0x60 is 96, 0x61 is 97 and 0x50 is 80.
constexpr AudioObjectID kSpeakers = 0x50;

SimulatedAudioSystem::InputDevice builtInMic() {
  // The final 0 leaves the transport type unset, so reading that property answers "who?" rather
  // than a value.
  return {kMic, "mic-uid", "Built-in Microphone", 48000.0, 1, 0};
}

SimulatedAudioSystem::InputDevice headsetMic() {
  // With two channels, four queued samples make two frames; the tests' sample times advance by
  // frames.
  return {kHeadsetMic, "headset-uid", "Headset", 24000.0, 2, kAudioDeviceTransportTypeBluetooth};
}

// What a read answers, as text: the status's four characters when it
// fails, else the value. The size query must agree with the read.
std::string answer(SimulatedAudioSystem& audio, AudioObjectID object,
                   AudioObjectPropertySelector selector,
                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const AudioObjectPropertyAddress address = propAddr(selector, scope);
  std::uint32_t size = 0;
  const OSStatus sizeStatus =
      audio.AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  // At least 64 zeroed bytes, so the read always has a real buffer, even when the size query fails
  // or answers 0. The spare room also lets a read write more than the size query promised, which
  // the comparison of written and size then reports.
  std::vector<unsigned char> bytes(std::max<std::uint32_t>(size, 64), 0);
  std::uint32_t written = std::uint32_t(bytes.size());
  const OSStatus status =
      audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &written, bytes.data());
  // Checked before the failure itself is reported, so a failure that only one of the two calls
  // gives comes out as a mismatch. A test that injects a failure must therefore inject the same
  // one into both calls.
  if (status != sizeStatus) return "size query answered " + fourCharText(std::uint32_t(sizeStatus));
  if (status != 0) return fourCharText(std::uint32_t(status));
  if (written != size) {
    return "size " + std::to_string(size) + " but wrote " + std::to_string(written);
  }
  switch (selector) {
    case kAudioDevicePropertyDeviceUID:
    case kAudioObjectPropertyName: {
      AudioStringRef text = nullptr;
      std::memcpy(&text, bytes.data(), sizeof text);
      // The characters are copied into a std::string before the release below, because the
      // reference may be the last one keeping them alive.
      const std::string result = text != nullptr ? text->utf8 : "(null)";
      AudioStringRelease(text);
      return result;
    }
    case kAudioDevicePropertyNominalSampleRate: {
      double rate = 0;
      std::memcpy(&rate, bytes.data(), sizeof rate);
      // The fraction is cut off, so 24000.0 becomes "24000".
      return std::to_string(int(rate));
    }
    case kAudioDevicePropertyTransportType: {
      std::uint32_t transport = 0;
      std::memcpy(&transport, bytes.data(), sizeof transport);
      return fourCharText(transport);
    }
    case kAudioDevicePropertyStreamConfiguration: {
      // AudioBufferList is a variable-length structure: its array is declared with one element and
      // further buffers follow in the same bytes. It is therefore read in place, not copied out as
      // a fixed-size value.
      const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
      std::string result = std::to_string(list->mNumberBuffers) + " buffer(s):";
      for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) {
        result += " " + std::to_string(list->mBuffers[i].mNumberChannels);
      }
      return result;
    }
    default: {  // 4-byte numbers and id lists
      std::string result;
      // Expects a whole number of 4-byte values. Eight bytes holding 97 and 96 give "97,96"; no
      // bytes at all give "(empty)", which keeps an empty list apart from a failed read.
      for (std::uint32_t at = 0; at < written; at += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        result += (result.empty() ? "" : ",") + std::to_string(value);
      }
      return result.empty() ? "(empty)" : result;
    }
  }
}

TEST(SimulatedInputs, DevicesDefaultInputAndProcessInputsAnswerAsTheContractSays) {
  SimulatedAudioSystem audio;
  // The first field is the object id under which the rows below read each process.
  audio.setProcesses({{10, 100, "us.zoom.xos", 1, 1}, {11, 101, "com.other", 1, 0}});
  audio.setDefaultOutputDevice(kSpeakers, "speakers");
  audio.addInputDevice(builtInMic());
  audio.addInputDevice(headsetMic());
  audio.setDefaultInputDevice(kHeadsetMic);
  // The order given here is the order expected back: headset first, so "97,96" and not sorted by
  // id.
  audio.setProcessInputDevices(10, {kHeadsetMic, kMic});
  audio.setProcessOutputDevices(10, {kSpeakers});
  // Setting an empty list differs from setting none: process 11 answers "(empty)" for its inputs,
  // but "who?" for its outputs, which are never set.
  audio.setProcessInputDevices(11, {});
  // Injected for the read and the size query alike, since answer() reports a mismatch when their
  // statuses differ. The row for this property then expects "what".
  audio.failRead(kMic, kAudioDevicePropertyNominalSampleRate, kAudioHardwareUnspecifiedError);
  audio.failSizeQuery(kMic, kAudioDevicePropertyNominalSampleRate, kAudioHardwareUnspecifiedError);

  constexpr auto kInput = kAudioObjectPropertyScopeInput;
  constexpr auto kOutput = kAudioObjectPropertyScopeOutput;
  constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
  const struct {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    const char* expected;
  } rows[] = {
      {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kGlobal, "97"},
      {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kGlobal, "80"},
      {kHeadsetMic, kAudioDevicePropertyDeviceUID, kGlobal, "headset-uid"},
      {kHeadsetMic, kAudioObjectPropertyName, kGlobal, "Headset"},
      {kHeadsetMic, kAudioDevicePropertyTransportType, kGlobal, "blue"},
      {kHeadsetMic, kAudioDevicePropertyDeviceIsAlive, kGlobal, "1"},
      {kHeadsetMic, kAudioDevicePropertyNominalSampleRate, kGlobal, "24000"},
      {kHeadsetMic, kAudioDevicePropertyStreamConfiguration, kInput, "1 buffer(s): 2"},
      {kHeadsetMic, kAudioDevicePropertyStreamConfiguration, kOutput, "who?"},
      {kHeadsetMic, kAudioDevicePropertyBufferFrameSize, kGlobal, "who?"},
      {kMic, kAudioDevicePropertyTransportType, kGlobal, "who?"},  // none set
      {kMic, kAudioDevicePropertyStreamConfiguration, kInput, "1 buffer(s): 1"},
      {kMic, kAudioDevicePropertyNominalSampleRate, kGlobal, "what"},  // injected
      {10, kAudioProcessPropertyDevices, kInput, "97,96"},
      {10, kAudioProcessPropertyDevices, kOutput, "80"},
      {11, kAudioProcessPropertyDevices, kInput, "(empty)"},
      {11, kAudioProcessPropertyDevices, kOutput, "who?"},  // unset
      {10, kAudioProcessPropertyIsRunningInput, kGlobal, "1"},
  };
  for (const auto& row : rows) {
    // Names the selector and object in a failure message, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(fourCharText(row.selector) + " on " + std::to_string(row.object));
    EXPECT_EQ(answer(audio, row.object, row.selector, row.scope), row.expected);
  }

  // Away, the device answers nothing and is no default input; back, it is both again.
  const auto defaultInput = [&] {
    return answer(audio, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  };
  // The choice of default survives the absence: the answer goes from 97 to 0 and back to 97
  // without a second setDefaultInputDevice.
  audio.removeInputDevice(kHeadsetMic);
  EXPECT_EQ(defaultInput(), "0");
  EXPECT_EQ(answer(audio, kHeadsetMic, kAudioDevicePropertyDeviceIsAlive), "!obj");
  EXPECT_EQ(answer(audio, kHeadsetMic, kAudioDevicePropertyDeviceUID), "!obj");
  EXPECT_EQ(answer(audio, kMic, kAudioDevicePropertyDeviceUID), "mic-uid");
  audio.addInputDevice(headsetMic());
  EXPECT_EQ(defaultInput(), "97");
  EXPECT_EQ(answer(audio, kHeadsetMic, kAudioDevicePropertyDeviceIsAlive), "1");
  // The unknown object clears the choice, so the default reads 0 although both microphones are
  // present.
  audio.setDefaultInputDevice(kAudioObjectUnknown);
  EXPECT_EQ(defaultInput(), "0");
}

// What an input IO procedure saw: per call, its times, its buffer and its thread.
struct SeenInput {
  struct Call {
    // Starts at -1 so that a call without an input time cannot pass for one at sample time 0,
    // which some tests use.
    double sampleTime = -1;
    std::uint64_t hostTime = 0;
    std::uint32_t flags = 0;
    std::uint32_t buffers = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;
    std::thread::id thread;
  };
  // Guards calls, which the delivering thread appends to while the test thread may be reading.
  std::mutex mutex;
  std::vector<Call> calls;

  // Static, so that it fits the plain function pointer the system takes; the recorder arrives as
  // clientData. The samples are copied because the buffers belong to the caller and are good only
  // during the call.
  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                       void* clientData) {
    auto* seen = static_cast<SeenInput*>(clientData);
    Call call;
    if (inputTime != nullptr) {
      call.sampleTime = inputTime->mSampleTime;
      call.hostTime = inputTime->mHostTime;
      call.flags = inputTime->mFlags;
    }
    call.buffers = input->mNumberBuffers;
    if (input->mNumberBuffers > 0) {
      call.channels = input->mBuffers[0].mNumberChannels;
      const auto* data = static_cast<const float*>(input->mBuffers[0].mData);
      // The size is in bytes and covers all channels: 16 bytes become 4 floats, still interleaved.
      // Only the first buffer's samples are kept; the buffers field tells whether there were more.
      call.samples.assign(data, data + input->mBuffers[0].mDataByteSize / sizeof(float));
    }
    call.thread = std::this_thread::get_id();
    // Locked only once the record is complete, so a reader never sees a half-filled call and the
    // lock is held just for the append.
    std::lock_guard lock(seen->mutex);
    seen->calls.push_back(std::move(call));
    return 0;
  }
  // Returns a copy made under the lock. The caller must not already hold mutex, which is not
  // recursive.
  std::vector<double> sampleTimes() {
    std::lock_guard lock(mutex);
    std::vector<double> times;
    for (const Call& call : calls) times.push_back(call.sampleTime);
    return times;
  }
};

// Written on the aggregate's delivering thread and read by the test, hence atomic. Until the first
// call it holds the id of no thread, so a comparison means something only after an aggregate block
// was delivered.
std::atomic<std::thread::id> aggregateThread;

OSStatus aggregateProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
  aggregateThread = std::this_thread::get_id();
  return 0;
}

std::size_t count(const std::vector<std::string>& log, const char* name) {
  // Compares whole entries, so counting "AudioDeviceStart" leaves out "AudioDeviceStart(input)".
  return std::size_t(std::count(log.begin(), log.end(), name));
}

TEST(SimulatedInputs, InputBlocksReachTheirOwnProcedureWhileTheAggregateRuns) {
  SeenInput seen;  // outlives the system that calls it
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(kSpeakers, "speakers");
  audio.addInputDevice(headsetMic());
  AudioObjectID aggregate = 0;
  AudioDeviceIOProcID aggregateID = nullptr;
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice({}, &aggregate), 0);
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(aggregate, aggregateProc, nullptr, &aggregateID), 0);
  AudioDeviceIOProcID inputID = nullptr;
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(kHeadsetMic, &SeenInput::proc, &seen, &inputID), 0);

  // A failure of the microphone's start leaves the aggregate's alone.
  audio.failCall(SimulatedCall::inputDeviceStart, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(audio.AudioDeviceStart(kHeadsetMic, inputID), kAudioHardwareUnspecifiedError);
  ASSERT_EQ(audio.AudioDeviceStart(aggregate, aggregateID), 0);
  // Status 0 lifts the injected failure, so the next start of the microphone can succeed.
  audio.failCall(SimulatedCall::inputDeviceStart, 0);
  // Queued before the device starts, so it has to wait and then arrive first. Its four samples are
  // two stereo frames, which is why the next block begins at sample 1002.
  audio.queueInputBlock(kHeadsetMic, {0.1f, 0.2f, 0.3f, 0.4f}, 1000, 5'000'000'000);
  ASSERT_EQ(audio.AudioDeviceStart(kHeadsetMic, inputID), 0);
  EXPECT_TRUE(audio.isInputRunning(kHeadsetMic));
  audio.queueBlocks({{SimulatedBuffer::ofFloats({0.5f, 0.5f})}});
  audio.queueInputBlock(kHeadsetMic, {0.5f, 0.6f}, 1002, 5'000'041'667);
  ASSERT_TRUE(audio.waitUntilInputDelivered(kHeadsetMic));
  // A separate wait, because the aggregate's blocks are delivered independently of the input's.
  // Without it, aggregateThread might not be set when it is compared below.
  audio.waitUntilDelivered();

  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.calls.size(), 2u);
    const SeenInput::Call& first = seen.calls[0];
    EXPECT_EQ(first.sampleTime, 1000.0);
    EXPECT_EQ(first.hostTime, 5'000'000'000u);
    EXPECT_EQ(first.flags, kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid);
    EXPECT_EQ(first.buffers, 1u);
    EXPECT_EQ(first.channels, 2u);
    EXPECT_EQ(first.samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(seen.calls[1].sampleTime, 1002.0);
    EXPECT_EQ(seen.calls[1].hostTime, 5'000'041'667u);
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_NE(first.thread, aggregateThread.load());
  }
  // Only the aggregate's block counts here; the two input blocks have their own counter.
  EXPECT_EQ(audio.deliveredBlockCount(), 1u);

  // Stopped, the input device's procedure gets nothing more; the aggregate's runs on.
  ASSERT_EQ(audio.AudioDeviceStop(kHeadsetMic, inputID), 0);
  EXPECT_FALSE(audio.isInputRunning(kHeadsetMic));
  EXPECT_TRUE(audio.isRunning());
  audio.queueInputBlock(kHeadsetMic, {0.7f, 0.8f}, 1003, 5'000'062'500);
  audio.queueBlocks({{SimulatedBuffer::ofFloats({0.5f, 0.5f})}});
  // Waits on the aggregate because the stopped input has no delivery to wait for. The input count
  // must still be 2 afterwards.
  audio.waitUntilDelivered();
  EXPECT_EQ(audio.deliveredInputBlockCount(kHeadsetMic), 2u);
  ASSERT_EQ(audio.AudioDeviceDestroyIOProcID(kHeadsetMic, inputID), 0);
  audio.AudioDeviceStop(aggregate, aggregateID);
  audio.AudioDeviceDestroyIOProcID(aggregate, aggregateID);
  EXPECT_EQ(audio.liveIOProcCount(), 0u);

  const std::vector<std::string> log = audio.callLog();
  EXPECT_EQ(count(log, "AudioDeviceStart"), 1u);
  // Two, because the start that was made to fail is logged as well as the one that succeeded.
  EXPECT_EQ(count(log, "AudioDeviceStart(input)"), 2u);
  EXPECT_EQ(count(log, "AudioDeviceStop(input)"), 1u);
  EXPECT_EQ(count(log, "AudioDeviceCreateIOProcID(input)"), 1u);
  EXPECT_EQ(count(log, "AudioDeviceDestroyIOProcID(input)"), 1u);
}

// Two procedures on one device, the second held inside its call:
// AudioDeviceStop of it from another thread returns only once the call
// returned, while the first goes on.
TEST(SimulatedInputs, StopReturnsOnlyOnceTheInputProcedureReturned) {
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Atomic because the stopping thread reads it without taking the mutex.
    std::atomic<int> returned{0};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* clientData) {
      auto* held = static_cast<Held*>(clientData);
      std::unique_lock lock(held->mutex);
      held->entered = true;
      held->changed.notify_all();
      // Waiting gives up the mutex, which lets the test see entered and later set released. Since
      // released stays true, a later call would pass straight through.
      held->changed.wait(lock, [&] { return held->released; });
      ++held->returned;
      return 0;
    }
  } held;
  SeenInput seen;
  SimulatedAudioSystem audio;
  audio.addInputDevice(builtInMic());
  AudioDeviceIOProcID seenID = nullptr;
  AudioDeviceIOProcID inputID = nullptr;
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(kMic, &SeenInput::proc, &seen, &seenID), 0);
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(kMic, &Held::proc, &held, &inputID), 0);
  ASSERT_EQ(audio.AudioDeviceStart(kMic, seenID), 0);
  ASSERT_EQ(audio.AudioDeviceStart(kMic, inputID), 0);
  audio.queueInputBlock(kMic, {0.25f}, 0, 1);
  {
    // The stop must not begin until the procedure is inside its call; otherwise there would be
    // nothing for it to wait for and the test would prove nothing.
    std::unique_lock lock(held.mutex);
    held.changed.wait(lock, [&] { return held.entered; });
  }
  int returnedAtStop = -1;
  // Needs its own thread: the stop blocks until the procedure is released, and the release comes
  // from the test thread further down. Called there directly, it would never return.
  std::thread stopper([&] {
    audio.AudioDeviceStop(kMic, inputID);
    returnedAtStop = held.returned;
  });
  // Released once the stop is under way (it is logged first), so that a
  // stop that does not wait would return before the call.
  while (count(audio.callLog(), "AudioDeviceStop(input)") == 0) std::this_thread::yield();
  {
    std::lock_guard lock(held.mutex);
    held.released = true;
    held.changed.notify_all();
  }
  stopper.join();
  // A stop that returned while the procedure was still held would have read 0 here. The join makes
  // the plain int fit to read.
  EXPECT_EQ(returnedAtStop, 1);
  // Stopping one procedure leaves the device running for the other, which alone gets the next
  // block: seen records times 0 and 1, while held.returned stays at 1.
  EXPECT_TRUE(audio.isInputRunning(kMic));
  audio.queueInputBlock(kMic, {0.5f}, 1, 2);
  ASSERT_TRUE(audio.waitUntilInputDelivered(kMic));
  EXPECT_EQ(seen.sampleTimes(), (std::vector<double>{0, 1}));
  EXPECT_EQ(held.returned, 1);
  audio.AudioDeviceDestroyIOProcID(kMic, inputID);
  audio.AudioDeviceDestroyIOProcID(kMic, seenID);
}

TEST(SimulatedInputs, ARemovedInputStopsDeliveringAndComesBackOnAStart) {
  SeenInput seen;
  SimulatedAudioSystem audio;
  audio.addInputDevice(builtInMic());
  audio.setDefaultInputDevice(kMic);
  AudioDeviceIOProcID inputID = nullptr;
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(kMic, &SeenInput::proc, &seen, &inputID), 0);
  ASSERT_EQ(audio.AudioDeviceStart(kMic, inputID), 0);
  audio.queueInputBlock(kMic, {0.1f}, 0, 10);
  ASSERT_TRUE(audio.waitUntilInputDelivered(kMic));

  audio.removeInputDevice(kMic);
  EXPECT_FALSE(audio.isInputRunning(kMic));
  audio.queueInputBlock(kMic, {0.2f}, 1, 20);  // recorded by nothing
  // The procedure id was made before the removal, yet starting it reports a bad device for as long
  // as the device is away.
  EXPECT_EQ(audio.AudioDeviceStart(kMic, inputID), kAudioHardwareBadDeviceError);
  AudioDeviceIOProcID other = nullptr;
  EXPECT_EQ(audio.AudioDeviceCreateIOProcID(kMic, &SeenInput::proc, &seen, &other),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(audio.AudioDeviceStop(kMic, inputID), 0);  // teardown stays the same

  // Blocks waiting when the device goes are dropped with it.
  audio.addInputDevice(builtInMic());
  // The device is back but not started, so this block stays queued until the removal drops it. Had
  // it survived, the recorded times would be 0, 2, 0.
  audio.queueInputBlock(kMic, {0.25f}, 2, 25);
  audio.removeInputDevice(kMic);
  audio.addInputDevice(builtInMic());
  audio.queueInputBlock(kMic, {0.3f}, 0, 30);  // a new timeline
  // Adding the device again does not resume delivery. It takes a new start, for which the id from
  // before the removal still serves.
  EXPECT_FALSE(audio.isInputRunning(kMic));
  ASSERT_EQ(audio.AudioDeviceStart(kMic, inputID), 0);
  ASSERT_TRUE(audio.waitUntilInputDelivered(kMic));
  // The first 0 is the block from before the removal, the second the one after the return. Equal
  // times cannot tell them apart, so the samples of the last call are checked too.
  EXPECT_EQ(seen.sampleTimes(), (std::vector<double>{0, 0}));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.calls.back().samples, std::vector<float>{0.3f});
  }

  // A server restart ends the procedure; the device stays.
  audio.restartServer();
  EXPECT_FALSE(audio.isInputRunning(kMic));
  // A bad object rather than a bad device: the microphone is present, but the restart made this
  // procedure id invalid. A newly created one works without adding the device again.
  EXPECT_EQ(audio.AudioDeviceStart(kMic, inputID), kAudioHardwareBadObjectError);
  EXPECT_EQ(audio.AudioDeviceCreateIOProcID(kMic, &SeenInput::proc, &seen, &other), 0);
  EXPECT_EQ(audio.AudioDeviceStart(kMic, other), 0);
  EXPECT_EQ(audio.AudioDeviceStop(kMic, other), 0);
  EXPECT_EQ(audio.AudioDeviceDestroyIOProcID(kMic, other), 0);
}

}  // namespace
}  // namespace corvela
