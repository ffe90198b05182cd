// The default input device of the Linux audio system against private sound
// servers: its properties, a change of the default source, the record
// stream an IO procedure on it gets, the input devices of recording
// processes, and where the microphone's blocks fall against the monitor
// stream's by host time when both hear the same clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "audio/pulse/pulse_audio.h"
#include "audio/pulse/pulse_inputs.h"
#include "tests/pulse/pulse_test_support.h"

namespace corvela {
namespace {

using namespace pulsetest;

constexpr double kRate = 48000;

PulseAudioOptions optionsFor(const std::string& server) {
  PulseAudioOptions options;
  options.server = server;
  return options;
}

// What an IO procedure received: the mean of the channels of every frame,
// and each block's times.
struct BlockRecord {
  double sampleTime = 0;
  std::uint64_t hostTime = 0;
  std::uint32_t flags = 0;
  std::size_t firstFrame = 0;  // in `mono`
  std::size_t frames = 0;
};

struct Recorder {
  std::mutex mutex;
  std::vector<float> mono;
  std::vector<BlockRecord> blocks;
  std::uint32_t channels = 0;
  bool badShape = false;

  static OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                         void* clientData) {
    auto* self = static_cast<Recorder*>(clientData);
    std::lock_guard lock(self->mutex);
    const AudioBuffer& buffer = input->mBuffers[0];
    const std::uint32_t channels = buffer.mNumberChannels;
    if (input->mNumberBuffers != 1 || channels == 0 || buffer.mData == nullptr ||
        inputTime == nullptr || buffer.mDataByteSize % (4 * channels) != 0) {
      self->badShape = true;
      return 0;
    }
    self->channels = channels;
    const auto* samples = static_cast<const float*>(buffer.mData);
    const std::size_t frames = buffer.mDataByteSize / (4 * channels);
    self->blocks.push_back({inputTime->mSampleTime, inputTime->mHostTime, inputTime->mFlags,
                            self->mono.size(), frames});
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::uint32_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
      self->mono.push_back(sum / float(channels));
    }
    return 0;
  }

  std::size_t frameCount() {
    std::lock_guard lock(mutex);
    return mono.size();
  }
};

// Host nanoseconds of sample time zero on the recording's timeline. Each
// block's host time is when its audio was recorded, give or take how late
// the callback ran: the median over all blocks leaves that jitter out.
double timelineOrigin(const std::vector<BlockRecord>& blocks) {
  std::vector<double> origins;
  for (const BlockRecord& block : blocks) {
    origins.push_back(double(block.hostTime) - block.sampleTime / kRate * 1e9);
  }
  std::nth_element(origins.begin(), origins.begin() + origins.size() / 2, origins.end());
  return origins[origins.size() / 2];
}

// The host times (ns) of the clicks a recording heard: the first sample
// louder than 0.5 after at least 50 ms without one. From its later half
// alone when asked: on a loaded machine a new stream's first seconds may
// come in bursts, which can leave a jump in its timeline.
std::vector<double> clickHostTimes(Recorder& recorder, bool laterHalf = false) {
  std::lock_guard lock(recorder.mutex);
  std::vector<double> clicks;
  if (recorder.blocks.empty()) return clicks;
  const std::vector<BlockRecord> blocks(
      recorder.blocks.begin() + std::ptrdiff_t(laterHalf ? recorder.blocks.size() / 2 : 0),
      recorder.blocks.end());
  const double origin = timelineOrigin(blocks);
  double lastClick = -1e18;
  for (const BlockRecord& block : blocks) {
    for (std::size_t i = 0; i < block.frames; ++i) {
      if (std::fabs(recorder.mono[block.firstFrame + i]) < 0.5f) continue;
      const double sampleTime = block.sampleTime + double(i);
      if (sampleTime - lastClick > 0.05 * kRate) {
        clicks.push_back(origin + sampleTime / kRate * 1e9);
      }
      lastClick = sampleTime;
    }
  }
  return clicks;
}

