/*
 * Filters the encoder's events down to "recording" lines and logs them as they are read, so what
 * waitFor passes over can still be found through of.
 */
#include "support/take_statuses.h"

#include <algorithm>
#include <chrono>

namespace zorvane::test {

using nlohmann::json;

std::string stateOf(const json& status) {
  if (!status.is_object()) return "";
  auto state = status.find("state");
  // A state that is not a string counts as none, so isFinal is false for it.
  return state != status.end() && state->is_string() ? state->get<std::string>() : "";
}

bool isFinal(const json& status) {
  const std::string state = stateOf(status);
  return state == "saved" || state == "failed";
}

bool isStatusOf(const EncoderEvent& event, const std::string& id) {
  return event.type() == "recording" && event.json.value("id", "") == id;
}

std::optional<json> TakeStatuses::waitFor(const std::string& id, const std::vector<std::string>& states,
                                          Milliseconds timeout) {
  auto event = encoder_.waitForEvent(
      [&](const EncoderEvent& candidate) {
        if (candidate.type() != "recording") return false;
        // Logged before the id and state are compared, so other takes and unwanted states are kept
        // too.
        seen_.push_back(candidate.json);
        return isStatusOf(candidate, id) &&
               (states.empty() || std::find(states.begin(), states.end(), stateOf(candidate.json)) != states.end());
      },
      timeout);
  if (!event) return std::nullopt;
  return event->json;
}

std::vector<json> TakeStatuses::of(const std::string& id) {
  using namespace std::chrono_literals;
  // The zero wait drains what is already there without waiting for more.
  while (auto event = encoder_.nextEvent(0ms)) {
    if (event->type() == "recording") seen_.push_back(event->json);
  }
  std::vector<json> mine;
  for (const auto& status : seen_) {
    if (status.value("id", "") == id) mine.push_back(status);
  }
  return mine;
}

}  // namespace zorvane::test
