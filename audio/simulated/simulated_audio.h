// The simulated audio system: a complete backend of AudioSystem whose world
// the caller sets up and changes at will. Tests drive it, and the simulated
// build of the executable runs on it. It answers every call the way a real
// system can, including each failure: a read can fail with any status, the
// size query and the read of the process list fail separately, the list can
// come back shorter than its size promised, and every create, register,
// start or stop call can fail with a chosen status.
//
// It can also act out what a Mac may do where the platform's headers leave
// the behaviour open: an output device that vanishes while the aggregate
// device built on it lives on, an audio server restart after which every old
// object answers '!obj', and an aggregate device whose main sub-device cannot
// be moved ('amst' failing with 'unop'). What other tools measured on Macs
// has a block of switches of its own (below): callbacks that begin with the
// first audio and then go on through silence, an aggregate that delivers
// nothing, a default output briefly missing or not alive, a Bluetooth
// device, and calls that take long. A device start that blocks until audio
// plays is kept as a switch too, though Macs are reported to return at once:
// the tool tolerates it.
//
// Threads: everything but the IO procedure runs on the caller's thread. After
// AudioDeviceStart a thread of the simulator's own calls the IO procedure once
// for every queued block, in queue order, and waits for more blocks until
// AudioDeviceStop, which joins it. AudioDeviceStop may also come from another
// thread while a blocking AudioDeviceStart waits. An input device running IO
// procedures has a delivery thread of its own, beside the aggregate's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_system.h"

namespace corvela {

struct SimulatedProcess {
  AudioObjectID objectID = 0;
  std::int32_t pid = 0;
  std::optional<std::string> bundleID;  // nullopt: the read succeeds without a string
  std::uint32_t isRunningInput = 0;     // 1 = running; any other value is read as it is
  std::uint32_t isRunningOutput = 0;
};

// One buffer of an input buffer list handed to the IO procedure.
struct SimulatedBuffer {
  std::uint32_t numberChannels = 1;
  std::uint32_t dataByteSize = 0;
  std::optional<std::vector<std::uint8_t>> data;  // nullopt: a null data pointer

  // A buffer whose byte size is the size of its data.
  static SimulatedBuffer of(std::vector<std::uint8_t> bytes, std::uint32_t channels = 1);
  static SimulatedBuffer ofFloats(const std::vector<float>& samples, std::uint32_t channels = 1);
};

// The input buffer list of one IO procedure call.
using SimulatedBlock = std::vector<SimulatedBuffer>;

enum class SimulatedCall {
  createProcessTap,
  destroyProcessTap,
  createAggregateDevice,
  destroyAggregateDevice,
  createIOProcID,
  destroyIOProcID,
  deviceStart,
  deviceStop,
  setPropertyData,
  // The same calls made on an input device's id, logged and failed apart
  // from the aggregate device's, so that a test can fail the microphone
  // alone. Their names carry "(input)".
  inputCreateIOProcID,
  inputDestroyIOProcID,
  inputDeviceStart,
  inputDeviceStop,
};

// The Core Audio name of a call, as the call log and error lines show it.
const char* simulatedCallName(SimulatedCall call);

class SimulatedAudioSystem final : public AudioSystem {
 public:
  SimulatedAudioSystem();
  ~SimulatedAudioSystem() override;
  SimulatedAudioSystem(const SimulatedAudioSystem&) = delete;
  SimulatedAudioSystem& operator=(const SimulatedAudioSystem&) = delete;

  // --- The world -----------------------------------------------------------
  // The process objects, in the order of the process list. Set while no
  // capture or scan runs: unlike the rest of the world, the list itself is
  // not guarded (what a process does may change while one runs, through
  // the setters that say so).
  void setProcesses(std::vector<SimulatedProcess> processes);
  const std::vector<SimulatedProcess>& processes() const { return processes_; }

