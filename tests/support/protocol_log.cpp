#include "support/protocol_log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "zorvane-client/stream_client.h"

namespace zorvane::test {
namespace {

class LineFile {
 public:
  explicit LineFile(const char* kind) : kind_(kind) {}

  void append(std::string_view line) {
    const char* directory = std::getenv("ZORVANE_PROTOCOL_LOG");
    if (!directory || !*directory) return;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      std::string path = std::string(directory) + "/" + kind_ + "-" + std::to_string(::getpid()) + ".jsonl";
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) return;  // the schema test then finds lines missing, not wrong
    }
    std::string text(line);
    text.push_back('\n');
    // A regular file takes the whole line in one write.
    [[maybe_unused]] ssize_t written = ::write(fd_, text.data(), text.size());
  }

 private:
  const char* kind_;
  std::mutex mutex_;
  int fd_ = -1;
};

LineFile& events() {
  static LineFile* file = new LineFile("events");  // outlives every reader thread
  return *file;
}

LineFile& clientLines() {
  static LineFile* file = new LineFile("client");
  return *file;
}

// Linked in with the harness, so every test that drives the encoder shows
// its clients' lines too.
const bool kObserving = [] {
  client::StreamClient::observeProtocolLines([](std::string_view line) { clientLines().append(line); });
  return true;
}();

}  // namespace

void logEncoderEvent(std::string_view line) { events().append(line); }

}  // namespace zorvane::test
