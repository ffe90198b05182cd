// The Linux audio system against a real sound server, with real clients
// (pacat and a small test client) that carry application identities.
#include <gtest/gtest.h>
#include <signal.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "audio/pulse/pulse_audio.h"
#include "capture/realtime/tap_buffers.h"
#include "tests/pulse/pulse_test_support.h"

namespace corvela {
namespace {

using namespace pulsetest;

// Sets nothing but the address, so the tests differ only in the server they talk to: the shared
// one, a fixture's private one, or a socket path with nothing behind it.
PulseAudioOptions optionsFor(const std::string& server) {
  PulseAudioOptions options;
  options.server = server;
  return options;
}

// The row of the process with that pid once it reads as expected.
std::optional<ProcessRow> settledProcess(AudioSystem& audio, pid_t pid,
                                         const std::function<bool(const ProcessRow&)>& ready) {
  // The row lives outside the lambda, so what comes back is the last reading, whether or not
  // `ready` accepted it. A caller's ASSERT on the result therefore proves just that the process
  // was listed at the last read; the state it waited for still needs its own EXPECT, which then
  // shows the value that was really read.
  std::optional<ProcessRow> row;
  eventually([&] {
    row = processWithPID(audio, pid);
    return row && ready(*row);
  });
  return row;
}

// Takes two reads, first the object id of the default output and then that object's UID, which on
// this system is the sink's name. Either read failing gives an empty string. Callers append
// ".monitor" to get the name of the source that carries the sink's output.
std::string defaultSinkUID(AudioSystem& audio) {
  const auto device = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                  kAudioHardwarePropertyDefaultOutputDevice);
  if (!device) return {};
  return readStringProperty(audio, *device, kAudioDevicePropertyDeviceUID).value_or("");
}

// The tests built on this fixture share one running server, while googletest builds the fixture
// anew for each test and so gives each its own connection. Clients of other tests may be on the
// server too, which is why rows are looked up by the pid of a child the test started itself, not
// by position or count.
class PulseServer : public ::testing::Test {
 protected:
  PulseAudioSystem audio{optionsFor(sharedServerAddress())};
  std::vector<std::string> env = sharedServerEnvironment();
};

TEST_F(PulseServer, ProcessesCarryPidIdentityAndDirectionsOfTheirClients) {
  Child player(pacatPlaying({"application.id=us.zoom.xos"}), env);
  // A second client of the same process: the recording side of the call.
  Child recorder(pacatRecording({"application.id=us.zoom.xos",
                                 "application.process.id=" + std::to_string(player.pid())}),
                 env);
  Child outputOnly(pacatPlaying({"application.id=com.tinyspeck.slackmacgap"}), env);
  Child inputOnly(pacatRecording({"application.id=Cisco-Systems.Spark"}), env);

  // The playing and the recording client connect separately, so for a while the row can show one
  // direction alone. Waiting for both at once avoids judging the half-built state.
  auto call = settledProcess(audio, player.pid(), [](const ProcessRow& row) {
    return row.input == 1 && row.output == 1;
  });
  ASSERT_TRUE(call);
  EXPECT_NE(call->id, 0u);
  EXPECT_EQ(call->bundle, "us.zoom.xos");
  // The recorder runs under a pid of its own but reports the player's in application.process.id.
  // The list goes by the reported one, so the two clients make one row with both directions, and
  // the recorder's real pid finds nothing.
  EXPECT_FALSE(processWithPID(audio, recorder.pid())) << "grouped under the reported pid";

  auto slack = settledProcess(audio, outputOnly.pid(), [](const ProcessRow& row) { return row.output == 1; });
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->bundle, "com.tinyspeck.slackmacgap");
  EXPECT_EQ(slack->input, 0u);

  auto webex = settledProcess(audio, inputOnly.pid(), [](const ProcessRow& row) { return row.input == 1; });
  ASSERT_TRUE(webex);
  EXPECT_EQ(webex->output, 0u);

  // Object ids stay while the process stays connected, and differ between processes.
  for (int poll = 0; poll < 3; ++poll) {
    // The row is fetched from the list again on each pass, so an id handed out anew per query
    // would differ from the one in `call`.
    EXPECT_EQ(processWithPID(audio, player.pid())->id, call->id);
  }
  EXPECT_NE(slack->id, call->id);
  EXPECT_NE(webex->id, slack->id);

  // Gone with its last client.
  recorder.kill();
  player.kill();
  // Both clients fed this row, so it takes the end of both to remove it. The list catches up with
  // a killed client after a moment, hence the repeated check.
  EXPECT_TRUE(eventually([&] { return !processWithPID(audio, player.pid()); }));
}

// Three streams that exist without using a microphone or making sound: one records what the
// default sink plays, and two are corked, that is paused. Counting any of them as a running
// direction would make a silent client look like half of a call.
TEST_F(PulseServer, RecordingAMonitorOrACorkedStreamIsNotInput) {
  Child monitor(pacatRecording({"application.id=us.zoom.monitor"}, defaultSinkUID(audio) + ".monitor"), env);
  Child corkedRecorder({testClientPath(), "--record", "--corked", "--client-prop",
                        "application.id=us.zoom.corked"},
                       env);
  Child corkedPlayer({testClientPath(), "--play", "--corked", "--client-prop",
                      "application.id=us.zoom.corkedplay"},
                     env);
  for (Child* child : {&monitor, &corkedRecorder, &corkedPlayer}) {
    // Connected and streaming (the stream shows through its identity)...
    auto row = settledProcess(audio, child->pid(), [](const ProcessRow&) { return true; });
    ASSERT_TRUE(row) << child->pid();
    // A zero right after connecting could just mean that the direction has not been noticed yet.
    // The pause gives a wrongly counted stream time to show up before the row is read again and
    // its zeros are believed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    row = processWithPID(audio, child->pid());
    ASSERT_TRUE(row);
    // ...but neither direction runs.
    EXPECT_EQ(row->input, 0u) << *row->bundle;
    EXPECT_EQ(row->output, 0u) << *row->bundle;
  }
}