  // The default output device; a device id of 0 means none. A uid of nullopt
  // makes the device's 'uid ' read succeed without a string. May change
  // while capture runs, as when the user picks other speakers; a device once
  // named stays present (and answers reads) until removed.
  void setDefaultOutputDevice(AudioObjectID deviceID, std::optional<std::string> uid);
  // The devices a process object plays to ('pdv#', output scope). Until set
  // for a process, the read answers 'who?', as a backend whose tap records
  // every device does.
  void setProcessOutputDevices(AudioObjectID process, std::vector<AudioObjectID> devices);
  // Another output device, beside the default one (a second sink).
  void addOutputDevice(AudioObjectID deviceID, std::string uid);
  // The name 'lnam' answers for the device of this UID; unnamed devices answer 'who?'.
  void setDeviceName(const std::string& uid, std::string name);
  // What 'livn' answers for the output devices and the aggregate devices.
  void setDevicesAlive(bool alive);
  // The device goes away (unplugged): reads on it answer '!obj'. An aggregate
  // device built on it lives on and still answers 'livn' 1, but its active
  // sub-device list ('agrp') no longer holds it and its IO procedure is no
  // longer called. The default output stays as set.
  void removeDevice(AudioObjectID deviceID);
  // The audio server restarts: every tap, aggregate device and IO procedure
  // made so far is gone (reads and calls on them answer '!obj', the IO
  // procedure is no longer called), the present output devices come back
  // under new ids with the same UIDs, and 'srst' changes.
  void restartServer();
  // The id a device has now, by its UID (after a restart, a new one); 0: none.
  AudioObjectID deviceNamed(const std::string& uid) const;
  // AudioDeviceStart waits until a block is queued (audio plays), or until
  // AudioDeviceStop of the procedure comes from another thread (it then
  // answers kAudioHardwareNotRunningError). Not what Macs are reported to
  // do (see setCallbacksBeginWithOutput); kept because the tool tolerates it.
  void setStartBlocksUntilAudio(bool blocks);
  // The format every tap reports through 'tfmt'.
  void setTapFormat(const AudioStreamBasicDescription& format);

  // The input streams of an output device (a headset's microphone), as
  // channels per buffer, and where an aggregate device around it puts their
  // buffers in the IO procedure's input list: before the tap's or after
  // them. The device answers them through 'slay' in the input scope, the
  // aggregate its whole list, and every block delivered to an aggregate
  // around it carries them, filled with kSimulatedMicrophoneSample.
  enum class InputOrder { microphoneFirst, microphoneLast };
  void setDeviceInputs(const std::string& deviceUID, std::vector<std::uint32_t> channelsPerBuffer,
                       InputOrder order);
  static constexpr float kSimulatedMicrophoneSample = 0.75f;

  // Until 'rnlp' is set to null, every property read answers
  // kAudioHardwareNotRunningError, as stale notifications would leave a
  // tool that never runs a run loop without fresh answers.
  void requireRunLoopDetached(bool required);

  // The host clock, in nanoseconds. Unset, it is the machine's monotonic
  // clock; set, it stands still at the given time until set again.
  void setHostTime(std::optional<std::uint64_t> nanoseconds);

  // --- Behaviours measured on Macs -------------------------------------------
  // Each is off until turned on, so that a test states the behaviour it
  // acts out; the Mac acceptance kit settles each on a real Mac.
  //
  // An aggregate device with a tap that starts with its processes' audio:
  // AudioDeviceStart returns at once, and the IO procedure is first called
  // only once some process runs output ('piro' 1); from then on it is
  // called whether or not anything plays (with setCallbacksThroughSilence).
  void setCallbacksBeginWithOutput(bool begin);
  // Once begun, the IO procedure is called through silence: while no block
  // is queued it gets a block of zeros, `framesPerBlock` frames at the
  // tap's rate, for each such stretch of host time that passed. Every block
  // then carries the device's sample time (from 0 at the first call) and
  // the host time of its first frame; queued blocks without times get them
  // too. 0 turns it off: only queued blocks are delivered.
  void setCallbacksThroughSilence(std::uint32_t framesPerBlock);
  // A Bluetooth device changing its profile while an aggregate is built
  // around it: every aggregate device created while this is on starts, but
  // its IO procedure is never called. Queued blocks wait for a later one.
  void setNewAggregatesDeliverNothing(bool nothing);
  // A switch of the default output as Core Audio may publish it: from now,
  // for `absentSeconds` of host time no default output is published (0),
  // then the new device is the default but reads 'livn' 0 for
  // `notAliveSeconds` more while it initialises.
  void beginOutputTransition(AudioObjectID deviceID, const std::string& uid, double absentSeconds,
                             double notAliveSeconds);
  // What 'tran' answers for a device; unset, the read answers 'who?'.
  void setDeviceTransportType(const std::string& uid, std::uint32_t transport);
  // Every later call of this operation first waits this long on the wall
  // clock, whatever else happens meanwhile (an AudioDeviceStop does not end
  // it); 0 clears it. For a creation the system takes long to register,
  // and a start that nothing ends.
  void delayCall(SimulatedCall call, std::chrono::milliseconds delay);
  // --- Rates as Macs deliver them ------------------------------------------
  // An output device's nominal rate ('nsrt'), by UID; 48 kHz unless set. It
  // may change while capture runs, as when a headset switches profile.
  void setDeviceRate(const std::string& uid, double rate);
  // Off (the default), an aggregate device's 'nsrt', and the rate by which
  // its blocks' host times advance, are the tap's 'tfmt' rate. On, as tools
  // measured on Macs: 'tfmt' keeps its own rate (48 kHz) whatever the
  // devices run at, while an aggregate device delivers at the rate of its
  // main sub-device and answers it through 'nsrt'.
  void setDeliveryFollowsDevice(bool follows);

  // --- Input devices (microphones) -------------------------------------------
  // An input device answers 'uid ', 'lnam', 'tran' (when transport is not
  // 0), 'livn', 'nsrt' (its nominal rate) and 'slay' in the input scope
  // (one interleaved buffer of `channels`). An IO procedure created on it
  // runs on a thread of its own and gets the blocks queued for it, each
  // with the sample time and host time given: a test states the device's
  // real rate (a clock that drifts from the nominal one) through them.
  struct InputDevice {
    AudioObjectID id = 0;
    std::string uid;
    std::string name;
    double nominalRate = 48000.0;
    std::uint32_t channels = 1;
    std::uint32_t transport = 0;  // 'tran'; 0: the read answers 'who?'
  };
  // Its id must differ from every output device's and process's. Adding
  // a device that was removed brings it back under the same id; its IO
  // procedures must be started again.
  void addInputDevice(InputDevice device);
  // What 'dIn ' answers; 0: no input device.
  void setDefaultInputDevice(AudioObjectID deviceID);
  // The device goes away: reads answer '!obj', its IO procedure is no
  // longer called (its queued blocks are dropped, and so are blocks queued
  // while it is away), a start answers '!dev', and 'dIn ' answers 0 while it
  // was the default. Returns once no call of its IO procedures runs (unless
  // called from one). Stopping and destroying its procedures still answer 0,
  // so that teardown is the same. addInputDevice brings it back.
  void removeInputDevice(AudioObjectID deviceID);
  // A block for the device's IO procedure, `channels` interleaved floats per frame.
  void queueInputBlock(AudioObjectID deviceID, std::vector<float> interleaved,
                       double sampleTime, std::uint64_t hostTime);
  // Waits (bounded) until every queued input block of the device was handed
  // to its IO procedures and the calls returned; false when the bound passed
  // first (nothing ran on the device) or the device is unknown.
  bool waitUntilInputDelivered(AudioObjectID deviceID);
  // Blocks handed to the device's IO procedures so far.
  std::size_t deliveredInputBlockCount(AudioObjectID deviceID) const;
  // Whether an IO procedure runs on the device now.
  bool isInputRunning(AudioObjectID deviceID) const;
  // What 'pdv#' in the input scope answers for a process: the input
  // devices it records from (its 'piri' stays as SimulatedProcess says).
  // Until set for a process, the read answers 'who?'. May change while
  // capture runs.
  void setProcessInputDevices(AudioObjectID process, std::vector<AudioObjectID> devices);
  // A server restart (restartServer) stops every input device's IO
  // procedures and makes them answer '!obj'; the input devices keep their ids.

