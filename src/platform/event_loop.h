// The state loop: one asio::io_context that the main thread runs for good.
// Every handler of the timers, signals and TCP objects below runs on it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace zorvane {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Safe from any thread; tasks run one at a time, in submission order.
  void post(std::function<void()> task);
  // Runs the task on the loop once the delay has passed.
  void postAfter(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // True on the thread that is running the loop.
  bool isCurrent() const;
  // Serves the loop on the calling thread and never returns; the process ends
  // only through exit. A handler that throws (out of memory, threads or
  // descriptors) is abandoned, `failed` runs on the loop with the exception,
  // and the loop serves on.
  [[noreturn]] void runForever(std::function<void(const std::exception&)> failed = nullptr);

  // For the platform's own objects (timers, signals, sockets).
  void* nativeContext();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The deadline of the tick after the one due at `deadline`, its handler
// having run until `now`: one interval on, so that the time the handler
// takes does not shift the phase; or, when the loop was held past that, the
// first deadline of the same phase after `now`, the missed ticks merged into
// it rather than fired in a burst.
std::chrono::steady_clock::time_point nextTickDeadline(std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::steady_clock::duration interval,
                                                       std::chrono::steady_clock::time_point now);

// Fires on the loop first after `first`, then every `interval`, each deadline
// computed from the previous one so that the tick does not drift.
class RepeatingTimer {
 public:
  explicit RepeatingTimer(EventLoop& loop);
  ~RepeatingTimer();
  void start(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration interval,
             std::function<void()> handler);
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Delivers one signal on the loop. The caller sets the signal's disposition;
// the source only watches for it.
class SignalSource {
 public:
  SignalSource(EventLoop& loop, int signalNumber);
  ~SignalSource();
  void start(std::function<void()> handler);
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvane
