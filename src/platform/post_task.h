// The one way back to the state loop from another thread (an encoder's
// worker, a take's queue, the reader): the result is packaged where it was
// made, and the loop decides what it means.
#pragma once

#include <memory>
#include <utility>

#include "platform/event_loop.h"

namespace zorvane {

// A callable that, called on any thread, posts `task` to `loop` with the
// call's arguments (moved into the task). On the loop the task runs with the
// owner only if the owner is still there; the owner's own state says whether
// the result still matters (it may be alive but done).
template <class Owner, class Task>
auto bindPostTask(EventLoop& loop, std::weak_ptr<Owner> owner, Task task) {
  return [&loop, owner = std::move(owner), task = std::move(task)](auto... arguments) {
    loop.post([owner, task, ... arguments = std::move(arguments)]() mutable {
      if (auto alive = owner.lock()) task(*alive, std::move(arguments)...);
    });
  };
}

}  // namespace zorvane
