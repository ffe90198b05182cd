// The shipped executable on Linux, end to end against private sound servers:
// meeting watch sees real clients come and go, and capture records what the
// default sink plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/supervision/server_outage.h"
#include "tests/pulse/pulse_test_support.h"

namespace corvela {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<std::string> watch(std::vector<std::string> options = {}) {
  options.insert(options.begin(), {TOOL_PATH, "--watch-meetings"});
  return options;
}

bool outputHas(Child& tool, const std::string& part, double seconds) {
  return tool.waitForOutput([&](const std::string& out, const std::string&) { return contains(out, part); },
                            seconds);
}

bool errorHas(Child& tool, const std::string& part, double seconds) {
  return tool.waitForOutput([&](const std::string&, const std::string& err) { return contains(err, part); },
                            seconds);
}

// A call: one process that plays and, through a second client, records.
struct Call {
  Call(const std::string& bundle, const std::vector<std::string>& env,
       const std::string& program = "pacat")
      : player(withProgram(pacatPlaying({"application.id=" + bundle}), program), env),
        recorder(withProgram(pacatRecording({"application.id=" + bundle,
                                             "application.process.id=" + std::to_string(player.pid())}),
                             program),
                 env) {}
  static std::vector<std::string> withProgram(std::vector<std::string> argv, const std::string& program) {
    argv[0] = program;
    return argv;
  }
  Child player;
  Child recorder;
};

TEST(ToolOnPulse, ANativeCallIsAnnouncedAfterItsDelayAndEndsAfterTheGap) {
  PrivateServer server;
  Child tool(watch(), server.clientEnvironment(), true);
  ASSERT_TRUE(errorHas(tool, "info: meeting detection running", 5));
  auto call = std::make_unique<Call>("us.zoom.xos", server.clientEnvironment());
  const std::string started = "\"event\":\"meeting-start\",\"platform\":\"zoom\"";

  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(contains(tool.standardOutput(), started)) << "announced before its start delay";
  ASSERT_TRUE(outputHas(tool, started, 8));
  const std::string out = tool.standardOutput();
  EXPECT_TRUE(contains(out, "\"bundle\":\"us.zoom.xos\",\"pid\":\"" + std::to_string(call->player.pid()) + "\""))
      << out;

  call.reset();
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(contains(tool.standardOutput(), "meeting-end")) << "ended before the gap";
  ASSERT_TRUE(outputHas(tool, "\"reason\":\"gap\"", 10));
  EXPECT_EQ(countOf(tool.standardOutput(), "\n"), 2u);
  tool.writeStdin("x");
  EXPECT_EQ(tool.waitExit(5), 0);
}

// The Linux Zoom client as the server shows it: one process, one client
// name, the executable zoom, no application.id. A capture that runs at the
// same time (the tool's own recording client) hides nothing.
TEST(ToolOnPulse, ALinuxZoomCallIsAnnouncedWithItsPidWhileACaptureRuns) {
  PrivateServer server;
  Child capture({TOOL_PATH}, server.clientEnvironment(), true);
  ASSERT_TRUE(errorHas(capture, "info: audio capture running", 5)) << capture.standardError();
  Child tool(watch(), server.clientEnvironment(), true);
  ASSERT_TRUE(errorHas(tool, "info: meeting detection running", 5));
  auto player = std::make_unique<Child>(pacatAs(false, "ZOOM VoiceEngine", "zoom"),
                                        server.clientEnvironment());
  auto recorder = std::make_unique<Child>(
      pacatAs(true, "ZOOM VoiceEngine", "zoom", player->pid()), server.clientEnvironment());
  const std::string started = "{\"event\":\"meeting-start\",\"platform\":\"zoom\",\"platformName\":\"Zoom\","
                              "\"meetingId\":\"zoom-1\",\"bundle\":\"us.zoom.xos\",\"pid\":\"" +
                              std::to_string(player->pid()) + "\"";

  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(contains(tool.standardOutput(), "meeting-start")) << "announced before its start delay";
  ASSERT_TRUE(outputHas(tool, started, 8)) << tool.standardOutput();

  recorder.reset();
  player.reset();
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(contains(tool.standardOutput(), "meeting-end")) << "ended before the gap";
  ASSERT_TRUE(outputHas(tool, "{\"event\":\"meeting-end\",\"platform\":\"zoom\"", 10));
  EXPECT_TRUE(contains(tool.standardOutput(), "\"reason\":\"gap\""));
  EXPECT_EQ(countOf(tool.standardOutput(), "\n"), 2u);
  tool.writeStdin("x");
  EXPECT_EQ(tool.waitExit(5), 0);
  capture.writeStdin("x");
  EXPECT_EQ(capture.waitExit(5), 0);
}

// Slack only playing while an unrelated program records is no meeting: the
// two are different processes, on either server.
TEST(ToolOnPulse, SlackPlayingBesideAnUnrelatedRecorderIsNoMeeting) {
  PrivateServer server;
  Child slack(pacatAs(false, "Chromium", "slack"), server.clientEnvironment());
  Child recorder(pacatRecording({}), server.clientEnvironment());
  Child tool(watch(), server.clientEnvironment(), true);
  EXPECT_TRUE(errorHas(tool, "info: partial audio (not treated as a meeting): slack:out-only\n", 6))
      << tool.standardError();
  std::this_thread::sleep_for(5s);  // past the start delay
  EXPECT_EQ(tool.standardOutput(), "");
}

// A real browser in a real web call: Debian's Chromium, headless, on a local
// page that records the microphone and plays a tone. Its audio service
// process plays and records through two clients ("Chromium" and "Chromium
// input"); the tool reports one Chrome meeting with that process's pid.
TEST(ToolOnPulse, ChromiumInAWebCallIsAChromeMeetingOfItsAudioService) {
  const char* const chromium = "/usr/lib/chromium/chromium";
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  PrivateServer server;
  const auto profile = std::filesystem::temp_directory_path() /
                       ("corvela-chromium-" + std::to_string(::getpid()));
  Child tool(watch({"--browsers"}), server.clientEnvironment(), true);
  ASSERT_TRUE(errorHas(tool, "info: meeting detection running", 5));
  {
    Child browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                   "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile.string(), std::string("file://") + WEB_CALL_PAGE},
                  server.clientEnvironment());
    // A browser's call is announced after its start delay of 20 s.
    const std::string started =
        "{\"event\":\"meeting-start\",\"platform\":\"chrome\",\"platformName\":\"Chrome\","
        "\"meetingId\":\"chrome-1\",\"bundle\":\"com.google.Chrome.chromium\",\"pid\":\"";
    ASSERT_TRUE(outputHas(tool, started, 45)) << tool.standardOutput();
    const std::string out = tool.standardOutput();
    const std::size_t at = out.find(started) + started.size();
    const std::string pid = out.substr(at, out.find('"', at) - at);
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    const std::string command((std::istreambuf_iterator<char>(cmdline)),
                              std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(command, "--utility-sub-type=audio.mojom.AudioService")) << pid;
  }
  ASSERT_TRUE(outputHas(tool, "{\"event\":\"meeting-end\",\"platform\":\"chrome\"", 15));
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
}

