#include "app/stop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

namespace corvela {

void waitForStopByte() {
  char byte = 0;
  // A signal that interrupts the read is not the parent's stop signal.
  while (::read(0, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool startStopThread(StopCondition waitUntilStop) {
  try {
    std::thread([waitUntilStop] {
      waitUntilStop();
      endWatchProcess();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void endWatchProcess() {
  flockfile(stdout);
  std::fflush(stdout);  // the lock is recursive
  ::_exit(0);
}

}  // namespace corvela
