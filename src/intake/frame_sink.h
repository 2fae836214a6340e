// What the frame reader hands over, in the order it read it. Every call comes
// on the state loop, posted by the reader's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intake/raw_frame.h"
#include "platform/status.h"
#include "protocol/encoder_failure.h"

namespace zorvane {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A frame waits: the reader's takeFrame() hands out the newest.
  virtual void onFramesWaiting() = 0;
  // The frame that waited when a command came, handed over before it.
  virtual void onFrame(const RawFrame& frame) = 0;
  // A command record's JSON text, unparsed.
  virtual void onCommand(const std::vector<std::uint8_t>& command) = 0;
  // The parent closed standard input.
  virtual void onInputEnd() = 0;
  // The input cannot be read on: a protocol error's text, or a resource
  // failure (as a status) of the reader's thread.
  virtual void onInputError(const std::string& message) = 0;
  // The reader's thread ran out of a resource (memory, a thread): the
  // failure as the process reports it.
  virtual void onReaderFailure(const EncoderFailure& failure) = 0;
};

}  // namespace zorvane
