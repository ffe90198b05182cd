// fcntl(2) and open(2) on descriptors 0, 1 and 2, behind platform/standard_streams.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/standard_streams.h"

namespace corvela {

namespace {

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Descriptors below fd are open, so open(2) hands out fd itself; dup2 covers
// the case where it somehow does not.
void openOnNull(int fd) {
  const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (opened < 0 || opened == fd) return;
  ::dup2(opened, fd);
  ::close(opened);
}

bool isWritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
#ifdef O_PATH
  if ((flags & O_PATH) != 0) return false;
#endif
  return true;
}

StandardStreams inspectAndRepair() {
  StandardStreams streams;
  streams.inputWasClosed = isClosed(0);
  if (streams.inputWasClosed) openOnNull(0);
  streams.outputWasClosed = isClosed(1);
  if (streams.outputWasClosed) openOnNull(1);
  streams.errorWasClosed = isClosed(2);
  if (streams.errorWasClosed) openOnNull(2);
  streams.outputWritable = !streams.outputWasClosed && isWritable(1);
  return streams;
}

}  // namespace

const StandardStreams& prepareStandardStreams() {
  static const StandardStreams streams = inspectAndRepair();
  return streams;
}

}  // namespace corvela
