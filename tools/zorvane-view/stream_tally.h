// What the viewer counts of the packets it receives.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane-client/packet.h"

namespace zorvane::client {

// A resync is the server putting us back on a keyframe after it skipped
// frames for us (we were behind on acks, or a send was still in flight). The
// server sends parameter sets before every keyframe, the periodic ones too,
// so a configuration packet alone says nothing: only a keyframe that follows
// a gap in the frame ids does. A gap before a frame that is not a keyframe
// cannot be a skip (the server never resumes on one): those ids were never
// encoded, because the encoder dropped the input frames while busy.
struct StreamTally {
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t configurations = 0;
  std::uint64_t resyncs = 0;
  std::uint64_t gaps = 0;  // every break in the frame ids, resyncs included
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> lastFrameID;

  void count(const Packet& packet);
};

}  // namespace zorvane::client
