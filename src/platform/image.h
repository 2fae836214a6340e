// Whole-image conversions of 8-bit four-channel pictures, on libyuv. Each
// returns 0 or status_code::kConversionFailed.
#pragma once

#include <cstdint>

#include "platform/status.h"

namespace zorvane {

struct ImageView {
  std::uint8_t* data;
  int width;
  int height;
  int bytesPerRow;
};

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
// Resamples the whole 4:2:0 source to the destination's size with a bicubic
// kernel widened by the ratio when shrinking, chroma sited as H.264's
// default (left, between rows); a copy when the sizes match. Both sides must
// be even.
Status scaleI420(ConstPlanarView source, PlanarView destination);
// Black in limited range: Y 16, Cb and Cr 128.
void clearI420(PlanarView picture);

// Resamples the whole source to the destination's size; channels are treated
// alike. With rowsReversed the source's first row lands as the last row.
// Shrinking averages every source pixel under a bicubic kernel widened by the
// ratio, at any ratio. Alpha comes out 255.
Status scaleImage(ConstImageView source, ImageView destination, bool rowsReversed);
// The same scale with R,G,B,A turned into B,G,R,A on the way, in one pass.
Status scaleRgbaToBgra(ConstImageView source, ImageView destination, bool rowsReversed);
// R,G,B,A to B,G,R,A of the same size; source and destination may be the same
// image (then rowsReversed must be false).
Status permuteRgbaToBgra(ConstImageView source, ImageView destination, bool rowsReversed);
// Row k exchanged with row height - 1 - k, in place.
Status reflectVertically(ImageView image);
// Sets every byte of the image's rows to zero.
void clearImage(ImageView image);

}  // namespace zorvane
