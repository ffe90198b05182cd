// POSIX write(2) loops behind platform/output.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "platform/output.h"

namespace corvela {

namespace {

std::timed_mutex gStandardOutputLineLock;
std::atomic<bool> gLinePartlyWritten{false};

// Blocks until fd can take more bytes. False when it has become unusable (a
// descriptor that is not open); an error or a hung-up reader shows in the
// write that follows.
bool waitUntilWritable(int fd) {
  for (;;) {
    pollfd ready{fd, POLLOUT, 0};
    const int got = ::poll(&ready, 1, -1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if ((ready.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return false;
    }
    return true;
  }
}

// The write loop; onProgress is told after every write that moved bytes
// but left some to go.
template <typename Progress>
bool writeAllReporting(int fd, const char* next, std::size_t size, Progress onProgress) {
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor shared with the parent: wait, as a blocking one would.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitUntilWritable(fd)) return false;
        continue;
      }
      return false;
    }
    if (written == 0) {  // no progress and no reason: give up rather than spin
      errno = EIO;
      return false;
    }
    next += written;
    size -= std::size_t(written);
    if (size > 0) onProgress();
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const void* data, std::size_t size) {
  return writeAllReporting(fd, static_cast<const char*>(data), size, [] {});
}

void writeStderrLine(std::string_view line) { (void)writeAll(2, line.data(), line.size()); }

bool writeStandardOutputLine(std::string_view line) {
  const std::lock_guard<std::timed_mutex> lock(gStandardOutputLineLock);
  const auto markPartlyWritten = [] { gLinePartlyWritten.store(true, std::memory_order_release); };
  // A blocking write(2) may have handed over part of its bytes while it still
  // waits for room for the rest, which nobody could see. Pieces of at most
  // PIPE_BUF bytes go into a pipe whole or not at all, so between two pieces
  // it is known whether part of the line is out. Most lines are one piece.
  bool written = true;
  while (written && !line.empty()) {
    const std::size_t piece = std::min<std::size_t>(line.size(), PIPE_BUF);
    written = writeAllReporting(1, line.data(), piece, markPartlyWritten);
    line.remove_prefix(piece);
    if (written && !line.empty()) markPartlyWritten();
  }
  gLinePartlyWritten.store(false, std::memory_order_release);
  return written;
}

NonBlockingOutput openNonBlockingOutput(int fd) {
  NonBlockingOutput output;
#if defined(__linux__)
  struct stat about {};
  if (fd < 0 || ::fstat(fd, &about) != 0) return output;
  if (S_ISSOCK(about.st_mode)) {
    output.fd = fd;
    output.socket = true;
  } else if (S_ISFIFO(about.st_mode)) {
    // Opening the pipe again gives a description of our own; it fails
    // (ENXIO) when the reader is already gone, and the writer then finds out.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    output.fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
#else
  (void)fd;
#endif
  return output;
}

long writeWithoutWaiting(const NonBlockingOutput& output, const void* data, std::size_t size) {
  if (output.fd < 0) {
    errno = EBADF;
    return -1;
  }
#if defined(__linux__)
  const ssize_t written = output.socket
                              ? ::send(output.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(output.fd, data, size);
#else
  const ssize_t written = ::write(output.fd, data, size);
#endif
  if (written >= 0) return long(written);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

void closeNonBlockingOutput(NonBlockingOutput& output) {
  if (output.fd >= 0 && !output.socket) ::close(output.fd);
  output = NonBlockingOutput{};
}

bool holdStandardOutputLines(std::chrono::milliseconds patience) {
  // Never unlocked: the process ends while holding it.
  return gStandardOutputLineLock.try_lock_for(patience);
}

bool standardOutputLinePartlyWritten() {
  return gLinePartlyWritten.load(std::memory_order_acquire);
}

}  // namespace corvela
