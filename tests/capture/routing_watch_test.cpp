#include "capture/supervision/routing_watch.h"

#include <gtest/gtest.h>

#include <map>

#include "audio/simulated/simulated_audio.h"

namespace corvela {
namespace {

const std::string kLineB =
    "info: player (pid 40) plays to \"Headphones\", which this capture does not record\n";
const std::string kLineC =
    "info: player (pid 40) plays to \"HDMI\", which this capture does not record\n";

UnrecordedPlayback playing(std::int32_t pid, const std::string& uid, const std::string& name) {
  return {pid, "player", uid, name};
}

// Each row is a run of checks one second apart: what pid 40 plays to at
// each (empty: nothing elsewhere), and the lines each check prints.
TEST(RoutingWatch, NamesAProcessOncePerDeviceAfterFiveSeconds) {
  struct Row {
    const char* name;
    std::vector<std::string> devices;  // per check: "B", "C" or ""
    std::map<int, std::string> lines;  // check index to its line
  };
  auto repeat = [](const std::string& device, int count) {
    return std::vector<std::string>(std::size_t(count), device);
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Row> rows = {
      {"five seconds, then once only", repeat("B", 12), {{5, kLineB}}},
      {"under five seconds says nothing", repeat("B", 5), {}},
      {"a pause starts the time again", join(join(repeat("B", 4), {""}), repeat("B", 5)), {}},
      {"a move to another unrecorded device is told again",
       join(repeat("B", 6), repeat("C", 6)), {{5, kLineB}, {11, kLineC}}},
      {"a move back to a device already told is not",
       join(join(repeat("B", 6), repeat("C", 6)), repeat("B", 8)), {{5, kLineB}, {11, kLineC}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutingWatch watch;
    for (std::size_t i = 0; i < row.devices.size(); ++i) {
      std::vector<UnrecordedPlayback> now;
      if (row.devices[i] == "B") now.push_back(playing(40, "sink.b", "Headphones"));
      if (row.devices[i] == "C") now.push_back(playing(40, "sink.c", "HDMI"));
      const std::vector<std::string> lines = noteUnrecordedPlayback(watch, 100.0 + double(i), now);
      auto expected = row.lines.find(int(i));
      if (expected == row.lines.end()) {
        EXPECT_TRUE(lines.empty()) << "check " << i << ": " << (lines.empty() ? "" : lines[0]);
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{expected->second}) << "check " << i;
      }
    }
  }
}

TEST(RoutingWatch, EachProcessIsToldApartAndAnUnnamedDeviceShowsItsUID) {
  RoutingWatch watch;
  const std::vector<UnrecordedPlayback> now = {{40, "player", "sink.b", "Headphones"},
                                               {41, "other", "sink.b", ""}};
  EXPECT_TRUE(noteUnrecordedPlayback(watch, 0.0, now).empty());
  EXPECT_EQ(noteUnrecordedPlayback(watch, kRoutingNoticeSeconds, now),
            (std::vector<std::string>{
                kLineB,
                "info: other (pid 41) plays to \"sink.b\", which this capture does not record\n"}));
}

TEST(RoutingWatch, TheToolItsParentAndTheParentsDescendantsAreItsOwn) {
  // 500 is the parent application; 510 its helper, 520 the helper's child.
  const std::map<std::int32_t, std::int32_t> parents = {
      {500, 1}, {510, 500}, {520, 510}, {600, 1}, {610, 600}, {900, 500}};
  const ParentLookup parentOf = [&](std::int32_t pid) {
    auto found = parents.find(pid);
    return found == parents.end() ? 0 : found->second;
  };
  struct Row {
    std::int32_t pid;
    std::int32_t parentPid;
    bool own;
  };
  const Row rows[] = {{900, 500, true},  {500, 500, true}, {510, 500, true}, {520, 500, true},
                      {600, 500, false}, {610, 500, false}, {777, 500, false},
                      // Once the parent is gone (reaped by 1), only the tool itself is ours.
                      {510, 1, false}, {900, 1, true}};
  for (const Row& row : rows) {
    EXPECT_EQ(belongsToParentApplication(row.pid, 900, row.parentPid, parentOf), row.own)
        << "pid " << row.pid << " parent " << row.parentPid;
  }
  // A loop in a tree that changes under the walk ends.
  const ParentLookup loop = [](std::int32_t pid) { return pid == 700 ? 701 : 700; };
  EXPECT_FALSE(belongsToParentApplication(700, 900, 500, loop));
}

// The world: the capture records "speakers" (0x50); "headphones" (0x60) is
// another sink.
struct RoutingWorld {
  SimulatedAudioSystem audio;
  RoutingWatch watch;

  RoutingWorld() {
    audio.setDefaultOutputDevice(0x50, "speakers");
    audio.addOutputDevice(0x60, "headphones");
    audio.setDeviceName("headphones", "Headphones");
    audio.setProcesses({
        {0x100, 900, std::nullopt, 0, 1},          // the tool itself
        {0x101, 510, "com.example.helper", 0, 1},  // the parent's helper
        {0x102, 40, "org.example.player", 0, 1},   // plays to the headphones
        {0x103, 41, "org.example.music", 0, 1},    // plays to the speakers
        {0x104, 42, "org.example.quiet", 0, 0},    // has a stream there, not running
        {0x105, 43, std::nullopt, 0, 1},           // no identity: named by its executable
    });
    for (AudioObjectID process : {0x100u, 0x101u, 0x102u, 0x104u, 0x105u}) {
      audio.setProcessOutputDevices(process, {0x60});
    }
    audio.setProcessOutputDevices(0x103, {0x50});
    watch.ownPid = 900;
    watch.parentPid = 500;
    watch.parentOf = [](std::int32_t pid) { return pid == 510 ? 500 : 1; };
    watch.executableOf = [](std::int32_t pid) {
      return pid == 43 ? std::string("/usr/bin/tone-player") : std::string();
    };
  }
};

TEST(RoutingWatch, FindsOthersThatPlayToADeviceNotRecorded) {
  RoutingWorld world;
  const auto found = findUnrecordedPlayback(world.audio, world.watch, "speakers");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].pid, 40);
  EXPECT_EQ((*found)[0].processName, "org.example.player");
  EXPECT_EQ((*found)[0].deviceUID, "headphones");
  EXPECT_EQ((*found)[0].deviceName, "Headphones");
  EXPECT_EQ((*found)[1].pid, 43);
  EXPECT_EQ((*found)[1].processName, "tone-player");

  // Recording the headphones instead, the music on the speakers is the one left out.
  const auto other = findUnrecordedPlayback(world.audio, world.watch, "headphones");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].pid, 41);
  EXPECT_EQ((*other)[0].deviceName, "");  // the speakers have no name: the line shows the UID
}

