// The process's one clock, and the seam through which the parts read it.
#pragma once

namespace zorvane {

// Seconds of CLOCK_MONOTONIC: the clock of frame capture times, recording time
// stamps and every timeout. The parent's "started_at"/"stopped_at" use it too.
double uptime();

// Where a part reads the time: the product gives every part systemClock(),
// a test its own (tests/support/manual_clock.h), so a part's timing is tried without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on the uptime() scale.
  virtual double now() const = 0;
};

// uptime() as a Clock; lives as long as the process.
Clock& systemClock();

}  // namespace zorvane
