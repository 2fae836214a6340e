// Where the feeder's frames come from: the synthetic test pattern, or a video
// file decoded by an ffmpeg child into bottom-up RGBA of the chosen size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "zorvane-client/test_pattern.h"

namespace zorvane::client {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills `rgba` (width x height x 4 bytes) with the next frame; false at the
  // end of the source.
  virtual bool next(std::uint64_t counter, std::span<std::uint8_t> rgba) = 0;
  // Once next() returned false: why the source ended early, if it did (a
  // file that could not be decoded, or held no frame); empty for an end
  // that is simply the end.
  virtual std::string failure() { return ""; }
};

std::unique_ptr<FrameSource> patternSource(int width, int height);

// Absent, with `error` set, when the file cannot be read or ffmpeg cannot be
// started.
std::unique_ptr<FrameSource> ffmpegSource(const std::string& file, int width, int height, std::string& error);

}  // namespace zorvane::client
