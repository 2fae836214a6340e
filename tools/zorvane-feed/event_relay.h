// Reads the encoder's event lines on a thread of its own, prints each one on
// our standard output (as it came, or --pretty), and tells the feeder when
// "ready" came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace zorvane::client {

class EventRelay {
 public:
  // Takes ownership of `fd`, the read end of the encoder's standard output.
  EventRelay(int fd, bool pretty);
  ~EventRelay();
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  // The port of the "ready" event; absent when the encoder's output ended
  // first or the time ran out.
  std::optional<std::uint16_t> waitReady(std::chrono::milliseconds timeout);
  // Until the encoder closes its output (it exited).
  void join();
  // The encoder closed its output: it exited, or is about to.
  bool ended();
  // A take of ours ended "failed" (or was refused, which is reported so).
  bool takeFailed();
  // Why, as the take's last "failed" status says it: its "error", and where
  // what reached the disk was kept ("preserved_path"), when it says that.
  std::string takeFailure();

 private:
  void run();
  void handleLine(const std::string& line);  // with its line feed

  int fd_;
  bool pretty_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint16_t> port_;  // guarded by mutex_
  bool ended_ = false;                 // guarded by mutex_
  bool takeFailed_ = false;            // guarded by mutex_
  std::string takeFailure_;            // guarded by mutex_
  // The encoder repeats each take's latest status other than progress after
  // every report (two takes' interleaved while one finishes and the next
  // records); a person reading --pretty needs it once. By take id, the few
  // latest takes; the reader thread's own.
  std::deque<std::pair<std::string, std::string>> lastRecording_;
  std::thread thread_;                 // last: starts once the fields exist
};

}  // namespace zorvane::client