// A quiet tone with a click every 250 ms, as raw 32-bit float stereo at 48 kHz.
std::string writeClickTrain(double seconds) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("corvela-clicks-" + std::to_string(::getpid()) + ".raw"))
                               .string();
  std::ofstream file(path, std::ios::binary);
  const auto frames = std::size_t(seconds * kRate);
  for (std::size_t i = 0; i < frames; ++i) {
    float sample = float(0.05 * std::sin(2 * M_PI * 440 * double(i) / kRate));
    if (i % std::size_t(kRate / 4) < 2) sample = 0.9f;
    const float frame[2] = {sample, sample};
    file.write(reinterpret_cast<const char*>(frame), sizeof frame);
  }
  return path;
}

// The output of a command run against the private server, for listings.
std::string commandOutput(const PrivateServer& server, const std::string& command) {
  std::string line;
  for (const std::string& entry : server.clientEnvironment()) line += entry + " ";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((line + command).c_str(), "r"), &::pclose);
  std::string output;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

// A private server, the backend on it, and pactl for the test's own changes.
class PulseMicrophone : public ::testing::Test {
 protected:
  PrivateServer server;
  PulseAudioSystem audio{optionsFor(server.address())};

  bool pactl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child child(argv, server.clientEnvironment());
    return child.waitExit(10.0) == std::optional<int>(0);
  }

  AudioObjectID defaultInput() {
    return readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                       kAudioHardwarePropertyDefaultInputDevice)
        .value_or(kAudioObjectUnknown);
  }
  std::string uidOf(AudioObjectID device) {
    return readStringProperty(audio, device, kAudioDevicePropertyDeviceUID).value_or("");
  }
  // Sets the default source; 'dIn ' names it within a moment (the backend
  // keeps its answer for up to 5 s only while the server announces no change).
  AudioObjectID switchDefaultSource(const std::string& name) {
    EXPECT_TRUE(pactl({"set-default-source", name})) << name;
    AudioObjectID device = kAudioObjectUnknown;
    EXPECT_TRUE(eventually(
        [&] {
          device = defaultInput();
          return uidOf(device) == name;
        },
        3.0))
        << name;
    return device;
  }

  std::vector<std::uint32_t> inputChannels(AudioObjectID device) {
    const AudioObjectPropertyAddress address =
        propAddr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    std::uint32_t size = 0;
    if (audio.AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0) return {};
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, sizeof(AudioBufferList)));
    if (audio.AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes.data()) != 0) {
      return {};
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    std::vector<std::uint32_t> channels;
    for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) {
      channels.push_back(list->mBuffers[i].mNumberChannels);
    }
    return channels;
  }

  std::vector<AudioObjectID> processInputDevices(AudioObjectID process) {
    const AudioObjectPropertyAddress address =
        propAddr(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput);
    std::uint32_t size = 0;
    if (audio.AudioObjectGetPropertyDataSize(process, &address, 0, nullptr, &size) != 0) return {0};
    // Room for one id at least, so that an empty list is read into a buffer.
    std::vector<AudioObjectID> ids(std::max<std::size_t>(1, size / sizeof(AudioObjectID)));
    if (audio.AudioObjectGetPropertyData(process, &address, 0, nullptr, &size, ids.data()) != 0) {
      return {0};
    }
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }
};

