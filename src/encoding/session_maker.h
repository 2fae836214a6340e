// Where an encoder gets its compression session: the product's maker opens
// x264 (compressionSession in sessions.h); a test's answers as the test says.
#pragma once

#include <functional>
#include <memory>

#include "codec/encoder_session.h"
#include "protocol/encoder_failure.h"

namespace zorvane {

// The session an encoder asks for.
struct SessionRequest {
  int width = 0;
  int height = 0;
  bool recording = false;  // a take's (High) session, else the stream's (Baseline)
  int targetFPS = 0;
  // Where the last take of this size and rate ended its analysis (see
  // take_levels.h); -1: none yet.
  int lastLevel = -1;

  bool operator==(const SessionRequest&) const = default;
};

// A prepared session, or why there is none in the words of the event texts.
// Called on the loop (the preview) or on a thread of its own (a take's
// opener): a maker keeps no state that two calls could share unguarded.
using SessionMaker = std::function<Encoded<std::shared_ptr<EncoderSession>>(const SessionRequest& request)>;

// The product's: a real x264 session of the kind asked for.
SessionMaker x264Sessions();

}  // namespace zorvane
