// Services of the operating system beyond audio, one implementation per
// platform (platform_linux.cpp, platform_macos.cpp). Each is a small free
// function that never throws.
#pragma once

#include <cstdint>
#include <string>

namespace corvela::platform {

// The absolute path of the executable of a running process, read into a
// 4096-byte buffer; empty when it cannot be read (the process is gone, no
// access, or the path does not fit).
std::string executablePathOf(std::int32_t pid);

// The parent of a running process; 0 when it cannot be read (the process
// is gone, or no access).
std::int32_t parentOfProcess(std::int32_t pid);

// Whether recording what other applications play needs the user's
// permission (macOS's System Audio Recording); false where no such
// permission exists.
bool systemAudioRecordingNeedsPermission();

// Wall-clock time in seconds since the Unix epoch, with sub-second precision.
double wallClockNow();

// Seconds on a clock that no one sets, from an arbitrary start: for measuring
// durations that a step of the wall clock must not change.
double steadyClockNow();

// Suspends the calling thread for at least the given number of seconds.
void sleepFor(double seconds);

// A fresh random (version 4) UUID in its canonical 36-character form with
// upper-case hexadecimal digits.
std::string randomUUIDString();

// The process id of the parent process; 1 or another reaper once the parent
// that started the tool has gone.
std::int32_t parentProcessID();

// A descriptor that becomes readable when the process ends, so that a wait
// needs no periodic wake-up to notice it; -1 where the platform offers none
// or the process is already gone. The caller closes it.
int openProcessExitWatch(std::int32_t pid);

}  // namespace corvela::platform

namespace corvela::platform {

// A platform string (on macOS a CFStringRef, elsewhere a NUL-terminated UTF-8
// copy) for calls into system libraries that take one; released with
// releasePlatformString.
const void* createPlatformString(const char* utf8);
void releasePlatformString(const void* string);

}  // namespace corvela::platform
