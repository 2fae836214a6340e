/*
 * Builds a failure's readable text, adding the numeric code only for statuses.
 */
#include "encoding/encoder_failure.h"

namespace zorvane {

std::string EncoderFailure::description() const {
  if (!isStatus_) return text_;
  return text_ + " failed (" + std::to_string(code_) + ")";
}

}  // namespace zorvane
