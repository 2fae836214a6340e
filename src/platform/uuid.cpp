/*
 * Fills 16-byte UUIDs from the kernel's random generator, and turns the hyphenated text form into
 * the same byte layout, rejecting text that strays from it.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace zorvane {

namespace {

constexpr std::size_t kTextLength = 36;

bool isHyphenPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

Uuid randomUuid() {
  Uuid uuid{};
  std::size_t filled = 0;
  while (filled < uuid.size()) {
    // A call may return fewer bytes than asked, so each pass requests only the remainder.
    const ssize_t got = getrandom(uuid.data() + filled, uuid.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator is always there on the kernels we run on
      // (getrandom exists since 3.17); without it no key can be made.
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  // The masks keep the other bits random: 0xFF becomes 0x4F here and 0xBF below.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::optional<Uuid> parseUuid(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Uuid uuid{};
  // Counts digits only: 36 characters less 4 hyphens leave 32, so nibble / 2 stops at 15.
  std::size_t nibble = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (isHyphenPosition(index)) {
      if (text[index] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[index]);
    if (value < 0) return std::nullopt;
    auto& byte = uuid[nibble / 2];
    // The high digit comes first: "a7" stores 0xA0, then ORs in 7 for 0xA7.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
    ++nibble;
  }
  return uuid;
}

}  // namespace zorvane
