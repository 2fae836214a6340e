#include "stream/credit.h"

namespace zorvane {

SendDecision decideSend(const CreditState& peer, bool keyframe, std::size_t maximumUnacknowledged) {
  // Checked in this order: a client out of credit or still sending skips
  // even a keyframe, and only then does waiting for one matter.
  if (peer.unacknowledged >= maximumUnacknowledged) return SendDecision::kNoCredit;
  if (peer.sending) return SendDecision::kStillSending;
  if (peer.awaitingIDR && !keyframe) return SendDecision::kAwaitingIDR;
  return SendDecision::kSend;
}

}  // namespace zorvane
