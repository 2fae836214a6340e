// Turns each admitted frame into 4:2:0 once, for every session that wants
// it, and reuses the conversions the workers have let go of. Loop-only.
#pragma once

#include <memory>
#include <vector>

#include "encoding/converted_frame.h"
#include "intake/raw_frame.h"
#include "protocol/encoder_failure.h"

namespace zorvane {

class FrameConverter {
 public:
  // The frame at its own size (even sides), converted now.
  Encoded<std::shared_ptr<const ConvertedFrame>> convert(const RawFrame& frame);
  // The conversion of the frame on the loop now: made by the first session
  // that asks, shared with the next, until endFrame().
  Encoded<std::shared_ptr<const ConvertedFrame>> current(const RawFrame& frame);
  // The workers hold the conversion now; once they let go of it, it is reused.
  void endFrame() { current_.reset(); }

 private:
  // Converted frames the workers have let go of, reused: a fresh 3 MB a
  // frame costs its page faults.
  std::vector<std::shared_ptr<ConvertedFrame>> spare_;
  std::shared_ptr<const ConvertedFrame> current_;
};

}  // namespace zorvane
