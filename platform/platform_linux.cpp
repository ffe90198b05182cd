// Linux implementation of the platform services: /proc for process paths,
// clock_gettime and nanosleep, getrandom for UUIDs.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace corvela::platform {

std::string executablePathOf(std::int32_t pid) {
  if (pid <= 0) return {};
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%d/exe", int(pid));
  char buffer[4096] = {};
  // One byte is kept for the NUL, as the path must fit the 4096-byte buffer whole.
  const ssize_t length = ::readlink(link, buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, std::size_t(length));
}

std::int32_t parentOfProcess(std::int32_t pid) {
  if (pid <= 0) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  char text[1024] = {};
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // "pid (name) state ppid ...": the name may hold spaces and parentheses,
  // so the fields start after the last ')'.
  const char* close = std::strrchr(text, ')');
  if (length == 0 || close == nullptr) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
  return std::int32_t(parent);
}

bool systemAudioRecordingNeedsPermission() { return false; }

double wallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double steadyClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void sleepFor(double seconds) {
  if (!(seconds > 0)) return;
  timespec remaining{};
  remaining.tv_sec = time_t(seconds);
  remaining.tv_nsec = long((seconds - std::floor(seconds)) * 1e9);
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::string randomUUIDString() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += std::size_t(got);
    else if (errno != EINTR) break;
  }
  // Where the system call is refused (an old kernel, a sandbox), the kernel's
  // random device gives the same bytes.
  if (filled < sizeof bytes) {
    const int device = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (device >= 0 && filled < sizeof bytes) {
      const ssize_t got = ::read(device, bytes + filled, sizeof bytes - filled);
      if (got > 0) filled += std::size_t(got);
      else if (got == 0 || errno != EINTR) break;
    }
    if (device >= 0) ::close(device);
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::int32_t parentProcessID() { return std::int32_t(::getppid()); }

int openProcessExitWatch(std::int32_t pid) {
#ifdef SYS_pidfd_open
  if (pid <= 0) return -1;
  const long fd = ::syscall(SYS_pidfd_open, pid_t(pid), 0);
  return fd >= 0 ? int(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace corvela::platform

namespace corvela::platform {

const void* createPlatformString(const char* utf8) {
  const std::size_t length = std::strlen(utf8);
  char* copy = new char[length + 1];
  std::memcpy(copy, utf8, length + 1);
  return copy;
}

void releasePlatformString(const void* string) { delete[] static_cast<const char*>(string); }

}  // namespace corvela::platform
