#include <algorithm>

#include "encoding/geometry.h"
#include "platform/clock.h"
#include "recording/movie_recorder.h"
#include "shell/video_encoder.h"
#include "stream/peer.h"

namespace zorvane {
namespace {

constexpr int kStreamFrameRate = 60;

}  // namespace

void VideoEncoder::encode(const RawFrame& frame) {
  assert(loop_.isCurrent());
  // A pending shutdown with a take still present lets frames through.
  if (!running_ || (shutdownCode_ && !takes_.movie)) {
    releaseRaw();
    return;
  }
  const std::shared_ptr<MovieRecorder> take = (!takes_.pendingStop && !takes_.finishing) ? takes_.movie : nullptr;
  const bool viewers = peers_.anyAuthenticated();
  if (!take && !viewers) {
    admission_.countDropped();
    releaseRaw();
    return;
  }

  auto completion = std::make_shared<RawEncodingCompletion>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->releaseRaw();
  });
  // The preview is what the person sees live: its conversion and submission
  // go first, so its encoder starts while the take's frame is converted.
  if (viewers) encodeStream(frame, completion);
  // A fatal stream failure stops the take; the frame then stays out of it.
  if (take && take == takes_.movie && !takes_.pendingStop && !takes_.finishing) recordingBranch(frame, take, completion);
  // The workers hold the conversion now; once they let go it is reused.
  conversion_.current.reset();
  completion->complete(0);
}

void VideoEncoder::encodeStream(const RawFrame& frame, const std::shared_ptr<RawEncodingCompletion>& completion) {
  const StreamSize size = streamSize(frame.width, frame.height, configuration_.previewWidth, configuration_.previewHeight, configuration_.exactPreviewDimensions);
  if (!stream_.session || stream_.width != size.width || stream_.height != size.height) {
    if (stream_.session) {
      stream_.session->invalidate();
      stream_.session.reset();
    }
    stream_.width = size.width;
    stream_.height = size.height;
    auto made = compressionSession(size.width, size.height, /*recording=*/false, kStreamFrameRate);
    if (made.ok()) stream_.session = made.value();
    // Clients must restart decoding from the next keyframe of the new size.
    stream_.forceIDR = true;
    peers_.awaitKeyframe();
    if (!made.ok()) {
      fatal(made.failure());
      return;
    }
  }
  if (!stream_.session) {
    fatal(EncoderFailure::message("encoder unavailable"));
    return;
  }
  if (stream_.session->inFlight() >= CompressionSession::kMaximumInFlight) {
    fatal(EncoderFailure::status("pixel buffer allocation", Status{status_code::kPoolExhausted}));
    return;
  }
  auto converted = currentConversion(frame);
  if (!converted.ok()) {
    fatal(converted.failure());
    return;
  }

  ++stream_.ordinal;
  const double submittedAt = uptime();
  const bool keyframe = stream_.forceIDR;
  stream_.forceIDR = false;
  const int token = completion->takeToken();
  const std::uint64_t id = frame.id;
  Status submitted = stream_.session->encode(
      stream_.ordinal, kStreamFrameRate, keyframe,
      [weak = weak_from_this(), completion, token, submittedAt, id](
          Status status, std::uint32_t, std::shared_ptr<const EncodedSample> sample) {
        auto self = weak.lock();
        if (!self) return;
        self->loop_.post([self, completion, token, submittedAt, id, status, sample = std::move(sample)] {
          self->handleStreamOutput(status, sample, submittedAt, id, completion, token);
        });
      },
      // The shrink runs on the stream's worker, beside the take's on its own.
      [converted = converted.value()](const PlanarView& picture) {
        return drawConverted(*converted, picture, /*aspectFit=*/false);
      });
  if (!submitted.ok()) {
    completion->complete(token);
    fatal(EncoderFailure::status("frame submission", submitted));
  }
}

void VideoEncoder::handleStreamOutput(Status status, std::shared_ptr<const EncodedSample> sample, double submittedAt,
                                      std::uint64_t id, const std::shared_ptr<RawEncodingCompletion>& completion,
                                      int token) {
  assert(loop_.isCurrent());
  if (running_) {
    stream_.counters.encodeMilliseconds = (uptime() - submittedAt) * 1000.0;
    if (status.code == status_code::kConversionFailed) {
      fatal(EncoderFailure::message("RGBA conversion failed"));
    } else if (!status.ok() || !sample) {
      // Also a picture the encoder dropped without a sample: the stream has
      // no way to go on without it.
      fatal(EncoderFailure::message("frame encoding failed (" + std::to_string(status.code) + ")"));
    } else if (auto failure = deliver(*sample, id)) {
      fatal(*failure);
    }
  }
  completion->complete(token);
}

}  // namespace zorvane
