// A frame as the encoders are offered it: the raw pixels until the first
// encoder that starts on it converts them, then the one conversion both
// share. A frame only the stream wants, shrunk by two or more, is made into
// the stream's picture from the raw pixels on the stream's worker, with no
// conversion at full size. A frame replaced in every mailbox before any
// encoder took it costs no conversion at all. Loop-only.
#pragma once

#include <memory>

#include "encoding/converted_frame.h"
#include "intake/raw_frame.h"

namespace zorvane {

struct OfferedFrame {
  explicit OfferedFrame(RawFrame frame) : raw(std::move(frame)) {}

  // The pixels go back to the reader once converted; the size, id and
  // capture time stay.
  RawFrame raw;
  std::shared_ptr<const ConvertedFrame> conversion;
  // Both encoders want it: the conversion the take needs serves the stream
  // too (1.5 ms more for its shrink, where its own from the raw pixels
  // costs 2.4).
  bool forBoth = false;
};

using SharedFrame = std::shared_ptr<OfferedFrame>;

}  // namespace zorvane
