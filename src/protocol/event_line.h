#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvane {

// The line for an event: compact JSON with keys in byte order, then a line
// feed. Absent when the JSON text would be 4096 bytes or longer.
std::optional<std::string> eventLine(const nlohmann::json& event);

// Cuts an event text to its first 240 characters (UTF-8 code points, so a
// character is never split).
std::string cutMessage(const std::string& text);

// A file's path as an event carries it. JSON strings hold UTF-8 only, and a
// folder may be renamed to bytes that are not, so a path that is valid UTF-8
// goes as it is, and any other is percent-encoded so that no byte is lost:
// its first byte, every "%" and every byte outside printable ASCII become
// "%XX" (upper-case hexadecimal). The paths reported are absolute, so an
// encoded one is told apart by not beginning with "/".
std::string pathText(const std::string& path);
// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// {"message": <text cut to 240 characters>, "type": "error"}
nlohmann::json errorEvent(const std::string& text);

enum class EventWrite { kWritten, kLost, kBroken };

// The event's line on standard output in one write, never waiting: standard
// output is non-blocking, and a full pipe loses the line (kLost) rather than
// stall the loop. kBroken: the parent no longer reads.
EventWrite writeEvent(const nlohmann::json& event);

}  // namespace zorvane
