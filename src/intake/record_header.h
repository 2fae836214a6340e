// The 16-byte header of every standard-input record, all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvane {

constexpr std::size_t kRecordHeaderBytes = 16;

struct RecordHeader {
  std::uint32_t length = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t id = 0;

  // Width, height and id all zero: a recording command.
  bool isCommand() const { return width == 0 && height == 0 && id == 0; }
};

RecordHeader parseRecordHeader(std::span<const std::uint8_t, kRecordHeaderBytes> bytes);

// A command's text is 1 to 4096 bytes.
bool isValidCommandLength(std::uint32_t length);

// The size rules of a frame, its exact payload length, and an id above the
// previous frame's.
bool isValidFrameHeader(const RecordHeader& header, std::uint64_t lastID);

}  // namespace zorvane
