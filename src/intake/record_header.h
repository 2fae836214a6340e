// The 16-byte header of every standard-input record, all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A frame whose pixels wait in a slot of the shared frame pool is announced
// by its header as any frame's and a 10-byte payload naming the slot: the
// magic "ZSLT", the slot index (u32, big-endian) and two reserved zero
// bytes. A pixel payload is always a multiple of 4 bytes, so an announcement
// can never be taken for one, nor one for an announcement.
constexpr std::size_t kAnnouncementBytes = 10;
constexpr std::uint8_t kAnnouncementMagic[4] = {'Z', 'S', 'L', 'T'};

// The size rules and id order of a frame, with the announcement's length.
bool isValidAnnouncementHeader(const RecordHeader& header, std::uint64_t lastID);

// The slot an announcement names; absent when the magic or the reserved
// bytes are wrong. Whether the slot exists is the pool's to say.
std::optional<std::uint32_t> parseAnnouncement(std::span<const std::uint8_t> payload);

}  // namespace zorvane
