#include <algorithm>

#include "platform/clock.h"
#include "recording/movie_recorder.h"
#include "shell/video_encoder.h"
#include "stream/peer.h"

namespace zorvane {

void VideoEncoder::emitStats(bool force) {
  assert(loop_.isCurrent());
  const double now = uptime();
  if (!force && now - lastStats_ < 1.0) return;
  lastStats_ = now;

  const Admission::Snapshot admission = admission_.snapshot();
  const auto clients = static_cast<std::int64_t>(peers_.authenticated());
  nlohmann::json stats = {
      {"type", "stats"},
      {"clients", clients},
      {"pending_hello", static_cast<std::int64_t>(peers_.size()) - clients},
      {"encoded_frames", counters_.encodedFrames},
      {"dropped_raw", admission.dropped},
      {"dropped_peers", counters_.droppedPeers},
      {"encode_ms", counters_.encodeMilliseconds},
      {"encode_inflight", admission.busy ? 1 : 0},
  };
  if (now - lastDiagnostics_ >= 1.0) {
    lastDiagnostics_ = now;
    stats["credit_drops"] = counters_.creditDrops;
    stats["send_drops"] = counters_.sendDrops;
    stats["resync_wait_drops"] = counters_.resyncWaitDrops;
    stats["idr_resyncs"] = counters_.idrResyncs;
    stats["ack_rtt_ms"] = acknowledgements_.roundTripMs();
    stats["ack_oldest_ms"] = acknowledgements_.oldestMs();
    stats["ack_rtt_max_ms"] = acknowledgements_.maximumRoundTripMs();
    stats["max_pending_acks"] = static_cast<std::int64_t>(peers_.mostUnacknowledged());
    stats["max_unacked_observed"] = counters_.maxUnacknowledgedObserved;
    stats["preview_width"] = width_;
    stats["preview_height"] = height_;
    stats["record_width"] = recordingWidth_;
    stats["record_height"] = recordingHeight_;
    stats["record_encoded_frames"] = recordingEncodedFrames_;
    stats["record_encode_ms"] = recordingEncodeMilliseconds_;
    stats["record_encoder_failures"] = recordingEncoderFailures_;
    stats["max_movie_work_observed"] = maximumMovieWorkObserved_;
  }
  emit(stats);

  if (movie_ && !pendingMovieStop_ && !movieFinishing_) movie_->reportProgress();
  if (movieStatus_) {
    auto state = movieStatus_->find("state");
    const bool recording = state != movieStatus_->end() && state->is_string() && *state == "recording";
    if (!recording) emit(*movieStatus_);
  }
}

}  // namespace zorvane
