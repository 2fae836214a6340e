// A clock that stands still until the test moves it, for the parts that take
// a Clock: their deadlines and time stamps are tried without sleeping.
#pragma once

#include "platform/clock.h"

namespace zorvane::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  double now() const override { return now_; }
  void advance(double seconds) { now_ += seconds; }
  void set(double seconds) { now_ = seconds; }

 private:
  double now_;
};

}  // namespace zorvane::test
