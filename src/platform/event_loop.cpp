#include "platform/event_loop.h"

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace zorvane {

// Tasks come to the loop through an inbox of its own, not through Asio's
// post: that one wakes the loop while it still holds the context's lock,
// and the loop, woken on the poster's CPU, takes that CPU from it. A take's
// worker (lower priority) then sat preempted with the lock held while the
// loop, and the stream's worker posting its picture, waited on it behind
// the take's x264 threads: 6-7 ms for such a stream frame on 2 CPUs.
// Here the poster takes only the inbox's lock, for a push, and wakes the
// loop through an eventfd after letting it go.
struct EventLoop::Impl {
  Impl() : wake(context) {
    const int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    wake.assign(descriptor);
    awaitTasks();
  }

  void post(std::function<void()> task) {
    bool wasEmpty;
    {
      std::lock_guard lock(mutex);
      wasEmpty = inbox.empty();
      inbox.push_back(std::move(task));
    }
    // Only the first task since the loop last emptied the inbox needs to
    // wake it; the rest go with that batch.
    if (wasEmpty) signal();
  }

  void signal() {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, which leaves it readable.
    (void)!::write(wake.native_handle(), &one, sizeof one);
  }

  void awaitTasks() {
    wake.async_read_some(asio::buffer(&signalled, sizeof signalled),
                         [this](const asio::error_code& error, std::size_t) {
                           if (error == asio::error::operation_aborted) return;
                           awaitTasks();
                           runInbox();
                         });
  }

  void runInbox() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(inbox);
    }
    // A task that throws leaves run() (the owner hears of it); the tasks
    // behind it go back to the front of the inbox, in order, and run next.
    struct Requeue {
      Impl& loop;
      std::deque<std::function<void()>>& rest;
      ~Requeue() {
        if (rest.empty()) return;
        {
          std::lock_guard lock(loop.mutex);
          for (auto task = rest.rbegin(); task != rest.rend(); ++task) loop.inbox.push_front(std::move(*task));
        }
        loop.signal();
      }
    } requeue{*this, batch};
    while (!batch.empty()) {
      std::function<void()> task = std::move(batch.front());
      batch.pop_front();
      task();
    }
  }

  asio::io_context context;
  asio::posix::stream_descriptor wake;
  std::uint64_t signalled = 0;  // read into on the loop only
  std::mutex mutex;
  std::deque<std::function<void()>> inbox;  // guarded by mutex
  // Keeps run() serving while nothing is pending, so the loop waits for work
  // instead of returning. Declared after the context: released first.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() = default;

void EventLoop::post(std::function<void()> task) { impl_->post(std::move(task)); }

void EventLoop::postAfter(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->context, delay);
  // The completion owns the timer: nobody else needs to keep it.
  timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
    if (!error) task();
  });
}

bool EventLoop::isCurrent() const { return impl_->context.get_executor().running_in_this_thread(); }

void EventLoop::runForever(std::function<void(const std::exception&)> failed) {
  // run() returns only when something stopped the context; the process must
  // keep serving until it calls exit, so serve again. An exception escaping a
  // handler leaves run() with the loop intact: the owner decides.
  for (;;) {
    try {
      impl_->context.run();
    } catch (const std::exception& error) {
      try {
        if (failed) failed(error);
      } catch (...) {
        // Nothing left to report with; the loop goes on.
      }
    } catch (...) {
    }
    impl_->context.restart();
  }
}

void* EventLoop::nativeContext() { return &impl_->context; }

namespace {

asio::io_context& contextOf(EventLoop& loop) { return *static_cast<asio::io_context*>(loop.nativeContext()); }

}  // namespace

// ---------------------------------------------------------------------------

std::chrono::steady_clock::time_point nextTickDeadline(std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::steady_clock::duration interval,
                                                       std::chrono::steady_clock::time_point now) {
  // Every deadline follows from the previous one, never from the time the
  // handler ran.
  deadline += interval;
  if (deadline <= now) deadline += ((now - deadline) / interval + 1) * interval;
  return deadline;
}

