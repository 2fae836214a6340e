/*
 * Judges each status by its kind against the take's state and the kind last let through, so the
 * outcome depends on the order of arrival.
 */
#include "recording/status_gate.h"

namespace zorvane {
namespace {

TakeStatusKind kindOf(const nlohmann::json& status) {
  if (!status.is_object()) return TakeStatusKind::kOther;
  auto state = status.find("state");
  if (state == status.end() || !state->is_string()) return TakeStatusKind::kOther;
  return takeStatusKind(state->get_ref<const std::string&>());
}

}  // namespace

void StatusGate::start(std::uint64_t take, nlohmann::json starting) {
  // The kind is read first, because the move below empties the object.
  lastKind_ = kindOf(starting);
  last_ = std::move(starting);
  take_ = take;
}

std::optional<TakeStatusKind> StatusGate::admit(std::uint64_t take, TakeState state, const nlohmann::json& status) {
  if (!last_ || take_ != take) return std::nullopt;  // an earlier take's
  const TakeStatusKind incoming = kindOf(status);
  // A refused status leaves last_ and lastKind_ as they were.
  if (!passesStatusGate(state, lastKind_, incoming)) return std::nullopt;
  last_ = status;
  lastKind_ = incoming;
  return incoming;
}

const nlohmann::json* StatusGate::repeat() const {
  // The pointer leads into last_, so a later start or admit changes what it shows.
  return last_ && lastKind_ != TakeStatusKind::kRecording ? &*last_ : nullptr;
}

}  // namespace zorvane
