/*
 * Turns the families active in each poll into start and end lines. A family's first appearance
 * creates a silent record, later polls renew it, and once it is old enough announce() ends any
 * other announced meeting and writes the start line. endStep then drops records that have gone
 * quiet. Both steps share the tracker's map and measure time only on the steady clock.
 */
#include "meetings/tracker.h"

namespace corvela {

namespace {

Event meetingEndEvent(const Meeting& meeting, std::string_view reason, double at) {
  return {{"event", "meeting-end"},
          {"platform", meeting.family},
          {"platformName", meeting.platformName},
          {"meetingId", meeting.meetingId},
          {"bundle", meeting.bundle},
          {"pid", std::to_string(meeting.pid)},
          {"reason", std::string(reason)},
          {"at", timestampFormatter(at)}};
}

Event meetingStartEvent(const Meeting& meeting, double at) {
  return {{"event", "meeting-start"},
          {"platform", meeting.family},
          {"platformName", meeting.platformName},
          {"meetingId", meeting.meetingId},
          {"bundle", meeting.bundle},
          {"pid", std::to_string(meeting.pid)},
          {"at", timestampFormatter(at)}};
}

// Writes the end lines before the start line, so a reader never sees two open meetings. Other
// records not yet announced stay and keep their delay running.
void announce(MeetingTracker& tracker, Meeting& meeting, double wallNow,
              const TrackerOutput& output) {
  meeting.announced = true;
  for (auto other = tracker.meetings.begin(); other != tracker.meetings.end();) {
    if (other->first != meeting.family && other->second.announced) {
      output.emitEvent(meetingEndEvent(other->second, "other-meeting-started", output.currentTime()));
      other = tracker.meetings.erase(other);
    } else {
      ++other;
    }
  }
  output.emitEvent(meetingStartEvent(meeting, wallNow));
}

}  // namespace

void trackingStep(MeetingTracker& tracker, const ActiveByFamily& activeByFamily, PollTime now,
                  const TrackerOutput& output) {
  for (const auto& [family, match] : activeByFamily) {
    const auto existing = tracker.meetings.find(family);
    if (existing == tracker.meetings.end()) {
      // Counts every record, announced or not, so an id is not reused within a tracker: if
      // "zoom-1" fades unannounced, the next is "zoom-2".
      const std::int64_t number = ++tracker.meetingCounters[family];
      Meeting meeting{family,    std::string(match.platform.name),
                      match.bundle, match.pid,
                      now.steady, now.steady,
                      false,     match.platform.isBrowser,
                      family + "-" + std::to_string(number)};
      tracker.meetings.emplace(family, std::move(meeting));
      continue;
    }
    // Erasing other records in announce() leaves this one in place.
    Meeting& meeting = existing->second;
    meeting.lastSeen = now.steady;
    if (meeting.announced) continue;
    const double startDelay = meeting.isBrowser ? browserStartDelay : appStartDelay;
    // An application first seen at 100 s is due from 104 s on, a browser from 120 s.
    if (now.steady - meeting.firstSeen >= startDelay) announce(tracker, meeting, now.wall, output);
  }
}

void endStep(MeetingTracker& tracker, const ActiveByFamily& activeByFamily, PollTime now,
             const TrackerOutput& output) {
  for (auto record = tracker.meetings.begin(); record != tracker.meetings.end();) {
    const Meeting& meeting = record->second;
    // Last seen at 100 s, an inactive record survives a poll at 106 s and goes at 108 s. Shorter
    // dropouts keep the meeting and its firstSeen.
    if (activeByFamily.count(meeting.family) != 0 || now.steady - meeting.lastSeen < endGap) {
      ++record;
      continue;
    }
    if (meeting.announced) output.emitEvent(meetingEndEvent(meeting, "gap", output.currentTime()));
    record = tracker.meetings.erase(record);
  }
}

}  // namespace corvela