struct RepeatingTimer::Impl : std::enable_shared_from_this<RepeatingTimer::Impl> {
  explicit Impl(EventLoop& loop) : loop(loop), timer(contextOf(loop)) {}

  void arm() {
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), generation = generation](const asio::error_code& error) {
      if (!error) self->tick(generation);
    });
  }

  void tick(std::uint64_t tickGeneration) {
    if (!active || tickGeneration != generation) return;
    deadline = nextTickDeadline(deadline, interval, std::chrono::steady_clock::now());
    arm();
    auto current = handler;  // a copy: the handler may cancel this very timer
    current();
  }

  EventLoop& loop;
  asio::steady_timer timer;
  std::function<void()> handler;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::duration interval{};
  // A tick whose wait already completed sits in the loop's queue where
  // cancelling the timer no longer reaches it; the generation tells it that
  // the start it belongs to is over.
  std::uint64_t generation = 0;
  bool active = false;
};

RepeatingTimer::RepeatingTimer(EventLoop& loop) : impl_(std::make_shared<Impl>(loop)) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration interval,
                           std::function<void()> handler) {
  assert(impl_->loop.isCurrent());
  assert(interval > std::chrono::steady_clock::duration::zero());
  ++impl_->generation;
  impl_->active = true;
  impl_->handler = std::move(handler);
  impl_->interval = interval;
  impl_->deadline = std::chrono::steady_clock::now() + first;
  impl_->arm();
}

void RepeatingTimer::cancel() {
  if (!impl_->active) return;
  impl_->active = false;
  ++impl_->generation;
  impl_->timer.cancel();
  impl_->handler = nullptr;
}

// ---------------------------------------------------------------------------

namespace {

// Asio installs its own handler when a signal is first added and puts back
// SIG_DFL when the last registration goes. The owner chose the disposition
// (SIG_IGN for the termination signals), and a signal arriving after the
// sources are cancelled, e.g. while a take is being finished, must not kill
// the process: so the disposition found before the first source is restored
// after the last one.
struct SignalDisposition {
  int sources = 0;
  struct sigaction previous {};
};

std::mutex& dispositionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<int, SignalDisposition>& dispositions() {
  static std::map<int, SignalDisposition> table;
  return table;
}

}  // namespace

struct SignalSource::Impl : std::enable_shared_from_this<SignalSource::Impl> {
  Impl(EventLoop& loop, int signalNumber) : loop(loop), signals(contextOf(loop)), signalNumber(signalNumber) {}

  void wait() {
    signals.async_wait([self = shared_from_this()](const asio::error_code& error, int) {
      // A delivery already queued when cancel() ran still arrives without error.
      if (error || !self->active) return;
      self->wait();
      auto current = self->handler;  // a copy: the handler may cancel the source
      current();
    });
  }

  EventLoop& loop;
  asio::signal_set signals;
  int signalNumber;
  std::function<void()> handler;
  bool active = false;
};

SignalSource::SignalSource(EventLoop& loop, int signalNumber) : impl_(std::make_shared<Impl>(loop, signalNumber)) {}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::start(std::function<void()> handler) {
  assert(impl_->loop.isCurrent());
  if (impl_->active) return;
  {
    std::lock_guard lock(dispositionMutex());
    auto& disposition = dispositions()[impl_->signalNumber];
    if (disposition.sources == 0) sigaction(impl_->signalNumber, nullptr, &disposition.previous);
    asio::error_code error;
    impl_->signals.add(impl_->signalNumber, error);
    // Only an invalid signal number fails here, which is a programming error.
    assert(!error);
    if (error) return;
    ++disposition.sources;
  }
  impl_->active = true;
  impl_->handler = std::move(handler);
  impl_->wait();
}

void SignalSource::cancel() {
  if (!impl_->active) return;
  impl_->active = false;
  impl_->handler = nullptr;
  std::lock_guard lock(dispositionMutex());
  asio::error_code error;
  impl_->signals.cancel(error);
  impl_->signals.remove(impl_->signalNumber, error);
  auto& disposition = dispositions()[impl_->signalNumber];
  if (--disposition.sources == 0) sigaction(impl_->signalNumber, &disposition.previous, nullptr);
}

}  // namespace zorvane
