// The life of the current take as the state loop sees it, from its
// "record_start" to its final status, and the gate every later status of it
// passes. Pure: the controller holds the state, these say how it moves.
#pragma once

#include <optional>
#include <string_view>

namespace zorvane {

enum class TakeState {
  kIdle,       // no take
  kRecording,  // frames go to the take
  kStopping,   // a stop came: frames already in its encoder finish first
  kFinishing,  // the take's queue writes the end and moves the file
};

enum class TakeEvent {
  kStart,       // an accepted record_start
  kStop,        // record_stop, or a shutdown; a repeat moves the end
  kFramesDone,  // nothing of the take is left in its encoder
  kFinished,    // the final status of its finish passed the gate
  kFailed,      // a "failed" status passed the gate outside finishing
};

// Where `event` takes `state`; absent when the event cannot happen there.
std::optional<TakeState> nextTakeState(TakeState state, TakeEvent event);

// The "state" of a "recording" status line.
enum class TakeStatusKind {
  kStarting,
  kRecording,  // progress
  kFinishing,
  kSaved,
  kFailed,
  kOther,  // none, or one this process does not write
};
TakeStatusKind takeStatusKind(std::string_view state);
// "saved" or "failed": nothing of the take comes after it.
constexpr bool isFinal(TakeStatusKind kind) { return kind == TakeStatusKind::kSaved || kind == TakeStatusKind::kFailed; }

// Whether a status of the current take reaches the parent: `stored` is the
// kind of the last one that did, `incoming` the new one's. A final status
// is never replaced, and progress stops once the take is ending.
bool passesStatusGate(TakeState state, TakeStatusKind stored, TakeStatusKind incoming);

}  // namespace zorvane
