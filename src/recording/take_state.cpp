/*
 * Two pure functions with no state of their own. nextTakeState is a transition table: an event
 * that does not fit the current state falls out of the switch to nullopt, so a refused event
 * differs from a move. passesStatusGate then judges a status by that state and the last kind let
 * through.
 */
#include "recording/take_state.h"

namespace zorvane {

std::optional<TakeState> nextTakeState(TakeState state, TakeEvent event) {
  switch (event) {
    case TakeEvent::kStart:
      if (state == TakeState::kIdle) return TakeState::kRecording;
      break;
    case TakeEvent::kStop:
      if (state == TakeState::kRecording || state == TakeState::kStopping) return TakeState::kStopping;
      break;
    case TakeEvent::kFramesDone:
      if (state == TakeState::kStopping) return TakeState::kFinishing;
      break;
    case TakeEvent::kFinished:
      if (state == TakeState::kFinishing) return TakeState::kIdle;
      break;
    // While finishing, a failure is refused here: kFinished is the one event that leaves that
    // state.
    case TakeEvent::kFailed:
      if (state == TakeState::kRecording || state == TakeState::kStopping) return TakeState::kIdle;
      break;
  }
  return std::nullopt;
}

TakeStatusKind takeStatusKind(std::string_view state) {
  if (state == "starting") return TakeStatusKind::kStarting;
  if (state == "recording") return TakeStatusKind::kRecording;
  if (state == "finishing") return TakeStatusKind::kFinishing;
  if (state == "saved") return TakeStatusKind::kSaved;
  if (state == "failed") return TakeStatusKind::kFailed;
  return TakeStatusKind::kOther;
}

bool passesStatusGate(TakeState state, TakeStatusKind stored, TakeStatusKind incoming) {
  if (state == TakeState::kIdle || isFinal(stored)) return false;
  // A stored "finishing" also counts, whatever the state says.
  const bool ending =
      state == TakeState::kStopping || state == TakeState::kFinishing || stored == TakeStatusKind::kFinishing;
  return !(incoming == TakeStatusKind::kRecording && ending);
}

}  // namespace zorvane
