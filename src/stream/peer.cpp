/*
 * Keeps one client's line input, send state and deadlines. For each frame decide comes first, and
 * markSent must follow a kSend, since decide itself records neither the send nor the frame in
 * flight.
 */
#include "stream/peer.h"

namespace zorvane {

bool Peer::appendInput(const char* bytes, std::size_t count, std::size_t limit) {
  if (input_.size() + count > limit) return false;
  input_.append(bytes, count);
  return true;
}

SendDecision Peer::decide(bool keyframe, std::size_t maximumUnacknowledged) {
  const SendDecision decision =
      decideSend({acks_.unacknowledged.size(), sending_, awaitingIDR_}, keyframe, maximumUnacknowledged);
  // Any skip starts or prolongs the wait for a keyframe; only a frame that may go out ends it.
  awaitingIDR_ = decision != SendDecision::kSend;
  return decision;
}

void Peer::markSent(std::uint64_t frameID, double now) {
  sending_ = true;
  sendStarted_ = now;
  acks_.lastSent = frameID;
  acks_.unacknowledged.push_back({frameID, now});
}

bool Peer::missedDeadline(double now, double helloDeadline, double acknowledgementTimeout) const {
  const bool helloLate = !authenticated_ && now - acceptedAt_ > helloDeadline;
  const bool sendStalled = sending_ && now - sendStarted_ > acknowledgementTimeout;
  const auto& inFlight = acks_.unacknowledged;
  // The front is the oldest frame in flight.
  const bool ackLate = !inFlight.empty() && now - inFlight.front().sentAt > acknowledgementTimeout;
  return helloLate || sendStalled || ackLate;
}

}  // namespace zorvane
