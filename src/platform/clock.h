// The process's one clock, and the seam through which the parts read it.
#pragma once

namespace zorvane {

// Seconds of CLOCK_MONOTONIC: the clock of frame capture times, recording time
// stamps and every timeout. The parent's "started_at"/"stopped_at" use it too.
double uptime();

// Where a part reads the time: the product gives every part systemClock(),
// a test its own ManualClock, so a part's timing is tried without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on the uptime() scale.
  virtual double now() const = 0;
};

// uptime() as a Clock; lives as long as the process.
Clock& systemClock();

// A clock that stands still until told: for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  double now() const override { return now_; }
  void advance(double seconds) { now_ += seconds; }
  void set(double seconds) { now_ = seconds; }

 private:
  double now_;
};

}  // namespace zorvane
