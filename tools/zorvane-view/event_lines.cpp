/*
 * A reader thread cuts the input into lines, parses each as JSON and passes the objects to the
 * handler. Callers that wait for the port or for the last lines share the port, the end flag and
 * the time of the latest line with that thread, under one mutex, and one condition variable wakes
 * them.
 */
#include "zorvane-view/event_lines.h"

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvane::client {

std::unique_ptr<EventLines> EventLines::open(const std::string& path, Handler handler, std::string& error) {
  // A fifo's open waits for its writer, as reading it would anyway.
  int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat status {};
  // If fstat fails, the input counts as a stream, so a read of zero bytes ends it.
  bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  return std::unique_ptr<EventLines>(new EventLines(fd, regular, std::move(handler)));
}

EventLines::EventLines(int fd, bool follow, Handler handler)
    : fd_(fd), follow_(follow), handler_(std::move(handler)), thread_([this] { run(); }) {}

EventLines::~EventLines() {
  // The reader uses fd_ until it is joined, so the descriptor is closed last.
  stop();
  thread_.join();
  ::close(fd_);
}

void EventLines::stop() { stopping_ = true; }

std::optional<std::uint16_t> EventLines::waitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return port_.has_value() || ended_; });
  return port_;
}

void EventLines::drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (!ended_) {
    const auto now = std::chrono::steady_clock::now();
    // The quiet time counts from the latest line, even one before this call. With quiet 500 ms and
    // limit 3 s, a line at 2.8 s makes the next wait end at 3.0 s, not 3.3 s.
    if (now >= deadline || now - lastLine_ >= quiet) return;
    changed_.wait_until(lock, std::min(deadline, lastLine_ + quiet));
  }
}

void EventLines::handleLine(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    lastLine_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  // With exceptions off, a bad line gives a discarded value instead of a throw that would end the
  // process from this thread.
  auto event = nlohmann::json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return;
  auto type = event.find("type");
  if (type != event.end() && type->is_string() && *type == "ready") {
    auto port = event.find("port");
    // The range is checked before narrowing: 65536 would become 0 in 16 bits.
    if (port != event.end() && port->is_number_unsigned() && *port > 0 && *port <= 65535) {
      std::lock_guard lock(mutex_);
      if (!port_) port_ = port->get<std::uint16_t>();
      changed_.notify_all();
    }
  }
  // Runs without the mutex, so a slow handler does not hold up waiting callers.
  if (handler_) handler_(event);
}

void EventLines::run() {
  std::string pending;
  char buffer[16384];
  while (!stopping_) {
    // Reads wait in poll, so that a stop() is seen within its timeout; a
    // regular file always polls readable.
    pollfd entry{fd_, POLLIN, 0};
    if (!follow_ && ::poll(&entry, 1, 100) <= 0) continue;
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) break;
    if (got == 0) {
      if (!follow_) break;
      // The writer has not written more yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // "a\nb\nc" yields "a" and "b"; "c" stays pending until its newline arrives.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      handleLine(pending.substr(start, end - start));
    }
    pending.erase(0, start);
    if (pending.size() > (1 << 20)) pending.clear();  // no event is that long: not event lines
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

}  // namespace zorvane::client
