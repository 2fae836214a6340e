/*
 * Turns the kernel's monotonic time into fractional seconds, read directly or through one shared
 * object.
 */
#include "platform/clock.h"

#include <time.h>

namespace zorvane {

double uptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 5 s and 250000000 ns give 5.25.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

class SystemClock final : public Clock {
 public:
  double now() const override { return uptime(); }
};

}  // namespace

Clock& systemClock() {
  // Built once, on the first call, even when threads race.
  static SystemClock clock;
  return clock;
}

}  // namespace zorvane
