// The time of meeting-watch mode's poll loop: the wall clock and a real sleep
// in the shipped tool, virtual time in tests.
#pragma once

#include <functional>

namespace corvela {

struct WatchClock {
  std::function<double()> now;            // seconds since the Unix epoch
  std::function<void(double)> sleepFor;   // seconds
};

}  // namespace corvela
