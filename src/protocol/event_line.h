#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorvane {

// The line for an event: compact JSON with keys in byte order, then a line
// feed. Absent when the JSON text would be 4096 bytes or longer.
std::optional<std::string> eventLine(const nlohmann::json& event);

// Cuts an event text to its first 240 characters (UTF-8 code points, so a
// character is never split).
std::string cutMessage(const std::string& text);

// {"message": <text cut to 240 characters>, "type": "error"}
nlohmann::json errorEvent(const std::string& text);

enum class EventWrite { kWritten, kLost, kBroken };

// The event's line on standard output in one write, never waiting: standard
// output is non-blocking, and a full pipe loses the line (kLost) rather than
// stall the loop. kBroken: the parent no longer reads.
EventWrite writeEvent(const nlohmann::json& event);

}  // namespace zorvane
