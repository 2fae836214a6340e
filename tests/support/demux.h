// Reads a movie we wrote back through libavformat, packet by packet, to see
// what the file really holds: the bytes, times and keyframe flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::test {

struct DemuxedPacket {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;  // in 1/60000 s, the movie time base
  bool keyframe = false;
};

// The packets of a one-stream file; empty when it does not open.
std::vector<DemuxedPacket> demux(const std::string& path);

}  // namespace zorvane::test
