#include "media/h264.h"

#include "platform/big_endian.h"

namespace zorvane::h264 {

std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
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
