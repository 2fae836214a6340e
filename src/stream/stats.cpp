/*
 * Builds one JSON statistics report from the admission gate, the peer table and the stream and
 * recording counters, and hands it to emit. Two clocks in housekeeping_ govern it: lastStats
 * limits unforced reports, and lastDiagnostics decides whether a report also carries the detailed
 * figures. It must run on the loop, which the assertion checks.
 */
#include <algorithm>

#include "platform/clock.h"
#include "recording/movie_recorder.h"
#include "shell/video_encoder.h"
#include "stream/peer.h"

namespace zorvane {

bool VideoEncoder::emitStats(bool force) {
  assert(loop_.isCurrent());
  const double now = uptime();
  // A forced report skips this wait but still restarts it: after a report at 10.0 and a forced one
  // at 10.4, the next unforced one goes out no earlier than 11.4.
  if (!force && now - housekeeping_.lastStats < 1.0) return false;
  housekeeping_.lastStats = now;

  const Admission::Snapshot admission = admission_.snapshot();
  const auto clients = static_cast<std::int64_t>(peers_.authenticated());
  nlohmann::json stats = {
      {"type", "stats"},
      {"clients", clients},
      {"pending_hello", static_cast<std::int64_t>(peers_.size()) - clients},
      {"encoded_frames", stream_.counters.encodedFrames},
      {"dropped_raw", admission.dropped},
      {"dropped_peers", stream_.counters.droppedPeers},
      {"encode_ms", stream_.counters.encodeMilliseconds},
      {"encode_inflight", admission.busy ? 1 : 0},
  };
  // Force does not reach this test, so the forced report at 10.4 lacks these keys if the last
  // diagnostics went out at 10.0.
  if (now - housekeeping_.lastDiagnostics >= 1.0) {
    housekeeping_.lastDiagnostics = now;
    stats["credit_drops"] = stream_.counters.creditDrops;
    stats["send_drops"] = stream_.counters.sendDrops;
    stats["resync_wait_drops"] = stream_.counters.resyncWaitDrops;
    stats["idr_resyncs"] = stream_.counters.idrResyncs;
    stats["ack_rtt_ms"] = stream_.acknowledgements.roundTripMs();
    stats["ack_oldest_ms"] = stream_.acknowledgements.oldestMs();
    stats["ack_rtt_max_ms"] = stream_.acknowledgements.maximumRoundTripMs();
    stats["max_pending_acks"] = static_cast<std::int64_t>(peers_.mostUnacknowledged());
    stats["max_unacked_observed"] = stream_.counters.maxUnacknowledgedObserved;
    stats["preview_width"] = stream_.width;
    stats["preview_height"] = stream_.height;
    stats["record_width"] = recording_.width;
    stats["record_height"] = recording_.height;
    stats["record_encoded_frames"] = recordingCounters_.encodedFrames;
    stats["record_encode_ms"] = recordingCounters_.encodeMilliseconds;
    stats["record_encoder_failures"] = recordingCounters_.encoderFailures;
    stats["max_movie_work_observed"] = recordingCounters_.maximumMovieWork;
  }
  emit(stats);
  return true;
}

}  // namespace zorvane
