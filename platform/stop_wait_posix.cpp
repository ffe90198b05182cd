// poll(2) on standard input and a wake pipe, with a timeout for the parent
// and health checks. Runs on whichever thread waits for the stop signal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/stop_wait.h"

namespace corvela {

std::int32_t currentParentPid() { return platform::parentProcessID(); }

StopCause waitForStop(const StopWait& wait, unsigned char* stopByte) {
  // An input that cannot be read (closed, or open for writing only) fails its
  // read at once: that failure is the stop signal, whatever poll would say.
  const int inputFlags = ::fcntl(wait.inputFd, F_GETFL);
  if (inputFlags < 0 || (inputFlags & O_ACCMODE) == O_WRONLY) {
    (void)::read(wait.inputFd, stopByte, 1);
    return StopCause::stopSignal;
  }
  const int timeoutMs = int(wait.checkInterval * 1000);
  for (;;) {
    pollfd fds[2] = {{wait.inputFd, POLLIN, 0}, {wait.wakeFd, POLLIN, 0}};
    const nfds_t count = wait.wakeFd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      // poll itself failed: fall back to the plain blocking read.
      while (::read(wait.inputFd, stopByte, 1) < 0 && errno == EINTR) {
      }
      return StopCause::stopSignal;
    }
    if (ready > 0) {
      if (count == 2 && fds[1].revents != 0) return StopCause::wakeUp;
      if (fds[0].revents != 0) {
        // Readable, closed or failed: the read tells which, and any of them stops.
        ssize_t got;
        while ((got = ::read(wait.inputFd, stopByte, 1)) < 0 && errno == EINTR) {
        }
        return StopCause::stopSignal;
      }
    }
    if (wait.parentPid > 1 && platform::parentProcessID() != wait.parentPid) {
      return StopCause::parentGone;
    }
    if (wait.stillHealthy && !wait.stillHealthy()) return StopCause::unhealthy;
  }
}

}  // namespace corvela