// A connection of the test's own that moves recording streams. It stays
// connected for the whole test, so that a move is the only change the server
// announces (a pactl per move would also announce its own client).
class StreamMover {
 public:
  // The loop runs in a thread of its own, so the context is made and connected under the loop's
  // lock. pa_threaded_mainloop_wait releases that lock while it sleeps, and `wake` ends the sleep
  // at each change of state. The loop stops at READY or at a state that is no longer good; after a
  // failed connection the requests below yield null operations, which `run` passes over.
  explicit StreamMover(const std::string& server) : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "stream mover");
    pa_context_set_state_callback(context_, &StreamMover::wake, loop_);
    pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
           pa_context_get_state(context_) != PA_CONTEXT_READY) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  // The context is closed under the lock because the loop's thread is still running and may be
  // using it. The lock must be given up before the stop, which waits for that thread: a thread
  // that still needed the lock could never finish. The loop is freed last, since the context's
  // state callback signals it.
  ~StreamMover() {
    pa_threaded_mainloop_lock(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  // Both pointers are owned and released in the destructor, so a copy would release them a second
  // time.
  StreamMover(const StreamMover&) = delete;
  StreamMover& operator=(const StreamMover&) = delete;

  // The recording stream that carries this application.id, or PA_INVALID_INDEX.
  std::uint32_t recordingOf(const std::string& applicationID) {
    struct Search {
      std::string wanted;
      std::uint32_t found = PA_INVALID_INDEX;
    } search{applicationID};
    // The callback runs once per recording stream and once more at the end of the list, with `eol`
    // set and no info, which is why `info` is tested before its properties are read. A stream
    // without the property gives a null id and is passed over. If several streams carried the id,
    // the last one listed would be returned.
    run(pa_context_get_source_output_info_list(
        context_,
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
          auto* into = static_cast<Search*>(userdata);
          const char* id = info != nullptr && eol == 0
                               ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_ID)
                               : nullptr;
          if (id != nullptr && into->wanted == id) into->found = info->index;
        },
        &search));
    return search.found;
  }

  // Returns true only when the server confirmed the move. A request that could not be made leaves
  // `moved` at false, just as a refusal does.
  bool move(std::uint32_t stream, const std::string& source) {
    bool moved = false;
    run(pa_context_move_source_output_by_name(
        context_, stream, source.c_str(),
        [](pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; },
        &moved));
    return moved;
  }

  std::string defaultSource() {
    std::string name;
    // The info structure belongs to the library and is valid only during the callback, so the name
    // is copied into the caller's string. Without an answer the string stays empty.
    run(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          if (info != nullptr) *static_cast<std::string*>(userdata) = info->default_source_name;
        },
        &name));
    return name;
  }

 private:
  static void wake(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  // Blocks until the operation is done or cancelled. The callers depend on that: their callbacks
  // write through a pointer to a local variable, which has to outlive the operation, and the value
  // is returned right after this call. The reference to the operation is given up here as well.
  void run(pa_operation* operation) {
    // The library returns null instead of an operation when it cannot send the request, for
    // example without a ready connection. The caller's preset value then stands as the answer.
    if (operation == nullptr) return;
    pa_operation_set_state_callback(
        operation,
        [](pa_operation*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    pa_threaded_mainloop_lock(loop_);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_operation_unref(operation);
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
};

// Changes that leave every client in place (a stream moved to another source)
// still reach the list, poll after poll; the list is not a stale copy.
TEST_F(PulseServer, AStreamMovedBetweenSourcesChangesInputWhileTheClientStays) {
  // Connected before the recorder starts, so the mover's own arrival is already behind when the
  // moves begin and cannot be what refreshes the list.
  StreamMover mover(sharedServerAddress());
  Child recorder(pacatRecording({"application.id=us.zoom.moved"}), env);
  // Establishes the starting point for the moves: the recorder is on the default source and counts
  // as input, so the first move, to the monitor, has to change the value.
  ASSERT_TRUE(settledProcess(audio, recorder.pid(), [](const ProcessRow& row) { return row.input == 1; }));
  const std::uint32_t stream = mover.recordingOf("us.zoom.moved");
  ASSERT_NE(stream, PA_INVALID_INDEX);
  const std::string source = mover.defaultSource();
  const std::string monitor = defaultSinkUID(audio) + ".monitor";

  // Each target turns the expected value over, 1 at the start, then 0, 1 and 0, so a list left
  // over from the step before cannot pass. Going back to the monitor a second time shows that the
  // change is followed in both directions more than once.
  for (const auto& [target, expectedInput] :
       {std::pair{monitor, 0u}, std::pair{source, 1u}, std::pair{monitor, 0u}}) {
    ASSERT_TRUE(mover.move(stream, target)) << target;
    const std::uint32_t input = expectedInput;  // a lambda may not capture a structured binding everywhere
    const auto row =
        settledProcess(audio, recorder.pid(), [&](const ProcessRow& r) { return r.input == input; });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->input, input) << "recording from " << target;
  }
}

// The first client has the identity on its stream alone, and the row takes it from there. The
// second has none in either place: it still gets a row with its running direction, but its bundle
// is nullopt, not an empty string.
TEST_F(PulseServer, IdentityFallsBackToTheStreamsAndIsNullWithoutOne) {
  Child streamNamed({testClientPath(), "--play", "--stream-prop", "application.id=com.google.Chrome"}, env);
  Child anonymous(pacatPlaying({}), env);
  auto chrome = settledProcess(audio, streamNamed.pid(), [](const ProcessRow& row) { return row.output == 1; });
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->bundle, "com.google.Chrome");
  auto nameless = settledProcess(audio, anonymous.pid(), [](const ProcessRow& row) { return row.output == 1; });
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->bundle, std::nullopt);
}

