// The time of meeting-watch mode's poll loop: the machine's clocks and a real
// sleep in the shipped tool, virtual time in tests. Delays and gaps are
// measured on the steady clock, which nobody steps; only the `at` of event
// lines comes from the wall clock, which NTP, an administrator or a resume
// from suspend may move either way.
#pragma once

#include <functional>

namespace corvela {

struct WatchClock {
  std::function<double()> wallNow;        // seconds since the Unix epoch
  std::function<double()> steadyNow;      // seconds from any fixed start; never goes back
  std::function<void(double)> sleepFor;   // seconds
};

}  // namespace corvela
