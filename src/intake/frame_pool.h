// The parent's shared frame pool: frames it copies into slots of a memfd
// instead of through the pipe, so the encoder converts them where they lie.
// A second memfd holds one release counter per slot that only the encoder
// writes: slot k's counter counts the frames announced in slot k that the
// encoder has let go of, and the parent writes into slot k again only once
// its counter has caught up with its own announcements of slot k.
//
// Nothing the encoder uses comes from the shared memory: the slot size is
// fixed, the slot count follows from the sizes checked here at start, and
// each frame's size and slot come from its record. The parent can spoil the
// picture in a slot it writes out of turn, and nothing else. The seal
// against shrinking is what keeps a read of the mapping from ending the
// process with SIGBUS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "intake/raw_frame.h"

namespace zorvane {

// The largest frame, which is a whole number of pages already.
constexpr std::size_t kPoolSlotBytes = 8294400;
constexpr std::size_t kReleaseCounterBytes = 8;
// More would only hold memory the encoder never reads from at once.
constexpr std::size_t kMaximumPoolSlots = 64;

// Why a pool was refused: the process writes its fixed "invalid helper
// configuration" line on standard output and says which of these on
// standard error.
enum class PoolRefusal {
  kNone,
  kNotSealed,       // no memfd, or no seal against shrinking
  kBadPoolSize,     // no whole slot, or more slots than kept
  kBadReleaseSize,  // fewer counters than slots
  kMapFailed,       // the pool not readable or the counters not writable
  kSameFile,        // one file as both pool and counters, under any numbers
};

// What the encoder needs to know of the two descriptors before it maps
// them: their sizes and seals, as fstat and F_GET_SEALS report them.
struct PoolDescriptors {
  std::int64_t poolBytes = 0;
  bool poolSealed = false;  // F_SEAL_SHRINK set
  std::int64_t releaseBytes = 0;
  bool releaseSealed = false;
};

// The checks alone, on facts already read: the slot count, or the refusal.
struct PoolCheck {
  PoolRefusal refusal = PoolRefusal::kNone;
  std::size_t slots = 0;
};
PoolCheck checkPoolDescriptors(const PoolDescriptors& descriptors);

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // Reads the facts of both descriptors, checks them and maps them (the
  // pool read-only, the counters read-write), then closes both: the
  // mappings are all the encoder keeps.
  static std::shared_ptr<FramePool> open(int poolFd, int releaseFd, PoolRefusal& refusal);

  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  std::size_t slots() const { return slots_; }

  // A frame of the given size whose pixels are read in slot `slot` where they
  // lie; its holder releases the slot when the last owner lets go. Absent
  // when the pool has no such slot.
  std::optional<RawFrame> frameInSlot(std::uint32_t slot, int width, int height, std::uint64_t id,
                                      double capturedAt);

  // What the encoder has released of each slot so far (its own count).
  std::uint64_t released(std::uint32_t slot) const;

 private:
  FramePool(const std::uint8_t* pixels, std::size_t slots, std::uint64_t* counters, std::size_t countersBytes);
  void release(std::uint32_t slot);

  const std::uint8_t* pixels_;
  std::size_t slots_;
  std::uint64_t* counters_;  // in the shared mapping, big-endian
  std::size_t countersBytes_;
  // Frames die on the loop and on the reader's thread: one counter's
  // increments must reach the parent in order.
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> released_;
};

}  // namespace zorvane
