// ISO base media boxes at the byte level: a writer that patches each box's
// size when it closes, and a reader that never reads past the bytes it was
// given, whatever their sizes claim.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvane::mp4 {

using FourCC = std::array<char, 4>;

constexpr FourCC fourcc(const char (&text)[5]) { return {text[0], text[1], text[2], text[3]}; }

// Plain (8-byte) headers: 32-bit sizes, which every box here fits in but the
// one spanning media box, written by hand.
class BoxWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint32_t value);
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void type(const FourCC& value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }
  void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
  void append(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void text(std::string_view value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }

  void begin(const FourCC& type);
  // A full box: version and 24 bits of flags after the header.
  void beginFull(const FourCC& type, std::uint8_t version, std::uint32_t flags);
  void end();

  std::size_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> open_;
};

// Big-endian reads from a span, failing (nullopt) instead of running over.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t position() const { return position_; }
  bool skip(std::size_t count);
  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // 64 bits in a version 1 box, 32 in version 0.
  std::optional<std::uint64_t> word(bool wide);
  std::optional<FourCC> type();
  std::optional<std::span<const std::uint8_t>> take(std::size_t count);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

struct Box {
  FourCC type{};
  std::span<const std::uint8_t> payload;  // after the header
  std::span<const std::uint8_t> whole;    // header included
};

// The boxes that make up `bytes`, in order; nullopt if any size is wrong
// (shorter than its header, or running past the end).
std::optional<std::vector<Box>> children(std::span<const std::uint8_t> bytes);
// The first child of that type, if the children parse.
std::optional<Box> child(std::span<const std::uint8_t> bytes, const FourCC& type);

}  // namespace zorvane::mp4
