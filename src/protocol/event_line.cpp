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

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range of the second byte narrows for the leads where overlong
    // forms, surrogates or code points past U+10FFFF would begin.
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

std::string pathText(const std::string& path) {
  if (isValidUtf8(path)) return path;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(path.size() * 3);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (i > 0 && byte > 0x20 && byte < 0x7F && byte != '%') {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back('%');
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0x0F]);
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
