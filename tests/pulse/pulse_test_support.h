// What the tests against a real sound server share: private servers, child
// processes (pacat, the test client, the tool itself), tones and their
// analysis, and reads of the process list through the audio interface.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_system.h"

namespace corvela::pulsetest {

// The tests run against PipeWire's servers (CORVELA_SOUND_SERVER=pipewire, as
// scripts/pipewire-server.sh exports it) rather than PulseAudio; the private
// servers they start are then of that kind too.
bool onPipeWire();

// Polls until the condition holds or the time is up; the result of the last check.
bool eventually(const std::function<bool()>& condition, double seconds = 5.0);

// A server of our own, started by scripts/pulse-server.sh (or
// scripts/pipewire-server.sh, see onPipeWire) in a fresh
// directory, so that a test may stop it, start it again, or play into its
// sink without disturbing other tests.
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  void start();
  void stop();
  const std::string& address() const { return address_; }
  // The server process its script started (PulseAudio's own; the private
  // PipeWire's names the process that supervises its three); 0 when none runs.
  pid_t pid() const;
  // The process that serves PulseAudio's protocol: PulseAudio itself, or on
  // PipeWire the pipewire-pulse of this server's session; 0 when none runs.
  pid_t pulseServerPid() const;
  // The process that runs the audio: PulseAudio itself, or on PipeWire the
  // pipewire daemon of this server's session; 0 when none runs.
  pid_t audioServerPid() const;
  // Environment entries that point a client at this server.
  std::vector<std::string> clientEnvironment() const;

 private:
  std::string dir_;
  std::string address_;
};

// The server that scripts/test.sh started (PULSE_SERVER), or else one this
// test process starts for itself.
std::string sharedServerAddress();
std::vector<std::string> sharedServerEnvironment();

// A process the test started; it dies with the test, and is killed and
// reaped when the holder goes.
class Child {
 public:
  // argv[0] is looked up on PATH. With captureOutput, standard input is a
  // pipe (writeStdin, closeStdin) and both outputs are collected.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        bool captureOutput = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void writeStdin(const std::string& bytes);
  void closeStdin();
  // The exit status, or nullopt when the child did not end in time (or died of a signal).
  std::optional<int> waitExit(double seconds);
  void kill();
  bool running();

  std::string standardOutput() const;
  // When each read of standard output returned, and how many bytes it got.
  struct OutputRead {
    std::chrono::steady_clock::time_point at;
    std::size_t bytes;
  };
  std::vector<OutputRead> outputReads() const;
  std::string standardError() const;
  // Waits until the collected output satisfies the condition.
  bool waitForOutput(const std::function<bool(const std::string& out, const std::string& err)>&
                         condition,
                     double seconds);

 private:
  void collect(int fd, std::string* into);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
  int stdin_ = -1;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::vector<OutputRead> outputReads_;
  std::vector<std::thread> readers_;
};

// pacat as a client of the given environment's server: playing silence, or
// recording (from the default source unless a device is named) into nothing.
std::vector<std::string> pacatPlaying(const std::vector<std::string>& properties);
std::vector<std::string> pacatRecording(const std::vector<std::string>& properties,
                                        const std::string& device = "");
std::string testClientPath();

// pacat presenting itself as a real Linux application does: a client name
// and an executable, no application.id. With a pid, it claims to be that
// process (the second client of a program that plays and records).
std::vector<std::string> pacatAs(bool record, const std::string& clientName,
                                 const std::string& binary, pid_t pid = 0);

// Native PipeWire clients (pw-play, pw-record): their stream properties come
// from PIPEWIRE_PROPS, the client's from pw-cat itself. They play silence
// from a file and record into one, both removed with the directory.
std::string writeSilentWav(double seconds);
std::vector<std::string> pwPlaying(const std::string& wav);
std::vector<std::string> pwRecording(const std::string& into);

// A tone as raw 32-bit float stereo at 48 kHz: 1000 Hz at amplitude 0.5 on the
// left, 500 Hz at 0.25 on the right, so a swap of channels shows.
std::string writeToneFile(double seconds);
std::vector<std::string> pacatPlayingTone(const std::string& file);

struct ChannelStats {
  double rms = 0;
  double frequency = 0;
  std::size_t frames = 0;     // in the part that carries sound
  std::size_t gapFrames = 0;  // of those, silent stretches inside it
};
// Over the span between the first and the last sample louder than 0.01 on
// either channel, trimmed by 10 ms at each end. Silent stretches of 1 ms or
// more inside the span are counted as gaps and left out of the frequency and
// the level, so that a gap shows as a gap rather than as a wrong tone.
ChannelStats analyseChannel(const std::vector<float>& interleaved, int channel, double rate);

// The silence a test tolerates inside a played tone. PulseAudio buffers a
// player's stream seconds ahead, so the tone arrives whole. PipeWire's graph
// runs each client once per period, and a relay that misses its period on a
// loaded machine plays a period of silence and carries on: a few periods of
// 1024 frames are the server's doing, not the capture's.
std::size_t toleratedGapFrames();

struct ProcessRow {
  AudioObjectID id = 0;
  std::int32_t pid = 0;
  std::optional<std::string> bundle;
  std::uint32_t input = 0;
  std::uint32_t output = 0;
};
// The process list and each process's four properties, as the scan reads
// them; nullopt when the list cannot be read.
std::optional<std::vector<ProcessRow>> readProcesses(AudioSystem& audio);
std::optional<ProcessRow> processWithPID(AudioSystem& audio, std::int32_t pid);

std::optional<std::string> readStringProperty(AudioSystem& audio, AudioObjectID object,
                                              AudioObjectPropertySelector selector);
template <typename T>
std::optional<T> readProperty(AudioSystem& audio, AudioObjectID object,
                              AudioObjectPropertySelector selector) {
  T value{};
  std::uint32_t size = sizeof value;
  const AudioObjectPropertyAddress address = propAddr(selector);
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0) {
    return std::nullopt;
  }
  return value;
}

// Collects what an IO procedure receives.
struct CaptureSink {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::uint32_t> byteSizes;
  std::vector<AudioTimeStamp> inputTimes;  // one per call; zeros when the call had none
  bool badShape = false;  // a list that is not one two-channel buffer of whole frames
  std::atomic<int> inside{0};
  std::atomic<std::size_t> calls{0};
  int delayMilliseconds = 0;

  static OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* clientData);
  std::size_t frameCount();
};

// Everything standard output carried, as 32-bit floats.
std::vector<float> floatsOf(const std::string& bytes);

}  // namespace corvela::pulsetest