// Real applications set no application.id; their client's name and
// executable name them. A Chromium-family browser records through
// "<Product> input" and plays through "<Product>", both from one process.
TEST_F(PulseServer, RealApplicationsAreRecognisedByNameAndExecutable) {
  Child chromePlaying(pacatAs(false, "Google Chrome", "chrome"), env);
  // Reports the playing client's pid, as a browser does that records and plays from one process.
  // The two clients must therefore merge into one row with both directions, although their names
  // differ by the " input" ending.
  Child chromeRecording(pacatAs(true, "Google Chrome input", "chrome", chromePlaying.pid()), env);
  // This client and the next share the name "Chromium", so the name alone cannot tell them apart.
  // The executable decides: "slack" is known, while "electron" could belong to many applications
  // and leaves the bundle empty.
  Child slack(pacatAs(false, "Chromium", "slack"), env);
  Child electron(pacatAs(false, "Chromium", "electron"), env);
  Child firefox(pacatAs(true, "Firefox", "firefox-esr"), env);

  const auto both = [](const ProcessRow& row) { return row.input == 1 && row.output == 1; };
  const auto output = [](const ProcessRow& row) { return row.output == 1; };
  const auto chrome = settledProcess(audio, chromePlaying.pid(), both);
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->bundle, "com.google.Chrome");
  EXPECT_FALSE(processWithPID(audio, chromeRecording.pid()));
  const auto slackRow = settledProcess(audio, slack.pid(), output);
  ASSERT_TRUE(slackRow);
  EXPECT_EQ(slackRow->bundle, "com.tinyspeck.slackmacgap");
  const auto electronRow = settledProcess(audio, electron.pid(), output);
  ASSERT_TRUE(electronRow);
  EXPECT_EQ(electronRow->bundle, std::nullopt) << "a generic name names nobody";
  const auto firefoxRow =
      settledProcess(audio, firefox.pid(), [](const ProcessRow& row) { return row.input == 1; });
  ASSERT_TRUE(firefoxRow);
  EXPECT_EQ(firefoxRow->bundle, "org.mozilla.firefox");
}

// A client of PipeWire's own protocol is the process the server saw on its
// socket, whatever pid its streams claim.
TEST_F(PulseServer, ANativePipeWireClientIsThePidTheServerChecked) {
  if (!onPipeWire()) GTEST_SKIP() << "native clients exist on PipeWire only";
  const std::string wav = writeSilentWav(60);
  const std::string recorded = wav + ".recorded.wav";
  // A copy, so that the properties added below reach just the two native clients started here.
  std::vector<std::string> zoomEnv = env;
  zoomEnv.push_back(
      "PIPEWIRE_PROPS={ application.name=\"ZOOM VoiceEngine\" application.process.binary=zoom "
      "application.process.id=4 }");
  {
    // The inner block destroys both clients before the files are removed, as one plays from the
    // first file and the other writes to the second.
    Child player(pwPlaying(wav), zoomEnv);
    Child recorder(pwRecording(recorded), zoomEnv);
    const auto played =
        settledProcess(audio, player.pid(), [](const ProcessRow& row) { return row.output == 1; });
    ASSERT_TRUE(played);
    EXPECT_EQ(played->bundle, "us.zoom.xos") << "named by its stream";
    EXPECT_EQ(played->input, 0u);
    const auto recording =
        settledProcess(audio, recorder.pid(), [](const ProcessRow& row) { return row.input == 1; });
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->bundle, "us.zoom.xos");
    // Both clients claim pid 4 and carry the same application name, yet they remain two rows with
    // separate ids, because they are grouped by the pid the server saw. Grouping by the claim
    // would have merged them into one row with both directions.
    EXPECT_NE(recording->id, played->id);
    EXPECT_FALSE(processWithPID(audio, 4));
  }
  std::remove(wav.c_str());
  std::remove(recorded.c_str());
}

// A client may set pipewire.* properties of its own. One that claims a
// checked pid (and, on PulseAudio, PipeWire's own protocol: pipewire-pulse
// refuses a client that sets that one) is the pid it reports: on PulseAudio
// nothing was checked, and pipewire-pulse stamps its own pid over the claim.
TEST_F(PulseServer, AClientClaimingAServerCheckedPidIsItsReportedPid) {
  std::vector<std::string> claims{"application.id=us.zoom.claimant", "pipewire.sec.pid=1"};
  if (!onPipeWire()) claims.push_back("pipewire.protocol=protocol-native");
  Child claimant(pacatPlaying(claims), env);
  const auto row =
      settledProcess(audio, claimant.pid(), [](const ProcessRow& row) { return row.output == 1; });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->bundle, "us.zoom.claimant");
  EXPECT_FALSE(processWithPID(audio, 1)) << "the claimed pid was taken as checked";
}

TEST_F(PulseServer, AClientWithoutAProcessIdIsLeftOut) {
  Child pidless(pacatPlaying({"application.id=us.zoom.nopid", "application.process.id=none"}), env);
  // A missing row says little while the list may not have caught up yet. This second client,
  // started after the one without a pid, shows that the list does take up clients of that time
  // before the absence is checked.
  Child witness(pacatPlaying({"application.id=us.zoom.witness"}), env);
  ASSERT_TRUE(settledProcess(audio, witness.pid(), [](const ProcessRow& row) { return row.output == 1; }));
  const auto rows = readProcesses(audio);
  ASSERT_TRUE(rows);
  // The client reports no usable pid to look it up by, so the whole list is searched for its
  // identity.
  for (const ProcessRow& row : *rows) EXPECT_NE(row.bundle, "us.zoom.nopid");
}

