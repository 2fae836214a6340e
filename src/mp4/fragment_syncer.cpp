/*
 * Passes fragment starts from the submitting thread to one worker, which syncs and names them in
 * batches. One condition variable wakes both the worker and drain, hence notify_all. The first
 * failure sticks: later starts are discarded and drain stops waiting.
 */
#include "mp4/fragment_syncer.h"

#include <pthread.h>

#include <cerrno>
#include <vector>

#include <unistd.h>

#include "mp4/movie_commit.h"

namespace zorvane {

FragmentSyncer::FragmentSyncer(int fd)
    : fd_(fd), thread_([this] {
        pthread_setname_np(pthread_self(), "take-syncer");
        run();
      }) {}

FragmentSyncer::~FragmentSyncer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FragmentSyncer::submit(std::uint64_t start) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(start);
  }
  changed_.notify_all();
}

Status FragmentSyncer::failure() {
  std::lock_guard lock(mutex_);
  return outcome_.status;
}

FragmentSyncer::Outcome FragmentSyncer::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return (waiting_.empty() && !busy_) || !outcome_.status.ok(); });
  return outcome_;
}

void FragmentSyncer::run() {
  static constexpr std::uint8_t kMoof[4] = {'m', 'o', 'o', 'f'};
  std::unique_lock lock(mutex_);
  for (;;) {
    // Waiting starts are still handled when stopping_ is set; the thread ends only on a later
    // pass.
    changed_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
    if (waiting_.empty() || !outcome_.status.ok()) {
      // Stopping with nothing left, or failed already: nothing more is named.
      if (stopping_) return;
      waiting_.clear();
      changed_.notify_all();
      continue;
    }
    std::vector<std::uint64_t> starts(waiting_.begin(), waiting_.end());
    waiting_.clear();
    // The queue is already empty here, so without this flag drain would return before the batch is
    // synced.
    busy_ = true;
    lock.unlock();
    // One sync covers every fragment written so far.
    Status status = ::fdatasync(fd_) == 0 ? Status{} : Status::fromErrno(errno);
    std::optional<std::uint64_t> failedAt;
    // Stops at the first failure, so no later fragment is named past an unnamed one.
    for (std::uint64_t start : starts) {
      // The type follows the 4-byte size: a fragment at 1000 is named at 1004 to 1007.
      if (status.ok()) status = writeAllAt(fd_, kMoof, start + 4);
      if (!status.ok()) {
        failedAt = start;
        break;
      }
    }
    lock.lock();
    busy_ = false;
    if (!status.ok() && outcome_.status.ok()) outcome_ = Outcome{status, failedAt};
    changed_.notify_all();
  }
}

}  // namespace zorvane
