// The end of a frame's way through the encoders: the slot frees for the next
// one, and whatever waited for no frame to be in flight goes ahead.
#include "recording/movie_recorder.h"
#include "shell/video_encoder.h"

namespace zorvane {

void VideoEncoder::releaseRaw() {
  assert(loop_.isCurrent());
  admission_.release();
  // The recording session of a take that has ended goes once no frame uses it.
  if (recording_.session && (!takes_.movie || recording_.take != takes_.movie->serial())) resetRecordingSession();
  finishMovieIfReady();
}

}  // namespace zorvane