TEST(RoutingWatch, SaysNothingWhereTheSystemCannotTell) {
  {
    // A system whose tap records every device does not say where processes play.
    SimulatedAudioSystem audio;
    audio.setDefaultOutputDevice(0x50, "speakers");
    audio.setProcesses({{0x102, 40, "org.example.player", 0, 1}});
    EXPECT_FALSE(findUnrecordedPlayback(audio, RoutingWatch{}, "speakers").has_value());
  }
  {
    // An unreadable process list is not a list in which nobody plays: the
    // time a process has played elsewhere goes on counting across it.
    RoutingWorld world;
    world.watch.ownPid = 900;
    std::vector<std::string> lines;
    for (int second = 0; second <= 6; ++second) {
      if (second == 3) {
        world.audio.failSizeQuery(kAudioObjectSystemObject,
                                  kAudioHardwarePropertyProcessObjectList,
                                  kAudioHardwareNotRunningError);
      }
      if (second == 4) world.audio.clearFailures();
      const auto found = findUnrecordedPlayback(world.audio, world.watch, "speakers");
      if (second == 3) {
        EXPECT_FALSE(found.has_value());
        continue;
      }
      ASSERT_TRUE(found.has_value());
      for (std::string& line : noteUnrecordedPlayback(world.watch, second, *found)) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines.size(), 2u);  // pid 40 and pid 43, at 5 s
  }
}

}  // namespace
}  // namespace corvela