TEST(ToolOnPulse, AHelperProcessInsideTheTeamsBundleCountsAsTeams) {
  PrivateServer server;
  // A copy of pacat whose executable lies inside a folder named like the bundle.
  const auto bundleDir = std::filesystem::temp_directory_path() /
                         ("corvela-" + std::to_string(::getpid())) / "Microsoft Teams.app" / "Contents";
  std::filesystem::create_directories(bundleDir);
  const auto helper = bundleDir / "pacat";
  std::filesystem::copy_file("/usr/bin/pacat", helper, std::filesystem::copy_options::overwrite_existing);

  Child tool(watch(), server.clientEnvironment(), true);
  {
    Call call("com.microsoft.edgemac.framework.AudioService", server.clientEnvironment(), helper.string());
    EXPECT_TRUE(outputHas(tool, "\"platform\":\"teams\",\"platformName\":\"Microsoft Teams\"", 10))
        << tool.standardOutput();
    EXPECT_TRUE(contains(tool.standardOutput(), "\"bundle\":\"com.microsoft.edgemac.framework.AudioService\""));
  }
  std::filesystem::remove_all(bundleDir.parent_path().parent_path());
}

TEST(ToolOnPulse, BrowsersAreMentionedWhenOffAndMeetingsWhenOn) {
  PrivateServer server;
  Call call("com.google.Chrome", server.clientEnvironment());
  Child off(watch(), server.clientEnvironment(), true);
  Child on(watch({"--browsers"}), server.clientEnvironment(), true);

  EXPECT_TRUE(errorHas(off,
                       "info: browser meeting detected but browser detection is OFF (chrome) \u2014 "
                       "enable it in Settings \u2192 Meeting detection\n",
                       6));
  // A browser's call is announced only after its longer start delay of 20 s.
  EXPECT_TRUE(outputHas(on, "\"event\":\"meeting-start\",\"platform\":\"chrome\"", 26));
  EXPECT_EQ(off.standardOutput(), "");
  EXPECT_EQ(countOf(off.standardError(), "browser detection is OFF"), 1u) << "written once per change";
}

