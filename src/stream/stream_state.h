// The live stream's own state: its compression session and what the
// fan-out and the statistics report count. Loop-only.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/compression_session.h"
#include "stream/acknowledgements.h"
#include "stream/stream_counters.h"

namespace zorvane {

struct StreamState {
  std::shared_ptr<CompressionSession> session;
  int width = 0;  // of the session, 0 before the first
  int height = 0;
  bool forceIDR = true;  // the next frame must be a keyframe
  std::int64_t ordinal = 0;
  StreamCounters counters;
  AcknowledgementStatistics acknowledgements;
};

}  // namespace zorvane
