#include "shell/event_line.h"

#include "encoding/encoder_failure.h"
#include "shell/limits.h"

namespace zorvane {

std::optional<std::string> eventLine(const nlohmann::json& event) {
  // nlohmann's objects are ordered maps, so dump() sorts keys by bytes. Texts
  // that are not UTF-8 are mended rather than thrown on: every string here
  // came out of a JSON parser or our own constants.
  std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (static_cast<std::int64_t>(text.size()) >= kMaximumLineBytes) return std::nullopt;
  text.push_back('\n');
  return text;
}

nlohmann::json errorEvent(const std::string& text) {
  return {{"type", "error"}, {"message", cutMessage(text)}};
}

}  // namespace zorvane
