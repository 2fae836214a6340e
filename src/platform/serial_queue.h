// One worker thread draining a FIFO of tasks: all file work of one take.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zorvane {

class SerialQueue {
 public:
  // Throws std::system_error when no thread can be started.
  explicit SerialQueue(std::string label);
  // Runs the tasks already queued, then ends the worker. Safe to call from a
  // task of this very queue (the last owner may be a queued task): the worker
  // then finishes on its own.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Safe from any thread.
  void post(std::function<void()> task);
  bool isCurrent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorvane
