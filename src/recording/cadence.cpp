#include "recording/cadence.h"

#include <cmath>

namespace zorvane {

namespace {

// Frames that arrive exactly on the grid compute a few ulps early; without
// this slack a 30 fps source on a 30 fps take would lose every other frame.
constexpr double kDeadlineTolerance = 0.000001;

}  // namespace

PaceDecision pace(RecordingCadence& cadence, double capturedAt) {
  if (!std::isfinite(capturedAt) || capturedAt < 0 || cadence.targetFPS <= 0) return PaceDecision::kThrottle;
  double interval = 1.0 / cadence.targetFPS;
  if (!cadence.nextDeadline) {
    cadence.nextDeadline = capturedAt + interval;
    return PaceDecision::kTake;
  }
  if (capturedAt + kDeadlineTolerance < *cadence.nextDeadline) return PaceDecision::kThrottle;
  double steps = std::floor((capturedAt - *cadence.nextDeadline + kDeadlineTolerance) / interval) + 1;
  if (steps < 1) steps = 1;
  *cadence.nextDeadline += steps * interval;
  return PaceDecision::kTake;
}

}  // namespace zorvane
