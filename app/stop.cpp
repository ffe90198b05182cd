#include "app/stop.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/output.h"
#include "platform/stop_wait.h"

namespace corvela {

void waitForStopSignal(std::int32_t parentPid) {
  StopWait wait;
  wait.inputFd = 0;
  wait.parentPid = parentPid;
  unsigned char byte = 0;
  (void)waitForStop(wait, &byte);
}

bool startStopThread(StopCondition waitUntilStop) {
  try {
    std::thread([waitUntilStop = std::move(waitUntilStop)] {
      waitUntilStop();
      endWatchProcess();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void endWatchProcess() {
  // The main thread holds the line lock only while it hands over a line. When
  // its write blocks on a reader that has stopped reading, waiting for the
  // lock would keep the process alive for ever; and as long as nothing of that
  // line has gone out, leaving without it cuts nothing.
  constexpr std::chrono::milliseconds patience{300};
  if (holdStandardOutputLines(patience) || !standardOutputLinePartlyWritten()) ::_exit(0);
  // Part of a line is out: give the reader a while longer to take the rest.
  constexpr std::chrono::milliseconds lineRest{2000};
  (void)holdStandardOutputLines(lineRest);
  ::_exit(0);
}

}  // namespace corvela
