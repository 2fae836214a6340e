// Raw frames converted once for both sessions. Loop-only.
#pragma once

#include <memory>
#include <vector>

namespace zorvane {

struct ConvertedFrame;  // frame_conversion.cpp

struct FrameConversions {
  // Converted frames the workers have let go of, reused: a fresh 3 MB a
  // frame costs its page faults.
  std::vector<std::shared_ptr<ConvertedFrame>> spare;
  // The frame on the state loop now, converted when the first session wants it.
  std::shared_ptr<const ConvertedFrame> current;
};

}  // namespace zorvane
