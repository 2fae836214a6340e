#include "recording/cadence.h"

#include <algorithm>
#include <cmath>

namespace zorvane {

namespace {

// A frame up to a quarter interval before its deadline is taken for it, so
// arrival jitter does not throw away frames of a source at the take's rate.
// Half an interval would be too much: at 60 into 30 every other frame sits
// exactly half an interval early, and jitter would decide which are kept.
// Jitter is a matter of milliseconds whatever the take's rate, and at 15 a
// quarter interval is a whole 60 fps frame, so the tolerance stops at a
// quarter of a 30 fps interval.
constexpr double kEarlyFraction = 0.25;
constexpr double kMaximumEarly = 0.25 / 30;

// The grid's phase settles slowly to where frames land, just after their
// deadlines: the first frame may have been a late one, and a grid anchored
// on it would then throw away every frame that is a little early. 2.5 ms
// after the deadline leaves room for ±4 ms of jitter both at 60 into 60 and
// for the in-between frames of 60 into 30 or 15 to stay out.
constexpr double kSettledOffset = 0.0025;
// Each taken frame moves the grid an eighth of its distance from there:
// slow enough that one jittered frame hardly moves it.
constexpr double kPhaseGain = 1.0 / 8;
// The grid never moves more than a quarter interval later than its anchor,
// so a source a little faster than the take cannot pull it along: on average
// there is at most one frame per interval. Earlier it may go three quarters
// of an interval when the source comes at about the take's rate or slower:
// the first frame is the one most often late (its read fills a fresh buffer,
// the take's encoder opens), and on 2 busy CPUs the frames after it arrived
// up to 12 ms earlier than it once the reads sped up, so a grid held within a
// quarter interval left them at the early edge and jitter threw away up to
// 44 of 600. A source faster than the take keeps the quarter: its frames in
// between would otherwise come within the early tolerance.
constexpr double kMaximumLaterFraction = 0.25;
constexpr double kMaximumEarlierFraction = 0.75;
constexpr double kMaximumEarlierFasterSource = 0.25;
// The source counts as faster below this share of the take's interval.
constexpr double kFasterSourceSpacing = 0.9;
constexpr double kSpacingGain = 1.0 / 16;

}  // namespace

PaceDecision pace(RecordingCadence& cadence, double capturedAt) {
  if (!std::isfinite(capturedAt) || capturedAt < 0 || cadence.targetFPS <= 0) return PaceDecision::kThrottle;
  const double interval = 1.0 / cadence.targetFPS;
  if (cadence.lastCapture && capturedAt > *cadence.lastCapture) {
    const double spacing = capturedAt - *cadence.lastCapture;
    cadence.spacing = cadence.spacing > 0 ? cadence.spacing + (spacing - cadence.spacing) * kSpacingGain : spacing;
  }
  cadence.lastCapture = capturedAt;
  if (!cadence.nextDeadline) {
    cadence.nextDeadline = capturedAt + interval;
    cadence.phase = 0;
    return PaceDecision::kTake;
  }
  const double tolerance = std::min(interval * kEarlyFraction, kMaximumEarly);
  if (capturedAt + tolerance < *cadence.nextDeadline) return PaceDecision::kThrottle;
  // After a gap the deadline jumps by whole intervals past this frame, so
  // the frames right behind it are not taken in a catch-up burst.
  const double steps = std::max(1.0, std::floor((capturedAt - *cadence.nextDeadline + tolerance) / interval) + 1);
  const double slot = *cadence.nextDeadline + (steps - 1) * interval;
  *cadence.nextDeadline += steps * interval;

  // The frame's distance from where it should land, taken modulo the
  // interval: a frame taken late for one deadline is early for the next.
  double error = capturedAt - slot - std::min(kSettledOffset, interval / 8);
  error -= std::round(error / interval) * interval;
  const bool fasterSource = cadence.spacing > 0 && cadence.spacing < interval * kFasterSourceSpacing;
  const double earliest = -interval * (fasterSource ? kMaximumEarlierFasterSource : kMaximumEarlierFraction);
  const double phase = std::clamp(cadence.phase + error * kPhaseGain, earliest, interval * kMaximumLaterFraction);
  *cadence.nextDeadline += phase - cadence.phase;
  cadence.phase = phase;
  return PaceDecision::kTake;
}

}  // namespace zorvane
