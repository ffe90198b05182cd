// Where each block of captured audio belongs in the stream, so that the
// stream's length keeps matching the time that passed since capture began.
// Two clocks say where a block starts: the device's sample time (exact, but
// a timeline may be reset, and a new device starts one of its own) and the
// host clock (machine-wide, continuous across devices). Input the audio
// system lost shows as a block that starts later than the stream has got
// to; the timeline answers how many frames of silence stand in for it.
//
// Rules, for a block that follows another on the same device:
// - sample and host time: the sample-time jump counts only as far as the
//   host clock agrees (a reset timeline never queues minutes of zeros); a
//   host clock ahead of the stream by more than the tolerance counts in
//   full (the device delivered fewer frames than the time that passed);
// - sample time alone: the jump, but never past the host clock at the
//   block's arrival (the block ended before it arrived);
// - host time alone: the host clock's lead, beyond the tolerance;
// - neither: none.
// The first block on a new device (after a restart of the recording, and
// the first of all) is placed by the host clock alone: its host time, or,
// without one, the time the recording was started again, or later when it
// arrived later than its length after that (a new monitor stream's first
// audio is live, not what it missed while starting). The very first block without a host time starts the stream
// where it arrives: the clock counts from there, so that the wait for a
// recording's first audio is never added later as silence.
//
// Used by the producer alone (the IO thread), and by the main thread while
// no IO procedure can be called.
#pragma once

#include <cstdint>

namespace corvela {

struct BlockTimes {
  bool sampleValid = false;
  double sampleTime = 0;
  bool hostValid = false;
  std::uint64_t hostTime = 0;
};

class CaptureTimeline {
 public:
  // Frames per second of the stream; host clock ticks per second.
  CaptureTimeline(double sampleRate, double hostFrequency);

  // Position 0 of the stream lies at this host time. Taken only before the
  // first block.
  void setOrigin(std::uint64_t hostTime);
  bool hasOrigin() const { return haveAnchor_; }
  // The next block comes from a new device timeline, whose recording
  // started at this host time (0: unknown).
  void restart(std::uint64_t startHostTime);

  // Frames of silence to put before a block of `frames` frames with these
  // times; nowHost is the host clock at the block's arrival (0: unknown,
  // only consulted when the block has no host time). Moves the stream's
  // position past the silence and the block.
  std::uint64_t silenceBefore(const BlockTimes& times, std::uint64_t frames,
                              std::uint64_t nowHost);
  std::uint64_t position() const { return position_; }

  // Host-clock leads below this are taken as jitter, not loss.
  static constexpr double kToleranceSeconds = 0.1;

 private:
  double clockPosition(std::uint64_t hostTime) const;

  double rate_;
  double hostFrequency_;
  std::uint64_t position_ = 0;  // frames placed so far, silence included
  bool fresh_ = true;           // the next block starts a device timeline
  std::uint64_t restartHost_ = 0;  // when that timeline's recording started; 0: unknown
  bool haveSample_ = false;
  double nextSample_ = 0;       // where the next block should start on the device
  bool haveAnchor_ = false;     // the host time at which a stream position lies
  std::uint64_t anchorHost_ = 0;
  double anchorPosition_ = 0;
};

}  // namespace corvela
