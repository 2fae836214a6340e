// The hand-over of frames from the reader thread to the state loop: one
// frame waits at most, and a newer one replaces it (counted as dropped), so
// the reader never waits for the loop and memory stays bounded however far
// the loop falls behind. Which encoder takes a frame is decided on the loop.
// Shared by the reader thread and the state loop; the lock is held only
// inside these methods, for a few field accesses, never across a call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "intake/raw_frame.h"

namespace zorvane {

class Admission {
 public:
  // Reader: the frame waits for the loop in place of any older one. True
  // when nothing waited, so the loop must be told.
  bool put(RawFrame frame);
  // Loop: the waiting frame, if any.
  std::optional<RawFrame> take();
  // A frame read but given to no encoder: no memory for it, or nobody needed it.
  void countDropped();
  std::uint64_t dropped();

 private:
  std::mutex lock_;
  std::optional<RawFrame> waiting_;  // guarded by lock_
  std::uint64_t dropped_ = 0;        // guarded by lock_
};

}  // namespace zorvane
