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
  std::int64_t clients = 0;
  for (const auto& [id, peer] : peers_) clients += peer->authenticated ? 1 : 0;
  nlohmann::json stats = {
      {"type", "stats"},
      {"clients", clients},
      {"pending_hello", static_cast<std::int64_t>(peers_.size()) - clients},
      {"encoded_frames", encodedFrames_},
      {"dropped_raw", admission.dropped},
      {"dropped_peers", droppedPeers_},
      {"encode_ms", encodeMilliseconds_},
      {"encode_inflight", admission.busy ? 1 : 0},
  };
  if (now - lastDiagnostics_ >= 1.0) {
    lastDiagnostics_ = now;
    std::int64_t maxPendingAcks = 0;
    for (const auto& [id, peer] : peers_) {
      maxPendingAcks = std::max(maxPendingAcks, static_cast<std::int64_t>(peer->unacknowledged.size()));
    }
    stats["credit_drops"] = creditDrops_;
    stats["send_drops"] = sendDrops_;
    stats["resync_wait_drops"] = resyncWaitDrops_;
    stats["idr_resyncs"] = idrResyncs_;
    stats["ack_rtt_ms"] = acknowledgementRTT_;
    stats["ack_oldest_ms"] = acknowledgementOldest_;
    stats["ack_rtt_max_ms"] = acknowledgementRTTMaximum_;
    stats["max_pending_acks"] = maxPendingAcks;
    stats["max_unacked_observed"] = maxUnacknowledgedObserved_;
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
