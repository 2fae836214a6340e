// An EventLoop that the test serves itself, on its own thread: handlers run
// only inside call(), runReady() and runUntil(), so between those the parts
// on the loop stand still and the test reads them as they are.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <utility>

#include "platform/event_loop.h"

namespace zorvane::test {

class TestLoop {
 public:
  // Generous for a loaded two-core machine under a sanitizer.
  static constexpr std::chrono::seconds kWait{30};

  EventLoop& loop() { return loop_; }

  // Runs every handler that is ready (posted tasks, sockets the kernel has
  // already made ready, timers due), and those they make ready, until none is.
  void runReady() {
    while (context().poll() > 0) {
    }
  }

  // Runs `task` on the loop, then what it made ready.
  template <class Task>
  void call(Task task) {
    loop_.post(std::move(task));
    runReady();
  }

  // Serves the loop, waiting for what other threads post and for sockets and
  // timers, until `done` holds; false if it does not within `limit`.
  bool runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    runReady();
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      context().run_one_for(deadline - now);
    }
    return true;
  }

 private:
  asio::io_context& context() { return *static_cast<asio::io_context*>(loop_.nativeContext()); }

  EventLoop loop_;
};

}  // namespace zorvane::test