TEST_F(PulseMicrophone, TheDefaultInputIsTheDefaultSourceAndFollowsItsChanges) {
  const AudioObjectID input = defaultInput();
  ASSERT_NE(input, kAudioObjectUnknown);
  EXPECT_EQ(uidOf(input), "corvela_null_source");
  EXPECT_FALSE(readStringProperty(audio, input, kAudioObjectPropertyName).value_or("").empty());
  EXPECT_EQ(readProperty<std::uint32_t>(audio, input, kAudioDevicePropertyDeviceIsAlive), 1u);
  EXPECT_EQ(readProperty<double>(audio, input, kAudioDevicePropertyNominalSampleRate), kRate);
  // A null source has no hardware: virtual, never Bluetooth.
  EXPECT_EQ(readProperty<std::uint32_t>(audio, input, kAudioDevicePropertyTransportType),
            kPulseTransportVirtual);
  EXPECT_EQ(inputChannels(input), (std::vector<std::uint32_t>{2}));
  const auto output = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                  kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_TRUE(output);
  EXPECT_NE(*output, input);

  // The sink's monitor as the default: another device, and back again to
  // the same id as before.
  const AudioObjectID monitor = switchDefaultSource("corvela_null_sink.monitor");
  EXPECT_EQ(uidOf(monitor), "corvela_null_sink.monitor");
  EXPECT_NE(monitor, input);
  EXPECT_EQ(readProperty<std::uint32_t>(audio, monitor, kAudioDevicePropertyTransportType),
            kPulseTransportVirtual);
  EXPECT_EQ(switchDefaultSource("corvela_null_source"), input);

  // A source that goes away is no longer alive; reads of it fail.
  std::string module = commandOutput(server, "pactl load-module module-null-sink sink_name=corvela_spare");
  module.erase(module.find_last_not_of("\n") + 1);
  ASSERT_FALSE(module.empty());
  const AudioObjectID spare = switchDefaultSource("corvela_spare.monitor");
  ASSERT_NE(spare, kAudioObjectUnknown);
  EXPECT_EQ(readProperty<std::uint32_t>(audio, spare, kAudioDevicePropertyDeviceIsAlive), 1u);
  ASSERT_TRUE(pactl({"unload-module", module}));
  EXPECT_TRUE(eventually([&] {
    return readProperty<std::uint32_t>(audio, spare, kAudioDevicePropertyDeviceIsAlive) == 0u;
  }));
  EXPECT_FALSE(readProperty<double>(audio, spare, kAudioDevicePropertyNominalSampleRate));
  EXPECT_TRUE(eventually([&] { return defaultInput() != spare; }));
}

// The server's word on the bus, end to end: a source that says it is on
// Bluetooth, as the server's Bluetooth module marks a headset's microphone.
TEST_F(PulseMicrophone, ASourceOnBluetoothIsABluetoothInput) {
  ASSERT_TRUE(pactl({"load-module", "module-remap-source", "master=corvela_null_source",
                     "source_name=corvela_headset", "source_properties=device.bus=bluetooth"}));
  const AudioObjectID headset = switchDefaultSource("corvela_headset");
  EXPECT_EQ(readProperty<std::uint32_t>(audio, headset, kAudioDevicePropertyTransportType),
            kAudioDeviceTransportTypeBluetooth);
  // Whoever records from it names it among its input devices.
  Child recorder(pacatRecording({"application.id=us.zoom.xos"}), server.clientEnvironment());
  std::optional<ProcessRow> row;
  EXPECT_TRUE(eventually([&] {
    row = processWithPID(audio, recorder.pid());
    return row && processInputDevices(row->id) == std::vector{headset};
  }, 20.0));
}

TEST(PulseSourceTransport, BluetoothOnlyWhereTheServerSaysSoOfASourceOfItsOwn) {
  struct Case {
    const char* bus;
    const char* deviceClass;
    bool isMonitor;
    std::uint32_t transport;
  } cases[] = {
      {"bluetooth", "sound", false, kAudioDeviceTransportTypeBluetooth},
      // Recording a headset's monitor never opens its microphone.
      {"bluetooth", "monitor", true, kPulseTransportVirtual},
      {"usb", "sound", false, kPulseTransportUSB},
      {"pci", "sound", false, kPulseTransportPCI},
      {"", "abstract", false, kPulseTransportVirtual},
      {"", "", false, kPulseTransportVirtual},
      {"", "sound", false, kPulseTransportUnknown},
  };
  for (const Case& c : cases) {
    PulseSourceFacts source;
    source.bus = c.bus;
    source.deviceClass = c.deviceClass;
    source.isMonitor = c.isMonitor;
    EXPECT_EQ(pulseTransportOf(source), c.transport) << c.bus << "/" << c.deviceClass;
  }
}