TEST_F(PulseServer, OurOwnClientShowsWithTheToolsIdentity) {
  // Read once, without waiting: the query itself goes through the connection whose client is
  // looked for, so that client is there by the time the answer comes.
  const auto own = processWithPID(audio, ::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->bundle, kPulseOwnApplicationID);
}

TEST_F(PulseServer, DefaultOutputIsTheDefaultSinkByName) {
  const auto first = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                 kAudioHardwarePropertyDefaultOutputDevice);
  const auto second = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                  kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, 0u);
  // Repeated reads must give the same object id for the same sink, since callers compare ids to
  // notice a change of the default output.
  EXPECT_EQ(first, second);
  EXPECT_EQ(readStringProperty(audio, *first, kAudioDevicePropertyDeviceUID), "corvela_null_sink");
  EXPECT_EQ(readProperty<std::uint32_t>(audio, *first, kAudioDevicePropertyDeviceIsAlive), 1u);
}

TEST_F(PulseServer, TapReportsFloatStereoAtTheSinksRate) {
  TapDescription description = stereoGlobalTapButExcludeProcesses({});
  description.uuid = "6F1C1D0A-0000-4000-8000-000000000001";
  AudioObjectID tap = 0;
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(description, &tap), 0);
  EXPECT_NE(tap, 0u);
  // The numbers have to agree with one another: two channels of 32 bits are 64 bits, so a frame
  // takes 8 bytes, and with one frame per packet a packet takes 8 as well. That the frame counts
  // both channels also means that they are interleaved in one buffer; separate buffers would show
  // 4 bytes per frame.
  const auto format = readProperty<AudioStreamBasicDescription>(audio, tap, kAudioTapPropertyFormat);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mSampleRate, 48000.0);  // the private server's sink runs at 48 kHz
  EXPECT_EQ(format->mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(format->mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  EXPECT_EQ(format->mChannelsPerFrame, 2u);
  EXPECT_EQ(format->mBitsPerChannel, 32u);
  EXPECT_EQ(format->mBytesPerFrame, 8u);
  EXPECT_EQ(format->mBytesPerPacket, 8u);
  EXPECT_EQ(format->mFramesPerPacket, 1u);
  EXPECT_EQ(audio.AudioHardwareDestroyProcessTap(tap), 0);
  // The id dies with the tap: reading the format through it must fail, not return the old
  // description.
  EXPECT_FALSE(readProperty<AudioStreamBasicDescription>(audio, tap, kAudioTapPropertyFormat));
}

TEST_F(PulseServer, TapsTheSoundServerCannotMakeAreRefused) {
  // Each variant departs from the plain stereo tap of everything in a single field, so a refusal
  // can be laid to that field. The four cover excluding a process, tapping only chosen processes,
  // a tap that is not stereo, and muting what is tapped.
  auto variant = [](auto change) {
    TapDescription description = stereoGlobalTapButExcludeProcesses({});
    change(description);
    return description;
  };
  const std::vector<TapDescription> refused = {
      variant([](TapDescription& d) { d.excludedProcesses = {0x100}; }),
      variant([](TapDescription& d) { d.isExclusive = false; }),
      variant([](TapDescription& d) { d.isStereo = false; }),
      variant([](TapDescription& d) { d.muteBehavior = CATapMuted; }),
  };
  for (const TapDescription& description : refused) {
    AudioObjectID tap = 0;
    EXPECT_NE(audio.AudioHardwareCreateProcessTap(description, &tap), 0);
    // A refused call must leave the id at 0, so that a caller cannot mistake it for a tap to use
    // or destroy.
    EXPECT_EQ(tap, 0u);
  }
}

TEST_F(PulseServer, AggregateDevicesAreCheckedAgainstWhatExists) {
  TapDescription tapDescription = stereoGlobalTapButExcludeProcesses({});
  tapDescription.uuid = "6F1C1D0A-0000-4000-8000-000000000002";
  AudioObjectID tap = 0;
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(tapDescription, &tap), 0);
  const std::string sink = defaultSinkUID(audio);
  ASSERT_FALSE(sink.empty());

  // Builds a description that is valid as it stands and then lets the caller spoil it. The same
  // helper with an empty change is accepted further down, which shows that the refusals in the
  // table come from the change and not from the common part.
  auto description = [&](auto change) {
    AggregateDeviceDescription d;
    d.name = "CorvelaAudioCapture";
    d.uid = "tech.corvela.audio.TEST";
    d.mainSubDevice = sink;
    d.isPrivate = true;
    d.tapAutoStart = true;
    d.subDevices = {{sink}};
    d.taps = {{tapDescription.uuid, true}};
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    AggregateDeviceDescription description;
  };
  const std::vector<Case> refused = {
      {"no main device", description([](auto& d) { d.mainSubDevice = ""; d.subDevices = {{""}}; })},
      {"unknown main device", description([](auto& d) { d.mainSubDevice = "no_such_sink"; })},
      {"an alias, not a name", description([](auto& d) { d.mainSubDevice = "@DEFAULT_SINK@"; })},
      {"a source, not a sink", description([](auto& d) { d.mainSubDevice = "corvela_null_source"; })},
      {"unknown sub-device", description([](auto& d) { d.subDevices = {{"no_such_sink"}}; })},
      {"unknown tap", description([](auto& d) { d.taps = {{"6F1C1D0A-0000-4000-8000-00000000FFFF", true}}; })},
      {"no tap", description([](auto& d) { d.taps.clear(); })},
  };
  for (const Case& c : refused) {
    AudioObjectID device = 0;
    EXPECT_NE(audio.AudioHardwareCreateAggregateDevice(c.description, &device), 0) << c.name;
    EXPECT_EQ(device, 0u) << c.name;
  }

  AudioObjectID device = 0;
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(description([](auto&) {}), &device), 0);
  EXPECT_NE(device, 0u);
  EXPECT_EQ(readStringProperty(audio, device, kAudioDevicePropertyDeviceUID), "tech.corvela.audio.TEST");
  EXPECT_EQ(readProperty<std::uint32_t>(audio, device, kAudioDevicePropertyDeviceIsAlive), 1u);
  EXPECT_EQ(audio.AudioHardwareDestroyAggregateDevice(device), 0);
  // The first destroy ends the id, so a second one must report an error instead of quietly
  // succeeding.
  EXPECT_NE(audio.AudioHardwareDestroyAggregateDevice(device), 0);
  // Destroyed after the device that names it. The creation that follows uses the very description
  // accepted above, so its refusal can come only from the missing tap.
  EXPECT_EQ(audio.AudioHardwareDestroyProcessTap(tap), 0);

  // Once the tap is gone, a device cannot name it.
  EXPECT_NE(audio.AudioHardwareCreateAggregateDevice(description([](auto&) {}), &device), 0);
}

TEST_F(PulseServer, TheAggregatesInputIsTheTapsStereoBufferAndNotificationsNeedNoRunLoop) {
  EXPECT_EQ(detachNotificationsFromRunLoop(audio), 0);
  TapDescription tapDescription = stereoGlobalTapButExcludeProcesses({});
  tapDescription.uuid = "6F1C1D0A-0000-4000-8000-000000000004";
  AudioObjectID tap = 0;
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(tapDescription, &tap), 0);
  const auto sink = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_TRUE(sink);
  const std::string uid = defaultSinkUID(audio);
  AggregateDeviceDescription description;
  description.uid = "tech.corvela.audio.LAYOUT";
  description.mainSubDevice = uid;
  description.subDevices = {{uid}};
  description.taps = {{tapDescription.uuid, true}};
  AudioObjectID device = 0;
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(description, &device), 0);
  EXPECT_EQ(readInputChannels(audio, device), (std::vector<std::uint32_t>{2}));
  // The sink itself offers no input buffers. Nothing therefore stands before the tap's buffer in
  // the aggregate device, and the range found below is the whole list: first 0, count 1, list size
  // 1.
  EXPECT_EQ(readInputChannels(audio, *sink), (std::vector<std::uint32_t>{}));
  const TapBufferRange range = findTapBuffers(audio, device, *sink, nullptr);
  EXPECT_EQ(range.first, 0u);
  EXPECT_EQ(range.count, 1u);
  EXPECT_EQ(range.listSize, 1u);
  EXPECT_EQ(audio.AudioHardwareDestroyAggregateDevice(device), 0);
  EXPECT_EQ(audio.AudioHardwareDestroyProcessTap(tap), 0);
}

TEST(PulseNoServer, EveryCallThatNeedsAServerFails) {
  PulseAudioSystem audio(optionsFor("unix:/nonexistent/corvela/native"));
  const AudioObjectPropertyAddress list = propAddr(kAudioHardwarePropertyProcessObjectList);
  // An arbitrary preset, which the check after the call finds unchanged: a failed size query must
  // not write a size, or a caller could allocate by it.
  std::uint32_t size = 1234;
  EXPECT_NE(audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 1234u);
  AudioObjectID ids[4] = {};
  size = sizeof ids;
  EXPECT_NE(audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids), 0);

  AudioObjectID device = 77;
  std::uint32_t deviceSize = sizeof device;
  const AudioObjectPropertyAddress output = propAddr(kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_NE(audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &output, 0, nullptr, &deviceSize, &device), 0);
  EXPECT_EQ(device, 77u) << "a failed read leaves the preset value";

  AudioObjectID tap = 0;
  // This call is held to one particular error code, while the failed reads above need only be
  // nonzero. The same code is expected when a server that was running goes away.
  EXPECT_EQ(audio.AudioHardwareCreateProcessTap(stereoGlobalTapButExcludeProcesses({}), &tap),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(tap, 0u);
}

// Plays the tone into the server's default sink while the device records it.
class PulseCapture : public ::testing::Test {
 protected:
  PrivateServer server;  // its own, so that no other test plays into the sink
  // Declared after `server` because its initialiser asks for the server's address. Members are
  // destroyed in the reverse order, so this connection is closed while the server object still
  // exists.
  PulseAudioSystem audio{optionsFor(server.address())};
  AudioObjectID tap = 0;
  AudioObjectID device = 0;
  AudioDeviceIOProcID proc = nullptr;
  CaptureSink sink;

