// The recording branch of each frame: pacing, the take's own compression
// session, and the hand-over of its samples to the take.
#include <string>

#include "platform/clock.h"
#include "recording/cadence.h"
#include "recording/movie_recorder.h"
#include "recording/recording_keyframe.h"
#include "shell/video_encoder.h"

namespace zorvane {

void VideoEncoder::recordingBranch(const RawFrame& frame, const std::shared_ptr<MovieRecorder>& movie,
                                   const std::shared_ptr<RawEncodingCompletion>& completion) {
  assert(loop_.isCurrent());
  // Frames from before the requested start cost nothing and do not start the
  // pacing grid.
  if (movie->startedAt() && *movie->startedAt() > frame.capturedAt) {
    movie->countDropped();
    return;
  }
  if (pace(movie->cadence(), frame.capturedAt) == PaceDecision::kThrottle) {
    movie->countThrottled();
    return;
  }
  if (recordingSession_ && recordingSessionMovieID_ != movie->id()) resetRecordingSession();

  const RecordingProfile& profile = movie->profile();
  auto submit = [&]() -> std::optional<EncoderFailure> {
    if (recordingSession_) {
      if (frame.width != recordingSourceWidth_ || frame.height != recordingSourceHeight_) {
        return EncoderFailure::message("camera recording dimensions changed during this take");
      }
    } else {
      auto made = compressionSession(profile.width, profile.height, /*recording=*/true, profile.targetFPS);
      if (!made.ok()) return made.failure();
      recordingSession_ = std::move(made.value());
      recordingSessionMovieID_ = movie->id();
      recordingWidth_ = profile.width;
      recordingHeight_ = profile.height;
      recordingSourceWidth_ = frame.width;
      recordingSourceHeight_ = frame.height;
      recordingOrdinal_ = 0;
      recordingForceIDR_ = true;
    }
    if (!recordingSession_) return EncoderFailure::message("camera encoder unavailable");
    auto buffer = emptyPixelBuffer(*recordingSession_);
    if (!buffer.ok()) return buffer.failure();
    auto converted = currentConversion(frame);
    if (!converted.ok()) return converted.failure();

    ++recordingOrdinal_;
    const double submittedAt = uptime();
    const bool forceKeyFrame = recordingForceIDR_;
    recordingForceIDR_ = false;
    const int token = completion->takeToken();
    // The encoder's thread only packages the result; the state loop decides.
    auto handler = [weak = weak_from_this(), loop = &loop_, take = std::weak_ptr(movie), completion, token,
                    submittedAt, capturedAt = frame.capturedAt](Status status, std::uint32_t infoFlags,
                                                                std::shared_ptr<const EncodedSample> sample) {
      loop->post([weak, take, completion, token, submittedAt, capturedAt, status, infoFlags,
                  sample = std::move(sample)]() mutable {
        auto self = weak.lock();
        if (!self) {
          completion->complete(token);
          return;
        }
        self->handleRecordingOutput(status, infoFlags, std::move(sample), take.lock(), submittedAt, capturedAt,
                                    completion, token);
      });
    };
    // The movie's time line comes from the capture times; these presentation
    // times only keep the encoder's rate control honest.
    Status submitted = recordingSession_->encode(std::move(buffer.value()), recordingOrdinal_, profile.targetFPS,
                                                 forceKeyFrame, std::move(handler),
                                                 // The fit runs on the take's worker, behind the stream.
                                                 [converted = converted.value()](const PlanarView& picture) {
                                                   return drawConverted(*converted, picture, /*aspectFit=*/true);
                                                 });
    if (!submitted.ok()) {
      completion->complete(token);
      return EncoderFailure::status("camera frame submission", submitted);
    }
    return std::nullopt;
  };
  if (auto failed = submit()) failRecording(failed->description(), movie);
}

void VideoEncoder::handleRecordingOutput(Status status, std::uint32_t infoFlags,
                                         std::shared_ptr<const EncodedSample> sample,
                                         const std::shared_ptr<MovieRecorder>& movie, double submittedAt,
                                         double capturedAt, const std::shared_ptr<RawEncodingCompletion>& completion,
                                         int token) {
  assert(loop_.isCurrent());
  if (running_ && movie && movie == movie_) {
    recordingEncodeMilliseconds_ = (uptime() - submittedAt) * 1000;
    const bool droppedByEncoder = (infoFlags & kEncodeInfoFrameDropped) != 0;
    if (status.code == status_code::kConversionFailed) {
      failRecording("RGBA conversion failed", movie);
    } else if (!status.ok() || (!sample && !droppedByEncoder)) {
      failRecording("camera encoding failed (" + std::to_string(status.code) + ")", movie);
    } else if (droppedByEncoder) {
      movie->countDropped();
      recordingForceIDR_ = true;
    } else if (auto keyframe = recordingKeyframe(*sample); !keyframe.ok()) {
      failRecording(keyframe.failure().description(), movie);
    } else {
      ++recordingEncodedFrames_;
      // A refused sample leaves a gap the take can only close at an IDR.
      if (!movie->append(std::move(sample), capturedAt, keyframe.value())) recordingForceIDR_ = true;
      maximumMovieWorkObserved_ = std::max(maximumMovieWorkObserved_, movie->pending());
    }
  }
  completion->complete(token);
}

void VideoEncoder::failRecording(const std::string& message, const std::shared_ptr<MovieRecorder>& movie) {
  assert(loop_.isCurrent());
  if (!movie_ || movie_ != movie) return;
  ++recordingEncoderFailures_;
  movie_.reset();
  pendingMovieStop_.reset();
  // The session stays until this frame's encodes are done; releaseRaw()
  // then tears it down.
  movie->abort(message);
}

void VideoEncoder::resetRecordingSession() {
  assert(loop_.isCurrent());
  if (recordingSession_) {
    // Pending pictures come out first, so every frame's token completes.
    recordingSession_->completeFrames();
    recordingSession_->invalidate();
  }
  recordingSession_.reset();
  recordingSessionMovieID_.reset();
  recordingOrdinal_ = 0;
  recordingWidth_ = 0;
  recordingHeight_ = 0;
  recordingSourceWidth_ = 0;
  recordingSourceHeight_ = 0;
  recordingForceIDR_ = true;
}

void VideoEncoder::finishMovieIfReady() {
  assert(loop_.isCurrent());
  bool busy;
  {
    std::lock_guard guard(admission_);
    busy = rawBusy_;
  }
  if (busy || movieFinishing_ || !pendingMovieStop_ || !movie_) return;
  movieFinishing_ = true;
  resetRecordingSession();
  // The completion follows the take's final status through the same loop, so
  // the status gate still sees this take as current when "saved" arrives.
  movie_->finish(*pendingMovieStop_, [weak = weak_from_this(), loop = &loop_] {
    loop->post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->movie_.reset();
      self->movieFinishing_ = false;
      self->pendingMovieStop_.reset();
      if (self->shutdownCode_) self->exitNow(*self->shutdownCode_);
    });
  });
}

}  // namespace zorvane
