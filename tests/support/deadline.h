// A point in time a test waits until and no longer, so that a loop of waits
// is bounded as a whole and not only each wait in it: the encoder writes a
// line every second, so "wait for the next line" never times out by itself.
//
//   Deadline deadline(20000ms);
//   while (auto event = encoder.nextEvent(deadline.left())) ...
#pragma once

#include <chrono>

namespace zorvane::test {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::chrono::milliseconds span) : end_(Clock::now() + span) {}

  // What is left of it, never negative: a wait given 0 returns at once.
  std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
  }
  bool passed() const { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

}  // namespace zorvane::test
