// The take's compression session on the state loop, and what the recording
// path counts for the statistics report. Loop-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "codec/compression_session.h"

namespace zorvane {

struct RecordingSession {
  std::shared_ptr<CompressionSession> session;
  // The serial of the take the session was made for.
  std::optional<std::uint64_t> take;
  int width = 0;  // the take's size
  int height = 0;
  int sourceWidth = 0;  // the camera's, which must not change within a take
  int sourceHeight = 0;
  bool forceIDR = true;
  std::int64_t ordinal = 0;

  // Back to no session; the caller drains and invalidates it first.
  void reset() { *this = RecordingSession{}; }
};

struct RecordingCounters {
  std::uint64_t encodedFrames = 0;
  double encodeMilliseconds = 0;  // the latest frame's
  std::uint64_t encoderFailures = 0;
  std::int64_t maximumMovieWork = 0;  // samples waiting on a take's queue, at most
};

}  // namespace zorvane
