#pragma once

#include <ctime>

namespace zorvane::client {

// Seconds of CLOCK_MONOTONIC: the encoder's own clock ("started_at",
// "stopped_at", capture times), so that logs of the feeder, the viewer and
// the encoder line up without conversion.
inline double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace zorvane::client
