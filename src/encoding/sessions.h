// What the encode paths ask of the platform, with no state of the owner's:
// a compression session of either kind, and pixel buffers to submit.
#pragma once

#include <memory>

#include "encoding/encoder_failure.h"
#include "encoding/frame_conversions.h"
#include "platform/compression_session.h"
#include "platform/image.h"
#include "platform/pixel_buffer.h"

namespace zorvane {

// What a session of the stream's (Baseline) or a take's (High) kind is asked
// for at this rate.
SessionProperties sessionProperties(bool recording, int targetFPS);
// A prepared session of the stream's (Baseline) or a take's (High) kind.
Encoded<std::shared_ptr<CompressionSession>> compressionSession(int width, int height, bool recording, int targetFPS);
// A buffer from the session's pool, to be drawn by the session's worker.
Encoded<std::shared_ptr<PixelBuffer>> emptyPixelBuffer(CompressionSession& session);
// Shrinks or fits a converted frame into the picture a worker hands over
// (any thread; the frame must stay alive).
Status drawConverted(const ConvertedFrame& frame, const PlanarView& picture, bool aspectFit);

}  // namespace zorvane
