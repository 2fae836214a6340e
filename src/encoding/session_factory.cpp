/*
 * Opens a compression session for the stream or a recording and returns it ready for frames:
 * creation, properties, then preparation, each step needing the one before to succeed.
 */
#include "shell/video_encoder.h"

namespace zorvane {
namespace {

constexpr int kStreamBitRate = 4000000;
constexpr int kRecordingBitRate = 12000000;

}  // namespace

Encoded<std::shared_ptr<CompressionSession>> VideoEncoder::compressionSession(int width, int height, bool recording,
                                                                              int targetFPS) {
  auto created = CompressionSession::create(width, height);
  if (!created.ok()) return EncoderFailure::status("hardware encoder creation", created.status());
  auto session = created.value();

  SessionProperties properties;
  properties.realTime = true;
  // Without reordering, samples leave in the order their pictures went in.
  properties.allowFrameReordering = false;
  properties.profile = recording ? EncoderProfile::kHigh : EncoderProfile::kBaseline;
  properties.expectedFrameRate = targetFPS;
  // Counts frames where the next limit counts time: 60 frames at 60 a second span the same 1.0.
  properties.maxKeyFrameInterval = targetFPS;
  properties.maxKeyFrameIntervalDuration = 1.0;
  properties.averageBitRate = recording ? kRecordingBitRate : kStreamBitRate;
  if (Status applied = session->setProperties(properties); !applied.ok()) {
    // The session already exists here, so it is ended before the error goes back.
    session->invalidate();
    return EncoderFailure::status("encoder property", applied);
  }
  if (Status prepared = session->prepareToEncodeFrames(); !prepared.ok()) {
    session->invalidate();
    return EncoderFailure::status("encoder preparation", prepared);
  }
  return session;
}

}  // namespace zorvane
