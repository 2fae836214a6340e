/*
 * Keeps a take's waiting frames in capture order: next empties the backlog before it asks the slot
 * for its mailbox frame.
 */
#include "recording/take_feed.h"

namespace zorvane {

void TakeFeed::startTake() {
  slot_ = EncoderSlot{};
  slot_.occupy();
  backlog_.clear();
  picturesOut_ = 0;
  holding_ = false;
}

bool TakeFeed::queue(SharedFrame frame) {
  bool pushedOut = false;
  if (backlog_.size() == kBacklog) {
    backlog_.pop_front();
    pushedOut = true;
  }
  backlog_.push_back(std::move(frame));
  return pushedOut;
}

EncoderSlot::Offer TakeFeed::offer(SharedFrame frame) { return slot_.offer(std::move(frame)); }

SharedFrame TakeFeed::next() {
  // The backlog is older than anything in the mailbox.
  if (!backlog_.empty()) {
    SharedFrame frame = std::move(backlog_.front());
    backlog_.pop_front();
    // Keeps the slot busy while a backlog frame is encoded; otherwise the next offer would start a
    // second one.
    slot_.occupy();
    return frame;
  }
  return slot_.finish();
}

void TakeFeed::clear() {
  backlog_.clear();
  slot_.clearMailbox();
}

}  // namespace zorvane
