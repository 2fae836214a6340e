#include "recording/recording_keyframe.h"

#include <cstdint>

#include "platform/h264.h"
#include "shell/limits.h"

namespace zorvane {

Encoded<bool> recordingKeyframe(const EncodedSample& sample) {
  if (!sample.dataReady()) return EncoderFailure::message("camera sample has no bytes");
  std::size_t length = sample.dataLength();
  // The smallest useful sample is one prefix and one header byte; the largest
  // cannot exceed a raw frame. One message for both, as on the stream path.
  if (length < h264::kNalLengthBytes + 1 || length > static_cast<std::size_t>(kMaximumRawBytes)) {
    return EncoderFailure::message("camera sample too large");
  }
  const h264::NalWalk walk = h264::walkNalUnits(*sample.data);
  switch (walk.fault) {
    case h264::NalWalk::Fault::kNone:
      return walk.idr;
    case h264::NalWalk::Fault::kTruncatedLength:
      return EncoderFailure::message("invalid camera NAL header");
    case h264::NalWalk::Fault::kBadLength:
      break;
  }
  return EncoderFailure::message("invalid camera NAL size");
}

}  // namespace zorvane
