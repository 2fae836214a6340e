// An H.264 encoder session on libx264 with one worker thread of its own.
//
// Made in three steps: create (size), setProperties, prepareToEncodeFrames.
// encode() queues a picture's fill and returns at once; the worker draws the
// picture, encodes it and calls the output handler on the worker thread. Each submitted picture comes
// out before the next one is taken: no frame threads, no lookahead, no
// B-frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "media/encoded_sample.h"
#include "codec/image.h"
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

// Info flag of the output handler: the encoder dropped the frame.
constexpr std::uint32_t kEncodeInfoFrameDropped = 2;

class CompressionSession {
 public:
  using OutputHandler =
      std::function<void(Status status, std::uint32_t infoFlags, std::shared_ptr<const EncodedSample> sample)>;
  // Draws the picture on the worker, just before it is encoded, straight
  // into the 4:2:0 planes x264 reads (the session's size rounded up to even
  // sides; strides aligned to 64 bytes). A failed fill reaches the handler as
  // that status.
  using Fill = std::function<Status(const PlanarView& picture)>;

  static Result<std::shared_ptr<CompressionSession>> create(std::int32_t width, std::int32_t height);
  ~CompressionSession();  // invalidates

  Status setProperties(const SessionProperties& properties);
  Status prepareToEncodeFrames();

  // Pictures queued or being encoded at most: a caller can run only this far
  // ahead of its encoder, and a further encode is refused (kPoolExhausted).
  static constexpr int kMaximumInFlight = 3;

  // Presentation time = ptsValue / timescale. With forceKeyFrame the picture is
  // an IDR. After an ok status the handler runs exactly once, on the worker,
  // and the picture no longer counts as in flight once it has returned.
  Status encode(std::int64_t ptsValue, std::int32_t timescale, bool forceKeyFrame, OutputHandler handler, Fill fill);
  // Pictures accepted by encode whose handler has not returned yet.
  int inFlight() const;
  // Any thread: the stream beside this take lost `frames` frames; a take's
  // adaptive analysis steps down for them (see LevelGovernor).
  void noteStreamMisses(int frames);
  // A take's analysis level now (see take_levels.h); -1 without levels.
  int takeLevel() const;
  // Waits until every queued picture has been encoded and its handler has run.
  void completeFrames();
  // Stops the worker; queued pictures are discarded without their handlers.
  void invalidate();

  int width() const;
  int height() const;

  struct Impl;
  explicit CompressionSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane
