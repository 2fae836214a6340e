// Turns each admitted frame into 4:2:0 once, for every session that wants
// it, and reuses the conversions the workers have let go of. Loop-only.
#pragma once

#include <memory>
#include <vector>

#include "encoding/converted_frame.h"
#include "encoding/offered_frame.h"
#include "intake/raw_frame.h"
#include "protocol/encoder_failure.h"

namespace zorvane {

class FrameConverter {
 public:
  // The frame at its own size (even sides), converted now.
  Encoded<std::shared_ptr<const ConvertedFrame>> convert(const RawFrame& frame);
  // The offered frame's conversion: made by the first encoder that starts
  // on it, shared with the next. The raw pixels go back to the reader then.
  Encoded<std::shared_ptr<const ConvertedFrame>> conversionOf(OfferedFrame& frame);

 private:
  // Converted frames the workers have let go of, reused: a fresh 3 MB a
  // frame costs its page faults.
  std::vector<std::shared_ptr<ConvertedFrame>> spare_;
};

}  // namespace zorvane
