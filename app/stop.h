// Ending meeting-watch mode from a background thread. A stop condition is a
// function that blocks until the condition holds; startStopThread runs it on
// a detached thread of its own and then ends the process with status 0.
#pragma once

#include <cstdint>
#include <functional>

namespace corvela {

using StopCondition = std::function<void()>;

// Blocks until standard input yields a byte, reaches its end or fails, or
// until the parent process (parentPid at start) has gone: a parent that dies
// while another process still holds our standard input open would otherwise
// leave the tool running for hours.
void waitForStopSignal(std::int32_t parentPid);

// Starts a detached thread that waits for the condition and then calls
// endWatchProcess. False when the thread cannot be created.
bool startStopThread(StopCondition waitUntilStop);

// Ends the process with status 0 from any thread, while the main thread may
// be anywhere: it takes the standard-output line lock, so a line being
// written is finished and none is cut, and leaves with _exit while holding
// the lock, so no static destructor runs under the main thread. When a line
// stays blocked for 0.3 s (its reader takes nothing) and none of it has gone
// out yet, it leaves without the lock; a line partly out gets two more
// seconds to finish.
[[noreturn]] void endWatchProcess();

}  // namespace corvela
