/*
 * Hands a frame out to start or parks it, with finish() passing the parked one on.
 */
#include "encoding/encoder_slot.h"

namespace zorvane {

EncoderSlot::Offer EncoderSlot::offer(SharedFrame frame) {
  if (!busy_) {
    busy_ = true;
    return {std::move(frame), false};
  }
  const bool replaced = waiting_ != nullptr;
  if (replaced) ++replaced_;
  waiting_ = std::move(frame);
  return {nullptr, replaced};
}

SharedFrame EncoderSlot::finish() {
  SharedFrame next = std::move(waiting_);
  waiting_.reset();
  // Stays busy when a parked frame starts, so no later offer overtakes it.
  busy_ = next != nullptr;
  return next;
}

bool EncoderSlot::clearMailbox() {
  const bool dropped = waiting_ != nullptr;
  waiting_.reset();
  return dropped;
}

}  // namespace zorvane
