#include "recording/recording_keyframe.h"

#include <cstdint>

#include "media/h264.h"
#include "protocol/limits.h"

namespace zorvane {

Encoded<bool> recordingKeyframe(const EncodedSample& sample) {
  if (!sample.dataReady()) return EncoderFailure::message("camera sample has no bytes");
  std::size_t length = sample.dataLength();
  // The smallest useful sample is one prefix and one header byte; the largest
  // cannot exceed a raw frame. One message for both, as on the stream path.
  if (length < h264::kNalLengthBytes + 1 || length > static_cast<std::size_t>(kMaximumRawBytes)) {
    return EncoderFailure::message("camera sample too large");
  }
  return walkedKeyframe(h264::walkNalUnits(*sample.data), "invalid camera NAL header", "invalid camera NAL size");
}

}  // namespace zorvane
