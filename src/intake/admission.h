// The hand-over of frames from the reader thread to the state loop: one
// frame waits at most, and a newer one replaces it (counted as dropped), so
// the reader never waits for the loop and memory stays bounded however far
// the loop falls behind. Which encoder takes a frame is decided on the loop.
// A command takes the waiting frame along ahead of it, and a frame read
// after a command waits until the loop has had that command, so that the
// loop sees frames and commands in the order they were read.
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
  // Loop: the waiting frame, if any, unless it was read after a command
  // that the loop has not had yet (a wake posted before that command).
  std::optional<RawFrame> take();
  // Reader: a command was read. The frame waiting, if any, goes to the loop
  // ahead of it; the frames read from now on wait for the loop to have it.
  std::optional<RawFrame> takeBeforeCommand();
  // Loop: the command read next is being handed over.
  void commandHandedOver();
  // A frame read but given to no encoder: no memory for it, or nobody needed it.
  void countDropped();
  std::uint64_t dropped();

 private:
  std::mutex lock_;
  std::optional<RawFrame> waiting_;  // guarded by lock_
  std::uint64_t dropped_ = 0;        // guarded by lock_
  // While these differ, what waits was read after a command that the loop
  // has not had: every command takes the frame waiting before it along.
  std::uint64_t commandsRead_ = 0;        // guarded by lock_
  std::uint64_t commandsHandedOver_ = 0;  // guarded by lock_
};

}  // namespace zorvane
