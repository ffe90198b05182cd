#include "capture/realtime/capture_timeline.h"

#include <algorithm>
#include <cmath>

namespace corvela {

CaptureTimeline::CaptureTimeline(double sampleRate, double hostFrequency)
    : rate_(sampleRate), hostFrequency_(hostFrequency > 0 ? hostFrequency : 1e9) {}

void CaptureTimeline::setOrigin(std::uint64_t hostTime) {
  if (position_ != 0 || haveAnchor_ || hostTime == 0) return;
  haveAnchor_ = true;
  anchorHost_ = hostTime;
  anchorPosition_ = 0;
}

void CaptureTimeline::restart(std::uint64_t startHostTime) {
  fresh_ = true;
  haveSample_ = false;
  restartHost_ = startHostTime;
}

double CaptureTimeline::clockPosition(std::uint64_t hostTime) const {
  // Signed: a block stamped before the anchor lies before its position.
  const double ticks = hostTime >= anchorHost_ ? double(hostTime - anchorHost_)
                                               : -double(anchorHost_ - hostTime);
  return anchorPosition_ + ticks * rate_ / hostFrequency_;
}

std::uint64_t CaptureTimeline::silenceBefore(const BlockTimes& times, std::uint64_t frames,
                                             std::uint64_t nowHost) {
  const double tolerance = kToleranceSeconds * rate_;
  const double position = double(position_);
  const bool haveNow = nowHost != 0 && haveAnchor_;
  // Where the block must start at the latest: it ended before it arrived.
  const double byArrival = haveNow ? clockPosition(nowHost) - double(frames) - position : 0;
  double lost = 0;
  if (fresh_) {
    if (times.hostValid && haveAnchor_) {
      lost = clockPosition(times.hostTime) - position;
    } else if (!times.hostValid && haveAnchor_ && restartHost_ != 0) {
      lost = clockPosition(restartHost_) - position;
      // A recording whose first audio came a while after it started did
      // not record that while: the block ended before it arrived.
      if (haveNow) lost = std::max(lost, byArrival);
    }
  } else {
    const bool bySample = times.sampleValid && haveSample_;
    const bool byHost = times.hostValid && haveAnchor_;
    const double sampleJump = bySample ? times.sampleTime - nextSample_ : 0;
    const double hostLead = byHost ? clockPosition(times.hostTime) - position : 0;
    if (bySample && byHost) {
      lost = hostLead > tolerance ? hostLead : std::min(sampleJump, hostLead);
    } else if (bySample) {
      lost = haveNow ? std::min(sampleJump, byArrival + tolerance) : sampleJump;
    } else if (byHost && hostLead > tolerance) {
      lost = hostLead;
    }
  }
  const std::uint64_t silence = lost >= 0.5 ? std::uint64_t(std::llround(lost)) : 0;

  if (times.sampleValid) {
    nextSample_ = times.sampleTime + double(frames);
    haveSample_ = true;
  }
  // A new device timeline takes its block's host time as the reference from
  // now on: exact, where the block before it may have been placed only by
  // its arrival.
  if (times.hostValid && (fresh_ || !haveAnchor_)) {
    haveAnchor_ = true;
    anchorHost_ = times.hostTime;
    anchorPosition_ = double(position_ + silence);
  } else if (fresh_ && position_ == 0 && !times.hostValid && restartHost_ == 0 && nowHost != 0) {
    // The very first block, without a host time of its own: a recording
    // that takes a while to deliver its first audio (a new monitor stream)
    // starts the stream with it, and the clock counts from its arrival, so
    // that a later placement by the clock does not add that wait as silence.
    haveAnchor_ = true;
    anchorHost_ = nowHost;
    anchorPosition_ = double(position_ + silence + frames);
  } else if (!haveAnchor_ && nowHost != 0) {
    haveAnchor_ = true;
    anchorHost_ = nowHost;
    anchorPosition_ = double(position_ + silence + frames);
  }
  fresh_ = false;
  position_ += silence + frames;
  return silence;
}

}  // namespace corvela
