// An EventLoop served on a thread of its own, for the platform tests.
// runForever never returns, so this runs the loop's context directly and
// stops it at the end.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "platform/event_loop.h"

namespace zorvane::test {

class LoopThread {
 public:
  LoopThread() : work_(context().get_executor()), thread_([this] { context().run(); }) {}
  ~LoopThread() { stop(); }

  EventLoop& loop() { return loop_; }

  // Runs `fn` on the loop and waits for it.
  template <class Fn>
  void call(Fn fn) {
    std::promise<void> done;
    loop_.post([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    context().stop();
    thread_.join();
  }

 private:
  asio::io_context& context() { return *static_cast<asio::io_context*>(loop_.nativeContext()); }

  EventLoop loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace zorvane::test