  // --- Failures ------------------------------------------------------------
  // AudioObjectGetPropertyData of this selector on this object answers status.
  void failRead(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);
  // AudioObjectGetPropertyDataSize of this selector on this object answers status.
  void failSizeQuery(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);
  // The size query of the process list claims this many ids more than the
  // read then fills, as when processes leave between the two calls.
  void setProcessListShortfall(std::uint32_t ids);
  // Every later call of this operation answers status (0 clears it).
  void failCall(SimulatedCall call, OSStatus status);
  void clearFailures();

  // --- Audio delivery ----------------------------------------------------------
  // Blocks for the IO procedure; delivered in order once the device runs,
  // without an input time stamp.
  void queueBlocks(std::vector<SimulatedBlock> blocks);
  // One block whose input time stamp carries this sample time, as a device
  // gives it; a sample time beyond the previous block's end tells the IO
  // procedure that the system lost the input between them. Its host time is
  // the given one, or else the host clock at the device's start plus the
  // sample time at the tap's rate (a device whose timeline runs with the
  // host clock). A host time of 0 leaves it out (flag not set).
  void queueTimedBlock(SimulatedBlock block, double sampleTime,
                       std::optional<std::uint64_t> hostTime = std::nullopt);
  // Waits until every queued block has been handed to the IO procedure and
  // the procedure returned. Only meaningful while the device runs.
  void waitUntilDelivered();
  std::size_t deliveredBlockCount() const;

  // --- What the tool did ---------------------------------------------------
  // Core Audio names of the create, destroy, register, start and stop calls,
  // in call order, failed calls included; those on an input device end in
  // "(input)".
  std::vector<std::string> callLog() const;
  const std::vector<TapDescription>& tapDescriptions() const { return tapDescriptions_; }
  const std::vector<AggregateDeviceDescription>& aggregateDescriptions() const {
    return aggregateDescriptions_;
  }
  // The UIDs set as an aggregate device's main sub-device ('amst'), in order.
  const std::vector<std::string>& mainSubDeviceChanges() const { return mainSubDeviceChanges_; }
  // Whether 'rnlp' was set to null, and how many property reads (sizes and
  // values) came before the first such set.
  bool runLoopDetached() const { return runLoopDetached_; }
  std::uint64_t readsBeforeRunLoopDetached() const { return readsBeforeDetach_; }
  // How many times a selector was read (sizes and values), from any thread;
  // tests wait on it for the tool's periodic checks.
  std::size_t readCount(AudioObjectPropertySelector selector) const;
  std::size_t liveTapCount() const { return liveTaps_.size(); }
  std::size_t liveAggregateDeviceCount() const { return liveAggregates_.size(); }
  // The host time at each start that began delivery, in order.
  std::vector<std::uint64_t> startHostTimes() const;
  std::size_t liveIOProcCount() const { return registrations_.size(); }
  bool isRunning() const;

