// Makes a take's written fragments part of its movie once they are on
// disk: fdatasync, then the 4 bytes that name each one "moof". On a thread
// of its own, because an fdatasync on a busy disk can take longer than a
// frame, and the take's queue must go on taking samples meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/status.h"

namespace zorvane {

class FragmentSyncer {
 public:
  // Does not own fd, which must stay open until this is destroyed.
  explicit FragmentSyncer(int fd);
  ~FragmentSyncer();  // names what it was given, then ends its thread
  FragmentSyncer(const FragmentSyncer&) = delete;
  FragmentSyncer& operator=(const FragmentSyncer&) = delete;

  // The fragment written whole at `start`, its moof still typed "free".
  void submit(std::uint64_t start);
  // The first failure so far, without waiting.
  Status failure();

  struct Outcome {
    Status status;
    // Where the first fragment that could not be made visible starts.
    std::optional<std::uint64_t> failedAt;
  };
  // Waits until every fragment submitted so far is synced and named, or the
  // first failure, after which nothing more is named.
  Outcome drain();

 private:
  void run();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> waiting_;  // guarded by mutex_
  bool busy_ = false;                  // guarded by mutex_
  bool stopping_ = false;              // guarded by mutex_
  Outcome outcome_;                    // guarded by mutex_
  std::thread thread_;                 // last: started once the rest exists
};

}  // namespace zorvane
