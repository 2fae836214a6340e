#include "encoding/preview_encoder.h"

#include <string>

#include "encoding/geometry.h"
#include "encoding/sessions.h"
#include "platform/post_task.h"

namespace zorvane {
namespace {

constexpr int kStreamFrameRate = 60;

}  // namespace

PreviewEncoder::PreviewEncoder(EventLoop& loop, const Clock& clock, PreviewLimits limits, FrameConverter& converter,
                               PreviewOutput& output, SessionMaker makeSession)
    : loop_(loop),
      clock_(clock),
      limits_(limits),
      converter_(converter),
      output_(output),
      makeSession_(std::move(makeSession)) {}

PreviewEncoder::~PreviewEncoder() { stop(); }

bool PreviewEncoder::ensureSession(int frameWidth, int frameHeight) {
  const StreamSize size = streamSize(frameWidth, frameHeight, limits_.width, limits_.height, limits_.exact);
  if (session_ && width_ == size.width && height_ == size.height) return true;
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
  width_ = size.width;
  height_ = size.height;
  auto made = makeSession_({.width = size.width, .height = size.height, .recording = false,
                            .targetFPS = kStreamFrameRate});
  if (made.ok()) session_ = made.value();
  // Clients must restart decoding from the next keyframe of the new size.
  forceIDR_ = true;
  output_.onPreviewResized(width_, height_);
  if (!made.ok()) {
    output_.onPreviewFailure(made.failure());
    return false;
  }
  return true;
}

void PreviewEncoder::offer(SharedFrame frame) {
  assert(loop_.isCurrent());
  if (stopped_) return;
  auto offered = slot_.offer(std::move(frame));
  if (offered.replaced) output_.onPreviewReplaced();
  if (offered.start && !start(*offered.start)) next();
}

void PreviewEncoder::next() {
  // A frame that fails to start frees the slot for the one after it.
  while (auto frame = slot_.finish()) {
    if (start(*frame)) return;
  }
}

bool PreviewEncoder::start(OfferedFrame& frame) {
  if (stopped_) return false;
  if (!ensureSession(frame.raw.width, frame.raw.height)) return false;
  EncoderSession::Fill fill;
  if (!frame.conversion && frame.raw.pixels && width_ * 2 <= frame.raw.width && height_ * 2 <= frame.raw.height) {
    // Shrunk by two or more, the stream's worker makes its picture from the
    // raw pixels (0.74 ms at 1080p), off the loop and at once, whether or not
    // a take wants the frame too: waiting for the take's full conversion on
    // the loop (2.3 ms) and shrinking that (1.07) cost the stream's latency
    // beside a take half again. The copy of the frame holds its pixels until
    // the shrink is done, so the take's conversion may let go of them.
    fill = [raw = frame.raw](const PlanarView& picture) {
      return rgbaToI420Shrunk(ConstImageView{raw.pixels, raw.width, raw.height, raw.width * 4}, picture,
                              /*rowsReversed=*/true);
    };
  } else {
    auto converted = converter_.conversionOf(frame);
    if (!converted.ok()) {
      output_.onPreviewFailure(converted.failure());
      return false;
    }
    fill = [converted = converted.value()](const PlanarView& picture) {
      return drawConverted(*converted, picture, /*aspectFit=*/false);
    };
  }

  ++ordinal_;
  const double submittedAt = clock_.now();
  const bool keyframe = forceIDR_;
  forceIDR_ = false;
  auto handler = bindPostTask(loop_, weak_from_this(),
                              [submittedAt, id = frame.raw.id](PreviewEncoder& self, Status status, std::uint32_t,
                                                               std::shared_ptr<const EncodedSample> sample) {
                                self.handleOutput(status, std::move(sample), submittedAt, id);
                              });
  // The shrink runs on the stream's worker, beside the take's on its own.
  Status submitted = session_->encode(ordinal_, kStreamFrameRate, keyframe, std::move(handler), std::move(fill));
  if (!submitted.ok()) {
    output_.onPreviewFailure(EncoderFailure::status("frame submission", submitted));
    return false;
  }
  return true;
}

void PreviewEncoder::handleOutput(Status status, std::shared_ptr<const EncodedSample> sample, double submittedAt,
                                  std::uint64_t id) {
  assert(loop_.isCurrent());
  if (stopped_) return;
  encodeMilliseconds_ = (clock_.now() - submittedAt) * 1000.0;
  if (status.code == status_code::kConversionFailed) {
    output_.onPreviewFailure(EncoderFailure::message("RGBA conversion failed"));
  } else if (!status.ok() || !sample) {
    // Also a picture the encoder dropped without a sample: the stream has
    // no way to go on without it.
    output_.onPreviewFailure(EncoderFailure::status("frame encoding", status));
  } else {
    output_.onPreviewSample(*sample, id);
  }
  next();
}

void PreviewEncoder::stop() {
  stopped_ = true;
  slot_.clearMailbox();
  if (!session_) return;
  session_->completeFrames();
  session_->invalidate();
  session_.reset();
}

void PreviewEncoder::addStats(nlohmann::json& stats, bool diagnostics) const {
  stats["encode_ms"] = encodeMilliseconds_;
  stats["encode_inflight"] = slot_.isBusy() ? 1 : 0;
  if (!diagnostics) return;
  stats["preview_replaced"] = slot_.replaced();
  stats["preview_width"] = width_;
  stats["preview_height"] = height_;
}

}  // namespace zorvane
