// The simulated system's input devices (microphones): their properties, the
// default input, the input devices of processes, and the IO procedures that
// run on an input device, each device with a delivery thread of its own
// beside the aggregate device's (see simulated_audio.h).
#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/property_copy.h"
#include "audio/simulated/simulated_audio.h"
#include "audio/simulated/simulated_buffer_list.h"

namespace corvela {

namespace {

// Long enough for a loaded machine under a thread checker; a test that
// waits this long has failed anyway.
constexpr std::chrono::seconds kInputDeliveryBound{30};

}  // namespace

// --- The world -------------------------------------------------------------

void SimulatedAudioSystem::addInputDevice(InputDevice device) {
  std::lock_guard lock(mutex_);
  const AudioObjectID id = device.id;
  // An ID seen before finds its old state again, so a device that returns keeps its count of
  // delivered blocks and its thread generation.
  InputState& state = inputs_[id];
  state.device = std::move(device);
  state.present = true;
  changed_.notify_all();
}

void SimulatedAudioSystem::setDefaultInputDevice(AudioObjectID deviceID) {
  std::lock_guard lock(mutex_);
  defaultInput_ = deviceID;
}

// The entry stays in inputs_ and is only marked absent, so later property reads answer
// kAudioHardwareBadObjectError instead of treating the ID as unknown. The lock ends before
// haltInput, which takes mutex_ itself.
void SimulatedAudioSystem::removeInputDevice(AudioObjectID deviceID) {
  {
    std::lock_guard lock(mutex_);
    const auto found = inputs_.find(deviceID);
    if (found == inputs_.end()) return;
    found->second.present = false;
    found->second.pending.clear();
    changed_.notify_all();
  }
  // Its procedures are stopped, so that a return of the device needs new starts.
  haltInput(deviceID, nullptr);
}

void SimulatedAudioSystem::queueInputBlock(AudioObjectID deviceID, std::vector<float> interleaved,
                                           double sampleTime, std::uint64_t hostTime) {
  std::lock_guard lock(mutex_);
  const auto found = inputs_.find(deviceID);
  // A device that is away records nothing.
  if (found == inputs_.end() || !found->second.present) return;
  found->second.pending.push_back({std::move(interleaved), sampleTime, hostTime});
  changed_.notify_all();
}

// False means an unknown device or a wait that ran out. Blocks stay queued while no procedure is
// running, so start one before waiting on them. With nothing queued it returns true at once.
bool SimulatedAudioSystem::waitUntilInputDelivered(AudioObjectID deviceID) {
  std::unique_lock lock(mutex_);
  const auto found = inputs_.find(deviceID);
  if (found == inputs_.end()) return false;
  const InputState& state = found->second;
  // An empty queue is not enough, since the delivery loop takes a block off before calling the
  // procedures. The busy flag covers that block until the last call has returned.
  return changed_.wait_for(lock, kInputDeliveryBound,
                           [&] { return state.pending.empty() && !state.busy; });
}

// Counts blocks, not calls: one block handed to two procedures adds one.
std::size_t SimulatedAudioSystem::deliveredInputBlockCount(AudioObjectID deviceID) const {
  std::lock_guard lock(mutex_);
  const auto found = inputs_.find(deviceID);
  return found == inputs_.end() ? 0 : found->second.delivered;
}

bool SimulatedAudioSystem::isInputRunning(AudioObjectID deviceID) const {
  std::lock_guard lock(mutex_);
  const auto found = inputs_.find(deviceID);
  return found != inputs_.end() && found->second.present && !found->second.running.empty();
}

void SimulatedAudioSystem::setProcessInputDevices(AudioObjectID process,
                                                  std::vector<AudioObjectID> devices) {
  std::lock_guard lock(mutex_);
  processInputDevices_[process] = std::move(devices);
}

// Also true for a device that has been removed, because its entry remains.
bool SimulatedAudioSystem::isInputDevice(AudioObjectID object) const {
  std::lock_guard lock(mutex_);
  return inputs_.count(object) != 0;
}

// --- Properties ----------------------------------------------------------------

std::optional<OSStatus> SimulatedAudioSystem::inputPropertySize(
    AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t* outDataSize) {
  const AudioObjectPropertySelector selector = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    // Here and below, nullopt says that the question is not one about inputs, which differs from
    // an error status.
    if (selector != kAudioHardwarePropertyDefaultInputDevice) return std::nullopt;
    *outDataSize = sizeof(AudioObjectID);
    return kAudioHardwareNoError;
  }
  const bool input = address.mScope == kAudioObjectPropertyScopeInput;
  if (selector == kAudioProcessPropertyDevices && input && findProcess(object) != nullptr) {
    std::lock_guard lock(mutex_);
    const auto devices = processInputDevices_.find(object);
    // A process with no list set lacks the property, while one given an empty list has it with
    // size 0. Three devices take 12 bytes, four for each ID.
    if (devices == processInputDevices_.end()) return kAudioHardwareUnknownPropertyError;
    *outDataSize = std::uint32_t(devices->second.size() * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  std::lock_guard lock(mutex_);
  const auto found = inputs_.find(object);
  if (found == inputs_.end()) return std::nullopt;
  const InputState& state = found->second;
  if (!state.present) return kAudioHardwareBadObjectError;
  switch (selector) {
    case kAudioDevicePropertyStreamConfiguration:
      // Only the input scope has a stream configuration. Its size is for one buffer, which matches
      // the single channel count that readInputProperty hands over.
      if (!input) return kAudioHardwareUnknownPropertyError;
      *outDataSize = streamConfigurationSize(1);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyTransportType:
      // A transport of 0 means that the device does not report one. The size and the read both
      // refuse it, so they agree.
      if (state.device.transport == 0) return kAudioHardwareUnknownPropertyError;
      *outDataSize = sizeof(std::uint32_t);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyNominalSampleRate:
      *outDataSize = sizeof(double);
      return kAudioHardwareNoError;
    case kAudioObjectPropertyName:
      if (state.device.name.empty()) return kAudioHardwareUnknownPropertyError;
      return devicePropertySize(selector, outDataSize);
    default: return devicePropertySize(selector, outDataSize);
  }
}

std::optional<OSStatus> SimulatedAudioSystem::readInputProperty(
    AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t* ioDataSize,
    void* outData) {
  const AudioObjectPropertySelector selector = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    if (selector != kAudioHardwarePropertyDefaultInputDevice) return std::nullopt;
    std::lock_guard lock(mutex_);
    AudioObjectID device = defaultInput_;
    const auto found = inputs_.find(device);
    // Only the answer changes here, not defaultInput_, so the device is the default again once it
    // is added back. An ID that was never added as an input is reported as it was set.
    if (found != inputs_.end() && !found->second.present) device = kAudioObjectUnknown;
    return copyPropertyValue(device, ioDataSize, outData);
  }
  const bool input = address.mScope == kAudioObjectPropertyScopeInput;
  if (selector == kAudioProcessPropertyDevices && input && findProcess(object) != nullptr) {
    std::vector<AudioObjectID> ids;
    {
      std::lock_guard lock(mutex_);
      const auto devices = processInputDevices_.find(object);
      if (devices == processInputDevices_.end()) return kAudioHardwareUnknownPropertyError;
      ids = devices->second;
    }
    return copyPropertyIDs(ids, ioDataSize, outData);
  }
  std::lock_guard lock(mutex_);
  const auto found = inputs_.find(object);
  if (found == inputs_.end()) return std::nullopt;
  const InputState& state = found->second;
  if (!state.present) return kAudioHardwareBadObjectError;
  const InputDevice& device = state.device;
  switch (selector) {
    case kAudioDevicePropertyDeviceUID:
      return copyPropertyString(device.uid, ioDataSize, outData);
    case kAudioObjectPropertyName:
      if (device.name.empty()) return kAudioHardwareUnknownPropertyError;
      return copyPropertyString(device.name, ioDataSize, outData);
    case kAudioDevicePropertyTransportType:
      if (device.transport == 0) return kAudioHardwareUnknownPropertyError;
      return copyPropertyValue(device.transport, ioDataSize, outData);
    case kAudioDevicePropertyDeviceIsAlive:
      // Reaching this point already means that the device is present, as an absent one was turned
      // away above.
      return copyPropertyValue(std::uint32_t(1), ioDataSize, outData);
    case kAudioDevicePropertyNominalSampleRate:
      return copyPropertyValue(device.nominalRate, ioDataSize, outData);
    case kAudioDevicePropertyStreamConfiguration:
      if (!input) return kAudioHardwareUnknownPropertyError;
      return copyStreamConfiguration({device.channels}, ioDataSize, outData);
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// --- IO procedures ---------------------------------------------------------------

OSStatus SimulatedAudioSystem::createInputIOProc(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                                 void* clientData,
                                                 AudioDeviceIOProcID* outIOProcID) {
  // The call is logged before anything is checked, and a nonzero status ends it with no state
  // changed. The other IO procedure calls begin the same way.
  if (OSStatus status = logCall(SimulatedCall::inputCreateIOProcID)) return status;
  {
    std::lock_guard lock(mutex_);
    // The device must have been added at some time, since at() throws for an ID that inputs_ does
    // not hold.
    if (!inputs_.at(deviceID).present) return kAudioHardwareBadDeviceError;
  }
  if (proc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  // The address of the registration serves as the procedure ID. It stays allocated until
  // destroyInputIOProc deletes it, or passes to the dead ones on a server restart.
  auto* registration = new Registration{deviceID, proc, clientData};
  registrations_.push_back(registration);
  *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(registration);
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::destroyInputIOProc(AudioObjectID deviceID,
                                                  AudioDeviceIOProcID ioProcID) {
  if (OSStatus status = logCall(SimulatedCall::inputDestroyIOProcID)) return status;
  Registration* registration = findRegistration(deviceID, ioProcID);
  if (registration == nullptr) {
    // An ID from before a server restart gets the bad object error, and one that is simply not
    // known for this device gets the illegal operation error. Start and stop make the same
    // distinction.
    return isDeadRegistration(ioProcID) ? kAudioHardwareBadObjectError
                                        : kAudioHardwareIllegalOperationError;
  }
  // Halting comes first, so that when another thread destroys the procedure, no call to it is in
  // progress and none follows once the registration is deleted.
  haltInput(deviceID, registration);
  registrations_.erase(std::find(registrations_.begin(), registrations_.end(), registration));
  delete registration;
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::startInput(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) {
  if (OSStatus status = logCall(SimulatedCall::inputDeviceStart)) return status;
  Registration* registration = findRegistration(deviceID, ioProcID);
  if (registration == nullptr) {
    return isDeadRegistration(ioProcID) ? kAudioHardwareBadObjectError
                                        : kAudioHardwareIllegalOperationError;
  }
  std::lock_guard lock(mutex_);
  InputState& state = inputs_.at(deviceID);
  if (!state.present) return kAudioHardwareBadDeviceError;
  const bool running =
      std::any_of(state.running.begin(), state.running.end(),
                  [&](const RunningInput& r) { return r.registration == registration; });
  // A second start succeeds without adding an entry, which would have the procedure called twice
  // for each block.
  if (running) return kAudioHardwareNoError;
  // The procedure and its client data are copied, so the delivery loop uses the registration
  // pointer only for comparison. A procedure can therefore destroy its own registration during its
  // call.
  state.running.push_back({registration, registration->proc, registration->clientData});
  // A thread left idle by a procedure that stopped itself is used again.
  if (!state.thread.joinable()) {
    // The number lets a stop be aimed at one thread. If threadGeneration was 3, the new thread
    // runs as 4 and leaves only when stoppedGeneration reaches 4. It cannot get past its first
    // lock until this method lets go of mutex_.
    state.thread = std::thread(&SimulatedAudioSystem::inputDeliveryLoop, this, deviceID,
                               ++state.threadGeneration);
  }
  changed_.notify_all();
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::stopInput(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) {
  if (OSStatus status = logCall(SimulatedCall::inputDeviceStop)) return status;
  Registration* registration = findRegistration(deviceID, ioProcID);
  if (registration == nullptr) {
    return isDeadRegistration(ioProcID) ? kAudioHardwareBadObjectError
                                        : kAudioHardwareIllegalOperationError;
  }
  haltInput(deviceID, registration);
  return kAudioHardwareNoError;
}

// Stops one procedure, or all of the device's when registration is null, and ends the thread once
// none is left. Called from another thread, it returns only when no halted procedure is still in a
// call. The caller must not hold mutex_, and an unknown device is ignored.
void SimulatedAudioSystem::haltInput(AudioObjectID deviceID, Registration* registration) {
  std::unique_lock lock(mutex_);
  const auto found = inputs_.find(deviceID);
  if (found == inputs_.end()) return;
  InputState& state = found->second;
  const bool onDeliveryThread = state.thread.get_id() == std::this_thread::get_id();
  std::erase_if(state.running, [&](const RunningInput& r) {
    return registration == nullptr || r.registration == registration;
  });
  changed_.notify_all();
  // A procedure that stops itself returns to the loop, which calls it no more.
  if (onDeliveryThread) return;
  // The join below is skipped while other procedures run, so this wait is what ensures that the
  // halted one has returned. When a single procedure is halted, a call to a different one does not
  // hold it up.
  changed_.wait(lock, [&] {
    return state.inCall == nullptr || (registration != nullptr && state.inCall != registration);
  });
  // The remaining procedures still need the thread. One that is not joinable was never started or
  // has already been taken over by another stop.
  if (!state.running.empty() || !state.thread.joinable()) return;
  // By generation, so that a thread started meanwhile is not told to stop.
  state.stoppedGeneration = state.threadGeneration;
  changed_.notify_all();
  // Moving the thread out while locked leaves the state without one, so startInput can begin a new
  // thread while the old one is being joined.
  std::thread thread = std::move(state.thread);
  // The thread has to take mutex_ again to see that it was stopped, so joining with the lock held
  // would never end.
  lock.unlock();
  thread.join();
}

// Call this from outside the input procedures, because a delivery thread cannot join itself.
void SimulatedAudioSystem::stopInputThreads() {
  std::vector<AudioObjectID> ids;
  {
    // The IDs are copied first, since haltInput takes mutex_ itself and could not be called from a
    // loop that holds it.
    std::lock_guard lock(mutex_);
    for (const auto& entry : inputs_) ids.push_back(entry.first);
  }
  for (AudioObjectID id : ids) haltInput(id, nullptr);
  // A thread left idle by a procedure that stopped itself ends here.
  std::unique_lock lock(mutex_);
  for (auto& [id, state] : inputs_) {
    if (!state.thread.joinable()) continue;
    state.stoppedGeneration = state.threadGeneration;
    changed_.notify_all();
    std::thread thread = std::move(state.thread);
    lock.unlock();
    thread.join();
    lock.lock();
  }
}

// The body of one device's delivery thread. It holds mutex_ throughout except during a procedure's
// call, so changes to the state by other threads fall either in a wait or in a call. The reference
// to the state relies on the entry staying in inputs_, which is why removal only marks it absent.
void SimulatedAudioSystem::inputDeliveryLoop(AudioObjectID deviceID, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  InputState& state = inputs_.at(deviceID);
  for (;;) {
    // Tested before the queue, so a stopped thread leaves waiting blocks for the next one. With
    // stoppedGeneration at 4, thread 4 ends and thread 5 carries on.
    if (state.stoppedGeneration >= generation) return;
    // Without a running procedure, blocks are kept and not dropped, so those queued before a start
    // are delivered after it.
    if (!state.present || state.running.empty() || state.pending.empty()) {
      changed_.wait(lock);
      continue;
    }
    PendingInput pending = std::move(state.pending.front());
    state.pending.pop_front();
    // Set under the same lock as the removal from the queue, so waitUntilInputDelivered cannot
    // find the queue empty and the block not yet accounted for.
    state.busy = true;
    AudioTimeStamp inputTime{};
    inputTime.mSampleTime = pending.sampleTime;
    inputTime.mHostTime = pending.hostTime;
    inputTime.mRateScalar = 1.0;
    inputTime.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    // A device described with 0 channels is delivered as having 1.
    const std::uint32_t channels = std::max<std::uint32_t>(state.device.channels, 1);
    // One list serves all the procedures for this block, so whatever one of them writes into it is
    // seen by those after it.
    BuiltBufferList input({SimulatedBuffer::ofFloats(pending.samples, channels)});
    // The running list can change while the lock is released for a call, so the loop walks a copy.
    // A procedure first started during this block gets its first call with the next one.
    const std::vector<RunningInput> procedures = state.running;
    for (const RunningInput& procedure : procedures) {
      // One stopped, or the device removed, while an earlier one ran is not called.
      const bool stillRunning =
          std::any_of(state.running.begin(), state.running.end(), [&](const RunningInput& r) {
            return r.registration == procedure.registration;
          });
      if (state.stoppedGeneration >= generation || !state.present || !stillRunning) continue;
      // Set before the lock is released, so a haltInput that gets in during the call knows which
      // procedure it has to wait for.
      state.inCall = procedure.registration;
      lock.unlock();
      // Only the input data and its time are given. The current time, the output data and the
      // output time are null, and a procedure run on an input device must accept that.
      procedure.proc(deviceID, nullptr, input.list(), &inputTime, nullptr, nullptr,
                     procedure.clientData);
      lock.lock();
      state.inCall = nullptr;
      // Wakes a haltInput waiting for this call to end, before the next procedure is considered.
      changed_.notify_all();
    }
    state.busy = false;
    // The block counts as delivered even when its procedures were all stopped before their turn
    // and none was called.
    ++state.delivered;
    changed_.notify_all();
  }
}

}  // namespace corvela
