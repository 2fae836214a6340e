// Whether a client gets the frame being delivered: the credit rule of the
// fan-out, decided from the client's own state alone.
#pragma once

#include <cstddef>

namespace zorvane {

enum class SendDecision {
  kSend,         // the packet goes out
  kNoCredit,     // too many frames unacknowledged: skip to the next keyframe
  kStillSending,  // the last send has not completed: skip to the next keyframe
  kAwaitingIDR,  // skipping already: only a keyframe resumes
};

struct CreditState {
  std::size_t unacknowledged = 0;
  bool sending = false;
  bool awaitingIDR = false;
};

SendDecision decideSend(const CreditState& peer, bool keyframe, std::size_t maximumUnacknowledged);

// The decisions that start a skip: the client waits for a keyframe from then
// on, and one must be asked for.
constexpr bool startsResync(SendDecision decision) {
  return decision == SendDecision::kNoCredit || decision == SendDecision::kStillSending;
}

}  // namespace zorvane
