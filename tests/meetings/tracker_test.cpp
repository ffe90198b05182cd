#include "meetings/tracker.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "meetings/poll_loop.h"

namespace corvela {
namespace {

// 2024-03-05T13:30:12Z, in milliseconds.
constexpr std::int64_t startMs = 1709645412000;

std::string at(std::int64_t ms) { return timestampFormatter(double(ms) / 1000.0); }

ProcessMatch matchFor(const std::string& family, std::int32_t pid = 0) {
  static const std::map<std::string, std::pair<std::string, std::int32_t>> bundles{
      {"zoom", {"us.zoom.xos", 812}},        {"teams", {"com.microsoft.teams2", 913}},
      {"facetime", {"com.apple.FaceTime", 514}}, {"chrome", {"com.google.Chrome", 615}},
      {"slack", {"com.tinyspeck.slackmacgap", -7}}};
  const auto& [bundle, defaultPid] = bundles.at(family);
  return {bundle, pid != 0 ? pid : defaultPid, *platformFor(bundle, 1)};
}

Event start(const std::string& family, const std::string& id, std::int64_t ms) {
  const ProcessMatch match = matchFor(family);
  return {{"event", "meeting-start"},    {"platform", family},
          {"platformName", std::string(match.platform.name)},
          {"meetingId", id},             {"bundle", match.bundle},
          {"pid", std::to_string(match.pid)}, {"at", at(ms)}};
}

Event end(const std::string& family, const std::string& id, const std::string& reason,
          std::int64_t ms) {
  const ProcessMatch match = matchFor(family);
  return {{"event", "meeting-end"},      {"platform", family},
          {"platformName", std::string(match.platform.name)},
          {"meetingId", id},             {"bundle", match.bundle},
          {"pid", std::to_string(match.pid)}, {"reason", reason},
          {"at", at(ms)}};
}

// The tracker on virtual time. An end line's time is read from the clock
// anew; it runs endLagMs ahead of the poll's `now`, into the next second, so
// that the two show different times. The steady clock starts elsewhere than
// the wall clock, and the wall clock may be stepped by wallStepMs.
struct TrackerFixture {
  MeetingTracker tracker;
  std::int64_t nowMs = startMs;
  std::int64_t wallStepMs = 0;
  std::int64_t endLagMs = 1250;
  std::vector<Event> events;
  TrackerOutput output{[this](const Event& event) { events.push_back(event); },
                       [this] { return double(nowMs + wallStepMs + endLagMs) / 1000.0; }};

