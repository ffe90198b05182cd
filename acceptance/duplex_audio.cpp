// Runs audio input and output at once, as a program in a call does, for the
// acceptance kit's meeting-watch check (macOS, Core Audio): one IO procedure
// on the default input device and one on the default output device (it plays
// silence). Prints "running pid=<pid> input=<uid> output=<uid>" once both
// run, runs for SECONDS, and then prints "callbacks input=<n> output=<n>".
//
//   acceptance-duplex SECONDS
//
// The first run may make macOS ask whether the terminal may use the microphone.
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<unsigned> inputCallbacks{0};
std::atomic<unsigned> outputCallbacks{0};

// Real-time thread: only counts. The output buffers arrive zeroed: silence.
OSStatus countInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
  inputCallbacks.fetch_add(1, std::memory_order_relaxed);
  return noErr;
}
OSStatus countOutput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                     const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
  outputCallbacks.fetch_add(1, std::memory_order_relaxed);
  return noErr;
}

AudioObjectID defaultDevice(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress where{selector, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &device);
  return device;
}

std::string uidOf(AudioObjectID device) {
  const AudioObjectPropertyAddress where{kAudioDevicePropertyDeviceUID,
                                         kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  CFStringRef uid = nullptr;
  UInt32 size = sizeof uid;
  if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &uid) != noErr || !uid) return "";
  char buffer[512] = {};
  CFStringGetCString(uid, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(uid);
  return buffer;
}

struct RunningIO {
  AudioObjectID device = kAudioObjectUnknown;
  AudioDeviceIOProcID proc = nullptr;
};

bool start(RunningIO& io, AudioObjectID device, AudioDeviceIOProc proc, const char* what) {
  io.device = device;
  OSStatus status = AudioDeviceCreateIOProcID(device, proc, nullptr, &io.proc);
  if (status == noErr) status = AudioDeviceStart(device, io.proc);
  if (status != noErr) {
    std::fprintf(stderr, "acceptance-duplex: starting %s failed: %d\n", what, int(status));
    return false;
  }
  return true;
}

void stop(RunningIO& io) {
  if (io.proc == nullptr) return;
  AudioDeviceStop(io.device, io.proc);
  AudioDeviceDestroyIOProcID(io.device, io.proc);
  io.proc = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const AudioObjectID input = defaultDevice(kAudioHardwarePropertyDefaultInputDevice);
  const AudioObjectID output = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  if (input == kAudioObjectUnknown || output == kAudioObjectUnknown) {
    std::fprintf(stderr, "acceptance-duplex: no default %s device\n",
                 input == kAudioObjectUnknown ? "input" : "output");
    return 3;
  }
  RunningIO inputIO, outputIO;
  const bool running = start(inputIO, input, countInput, "input") &&
                       start(outputIO, output, countOutput, "output");
  if (running) {
    std::printf("running pid=%d input=%s output=%s\n", int(getpid()), uidOf(input).c_str(),
                uidOf(output).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  stop(outputIO);
  stop(inputIO);
  std::printf("callbacks input=%u output=%u\n", inputCallbacks.load(), outputCallbacks.load());
  return running ? 0 : 1;
}