  // Builds the capture chain in the order of its dependencies: the default sink's name, the tap,
  // the aggregate device that names both, then the IO procedure that delivers to `sink`. Nothing
  // is started, so a test decides when recording begins. A failed ASSERT here skips the test body,
  // but TearDown still runs.
  void SetUp() override {
    const auto output = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                    kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_TRUE(output);
    const std::string uid = readStringProperty(audio, *output, kAudioDevicePropertyDeviceUID).value_or("");
    TapDescription description = stereoGlobalTapButExcludeProcesses({});
    description.name = "corvela-audio-tap";
    description.isPrivate = true;
    description.uuid = "6F1C1D0A-0000-4000-8000-000000000003";
    ASSERT_EQ(audio.AudioHardwareCreateProcessTap(description, &tap), 0);
    AggregateDeviceDescription aggregate;
    aggregate.name = "CorvelaAudioCapture";
    aggregate.uid = "tech.corvela.audio.CAPTURE";
    aggregate.mainSubDevice = uid;
    aggregate.subDevices = {{uid}};
    aggregate.taps = {{description.uuid, true}};
    ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate, &device), 0);
    ASSERT_EQ(audio.AudioDeviceCreateIOProcID(device, &CaptureSink::ioProc, &sink, &proc), 0);
  }

  void TearDown() override {
    // Undone in the reverse order of SetUp: the procedure before its device, the device before the
    // tap it names. The members are read at this moment, so a test that replaced the device and
    // procedure has its replacements removed.
    audio.AudioDeviceDestroyIOProcID(device, proc);
    audio.AudioHardwareDestroyAggregateDevice(device);
    audio.AudioHardwareDestroyProcessTap(tap);
  }

  // Runs pactl against the private server and returns what it printed. The shell takes the
  // assignment in front of the command as its environment, so the test's own environment is not
  // changed.
  std::string pactl(const std::string& arguments) {
    std::string listing;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("PULSE_SERVER=" + server.address() + " pactl " + arguments).c_str(), "r"),
        &::pclose);
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) listing += buffer;
    // Trailing white space is cut so that the output can be built into another command:
    // load-module prints the module's index and a newline, and the index is later appended to
    // "unload-module ". The cast is needed because isspace is undefined for negative char values.
    while (!listing.empty() && std::isspace(static_cast<unsigned char>(listing.back()))) {
      listing.pop_back();
    }
    return listing;
  }

  // The names of the sources our recording streams record, as the server lists them.
  std::vector<std::string> ourStreamSources() {
    // The list of streams gives a source by its index and not its name, so the short list of
    // sources is read first to translate. A line starting with "1" and "corvela_null_sink.monitor"
    // becomes the entry from "1" to that name, and the rest of the line is dropped.
    std::map<std::string, std::string> sourceNames;  // index to name
    std::istringstream sources(pactl("list sources short"));
    for (std::string index, name, rest; sources >> index >> name && std::getline(sources, rest);) {
      sourceNames[index] = name;
    }
    std::vector<std::string> found;
    const std::string listing = pactl("list source-outputs");
    const std::string ours = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    // Cuts the listing into one block per stream, from one heading to the next; the last block
    // runs to the end of the text. Looking for pid and source inside the same block keeps our pid
    // from being paired with another client's source.
    for (std::size_t at = listing.find("Source Output #"); at != std::string::npos;) {
      const std::size_t next = listing.find("Source Output #", at + 1);
      const std::string block = listing.substr(at, next == std::string::npos ? next : next - at);
      std::smatch source;
      if (block.find(ours) != std::string::npos &&
          std::regex_search(block, source, std::regex("\n\\s*Source: ([0-9]+)\n"))) {
        // An index that was not in the list of sources read just before gives an empty name, which
        // then fails the caller's comparison and does not drop out unseen.
        found.push_back(sourceNames[source[1]]);
      }
      at = next;
    }
    return found;
  }

  bool ourStreamIsOnTheServer() {
    std::string listing;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("PULSE_SERVER=" + server.address() + " pactl list source-outputs").c_str(), "r"),
        &::pclose);
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) listing += buffer;
    // The closing quote is part of the search, so pid 12 does not match a stream of pid 123.
    return listing.find("application.process.id = \"" + std::to_string(::getpid()) + "\"") !=
           std::string::npos;
  }
};

