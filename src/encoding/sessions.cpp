/*
 * Turns a session's kind and rate into properties, opens a session with them, and scales converted
 * frames into a picture's planes. Creation, properties and preparation run in that order, and the
 * first to fail ends the attempt with an EncoderFailure naming the step. Drawing needs no session
 * and keeps no state between calls.
 */
#include "encoding/sessions.h"

#include <algorithm>

#include "encoding/geometry.h"

namespace zorvane {
namespace {

constexpr int kStreamBitRate = 4000000;
constexpr int kRecordingBitRate = 12000000;

}  // namespace

SessionProperties sessionProperties(bool recording, int targetFPS) {
  SessionProperties properties;
  properties.profile = recording ? EncoderProfile::kHigh : EncoderProfile::kBaseline;
  properties.expectedFrameRate = targetFPS;
  // At 30 fps this is 30 frames, matching the one-second duration limit set on the next line.
  properties.maxKeyFrameInterval = targetFPS;
  properties.maxKeyFrameIntervalDuration = 1.0;
  properties.averageBitRate = recording ? kRecordingBitRate : kStreamBitRate;
  return properties;
}

Encoded<std::shared_ptr<CompressionSession>> compressionSession(int width, int height, bool recording,
                                                                              int targetFPS, int lastLevel) {
  auto created = CompressionSession::create(width, height);
  if (!created.ok()) return EncoderFailure::status("hardware encoder creation", created.status());
  auto session = created.value();

  SessionProperties properties = sessionProperties(recording, targetFPS);
  properties.lastLevel = lastLevel;
  if (Status applied = session->setProperties(properties); !applied.ok()) {
    // A session exists by now, so a failed step invalidates it before returning the error.
    session->invalidate();
    return EncoderFailure::status("encoder property", applied);
  }
  if (Status prepared = session->prepareToEncodeFrames(); !prepared.ok()) {
    session->invalidate();
    return EncoderFailure::status("encoder preparation", prepared);
  }
  return session;
}

Status drawConverted(const ConvertedFrame& frame, const PlanarView& picture, bool aspectFit) {
  const Rectangle fitted = destinationRectangle(frame.width, frame.height, picture.width, picture.height, aspectFit);
  // 4:2:0 places the picture on even columns and rows, at even sizes.
  const int x = fitted.x & ~1;
  const int y = fitted.y & ~1;
  const int width = std::min(evenUp(fitted.width), picture.width - x);
  const int height = std::min(evenUp(fitted.height), picture.height - y);
  // A smaller fit leaves borders outside the scaled target, so stale pixels there are cleared
  // first.
  if (width != picture.width || height != picture.height) clearI420(picture);
  const PlanarView source = frame.view();
  PlanarView target = picture;
  target.planes[0] += static_cast<std::ptrdiff_t>(y) * picture.strides[0] + x;
  // Chroma is halved both ways: a luma offset of column 0, row 140 becomes column 0, row 70, exact
  // because x and y are even.
  for (int k = 1; k < 3; ++k) target.planes[k] += static_cast<std::ptrdiff_t>(y / 2) * picture.strides[k] + x / 2;
  // Only the size shrinks; the strides stay the picture's, so rows step past the borders.
  target.width = width;
  target.height = height;
  return scaleI420(ConstPlanarView{{source.planes[0], source.planes[1], source.planes[2]},
                                   {source.strides[0], source.strides[1], source.strides[2]}, source.width,
                                   source.height},
                   target);
}

}  // namespace zorvane
