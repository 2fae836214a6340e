#include "zorvane-feed/event_relay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zorvane-client/child_process.h"
#include "zorvane-feed/event_format.h"

namespace zorvane::client {
namespace {

// docs/protocol.md, section 4: an event line is at most 4096 bytes with its
// line feed. Anything longer is not an event, and holding it whole would let
// a child that never ends a line take all our memory.
constexpr std::size_t kLongestEventLine = 4096;
// More takes than the encoder ever repeats the statuses of at once.
constexpr std::size_t kRememberedTakes = 8;

}  // namespace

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

bool EventRelay::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool EventRelay::takeFailed() {
  std::lock_guard lock(mutex_);
  return takeFailed_;
}

std::string EventRelay::takeFailure() {
  std::lock_guard lock(mutex_);
  return takeFailure_;
}

void EventRelay::run() {
  // The start of the line being read; never more than an event line.
  std::string pending;
  // Inside a line already too long to be an event: left out up to its end.
  bool skipping = false;
  char buffer[8192];
  while (true) {
    ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // Only the bytes just read are searched for the line's end: the part
    // already pending holds none.
    std::string_view rest(buffer, static_cast<std::size_t>(count));
    while (!rest.empty()) {
      const std::size_t lineEnd = rest.find('\n');
      const std::size_t taken = lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1;
      const std::string_view piece = rest.substr(0, taken);
      rest.remove_prefix(taken);
      if (skipping) {
        skipping = lineEnd == std::string_view::npos;
        continue;
      }
      if (pending.size() + piece.size() > kLongestEventLine) {
        std::fprintf(stderr, "zorvane-feed: an event line longer than %zu bytes from the encoder was left out\n",
                     kLongestEventLine);
        pending.clear();
        skipping = lineEnd == std::string_view::npos;
        continue;
      }
      pending.append(piece);
      if (lineEnd == std::string_view::npos) break;
      handleLine(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) writeFully(STDOUT_FILENO, pending.data(), pending.size());
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void EventRelay::handleLine(const std::string& line) {
  auto event = nlohmann::json::parse(line, nullptr, false);
  const bool recording = event.is_object() && event.contains("type") && event["type"] == "recording";
  // Progress ("recording") is never repeated; any other status is, until
  // the take's next one.
  const bool repeatable = recording && event.contains("state") && event["state"] != "recording";
  const std::string take = repeatable && event.contains("id") ? event["id"].dump() : std::string();
  auto last = std::find_if(lastRecording_.begin(), lastRecording_.end(),
                           [&](const auto& kept) { return kept.first == take; });
  const bool repeat = repeatable && last != lastRecording_.end() && last->second == line;
  if (!pretty_ || !repeat) {
    std::string shown = pretty_ ? prettyEvent(line) + "\n" : line;
    writeFully(STDOUT_FILENO, shown.data(), shown.size());
  }
  if (repeatable && !repeat) {
    if (last != lastRecording_.end()) lastRecording_.erase(last);
    lastRecording_.emplace_back(take, line);
    if (lastRecording_.size() > kRememberedTakes) lastRecording_.pop_front();
  }
  if (recording && event.contains("state") && event["state"] == "failed") {
    std::string why;
    if (auto error = event.find("error"); error != event.end() && error->is_string()) why = error->get<std::string>();
    if (auto kept = event.find("preserved_path"); kept != event.end() && kept->is_string()) {
      // As sent: a path that is not UTF-8 stays percent-encoded on a terminal.
      why += (why.empty() ? "" : "; ") + std::string("what was written is kept at ") + kept->get<std::string>();
    }
    std::lock_guard lock(mutex_);
    takeFailed_ = true;
    takeFailure_ = why;
  }
  if (event.is_object() && event.contains("type") && event["type"] == "ready" && event.contains("port") &&
      event["port"].is_number_unsigned() && event["port"].get<std::uint64_t>() <= 65535) {
    std::lock_guard lock(mutex_);
    port_ = event["port"].get<std::uint16_t>();
    changed_.notify_all();
  }
}

}  // namespace zorvane::client
