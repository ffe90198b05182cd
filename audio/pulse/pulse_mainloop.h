// What the Linux backend's files share about libpulse's threaded mainloop:
// holders of its handles, the lock, and bounded waits for answers.
//
// Every holder but the mainloop's is released with the mainloop lock held.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvela {

struct PulseMainloopFree {
  void operator()(pa_threaded_mainloop* loop) const {
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};
struct PulseContextRelease {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct PulseStreamRelease {
  void operator()(pa_stream* stream) const {
    // Callbacks first, so that our own disconnection is not taken for a failure.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
      // The server is still making it, and libpulse cannot disconnect it
      // yet: released as it had never been, it would stay on the server for
      // as long as the connection. It is disconnected once ready, and our
      // reference goes when it has ended (or the connection did).
      pa_stream_set_state_callback(
          stream,
          [](pa_stream* ending, void*) {
            const pa_stream_state_t state = pa_stream_get_state(ending);
            if (state == PA_STREAM_READY) {
              pa_stream_disconnect(ending);
            } else if (!PA_STREAM_IS_GOOD(state)) {
              pa_stream_set_state_callback(ending, nullptr, nullptr);
              pa_stream_unref(ending);  // libpulse holds its own reference while this runs
            }
          },
          nullptr);
      return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct PulseOperationRelease {
  void operator()(pa_operation* operation) const {
    // A cancelled operation never calls back into a frame that has gone.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
};
struct PulseProplistFree {
  void operator()(pa_proplist* proplist) const { pa_proplist_free(proplist); }
};

using PulseMainloopPtr = std::unique_ptr<pa_threaded_mainloop, PulseMainloopFree>;
using PulseContextPtr = std::unique_ptr<pa_context, PulseContextRelease>;
using PulseStreamPtr = std::unique_ptr<pa_stream, PulseStreamRelease>;
using PulseOperationPtr = std::unique_ptr<pa_operation, PulseOperationRelease>;
using PulseProplistPtr = std::unique_ptr<pa_proplist, PulseProplistFree>;

// Holds the mainloop lock for a scope. Inside the mainloop thread (an IO
// procedure that calls back into the backend) the lock is already held.
class PulseMainloopLock {
 public:
  explicit PulseMainloopLock(pa_threaded_mainloop* loop)
      : loop_(loop != nullptr && !pa_threaded_mainloop_in_thread(loop) ? loop : nullptr) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~PulseMainloopLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  PulseMainloopLock(const PulseMainloopLock&) = delete;
  PulseMainloopLock& operator=(const PulseMainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Wakes whoever waits on the mainloop (pulseWaitUntil).
inline void pulseWake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// Waits, with the lock held, until done() holds or the time runs out; a timer
// on the mainloop wakes the wait at the deadline. The callbacks that change
// what done() reads call pulseWake.
bool pulseWaitUntil(pa_threaded_mainloop* loop, const std::function<bool()>& done,
                    double seconds);

// Waits, with the lock held, for requests to finish. False when one did not
// finish in time or the connection broke; the holders then cancel what still
// runs.
bool pulseAwaitAll(pa_threaded_mainloop* loop, pa_context* context,
                   const std::vector<PulseOperationPtr>& operations, double seconds);

// Asks the server for its info and waits, with the lock held: whether it
// answered in time.
bool pulseServerAnswers(pa_threaded_mainloop* loop, pa_context* context, double seconds);

inline bool pulseContextReady(const pa_context* context) {
  return context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY;
}

inline std::string pulseText(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace corvela
