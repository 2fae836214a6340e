// A frame as the encoders are offered it: the raw pixels until the first
// encoder that needs a conversion makes it, then that one conversion for
// both. The stream, shrinking by two or more, makes its picture from the raw
// pixels on its own worker instead, so a frame only it wants is never
// converted at full size. A frame replaced in every mailbox before any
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
};

using SharedFrame = std::shared_ptr<OfferedFrame>;

}  // namespace zorvane
