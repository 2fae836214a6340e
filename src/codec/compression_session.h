// An H.264 encoder session on libx264 with one worker thread of its own.
//
// Made in three steps: create (size), setProperties, prepareToEncodeFrames.
// encode() queues a picture's fill and returns at once; the worker draws the
// picture, encodes it and calls the output handler on the worker thread.
// The stream's session returns each picture from its own encode call; a
// take's, from its second analysis level up, holds pictures back (B-frames,
// lookahead, frame threads) and returns them in decode order, the last ones
// from drain().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "codec/encoder_session.h"
#include "codec/image.h"
#include "media/encoded_sample.h"
#include "platform/status.h"

namespace zorvane {

enum class EncoderProfile { kBaseline, kHigh };

struct SessionProperties {
  EncoderProfile profile = EncoderProfile::kBaseline;
  int expectedFrameRate = 60;
  int maxKeyFrameInterval = 60;             // frames
  double maxKeyFrameIntervalDuration = 1.0;  // seconds
  int averageBitRate = 4000000;              // bit/s
  // A take's x264 analysis level (see take_levels.h) held for the whole
  // take, for measuring the levels; -1 chooses and adapts by itself.
  int analysisLevel = -1;
  // The level the last take of this size and rate ended at (-1: none yet):
  // where this one starts, within its plan.
  int lastLevel = -1;
};

// The handler and the fill run on the worker (see EncoderSession).
class CompressionSession final : public EncoderSession {
 public:
  static Result<std::shared_ptr<CompressionSession>> create(std::int32_t width, std::int32_t height);
  ~CompressionSession() override;  // invalidates

  Status setProperties(const SessionProperties& properties);
  Status prepareToEncodeFrames();

  Status encode(std::int64_t ptsValue, std::int32_t timescale, bool forceKeyFrame, OutputHandler handler,
                Fill fill) override;
  int inFlight() const override;
  void noteStreamMisses(int frames) override;
  int takeLevel() const override;
  void drain(OutputHandler handler, std::function<void()> done) override;
  void completeFrames() override;
  // Stops the worker; queued pictures are discarded without their handlers.
  void invalidate() override;

  int width() const;
  int height() const;

  struct Impl;
  explicit CompressionSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane
