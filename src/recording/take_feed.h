// What goes into a take's encoder, and in which order: one frame in it (or
// its session being made), a one-deep mailbox where the newest frame wins,
// and, while the take starts or while its encoder holds pictures back, an
// ordered backlog ahead of the mailbox.
//
// A take's first pictures are slow: its x264 opens (54 ms on 2 CPUs) and
// then spends 30-90 ms on each of its first pictures, where later ones take
// 10-20. Frames that come meanwhile wait, converted (so no input buffer or
// pool slot is held), in order, up to kBacklog; the one-deep mailbox
// takes over once kWarmPictures pictures are out.
//
// An encoder that holds pictures back (frame threads, B-frames) stalls an
// encode call at each keyframe while its threads catch up: 40-130 ms once a
// second for a 1920 x 1080 take at 30 on 2 CPUs, two to four frame
// intervals, which cost the mailbox 1-3 frames of every 150. Such a take
// keeps the backlog for its whole life: the frames behind a stall wait in
// order and go in as the encoder catches up. A take that cannot keep up at
// all still fills the backlog and loses its oldest frames, counted.
//
// Pure and loop-only: the controller converts, encodes and counts what this
// says.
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
  static constexpr std::size_t kBacklog = 8;
  static constexpr int kWarmPictures = 12;

  // A new take: its session is being made, so nothing starts yet.
  void startTake();
  // Whether the next frame offered goes to the backlog (converted first) and
  // not to the mailbox: the encoder is busy, and the take is still warming
  // up or its encoder holds pictures back.
  bool backlogs() const { return slot_.isBusy() && (picturesOut_ < kWarmPictures || holding_); }
  // Queues a converted frame behind the others; true when the backlog was
  // full and its oldest frame gave way.
  bool queue(SharedFrame frame);
  // A frame for the encoder outside the warm-up: started at once when the
  // encoder is idle, else in the mailbox in place of what waited there.
  EncoderSlot::Offer offer(SharedFrame frame);
  // The encoder is free: the oldest frame of the backlog, else the one in
  // the mailbox; none leaves the encoder idle.
  SharedFrame next();
  // An encode call of this take returned; `held` when its encoder kept the
  // picture back, which it then does for the rest of the take.
  void pictureOut(bool held) {
    ++picturesOut_;
    holding_ = holding_ || held;
  }
  // Drops every frame that waits; the one in the encoder stays its own.
  void clear();
  // A frame is in the encoder, or its session is being made.
  bool isBusy() const { return slot_.isBusy(); }

 private:
  EncoderSlot slot_;
  std::deque<SharedFrame> backlog_;
  int picturesOut_ = 0;
  bool holding_ = false;
};

}  // namespace zorvane
