// Strict number parsing for the tools' command lines: the whole text must be
// the number, so "30fps" or "" is an error rather than 30 or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::client {

std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t minimum, std::int64_t maximum);
std::optional<double> parseSeconds(const std::string& text);  // finite and >= 0
// "WxH" with both sides in 1..65535.
std::optional<std::pair<int, int>> parseSize(const std::string& text);

}  // namespace zorvane::client
