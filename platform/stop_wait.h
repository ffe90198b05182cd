// Waiting for the parent application's stop signal on standard input, with
// the other reasons a helper process must stop for: the parent went away
// (leaving standard input open in another process's hands), something woke
// the wait through a pipe, or a periodic health check failed.
#pragma once

#include <cstdint>
#include <functional>

namespace corvela {

enum class StopCause {
  stopSignal,  // a byte, the end of input, or a read error on the input
  wakeUp,      // a byte arrived on the wake descriptor
  parentGone,  // the process that started the tool has ended
  unhealthy,   // the periodic check answered false
};

struct StopWait {
  int inputFd = 0;
  int wakeFd = -1;               // -1: none
  std::int32_t parentPid = 0;    // the parent at start; 1 or less: not watched
  double checkInterval = 0.5;    // seconds between parent and health checks
  std::function<bool()> stillHealthy;  // empty: always healthy
};

// Blocks until one of the causes happens. On stopSignal exactly one byte has
// been read from the input into *stopByte (when one was there); nothing more
// is ever read. A signal interrupting the wait is not a stop signal.
StopCause waitForStop(const StopWait& wait, unsigned char* stopByte);

// The parent's pid now, to hand to a later wait as StopWait::parentPid.
std::int32_t currentParentPid();

}  // namespace corvela
