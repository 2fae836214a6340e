// What goes into a take's encoder, and in which order: one frame in it (or
// its session being made), a one-deep mailbox where the newest frame wins,
// and, while the take starts, an ordered backlog ahead of the mailbox.
//
// A take's first pictures are slow: its x264 opens (54 ms on 2 CPUs) and
// then spends 30-90 ms on each of its first pictures, where later ones take
// 10-20. Frames that come meanwhile wait, converted (so no input buffer or
// pool slot is held), in order, up to kStartBacklog; the one-deep mailbox
// takes over once kWarmPictures pictures are out. Pure and loop-only: the
// controller converts, encodes and counts what this says.
#pragma once

#include <cstddef>
#include <deque>

#include "encoding/encoder_slot.h"
#include "encoding/offered_frame.h"

namespace zorvane {

class TakeFeed {
 public:
  // A take that holds pictures back (B-frames) is slow for longer while its
  // lookahead fills: with four and three, a 1920 x 1080 take at 30 on 2
  // CPUs lost a frame at its start in half the runs; with eight and twelve,
  // in none of six.
  static constexpr std::size_t kStartBacklog = 8;
  static constexpr int kWarmPictures = 12;

  // A new take: its session is being made, so nothing starts yet.
  void startTake();
  // Whether the next frame offered goes to the backlog (converted first) and
  // not to the mailbox: the take is still warming up and its encoder busy.
  bool backlogs() const { return picturesOut_ < kWarmPictures && slot_.isBusy(); }
  // Queues a converted frame behind the others; true when the backlog was
  // full and its oldest frame gave way.
  bool queue(SharedFrame frame);
  // A frame for the encoder outside the warm-up: started at once when the
  // encoder is idle, else in the mailbox in place of what waited there.
  EncoderSlot::Offer offer(SharedFrame frame);
  // The encoder is free: the oldest frame of the backlog, else the one in
  // the mailbox; none leaves the encoder idle.
  SharedFrame next();
  // A picture of this take came out of its encoder.
  void pictureOut() { ++picturesOut_; }
  // Drops every frame that waits; the one in the encoder stays its own.
  void clear();
  // A frame is in the encoder, or its session is being made.
  bool isBusy() const { return slot_.isBusy(); }

 private:
  EncoderSlot slot_;
  std::deque<SharedFrame> backlog_;
  int picturesOut_ = 0;
};

}  // namespace zorvane