  // One poll at nowMs; then the clock moves on by stepMs. Returns the poll's lines.
  std::vector<Event> poll(const ActiveByFamily& active, std::int64_t stepMs = 2000) {
    events.clear();
    const PollTime now{double(nowMs - startMs) / 1000.0 + 300.0,
                       double(nowMs + wallStepMs) / 1000.0};
    trackingStep(tracker, active, now, output);
    endStep(tracker, active, now, output);
    nowMs += stepMs;
    return events;
  }
  std::vector<Event> poll(std::initializer_list<const char*> families, std::int64_t stepMs = 2000) {
    ActiveByFamily active;
    for (const char* family : families) active.emplace(family, matchFor(family));
    return poll(active, stepMs);
  }
};

using Events = std::vector<Event>;

TEST(Tracker, AnnouncesAnAppInItsThirdPollAndEndsItInTheFourthWithout) {
  TrackerFixture t;
  EXPECT_EQ(t.poll({"zoom"}), Events{});
  EXPECT_EQ(t.poll({"zoom"}), Events{});
  EXPECT_EQ(t.poll({"zoom"}), Events{start("zoom", "zoom-1", startMs + 4000)});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.poll({"zoom"}), Events{});  // last seen at +14 s
  EXPECT_EQ(t.poll({}), Events{});
  EXPECT_EQ(t.poll({}), Events{});
  EXPECT_EQ(t.poll({}), Events{});
  EXPECT_EQ(t.poll({}), Events{end("zoom", "zoom-1", "gap", startMs + 22000 + t.endLagMs)});
  EXPECT_TRUE(t.tracker.meetings.empty());
  EXPECT_EQ(t.poll({}), Events{});
}

TEST(Tracker, AnnouncesABrowserInItsEleventhPoll) {
  TrackerFixture t;
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(t.poll({"chrome"}), Events{}) << "poll " << i;
  EXPECT_EQ(t.poll({"chrome"}), Events{start("chrome", "chrome-1", startMs + 20000)});
}

TEST(Tracker, DelaysReachedExactlyCount) {
  TrackerFixture t;
  t.poll({"zoom"}, 3999);
  EXPECT_EQ(t.poll({"zoom"}, 1), Events{}) << "3.999 s is below the start delay";
  EXPECT_EQ(t.poll({"zoom"}, 7999), Events{start("zoom", "zoom-1", startMs + 4000)});
  EXPECT_EQ(t.poll({}, 1), Events{}) << "7.999 s without the family is below the gap";
  EXPECT_EQ(t.poll({}), Events{end("zoom", "zoom-1", "gap", startMs + 12000 + t.endLagMs)});

  TrackerFixture browser;
  browser.poll({"chrome"}, 19999);
  EXPECT_EQ(browser.poll({"chrome"}, 1), Events{});
  EXPECT_EQ(browser.poll({"chrome"}), Events{start("chrome", "chrome-1", startMs + 20000)});
}

// Delays and gaps are measured on the steady clock: a step of the wall clock
// either way (NTP, an administrator, a resume from suspend) changes only the
// `at` of the lines, never when they come.
TEST(Tracker, AStepOfTheWallClockMovesOnlyTheTimesOfTheLines) {
  const std::int64_t hour = 3600 * 1000;
  for (const std::int64_t step : {-hour, std::int64_t(-1500), std::int64_t(1500), hour}) {
    SCOPED_TRACE("wall clock stepped by " + std::to_string(step) + " ms");
    TrackerFixture t;
    EXPECT_EQ(t.poll({"zoom"}), Events{});
    t.wallStepMs = step;  // a call that began 2 s ago
    EXPECT_EQ(t.poll({"zoom"}), Events{});
    EXPECT_EQ(t.poll({"zoom"}), Events{start("zoom", "zoom-1", startMs + 4000 + step)});
    EXPECT_EQ(t.poll({}), Events{});
    t.wallStepMs = 0;  // and back, while the meeting's gap runs
    EXPECT_EQ(t.poll({}), Events{});
    EXPECT_EQ(t.poll({}), Events{});
    EXPECT_EQ(t.poll({}), Events{end("zoom", "zoom-1", "gap", startMs + 12000 + t.endLagMs)});

    TrackerFixture browser;
    browser.poll({"chrome"});
    browser.wallStepMs = step;
    for (int i = 2; i <= 10; ++i) EXPECT_EQ(browser.poll({"chrome"}), Events{}) << "poll " << i;
    EXPECT_EQ(browser.poll({"chrome"}), Events{start("chrome", "chrome-1", startMs + 20000 + step)});
  }
}

TEST(Tracker, GapsShorterThanTheEndGapKeepTheMeeting) {
  TrackerFixture t;
  t.poll({"zoom"});
  t.poll({});                   // a candidate missing a poll keeps its firstSeen
  EXPECT_EQ(t.poll({"zoom"}), Events{start("zoom", "zoom-1", startMs + 4000)});
  t.poll({});
  t.poll({});
  t.poll({});                   // 6 s silent
  EXPECT_EQ(t.poll({"zoom"}), Events{}) << "back within 8 s: the same meeting goes on";
  ASSERT_EQ(t.tracker.meetings.count("zoom"), 1u);
  EXPECT_EQ(t.tracker.meetings.at("zoom").meetingId, "zoom-1");
  EXPECT_EQ(t.tracker.meetingCounters.at("zoom"), 1);
}

TEST(Tracker, CandidatesThatFadeAreDroppedSilentlyAndNumbersMoveOn) {
  TrackerFixture t;
  t.poll({"zoom"});
  t.poll({"zoom"});
  for (int poll = 3; poll <= 5; ++poll) {
    EXPECT_EQ(t.poll({}), Events{});
    EXPECT_EQ(t.tracker.meetings.count("zoom"), 1u) << "poll " << poll;
  }
  EXPECT_EQ(t.poll({}), Events{});
  EXPECT_TRUE(t.tracker.meetings.empty()) << "removed in the fourth poll without it";
  const std::int64_t secondFirstSeen = t.nowMs;
  t.poll({"zoom"});
  t.poll({"zoom"});
  EXPECT_EQ(t.poll({"zoom"}), Events{start("zoom", "zoom-2", secondFirstSeen + 4000)});
}

TEST(Tracker, LinesKeepTheProcessSeenFirst) {
  TrackerFixture t;
  const auto zoomAs = [](std::int32_t pid, const char* bundle) {
    ProcessMatch match = matchFor("zoom", pid);
    match.bundle = bundle;
    return ActiveByFamily{{"zoom", match}};
  };
  t.poll(zoomAs(812, "us.zoom.xos"));
  t.poll(zoomAs(999, "us.zoom.other"));
  EXPECT_EQ(t.poll(zoomAs(999, "us.zoom.other")), Events{start("zoom", "zoom-1", startMs + 4000)});
}

TEST(Tracker, AnotherFamilysAnnouncementDisplacesTheAnnouncedMeeting) {
  TrackerFixture t;
  t.poll({"zoom"});
  t.poll({"zoom"});
  t.poll({"zoom"});  // zoom-1 announced at +4 s
  const std::int64_t teamsFirst = t.nowMs;
  EXPECT_EQ(t.poll({"zoom", "teams"}), Events{});
  EXPECT_EQ(t.poll({"zoom", "teams"}), Events{});
  // Families are visited in ascending order: teams is announced first, which
  // ends zoom-1; zoom, still active, gets its second record in the same poll.
  EXPECT_EQ(t.poll({"zoom", "teams"}),
            (Events{end("zoom", "zoom-1", "other-meeting-started", teamsFirst + 4000 + t.endLagMs),
                    start("teams", "teams-1", teamsFirst + 4000)}));
  EXPECT_EQ(t.tracker.meetings.at("zoom").meetingId, "zoom-2");
  EXPECT_EQ(t.poll({"zoom", "teams"}), Events{});
  EXPECT_EQ(t.poll({"zoom", "teams"}),
            (Events{end("teams", "teams-1", "other-meeting-started", teamsFirst + 8000 + t.endLagMs),
                    start("zoom", "zoom-2", teamsFirst + 8000)}));
  // teams was visited before zoom displaced it, so its new record comes a poll later.
  EXPECT_EQ(t.tracker.meetings.count("teams"), 0u);
  t.poll({"zoom", "teams"});
  EXPECT_EQ(t.tracker.meetings.at("teams").meetingId, "teams-2");
}

TEST(Tracker, TwoCandidatesReachingTheirDelayInOnePollLeaveTheLaterVisitedOne) {
  TrackerFixture t;
  t.poll({"facetime", "zoom"});
  t.poll({"facetime", "zoom"});
  EXPECT_EQ(t.poll({"facetime", "zoom"}),
            (Events{start("facetime", "facetime-1", startMs + 4000),
                    end("facetime", "facetime-1", "other-meeting-started", startMs + 4000 + t.endLagMs),
                    start("zoom", "zoom-1", startMs + 4000)}));
  int announced = 0;
  for (const auto& [family, meeting] : t.tracker.meetings) announced += meeting.announced ? 1 : 0;
  EXPECT_EQ(announced, 1);
}

TEST(Tracker, ABrowserAnnouncedLaterEndsTheAppMeeting) {
  TrackerFixture t;
  Events all;
  for (int i = 1; i <= 11; ++i) {
    const Events events = t.poll({"chrome", "slack"});
    all.insert(all.end(), events.begin(), events.end());
  }
  EXPECT_EQ(all, (Events{start("slack", "slack-1", startMs + 4000),
                         end("slack", "slack-1", "other-meeting-started", startMs + 20000 + t.endLagMs),
                         start("chrome", "chrome-1", startMs + 20000)}));
}

// Whole polls over a simulated audio system.
struct PollFixture {
  SimulatedAudioSystem audio;
  WatchOptions options;
  WatchState state;
  std::int64_t nowMs = startMs;
  std::int64_t wallStepMs = 0;  // how far the wall clock was set from the steady one
  std::vector<std::string> log;  // diagnostic and event lines, in writing order
  WatchClock clock{[this] { return double(nowMs + wallStepMs) / 1000.0; },
                   [this] { return double(nowMs - startMs) / 1000.0 + 300.0; },
                   [this](double seconds) { nowMs += std::int64_t(seconds * 1000); }};
  WatchOutput output{[this](const Event& event) { log.push_back(eventLine(event)); },
                     [this](std::string_view line) {
                       log.emplace_back(line);
                       nowMs += 1000;  // a slow scan: the poll's `now` was read before it
                     }};

