#include "shell/housekeeping.h"

#include <csignal>

#include "platform/clock.h"

namespace zorvane {
namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(25);
// A tick this much later than the one before means the process itself did
// not run for a while.
constexpr double kLateTick = 0.1;

}  // namespace

void Housekeeping::start(Tick tick, std::function<void()> signalled) {
  timer_ = std::make_unique<RepeatingTimer>(loop_);
  timer_->start(kTickInterval, kTickInterval, [this, tick = std::move(tick)] {
    const double now = uptime();
    const bool late = lastTick_ && now - *lastTick_ > kLateTick;
    lastTick_ = now;
    tick(late);
  });
  // A closed terminal or the end of the parent's session (SIGHUP) must not
  // cost a take either: all three finish it and exit.
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    std::signal(signalNumber, SIG_IGN);
    auto source = std::make_unique<SignalSource>(loop_, signalNumber);
    source->start(signalled);
    signals_.push_back(std::move(source));
  }
}

void Housekeeping::stop() {
  if (timer_) timer_->cancel();
  for (auto& source : signals_) source->cancel();
}

std::optional<bool> Housekeeping::takeStatsTurn(double now, bool force) {
  if (!force && now - lastStats_ < 1.0) return std::nullopt;
  lastStats_ = now;
  const bool diagnostics = now - lastDiagnostics_ >= 1.0;
  if (diagnostics) lastDiagnostics_ = now;
  return diagnostics;
}

}  // namespace zorvane
