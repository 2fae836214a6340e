// What the encode paths ask of the platform, with no state of the owner's:
// a compression session of either kind, and the drawing of its pictures.
#pragma once

#include <memory>

#include "protocol/encoder_failure.h"
#include "encoding/converted_frame.h"
#include "codec/compression_session.h"
#include "codec/image.h"

namespace zorvane {

// What a session of the stream's (Baseline) or a take's (High) kind is asked
// for at this rate.
SessionProperties sessionProperties(bool recording, int targetFPS);
// A prepared session of the stream's (Baseline) or a take's (High) kind; a
// take's starts at `lastLevel` where an earlier one of its size and rate
// ended (see take_levels.h).
Encoded<std::shared_ptr<CompressionSession>> compressionSession(int width, int height, bool recording, int targetFPS,
                                                                int lastLevel = -1);
// Shrinks or fits a converted frame into the picture a worker hands over
// (any thread; the frame must stay alive).
Status drawConverted(const ConvertedFrame& frame, const PlanarView& picture, bool aspectFit);

}  // namespace zorvane
