// The simulated audio system (see simulated_audio.h). Wraps no platform
// interface; its one extra thread delivers queued blocks to the IO procedure.
#include "audio/simulated/simulated_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "audio/property_copy.h"
#include "audio/simulated/simulated_buffer_list.h"

namespace corvela {

// Stands in for the platform's audio objects in memory: property reads, tap and aggregate
// creation, and IO procedure starts and stops are answered from state that the setters fill in.
// Property reads are counted and then checked for injected failures, while the simulated calls
// pass through logCall, which records, delays and can fail them. Queued blocks travel through
// pendingBlocks_ to deliveryLoop, whose thread hands them to the started IO procedure. mutex_
// guards what that thread shares with callers, and changed_ announces changes to it. A tap must
// exist before an aggregate names it, and an IO procedure must be registered before it is started.
SimulatedBuffer SimulatedBuffer::of(std::vector<std::uint8_t> bytes, std::uint32_t channels) {
  SimulatedBuffer buffer;
  buffer.numberChannels = channels;
  buffer.dataByteSize = std::uint32_t(bytes.size());
  buffer.data = std::move(bytes);
  return buffer;
}

// Stores the samples in the machine's own float layout. Six samples with two channels become one
// buffer of 24 bytes, that is three interleaved frames.
SimulatedBuffer SimulatedBuffer::ofFloats(const std::vector<float>& samples,
                                          std::uint32_t channels) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  // An empty vector may return a null data pointer, which memcpy must not be given even for a
  // length of zero.
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return of(std::move(bytes), channels);
}

// The input variants carry the platform's call name with a suffix, so that the call log tells a
// microphone's calls from those of the aggregate.
const char* simulatedCallName(SimulatedCall call) {
  switch (call) {
    case SimulatedCall::createProcessTap: return "AudioHardwareCreateProcessTap";
    case SimulatedCall::destroyProcessTap: return "AudioHardwareDestroyProcessTap";
    case SimulatedCall::createAggregateDevice: return "AudioHardwareCreateAggregateDevice";
    case SimulatedCall::destroyAggregateDevice: return "AudioHardwareDestroyAggregateDevice";
    case SimulatedCall::createIOProcID: return "AudioDeviceCreateIOProcID";
    case SimulatedCall::destroyIOProcID: return "AudioDeviceDestroyIOProcID";
    case SimulatedCall::deviceStart: return "AudioDeviceStart";
    case SimulatedCall::deviceStop: return "AudioDeviceStop";
    case SimulatedCall::setPropertyData: return "AudioObjectSetPropertyData";
    case SimulatedCall::inputCreateIOProcID: return "AudioDeviceCreateIOProcID(input)";
    case SimulatedCall::inputDestroyIOProcID: return "AudioDeviceDestroyIOProcID(input)";
    case SimulatedCall::inputDeviceStart: return "AudioDeviceStart(input)";
    case SimulatedCall::inputDeviceStop: return "AudioDeviceStop(input)";
  }
  // Reached only by a value that has no case above. The switch has no default, so a compiler can
  // warn when a new enumerator is left without a name.
  return "?";
}

// Starts with interleaved stereo float at 48 kHz. The sizes follow from each other: two channels
// of 32 bits make 8 bytes per frame, and with one frame per packet also 8 bytes per packet.
SimulatedAudioSystem::SimulatedAudioSystem() {
  tapFormat_.mSampleRate = 48000.0;
  tapFormat_.mFormatID = kAudioFormatLinearPCM;
  tapFormat_.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  tapFormat_.mBytesPerPacket = 8;
  tapFormat_.mFramesPerPacket = 1;
  tapFormat_.mBytesPerFrame = 8;
  tapFormat_.mChannelsPerFrame = 2;
  tapFormat_.mBitsPerChannel = 32;
}

// The threads are stopped before anything is freed, because they work on this object's members.
// Dead registrations are kept allocated until here, so no new registration can receive the address
// of a dead one and be mistaken for it.
SimulatedAudioSystem::~SimulatedAudioSystem() {
  stopDelivery();
  stopInputThreads();
  for (Registration* registration : registrations_) delete registration;
  for (Registration* registration : deadRegistrations_) delete registration;
}

