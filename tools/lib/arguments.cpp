/*
 * Turns command line text into numbers, giving nullopt for whatever is not entirely a number in
 * range. parseSize builds on parseInteger, so both sides of a size follow the same strict rules.
 */
#include "lib/arguments.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorvane::client {

std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t minimum, std::int64_t maximum) {
  std::int64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflowing number sets failure, and "12ab" leaves end short of the text's end.
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // "1e999" becomes infinity and is refused here, as is "nan".
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<std::pair<int, int>> parseSize(const std::string& text) {
  auto cross = text.find('x');
  if (cross == std::string::npos) return std::nullopt;
  auto width = parseInteger(text.substr(0, cross), 1, 65535);
  // For "10x20x30" this gets "20x30", which parseInteger refuses.
  auto height = parseInteger(text.substr(cross + 1), 1, 65535);
  if (!width || !height) return std::nullopt;
  return std::pair{static_cast<int>(*width), static_cast<int>(*height)};
}

}  // namespace zorvane::client
