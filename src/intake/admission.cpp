#include "intake/admission.h"

namespace zorvane {

bool Admission::put(RawFrame frame) {
  std::optional<RawFrame> replaced;
  {
    std::lock_guard guard(lock_);
    const bool idle = !waiting_;
    if (!idle) {
      ++dropped_;
      replaced = std::move(waiting_);
    }
    waiting_ = std::move(frame);
    // Only the put that fills an empty place asks for a wake-up; later ones rely on that same
    // take.
    if (idle) return true;
  }
  // The replaced frame's buffer goes back to the reader here, unlocked.
  return false;
}

std::optional<RawFrame> Admission::take() {
  std::lock_guard guard(lock_);
  // The frame waits behind a command still on its way: the wake the reader
  // posted after that command hands it over.
  if (commandsHandedOver_ != commandsRead_) return std::nullopt;
  std::optional<RawFrame> frame = std::move(waiting_);
  waiting_.reset();
  return frame;
}

std::optional<RawFrame> Admission::takeBeforeCommand() {
  std::lock_guard guard(lock_);
  ++commandsRead_;
  std::optional<RawFrame> frame = std::move(waiting_);
  waiting_.reset();
  return frame;
}

void Admission::commandHandedOver() {
  std::lock_guard guard(lock_);
  ++commandsHandedOver_;
}

void Admission::countDropped() {
  std::lock_guard guard(lock_);
  ++dropped_;
}

std::uint64_t Admission::dropped() {
  std::lock_guard guard(lock_);
  return dropped_;
}

}  // namespace zorvane
