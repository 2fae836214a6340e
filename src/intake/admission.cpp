#include "recording/movie_recorder.h"
#include "shell/video_encoder.h"

namespace zorvane {

void VideoEncoder::releaseRaw() {
  assert(loop_.isCurrent());
  {
    std::lock_guard lock(admission_);
    rawBusy_ = false;
  }
  // The recording session of a take that has ended goes once no frame uses it.
  if (recordingSession_ && (!movie_ || recordingSessionMovieID_ != movie_->serial())) resetRecordingSession();
  finishMovieIfReady();
}

}  // namespace zorvane
