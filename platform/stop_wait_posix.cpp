// poll(2) on standard input, a wake pipe and the parent's exit, with a
// timeout for the health check (and for the parent where its exit cannot be
// watched through a descriptor). Runs on whichever thread waits for the stop signal.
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
  // Where the platform can signal the parent's exit through a descriptor, the
  // wait sleeps until something happens instead of waking every interval.
  int parentExit = -1;
  if (wait.parentPid > 1) {
    parentExit = platform::openProcessExitWatch(wait.parentPid);
    // The pid named our parent when the watch was opened only if it still does.
    if (parentExit >= 0 && platform::parentProcessID() != wait.parentPid) {
      ::close(parentExit);
      return StopCause::parentGone;
    }
  }
  const bool needsWakeUps = wait.stillHealthy || (wait.parentPid > 1 && parentExit < 0);
  const int timeoutMs = needsWakeUps ? int(wait.checkInterval * 1000) : -1;
  const StopCause cause = [&] {
    for (;;) {
      pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {wait.inputFd, POLLIN, 0};
      const nfds_t wakeIndex = count;
      if (wait.wakeFd >= 0) fds[count++] = {wait.wakeFd, POLLIN, 0};
      const nfds_t parentIndex = count;
      if (parentExit >= 0) fds[count++] = {parentExit, POLLIN, 0};

      const int ready = ::poll(fds, count, timeoutMs);
      if (ready < 0 && errno != EINTR) {
        // poll itself failed: fall back to the plain blocking read.
        while (::read(wait.inputFd, stopByte, 1) < 0 && errno == EINTR) {
        }
        return StopCause::stopSignal;
      }
      if (ready > 0) {
        if (wait.wakeFd >= 0 && fds[wakeIndex].revents != 0) return StopCause::wakeUp;
        if (fds[0].revents != 0) {
          // Readable, closed or failed: the read tells which, and any of them
          // stops, except a non-blocking input that has nothing after all
          // (another reader of a shared pipe took the byte).
          ssize_t got = 0;
          while ((got = ::read(wait.inputFd, stopByte, 1)) < 0 && errno == EINTR) {
          }
          if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return StopCause::stopSignal;
        }
        if (parentExit >= 0 && fds[parentIndex].revents != 0) return StopCause::parentGone;
      }
      if (wait.parentPid > 1 && platform::parentProcessID() != wait.parentPid) {
        return StopCause::parentGone;
      }
      if (wait.stillHealthy && !wait.stillHealthy()) return StopCause::unhealthy;
    }
  }();
  if (parentExit >= 0) ::close(parentExit);
  return cause;
}

}  // namespace corvela
