#include "shell/video_encoder.h"

#include "recording/movie_recorder.h"
#include "stream/peer.h"

namespace zorvane {

VideoEncoder::VideoEncoder(EventLoop& loop, const Configuration& configuration)
    : loop_(loop),
      host_(configuration.host),
      port_(configuration.port),
      token_(configuration.token),
      previewWidth_(configuration.previewWidth),
      previewHeight_(configuration.previewHeight),
      exactPreviewDimensions_(configuration.exactPreviewDimensions) {}

VideoEncoder::~VideoEncoder() = default;

}  // namespace zorvane
