// Sizes and rectangles of the encode pipeline; pure arithmetic.
#pragma once

namespace zorvane {

struct StreamSize {
  int width;
  int height;
  bool operator==(const StreamSize&) const = default;
};

// The stream never exceeds the preview bound nor the frame, keeps the frame's
// aspect ratio up to even rounding, and snaps to an exact preview size that is
// within 2 pixels.
StreamSize streamSize(int frameWidth, int frameHeight, int previewWidth, int previewHeight,
                      bool exactPreviewDimensions);

struct Rectangle {
  int x;
  int y;
  int width;
  int height;
  bool operator==(const Rectangle&) const = default;
};

// Where a frame goes in a buffer: the whole buffer, or with aspectFit the
// largest centred rectangle of the frame's aspect ratio (the odd pixel of a
// bar goes to the right or bottom bar).
Rectangle destinationRectangle(int frameWidth, int frameHeight, int bufferWidth, int bufferHeight, bool aspectFit);

}  // namespace zorvane