  // --- AudioSystem -------------------------------------------------------------
  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                          const AudioObjectPropertyAddress* address,
                                          std::uint32_t qualifierDataSize,
                                          const void* qualifierData,
                                          std::uint32_t* outDataSize) override;
  OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifierDataSize, const void* qualifierData,
                                      std::uint32_t* ioDataSize, void* outData) override;
  OSStatus AudioObjectSetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifierDataSize, const void* qualifierData,
                                      std::uint32_t dataSize, const void* data) override;
  OSStatus AudioHardwareCreateProcessTap(const TapDescription& description,
                                         AudioObjectID* outTapID) override;
  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) override;
  OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID* outDeviceID) override;
  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) override;
  OSStatus AudioDeviceCreateIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc,
                                     void* clientData, AudioDeviceIOProcID* outIOProcID) override;
  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                      AudioDeviceIOProcID ioProcID) override;
  OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) override;
  OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID) override;
  std::uint64_t AudioGetCurrentHostTime() override;

 private:
  struct Registration {
    AudioObjectID deviceID = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
  };

  OSStatus logCall(SimulatedCall call);
  const SimulatedProcess* findProcess(AudioObjectID object) const;
  bool isDevice(AudioObjectID object) const;
  bool isDeadLocked(AudioObjectID object) const;  // mutex_ held
  bool isTap(AudioObjectID object) const;
  bool isDeadRegistration(AudioDeviceIOProcID ioProcID) const;
  bool mainDevicePresent(AudioObjectID aggregateID) const;  // mutex_ held
  OSStatus readValue(AudioObjectID object, AudioObjectPropertySelector selector,
                     std::uint32_t* ioDataSize, void* outData);
  Registration* findRegistration(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID);
  void stopDelivery();
  struct DeviceInputs {
    std::vector<std::uint32_t> channels;
    InputOrder order = InputOrder::microphoneLast;
  };
  void deliveryLoop(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                    DeviceInputs microphone);
  const DeviceInputs* inputsOfDevice(const std::string& uid) const;
  double deliveryRateLocked(AudioObjectID aggregateID) const;  // mutex_ held
  std::vector<std::uint32_t> tapBufferChannels() const;
  OSStatus inputConfiguration(AudioObjectID object, AudioObjectPropertyScope scope,
                              std::vector<std::uint32_t>* channels) const;
  OSStatus countRead(AudioObjectPropertySelector selector);

  std::vector<SimulatedProcess> processes_;
  // (object id, entry) sorted by id, the first entry of an id only.
  std::vector<std::pair<AudioObjectID, std::size_t>> processIndex_;
  AudioObjectID defaultOutputDevice_ = 0;  // guarded by mutex_
  // Present output devices: id to UID (nullopt: no string). Guarded by mutex_.
  std::map<AudioObjectID, std::optional<std::string>> devices_;
  std::vector<AudioObjectID> deadObjects_;  // guarded by mutex_
  std::map<AudioObjectID, std::vector<AudioObjectID>> processDevices_;  // guarded by mutex_
  std::map<std::string, std::string> deviceNames_;  // by UID; guarded by mutex_
  std::set<std::string> removedUIDs_;       // of removed devices; guarded by mutex_
  std::uint32_t restarts_ = 0;
  bool startBlocks_ = false;
  std::uint64_t stopCount_ = 0;  // guarded by mutex_
  std::uint64_t startHostTime_ = 0;  // guarded by mutex_
  std::vector<std::uint64_t> startHostTimes_;  // guarded by mutex_
  bool devicesAlive_ = true;
  AudioStreamBasicDescription tapFormat_{};
  std::optional<std::uint64_t> hostTime_;  // guarded by mutex_
  std::map<std::string, DeviceInputs> deviceInputs_;
  std::map<std::string, double> deviceRates_;  // guarded by mutex_
  bool deliveryFollowsDevice_ = false;         // guarded by mutex_
  bool runLoopRequired_ = false;
  bool runLoopDetached_ = false;
  std::uint64_t propertyReads_ = 0;
  std::map<AudioObjectPropertySelector, std::size_t> readCounts_;  // guarded by mutex_
  std::uint64_t readsBeforeDetach_ = 0;

  // Injected failures; tests change them while capture runs, so guarded by mutex_.
  using FailureMap = std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, OSStatus>;
  FailureMap readFailures_;
  FailureMap sizeFailures_;
  std::map<SimulatedCall, OSStatus> callFailures_;
  std::uint32_t processListShortfall_ = 0;
  OSStatus injectedFailure(const FailureMap& failures, AudioObjectID object,
                           AudioObjectPropertySelector selector) const;

  std::vector<TapDescription> tapDescriptions_;
  std::vector<AggregateDeviceDescription> aggregateDescriptions_;
  std::vector<std::string> mainSubDeviceChanges_;
  std::map<AudioObjectID, std::string> liveTaps_;  // id to uuid
  std::map<AudioObjectID, AggregateDeviceDescription> liveAggregates_;
  std::vector<Registration*> registrations_;
  std::vector<Registration*> deadRegistrations_;
  AudioObjectID nextObjectID_ = 0x1000;

  mutable std::mutex mutex_;  // guards what the delivery thread shares
  std::condition_variable changed_;
  std::vector<std::string> callLog_;
  struct PendingBlock {
    SimulatedBlock block;
    std::optional<double> sampleTime;
    std::optional<std::uint64_t> hostTime;  // 0: not valid
  };
  std::deque<PendingBlock> pendingBlocks_;
  std::size_t deliveredBlocks_ = 0;
  bool delivering_ = false;  // a block is in the IO procedure
  bool stopRequested_ = false;
  Registration* running_ = nullptr;
  std::thread deliveryThread_;

  // The behaviours measured on Macs; guarded by mutex_.
  struct Transition {
    AudioObjectID device = kAudioObjectUnknown;
    std::uint64_t absentUntil = 0;    // host time
    std::uint64_t notAliveUntil = 0;  // host time
  };
  bool callbacksBeginWithOutput_ = false;
  bool outputRunning_ = false;  // some process runs output
  std::uint32_t silenceBlockFrames_ = 0;
  bool newAggregatesDeliverNothing_ = false;
  std::set<AudioObjectID> silentAggregates_;
  std::optional<Transition> transition_;
  std::map<std::string, std::uint32_t> transportTypes_;
  std::map<SimulatedCall, std::chrono::milliseconds> callDelays_;
  std::uint64_t hostNowLocked();  // mutex_ held

  // Input devices (simulated_inputs.cpp). Each device has a delivery thread
  // of its own while any IO procedure runs on it, which hands every block
  // to each running procedure in start order.
  struct RunningInput {
    Registration* registration = nullptr;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
  };
  struct PendingInput {
    std::vector<float> samples;
    double sampleTime = 0.0;
    std::uint64_t hostTime = 0;
  };
  struct InputState {
    InputDevice device;
    bool present = true;
    std::deque<PendingInput> pending;
    std::vector<RunningInput> running;  // started procedures, in start order
    Registration* inCall = nullptr;     // the procedure being called now
    bool busy = false;                  // a block is being handed out
    // Each delivery thread has a generation; it ends once stoppedGeneration reaches it.
    std::uint64_t threadGeneration = 0;
    std::uint64_t stoppedGeneration = 0;
    std::size_t delivered = 0;
    std::thread thread;
  };
  // Every input device ever added (entries stay, so that their delivery
  // threads may hold references); guarded by mutex_.
  std::map<AudioObjectID, InputState> inputs_;
  AudioObjectID defaultInput_ = kAudioObjectUnknown;  // guarded by mutex_
  std::map<AudioObjectID, std::vector<AudioObjectID>> processInputDevices_;  // guarded by mutex_
  bool isInputDevice(AudioObjectID object) const;
  // The answers about input devices: 'dIn ', a process's 'pdv#' in the input
  // scope, and every property of an input device; nullopt for the rest.
  std::optional<OSStatus> inputPropertySize(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::uint32_t* outDataSize);
  std::optional<OSStatus> readInputProperty(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::uint32_t* ioDataSize, void* outData);
  OSStatus createInputIOProc(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                             AudioDeviceIOProcID* outIOProcID);
  OSStatus destroyInputIOProc(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID);
  OSStatus startInput(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID);
  OSStatus stopInput(AudioObjectID deviceID, AudioDeviceIOProcID ioProcID);
  // Stops one procedure (null: all) on the device; joins the device's thread
  // once none runs. Returns once the procedure's call, if any, returned.
  void haltInput(AudioObjectID deviceID, Registration* registration);
  void stopInputThreads();
  void inputDeliveryLoop(AudioObjectID deviceID, std::uint64_t generation);
  bool deliversNow(AudioObjectID deviceID, bool begun) const;  // mutex_ held
  std::optional<std::uint32_t> transportOf(AudioObjectID device) const;  // mutex_ held
};

}  // namespace corvela
