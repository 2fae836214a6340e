/*
 * Builds the byte records a client sends: a big-endian header of payload length, width, height and
 * id, followed by the payload itself. Pixel and command records share one header writer and differ
 * only in header values and payload. A separate test decides which frame sizes are accepted.
 */
#include "zorvane-client/records.h"

#include <algorithm>

#include "zorvane-client/big_endian.h"

namespace zorvane::client {

void appendRecordHeader(std::vector<std::uint8_t>& out, std::uint32_t length, std::uint16_t width,
                        std::uint16_t height, std::uint64_t id) {
  // Order and widths are the wire layout, 4 + 2 + 2 + 8 = 16 bytes; length counts the payload
  // alone.
  appendBigEndian(out, length, 4);
  appendBigEndian(out, width, 2);
  appendBigEndian(out, height, 2);
  appendBigEndian(out, id, 8);
}

std::vector<std::uint8_t> recordHeader(std::uint32_t length, std::uint16_t width, std::uint16_t height,
                                       std::uint64_t id) {
  std::vector<std::uint8_t> out;
  appendRecordHeader(out, length, width, height, id);
  return out;
}

std::vector<std::uint8_t> frameRecord(std::uint16_t width, std::uint16_t height, std::uint64_t id,
                                      std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeaderBytes + rgba.size());
  appendRecordHeader(out, static_cast<std::uint32_t>(rgba.size()), width, height, id);
  out.insert(out.end(), rgba.begin(), rgba.end());
  return out;
}

std::vector<std::uint8_t> commandRecord(std::string_view json) {
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeaderBytes + json.size());
  appendRecordHeader(out, static_cast<std::uint32_t>(json.size()), 0, 0, 0);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

bool isAcceptedFrameSize(int width, int height) {
  constexpr int kLongest = 1920;
  constexpr int kShortest = 1080;
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
  // Either orientation passes: 1920x1080 and 1080x1920 do, but 1200x1200 fails because its shorter
  // side exceeds 1080.
  if (width > kLongest || height > kLongest || std::min(width, height) > kShortest) return false;
  return width * height <= kLongest * kShortest;
}

}  // namespace zorvane::client
