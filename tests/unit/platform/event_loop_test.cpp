#include "platform/event_loop.h"

// The platform library is built with these; the test must see the same Asio.
#define ASIO_STANDALONE
#define ASIO_NO_DEPRECATED
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/loop_thread.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bounds the waits on futures, so a task that never runs fails its test instead of hanging it. A
// passing test does not pay for it, since wait_for returns once the promise is set.
constexpr auto kWaitLimit = std::chrono::seconds(10);

using test::LoopThread;


TEST(EventLoop, RunsTasksOnTheLoopThreadInPostingOrder) {
  LoopThread loop;
  constexpr int kThreads = 4;
  constexpr int kTasksEach = 500;
  std::vector<std::pair<int, int>> ran;  // touched only on the loop
  std::atomic<int> offLoop{0};
  std::vector<std::thread> posters;
  for (int thread = 0; thread < kThreads; ++thread) {
    posters.emplace_back([&, thread] {
      for (int task = 0; task < kTasksEach; ++task) {
        loop.loop().post([&, thread, task] {
          if (!loop.loop().isCurrent()) ++offLoop;
          ran.emplace_back(thread, task);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // Acts as a barrier: it is queued after the posters have joined, so when it returns the 2000
  // earlier tasks have run and ran can be read here.
  loop.call([] {});

  EXPECT_FALSE(loop.loop().isCurrent());
  EXPECT_EQ(offLoop.load(), 0);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kTasksEach));
  // Posters interleave freely, so order is checked per thread, with next[t] as the task number due
  // from thread t. The sequence (0,0), (1,0), (0,1) passes, while (0,1) ahead of (0,0) fails
  // because next[0] is still 0.
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, task] : ran) {
    EXPECT_EQ(task, next[thread]) << "thread " << thread;
    next[thread] = task + 1;
  }
}

TEST(EventLoop, RunsDelayedTasksByDeadlineAndNeverEarly) {
  LoopThread loop;
  struct Done {
    int delayMs;
    Clock::duration after;
  };
  std::mutex mutex;
  std::vector<Done> done;
  std::promise<void> last;
  const auto start = Clock::now();
  // Posted out of deadline order, so running them in posting order would fail the checks below.
  for (int delayMs : {60, 20, 40}) {
    loop.loop().postAfter(milliseconds(delayMs), [&, delayMs] {
      std::lock_guard lock(mutex);
      done.push_back({delayMs, Clock::now() - start});
      if (done.size() == 3) last.set_value();
    });
  }
  ASSERT_EQ(last.get_future().wait_for(kWaitLimit), std::future_status::ready);
  // The last task sets the promise while still holding the mutex, so this waits for it to let go.
  std::lock_guard lock(mutex);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].delayMs, 20);
  EXPECT_EQ(done[1].delayMs, 40);
  EXPECT_EQ(done[2].delayMs, 60);
  for (const auto& task : done) EXPECT_GE(task.after, milliseconds(task.delayMs));
}

TEST(EventLoopDeathTest, RunForeverServesAgainWhenTheContextStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first task stops the io_context while the second is still queued, so the second runs only
  // if runForever takes up serving again. It then ends the child process with 0 on the loop thread
  // and 2 off it.
  EXPECT_EXIT(
      {
        EventLoop loop;
        loop.post([&loop] { static_cast<asio::io_context*>(loop.nativeContext())->stop(); });
        loop.post([&loop] { std::exit(loop.isCurrent() ? 0 : 2); });
        loop.runForever();
      },
      testing::ExitedWithCode(0), "");
}

// A task that throws is abandoned and the owner hears of it; the tasks
// posted behind it still run, in order, and so does one posted later.
TEST(EventLoopDeathTest, TasksBehindOneThatThrowsStillRunInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EventLoop loop;
        std::string ran;
        loop.post([] { throw std::runtime_error("no memory"); });
        loop.post([&] { ran += "b"; });
        loop.post([&] { ran += "c"; });
        loop.runForever([&](const std::exception& error) {
          ran += std::string("[") + error.what() + "]";
          loop.post([&] { std::exit(ran == "[no memory]bc" ? 0 : 2); });
        });
      },
      testing::ExitedWithCode(0), "");
}

struct TickCase {
  const char* name;
  milliseconds handlerEnd;  // after the deadline of the tick that ran
  milliseconds next;        // the next tick's deadline, after the same
};

