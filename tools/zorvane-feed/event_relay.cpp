/*
 * Relays the encoder's event lines to standard output from a background thread and picks out what
 * the feeder has to know. The thread splits the byte stream into lines, prints them and records
 * the ready port, a failed take and the end of output under mutex_. waitReady sleeps on changed_
 * until the port or the end arrives.
 */
#include "zorvane-feed/event_relay.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zorvane-client/child_process.h"
#include "zorvane-feed/event_format.h"

namespace zorvane::client {

EventRelay::EventRelay(int fd, bool pretty) : fd_(fd), pretty_(pretty), thread_([this] { run(); }) {}

EventRelay::~EventRelay() {
  // The thread must be done before the descriptor is closed, since it reads from it; this waits
  // until the encoder's output ends.
  join();
  ::close(fd_);
}

void EventRelay::join() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::uint16_t> EventRelay::waitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The end also wakes the waiter, so an encoder that dies early does not cost the whole timeout.
  changed_.wait_for(lock, timeout, [this] { return port_.has_value() || ended_; });
  return port_;
}

bool EventRelay::takeFailed() {
  std::lock_guard lock(mutex_);
  return takeFailed_;
}

void EventRelay::run() {
  std::string pending;
  // The encoder repeats a take's last status after every report; a person
  // reading --pretty needs it once.
  std::string lastRecording;
  char buffer[8192];
  while (true) {
    ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // A read may end in the middle of a line; the rest stays in pending for the next one.
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t lineEnd;
    while ((lineEnd = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lineEnd + 1);
      pending.erase(0, lineEnd + 1);
      auto event = nlohmann::json::parse(line, nullptr, false);
      const bool recording = event.is_object() && event.contains("type") && event["type"] == "recording";
      if (!pretty_ || !recording || line != lastRecording) {
        std::string shown = pretty_ ? prettyEvent(line) + "\n" : line;
        writeFully(STDOUT_FILENO, shown.data(), shown.size());
      }
      if (recording) lastRecording = line;
      if (recording && event.contains("state") && event["state"] == "failed") {
        std::lock_guard lock(mutex_);
        takeFailed_ = true;
      }
      // The range is checked before the narrowing, which would turn 65537 into 1.
      if (event.is_object() && event.contains("type") && event["type"] == "ready" && event.contains("port") &&
          event["port"].is_number_unsigned() && event["port"].get<std::uint64_t>() <= 65535) {
        std::lock_guard lock(mutex_);
        port_ = event["port"].get<std::uint16_t>();
        changed_.notify_all();
      }
    }
  }
  // A last line without a line feed is still printed, but not examined as an event.
  if (!pending.empty()) writeFully(STDOUT_FILENO, pending.data(), pending.size());
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

}  // namespace zorvane::client
