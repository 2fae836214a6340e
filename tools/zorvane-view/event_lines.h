// Reads the encoder's event lines (JSON, one a line) on a thread of its own:
// from a fifo or standard input until it ends, or from a regular file that is
// followed as it grows, as `tail -f` would, until stop().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace zorvane::client {

class EventLines {
 public:
  // Called on the reader thread with each event object, in order. Lines that
  // are not JSON objects are skipped: the file may hold other output too.
  using Handler = std::function<void(const nlohmann::json&)>;

  // `path` "-" is standard input. Absent, with `error` set, when it cannot be
  // opened.
  static std::unique_ptr<EventLines> open(const std::string& path, Handler handler, std::string& error);
  ~EventLines();
  EventLines(const EventLines&) = delete;
  EventLines& operator=(const EventLines&) = delete;

  // The port of the first "ready" line; absent when the lines ended first or
  // the time ran out.
  std::optional<std::uint16_t> waitReady(std::chrono::milliseconds timeout);
  // After the stream has closed: the encoder writes its last lines (a take's
  // final status) just before it closes the stream, and they may still be on
  // their way through the parent. Returns once the lines have ended, or none
  // has come for `quiet`, or `limit` has passed.
  void drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  void stop();

 private:
  EventLines(int fd, bool follow, Handler handler);
  void run();
  void handleLine(const std::string& line);

  int fd_;
  bool follow_;  // a regular file: its end is only where the writer is now
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint16_t> port_;  // guarded by mutex_
  bool ended_ = false;                 // guarded by mutex_
  std::chrono::steady_clock::time_point lastLine_ = std::chrono::steady_clock::now();  // guarded by mutex_
  std::thread thread_;                 // last: starts once the fields exist
};

}  // namespace zorvane::client
