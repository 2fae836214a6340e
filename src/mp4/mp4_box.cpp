/*
 * Builds MP4 boxes in memory and parses them back from untrusted bytes. On the writing side,
 * begin() and end() bracket a box and may nest, with open_ as the stack of boxes whose size is
 * still unknown. On the reading side, Reader's calls return an empty result when too few bytes
 * remain, and children() uses them to split one level of boxes into views that copy no payload.
 */
#include "mp4/mp4_box.h"

#include <cassert>

#include "platform/big_endian.h"

namespace zorvane::mp4 {

void BoxWriter::u16(std::uint32_t value) { putBigEndian(bytes_, static_cast<std::uint16_t>(value)); }
void BoxWriter::u32(std::uint32_t value) { putBigEndian(bytes_, value); }
void BoxWriter::u64(std::uint64_t value) { putBigEndian(bytes_, value); }

// Records where the box starts and writes a zero size for end() to fill in. An offset stays valid
// when bytes_ grows and moves.
void BoxWriter::begin(const FourCC& boxType) {
  open_.push_back(bytes_.size());
  u32(0);
  type(boxType);
}

void BoxWriter::beginFull(const FourCC& boxType, std::uint8_t version, std::uint32_t flags) {
  begin(boxType);
  u32((static_cast<std::uint32_t>(version) << 24) | (flags & 0xffffff));
}

// Closes the innermost open box. The size counts its own 8-byte header: a box begun at 100 with 4
// payload bytes ends at 112 and gets 12.
void BoxWriter::end() {
  assert(!open_.empty());
  std::size_t start = open_.back();
  open_.pop_back();
  storeBigEndian(bytes_.data() + start, static_cast<std::uint32_t>(bytes_.size() - start));
}

bool Reader::skip(std::size_t count) {
  if (count > remaining()) return false;
  position_ += count;
  return true;
}

// A failed take leaves the position where it was.
std::optional<std::span<const std::uint8_t>> Reader::take(std::size_t count) {
  if (count > remaining()) return std::nullopt;
  auto part = bytes_.subspan(position_, count);
  position_ += count;
  return part;
}

std::optional<std::uint8_t> Reader::u8() {
  auto part = take(1);
  if (!part) return std::nullopt;
  return (*part)[0];
}

std::optional<std::uint16_t> Reader::u16() {
  auto part = take(2);
  if (!part) return std::nullopt;
  return loadBigEndian<std::uint16_t>(part->data());
}

std::optional<std::uint32_t> Reader::u32() {
  auto part = take(4);
  if (!part) return std::nullopt;
  return loadBigEndian<std::uint32_t>(part->data());
}

std::optional<std::uint64_t> Reader::u64() {
  auto part = take(8);
  if (!part) return std::nullopt;
  return loadBigEndian<std::uint64_t>(part->data());
}

std::optional<std::uint64_t> Reader::word(bool wide) {
  if (wide) return u64();
  auto value = u32();
  if (!value) return std::nullopt;
  return *value;
}

std::optional<FourCC> Reader::type() {
  auto part = take(4);
  if (!part) return std::nullopt;
  return FourCC{static_cast<char>((*part)[0]), static_cast<char>((*part)[1]), static_cast<char>((*part)[2]),
                static_cast<char>((*part)[3])};
}

std::optional<std::vector<Box>> children(std::span<const std::uint8_t> bytes) {
  std::vector<Box> boxes;
  Reader reader(bytes);
  while (reader.remaining() > 0) {
    std::size_t start = reader.position();
    auto size = reader.u32();
    auto type = reader.type();
    if (!size || !type) return std::nullopt;
    std::uint64_t length = *size;
    std::size_t header = 8;
    if (length == 1) {
      auto large = reader.u64();
      if (!large) return std::nullopt;
      length = *large;
      header = 16;
    } else if (length == 0) {
      length = bytes.size() - start;  // to the end
    }
    // A length below the header would stall the loop or break subspan(). With 20 bytes and a box
    // at 8, a length of 16 fails because 12 remain.
    if (length < header || length > bytes.size() - start) return std::nullopt;
    auto whole = bytes.subspan(start, static_cast<std::size_t>(length));
    boxes.push_back(Box{*type, whole.subspan(header), whole});
    reader = Reader(bytes);
    (void)reader.skip(start + static_cast<std::size_t>(length));
  }
  return boxes;
}

// The first match wins. One malformed sibling, even after the match, gives the same empty result
// as an absent box.
std::optional<Box> child(std::span<const std::uint8_t> bytes, const FourCC& type) {
  auto boxes = children(bytes);
  if (!boxes) return std::nullopt;
  for (const Box& box : *boxes)
    if (box.type == type) return box;
  return std::nullopt;
}

}  // namespace zorvane::mp4
