// The parent's side of the shared frame pool: frames are copied into slots of
// a memfd the encoder maps, and announced on its standard input by a 26-byte
// record instead of being written through the pipe. The encoder converts the
// pixels where they lie, so the one copy a frame costs is the parent's into
// the slot.
//
//   auto pool = FramePool::create(FramePool::kDefaultSlots, error);
//   request.arguments = pool->encoderArguments();      // --frame-pool-fd N --release-fd M
//   request.inheritedFds = {pool->poolFd(), pool->releaseFd()};
//   ... spawn the encoder, then pool->closeDescriptors() ...
//   auto record = pool->stage(width, height, id, rgba, std::chrono::seconds(5));
//   writer.writeBytes(*record);
//
// A slot is written only once the encoder has released every frame announced
// in it: its counter in the second memfd (u64 big-endian, one per slot, which
// only the encoder writes) then equals the times this pool announced it.
//
// spawnEncoder (child_process.h) does the first four steps itself, and
// FrameWriter::writeFrame the last two.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvane::client {

class FramePool {
 public:
  // The largest frame, 1920 x 1080 x 4, a whole number of pages.
  static constexpr std::size_t kSlotBytes = 8294400;
  // A frame being written, one waiting in the encoder's reader and one in
  // each encoder's mailbox: with fewer the writer waits for the encoder.
  static constexpr std::size_t kDefaultSlots = 4;
  static constexpr std::size_t kMaximumSlots = 64;
  static constexpr std::size_t kAnnouncementBytes = 10;

  // Both memfds sealed against shrinking, close-on-exec (pass them to the
  // child with SpawnRequest::inheritedFds), every page of the slots already
  // there, so that no frame pays for them. Null with `error` set.
  static std::unique_ptr<FramePool> create(std::size_t slots, std::string& error);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  int poolFd() const { return poolFd_; }
  int releaseFd() const { return releaseFd_; }
  std::vector<std::string> encoderArguments() const;
  // Once the child has its copies: the mappings stay.
  void closeDescriptors();

  std::size_t slots() const { return slots_; }
  // A slot no announced frame of which is still held by the encoder, waiting
  // up to `wait` when every slot is taken. Absent when none came free.
  std::optional<std::uint32_t> acquire(std::chrono::milliseconds wait);
  std::span<std::uint8_t> slot(std::uint32_t index);
  // The whole announcement record of a frame in `index`, counted as
  // announced: the slot is the encoder's from here until it releases it.
  std::vector<std::uint8_t> announce(std::uint32_t index, std::uint16_t width, std::uint16_t height,
                                     std::uint64_t id);
  // acquire, the copy of `rgba` into the slot, announce. Absent (errno
  // ETIMEDOUT) when no slot came free in time, or (EINVAL) when the frame
  // is larger than a slot.
  std::optional<std::vector<std::uint8_t>> stage(std::uint16_t width, std::uint16_t height, std::uint64_t id,
                                                 std::span<const std::uint8_t> rgba, std::chrono::milliseconds wait);

  // What the encoder has released of a slot, and what was announced in it.
  std::uint64_t released(std::uint32_t index) const;
  std::uint64_t announced(std::uint32_t index) const { return announced_[index]; }

 private:
  FramePool() = default;
  bool isFree(std::uint32_t index) const { return released(index) == announced_[index]; }

  int poolFd_ = -1;
  int releaseFd_ = -1;
  std::size_t slots_ = 0;
  std::uint8_t* pixels_ = nullptr;
  const std::uint64_t* counters_ = nullptr;
  std::vector<std::uint64_t> announced_;
  std::uint32_t next_ = 0;  // slots are taken in turn, so each has the longest to come back
};

// Which road a parent's frames take. With `sharedMemory` a pool made by
// `create`; when none can be made (no memfd_create or no sealing on this
// system, no memory), no pool, `failure` says why, and so does one line on
// `notices` (unless null): the frames then go through the pipe.
struct FramePoolChoice {
  std::unique_ptr<FramePool> pool;  // null: the pipe
  std::string failure;              // empty unless a pool was asked for and could not be made
};
using FramePoolFactory = std::function<std::unique_ptr<FramePool>(std::size_t slots, std::string& error)>;
FramePoolChoice chooseFramePool(bool sharedMemory, std::size_t slots, std::FILE* notices,
                                const FramePoolFactory& create = FramePool::create);

}  // namespace zorvane::client
