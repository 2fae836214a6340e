// Admission for one encoder: one frame in its encoder, and a one-deep
// mailbox where a newer frame replaces an older one. Each encoder keeps its
// own, so the slowest sets nobody's pace but its own; the reader never waits
// for any. Pure and loop-only: the encoder starts what it is told to.
#pragma once

#include <cstdint>
#include <optional>

#include "encoding/offered_frame.h"

namespace zorvane {

class EncoderSlot {
 public:
  struct Offer {
    SharedFrame start;     // the encoder starts on this one now, if set
    bool replaced = false;  // an older frame in the mailbox gave way
  };

  // A frame for this encoder: started when the encoder is idle, else kept
  // in the mailbox in place of what waited there. Frames are offered in
  // the order they were read, so what comes out never goes back.
  Offer offer(SharedFrame frame);
  // The encoder is done with its frame: the one waiting, if any, starts.
  SharedFrame finish();
  // Drops what waits, and says whether something did.
  bool clearMailbox();
  // The encoder is busy without a frame (its session is being made): what
  // comes meanwhile waits, and finish() starts it.
  void occupy() { busy_ = true; }

  bool isBusy() const { return busy_; }
  std::uint64_t replaced() const { return replaced_; }

 private:
  bool busy_ = false;
  SharedFrame waiting_;
  std::uint64_t replaced_ = 0;
};

}  // namespace zorvane