// Replaces the whole list. The index stores positions in processes_, so both have to change
// together, and a pointer that findProcess returned earlier must not be used after this.
void SimulatedAudioSystem::setProcesses(std::vector<SimulatedProcess> processes) {
  processes_ = std::move(processes);
  processIndex_.clear();
  processIndex_.reserve(processes_.size());
  for (std::size_t i = 0; i < processes_.size(); ++i) {
    processIndex_.emplace_back(processes_[i].objectID, i);
  }
  // Stable, so that of two entries with one id the earlier one answers.
  std::stable_sort(processIndex_.begin(), processIndex_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only the exact value 1 counts as running; another value is still reported as it stands by the
  // property read. The result is published under the lock, and waiters are woken to look at it
  // again.
  const bool running = std::any_of(processes_.begin(), processes_.end(),
                                   [](const SimulatedProcess& p) { return p.isRunningOutput == 1; });
  std::lock_guard lock(mutex_);
  outputRunning_ = running;
  changed_.notify_all();
}

void SimulatedAudioSystem::setStartBlocksUntilAudio(bool blocks) { startBlocks_ = blocks; }

void SimulatedAudioSystem::setTapFormat(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

bool SimulatedAudioSystem::isTap(AudioObjectID object) const {
  std::lock_guard lock(mutex_);
  return liveTaps_.count(object) != 0;
}

// The key holds object and selector but no scope, so the failure applies to the property in every
// scope. It lasts until it is overwritten or clearFailures runs; a status of 0 acts as no failure.
void SimulatedAudioSystem::failRead(AudioObjectID object, AudioObjectPropertySelector selector,
                                    OSStatus status) {
  std::lock_guard lock(mutex_);
  readFailures_[{object, selector}] = status;
}

// Kept apart from the read failures, so a size query can fail while the data read of the same
// property succeeds, or the other way round.
void SimulatedAudioSystem::failSizeQuery(AudioObjectID object,
                                         AudioObjectPropertySelector selector, OSStatus status) {
  std::lock_guard lock(mutex_);
  sizeFailures_[{object, selector}] = status;
}

// Makes the size query promise more ids than the read delivers, as when processes leave between
// the two calls. With three processes and a shortfall of 2, the size covers five ids and the read
// returns three.
void SimulatedAudioSystem::setProcessListShortfall(std::uint32_t ids) {
  std::lock_guard lock(mutex_);
  processListShortfall_ = ids;
}

// The failure applies to each later call of that kind, not just the next one, until a status of 0
// lifts it.
void SimulatedAudioSystem::failCall(SimulatedCall call, OSStatus status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    callFailures_.erase(call);
  } else {
    callFailures_[call] = status;
  }
}

// Lifts the injected failures and the list shortfall only; call delays, the call log and the read
// counts stay.
void SimulatedAudioSystem::clearFailures() {
  std::lock_guard lock(mutex_);
  readFailures_.clear();
  sizeFailures_.clear();
  callFailures_.clear();
  processListShortfall_ = 0;
}

std::vector<std::uint64_t> SimulatedAudioSystem::startHostTimes() const {
  std::lock_guard lock(mutex_);
  return startHostTimes_;
}

// Takes the lock itself, so the caller must not hold mutex_. The map comes by reference and is
// first looked into once the lock is held.
OSStatus SimulatedAudioSystem::injectedFailure(const FailureMap& failures, AudioObjectID object,
                                               AudioObjectPropertySelector selector) const {
  std::lock_guard lock(mutex_);
  auto failure = failures.find({object, selector});
  return failure == failures.end() ? kAudioHardwareNoError : failure->second;
}

// These blocks carry no times. The IO procedure gets a null time stamp for them, unless silence
// blocks are switched on, in which case deliveryLoop places them on the device's timeline.
void SimulatedAudioSystem::queueBlocks(std::vector<SimulatedBlock> blocks) {
  std::lock_guard lock(mutex_);
  for (SimulatedBlock& block : blocks) pendingBlocks_.push_back({std::move(block), std::nullopt, std::nullopt});
  changed_.notify_all();
}

// The block keeps the sample time given here even if it leaves a gap or steps back. Without a host
// time, deliveryLoop derives one from the start of the device.
void SimulatedAudioSystem::queueTimedBlock(SimulatedBlock block, double sampleTime,
                                           std::optional<std::uint64_t> hostTime) {
  std::lock_guard lock(mutex_);
  pendingBlocks_.push_back({std::move(block), sampleTime, hostTime});
  changed_.notify_all();
}

// An empty queue is not enough, since a block leaves it before the IO procedure is called;
// delivering_ covers that call. The wait also ends when nothing runs or the main sub-device has
// vanished, because the queue would then not drain. Called from the IO procedure, it would wait
// for its own caller to finish.
void SimulatedAudioSystem::waitUntilDelivered() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return (pendingBlocks_.empty() && !delivering_) || running_ == nullptr ||
           !mainDevicePresent(running_->deviceID);
  });
}

std::size_t SimulatedAudioSystem::deliveredBlockCount() const {
  std::lock_guard lock(mutex_);
  return deliveredBlocks_;
}

std::vector<std::string> SimulatedAudioSystem::callLog() const {
  std::lock_guard lock(mutex_);
  return callLog_;
}

bool SimulatedAudioSystem::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

// The call is logged before its outcome is known, so failed calls appear in the log too. The
// caller must not hold mutex_, which is taken twice here.
OSStatus SimulatedAudioSystem::logCall(SimulatedCall call) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    callLog_.emplace_back(simulatedCallName(call));
    if (const auto found = callDelays_.find(call); found != callDelays_.end()) delay = found->second;
  }
  // Sleeps without the lock, so other calls and the delivery thread go on meanwhile. The failure
  // is looked up afterwards, so one set or lifted during the delay already counts.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  auto failure = callFailures_.find(call);
  return failure == callFailures_.end() ? kAudioHardwareNoError : failure->second;
}

// Binary search in the sorted index. The pointer leads into processes_ and holds until
// setProcesses replaces the list. The unknown id finds nothing, even if an entry carries it.
const SimulatedProcess* SimulatedAudioSystem::findProcess(AudioObjectID object) const {
  if (object == kAudioObjectUnknown) return nullptr;
  const auto found =
      std::lower_bound(processIndex_.begin(), processIndex_.end(), object,
                       [](const auto& entry, AudioObjectID id) { return entry.first < id; });
  if (found == processIndex_.end() || found->first != object) return nullptr;
  return &processes_[found->second];
}

