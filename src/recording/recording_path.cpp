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
  // A take that has failed stays current until its "failed" is out, and
  // takes no more frames meanwhile.
  if (!movie->isAccepting()) return;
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
  if (recording_.session && recording_.take != movie->serial()) resetRecordingSession();

  const RecordingProfile& profile = movie->profile();
  auto submit = [&]() -> std::optional<EncoderFailure> {
    if (recording_.session) {
      if (frame.width != recording_.sourceWidth || frame.height != recording_.sourceHeight) {
        return EncoderFailure::message("camera recording dimensions changed during this take");
      }
    } else {
      auto made = compressionSession(profile.width, profile.height, /*recording=*/true, profile.targetFPS);
      if (!made.ok()) return made.failure();
      recording_.session = std::move(made.value());
      recording_.take = movie->serial();
      recording_.width = profile.width;
      recording_.height = profile.height;
      recording_.sourceWidth = frame.width;
      recording_.sourceHeight = frame.height;
      recording_.ordinal = 0;
      recording_.forceIDR = true;
    }
    if (!recording_.session) return EncoderFailure::message("camera encoder unavailable");
    if (recording_.session->inFlight() >= CompressionSession::kMaximumInFlight) {
      return EncoderFailure::status("pixel buffer allocation", Status{status_code::kPoolExhausted});
    }
    auto converted = currentConversion(frame);
    if (!converted.ok()) return converted.failure();

    ++recording_.ordinal;
    const double submittedAt = uptime();
    const bool forceKeyFrame = recording_.forceIDR;
    recording_.forceIDR = false;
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
    // The movie's time line comes from the capture times. The ordinal given
    // here is not a time x264 sees: the session stamps each picture with its
    // own count (nextPts) and runs with b_vfr_input off, so rate control
    // counts pictures at the take's rate.
    Status submitted;
    try {
      submitted = recording_.session->encode(recording_.ordinal, profile.targetFPS,
                                            forceKeyFrame, std::move(handler),
                                            // The fit runs on the take's worker, behind the stream.
                                            [converted = converted.value()](const PlanarView& picture) {
                                              return drawConverted(*converted, picture, /*aspectFit=*/true);
                                            });
    } catch (const std::exception& error) {
      submitted = exceptionStatus(error);  // the token is completed below
    }
    if (!submitted.ok()) {
      completion->complete(token);
      return EncoderFailure::status("camera frame submission", submitted);
    }
    return std::nullopt;
  };
  // Out of memory or threads for this take's session or buffers: the take
  // fails, keeping what it wrote, and the stream goes on.
  std::optional<EncoderFailure> failed;
  try {
    failed = submit();
  } catch (const std::exception& error) {
    failed = EncoderFailure::status("camera frame submission", exceptionStatus(error));
  }
  if (failed) failRecording(failed->description(), movie);
}

void VideoEncoder::handleRecordingOutput(Status status, std::uint32_t infoFlags,
                                         std::shared_ptr<const EncodedSample> sample,
                                         const std::shared_ptr<MovieRecorder>& movie, double submittedAt,
                                         double capturedAt, const std::shared_ptr<RawEncodingCompletion>& completion,
                                         int token) {
  assert(loop_.isCurrent());
  if (running_ && movie && movie == takes_.movie) {
    recordingCounters_.encodeMilliseconds = (uptime() - submittedAt) * 1000;
    const bool droppedByEncoder = (infoFlags & kEncodeInfoFrameDropped) != 0;
    if (status.code == status_code::kConversionFailed) {
      failRecording("RGBA conversion failed", movie);
    } else if (!status.ok() || (!sample && !droppedByEncoder)) {
      failRecording("camera encoding failed (" + std::to_string(status.code) + ")", movie);
    } else if (droppedByEncoder) {
      movie->countDropped();
      recording_.forceIDR = true;
    } else if (auto keyframe = recordingKeyframe(*sample); !keyframe.ok()) {
      failRecording(keyframe.failure().description(), movie);
    } else {
      ++recordingCounters_.encodedFrames;
      // A refused sample leaves a gap the take can only close at an IDR.
      if (!movie->append(std::move(sample), capturedAt, keyframe.value())) recording_.forceIDR = true;
      recordingCounters_.maximumMovieWork = std::max(recordingCounters_.maximumMovieWork, movie->pending());
    }
  }
  completion->complete(token);
}

void VideoEncoder::failRecording(const std::string& message, const std::shared_ptr<MovieRecorder>& movie) {
  assert(loop_.isCurrent());
  if (!takes_.movie || takes_.movie != movie || !movie->isAccepting()) return;
  ++recordingCounters_.encoderFailures;
  // The take stays current until its "failed" has passed the gate, which
  // then clears it: a shutdown meanwhile waits for that status, a start is
  // refused as during a finish, and a stop finds the take already failed.
  // The session stays until this frame's encodes are done.
  movie->abort(message);
}

void VideoEncoder::resetRecordingSession() {
  assert(loop_.isCurrent());
  if (recording_.session) {
    // Pending pictures come out first, so every frame's token completes.
    recording_.session->completeFrames();
    recording_.session->invalidate();
  }
  recording_.reset();
}

void VideoEncoder::finishMovieIfReady() {
  assert(loop_.isCurrent());
  if (admission_.isBusy() || takes_.finishing || !takes_.pendingStop || !takes_.movie) return;
  takes_.finishing = true;
  resetRecordingSession();
  // The completion follows the take's final status through the same loop, so
  // the status gate still sees this take as current when "saved" arrives.
  takes_.movie->finish(*takes_.pendingStop, [weak = weak_from_this(), loop = &loop_] {
    loop->post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->takes_.movie.reset();
      self->takes_.finishing = false;
      self->takes_.pendingStop.reset();
      if (self->shutdownCode_) self->exitNow(*self->shutdownCode_);
    });
  });
}

}  // namespace zorvane
