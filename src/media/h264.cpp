/*
 * Reads H.264 NAL units: one function recovers the payload of a single unit, the others check a
 * whole length-prefixed picture. The picture check first walks the lengths, then steps through the
 * same units again to look at their bytes, so its second pass can rely on lengths already found to
 * fit.
 */
#include "media/h264.h"

#include "platform/big_endian.h"

namespace zorvane::h264 {

std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
    // After two zeros a 03 is dropped and the count starts over, so 00 00 03 01 comes out as 00 00
    // 01.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  return rbsp;
}

NalWalk walkNalUnits(std::span<const std::uint8_t> units) {
  NalWalk walk;
  std::size_t offset = 0;
  while (offset < units.size()) {
    if (units.size() - offset < kNalLengthBytes) {
      walk.fault = NalWalk::Fault::kTruncatedLength;
      return walk;
    }
    const std::uint32_t length = loadBigEndian<std::uint32_t>(units.data() + offset);
    offset += kNalLengthBytes;
    // The offset is not past the end here, so the subtraction cannot wrap; a length of 5 with 4
    // bytes left is refused.
    if (length == 0 || length > units.size() - offset) {
      walk.fault = NalWalk::Fault::kBadLength;
      return walk;
    }
    walk.idr = walk.idr || nalType(units[offset]) == kNalIdrSlice;
    offset += length;
  }
  return walk;
}

namespace {

// Needs a non-empty unit, which holds because the walk has refused zero lengths.
bool isWellFormedUnit(std::span<const std::uint8_t> unit) {
  if ((unit[0] & 0x80) != 0 || nalType(unit[0]) == 0 || unit.back() == 0) return false;
  int zeros = 0;
  for (std::uint8_t byte : unit) {
    if (zeros >= 2 && byte <= 2) return false;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return true;
}

}  // namespace

bool isWellFormedPicture(std::span<const std::uint8_t> units) {
  if (units.empty() || walkNalUnits(units).fault != NalWalk::Fault::kNone) return false;
  for (std::size_t offset = 0; offset < units.size();) {
    const std::uint32_t length = loadBigEndian<std::uint32_t>(units.data() + offset);
    offset += kNalLengthBytes;
    if (!isWellFormedUnit(units.subspan(offset, length))) return false;
    offset += length;
  }
  return true;
}

}  // namespace zorvane::h264
