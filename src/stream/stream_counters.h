// What the stream has done, for the statistics report. Loop-only.
#pragma once

#include <cstdint>

namespace zorvane {

struct StreamCounters {
  std::uint64_t encodedFrames = 0;
  std::uint64_t droppedPeers = 0;
  double encodeMilliseconds = 0;  // the latest frame's
  // Frames a client skipped, by reason, and the skips that asked for a
  // keyframe to resume.
  std::uint64_t creditDrops = 0;
  std::uint64_t sendDrops = 0;
  std::uint64_t resyncWaitDrops = 0;
  std::uint64_t idrResyncs = 0;
  std::int64_t maxUnacknowledgedObserved = 0;
};

}  // namespace zorvane
