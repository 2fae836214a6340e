// Every binary format here is big-endian: records, packets, NAL lengths and
// MP4 boxes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvane {

// Moves unsigned integers to and from bytes, most significant first, with sizeof(T) setting the
// length; callers of the raw-pointer forms must supply that many bytes.
template <std::unsigned_integral T>
constexpr T loadBigEndian(const std::uint8_t* bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

template <std::unsigned_integral T>
constexpr void storeBigEndian(std::uint8_t* bytes, T value) {
  // For a 16-bit 0x0102 the shifts are 8 then 0, storing 01 before 02.
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <std::unsigned_integral T>
void putBigEndian(std::vector<std::uint8_t>& out, T value) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  storeBigEndian(out.data() + at, value);
}

}  // namespace zorvane
