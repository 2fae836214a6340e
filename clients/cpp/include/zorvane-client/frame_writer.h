// Frame records into the encoder's input with the pixels on page boundaries.
//
// A pipe packs what is written into pages, so a header written together with
// its pixels leaves every pixel 16 bytes past the start of its page, and the
// copies into and out of the pipe run unaligned: with 1920x1080 frames on 2
// CPUs that doubled the writer's CPU and cut what the pipe carries by a third.
// The header is spliced in from a page of its own instead, which the pipe
// does not fill up further, so the pixels that follow start a fresh page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zorvane-client/frame_pool.h"

namespace zorvane::client {

class FrameWriter {
 public:
  explicit FrameWriter(int fd);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // One record, every byte, in order. False when a write failed (errno set).
  bool write(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);
  // Anything else into the same pipe (commands), counted with the frames.
  bool writeBytes(std::span<const std::uint8_t> bytes);
  // One frame of `rgba` (width x height x 4 bytes, bottom row first) by the
  // road `pool` gives: copied into a free slot of it and announced, waiting
  // up to `slotWait` for one, or, with no pool, as a frame record through
  // the pipe. False when a write failed or no slot came free in time (errno
  // ETIMEDOUT) or the frame is larger than a slot (EINVAL).
  bool writeFrame(FramePool* pool, std::uint16_t width, std::uint16_t height, std::uint64_t id,
                  std::span<const std::uint8_t> rgba, std::chrono::milliseconds slotWait = std::chrono::seconds(10));

  // Below this a record goes in one write: the saving is smaller than the
  // extra system calls.
  static constexpr std::size_t kSpliceFrom = 1 << 16;

 private:
  // The pipe holds the header page itself, not a copy: it is written again
  // only once the header before has left the pipe.
  bool headerPageFree() const;

  int fd_;
  int page_ = -1;  // a memfd; -1 when the output is no pipe or takes no splice
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> headerEnd_;  // where the last spliced header ended, in written_
};

}  // namespace zorvane::client
