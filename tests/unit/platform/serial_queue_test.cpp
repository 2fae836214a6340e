#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

using std::chrono::milliseconds;

constexpr auto kWaitLimit = std::chrono::seconds(10);

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
  constexpr int kTasks = 1000;
  std::vector<int> ran;  // touched only by the queue's tasks
  std::atomic<int> offQueue{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> last;
  SerialQueue queue("zorvane.test");
  for (int task = 0; task < kTasks; ++task) {
    queue.post([&, task] {
      if (++running != 1) overlapped = true;
      if (!queue.isCurrent()) ++offQueue;
      ran.push_back(task);
      --running;
      if (task == kTasks - 1) last.set_value();
    });
  }
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(last.get_future().wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(offQueue.load(), 0);
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kTasks));
  for (int task = 0; task < kTasks; ++task) ASSERT_EQ(ran[task], task);
}

TEST(SerialQueue, DestructorRunsEveryQueuedTaskFirst) {
  constexpr int kTasks = 100;
  std::atomic<int> ran{0};
  std::promise<void> gate;
  {
    SerialQueue queue("zorvane.test");
    // The first task holds the worker while the rest pile up behind it; it
    // lets go as the queue is destroyed, far sooner than the worker can run
    // the rest.
    queue.post([opened = gate.get_future().share()] { opened.wait(); });
    for (int task = 0; task < kTasks; ++task) queue.post([&] { ++ran; });
    EXPECT_EQ(ran.load(), 0);
    gate.set_value();
  }
  EXPECT_EQ(ran.load(), kTasks);
}

TEST(SerialQueue, MayBeReleasedByItsOwnTaskAndStillDrains) {
  auto queue = std::make_shared<SerialQueue>("zorvane.test");
  auto* raw = queue.get();
  auto finished = std::make_shared<std::promise<void>>();
  std::atomic<bool> ownerInsideTask{false};
  // Everything is queued before the worker may run the owning task; after
  // that, `raw` must not be touched.
  std::promise<void> gate;
  raw->post([opened = gate.get_future().share()] { opened.wait(); });
  raw->post([owner = std::move(queue), &ownerInsideTask]() mutable {
    ownerInsideTask = owner->isCurrent();
    // The last reference goes with this task's closure, on the worker.
  });
  raw->post([finished] { finished->set_value(); });
  gate.set_value();
  ASSERT_EQ(finished->get_future().wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(ownerInsideTask.load());
}

}  // namespace
}  // namespace zorvane