TEST_F(PulseCapture, ATonePlayedIntoTheDefaultSinkComesOutAsFloatStereo) {
  // Recording starts before the player, so the beginning of the tone is captured too and its full
  // length can be checked.
  ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
  const std::string tone = writeToneFile(1.0);
  {
    Child player(pacatPlayingTone(tone), server.clientEnvironment());
    EXPECT_EQ(player.waitExit(10.0), 0);
  }
  // The tail of the tone and some silence after it.
  eventually([&] { return sink.frameCount() > 48000 * 3 / 2; });

  // The tool's own capture is no microphone use, and carries the tool's identity.
  const auto own = processWithPID(audio, ::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->bundle, kPulseOwnApplicationID);
  // Our recording stream is on the server at this moment, yet it records a monitor and so must not
  // count as input. Otherwise the tool would see its own capture as somebody using the microphone.
  EXPECT_EQ(own->input, 0u);
  EXPECT_TRUE(ourStreamIsOnTheServer());

  // Stopped before the samples are analysed, so that the recording no longer grows meanwhile.
  ASSERT_EQ(audio.AudioDeviceStop(device, proc), 0);
  std::remove(tone.c_str());

  std::lock_guard lock(sink.mutex);
  EXPECT_FALSE(sink.badShape) << "every call gets one interleaved two-channel buffer";
  // The channels carry different tones, 1000 Hz at amplitude 0.5 on the left and 500 Hz at 0.25 on
  // the right, so swapped or mixed channels would show. A sine's RMS is its amplitude divided by
  // the square root of 2, about 0.354 and 0.177 here. The length may be off by 2400 frames, which
  // is 50 ms.
  const ChannelStats left = analyseChannel(sink.samples, 0, 48000);
  const ChannelStats right = analyseChannel(sink.samples, 1, 48000);
  EXPECT_LE(left.gapFrames, toleratedGapFrames()) << "silence inside the tone";
  EXPECT_NEAR(double(left.frames - left.gapFrames), 48000.0, 2400.0) << "one second of tone";
  EXPECT_NEAR(left.frequency, 1000.0, 5.0);
  EXPECT_NEAR(left.rms, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(right.frequency, 500.0, 5.0);
  EXPECT_NEAR(right.rms, 0.25 / std::sqrt(2.0), 0.01);

  // Small fragments: a buffer holds tens of milliseconds, not the library's
  // default of seconds.
  std::vector<std::uint32_t> sizes = sink.byteSizes;
  std::sort(sizes.begin(), sizes.end());
  ASSERT_FALSE(sizes.empty());
  // The middle value of the sorted sizes is judged, so a few large buffers after a stall do not
  // fail the test. The limit is 48000 frames times 8 bytes divided by 20, that is 19200 bytes or
  // 50 ms of sound.
  EXPECT_LE(sizes[sizes.size() / 2], 48000u * 8u / 20u);
}

TEST_F(PulseCapture, StopReturnsOnlyOnceNoCallbackRunsAndReleasesTheStream) {
  // With callbacks this long, a stop is likely to arrive while one is running, which is the case
  // where returning too early would show.
  sink.delayMilliseconds = 15;  // callbacks that take a while
  ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
  ASSERT_TRUE(eventually([&] { return sink.calls.load() >= 5; }));
  ASSERT_EQ(audio.AudioDeviceStop(device, proc), 0);
  EXPECT_EQ(sink.inside.load(), 0);
  const std::size_t callsAtStop = sink.calls.load();
  // Long enough for many more callbacks of 15 ms, so an unchanged count means that delivery has
  // really ended and was not merely between two calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink.calls.load(), callsAtStop);
  EXPECT_TRUE(eventually([&] { return !ourStreamIsOnTheServer(); }));

  // The device can run again.
  ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
  // The count goes on from the first run, as the same procedure and sink are used again. It has to
  // rise above the value noted at the stop.
  EXPECT_TRUE(eventually([&] { return sink.calls.load() > callsAtStop; }));
  EXPECT_EQ(audio.AudioDeviceStop(device, proc), 0);
}

TEST_F(PulseCapture, TheDeviceDiesWithTheServerAndTheNextQueryReconnects) {
  ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
  Child caller(pacatPlaying({"application.id=us.zoom.xos"}), server.clientEnvironment());
  // Shows that the list works while the server is up, so its failure after the stop can be put
  // down to the lost server.
  ASSERT_TRUE(settledProcess(audio, caller.pid(), [](const ProcessRow& row) { return row.output == 1; }));
  EXPECT_EQ(readProperty<std::uint32_t>(audio, device, kAudioDevicePropertyDeviceIsAlive), 1u);

  server.stop();
  // With no server left to ask, this read must still succeed and say 0. A failed read gives
  // nullopt, which is not equal to 0u, so the device has to remember its own death.
  EXPECT_TRUE(eventually([&] {
    return readProperty<std::uint32_t>(audio, device, kAudioDevicePropertyDeviceIsAlive) == 0u;
  }));
  EXPECT_FALSE(readProcesses(audio)) << "the list read fails while there is no server";
  AudioObjectID newTap = 0;
  EXPECT_EQ(audio.AudioHardwareCreateProcessTap(stereoGlobalTapButExcludeProcesses({}), &newTap),
            kAudioHardwareNotRunningError);
  // Stopping a device whose server is gone still succeeds, so a caller can clean up in its usual
  // order.
  EXPECT_EQ(audio.AudioDeviceStop(device, proc), 0);

  // `audio` keeps the address it was given at construction, so the restarted server has to answer
  // there. Nothing tells `audio` to reconnect; the next read of the process list has to do it.
  server.start();
  Child nextCaller(pacatPlaying({"application.id=us.zoom.xos"}), server.clientEnvironment());
  EXPECT_TRUE(settledProcess(audio, nextCaller.pid(), [](const ProcessRow& row) { return row.output == 1; }));
  // A device of the old connection stays dead and cannot start again.
  EXPECT_EQ(readProperty<std::uint32_t>(audio, device, kAudioDevicePropertyDeviceIsAlive), 0u);
  EXPECT_NE(audio.AudioDeviceStart(device, proc), 0);
}

// A capture's periodic check reads the default output every half second.
// While the server announces no change of it, the answer needs no round trip:
// it comes even while the server is stopped, where a request would wait out
// its time-out and fail. A change the server announces is read at once, well
// within the few seconds the name is kept at most.
TEST_F(PulseCapture, TheDefaultOutputIsKeptUntilTheServerAnnouncesAChange) {
  if (onPipeWire()) GTEST_SKIP() << "the private PipeWire's pid is its supervisor's";
  const auto defaultUID = [&] {
    const auto output = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                    kAudioHardwarePropertyDefaultOutputDevice);
    return output ? readStringProperty(audio, *output, kAudioDevicePropertyDeviceUID) : std::nullopt;
  };
  // Also fetches the name while the server can still answer. Without this read there would be
  // nothing kept to fall back on once the server is stopped.
  ASSERT_EQ(defaultUID(), "corvela_null_sink");
  const pid_t serverPid = server.pid();
  // Must hold before any kill: a pid of 0 would send the signal to the test's own process group,
  // and a negative one to a whole group or to every process it may reach.
  ASSERT_GT(serverPid, 0);
  ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
  // Merely stored here and compared after SIGCONT, so that the server runs again before the result
  // is judged.
  const auto whileStopped = defaultUID();
  ::kill(serverPid, SIGCONT);
  EXPECT_EQ(whileStopped, "corvela_null_sink");

  pactl("load-module module-null-sink sink_name=corvela_announced_sink rate=48000");
  pactl("set-default-sink corvela_announced_sink");
  EXPECT_TRUE(eventually([&] { return defaultUID() == "corvela_announced_sink"; }, 2.0));
}