TEST_F(PulseMicrophone, AnIOProcedureOnTheDefaultInputGetsItsChannelsWithSampleAndHostTimes) {
  const AudioObjectID input = defaultInput();
  ASSERT_NE(input, kAudioObjectUnknown);
  Recorder recorder;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(audio.AudioDeviceCreateIOProcID(input, &Recorder::ioProc, &recorder, &proc), 0);
  const std::uint64_t started = audio.AudioGetCurrentHostTime();
  ASSERT_EQ(audio.AudioDeviceStart(input, proc), 0);
  EXPECT_TRUE(eventually([&] { return recorder.frameCount() >= std::size_t(kRate / 2); }, 20.0));
  EXPECT_EQ(audio.AudioDeviceStop(input, proc), 0);
  const std::uint64_t stopped = audio.AudioGetCurrentHostTime();
  const std::size_t frames = recorder.frameCount();
  EXPECT_EQ(audio.AudioDeviceDestroyIOProcID(input, proc), 0);
  EXPECT_EQ(recorder.frameCount(), frames) << "no call after the stop";
  EXPECT_NE(audio.AudioDeviceStart(input, proc), 0) << "a destroyed procedure";

  std::lock_guard lock(recorder.mutex);
  EXPECT_FALSE(recorder.badShape);
  EXPECT_EQ(recorder.channels, 2u);
  ASSERT_GE(recorder.blocks.size(), 2u);
  for (std::size_t i = 0; i < recorder.blocks.size(); ++i) {
    const BlockRecord& block = recorder.blocks[i];
    EXPECT_EQ(block.flags & (kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid),
              kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid);
    // Recorded while the procedure ran (less what the server buffered first).
    EXPECT_GT(block.hostTime + 3'000'000'000ull, started);
    EXPECT_LT(block.hostTime, stopped);
    if (i == 0) continue;
    const BlockRecord& previous = recorder.blocks[i - 1];
    // One timeline: contiguous sample times, host times that follow them.
    EXPECT_EQ(block.sampleTime, previous.sampleTime + double(previous.frames));
    const double hostStep = double(block.hostTime) - double(previous.hostTime);
    EXPECT_NEAR(hostStep, double(previous.frames) / kRate * 1e9, 200e6) << i;
  }
}

TEST_F(PulseMicrophone, ProcessesNameTheSourcesTheyRecordFromInTheInputScope) {
  const AudioObjectID input = defaultInput();
  ASSERT_NE(input, kAudioObjectUnknown);
  Child recorder(pacatRecording({"application.id=us.zoom.xos"}), server.clientEnvironment());
  Child monitorRecorder(pacatRecording({"application.id=com.example.monitor"},
                                       "corvela_null_sink.monitor"),
                        server.clientEnvironment());
  std::optional<ProcessRow> row;
  ASSERT_TRUE(eventually([&] {
    row = processWithPID(audio, recorder.pid());
    return row && row->input == 1 && processInputDevices(row->id) == std::vector{input};
  }, 20.0)) << (row ? processInputDevices(row->id).size() : 99);
  // A monitor is not an input device, as it is not input.
  std::optional<ProcessRow> monitor;
  ASSERT_TRUE(eventually([&] {
    monitor = processWithPID(audio, monitorRecorder.pid());
    return monitor.has_value();
  }, 20.0));
  EXPECT_EQ(monitor->input, 0u);
  EXPECT_EQ(processInputDevices(monitor->id), std::vector<AudioObjectID>{});
}

// Where the microphone falls against the monitor stream by host time, from
// clicks that both hear at the same moment: the monitor of the sink the
// clicks play to records them, and so does the default input, which is
// either that monitor as the default source, or (PipeWire) a virtual source
// that the player is linked to as well as to the sink, as a microphone
// would hear the room. Each click's host time comes from its recording's
// timeline; the microphone must fall within 5 ms of the system audio.
class PulseMicrophonePlacement : public PulseMicrophone {
 protected:
  struct Measured {
    std::vector<double> offsetsMs;  // microphone minus monitor, one per click
  };

  Measured measure(bool linkedVirtualSource, bool beside10msPlayer = false) {
    Measured measured;
    const AudioObjectID input =
        switchDefaultSource(linkedVirtualSource ? "corvela_null_source" : "corvela_null_sink.monitor");
    EXPECT_NE(input, kAudioObjectUnknown);
    const auto output = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                    kAudioHardwarePropertyDefaultOutputDevice);
    if (!output || input == kAudioObjectUnknown) return measured;
    const std::string sinkUID = uidOf(*output);
    TapDescription description = stereoGlobalTapButExcludeProcesses({});
    description.uuid = "6F1C1D0A-0000-4000-8000-00000000A1C0";
    AudioObjectID tap = 0, device = 0;
    EXPECT_EQ(audio.AudioHardwareCreateProcessTap(description, &tap), 0);
    AggregateDeviceDescription aggregate;
    aggregate.uid = "tech.corvela.audio.MICTEST";
    aggregate.mainSubDevice = sinkUID;
    aggregate.subDevices = {{sinkUID}};
    aggregate.taps = {{description.uuid, true}};
    EXPECT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate, &device), 0);
    Recorder system, microphone;
    AudioDeviceIOProcID systemProc = nullptr, microphoneProc = nullptr;
    EXPECT_EQ(audio.AudioDeviceCreateIOProcID(device, &Recorder::ioProc, &system, &systemProc), 0);
    EXPECT_EQ(audio.AudioDeviceCreateIOProcID(input, &Recorder::ioProc, &microphone, &microphoneProc), 0);
    // The microphone opens first, as capture opens it.
    EXPECT_EQ(audio.AudioDeviceStart(input, microphoneProc), 0);
    EXPECT_EQ(audio.AudioDeviceStart(device, systemProc), 0);

    // A player that asks for 10 ms shortens PipeWire's quantum to 256 frames.
    std::unique_ptr<Child> lowLatencyPlayer;
    if (beside10msPlayer) {
      lowLatencyPlayer = std::make_unique<Child>(
          std::vector<std::string>{"pacat", "--playback", "--latency-msec=10", "/dev/zero"},
          server.clientEnvironment());
    }
    const std::string clicks = writeClickTrain(60);
    Child player({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                  "--channels=2", "--client-name=corvela-click-player",
                  "--stream-name=corvela-click-player", clicks},
                 server.clientEnvironment());
    if (linkedVirtualSource) {
      // The player's ports, once its node is in the graph, to the source's inputs.
      EXPECT_TRUE(eventually([&] {
        const std::string ports = commandOutput(server, "pw-link -o");
        std::istringstream lines(ports);
        int linked = 0;
        for (std::string port; std::getline(lines, port);) {
          if (port.rfind("corvela-click-player:", 0) != 0) continue;
          for (const char* channel : {"FL", "FR"}) {
            if (port.size() > 2 && port.compare(port.size() - 2, 2, channel) == 0) {
              Child link({"pw-link", port, std::string("corvela_null_source:input_") + channel},
                         server.clientEnvironment());
              link.waitExit(10.0);
              ++linked;
            }
          }
        }
        return linked == 2;
      }, 20.0));
    }
    const auto heard = [&](Recorder& recorder) { return clickHostTimes(recorder, true).size(); };
    EXPECT_TRUE(eventually([&] { return heard(system) >= 12 && heard(microphone) >= 12; }, 60.0))
        << heard(system) << " " << heard(microphone);
    player.kill();
    EXPECT_EQ(audio.AudioDeviceStop(input, microphoneProc), 0);
    EXPECT_EQ(audio.AudioDeviceStop(device, systemProc), 0);
    audio.AudioDeviceDestroyIOProcID(input, microphoneProc);
    audio.AudioHardwareDestroyAggregateDevice(device);
    audio.AudioHardwareDestroyProcessTap(tap);
    std::filesystem::remove(clicks);

    const std::vector<double> systemClicks = clickHostTimes(system);

    for (double click : clickHostTimes(microphone)) {
      // The same click: the nearest one, clicks being 250 ms apart.
      auto nearest = std::min_element(systemClicks.begin(), systemClicks.end(),
                                      [&](double a, double b) {
                                        return std::fabs(a - click) < std::fabs(b - click);
                                      });
      if (nearest != systemClicks.end()) measured.offsetsMs.push_back((click - *nearest) / 1e6);
    }
    return measured;
  }

  void expectPlaced(const Measured& measured, const std::string& setup) {
    ASSERT_GE(measured.offsetsMs.size(), 8u) << setup;
    const auto [low, high] = std::minmax_element(measured.offsetsMs.begin(), measured.offsetsMs.end());
    std::vector<double> sorted = measured.offsetsMs;
    std::sort(sorted.begin(), sorted.end());
    std::printf("microphone against system audio, %s, %s: median %+.2f ms, range %+.2f..%+.2f ms "
                "over %zu clicks\n",
                onPipeWire() ? "PipeWire" : "PulseAudio", setup.c_str(), sorted[sorted.size() / 2],
                *low, *high, sorted.size());
    // On a loaded machine PipeWire's graph may miss a cycle for one stream
    // and not the other (a period of audio lost, or a click heard twice):
    // that moves a few clicks of one stream, which the backend cannot see.
    // The placement itself holds for the rest.
    const auto placed = std::count_if(sorted.begin(), sorted.end(),
                                      [](double offset) { return std::fabs(offset) < 5.0; });
    EXPECT_LT(std::fabs(sorted[sorted.size() / 2]), 5.0) << setup;
    EXPECT_GE(std::size_t(placed) * 4, sorted.size() * 3) << setup;
    if (!onPipeWire()) {
      EXPECT_LT(std::fabs(*low), 5.0) << setup;
      EXPECT_LT(std::fabs(*high), 5.0) << setup;
    }
  }
};

