// The periodic check of a running capture on the simulated system, called
// directly: a new default output is followed only once two checks in a row
// saw it, a device that still works is not built around again, and a
// process list that cannot be read never counts as "nobody plays".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/setup/capture_devices.h"
#include "capture/supervision/capture_health.h"

namespace corvela {
namespace {

constexpr std::uint64_t kSecond = 1000000000;
constexpr std::uint64_t kT0 = 1000 * kSecond;
const SimulatedProcess kPlayer{0x70, 4242, std::string("com.example.player"), 0, 1};

AudioObjectID idOf(const std::string& uid) {
  return uid == "speakers" ? 0x50 : uid == "headphones" ? 0x51 : 0x52;
}

// A tap and an aggregate device around "speakers", the default output.
void buildAroundSpeakers(SimulatedAudioSystem& audio, CaptureDevices& devices) {
  audio.setHostTime(kT0);
  audio.setDefaultOutputDevice(0x50, "speakers");
  ASSERT_TRUE(createTap(audio, devices));
  ASSERT_TRUE(buildAggregate(audio, devices, readDefaultOutput(audio)));
}

TEST(CaptureCheck, ANewDefaultOutputIsFollowedOnlyWhenTwoChecksInARowSawIt) {
  struct Row {
    std::vector<std::string> defaults;  // the default output at each check
    std::vector<CaptureAction> actions;
  } rows[] = {
      {{"speakers", "headphones", "headphones"},
       {CaptureAction::none, CaptureAction::none, CaptureAction::follow}},
      {{"headphones", "speakers", "headphones"},
       {CaptureAction::none, CaptureAction::none, CaptureAction::none}},
      {{"headphones", "other", "headphones"},
       {CaptureAction::none, CaptureAction::none, CaptureAction::none}},
      {{"headphones", "other", "other"},
       {CaptureAction::none, CaptureAction::none, CaptureAction::follow}},
  };
  for (const Row& row : rows) {
    SimulatedAudioSystem audio;
    CaptureDevices devices;
    buildAroundSpeakers(audio, devices);
    CaptureWatch watch;
    rearmWatch(audio, watch);
    for (std::size_t i = 0; i < row.defaults.size(); ++i) {
      SCOPED_TRACE(row.defaults[0] + "," + row.defaults[1] + "," + row.defaults[2] +
                   " check " + std::to_string(i));
      audio.setDefaultOutputDevice(idOf(row.defaults[i]), row.defaults[i]);
      const CaptureCheck check = checkCapture(audio, devices, watch, 0);
      EXPECT_EQ(check.action, row.actions[i]);
      if (check.action == CaptureAction::follow) {
        EXPECT_EQ(check.target.uid, row.defaults[i]);
      }
    }
  }
}

// The aggregate's list of active sub-devices leaves the device out ('!dev'
// for the read), but the device itself works: with it still the default
// there is nothing better to build around, and nothing is rebuilt; with
// another default output, the recording goes there.
TEST(CaptureCheck, ADeviceThatStillWorksIsNotBuiltAroundAgain) {
  for (const bool anotherDefault : {false, true}) {
    SCOPED_TRACE(anotherDefault ? "another default output" : "still the default");
    SimulatedAudioSystem audio;
    CaptureDevices devices;
    buildAroundSpeakers(audio, devices);
    CaptureWatch watch;
    rearmWatch(audio, watch);
    if (anotherDefault) audio.setDefaultOutputDevice(0x51, "headphones");
    audio.failRead(devices.aggregateID, kAudioAggregateDevicePropertyActiveSubDeviceList,
                   kAudioHardwareBadDeviceError);
    const CaptureCheck check = checkCapture(audio, devices, watch, 0);
    if (anotherDefault) {
      EXPECT_EQ(check.action, CaptureAction::rebuild);
      EXPECT_EQ(check.target.uid, "headphones");
    } else {
      EXPECT_EQ(check.action, CaptureAction::none);
      EXPECT_FALSE(check.lost);
    }
  }
}

// A build whose first callback has not come after 6 s: the wait counts only
// while the process list says another process plays. A list that cannot be
// read says nothing, so the time counts and the recording is made again.
TEST(CaptureCheck, AnUnreadableProcessListNeverCountsAsQuiet) {
  enum class List { quiet, playing, unreadable };
  const struct {
    const char* name;
    List list;
    bool overdue;
  } rows[] = {
      {"nobody plays", List::quiet, false},
      {"another process plays", List::playing, true},
      {"the list cannot be read", List::unreadable, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedAudioSystem audio;
    CaptureDevices devices;
    buildAroundSpeakers(audio, devices);
    if (row.list == List::playing) audio.setProcesses({kPlayer});
    if (row.list == List::unreadable) {
      audio.setProcesses({kPlayer});
      audio.failSizeQuery(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                          kAudioHardwareUnspecifiedError);
      audio.failRead(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                     kAudioHardwareUnspecifiedError);
    }
    CaptureWatch watch;
    rearmWatch(audio, watch);
    audio.setHostTime(kT0 + 6 * kSecond);
    const CaptureCheck check = checkCapture(audio, devices, watch, 0);
    EXPECT_EQ(check.noFirstCallback, row.overdue);
    EXPECT_EQ(check.action, row.overdue ? CaptureAction::rebuild : CaptureAction::none);
  }
}

}  // namespace
}  // namespace corvela
