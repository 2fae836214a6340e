#include <cerrno>

#include <unistd.h>

#include "protocol/event_line.h"
#include "shell/video_encoder.h"

namespace zorvane {

void VideoEncoder::emit(const nlohmann::json& event) {
  assert(loop_.isCurrent());
  auto line = eventLine(event);
  if (!line) return;
  // Standard output is non-blocking: one write, and a full pipe loses the line
  // rather than stalling the loop.
  ssize_t written;
  do {
    written = ::write(STDOUT_FILENO, line->data(), line->size());
  } while (written < 0 && errno == EINTR);  // a signal is no broken pipe
  if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && running_) shutdown(0);
}

void VideoEncoder::emitError(const std::string& text) { emit(errorEvent(text)); }

void VideoEncoder::report(bool force) {
  if (emitStats(force)) reportTake();
}

}  // namespace zorvane
