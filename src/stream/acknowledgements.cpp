/*
 * Matches a client's acknowledgement to a frame in its window, feeds the timings into smoothed
 * averages and retires that frame with the older ones. The outcome separates a harmless repeat
 * from a claim about a frame that is not in flight.
 */
#include "stream/acknowledgements.h"

#include <algorithm>

namespace zorvane {
namespace {

constexpr double kSmoothing = 0.125;  // weight of a new sample

}  // namespace

void AcknowledgementStatistics::record(double roundTripMs, double oldestMs) {
  if (samples_ == 0) {
    roundTrip_ = roundTripMs;
    oldest_ = oldestMs;
  } else {
    // An average of 40 ms and a new sample of 80 ms give 0.125 * 80 + 0.875 * 40 = 45 ms.
    roundTrip_ = kSmoothing * roundTripMs + (1 - kSmoothing) * roundTrip_;
    oldest_ = kSmoothing * oldestMs + (1 - kSmoothing) * oldest_;
  }
  if (roundTripMs >= maximum_) maximum_ = roundTripMs;
  ++samples_;
}

AckOutcome acknowledge(AckWindow& window, std::uint64_t frameID, double now, AcknowledgementStatistics& statistics) {
  if (frameID == 0 || frameID > window.lastSent) return AckOutcome::kRefused;
  if (frameID <= window.lastAcknowledged) return AckOutcome::kIgnored;
  auto entry = std::find_if(window.unacknowledged.begin(), window.unacknowledged.end(),
                            [frameID](const UnacknowledgedFrame& frame) { return frame.id == frameID; });
  if (entry == window.unacknowledged.end()) return AckOutcome::kRefused;

  const auto milliseconds = [now](double since) {
    const double value = (now - since) * 1000.0;
    return value > 0 ? value : 0.0;  // also catches NaN
  };
  // Read before the erase below, which removes both entries.
  statistics.record(milliseconds(entry->sentAt), milliseconds(window.unacknowledged.front().sentAt));
  window.lastAcknowledged = frameID;
  std::erase_if(window.unacknowledged, [frameID](const UnacknowledgedFrame& frame) { return frame.id <= frameID; });
  return AckOutcome::kAccepted;
}

}  // namespace zorvane
