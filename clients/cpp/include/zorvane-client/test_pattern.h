// Synthetic RGBA frames for the feeder and the tests.
//
// Frames are laid out as the parent sends them: R,G,B,A rows of width x 4
// bytes, and the FIRST row in memory is the BOTTOM of the picture (the encoder
// reverses the rows). Every coordinate below is a picture coordinate: y = 0
// is the top row as a viewer sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvane::client {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// The frame counter is burned in twice: as digits for a person watching, and
// as a strip of black and white cells across the top eighth of the picture
// (16 bits of the counter, most significant first, then a 4-bit check) that
// survives scaling to the stream size and lossy coding, so a test can tell
// which input frame a decoded picture came from.
constexpr int kCounterBits = 16;
constexpr int kCounterCells = kCounterBits + 4;

class TestPattern {
 public:
  TestPattern(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t frameBytes() const { return static_cast<std::size_t>(width_) * height_ * 4; }

  // Frame `counter`: colour bars that move a few pixels per frame, the
  // counter strip and the counter's digits (counter modulo 2^16 in the strip).
  std::vector<std::uint8_t> frame(std::uint64_t counter) const;
  // The same into a buffer of frameBytes(), to reuse one buffer per frame.
  void render(std::uint64_t counter, std::span<std::uint8_t> rgba) const;

 private:
  int width_;
  int height_;
};

std::vector<std::uint8_t> solidFrame(int width, int height, Rgb colour);

// Four equal quadrants, named as the viewer sees them.
std::vector<std::uint8_t> quadrantFrame(int width, int height, Rgb topLeft, Rgb topRight, Rgb bottomLeft,
                                        Rgb bottomRight);

// Where the test pattern sits inside a decoded picture (a recording fitted
// into its take size has bars around it).
struct PictureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Reads the counter strip back from a decoded 8-bit luma plane (rows top
// first, as decoders give them). Absent when the check bits do not match,
// for instance when the picture is upside down or not a test pattern.
std::optional<std::uint16_t> readCounter(std::span<const std::uint8_t> luma, int stride, PictureRect rect);

}  // namespace zorvane::client
