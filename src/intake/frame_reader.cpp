#include "intake/frame_reader.h"

#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "intake/record_header.h"
#include "platform/post_task.h"

namespace zorvane {
namespace {

// Short reads are normal; a signal repeats the read. False at the end of the
// input or on an error.
bool readInto(int input, std::uint8_t* data, std::size_t count) {
  std::size_t offset = 0;
  while (offset < count) {
    const ssize_t got = ::read(input, data + offset, count - offset);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      // The parent may hand over a non-blocking input: no data yet is not
      // its end. Wait until there is some, or the end, and read again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd readable{input, POLLIN, 0};
        if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    offset += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> readExactly(int input, std::size_t count) {
  std::vector<std::uint8_t> buffer(count);
  if (!readInto(input, buffer.data(), count)) return std::nullopt;
  return buffer;
}

bool skipInput(int input, std::size_t count) {
  std::uint8_t scratch[65536];
  while (count > 0) {
    const std::size_t chunk = count < sizeof scratch ? count : sizeof scratch;
    if (!readInto(input, scratch, chunk)) return false;
    count -= chunk;
  }
  return true;
}

using Buffer = PixelBytes;

// A fresh 8 MB buffer a frame costs about 2 ms of page faults and zeroing, so
// the reader reuses buffers: the one of a dropped frame directly, the one of
// an admitted frame once the encoders let go of it, handed back here by the
// frame's last reference.
class BufferRecycler : public std::enable_shared_from_this<BufferRecycler> {
 public:
  std::unique_ptr<Buffer> take(std::size_t length) {
    std::unique_ptr<Buffer> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!returned_.empty()) {
        buffer = std::move(returned_.back());
        returned_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<Buffer>();
    buffer->resize(length);
    return buffer;
  }

  // Shares the buffer as a frame's pixels; it comes back here when the last
  // holder drops it.
  std::shared_ptr<const Buffer> share(std::unique_ptr<Buffer> buffer) {
    return std::shared_ptr<const Buffer>(buffer.release(), [self = shared_from_this()](const Buffer* done) {
      self->giveBack(std::unique_ptr<Buffer>(const_cast<Buffer*>(done)));
    });
  }

  void giveBack(std::unique_ptr<Buffer> buffer) {
    std::lock_guard lock(mutex_);
    if (returned_.size() < kSpareBuffers) returned_.push_back(std::move(buffer));
  }

 private:
  // The frame being read, the one waiting for the loop, one in each
  // encoder's mailbox: a few buffers circulate.
  static constexpr std::size_t kSpareBuffers = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> returned_;
};

// The reader thread's whole work: records until the input ends or fails.
// `post` hands a sink call to the loop.
template <class Post>
void readRecords(int input, const Clock& clock, const std::shared_ptr<Admission>& shared,
                 const std::shared_ptr<FramePool>& pool, const Post& post) {
  Admission& admission = *shared;
  std::uint64_t lastID = 0;
  auto recycler = std::make_shared<BufferRecycler>();
  auto inputError = [&post](const char* message) {
    post([message](FrameSink& sink) { sink.onInputError(message); });
  };
  for (;;) {
    auto headerBytes = readExactly(input, kRecordHeaderBytes);
    if (!headerBytes) {
      post([](FrameSink& sink) { sink.onInputEnd(); });
      return;
    }
    // A frame is captured when its record begins to arrive: the 2-3 ms its
    // pixels take through the pipe at 1080p vary with the writer's copy and
    // with page faults on a fresh buffer, and a take paced on when the read
    // ended threw away frames of a source at its own rate.
    const double arrivedAt = clock.now();
    const RecordHeader header =
        parseRecordHeader(std::span<const std::uint8_t, kRecordHeaderBytes>(headerBytes->data(), kRecordHeaderBytes));

    if (header.isCommand()) {
      if (!isValidCommandLength(header.length)) return inputError("invalid recording command framing");
      auto payload = readExactly(input, header.length);
      if (!payload) return inputError("invalid recording command framing");
      // A frame read before the command reaches the loop before it, and one
      // read after it only after it: a take that starts here does not get an
      // earlier frame, nor miss a later one.
      if (auto waiting = admission.takeBeforeCommand()) {
        post([frame = std::move(*waiting)](FrameSink& sink) { sink.onFrame(frame); });
      }
      post([command = std::move(*payload), shared](FrameSink& sink) {
        shared->commandHandedOver();
        sink.onCommand(command);
      });
      continue;
    }

    if (pool && header.length == kAnnouncementBytes) {
      if (!isValidAnnouncementHeader(header, lastID)) return inputError("invalid raw frame header");
      std::uint8_t announcement[kAnnouncementBytes];
      if (!readInto(input, announcement, sizeof announcement)) return inputError("truncated raw frame");
      const auto slot = parseAnnouncement(announcement);
      auto frame = slot ? pool->frameInSlot(*slot, header.width, header.height, header.id, arrivedAt) : std::nullopt;
      if (!frame) return inputError("invalid raw frame header");
      lastID = header.id;
      // A frame replaced here releases its slot on this thread, at once.
      if (admission.put(std::move(*frame))) post([](FrameSink& sink) { sink.onFramesWaiting(); });
      continue;
    }

    if (!isValidFrameHeader(header, lastID)) return inputError("invalid raw frame header");
    std::unique_ptr<Buffer> payload;
    try {
      payload = recycler->take(header.length);
    } catch (const std::bad_alloc&) {
      // No memory for this frame now: it is read past and counted as
      // dropped, as a frame that finds the encoders busy is; the next may fit.
      if (!skipInput(input, header.length)) return inputError("truncated raw frame");
      lastID = header.id;
      admission.countDropped();
      continue;
    }
    if (!readInto(input, payload->data(), header.length)) return inputError("truncated raw frame");
    lastID = header.id;

    RawFrame frame = frameOfBytes(header.width, header.height, header.id, recycler->share(std::move(payload)), arrivedAt);
    // One wake for whatever waits when the loop gets to it: a frame that
    // was replaced meanwhile never reaches it.
    if (admission.put(std::move(frame))) post([](FrameSink& sink) { sink.onFramesWaiting(); });
  }
}

}  // namespace

FrameReader::FrameReader(EventLoop& loop, const Clock& clock, std::shared_ptr<FramePool> pool, int input)
    : loop_(loop), clock_(clock), input_(input), admission_(std::make_shared<Admission>()), pool_(std::move(pool)) {}

void FrameReader::start(std::weak_ptr<FrameSink> sink) {
  std::thread([loop = &loop_, clock = &clock_, input = input_, sink = std::move(sink), admission = admission_,
               pool = pool_] {
    pthread_setname_np(pthread_self(), "zorvane-reader");
    // Each call hops to the loop and runs only if the sink is still there.
    auto post = bindPostTask(*loop, sink, [](FrameSink& alive, auto call) { call(alive); });
    try {
      readRecords(input, *clock, admission, pool, post);
    } catch (const std::exception& error) {
      // The reader's thread boundary: the input cannot be read on, so the
      // process ends as after a failed task on the loop.
      post([failure = EncoderFailure::status("encoder task", exceptionStatus(error))](FrameSink& alive) {
        alive.onReaderFailure(failure);
      });
    }
  }).detach();
}

std::optional<RawFrame> FrameReader::takeFrame() {
  assert(loop_.isCurrent());
  return admission_->take();
}

void FrameReader::countDropped() { admission_->countDropped(); }

void FrameReader::addStats(nlohmann::json& stats) { stats["dropped_raw"] = admission_->dropped(); }

}  // namespace zorvane
