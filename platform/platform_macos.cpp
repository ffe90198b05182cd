// macOS implementation of the platform services: proc_pidpath for process
// paths, the C++ clocks and sleep, CFUUIDCreate and CFUUIDCreateString for
// UUIDs, getppid and a kqueue exit filter for the parent, and
// CFStringCreateWithCString / CFRelease for platform
// strings.
#include <CoreFoundation/CoreFoundation.h>
#include <libproc.h>
#include <sys/types.h>
#include <sys/event.h>
#include <sys/param.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/scoped_cf_ref.h"

namespace corvela::platform {

std::int32_t parentOfProcess(std::int32_t pid) {
  if (pid <= 0) return 0;
  proc_bsdshortinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, int(sizeof info)) != int(sizeof info)) {
    return 0;
  }
  return std::int32_t(info.pbsi_ppid);
}

std::string executablePathOf(std::int32_t pid) {
  static_assert(PROC_PIDPATHINFO_MAXSIZE == 4096);
  char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
  if (::proc_pidpath(pid, buffer, std::uint32_t(sizeof buffer)) <= 0) return {};
  return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

bool systemAudioRecordingNeedsPermission() { return true; }

double wallClockNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count();
}

double steadyClockNow() {
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceStart).count();
}

void sleepFor(double seconds) {
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string randomUUIDString() {
  const ScopedCFRef<CFUUIDRef> uuid(CFUUIDCreate(kCFAllocatorDefault));
  if (uuid.get() == nullptr) return {};
  const ScopedCFRef<CFStringRef> text(CFUUIDCreateString(kCFAllocatorDefault, uuid.get()));
  if (text.get() == nullptr) return {};
  char buffer[37] = {};
  if (!CFStringGetCString(text.get(), buffer, CFIndex(sizeof buffer), kCFStringEncodingASCII)) return {};
  std::string canonical(buffer);
  // CFUUID writes upper case; the tool's UUID text is upper case whatever it gives.
  for (char& c : canonical) {
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  }
  return canonical;
}

// A kqueue holding one exit filter on the process: the queue's descriptor
// becomes readable, for poll, once the process has ended.
int openProcessExitWatch(std::int32_t pid) {
  if (pid <= 0) return -1;
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  struct kevent exitFilter;
  EV_SET(&exitFilter, uintptr_t(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &exitFilter, 1, nullptr, 0, nullptr) < 0) {
    ::close(queue);
    return -1;
  }
  return queue;
}

std::int32_t parentProcessID() { return std::int32_t(::getppid()); }

const void* createPlatformString(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  return CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8);
}

void releasePlatformString(const void* string) {
  if (string != nullptr) CFRelease(string);
}

}  // namespace corvela::platform
