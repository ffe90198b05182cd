#include "app/stop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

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
  // The main thread holds stdout's lock only while it hands over a line, unless
  // the reader has stopped draining the pipe and the write blocks: then nobody
  // reads what would be flushed, and waiting for the lock would keep the
  // process alive for ever.
  constexpr int lockAttempts = 2000;  // about two seconds
  for (int attempt = 0; attempt < lockAttempts; ++attempt) {
    if (ftrylockfile(stdout) == 0) {
      std::fflush(stdout);  // the lock is recursive
      ::_exit(0);
    }
    ::usleep(1000);
  }
  ::_exit(0);
}

}  // namespace corvela