  std::vector<std::string> poll() {
    log.clear();
    runPoll(audio, options, state, clock, output);
    clock.sleepFor(pollPause);
    return log;
  }
};

TEST(Poll, NoPlatformEverActiveWritesNothing) {
  PollFixture p;
  p.audio.setProcesses({{10, 100, std::string("com.example.player"), 1, 1}});
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(p.poll().empty());
}

TEST(Poll, ScanLinesComeFirstAndEndLinesReadTheClockAnew) {
  PollFixture p;
  const SimulatedProcess zoom{10, 812, std::string("us.zoom.xos"), 1, 1};
  const SimulatedProcess slackOut{11, 77, std::string("com.tinyspeck.slackmacgap"), 0, 1};
  p.audio.setProcesses({zoom});
  p.poll();
  p.poll();
  const std::int64_t thirdPoll = p.nowMs;
  p.audio.setProcesses({zoom, slackOut});
  const std::vector<std::string> third = p.poll();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0], "info: partial audio (not treated as a meeting): slack:out-only\n");
  EXPECT_EQ(third[1],
            "{\"event\":\"meeting-start\",\"platform\":\"zoom\",\"platformName\":\"Zoom\","
            "\"meetingId\":\"zoom-1\",\"bundle\":\"us.zoom.xos\",\"pid\":\"812\",\"at\":\"" +
                at(thirdPoll) + "\"}\n")
      << "the start line shows the poll's time, read before the slow scan";

  // Three polls without zoom, then the one that ends it, whose scan is slow
  // (slack's partial audio changes): the end line shows the time after the
  // scan, a second later than the poll's own.
  p.audio.setProcesses({});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.poll(), std::vector<std::string>{}) << "poll " << i;
  const SimulatedProcess slackIn{11, 77, std::string("com.tinyspeck.slackmacgap"), 1, 0};
  p.audio.setProcesses({slackIn});
  const std::int64_t pollStart = p.nowMs;
  EXPECT_EQ(p.poll(),
            (std::vector<std::string>{
                "info: partial audio (not treated as a meeting): slack:in-only\n",
                "{\"event\":\"meeting-end\",\"platform\":\"zoom\",\"platformName\":\"Zoom\","
                "\"meetingId\":\"zoom-1\",\"bundle\":\"us.zoom.xos\",\"pid\":\"812\","
                "\"reason\":\"gap\",\"at\":\"" + at(pollStart + 1000) + "\"}\n"}));
}

