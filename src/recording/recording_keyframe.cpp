#include "recording/recording_keyframe.h"

#include <cstdint>

#include "shell/limits.h"

namespace zorvane {

namespace {

constexpr std::size_t kLengthBytes = 4;
constexpr std::uint8_t kNalTypeMask = 0x1F;
constexpr std::uint8_t kIdrSlice = 5;

}  // namespace

Encoded<bool> recordingKeyframe(const EncodedSample& sample) {
  if (!sample.dataReady()) return EncoderFailure::message("camera sample has no bytes");
  std::size_t length = sample.dataLength();
  // The smallest useful sample is one prefix and one header byte; the largest
  // cannot exceed a raw frame. One message for both, as on the stream path.
  if (length < kLengthBytes + 1 || length > static_cast<std::size_t>(kMaximumRawBytes)) {
    return EncoderFailure::message("camera sample too large");
  }
  std::size_t offset = 0;
  bool idr = false;
  do {
    if (offset + kLengthBytes > length) return EncoderFailure::message("invalid camera NAL header");
    std::uint8_t prefix[kLengthBytes];
    if (!sample.copyData(offset, kLengthBytes, prefix).ok()) {
      return EncoderFailure::message("invalid camera NAL size");
    }
    std::size_t nalLength = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                            (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
    if (nalLength == 0 || nalLength > length - offset - kLengthBytes) {
      return EncoderFailure::message("invalid camera NAL size");
    }
    std::uint8_t header = 0;
    if (!sample.copyData(offset + kLengthBytes, 1, &header).ok()) {
      return EncoderFailure::message("camera NAL unavailable");
    }
    idr = idr || (header & kNalTypeMask) == kIdrSlice;
    offset += kLengthBytes + nalLength;
  } while (offset < length);
  return idr;
}

}  // namespace zorvane
