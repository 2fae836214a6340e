/*
 * Walks length-prefixed NAL units, noting whether one is an IDR slice; the first bad prefix ends
 * the walk, keeping what was found before it.
 */
#include "platform/h264.h"

#include "platform/big_endian.h"

namespace zorvane::h264 {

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
    // A zero length has no header byte to read below; offset never exceeds the size, so the
    // subtraction cannot wrap.
    if (length == 0 || length > units.size() - offset) {
      walk.fault = NalWalk::Fault::kBadLength;
      return walk;
    }
    walk.idr = walk.idr || nalType(units[offset]) == kNalIdrSlice;
    offset += length;
  }
  return walk;
}

}  // namespace zorvane::h264