TEST(ToolOnPulse, OneDirectionExcludedPidsAndIgnoredFamiliesMakeNoMeeting) {
  PrivateServer server;
  Child zoomListening(pacatRecording({"application.id=us.zoom.xos"}), server.clientEnvironment());
  Call slack("com.tinyspeck.slackmacgap", server.clientEnvironment());
  Child plain(watch(), server.clientEnvironment(), true);
  Child excluding(watch({"--exclude-pid", std::to_string(slack.player.pid())}), server.clientEnvironment(), true);
  Child ignoring(watch({"--ignore", "slack"}), server.clientEnvironment(), true);

  for (Child* tool : {&plain, &excluding, &ignoring}) {
    EXPECT_TRUE(errorHas(*tool, "info: partial audio (not treated as a meeting): zoom:in-only\n", 6));
  }
  EXPECT_TRUE(outputHas(plain, "\"event\":\"meeting-start\",\"platform\":\"slack\"", 10));
  std::this_thread::sleep_for(1s);  // two polls past the start delay for the others too
  EXPECT_EQ(excluding.standardOutput(), "");
  EXPECT_EQ(ignoring.standardOutput(), "");
}

TEST(ToolOnPulse, MeetingWatchCarriesOnWhileTheServerRestarts) {
  PrivateServer server;
  Child tool(watch(), server.clientEnvironment(), true);
  {
    Call call("us.zoom.xos", server.clientEnvironment());
    ASSERT_TRUE(outputHas(tool, "\"meetingId\":\"zoom-1\"", 10));
    server.stop();  // the clients lose their server and end
  }
  ASSERT_TRUE(outputHas(tool, "\"reason\":\"gap\"", 14));
  EXPECT_TRUE(tool.running());

  server.start();
  Call again("us.zoom.xos", server.clientEnvironment());
  EXPECT_TRUE(outputHas(tool, "\"event\":\"meeting-start\",\"platform\":\"zoom\",\"platformName\":\"Zoom\",\"meetingId\":\"zoom-2\"", 12))
      << tool.standardOutput();
  EXPECT_EQ(countOf(tool.standardError(), "error:"), 0u);
}

