// POSIX write(2) loops behind platform/output.h.
#include <unistd.h>

#include <cerrno>

#include "platform/output.h"

namespace corvela {

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    size -= std::size_t(written);
  }
  return true;
}

void writeStderrLine(std::string_view line) { (void)writeAll(2, line.data(), line.size()); }

}  // namespace corvela
