// The meeting tracker: turns each poll's active families into meetings,
// announced after a start delay and ended after a gap or when the meeting of
// another family is announced. At most one meeting is announced at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "meetings/event_lines.h"
#include "meetings/scan.h"

namespace corvela {

inline constexpr double pollPause = 2.0;
inline constexpr double appStartDelay = 4.0;
inline constexpr double browserStartDelay = 20.0;
inline constexpr double endGap = 8.0;

// One tracked meeting. Only lastSeen and announced change after creation, so
// its lines always show the process that was seen first.
struct Meeting {
  std::string family;
  std::string platformName;
  std::string bundle;
  std::int32_t pid = 0;
  double firstSeen = 0;  // steady-clock seconds
  double lastSeen = 0;
  bool announced = false;
  bool isBrowser = false;
  std::string meetingId;
};

struct MeetingTracker {
  std::map<std::string, Meeting> meetings;                 // by family
  std::map<std::string, std::int64_t> meetingCounters;     // records created per family
};

// Where the tracker's lines and the time of its end lines come from.
struct TrackerOutput {
  std::function<void(const Event&)> emitEvent;
  std::function<double()> currentTime;  // wall clock, read anew for every "meeting-end"
};

// A poll's time on both clocks: the steady one for delays and gaps, the wall
// one for the `at` of its start lines.
struct PollTime {
  double steady = 0;
  double wall = 0;
};

// Creates, renews and announces the records of the active families, in
// ascending order of family. `now` is the poll's time.
void trackingStep(MeetingTracker& tracker, const ActiveByFamily& activeByFamily, PollTime now,
                  const TrackerOutput& output);

// Ends the records whose family has not been active for endGap; only the
// announced ones get a line.
void endStep(MeetingTracker& tracker, const ActiveByFamily& activeByFamily, PollTime now,
             const TrackerOutput& output);

}  // namespace corvela
