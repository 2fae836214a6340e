#include "protocol/event_line.h"

#include <cerrno>

#include <unistd.h>

#include "protocol/limits.h"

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

std::string cutMessage(const std::string& text) {
  constexpr std::size_t kLimit = 240;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == kLimit) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

nlohmann::json errorEvent(const std::string& text) {
  return {{"type", "error"}, {"message", cutMessage(text)}};
}

EventWrite writeEvent(const nlohmann::json& event) {
  auto line = eventLine(event);
  if (!line) return EventWrite::kLost;
  ssize_t written;
  do {
    written = ::write(STDOUT_FILENO, line->data(), line->size());
  } while (written < 0 && errno == EINTR);  // a signal is no broken pipe
  if (written >= 0) return EventWrite::kWritten;
  return errno == EAGAIN || errno == EWOULDBLOCK ? EventWrite::kLost : EventWrite::kBroken;
}

}  // namespace zorvane