// The poll takes its delays from the steady clock and its lines' times from
// the wall clock: the wall clock set back an hour after the call began
// neither holds back the start nor the end.
TEST(Poll, TheWallClockSetBackAnHourChangesOnlyTheTimesShown) {
  PollFixture p;
  p.audio.setProcesses({{10, 812, std::string("us.zoom.xos"), 1, 1}});
  p.poll();
  p.wallStepMs = -3600 * 1000;
  p.poll();
  const std::int64_t thirdPoll = p.nowMs;
  EXPECT_EQ(p.poll(),
            std::vector<std::string>{
                "{\"event\":\"meeting-start\",\"platform\":\"zoom\",\"platformName\":\"Zoom\","
                "\"meetingId\":\"zoom-1\",\"bundle\":\"us.zoom.xos\",\"pid\":\"812\",\"at\":\"" +
                at(thirdPoll + p.wallStepMs) + "\"}\n"});
  p.audio.setProcesses({});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.poll(), std::vector<std::string>{}) << "poll " << i;
  const std::vector<std::string> ending = p.poll();
  ASSERT_EQ(ending.size(), 1u) << "the meeting ends 8 s after its call";
  EXPECT_NE(ending[0].find("\"reason\":\"gap\""), std::string::npos) << ending[0];
}

}  // namespace
}  // namespace corvela
