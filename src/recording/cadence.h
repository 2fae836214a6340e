// Pacing of a take to its frame rate, decided before anything is encoded.
#pragma once

#include "recording/recording_profile.h"

namespace zorvane {

enum class PaceDecision { kTake, kThrottle };

// Takes the frame captured at `capturedAt` when it comes no earlier than a
// quarter interval before the cadence's next deadline, and moves the deadline
// on along a grid anchored at the first frame taken; the grid's phase settles
// to where frames really arrive, up to a quarter interval later than that
// anchor and, unless the source is faster than the take, three quarters
// earlier. After a gap the grid jumps by whole intervals past the frame,
// so the frames that follow are not taken in a catch-up burst. A capture time
// that is not finite or is negative is throttled and leaves the grid alone.
PaceDecision pace(RecordingCadence& cadence, double capturedAt);

}  // namespace zorvane
