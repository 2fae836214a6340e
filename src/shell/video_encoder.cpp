#include "shell/video_encoder.h"

#include "recording/movie_recorder.h"
#include "stream/peer.h"

namespace zorvane {

VideoEncoder::VideoEncoder(EventLoop& loop, const Configuration& configuration)
    : loop_(loop), configuration_(configuration) {}

VideoEncoder::~VideoEncoder() = default;

}  // namespace zorvane
