// Writing to the standard streams without stdio's buffering in the way.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvela {

// Writes a whole line (the caller includes its line feed) to standard error
// with one write call, going on after a short or interrupted write so that
// the line is never cut. Errors are ignored: there is nowhere to report them.
void writeStderrLine(std::string_view line);

// Writes all bytes to the descriptor, resuming after short and interrupted
// writes, and waiting until the descriptor can take more when it is
// non-blocking and full. Returns false when the descriptor fails (the reader
// is gone, the device is full); errno then tells why.
bool writeAll(int fd, const void* data, std::size_t size);

// A way to hand bytes to a descriptor without ever waiting for room, which
// leaves the descriptor's own flags alone (the parent shares its open file
// description, and O_NONBLOCK there would change the parent's reads and
// writes too). A socket takes sends with MSG_DONTWAIT; a pipe or FIFO on
// Linux gets an open file description of our own, opened non-blocking
// through /proc/self/fd. Regular files have none (a second description would
// keep an offset of its own, and O_NONBLOCK does nothing for them), nor do
// terminals and devices, nor any descriptor on macOS, where the only thread
// that would use it is the real-time audio thread: fd is then -1.
struct NonBlockingOutput {
  int fd = -1;
  bool socket = false;  // fd is then the descriptor itself, not ours to close
};
NonBlockingOutput openNonBlockingOutput(int fd);
// Bytes taken, 0 when there is no room now, or -1 with errno set.
long writeWithoutWaiting(const NonBlockingOutput& output, const void* data, std::size_t size);
void closeNonBlockingOutput(NonBlockingOutput& output);

// Writes a whole line to standard output like writeAll, under the lock that
// holdStandardOutputLines takes, so that another thread can end the process
// between two lines and never in the middle of one.
bool writeStandardOutputLine(std::string_view line);

// Takes the line lock, waiting at most the given time, and keeps it for good:
// the caller is about to end the process. False when a line is still being
// written at the deadline (its reader takes nothing).
bool holdStandardOutputLines(std::chrono::milliseconds patience);

// Whether a line being written has already handed part of itself to standard
// output; ending the process now would leave it cut.
bool standardOutputLinePartlyWritten();

}  // namespace corvela
