// The audio objects capture records through: the process tap, the private
// aggregate device built around an output device with the tap as its input,
// and the IO procedure registered on it. Set-up creates them in that order;
// a rebuild (the output changed or went away) replaces the aggregate device
// and the procedure and keeps the tap, unless the audio server restarted and
// took the tap with it. All on the main thread, or on a thread that runs a
// step for it while the main thread waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_system.h"
#include "capture/realtime/sample_format.h"

namespace corvela {

struct OutputDevice {
  AudioObjectID id = kAudioObjectUnknown;  // 0 when the read failed
  std::string uid;                         // empty when unreadable
};

struct CaptureDevices {
  AudioObjectID tapID = kAudioObjectUnknown;
  std::string tapUID;
  OutputDevice output;  // the device the aggregate was built around
  AudioObjectID aggregateID = kAudioObjectUnknown;
  AudioDeviceIOProcID ioProcID = nullptr;  // null until registered
  bool started = false;                    // the device was started and not stopped
  std::optional<AudioStreamBasicDescription> tapFormat;  // as read last
  // The format every new tap is asked to deliver; none: the tap's own.
  std::optional<AudioStreamBasicDescription> wantedTapFormat;
  std::uint32_t blockMs = 0;  // the IO buffer every new aggregate is given; 0: its own
};

// The default output device and its UID; reads that fail leave 0 and "".
OutputDevice readDefaultOutput(AudioSystem& audio);

// "error: <call> failed: <status>"
void reportFailure(const char* call, OSStatus status);

// While held, failure lines are kept instead of written: a rebuild may fail
// only because the audio server is away, which is no failure to report.
// Releasing answers the kept lines and writes again from then on.
struct HeldFailures {
  std::string lines;
  bool serverAway = false;  // a call failed with kAudioHardwareNotRunningError
};
void holdFailureReports();
HeldFailures releaseFailureReports();

// Creates the tap with a fresh UUID. On failure reports it and answers false.
bool createTap(AudioSystem& audio, CaptureDevices& devices);

// The stream's format: the tap's (or, unread, 48 kHz stereo float) with
// the request applied; none for a request of nothing with an unread format.
// A request of another format is asked of the tap (and of every later one);
// devices.tapFormat is what the tap delivers afterwards.
std::optional<AudioStreamBasicDescription> chooseStreamFormat(AudioSystem& audio,
                                                              CaptureDevices& devices,
                                                              const CaptureRequest& request);

// The tap's format, or nothing when it cannot be read; *status gets the
// read's status.
std::optional<AudioStreamBasicDescription> readTapFormat(AudioSystem& audio, AudioObjectID tapID,
                                                         OSStatus* status = nullptr);

// The rate the device's IO procedure receives ('nsrt'): for an aggregate
// device, its main sub-device's, whatever the tap's format says. Nothing
// when it cannot be read or is no plausible rate.
std::optional<double> readNominalRate(AudioSystem& audio, AudioObjectID device);

// Creates a private aggregate device around the output device, with a fresh
// UID and the tap as its input. On failure reports it and answers false.
// For testing only: with CORVELA_TAP_ONLY_AGGREGATE=1 in the environment the
// aggregate holds the tap alone (no sub-device, so no main sub-device: the
// tap gives its clock and rate), and a line says so after each build; the
// Mac acceptance kit runs both designs side by side. The output device is
// still the one watched.
bool buildAggregate(AudioSystem& audio, CaptureDevices& devices, const OutputDevice& output);

// Registers the IO procedure with its client data. On failure reports it
// and answers false.
bool registerIOProc(AudioSystem& audio, CaptureDevices& devices, AudioDeviceIOProc proc,
                    void* clientData);

// Stops the device (when started), destroys the IO procedure and the
// aggregate device. Statuses do not change what is attempted. Answers
// whether the IO procedure can no longer be called: it was never
// registered, it stopped, or its registration is gone. A device that answers
// it is gone says nothing about calls the system may still make.
bool tearDownAggregate(AudioSystem& audio, CaptureDevices& devices);

// tearDownAggregate, then the tap.
bool releaseCaptureObjects(AudioSystem& audio, CaptureDevices& devices);

// Whether a status says the object no longer exists ('!obj', '!dev').
bool isGoneStatus(OSStatus status);

}  // namespace corvela
