/*
 * Runs one encoder session per take and ties each sample that comes out back to the time its frame
 * was captured. prepare comes first: the session is opened, and a task posted to the loop installs
 * it; until then encode returns a failure. encode gives each converted frame the next ordinal and
 * files its capture time under it, which captureOf reads back when the sample arrives, perhaps
 * several pictures later. reset ends the take and keeps its analysis level for the next one of the
 * same size and rate.
 */
#include "recording/take_encoder.h"

#include "encoding/sessions.h"
#include "platform/post_task.h"

#include <pthread.h>

#include <algorithm>

#include <system_error>
#include <thread>

namespace zorvane {

TakeEncoder::~TakeEncoder() { reset(); }



void TakeEncoder::prepare(const RecordingProfile& profile, std::uint64_t serial, Ready ready) {
  assert(loop_.isCurrent());
  // Must come before profile_ is replaced: reset files the old take's level under the old size and
  // rate.
  reset();
  profile_ = profile;
  preparing_ = serial;
  // Starts out as a failure and is shared by the opener and the loop task; it is filled before
  // adopt is called, so the task sees the finished result.
  auto made = std::make_shared<Encoded<std::shared_ptr<EncoderSession>>>(
      EncoderFailure::message("camera encoder unavailable"));
  auto adopt = bindPostTask(loop_, weak_from_this(), [serial, made, ready](TakeEncoder& self) {
    // A reset or a later prepare changes preparing_, so a session that arrives late is ended here
    // and ready is not called.
    if (self.preparing_ != serial) {
      if (made->ok()) made->value()->invalidate();
      return;  // another take's session was asked for meanwhile
    }
    self.preparing_ = 0;
    if (!made->ok()) return ready(made->failure());
    self.session_ = std::move(made->value());
    self.take_ = serial;
    self.width_ = self.profile_.width;
    self.height_ = self.profile_.height;
    self.ordinal_ = 0;
    self.forceIDR_ = true;
    ready(std::nullopt);
  });
  const auto known = lastLevels_.find({profile.width, profile.height, profile.targetFPS});
  // -1 says that no level is remembered for this size and rate.
  const int lastLevel = known != lastLevels_.end() ? known->second : -1;
  auto open = [made, adopt, makeSession = makeSession_, width = profile.width, height = profile.height,
               rate = profile.targetFPS, lastLevel]() mutable {
    pthread_setname_np(pthread_self(), "take-opener");
    *made = makeSession(
        SessionRequest{.width = width, .height = height, .recording = true, .targetFPS = rate, .lastLevel = lastLevel});
    adopt();
  };
  try {
    std::thread(std::move(open)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the session is made here, as the first frame
    // would have made it.
    open();
  }
}

std::optional<EncoderFailure> TakeEncoder::encode(OfferedFrame& offered, FrameConverter& converter, Output output,
                                                  bool* sessionSound) {
  assert(loop_.isCurrent());
  if (sessionSound) *sessionSound = false;
  if (!session_) return EncoderFailure::message("camera encoder unavailable");
  const RawFrame& frame = offered.raw;
  if (sourceWidth_ == 0) {
    sourceWidth_ = frame.width;
    sourceHeight_ = frame.height;
  } else if (frame.width != sourceWidth_ || frame.height != sourceHeight_) {
    if (sessionSound) *sessionSound = true;
    return EncoderFailure::message("camera recording dimensions changed during this take");
  }
  if (session_->inFlight() >= EncoderSession::kMaximumInFlight) {
    return EncoderFailure::status("pixel buffer allocation", Status{status_code::kPoolExhausted});
  }
  auto converted = converter.conversionOf(offered);
  if (!converted.ok()) {
    if (sessionSound) *sessionSound = true;
    return converted.failure();
  }

  // Counted only once the frame has converted, so a refused frame leaves no gap in the ordinals;
  // the first picture is 1.
  ++ordinal_;
  captures_[ordinal_ % kCapturesKept] = frame.capturedAt;
  if (ordinal_ == 1) firstCapture_ = frame.capturedAt;
  const bool forceKeyFrame = forceIDR_;
  forceIDR_ = false;
  // The movie's time line comes from the capture times. The ordinal given
  // here is not a time x264 sees: the session stamps each picture with its
  // own count and runs with b_vfr_input off, so rate control counts
  // pictures at the take's rate.
  Status submitted = session_->encode(ordinal_, profile_.targetFPS, forceKeyFrame, std::move(output),
                                      // The fit runs on the take's worker, behind the stream.
                                      [converted = converted.value()](const PlanarView& picture) {
                                        return drawConverted(*converted, picture, /*aspectFit=*/true);
                                      });
  if (!submitted.ok()) return EncoderFailure::status("camera frame submission", submitted);
  return std::nullopt;
}

double TakeEncoder::captureOf(std::int64_t ordinal) const {
  if (ordinal_ == 0) return 0;
  // At 30 fps with the first capture at 10.0 s, ordinal -1 gives 10.0 - 2/30, about 9.933 s. The
  // max keeps a rate of 0 from dividing by zero.
  if (ordinal < 1) return firstCapture_ - static_cast<double>(1 - ordinal) / std::max(1, profile_.targetFPS);
  // Older slots have been overwritten: with ordinal_ at 300 the ring holds 45 to 300, so 20 is
  // answered with the time of 45.
  ordinal = std::clamp(ordinal, std::max<std::int64_t>(1, ordinal_ - kCapturesKept + 1), ordinal_);
  return captures_[ordinal % kCapturesKept];
}

void TakeEncoder::drain(Output output, std::function<void()> done) {
  assert(loop_.isCurrent());
  if (!session_) return done();
  session_->drain(std::move(output), std::move(done));
}

void TakeEncoder::reset() {
  preparing_ = 0;
  // Read while the session and its count still exist; a take of fewer than 30 pictures leaves the
  // remembered level as it was.
  if (session_ && ordinal_ >= kLevelPictures && session_->takeLevel() >= 0) {
    lastLevels_[{profile_.width, profile_.height, profile_.targetFPS}] = session_->takeLevel();
  }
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
