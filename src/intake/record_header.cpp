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

bool isValidFrameHeader(const RecordHeader& header, std::uint64_t lastID) {
  const std::int64_t width = header.width;
  const std::int64_t height = header.height;
  if (width < 2 || width > 1920 || height < 2 || height > 1920) return false;
  if (std::min(width, height) > 1080) return false;
  if (width % 2 != 0 || height % 2 != 0) return false;
  if (width * height > kMaximumRawPixels) return false;
  const std::int64_t length = header.length;
  if (length != width * height * 4 || length > kMaximumRawBytes) return false;
  return header.id > lastID;
}

}  // namespace zorvane
