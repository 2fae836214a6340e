#include "platform/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zorvane {

// Shared by the queue and its worker. The worker holds it, never the
// SerialQueue, because the queue may be destroyed by one of its own tasks
// while the worker carries on with the rest.
struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool closing = false;
  std::thread worker;
  std::thread::id workerId;

  static void drain(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
      if (state->tasks.empty()) return;
      auto task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The tasks catch what they can act on; nothing may end the thread.
      }
      // Released before relocking: the task may hold the last owner of the
      // queue, whose destructor takes the lock.
      task = nullptr;
      lock.lock();
    }
  }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  // The kernel keeps 15 bytes of a thread name.
  std::string threadName = label.substr(0, 15);
  // Out of threads, this throws std::system_error: the owner cannot have
  // the queue, and decides what that means.
  state_->worker = std::thread([state = state_, threadName = std::move(threadName)] {
    pthread_setname_np(pthread_self(), threadName.c_str());
    State::drain(state);
  });
  state_->workerId = state_->worker.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_one();
  if (isCurrent()) {
    // Destroyed by one of its own tasks: joining would wait for ourselves.
    // The worker runs what is left and releases the state when it ends.
    state_->worker.detach();
  } else {
    state_->worker.join();
  }
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->workerId; }

}  // namespace zorvane
