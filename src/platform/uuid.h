#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

using Uuid = std::array<std::uint8_t, 16>;

// A random version 4 UUID, for keys nobody outside sees.
Uuid randomUuid();

// The 8-4-4-4-12 hexadecimal form, either letter case, nothing around it.
std::optional<Uuid> parseUuid(std::string_view text);


}  // namespace zorvane
