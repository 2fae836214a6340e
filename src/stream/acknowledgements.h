// Acknowledgements from stream clients: which ones count, and the smoothed
// round-trip figures they give the statistics report.
#pragma once

#include <cstdint>
#include <deque>

namespace zorvane {

struct UnacknowledgedFrame {
  std::uint64_t id;
  double sentAt;
};

enum class AckOutcome { kAccepted, kIgnored, kRefused };

// One client's frames in flight and what it has acknowledged.
struct AckWindow {
  std::deque<UnacknowledgedFrame> unacknowledged;  // oldest first
  std::uint64_t lastAcknowledged = 0;
  std::uint64_t lastSent = 0;
};

class AcknowledgementStatistics {
 public:
  // Smooths the round trip of the acknowledged frame and the age of the
  // oldest one in flight, in milliseconds; keeps the largest round trip.
  void record(double roundTripMs, double oldestMs);

  std::uint64_t samples() const { return samples_; }
  double roundTripMs() const { return roundTrip_; }
  double oldestMs() const { return oldest_; }
  double maximumRoundTripMs() const { return maximum_; }

 private:
  std::uint64_t samples_ = 0;
  double roundTrip_ = 0;
  double oldest_ = 0;
  double maximum_ = 0;
};

// An acknowledgement of `frameID` at `now`: refused when no such frame was
// sent or it is not in flight, ignored when it repeats or goes back, else
// accepted, recorded in `statistics` and everything up to it retired.
AckOutcome acknowledge(AckWindow& window, std::uint64_t frameID, double now, AcknowledgementStatistics& statistics);

}  // namespace zorvane
