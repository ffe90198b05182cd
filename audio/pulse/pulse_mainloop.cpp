// The bounded waits of the Linux backend (pulse_mainloop.h).
#include "audio/pulse/pulse_mainloop.h"

#include <algorithm>

namespace corvela {

bool pulseWaitUntil(pa_threaded_mainloop* loop, const std::function<bool()>& done,
                    double seconds) {
  // Asked before a timer is made, so a condition that already holds costs no trip through the
  // mainloop.
  if (done()) return true;
  // Lives in this frame, and the timer's callback writes to it through a pointer, so the timer
  // must be freed before the function returns.
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
  } alarm{loop};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  timeval deadline{};
  pa_timeval_add(pa_gettimeofday(&deadline), pa_usec_t(seconds * double(PA_USEC_PER_SEC)));
  // The wait below gives up the lock while it sleeps, which lets this callback run. Another signal
  // can also end a sleep, hence the loop around the wait.
  pa_time_event* timer = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* ringing = static_cast<Alarm*>(userdata);
        ringing->rang = true;
        pulseWake(ringing->loop);
      },
      &alarm);
  while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop);
  api->time_free(timer);
  // Asked once more because the answer may arrive together with the alarm; it then still counts.
  return done();
}

bool pulseAwaitAll(pa_threaded_mainloop* loop, pa_context* context,
                   const std::vector<PulseOperationPtr>& operations, double seconds) {
  for (const PulseOperationPtr& operation : operations) {
    // A request that could not be made has no operation to wait for.
    if (!operation) return false;
    pa_operation_set_state_callback(
        operation.get(),
        [](pa_operation*, void* userdata) {
          pulseWake(static_cast<pa_threaded_mainloop*>(userdata));
        },
        loop);
  }
  auto finished = [&] {
    // A broken connection ends the wait at once instead of at the deadline.
    if (!pulseContextReady(context)) return true;
    return std::none_of(operations.begin(), operations.end(), [](const PulseOperationPtr& op) {
      return pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING;
    });
  };
  pulseWaitUntil(loop, finished, seconds);
  // A cancelled operation is no longer running either, so the end of the wait alone does not prove
  // success.
  return pulseContextReady(context) &&
         std::all_of(operations.begin(), operations.end(), [](const PulseOperationPtr& op) {
           return pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
         });
}

bool pulseServerAnswers(pa_threaded_mainloop* loop, pa_context* context, double seconds) {
  std::vector<PulseOperationPtr> operations;
  operations.emplace_back(pa_context_get_server_info(
      context, [](pa_context*, const pa_server_info*, void*) {}, nullptr));
  return pulseAwaitAll(loop, context, operations, seconds);
}

}  // namespace corvela
