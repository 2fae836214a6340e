// The process's clockwork on the state loop: the 25 ms tick, the signals
// that end the process, and when the statistics report last went out.
// Loop-only.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/event_loop.h"

namespace zorvane {

class Housekeeping {
 public:
  // `late` tells the tick that the process itself did not run for a while
  // (stopped, or starved by the host).
  using Tick = std::function<void(bool late)>;

  explicit Housekeeping(EventLoop& loop) : loop_(loop) {}
  // Starts the tick and watches SIGTERM, SIGINT and SIGHUP.
  void start(Tick tick, std::function<void()> signalled);
  void stop();
  // Whether a statistics report is due now (at most one a second unless
  // forced), and whether it carries the diagnostics; marks it sent.
  std::optional<bool> takeStatsTurn(double now, bool force);

 private:
  EventLoop& loop_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::vector<std::unique_ptr<SignalSource>> signals_;
  double lastStats_ = 0;
  double lastDiagnostics_ = -std::numeric_limits<double>::infinity();
  std::optional<double> lastTick_;  // to tell a late tick from a slow client
};

}  // namespace zorvane
