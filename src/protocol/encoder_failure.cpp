/*
 * Renders encoding failures as text and turns a NAL walk's outcome into a keyframe flag or a
 * failure.
 */
#include "protocol/encoder_failure.h"

namespace zorvane {

std::string EncoderFailure::description() const {
  if (!isStatus_) return text_;
  return text_ + " failed (" + std::to_string(code_) + ")";
}

Encoded<bool> walkedKeyframe(const h264::NalWalk& walk, const char* badHeader, const char* badSize) {
  switch (walk.fault) {
    case h264::NalWalk::Fault::kNone:
      return walk.idr;
    case h264::NalWalk::Fault::kTruncatedLength:
      return EncoderFailure::message(badHeader);
    case h264::NalWalk::Fault::kBadLength:
      // Shares the return after the switch, which also covers values outside the enum.
      break;
  }
  return EncoderFailure::message(badSize);
}

}  // namespace zorvane
