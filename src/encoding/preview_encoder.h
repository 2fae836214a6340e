// The preview's encoder: its compression session at the stream's size, the
// keyframe the stream asks for, and the ordinal of each picture. Loop-only;
// its worker hands each result back to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "codec/compression_session.h"
#include "encoding/frame_converter.h"
#include "intake/raw_frame.h"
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
};

struct PreviewLimits {
  int width = 640;  // the largest picture, or the exact one
  int height = 360;
  bool exact = false;
};

class PreviewEncoder : public std::enable_shared_from_this<PreviewEncoder> {
 public:
  // Called on the loop once a picture's result has been handled, or at once
  // when it was never submitted.
  using Done = std::function<void()>;

  PreviewEncoder(EventLoop& loop, PreviewLimits limits, PreviewOutput& output);
  ~PreviewEncoder();

  // Submits the frame, drawn from its shared conversion on the worker. A
  // failure goes to the output, which ends the stream.
  void encode(const RawFrame& frame, FrameConverter& converter, Done done);
  // The next picture is an IDR.
  void requestKeyframe() { forceIDR_ = true; }
  // Waits for the pictures in flight and ends the session; their results
  // are dropped.
  void stop();
  // "encode_ms", and with the diagnostics "preview_width"/"preview_height".
  void addStats(nlohmann::json& stats, bool diagnostics) const;

 private:
  void handleOutput(Status status, std::shared_ptr<const EncodedSample> sample, double submittedAt,
                    std::uint64_t id, const Done& done);
  bool ensureSession(int frameWidth, int frameHeight);

  EventLoop& loop_;
  const PreviewLimits limits_;
  PreviewOutput& output_;
  std::shared_ptr<CompressionSession> session_;
  int width_ = 0;  // of the session, 0 before the first
  int height_ = 0;
  bool forceIDR_ = true;
  bool stopped_ = false;
  std::int64_t ordinal_ = 0;
  double encodeMilliseconds_ = 0;  // the latest picture's
};

}  // namespace zorvane
