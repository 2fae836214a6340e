#include <atomic>
#include <cerrno>

#include <unistd.h>

#include "intake/record_header.h"
#include "platform/clock.h"
#include "shell/event_line.h"
#include "shell/video_encoder.h"

namespace zorvane {

namespace {

// Short reads are normal; a signal repeats the read. False at the end of the
// input or on an error.
bool readInto(std::uint8_t* data, std::size_t count) {
  std::size_t offset = 0;
  while (offset < count) {
    const ssize_t got = ::read(STDIN_FILENO, data + offset, count - offset);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    offset += static_cast<std::size_t>(got);
  }
  return true;
}

using FrameBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// A fresh 8 MB buffer a frame costs about 2 ms of page faults and zeroing,
// so the reader reuses the buffer of a dropped frame, or of the last admitted
// one once the encoders have let go of it.
FrameBuffer frameBuffer(FrameBuffer& spare, FrameBuffer& lastAdmitted, std::size_t length) {
  if (!spare && lastAdmitted && lastAdmitted.use_count() == 1) {
    // Only this thread holds it now; the fence pairs with the release of the
    // encoder's last reference.
    std::atomic_thread_fence(std::memory_order_acquire);
    spare = std::move(lastAdmitted);
  }
  lastAdmitted.reset();
  if (spare) {
    FrameBuffer buffer = std::move(spare);
    buffer->resize(length);
    return buffer;
  }
  return std::make_shared<std::vector<std::uint8_t>>(length);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> VideoEncoder::readExactly(std::size_t count) {
  std::vector<std::uint8_t> buffer(count);
  if (!readInto(buffer.data(), count)) return std::nullopt;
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
  FrameBuffer spare;
  FrameBuffer lastAdmitted;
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
    FrameBuffer payload = frameBuffer(spare, lastAdmitted, header.length);
    if (!readInto(payload->data(), header.length)) {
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
    if (!admitted) {
      spare = std::move(payload);
      continue;
    }
    lastAdmitted = payload;
    RawFrame frame{header.width, header.height, header.id, std::move(payload), uptime()};
    loop_.post([weak = weak_from_this(), frame = std::move(frame)] {
      if (auto self = weak.lock()) self->encode(frame);
    });
  }
}

}  // namespace zorvane