bool SimulatedAudioSystem::isDevice(AudioObjectID object) const {
  std::lock_guard lock(mutex_);
  return devices_.count(object) != 0 || liveAggregates_.count(object) != 0;
}

// Takes no lock, because AudioHardwareDestroyAggregateDevice calls it with mutex_ held and a
// std::mutex cannot be locked twice by one thread.
bool SimulatedAudioSystem::isDeadLocked(AudioObjectID object) const {
  return std::find(deadObjects_.begin(), deadObjects_.end(), object) != deadObjects_.end();
}

// A handle is the address of its registration. It is only compared here, never followed, so a
// handle from anywhere can be asked about.
bool SimulatedAudioSystem::isDeadRegistration(AudioDeviceIOProcID ioProcID) const {
  return std::any_of(deadRegistrations_.begin(), deadRegistrations_.end(), [&](Registration* dead) {
    return reinterpret_cast<AudioDeviceIOProcID>(dead) == ioProcID;
  });
}

// Expects mutex_ to be held, as the wait conditions and deliveryLoop do. An id that is no live
// aggregate counts as present.
bool SimulatedAudioSystem::mainDevicePresent(AudioObjectID aggregateID) const {
  // A destroyed aggregate whose procedure could not be stopped goes on.
  auto aggregate = liveAggregates_.find(aggregateID);
  if (aggregate == liveAggregates_.end()) return true;
  return removedUIDs_.count(aggregate->second.mainSubDevice) == 0;
}

