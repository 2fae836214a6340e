#include <cerrno>

#include <unistd.h>

#include "intake/record_header.h"
#include "platform/clock.h"
#include "shell/event_line.h"
#include "shell/video_encoder.h"

namespace zorvane {

std::optional<std::vector<std::uint8_t>> VideoEncoder::readExactly(std::size_t count) {
  std::vector<std::uint8_t> buffer(count);
  std::size_t offset = 0;
  while (offset < count) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data() + offset, count - offset);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    offset += static_cast<std::size_t>(got);
  }
  return buffer;
}

void VideoEncoder::reportInputError(const std::string& message) {
  loop_.post([weak = weak_from_this(), message] {
    auto self = weak.lock();
    if (!self) return;
    self->emitError(message);
    self->shutdown(1);
  });
}

void VideoEncoder::readFrames() {
  std::uint64_t lastID = 0;
  for (;;) {
    auto headerBytes = readExactly(kRecordHeaderBytes);
    if (!headerBytes) {
      loop_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->shutdown(0);
      });
      return;
    }
    const RecordHeader header =
        parseRecordHeader(std::span<const std::uint8_t, kRecordHeaderBytes>(headerBytes->data(), kRecordHeaderBytes));

    if (header.isCommand()) {
      if (!isValidCommandLength(header.length)) {
        reportInputError("invalid recording command framing");
        return;
      }
      auto payload = readExactly(header.length);
      if (!payload) {
        reportInputError("invalid recording command framing");
        return;
      }
      loop_.post([weak = weak_from_this(), command = std::move(*payload)] {
        if (auto self = weak.lock()) self->recordingCommand(command);
      });
      continue;
    }

    if (!isValidFrameHeader(header, lastID)) {
      reportInputError("invalid raw frame header");
      return;
    }
    auto payload = readExactly(header.length);
    if (!payload) {
      reportInputError("truncated raw frame");
      return;
    }
    lastID = header.id;

    bool admitted = false;
    {
      std::lock_guard lock(admission_);
      if (rawBusy_) {
        ++droppedRaw_;
      } else {
        rawBusy_ = true;
        admitted = true;
      }
    }
    if (!admitted) continue;
    RawFrame frame{header.width, header.height, header.id,
                   std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload)), uptime()};
    loop_.post([weak = weak_from_this(), frame = std::move(frame)] {
      if (auto self = weak.lock()) self->encode(frame);
    });
  }
}

}  // namespace zorvane
