/*
 * Works out picture sizes in double arithmetic and returns them as whole pixels. Both functions
 * divide by the frame's sides, so those must be above zero.
 */
#include "encoding/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zorvane {
namespace {

// Rounds down: 361 gives 360, while 1, 0 and negatives give 2.
int evenAtLeastTwo(int value) { return value < 2 ? 2 : value - value % 2; }

}  // namespace

StreamSize streamSize(int frameWidth, int frameHeight, int previewWidth, int previewHeight,
                      bool exactPreviewDimensions) {
  // The 1.0 keeps a small frame from being enlarged.
  const double scale = std::min({static_cast<double>(previewWidth) / frameWidth,
                                 static_cast<double>(previewHeight) / frameHeight, 1.0});
  StreamSize size{evenAtLeastTwo(static_cast<int>(frameWidth * scale)),
                  evenAtLeastTwo(static_cast<int>(frameHeight * scale))};
  // Truncating and evening can fall short of the bound: 1366x768 in 640x360 scales to 359.8 rows,
  // cut to 358, which this lifts back to 360.
  if (exactPreviewDimensions && previewWidth <= frameWidth && previewHeight <= frameHeight &&
      std::abs(size.width - previewWidth) <= 2 && std::abs(size.height - previewHeight) <= 2) {
    size = {previewWidth, previewHeight};
  }
  return size;
}

Rectangle destinationRectangle(int frameWidth, int frameHeight, int bufferWidth, int bufferHeight, bool aspectFit) {
  if (!aspectFit) return {0, 0, bufferWidth, bufferHeight};
  const double scale = std::min(static_cast<double>(bufferWidth) / frameWidth,
                                static_cast<double>(bufferHeight) / frameHeight);
  // std::round rounds halves away from zero.
  const int width = std::max(std::min(static_cast<int>(std::round(frameWidth * scale)), bufferWidth), 1);
  // At least 1, since 4000x1 in 640x360 would round to 0 rows.
  const int height = std::max(std::min(static_cast<int>(std::round(frameHeight * scale)), bufferHeight), 1);
  return {(bufferWidth - width) / 2, (bufferHeight - height) / 2, width, height};
}

}  // namespace zorvane
