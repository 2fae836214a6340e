#include "stream/client_line.h"

#include <cmath>

namespace zorvane {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  std::size_t difference = m ^ n;
  const std::size_t longer = m > n ? m : n;
  for (std::size_t i = 0; i < longer; ++i) {
    const auto x = i < m ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < n ? static_cast<unsigned char>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

std::optional<nlohmann::json> parseClientLine(const std::string& line) {
  // The JSON reader stops at a NUL byte as if the line ended there; JSON has
  // no raw NUL, so one makes the whole line invalid.
  if (line.find('\0') != std::string::npos) return std::nullopt;
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string()) return std::nullopt;
  return parsed;
}

bool isValidHello(const nlohmann::json& line, std::string_view token) {
  if (line.value("type", "") != "hello") return false;
  auto presented = line.find("token");
  if (presented == line.end() || !presented->is_string()) return false;
  const auto& text = presented->get_ref<const std::string&>();
  if (text.size() > 128) return false;
  return constantTimeEqual(text, token);
}

std::optional<std::uint64_t> acknowledgedFrameID(const nlohmann::json& ack) {
  auto frameID = ack.find("frame_id");
  if (frameID == ack.end() || !frameID->is_number()) return std::nullopt;
  if (frameID->is_number_unsigned()) return frameID->get<std::uint64_t>();
  if (frameID->is_number_integer()) {
    const auto value = frameID->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  // A number written with a fraction or exponent reads as an integer when its
  // value is one ("5.0" is 5); 2.5 is not.
  const double value = frameID->get<double>();
  if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value >= 18446744073709551616.0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace zorvane