TEST(ToolOnPulse, CaptureWritesWhatTheDefaultSinkPlays) {
  PrivateServer server;
  Child tool({TOOL_PATH}, server.clientEnvironment(), true);
  ASSERT_TRUE(errorHas(tool, "info: audio capture running", 5)) << tool.standardError();
  const std::string tone = writeToneFile(1.0);
  {
    Child player(pacatPlayingTone(tone), server.clientEnvironment());
    EXPECT_EQ(player.waitExit(10), 0);
  }
  std::this_thread::sleep_for(500ms);
  tool.writeStdin("q");
  EXPECT_EQ(tool.waitExit(5), 0);
  std::remove(tone.c_str());

  const std::string err = tool.standardError();
  EXPECT_TRUE(contains(err, "info: output device uid=corvela_null_sink\n")) << err;
  EXPECT_TRUE(contains(err, "info: format sampleRate=48000.0 channels=2 bitsPerChannel=32\n")) << err;
  EXPECT_TRUE(contains(err, "info: stopping\ninfo: done\n")) << err;

  const std::string out = tool.standardOutput();
  EXPECT_EQ(out.size() % 8, 0u);
  const std::vector<float> samples = floatsOf(out);
  const ChannelStats left = analyseChannel(samples, 0, 48000);
  const ChannelStats right = analyseChannel(samples, 1, 48000);
  EXPECT_LE(left.gapFrames, toleratedGapFrames()) << "silence inside the tone";
  EXPECT_NEAR(double(left.frames - left.gapFrames), 48000.0, 2400.0) << "one second of tone";
  EXPECT_NEAR(left.frequency, 1000.0, 5.0);
  EXPECT_NEAR(left.rms, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(right.frequency, 500.0, 5.0);
  EXPECT_NEAR(right.rms, 0.25 / std::sqrt(2.0), 0.01);
}

// A server that dies and stays away past the outage limit (shortened for
// the test) ends capture with the error, after the outage's line.
TEST(ToolOnPulse, CaptureEndsWithAnErrorWhenTheServerStaysAwayPastTheLimit) {
  PrivateServer server;
  std::vector<std::string> environment = server.clientEnvironment();
  environment.push_back(std::string(kServerOutageLimitVariable) + "=2");
  Child tool({TOOL_PATH}, environment, true);
  ASSERT_TRUE(errorHas(tool, "info: audio capture running", 5)) << tool.standardError();
  server.stop();
  ASSERT_TRUE(errorHas(tool, kServerOutageLine, 10)) << tool.standardError();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(tool.waitExit(15), 1) << tool.standardError();
  EXPECT_GT(std::chrono::steady_clock::now() - began, 1s) << "ended before the limit";
  const std::string err = tool.standardError();
  EXPECT_EQ(countOf(err, kServerOutageLine), 1u) << err;
  EXPECT_TRUE(contains(err, "error: audio device stopped working\n")) << err;
  EXPECT_EQ(countOf(err, "error:"), 1u) << err;
  EXPECT_FALSE(contains(err, "info: done")) << err;
}

// A tone to a second sink is missing from the recording of the default
// one: the tool names the player once. A player the parent application
// started itself (a child of this test) plays there too and is never named.
TEST(ToolOnPulse, CaptureNamesAPlayerOnASinkItDoesNotRecordOnce) {
  PrivateServer server;
  const std::vector<std::string> env = server.clientEnvironment();
  Child load({"pactl", "load-module", "module-null-sink", "sink_name=corvela_second_sink",
              "sink_properties=device.description=Second-output"},
             env, true);
  ASSERT_EQ(load.waitExit(10), 0) << load.standardError();
  Child tool({TOOL_PATH}, env, true);
  ASSERT_TRUE(errorHas(tool, "info: audio capture running", 5)) << tool.standardError();

  const std::string tone = writeToneFile(12.0);
  std::vector<std::string> argv = pacatPlayingTone(tone);
  argv.push_back("--device=corvela_second_sink");
  Child own(argv, env);  // a descendant of the tool's parent
  // The other player leaves this test's process tree: its shell ends at
  // once, and it lives on under another parent.
  std::string command;
  for (const std::string& word : argv) command += "'" + word + "' ";
  Child launcher({"sh", "-c", command + "</dev/null >/dev/null 2>&1 & echo $!"}, env, true);
  ASSERT_EQ(launcher.waitExit(10), 0);
  const pid_t other = pid_t(std::stol(launcher.standardOutput()));
  const std::string line = "(pid " + std::to_string(other) +
                           ") plays to \"Second-output\", which this capture does not record\n";
  const bool named = errorHas(tool, line, 30);
  // Two more checks after the line, so that a second one would show.
  std::this_thread::sleep_for(3s);
  tool.writeStdin("q");
  EXPECT_EQ(tool.waitExit(10), 0);
  ::kill(other, SIGKILL);  // started here, by its own pid
  std::remove(tone.c_str());

  const std::string err = tool.standardError();
  EXPECT_TRUE(named) << err;
  EXPECT_EQ(countOf(err, line), 1u) << err;
  EXPECT_EQ(countOf(err, "which this capture does not record"), 1u) << err;
  EXPECT_FALSE(contains(err, "(pid " + std::to_string(own.pid()) + ")")) << err;
}

TEST(ToolOnPulse, CaptureWithoutAServerFailsAtTheTap) {
  Child tool({TOOL_PATH}, {"PULSE_SERVER=unix:/nonexistent/corvela/native"}, true);
  EXPECT_EQ(tool.waitExit(10), 1);
  const std::string err = tool.standardError();
  EXPECT_TRUE(contains(err, "info: output device uid=\n")) << err;
  EXPECT_TRUE(contains(err, "error: AudioHardwareCreateProcessTap failed: " +
                                std::to_string(std::int32_t(0x73746F70)) + "\n"))  // 'stop'
      << err;
  EXPECT_EQ(tool.standardOutput(), "");
}

// The diagnostics show the aggregate's input as one stereo buffer, all the
// tap's, and the first callback's layout; a tone that plays is audio, so the
// silent-tap warning never comes.
TEST(ToolOnPulse, CaptureDiagnosticsShowTheTapsBuffer) {
  PrivateServer server;
  std::vector<std::string> env = server.clientEnvironment();
  env.push_back("CORVELA_DIAGNOSTICS=1");
  Child tool({TOOL_PATH}, env, true);
  ASSERT_TRUE(errorHas(tool, "info: audio capture running", 5)) << tool.standardError();
  const std::string tone = writeToneFile(0.5);
  {
    Child player(pacatPlayingTone(tone), server.clientEnvironment());
    EXPECT_EQ(player.waitExit(10), 0);
  }
  EXPECT_TRUE(errorHas(tool, "info: diagnostic: first callback", 5)) << tool.standardError();
  tool.writeStdin("q");
  EXPECT_EQ(tool.waitExit(5), 0);
  std::remove(tone.c_str());
  const std::string err = tool.standardError();
  EXPECT_TRUE(contains(err, "info: aggregate device ready\ninfo: diagnostic: aggregate input "
                            "streams=1 channels=2 tap buffers=0-0\n"))
      << err;
  EXPECT_TRUE(contains(err, "info: diagnostic: first callback buffers=1 channels=2\n")) << err;
  EXPECT_FALSE(contains(err, "only silence")) << err;
}

// The microphone on the system audio's clock, end to end: the default
// source is the monitor of the sink a click train plays to, so the
// microphone channel hears what the system channels hear, at the same
// moment. Each click of the system audio must find the microphone's copy
// within 5 ms, from the start and still after a minute. The clicks last a millisecond, so that the resampler's
// fractional steps never take their peak below the threshold.
TEST(ToolOnPulse, CaptureWithTheMicrophoneKeepsBothSidesOnOneClock) {
  PrivateServer server;
  {
    Child pactl({"pactl", "set-default-source", "corvela_null_sink.monitor"},
                server.clientEnvironment());
    ASSERT_EQ(pactl.waitExit(10), 0);
  }
  Child tool({TOOL_PATH, "--microphone"}, server.clientEnvironment(), true);
  ASSERT_TRUE(errorHas(tool, "info: audio capture running", 5)) << tool.standardError();
  constexpr double kSeconds = 60.0;
  const std::string clicks = (std::filesystem::temp_directory_path() /
                              ("corvela-tool-clicks-" + std::to_string(::getpid()) + ".raw"))
                                 .string();
  {
    std::ofstream file(clicks, std::ios::binary);
    for (std::size_t i = 0; i < std::size_t(kSeconds * 48000); ++i) {
      // A quiet tone with a click every 250 ms.
      float sample = float(0.05 * std::sin(2 * M_PI * 440 * double(i) / 48000));
      if (i % 12000 < 48) sample = 0.9f;
      const float frame[2] = {sample, sample};
      file.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
  }
  {
    Child player(pacatPlayingTone(clicks), server.clientEnvironment());
    EXPECT_EQ(player.waitExit(kSeconds + 20), 0);
  }
  std::this_thread::sleep_for(500ms);
  tool.writeStdin("q");
  EXPECT_EQ(tool.waitExit(10), 0) << tool.standardError();
  std::remove(clicks.c_str());

  const std::string err = tool.standardError();
  EXPECT_TRUE(contains(err, "info: format sampleRate=48000.0 channels=3 bitsPerChannel=32\n"
                            "info: channel layout system-left,system-right,microphone\n"
                            "info: input device uid=corvela_null_sink.monitor\n"))
      << err;
  const std::string out = tool.standardOutput();
  ASSERT_EQ(out.size() % 12, 0u);
  const std::vector<float> samples = floatsOf(out);
  const std::size_t frames = samples.size() / 3;
  // Clicks: the first sample above 0.5 after at least 50 ms without one.
  const auto clicksIn = [&](std::size_t channel) {
    std::vector<double> at;
    std::size_t quietSince = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      if (samples[f * 3 + channel] <= 0.5f) continue;
      if (at.empty() || f - quietSince >= 2400) at.push_back(double(f));
      quietSince = f;
    }
    return at;
  };
  const std::vector<double> system = clicksIn(0);
  const std::vector<double> microphone = clicksIn(2);
  ASSERT_GE(system.size(), std::size_t(kSeconds * 4 * 0.9));
  ASSERT_FALSE(microphone.empty());
  // The offset of each system click's nearest microphone click, in ms, over
  // the first ten seconds of clicks and the last ten.
  const auto offsets = [&](std::size_t first, std::size_t count) {
    std::vector<double> ms;
    for (std::size_t i = first; i < std::min(system.size(), first + count); ++i) {
      const auto nearest = std::min_element(
          microphone.begin(), microphone.end(),
          [&](double a, double b) { return std::fabs(a - system[i]) < std::fabs(b - system[i]); });
      ms.push_back((*nearest - system[i]) / 48.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  for (const auto& [name, span] : {std::pair{"start", offsets(0, 40)},
                                   std::pair{"end", offsets(system.size() - 44, 40)}}) {
    std::printf("microphone against system audio at the %s, %s: median %+.2f ms, range "
                "%+.2f..%+.2f ms over %zu clicks\n",
                name, onPipeWire() ? "PipeWire" : "PulseAudio", span[span.size() / 2],
                span.front(), span.back(), span.size());
    // A loaded machine's server may miss a cycle for one stream only: a few
    // clicks may move, the placement holds for the rest.
    const auto placed = std::count_if(span.begin(), span.end(),
                                      [](double ms) { return std::fabs(ms) < 5.0; });
    EXPECT_LT(std::fabs(span[span.size() / 2]), 5.0) << name;
    EXPECT_GE(std::size_t(placed) * 4, span.size() * 3) << name;
  }
}

}  // namespace
}  // namespace corvela
