// What an encoder asks of its compression session once it is made: the
// product's is CompressionSession (x264 on a worker of its own); a test's
// answers as the test says, on the test's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "codec/image.h"
#include "media/encoded_sample.h"
#include "platform/status.h"

namespace zorvane {

// Info flags of the output handler: the encoder dropped the frame; the
// encoder holds the picture back (B-frames, lookahead, frame threads), and
// it comes out of a later encode() or of drain(), in decode order.
constexpr std::uint32_t kEncodeInfoFrameDropped = 2;
constexpr std::uint32_t kEncodeInfoFrameHeld = 4;

class EncoderSession {
 public:
  // Called once per accepted picture, on the session's thread (a worker;
  // never the caller's, during encode()).
  using OutputHandler =
      std::function<void(Status status, std::uint32_t infoFlags, std::shared_ptr<const EncodedSample> sample)>;
  // Draws the picture on the session's thread, just before it is encoded,
  // straight into the 4:2:0 planes the encoder reads (the session's size
  // rounded up to even sides; strides aligned to 64 bytes). A failed fill
  // reaches the handler as that status.
  using Fill = std::function<Status(const PlanarView& picture)>;

  // Pictures queued or being encoded at most: a caller can run only this far
  // ahead of its encoder, and a further encode is refused (kPoolExhausted).
  static constexpr int kMaximumInFlight = 3;

  virtual ~EncoderSession() = default;

  // Presentation time = ptsValue / timescale. With forceKeyFrame the picture is
  // an IDR. After an ok status the handler runs exactly once, and the picture
  // no longer counts as in flight once it has returned. A session that
  // reorders hands it the oldest picture due in decode order, which may be
  // an earlier one (its sample's presentationValue says which), or none
  // (kEncodeInfoFrameHeld).
  virtual Status encode(std::int64_t ptsValue, std::int32_t timescale, bool forceKeyFrame, OutputHandler handler,
                        Fill fill) = 0;
  // Pictures accepted by encode whose handler has not returned yet.
  virtual int inFlight() const = 0;
  // Any thread: the stream beside this take lost `frames` frames; a take's
  // adaptive analysis steps down for them (see LevelGovernor).
  virtual void noteStreamMisses(int frames) = 0;
  // A take's analysis level now (see take_levels.h); -1 without levels.
  virtual int takeLevel() const = 0;
  // After every picture queued so far, on the session's thread: each held
  // picture through `handler` (once each, in decode order), then `done`.
  // A session that holds nothing back calls `done` alone. Dropped unrun by
  // invalidate().
  virtual void drain(OutputHandler handler, std::function<void()> done) = 0;
  // Waits until every queued picture has been encoded and its handler has run.
  virtual void completeFrames() = 0;
  // Ends the session; queued pictures are discarded without their handlers.
  virtual void invalidate() = 0;
};

}  // namespace zorvane
