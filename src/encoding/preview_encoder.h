// The preview's encoder: its compression session at the stream's size, the
// keyframe the stream asks for, and the ordinal of each picture. Loop-only;
// its worker hands each result back to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "codec/encoder_session.h"
#include "encoding/encoder_slot.h"
#include "encoding/frame_converter.h"
#include "encoding/session_maker.h"
#include "intake/raw_frame.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "protocol/encoder_failure.h"

namespace zorvane {

// Where the preview's pictures go, on the loop.
class PreviewOutput {
 public:
  virtual ~PreviewOutput() = default;
  virtual void onPreviewSample(const EncodedSample& sample, std::uint64_t frameID) = 0;
  // The stream cannot go on.
  virtual void onPreviewFailure(const EncoderFailure& failure) = 0;
  // A new session of this size: clients restart at its first keyframe.
  virtual void onPreviewResized(int width, int height) = 0;
  // A frame gave way to a newer one in the mailbox: the stream never showed it.
  virtual void onPreviewReplaced() = 0;
};

struct PreviewLimits {
  int width = 640;  // the largest picture, or the exact one
  int height = 360;
  bool exact = false;
};

class PreviewEncoder : public std::enable_shared_from_this<PreviewEncoder> {
 public:
  // `clock` times each picture ("encode_ms"); `makeSession` makes the
  // session for the first frame and again for each new size, on the loop.
  PreviewEncoder(EventLoop& loop, const Clock& clock, PreviewLimits limits, FrameConverter& converter,
                 PreviewOutput& output, SessionMaker makeSession);
  ~PreviewEncoder();

  // A frame for the stream: encoded now if the encoder is idle, else kept
  // until it is, unless a newer one comes first. Each picture is drawn from
  // the frame's shared conversion on the worker. A failure goes to the
  // output, which ends the stream.
  void offer(SharedFrame frame);
  // The next picture is an IDR.
  void requestKeyframe() { forceIDR_ = true; }
  // Waits for the pictures in flight and ends the session; their results
  // are dropped.
  void stop();
  // "encode_ms", "encode_inflight", and with the diagnostics
  // "preview_width", "preview_height" and "preview_replaced".
  void addStats(nlohmann::json& stats, bool diagnostics) const;

 private:
  // Submits the frame; false when it never reached the session.
  bool start(OfferedFrame& frame);
  void handleOutput(Status status, std::shared_ptr<const EncodedSample> sample, double submittedAt,
                    std::uint64_t id);
  // The picture in the encoder is done: the next waiting frame starts.
  void next();
  bool ensureSession(int frameWidth, int frameHeight);

  EventLoop& loop_;
  const Clock& clock_;
  const PreviewLimits limits_;
  FrameConverter& converter_;
  PreviewOutput& output_;
  const SessionMaker makeSession_;
  EncoderSlot slot_;
  std::shared_ptr<EncoderSession> session_;
  int width_ = 0;  // of the session, 0 before the first
  int height_ = 0;
  bool forceIDR_ = true;
  bool stopped_ = false;
  std::int64_t ordinal_ = 0;
  double encodeMilliseconds_ = 0;  // the latest picture's
};

}  // namespace zorvane
