// What a stream client may say: a hello with the shared token, then
// acknowledgements. Pure checks, so that tests reach them without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvane {

// Equal UTF-8 bytes, in time that depends only on the longer length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// A JSON object whose "type" is a string; absent for anything else.
std::optional<nlohmann::json> parseClientLine(const std::string& line);

// "type" "hello" and a "token" string of at most 128 bytes equal to `token`.
bool isValidHello(const nlohmann::json& line, std::string_view token);

// The "frame_id" of an ack when it is a number (not a boolean) whose decimal
// form is an unsigned 64-bit integer.
std::optional<std::uint64_t> acknowledgedFrameID(const nlohmann::json& ack);

}  // namespace zorvane