// What the capture logic does when the recording stops coming or its sink
// goes: the tap stays, the aggregate device and its IO procedure are made
// again around the default output, and the new device records that sink's
// monitor. Every block's mHostTime is on the system's host clock, beside its
// sample time.
TEST_F(PulseCapture, ARebuiltDeviceRecordsTheDefaultSinksMonitorAndBlocksCarryHostTimes) {
  const std::uint64_t started = audio.AudioGetCurrentHostTime();
  ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
  // The analysis at the end requires at least 30 time stamps from this first device, so that many
  // callbacks are awaited before it is replaced.
  ASSERT_TRUE(eventually([&] { return sink.calls.load() >= 30; }));
  EXPECT_EQ(ourStreamSources(), std::vector<std::string>{"corvela_null_sink.monitor"});

  // One sink per rebuilt device, so the time stamps of the three devices stay apart and each set
  // can be compared with its own run. `rebuild` takes the next element at every call, so two calls
  // are all the array allows.
  CaptureSink rebuiltSinks[2];
  int rebuilds = 0;
  auto rebuild = [&] {
    EXPECT_EQ(audio.AudioDeviceStop(device, proc), 0);
    EXPECT_EQ(audio.AudioDeviceDestroyIOProcID(device, proc), 0);
    EXPECT_EQ(audio.AudioHardwareDestroyAggregateDevice(device), 0);
    // Asked again at each rebuild, so the new device is made around whatever is the default by
    // then. The ASSERTs in this lambda leave the lambda alone; the test itself goes on after them.
    const auto output = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                    kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_TRUE(output);
    const std::string uid =
        readStringProperty(audio, *output, kAudioDevicePropertyDeviceUID).value_or("");
    AggregateDeviceDescription aggregate;
    aggregate.uid = "tech.corvela.audio.REBUILT" + std::to_string(rebuilds);
    aggregate.mainSubDevice = uid;
    aggregate.subDevices = {{uid}};
    // The uuid of the tap made in SetUp, which outlives the devices. The aggregate's own uid, in
    // contrast, gets a number: REBUILT0, then REBUILT1.
    aggregate.taps = {{"6F1C1D0A-0000-4000-8000-000000000003", true}};
    ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate, &device), 0);
    CaptureSink& next = rebuiltSinks[rebuilds++];
    ASSERT_EQ(audio.AudioDeviceCreateIOProcID(device, &CaptureSink::ioProc, &next, &proc), 0);
    ASSERT_EQ(audio.AudioDeviceStart(device, proc), 0);
    EXPECT_TRUE(eventually([&] { return next.calls.load() >= 10; }));
  };

  // The user picked another output meanwhile.
  const std::string module =
      pactl("load-module module-null-sink sink_name=corvela_rebuilt_sink rate=48000");
  pactl("set-default-sink corvela_rebuilt_sink");
  // PipeWire's session manager takes the new default a moment later.
  ASSERT_TRUE(eventually([&] {
    const auto output = readProperty<AudioObjectID>(audio, kAudioObjectSystemObject,
                                                    kAudioHardwarePropertyDefaultOutputDevice);
    return output && readStringProperty(audio, *output, kAudioDevicePropertyDeviceUID) ==
                         "corvela_rebuilt_sink";
  }));
  const std::uint64_t firstEnded = audio.AudioGetCurrentHostTime();
  rebuild();
  // (The old device's streams leave the server's list a moment after its stop.)
  EXPECT_TRUE(eventually([&] {
    return ourStreamSources() == std::vector<std::string>{"corvela_rebuilt_sink.monitor"};
  })) << ourStreamSources().size() << " streams";

  // The recorded sink goes away: the device follows the default the server
  // falls back to at once, and stays alive. A rebuild (as when nothing came
  // for a while) records that default too.
  pactl("unload-module " + module);
  // No call is made on the device between the unload and this check, so the move to the other
  // monitor has to come from the audio system itself.
  EXPECT_TRUE(eventually([&] {
    return ourStreamSources() == std::vector<std::string>{"corvela_null_sink.monitor"};
  }));
  EXPECT_EQ(readProperty<std::uint32_t>(audio, device, kAudioDevicePropertyDeviceIsAlive), 1u);
  rebuild();
  EXPECT_TRUE(eventually([&] {
    return ourStreamSources() == std::vector<std::string>{"corvela_null_sink.monitor"};
  })) << ourStreamSources().size() << " streams";
  // Needed before the test returns: the rebuilt sinks are locals and gone by the time TearDown
  // destroys the procedure that writes to them. Once the stop has returned, no callback runs any
  // more.
  EXPECT_EQ(audio.AudioDeviceStop(device, proc), 0);

  // Each block's host time lies in its device's run and moves on with its
  // sample time; a clock of another kind or unit would fall outside.
  std::lock_guard lock(sink.mutex);
  ASSERT_GE(sink.inputTimes.size(), 30u);
  // The reference is the second block; the first is left out of the comparisons here and for the
  // rebuilt devices, which is why those need at least two.
  const AudioTimeStamp& first = sink.inputTimes[1];
  for (std::size_t i = 1; i < sink.inputTimes.size(); ++i) {
    const AudioTimeStamp& time = sink.inputTimes[i];
    ASSERT_NE(time.mFlags & kAudioTimeStampSampleTimeValid, 0u);
    // Host times are in nanoseconds, so this lets a block lie up to 200 ms before the start. The
    // allowance is added on the left because subtracting it from an unsigned time could wrap
    // around.
    EXPECT_GE(time.mHostTime + 200'000'000u, started);
    EXPECT_LE(time.mHostTime, firstEnded);
    const double bySamples = (time.mSampleTime - first.mSampleTime) / 48000.0;
    // Both distances come out in seconds: 4800 samples are 0.1 s, and so are 100,000,000 ns. The
    // subtraction is unsigned, so a block dated before the reference would wrap to a huge distance
    // and fail, and time running backwards does not go unnoticed.
    const double byHost = double(time.mHostTime - first.mHostTime) * 1e-9;
    EXPECT_NEAR(byHost, bySamples, 0.25);
  }
  for (CaptureSink& rebuilt : rebuiltSinks) {
    std::lock_guard rebuiltLock(rebuilt.mutex);
    ASSERT_GE(rebuilt.inputTimes.size(), 2u);
    // Blocks of a rebuilt device must belong to its own run, with the same 200 ms allowance. Time
    // stamps carried over from the first device's start would fall below this bound.
    EXPECT_GE(rebuilt.inputTimes[1].mHostTime + 200'000'000u, firstEnded);
  }
}

}  // namespace
}  // namespace corvela
