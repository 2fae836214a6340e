// A clock that stands still until the test moves it, for the parts that take
// a Clock: their deadlines and time stamps are tried without sleeping.
#pragma once

#include <atomic>

#include "platform/clock.h"

namespace zorvane::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  // Any thread: a take's queue reads it while the test moves it.
  double now() const override { return now_.load(); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  void set(double seconds) { now_.store(seconds); }

 private:
  std::atomic<double> now_;
};

}  // namespace zorvane::test