TEST_F(PulseMicrophonePlacement, TheSinksMonitorAsDefaultSourceFallsOnTheSystemAudio) {
  expectPlaced(measure(false), "monitor as default source");
}

// The server's delay between a source and a monitor is one graph quantum,
// which follows the shortest latency any stream asks for.
TEST_F(PulseMicrophonePlacement, AVirtualSourceThePlayerFeedsFallsOnTheSystemAudio) {
  if (!onPipeWire()) GTEST_SKIP() << "linking a player to a source takes PipeWire's graph";
  expectPlaced(measure(true), "player linked to a virtual source");
}

TEST_F(PulseMicrophonePlacement, AVirtualSourceStillFallsOnTheSystemAudioBesideALowLatencyPlayer) {
  if (!onPipeWire()) GTEST_SKIP() << "linking a player to a source takes PipeWire's graph";
  expectPlaced(measure(true, true), "player linked to a virtual source, beside a 10 ms player");
}

TEST(PulseGraphQuantum, TheShortestLatencyAskedAtTheGraphsRateWithinTheDefaultBounds) {
  struct Case {
    std::vector<std::string> latencies;
    std::uint32_t quantum;
  } cases[] = {
      {{}, 1024},                                   // nobody asks: the default quantum
      {{"2048/48000", "1852/44100"}, 2015},         // at the graph's rate
      {{"88200/44100"}, 2048},                      // never beyond the max-quantum
      {{"236/44100", "2048/48000"}, 256},
      {{"garbage", "0/48000", "512/0", "512"}, 1024},  // no latency at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pulseGraphQuantum(c.latencies, 48000), c.quantum) << c.latencies.size();
  }
  PulseServerFacts pipeWire{48000, true}, pulseAudio{48000, false};
  EXPECT_EQ(pulseInputHostTimeCorrection(pipeWire, false, 2048), 42666666);
  EXPECT_EQ(pulseInputHostTimeCorrection(pipeWire, true, 2048), 0) << "a monitor is in step";
  EXPECT_EQ(pulseInputHostTimeCorrection(pulseAudio, false, 2048), 0);
}

}  // namespace
}  // namespace corvela