// The tap's buffers as its format lays them out: one interleaved buffer, or
// one buffer per channel.
std::vector<std::uint32_t> SimulatedAudioSystem::tapBufferChannels() const {
  std::lock_guard lock(mutex_);
  // A format with zero channels is taken as having one, so there is at least one buffer. Stereo
  // gives {2} when interleaved and {1, 1} when not.
  const std::uint32_t channels = std::max<std::uint32_t>(tapFormat_.mChannelsPerFrame, 1);
  if ((tapFormat_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) {
    return std::vector<std::uint32_t>(channels, 1);
  }
  return {channels};
}

std::size_t SimulatedAudioSystem::readCount(AudioObjectPropertySelector selector) const {
  std::lock_guard lock(mutex_);
  const auto found = readCounts_.find(selector);
  return found == readCounts_.end() ? 0 : found->second;
}

// Size queries and data reads both come through here, so the usual pair counts as two, and a read
// that fails afterwards is counted as well. While a run loop is required and not yet detached, the
// read is refused after being counted.
OSStatus SimulatedAudioSystem::countRead(AudioObjectPropertySelector selector) {
  ++propertyReads_;
  {
    std::lock_guard lock(mutex_);
    ++readCounts_[selector];
  }
  return runLoopRequired_ && !runLoopDetached_ ? kAudioHardwareNotRunningError
                                               : kAudioHardwareNoError;
}

// The order decides which answer wins: bad arguments, the run loop's refusal, an injected failure,
// the input properties, and only then the kind of object. A size given here has to agree with what
// AudioObjectGetPropertyData copies for the same property.
OSStatus SimulatedAudioSystem::AudioObjectGetPropertyDataSize(
    AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t,
    const void*, std::uint32_t* outDataSize) {
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  if (OSStatus status = countRead(address->mSelector)) return status;
  if (OSStatus status = injectedFailure(sizeFailures_, object, address->mSelector)) return status;
  if (auto answer = inputPropertySize(object, *address, outDataSize)) return *answer;

  const AudioObjectPropertySelector selector = address->mSelector;
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      std::uint32_t shortfall = 0;
      {
        std::lock_guard lock(mutex_);
        shortfall = processListShortfall_;
      }
      *outDataSize = std::uint32_t((processes_.size() + shortfall) * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice ||
        selector == kAudioHardwarePropertyServiceRestarted) {
      *outDataSize = 4;
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (findProcess(object) != nullptr) {
    if (selector == kAudioProcessPropertyDevices) {
      std::lock_guard lock(mutex_);
      auto devices = processDevices_.find(object);
      // The device list exists only for the output scope and only for processes that were given
      // one. The data read falls through to the same unknown-property status otherwise.
      if (devices == processDevices_.end() || address->mScope != kAudioObjectPropertyScopeOutput) {
        return kAudioHardwareUnknownPropertyError;
      }
      *outDataSize = std::uint32_t(devices->second.size() * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    return processPropertySize(selector, outDataSize);
  }
  if (isTap(object)) {
    return tapPropertySize(selector, outDataSize);
  }
  if (isDevice(object)) {
    if (selector == kAudioDevicePropertyStreamConfiguration) {
      std::vector<std::uint32_t> channels;
      if (OSStatus status = inputConfiguration(object, address->mScope, &channels)) return status;
      *outDataSize = streamConfigurationSize(channels.size());
      return kAudioHardwareNoError;
    }
    if (selector == kAudioAggregateDevicePropertyActiveSubDeviceList) {
      std::lock_guard lock(mutex_);
      // A plain device has no sub-device list. An aggregate whose main sub-device has vanished
      // answers with a size of zero, which is a success and not an error.
      if (liveAggregates_.count(object) == 0) return kAudioHardwareUnknownPropertyError;
      *outDataSize = mainDevicePresent(object) ? sizeof(AudioObjectID) : 0;
      return kAudioHardwareNoError;
    }
    return devicePropertySize(selector, outDataSize);
  }
  return kAudioHardwareBadObjectError;
}

// Lists the channel count of each input buffer. The object must have passed isDevice, since it is
// looked up as a live aggregate when it is no plain device. For a plain device without inputs the
// caller's list stays untouched, hence empty.
OSStatus SimulatedAudioSystem::inputConfiguration(AudioObjectID object,
                                                  AudioObjectPropertyScope scope,
                                                  std::vector<std::uint32_t>* channels) const {
  if (scope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
  std::unique_lock lock(mutex_);
  if (const auto device = devices_.find(object); device != devices_.end()) {
    const DeviceInputs* inputs = inputsOfDevice(device->second.value_or(""));
    if (inputs != nullptr) *channels = inputs->channels;
    return kAudioHardwareNoError;
  }
  const AggregateDeviceDescription& aggregate = liveAggregates_.at(object);
  // tapBufferChannels locks mutex_ itself, so the lock has to be released before that call.
  lock.unlock();
  *channels = tapBufferChannels();
  const DeviceInputs* inputs =
      aggregate.subDevices.empty() ? nullptr : inputsOfDevice(aggregate.subDevices[0].uid);
  if (inputs == nullptr) return kAudioHardwareNoError;
  // The order matches the one withMicrophone delivers in. A stereo tap {2} beside a mono
  // microphone {1} gives {1, 2} with the microphone first and {2, 1} otherwise, so a reader can
  // find the tap's buffers by this list.
  channels->insert(inputs->order == InputOrder::microphoneFirst ? channels->begin()
                                                                : channels->end(),
                   inputs->channels.begin(), inputs->channels.end());
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::AudioObjectGetPropertyData(
    AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t,
    const void*, std::uint32_t* ioDataSize, void* outData) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  if (OSStatus status = countRead(address->mSelector)) return status;
  if (OSStatus status = injectedFailure(readFailures_, object, address->mSelector)) return status;
  if (auto answer = readInputProperty(object, *address, ioDataSize, outData)) return *answer;
  // Stream configuration and process devices depend on the scope, which readValue is not told, so
  // they are answered before it is called.
  if (address->mSelector == kAudioDevicePropertyStreamConfiguration && isDevice(object)) {
    std::vector<std::uint32_t> channels;
    if (OSStatus status = inputConfiguration(object, address->mScope, &channels)) return status;
    return copyStreamConfiguration(channels, ioDataSize, outData);
  }
  if (address->mSelector == kAudioProcessPropertyDevices && findProcess(object) != nullptr &&
      address->mScope == kAudioObjectPropertyScopeOutput) {
    std::unique_lock lock(mutex_);
    auto devices = processDevices_.find(object);
    if (devices != processDevices_.end()) {
      // The ids are copied so that the lock is no longer held while the caller's memory is
      // written.
      const std::vector<AudioObjectID> ids = devices->second;
      lock.unlock();
      return copyPropertyIDs(ids, ioDataSize, outData);
    }
  }
  return readValue(object, address->mSelector, ioDataSize, outData);
}

OSStatus SimulatedAudioSystem::readValue(AudioObjectID object,
                                         AudioObjectPropertySelector selector,
                                         std::uint32_t* ioDataSize, void* outData) {
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareBadPropertySizeError;
      // Whole ids only, as many as fit; the rest of the caller's list stays as it was.
      const std::size_t room = *ioDataSize / sizeof(AudioObjectID);
      // With 4-byte ids, a caller's buffer of 10 bytes has room for two; of three processes the
      // first two are returned and the size becomes 8.
      const std::size_t count = std::min(room, processes_.size());
      auto* ids = static_cast<AudioObjectID*>(outData);
      for (std::size_t i = 0; i < count; ++i) ids[i] = processes_[i].objectID;
      *ioDataSize = std::uint32_t(count * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
      std::lock_guard lock(mutex_);
      // While a device transition is in its first stage there is no default output: the read
      // succeeds but yields the unknown object until absentUntil is reached.
      if (transition_ && hostNowLocked() < transition_->absentUntil) {
        return copyPropertyValue(kAudioObjectUnknown, ioDataSize, outData);
      }
      return copyPropertyValue(defaultOutputDevice_, ioDataSize, outData);
    }
    if (selector == kAudioHardwarePropertyServiceRestarted) {
      std::lock_guard lock(mutex_);
      return copyPropertyValue(restarts_, ioDataSize, outData);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const SimulatedProcess* process = findProcess(object)) {
    switch (selector) {
      case kAudioProcessPropertyPID: return copyPropertyValue(process->pid, ioDataSize, outData);
      case kAudioProcessPropertyBundleID:
        return copyPropertyString(process->bundleID, ioDataSize, outData);
      case kAudioProcessPropertyIsRunningInput:
        return copyPropertyValue(process->isRunningInput, ioDataSize, outData);
      case kAudioProcessPropertyIsRunningOutput:
        return copyPropertyValue(process->isRunningOutput, ioDataSize, outData);
      default: return kAudioHardwareUnknownPropertyError;
    }
  }
  if (isTap(object)) {
    if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
    std::lock_guard lock(mutex_);
    return copyPropertyValue(tapFormat_, ioDataSize, outData);
  }
  if (isDevice(object)) {
    // The lock is held through the whole branch because the iterator and the references into
    // liveAggregates_ are used further down. What is called here must therefore not lock mutex_
    // again.
    std::unique_lock lock(mutex_);
    auto device = devices_.find(object);
    if (selector == kAudioDevicePropertyDeviceUID) {
      if (device != devices_.end()) return copyPropertyString(device->second, ioDataSize, outData);
      const std::string uid = liveAggregates_.at(object).uid;
      lock.unlock();
      return copyPropertyString(uid, ioDataSize, outData);
    }
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
      // Only the device in transition is reported as not alive, and only until notAliveUntil;
      // devicesAlive_ switches the answer for all devices at once.
      const bool initialising = transition_ && transition_->device == object &&
                                hostNowLocked() < transition_->notAliveUntil;
      return copyPropertyValue(std::uint32_t(devicesAlive_ && !initialising ? 1 : 0), ioDataSize,
                               outData);
    }
    if (selector == kAudioDevicePropertyTransportType) {
      const std::optional<std::uint32_t> transport = transportOf(object);
      if (!transport) return kAudioHardwareUnknownPropertyError;
      return copyPropertyValue(*transport, ioDataSize, outData);
    }
    if (selector == kAudioDevicePropertyNominalSampleRate) {
      // An aggregate's rate comes from the same function that deliveryLoop uses to turn sample
      // times into host times, so a reader of this property computes with the same clock. A plain
      // device without a rate of its own reports 48000.
      if (device == devices_.end()) {
        return copyPropertyValue(deliveryRateLocked(object), ioDataSize, outData);
      }
      const auto rate = deviceRates_.find(device->second.value_or(""));
      return copyPropertyValue(rate != deviceRates_.end() ? rate->second : 48000.0, ioDataSize,
                               outData);
    }
    if (selector == kAudioObjectPropertyName && device != devices_.end() && device->second) {
      auto name = deviceNames_.find(*device->second);
      if (name != deviceNames_.end()) return copyPropertyString(name->second, ioDataSize, outData);
    }
    if (selector == kAudioAggregateDevicePropertyActiveSubDeviceList && device == devices_.end()) {
      // The main sub-device while it is present; a vanished one is left out.
      AudioObjectID active = kAudioObjectUnknown;
      const std::string& mainUID = liveAggregates_.at(object).mainSubDevice;
      for (const auto& [id, uid] : devices_) {
        if (uid && *uid == mainUID) active = id;
      }
      // Checked before the empty case as well, since that one writes the size through the same
      // pointer.
      if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareBadPropertySizeError;
      if (active == kAudioObjectUnknown) {
        *ioDataSize = 0;
        return kAudioHardwareNoError;
      }
      return copyPropertyValue(active, ioDataSize, outData);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus SimulatedAudioSystem::AudioObjectSetPropertyData(AudioObjectID object,
                                                          const AudioObjectPropertyAddress* address,
                                                          std::uint32_t, const void*,
                                                          std::uint32_t dataSize,
                                                          const void* data) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  // The detach request is answered before logCall, so it neither shows up in the call log nor
  // fails with an injected setPropertyData failure.
  if (isDetachFromRunLoop(object, *address, dataSize, data)) {
    // Only the first detach records the count, which tells how many property reads came before it;
    // repeating the request leaves the number alone.
    if (!runLoopDetached_) readsBeforeDetach_ = propertyReads_;
    runLoopDetached_ = true;
    return kAudioHardwareNoError;
  }
  if (OSStatus status = logCall(SimulatedCall::setPropertyData)) return status;
  std::lock_guard lock(mutex_);
  auto aggregate = liveAggregates_.find(object);
  if (aggregate == liveAggregates_.end()) return kAudioHardwareBadObjectError;
  if (address->mSelector != kAudioAggregateDevicePropertyMainSubDevice) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (data == nullptr || dataSize != sizeof(AudioStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  // The property's value is a pointer to a string object, which is why the size checked above is
  // that of the pointer. A null string is stored as empty text.
  const AudioStringRef uid = *static_cast<const AudioStringRef*>(data);
  const std::string text = uid != nullptr ? uid->utf8 : std::string();
  aggregate->second.mainSubDevice = text;
  // The sub-device list shrinks to this one device, so inputConfiguration now reports this
  // device's microphone. A delivery already running keeps the microphone layout it was started
  // with.
  aggregate->second.subDevices = {AggregateSubDevice{text}};
  mainSubDeviceChanges_.push_back(text);
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::AudioHardwareCreateProcessTap(const TapDescription& description,
                                                             AudioObjectID* outTapID) {
  // Recorded before the call can fail, so descriptions of refused attempts are kept too.
  tapDescriptions_.push_back(description);
  if (OSStatus status = logCall(SimulatedCall::createProcessTap)) return status;
  if (outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  const AudioObjectID tapID = nextObjectID_++;
  std::lock_guard lock(mutex_);
  // The UUID is remembered because AudioHardwareCreateAggregateDevice matches its tap list against
  // it, not against the object id.
  liveTaps_[tapID] = description.uuid;
  *outTapID = tapID;
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  if (OSStatus status = logCall(SimulatedCall::destroyProcessTap)) return status;
  std::lock_guard lock(mutex_);
  return liveTaps_.erase(tapID) != 0 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus SimulatedAudioSystem::AudioHardwareCreateAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
  aggregateDescriptions_.push_back(description);
  if (OSStatus status = logCall(SimulatedCall::createAggregateDevice)) return status;
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  // A real system refuses a tap list that names no existing tap.
  std::lock_guard lock(mutex_);
  // Each listed tap has to match a live one, and a single stranger refuses the whole aggregate
  // before an id is used up. An empty tap list passes.
  for (const AggregateSubTap& tap : description.taps) {
    const bool exists = std::any_of(liveTaps_.begin(), liveTaps_.end(),
                                    [&](const auto& live) { return live.second == tap.uid; });
    if (!exists) return kAudioHardwareIllegalOperationError;
  }
  const AudioObjectID deviceID = nextObjectID_++;
  liveAggregates_[deviceID] = description;
  if (newAggregatesDeliverNothing_) silentAggregates_.insert(deviceID);
  *outDeviceID = deviceID;
  return kAudioHardwareNoError;
}

// Removes the aggregate only; registrations and a running delivery are left alone, so the IO
// procedure has to be stopped by its own call. A second destroy gets the bad-object status if the
// id is among the dead objects, and the bad-device status otherwise.
OSStatus SimulatedAudioSystem::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  if (OSStatus status = logCall(SimulatedCall::destroyAggregateDevice)) return status;
  std::lock_guard lock(mutex_);
  if (liveAggregates_.erase(deviceID) != 0) return kAudioHardwareNoError;
  return isDeadLocked(deviceID) ? kAudioHardwareBadObjectError : kAudioHardwareBadDeviceError;
}

// Handle and device must both match, so a valid handle used with another device is not found. The
// handle is compared with known addresses before anything behind it is touched.
SimulatedAudioSystem::Registration* SimulatedAudioSystem::findRegistration(
    AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) {
  for (Registration* registration : registrations_) {
    if (reinterpret_cast<AudioDeviceIOProcID>(registration) == ioProcID &&
        registration->deviceID == deviceID) {
      return registration;
    }
  }
  return nullptr;
}

OSStatus SimulatedAudioSystem::AudioDeviceCreateIOProcID(AudioObjectID deviceID,
                                                         AudioDeviceIOProc proc,
                                                         void* clientData,
                                                         AudioDeviceIOProcID* outIOProcID) {
  if (isInputDevice(deviceID)) return createInputIOProc(deviceID, proc, clientData, outIOProcID);
  if (OSStatus status = logCall(SimulatedCall::createIOProcID)) return status;
  if (!isDevice(deviceID)) return kAudioHardwareBadDeviceError;
  if (proc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  // Owned by registrations_ through a raw pointer until AudioDeviceDestroyIOProcID or the
  // destructor deletes it. Its address serves as the handle, so it must not move while it is
  // registered.
  auto* registration = new Registration{deviceID, proc, clientData};
  registrations_.push_back(registration);
  *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(registration);
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                                          AudioDeviceIOProcID ioProcID) {
  if (isInputDevice(deviceID)) return destroyInputIOProc(deviceID, ioProcID);
  if (OSStatus status = logCall(SimulatedCall::destroyIOProcID)) return status;
  Registration* registration = findRegistration(deviceID, ioProcID);
  if (registration == nullptr) {
    return isDeadRegistration(ioProcID) ? kAudioHardwareBadObjectError
                                        : kAudioHardwareIllegalOperationError;
  }
  bool wasRunning;
  {
    // The lock covers just this look, because stopDelivery below takes mutex_ itself and waits for
    // a thread that needs it.
    std::lock_guard lock(mutex_);
    wasRunning = running_ == registration;
  }
  // Delivery ends before the registration is deleted, so running_ is not left pointing at freed
  // memory.
  if (wasRunning) stopDelivery();
  registrations_.erase(std::find(registrations_.begin(), registrations_.end(), registration));
  delete registration;
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::AudioDeviceStart(AudioObjectID deviceID,
                                                AudioDeviceIOProcID ioProcID) {
  if (isInputDevice(deviceID)) return startInput(deviceID, ioProcID);
  std::unique_lock lock(mutex_);
  // Read before logCall, whose delay may let a stop slip in. The wait below compares against this
  // count and so notices that stop too, instead of blocking after it.
  const std::uint64_t stopsBefore = stopCount_;
  lock.unlock();
  if (OSStatus status = logCall(SimulatedCall::deviceStart)) return status;
  Registration* registration = findRegistration(deviceID, ioProcID);
  if (registration == nullptr) {
    return isDeadRegistration(ioProcID) ? kAudioHardwareBadObjectError
                                        : kAudioHardwareIllegalOperationError;
  }
  DeviceInputs microphone;
  lock.lock();
  // The first sub-device's microphone layout is copied here and handed to the thread by value, so
  // later changes to the aggregate do not reach a running delivery.
  if (const auto aggregate = liveAggregates_.find(deviceID);
      aggregate != liveAggregates_.end() && !aggregate->second.subDevices.empty()) {
    if (const DeviceInputs* inputs = inputsOfDevice(aggregate->second.subDevices[0].uid)) {
      microphone = *inputs;
    }
  }
  if (startBlocks_) {
    // Imitates a start that returns only once there is audio. Either a queued block or a stop ends
    // the wait, and a stop turns the start into a not-running failure even if a block is queued as
    // well.
    changed_.wait(lock, [&] { return !pendingBlocks_.empty() || stopCount_ != stopsBefore; });
    if (stopCount_ != stopsBefore) return kAudioHardwareNotRunningError;
  }
  // There is one delivery at a time. A start while one runs succeeds without creating a second
  // thread or recording another start time.
  if (running_ != nullptr) return kAudioHardwareNoError;
  running_ = registration;
  // Has to be cleared before the thread exists, since deliveryLoop returns at once when it finds
  // the flag of an earlier stop still set.
  stopRequested_ = false;
  // The base class is named explicitly because this class's own override locks mutex_, which is
  // already held here.
  startHostTime_ = hostTime_ ? *hostTime_ : AudioSystem::AudioGetCurrentHostTime();
  startHostTimes_.push_back(startHostTime_);
  deliveryThread_ = std::thread(&SimulatedAudioSystem::deliveryLoop, this, deviceID,
                                registration->proc, registration->clientData,
                                std::move(microphone));
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::AudioDeviceStop(AudioObjectID deviceID,
                                               AudioDeviceIOProcID ioProcID) {
  if (isInputDevice(deviceID)) return stopInput(deviceID, ioProcID);
  {
    std::lock_guard lock(mutex_);
    // Counted before logCall, so a start blocked in its wait is released even when this stop is
    // delayed or made to fail.
    ++stopCount_;
    changed_.notify_all();
  }
  // An injected failure returns here with the delivery still running, which models a device that
  // refuses to stop.
  if (OSStatus status = logCall(SimulatedCall::deviceStop)) return status;
  if (findRegistration(deviceID, ioProcID) == nullptr) {
    return isDeadRegistration(ioProcID) ? kAudioHardwareBadObjectError
                                        : kAudioHardwareIllegalOperationError;
  }
  stopDelivery();
  return kAudioHardwareNoError;
}

// Must be called without mutex_, because the thread needs the lock to see the request and leave.
// Blocks still queued are kept for the next start.
void SimulatedAudioSystem::stopDelivery() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    changed_.notify_all();
  }
  // An IO procedure may stop its own device; it then runs on the delivery thread, which cannot
  // join itself. In that case the loop leaves when the procedure has returned and the flag is
  // seen.
  if (deliveryThread_.joinable() && deliveryThread_.get_id() != std::this_thread::get_id()) {
    deliveryThread_.join();
  }
  std::lock_guard lock(mutex_);
  // Cleared after the join, and announced so that waitUntilDelivered does not go on waiting for a
  // queue nobody empties.
  running_ = nullptr;
  changed_.notify_all();
}

namespace {

// The block with the microphone's buffers beside the tap's, each as many
// frames long as the tap's first buffer.
SimulatedBlock withMicrophone(SimulatedBlock block, const std::vector<std::uint32_t>& channels,
                              bool first) {
  if (channels.empty() || block.empty()) return block;
  const std::uint32_t tapChannels = std::max<std::uint32_t>(block[0].numberChannels, 1);
  // A first buffer of 4096 bytes with two channels holds 4096 / (4 * 2) = 512 frames, so a mono
  // microphone buffer gets 512 samples and a stereo one 1024.
  const std::size_t frames = block[0].dataByteSize / (sizeof(float) * tapChannels);
  SimulatedBlock microphone;
  for (std::uint32_t count : channels) {
    microphone.push_back(SimulatedBuffer::ofFloats(
        std::vector<float>(frames * count, SimulatedAudioSystem::kSimulatedMicrophoneSample),
        count));
  }
  block.insert(first ? block.begin() : block.end(), microphone.begin(), microphone.end());
  return block;
}

}  // namespace

namespace {

// Frames in a block, by its first buffer, as 32-bit samples.
double framesIn(const SimulatedBlock& block) {
  // Without a buffer there is no length to read, so an empty block does not move the device's
  // timeline.
  if (block.empty()) return 0.0;
  return double(block[0].dataByteSize / (sizeof(float) * std::max<std::uint32_t>(
                                                              block[0].numberChannels, 1)));
}

// A block of zeros laid out as the format lays out the tap's buffers.
SimulatedBlock zerosFor(const AudioStreamBasicDescription& format, std::uint32_t frames) {
  const std::uint32_t channels = std::max<std::uint32_t>(format.mChannelsPerFrame, 1);
  if ((format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) {
    return SimulatedBlock(channels, SimulatedBuffer::ofFloats(std::vector<float>(frames, 0.0f)));
  }
  // The frame count is widened before the multiplication so that the product cannot overflow 32
  // bits. For 480 stereo frames this makes one buffer of 960 zeros.
  return {SimulatedBuffer::ofFloats(std::vector<float>(std::size_t(frames) * channels, 0.0f),
                                    channels)};
}

}  // namespace

// Runs on deliveryThread_ and holds mutex_ except while it waits or the IO procedure runs. After
// each wait it starts over and checks every condition again, so a wake-up without cause does no
// harm.
void SimulatedAudioSystem::deliveryLoop(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                        void* clientData, DeviceInputs microphone) {
  std::unique_lock lock(mutex_);
  bool begun = false;          // the IO procedure is being called
  std::uint64_t beginHost = 0;  // host time of the first call
  double deviceFrames = 0.0;   // the device's sample time: frames delivered since
  for (;;) {
    if (stopRequested_) return;
    // This happens once per start. The host time taken here is the zero point from which due
    // silence and the stamps of untimed blocks are counted.
    if (!begun && deliversNow(deviceID, false)) {
      begun = true;
      beginHost = hostNowLocked();
    }
    const bool queued = !pendingBlocks_.empty();
    bool silenceDue = false;
    // Queued blocks go first; silence only fills in when the queue is empty.
    if (begun && !queued && silenceBlockFrames_ != 0) {
      const std::uint64_t now = hostNowLocked();
      // The comparison keeps the unsigned difference from wrapping when setHostTime puts the clock
      // before the beginning. With blocks of 480 frames at 48 kHz and 960 frames delivered, the
      // next silence is due at 1440 frames, 30 ms after the beginning.
      const double elapsedFrames =
          double(now > beginHost ? now - beginHost : 0) / 1e9 * tapFormat_.mSampleRate;
      silenceDue = elapsedFrames >= deviceFrames + silenceBlockFrames_;
    }
    // A vanished main sub-device delivers nothing, while the aggregate lives on.
    if (!begun || !deliversNow(deviceID, true) || (!queued && !silenceDue)) {
      // Through silence the host clock alone makes a block due.
      if (silenceBlockFrames_ != 0) {
        // Passing time notifies nobody, and neither does setHostTime, so the clock is looked at
        // again every 5 ms.
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      } else {
        changed_.wait(lock);
      }
      continue;
    }
    PendingBlock pending;
    if (queued) {
      pending = std::move(pendingBlocks_.front());
      pendingBlocks_.pop_front();
    } else {
      pending.block = zerosFor(tapFormat_, silenceBlockFrames_);
    }
    // Only blocks without a time of their own are placed on the device's timeline. After 960
    // frames at 48 kHz the block gets sample time 960 and a host time 20 ms after the beginning.
    if (silenceBlockFrames_ != 0 && !pending.sampleTime) {
      pending.sampleTime = deviceFrames;
      pending.hostTime =
          beginHost + std::uint64_t(std::llround(deviceFrames / tapFormat_.mSampleRate * 1e9));
    }
    // Counts blocks with explicit times too, so the silence that follows them is not sent early.
    deviceFrames += framesIn(pending.block);
    // Set before the lock is released: the block has already left the queue, and
    // waitUntilDelivered would otherwise take the empty queue for finished.
    delivering_ = true;
    AudioTimeStamp inputTime{};
    if (pending.sampleTime) {
      inputTime.mSampleTime = *pending.sampleTime;
      inputTime.mRateScalar = 1.0;
      inputTime.mFlags = kAudioTimeStampSampleTimeValid;
      // A host time given with the block wins. Otherwise sample time 24000 at a rate of 48000 lies
      // 500 ms after the start of the device.
      inputTime.mHostTime =
          pending.hostTime
              ? *pending.hostTime
              : startHostTime_ + std::uint64_t(std::llround(*pending.sampleTime /
                                                            deliveryRateLocked(deviceID) * 1e9));
      // A host time of 0 stands for none: the stamp then has only its sample time flagged valid.
      if (inputTime.mHostTime != 0) inputTime.mFlags |= kAudioTimeStampHostTimeValid;
    }
    // The IO procedure may call back into this object, for the host time or to stop the device,
    // and those calls lock mutex_.
    lock.unlock();
    BuiltBufferList input(withMicrophone(std::move(pending.block), microphone.channels,
                                         microphone.order == InputOrder::microphoneFirst));
    // A block without a sample time is delivered with a null input time stamp. Only the block was
    // moved out of pending, so its times can still be read here.
    proc(deviceID, nullptr, input.list(), pending.sampleTime ? &inputTime : nullptr, nullptr,
         nullptr, clientData);
    lock.lock();
    delivering_ = false;
    // Counted after the IO procedure has returned, so deliveredBlockCount reports completed calls,
    // silence included.
    ++deliveredBlocks_;
    changed_.notify_all();
  }
}

// A value freezes the clock at that time until the next call, and an empty one returns to the real
// clock. A start time already taken does not change.
void SimulatedAudioSystem::setHostTime(std::optional<std::uint64_t> nanoseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  hostTime_ = nanoseconds;
}

// Locks mutex_, so code that already holds it uses hostNowLocked instead. The lock is released
// before the real clock is asked.
std::uint64_t SimulatedAudioSystem::AudioGetCurrentHostTime() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hostTime_) return *hostTime_;
  }
  return AudioSystem::AudioGetCurrentHostTime();
}

}  // namespace corvela
