#include "recording/take_encoder.h"

#include "encoding/sessions.h"
#include "platform/post_task.h"

namespace zorvane {

TakeEncoder::~TakeEncoder() { reset(); }

std::optional<EncoderFailure> TakeEncoder::encode(const RawFrame& frame, std::uint64_t serial,
                                                  const RecordingProfile& profile, FrameConverter& converter,
                                                  Output output) {
  assert(loop_.isCurrent());
  if (session_ && take_ != serial) reset();
  if (session_) {
    if (frame.width != sourceWidth_ || frame.height != sourceHeight_) {
      return EncoderFailure::message("camera recording dimensions changed during this take");
    }
  } else {
    auto made = compressionSession(profile.width, profile.height, /*recording=*/true, profile.targetFPS);
    if (!made.ok()) return made.failure();
    session_ = std::move(made.value());
    take_ = serial;
    width_ = profile.width;
    height_ = profile.height;
    sourceWidth_ = frame.width;
    sourceHeight_ = frame.height;
    ordinal_ = 0;
    forceIDR_ = true;
  }
  if (session_->inFlight() >= CompressionSession::kMaximumInFlight) {
    return EncoderFailure::status("pixel buffer allocation", Status{status_code::kPoolExhausted});
  }
  auto converted = converter.current(frame);
  if (!converted.ok()) return converted.failure();

  ++ordinal_;
  const bool forceKeyFrame = forceIDR_;
  forceIDR_ = false;
  // The encoder's thread only packages the result; the state loop decides.
  auto handler = bindPostTask(loop_, weak_from_this(),
                              [output](TakeEncoder& self, Status status, std::uint32_t infoFlags,
                                       std::shared_ptr<const EncodedSample> sample) {
                                --self.inFlight_;
                                output(status, infoFlags, std::move(sample));
                              });
  // The movie's time line comes from the capture times. The ordinal given
  // here is not a time x264 sees: the session stamps each picture with its
  // own count and runs with b_vfr_input off, so rate control counts
  // pictures at the take's rate.
  Status submitted = session_->encode(ordinal_, profile.targetFPS, forceKeyFrame, std::move(handler),
                                      // The fit runs on the take's worker, behind the stream.
                                      [converted = converted.value()](const PlanarView& picture) {
                                        return drawConverted(*converted, picture, /*aspectFit=*/true);
                                      });
  if (!submitted.ok()) return EncoderFailure::status("camera frame submission", submitted);
  ++inFlight_;
  return std::nullopt;
}

void TakeEncoder::reset() {
  if (session_) {
    // Pending pictures come out first, so every output is posted.
    session_->completeFrames();
    session_->invalidate();
  }
  session_.reset();
  take_.reset();
  width_ = height_ = sourceWidth_ = sourceHeight_ = 0;
  forceIDR_ = true;
  ordinal_ = 0;
}

void TakeEncoder::addStats(nlohmann::json& stats, bool diagnostics) const {
  if (!diagnostics) return;
  stats["record_width"] = width_;
  stats["record_height"] = height_;
}

}  // namespace zorvane
