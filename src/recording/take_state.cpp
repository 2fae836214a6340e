/*
 * Works as a pure transition table: a caller hands in the state it holds and stores what comes
 * back, and the same state then helps decide whether a status may go out.
 */
#include "recording/take_state.h"

namespace zorvane {

std::optional<TakeState> nextTakeState(TakeState state, TakeEvent event) {
  switch (event) {
    case TakeEvent::kStart:
      if (state == TakeState::kIdle) return TakeState::kRecording;
      break;
    case TakeEvent::kStop:
      // A repeated stop returns kStopping again, not nullopt, so the caller can tell an accepted
      // repeat from a refused event.
      if (state == TakeState::kRecording || state == TakeState::kStopping) return TakeState::kStopping;
      break;
    case TakeEvent::kFramesDone:
      if (state == TakeState::kStopping) return TakeState::kFinishing;
      break;
    case TakeEvent::kFinished:
      if (state == TakeState::kFinishing) return TakeState::kIdle;
      break;
    case TakeEvent::kFailed:
      if (state == TakeState::kRecording || state == TakeState::kStopping) return TakeState::kIdle;
      break;
  }
  return std::nullopt;
}

bool passesStatusGate(TakeState state, std::optional<std::string_view> stored,
                      std::optional<std::string_view> incoming) {
  if (state == TakeState::kIdle) return false;
  // An absent optional equals no string, so a take's first status passes here.
  if (stored == "saved" || stored == "failed") return false;
  const bool ending = state == TakeState::kStopping || state == TakeState::kFinishing || stored == "finishing";
  return !(incoming == "recording" && ending);
}

}  // namespace zorvane
