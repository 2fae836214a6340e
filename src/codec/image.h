// The conversions of a frame on its way to the encoders: R,G,B,A to 4:2:0 on
// libyuv, 4:2:0 resampling on libyuv and zimg. Each returns 0 or
// status_code::kConversionFailed.
#pragma once

#include <cstdint>

#include "platform/status.h"

namespace zorvane {

struct ConstImageView {
  const std::uint8_t* data;
  int width;
  int height;
  int bytesPerRow;
};

// An 8-bit 4:2:0 picture: Y, then Cb and Cr of (width + 1) / 2 by
// (height + 1) / 2.
struct PlanarView {
  std::uint8_t* planes[3];
  int strides[3];
  int width;
  int height;
};

// A side as 4:2:0 holds it: odd ones round up to the next even number.
constexpr int evenUp(int side) { return (side + 1) & ~1; }

struct ConstPlanarView {
  const std::uint8_t* planes[3];
  int strides[3];
  int width;
  int height;
};

// R,G,B,A to 4:2:0 of the same size, BT.601 with limited range.
Status rgbaToI420(ConstImageView source, PlanarView destination, bool rowsReversed);
// R,G,B,A shrunk to 4:2:0 of the destination's size, at least twice as
// small on both sides: averaged two by two on R,G,B,A, converted at half
// size, and shrunk on from there. For a 1920 x 1080 frame into the 640 x 360
// stream that is 2.4 ms, against 3.9 for the conversion at full size and its
// shrink. Where the sizes let each half of the picture be shrunk alone into
// the very same pixels, and the process has a second CPU, the bottom half is
// shrunk on a helper thread meanwhile, unless `split` says never.
enum class ShrinkSplit { kWherePixelsAgree, kNever };
Status rgbaToI420Shrunk(ConstImageView source, PlanarView destination, bool rowsReversed,
                        ShrinkSplit split = ShrinkSplit::kWherePixelsAgree);
// Resamples the whole 4:2:0 source to the destination's size: a shrink to
// half or less averages the area under each pixel (libyuv's box), anything
// else is bicubic, widened by the ratio when shrinking (zimg, chroma sited
// as H.264's default: left, between rows); a copy when the sizes match.
// Both sides must be even.
Status scaleI420(ConstPlanarView source, PlanarView destination);
// Black in limited range: Y 16, Cb and Cr 128.
void clearI420(PlanarView picture);

}  // namespace zorvane
