/*
 * Runs the event loop, its repeating timer and its signal source against real threads, clocks and
 * signals. Most tests host the loop on a LoopThread and enter it with call(), relying on it to
 * return only after the task has run; that wait is what lets plain ints and unique_ptrs pass
 * between the test thread and the loop without a lock. Timers and signal sources are created,
 * cancelled and reset in tasks on the loop.
 */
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

TEST(RepeatingTimer, KeepsItsPhaseWhenTheHandlerTakesTime) {
  constexpr auto kInterval = milliseconds(25);
  constexpr int kTicks = 40;
  // Each tick takes 15 ms: a timer re-armed from the end of the handler would
  // need 40 x 15 ms more than one re-armed from its deadline.
  constexpr auto kHandlerTime = milliseconds(15);
  LoopThread loop;
  std::unique_ptr<RepeatingTimer> timer;
  int ticks = 0;
  std::promise<Clock::time_point> lastTick;
  const auto start = Clock::now();
  loop.call([&] {
    timer = std::make_unique<RepeatingTimer>(loop.loop());
    timer->start(kInterval, kInterval, [&] {
      std::this_thread::sleep_for(kHandlerTime);
      if (++ticks == kTicks) {
        timer->cancel();
        lastTick.set_value(Clock::now());
      }
    });
  });
  auto future = lastTick.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  const auto elapsed = future.get() - start;
  // The first tick is due at 25 ms and the 40th at 40 x 25 = 1000 ms; its handler sleeps 15 ms
  // before reading the clock, which gives 1015 ms. Drift from the handler time would overrun the
  // 300 ms of slack.
  const auto onSchedule = kInterval * kTicks + kHandlerTime;
  EXPECT_GE(elapsed, onSchedule);
  EXPECT_LT(elapsed, onSchedule + milliseconds(300));
  loop.call([&] { timer.reset(); });
}

TEST(RepeatingTimer, NeverTicksAgainOnceCancelledFromItsHandler) {
  LoopThread loop;
  std::unique_ptr<RepeatingTimer> timer;
  int ticks = 0;
  loop.call([&] {
    timer = std::make_unique<RepeatingTimer>(loop.loop());
    timer->start(milliseconds(1), milliseconds(5), [&] {
      if (++ticks == 3) timer->cancel();
    });
  });
  // The third tick is due at 1 + 5 + 5 = 11 ms, so a timer that survived its cancel would have
  // time for many more ticks here.
  std::this_thread::sleep_for(milliseconds(150));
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
  loop.call([&] {
    timer = std::make_unique<RepeatingTimer>(loop.loop());
    timer->start(milliseconds(20), milliseconds(20), [&] { ++ticks; });
    // Both deadlines pass while this task keeps the loop busy, so the tick's
    // completion is already queued, right behind the earlier cancel, when
    // the loop next looks at its timers.
    loop.loop().postAfter(milliseconds(10), [&] {
      timer->cancel();
      cancelRan = true;
    });
    std::this_thread::sleep_for(milliseconds(60));
  });
  std::this_thread::sleep_for(milliseconds(100));
  loop.call([&] { timer.reset(); });
  // Shows that the cancel task really ran, so the zero below is not just a loop that never got to
  // its timers.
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
      // Setting a promise twice throws, so only the first delivery sets it; later ones still show
      // up in the count.
      if (++deliveries == 1) delivered->set_value(loop.loop().isCurrent());
    });
  });
  ASSERT_EQ(raise(SIGUSR1), 0);
  auto onLoop = delivered->get_future();
  ASSERT_EQ(onLoop.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(onLoop.get());

  loop.call([&] { source->cancel(); });
  struct sigaction now {};
  // A null new action makes sigaction report the current disposition without changing it.
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // Still ignored, so this neither ends the process nor reaches the handler.
  ASSERT_EQ(raise(SIGUSR1), 0);
  std::this_thread::sleep_for(milliseconds(100));
  loop.call([&] { source.reset(); });
  EXPECT_EQ(deliveries.load(), 1);
}

}  // namespace
}  // namespace zorvane
