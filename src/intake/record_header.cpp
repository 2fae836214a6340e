/*
 * Decodes the header in front of each input record and decides whether the record may be accepted.
 * Parsing rejects nothing; the caller then picks the check that fits the kind of record. Both
 * frame checks share one size rule and get the last accepted id from the caller, as no state is
 * kept here.
 */
#include "intake/record_header.h"

#include <algorithm>

#include "platform/big_endian.h"
#include "protocol/limits.h"

namespace zorvane {

RecordHeader parseRecordHeader(std::span<const std::uint8_t, kRecordHeaderBytes> bytes) {
  RecordHeader header;
  header.length = loadBigEndian<std::uint32_t>(bytes.data());
  header.width = loadBigEndian<std::uint16_t>(bytes.data() + 4);
  header.height = loadBigEndian<std::uint16_t>(bytes.data() + 6);
  header.id = loadBigEndian<std::uint64_t>(bytes.data() + 8);
  return header;
}

bool isValidCommandLength(std::uint32_t length) { return length >= 1 && length <= kMaximumLineBytes; }

namespace {

bool isValidFrameSize(std::int64_t width, std::int64_t height) {
  if (width < 2 || width > 1920 || height < 2 || height > 1920) return false;
  // Caps the shorter side in either orientation: 1920x1080 and 1080x1920 pass this line, 1920x1082
  // does not.
  if (std::min(width, height) > 1080) return false;
  if (width % 2 != 0 || height % 2 != 0) return false;
  return width * height <= kMaximumRawPixels;
}

}  // namespace

bool isValidFrameHeader(const RecordHeader& header, std::uint64_t lastID) {
  const std::int64_t width = header.width;
  const std::int64_t height = header.height;
  if (!isValidFrameSize(width, height)) return false;
  const std::int64_t length = header.length;
  if (length != width * height * 4 || length > kMaximumRawBytes) return false;
  // Strictly greater, so a repeated id is refused, and so is id 0 even when lastID is still 0.
  return header.id > lastID;
}

bool isValidAnnouncementHeader(const RecordHeader& header, std::uint64_t lastID) {
  if (!isValidFrameSize(header.width, header.height)) return false;
  return header.length == kAnnouncementBytes && header.id > lastID;
}

std::optional<std::uint32_t> parseAnnouncement(std::span<const std::uint8_t> payload) {
  // The exact size comes first because the reads below use fixed offsets up to byte 9.
  if (payload.size() != kAnnouncementBytes) return std::nullopt;
  if (!std::equal(std::begin(kAnnouncementMagic), std::end(kAnnouncementMagic), payload.begin())) return std::nullopt;
  if (payload[8] != 0 || payload[9] != 0) return std::nullopt;
  return loadBigEndian<std::uint32_t>(payload.data() + 4);
}

}  // namespace zorvane