// Ticks every 25 ms.
const TickCase kTickCases[] = {
    {"AQuickHandlerKeepsTheInterval", milliseconds(1), milliseconds(25)},
    // Re-armed from the handler's end, the tick would drift by 15 ms a tick.
    {"ASlowHandlerDoesNotShiftThePhase", milliseconds(15), milliseconds(25)},
    {"AHandlerEndingOnTheNextDeadlineSkipsIt", milliseconds(25), milliseconds(50)},
    {"TicksMissedWhileTheLoopWasHeldMergeIntoOne", milliseconds(88), milliseconds(100)},
    {"ALoopHeldToAPhasePointWaitsForTheOneAfter", milliseconds(75), milliseconds(100)},
};

class NextTickTest : public testing::TestWithParam<TickCase> {};

TEST_P(NextTickTest, FollowsFromThePreviousDeadline) {
  const auto deadline = Clock::time_point(std::chrono::seconds(1000));
  EXPECT_EQ(nextTickDeadline(deadline, milliseconds(25), deadline + GetParam().handlerEnd) - deadline,
            GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(All, NextTickTest, testing::ValuesIn(kTickCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepeatingTimer, NeverTicksAgainOnceCancelledFromItsHandler) {
  constexpr auto kInterval = milliseconds(5);
  LoopThread loop;
  std::unique_ptr<RepeatingTimer> timer;
  int ticks = 0;
  std::promise<void> watched;
  loop.call([&] {
    timer = std::make_unique<RepeatingTimer>(loop.loop());
    timer->start(milliseconds(1), kInterval, [&] {
      if (++ticks != 3) return;
      timer->cancel();
      // Expired timers run in the order of their deadlines: a tick still
      // armed would run before this.
      loop.loop().postAfter(4 * kInterval, [&] { watched.set_value(); });
    });
  });
  ASSERT_EQ(watched.get_future().wait_for(kWaitLimit), std::future_status::ready);
  loop.call([&] {
    EXPECT_EQ(ticks, 3);
    timer.reset();
  });
}

TEST(RepeatingTimer, CancelDropsATickThatIsAlreadyDue) {
  LoopThread loop;
  std::unique_ptr<RepeatingTimer> timer;
  std::atomic<int> ticks{0};
  std::atomic<bool> cancelRan{false};
  std::promise<void> watched;
  loop.call([&] {
    // Deadlines already past when this task ends, in this order: the loop
    // then finds all three due at once, so the tick's completion is already
    // queued, right behind the cancel, where cancelling the timer no longer
    // reaches it; the last one sees what became of the tick.
    loop.loop().postAfter(milliseconds(-30), [&] {
      timer->cancel();
      cancelRan = true;
    });
    timer = std::make_unique<RepeatingTimer>(loop.loop());
    timer->start(milliseconds(-20), milliseconds(20), [&] { ++ticks; });
    loop.loop().postAfter(milliseconds(-10), [&] { watched.set_value(); });
  });
  ASSERT_EQ(watched.get_future().wait_for(kWaitLimit), std::future_status::ready);
  loop.call([&] { timer.reset(); });
  EXPECT_TRUE(cancelRan.load());
  EXPECT_EQ(ticks.load(), 0);
}

TEST(SignalSource, DeliversAnIgnoredSignalAndLeavesItIgnoredAfterCancel) {
  ASSERT_NE(signal(SIGUSR1, SIG_IGN), SIG_ERR);
  LoopThread loop;
  std::unique_ptr<SignalSource> source;
  auto delivered = std::make_shared<std::promise<bool>>();
  std::atomic<int> deliveries{0};
  loop.call([&] {
    source = std::make_unique<SignalSource>(loop.loop(), SIGUSR1);
    source->start([&, delivered] {
      if (++deliveries == 1) delivered->set_value(loop.loop().isCurrent());
    });
  });
  ASSERT_EQ(raise(SIGUSR1), 0);
  auto onLoop = delivered->get_future();
  ASSERT_EQ(onLoop.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(onLoop.get());

  loop.call([&] { source->cancel(); });
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // Still ignored, so this neither ends the process nor reaches the handler.
  // Signals reach the loop in the order raised: once a second signal's
  // source has heard it, the first would have been heard too.
  ASSERT_NE(signal(SIGUSR2, SIG_IGN), SIG_ERR);
  std::unique_ptr<SignalSource> after;
  std::promise<void> heard;
  loop.call([&] {
    after = std::make_unique<SignalSource>(loop.loop(), SIGUSR2);
    after->start([&] { heard.set_value(); });
  });
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_EQ(heard.get_future().wait_for(kWaitLimit), std::future_status::ready);
  loop.call([&] {
    after.reset();
    source.reset();
  });
  EXPECT_EQ(deliveries.load(), 1);
}

}  // namespace
}  // namespace zorvane
