#include "platform/image.h"

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <libyuv.h>

namespace zorvane {

namespace {

// Box averages every source pixel when shrinking, so the noise of a camera
// picture does not alias into the 640 x 360 stream; at 1080p it costs about
// as much as bilinear (measured: both well under the x264 time per frame).
constexpr libyuv::FilterMode kScaleFilter = libyuv::kFilterBox;

bool fits(int width, int height, int bytesPerRow, const void* data) {
  return data != nullptr && width > 0 && height > 0 && bytesPerRow >= width * 4;
}

Status fromLibyuv(int result) { return Status{result == 0 ? 0 : status_code::kConversionFailed}; }

}  // namespace

Status scaleImage(ConstImageView source, ImageView destination, bool rowsReversed) {
  if (!fits(source.width, source.height, source.bytesPerRow, source.data) ||
      !fits(destination.width, destination.height, destination.bytesPerRow, destination.data)) {
    return Status{status_code::kConversionFailed};
  }
  // A negative source height makes libyuv read the source bottom-up.
  return fromLibyuv(libyuv::ARGBScale(source.data, source.bytesPerRow, source.width,
                                      rowsReversed ? -source.height : source.height, destination.data,
                                      destination.bytesPerRow, destination.width, destination.height,
                                      kScaleFilter));
}

Status permuteRgbaToBgra(ConstImageView source, ImageView destination, bool rowsReversed) {
  if (!fits(source.width, source.height, source.bytesPerRow, source.data) ||
      !fits(destination.width, destination.height, destination.bytesPerRow, destination.data) ||
      source.width != destination.width || source.height != destination.height) {
    return Status{status_code::kConversionFailed};
  }
  // Reading bottom-up while writing top-down would overwrite rows not yet read.
  if (rowsReversed && source.data == destination.data) return Status{status_code::kConversionFailed};
  // libyuv names formats by word order: its "ABGR" is R,G,B,A in memory and
  // its "ARGB" is B,G,R,A. A negative height reverses the rows.
  return fromLibyuv(libyuv::ABGRToARGB(source.data, source.bytesPerRow, destination.data,
                                       destination.bytesPerRow, destination.width,
                                       rowsReversed ? -destination.height : destination.height));
}

Status reflectVertically(ImageView image) {
  if (!fits(image.width, image.height, image.bytesPerRow, image.data)) {
    return Status{status_code::kConversionFailed};
  }
  // libyuv has no in-place flip; swapping whole rows through one spare row is
  // a memcpy pass, as fast as any copy.
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 4;
  auto spare = std::make_unique<std::uint8_t[]>(rowBytes);
  std::uint8_t* top = image.data;
  std::uint8_t* bottom = image.data + static_cast<std::ptrdiff_t>(image.height - 1) * image.bytesPerRow;
  for (; top < bottom; top += image.bytesPerRow, bottom -= image.bytesPerRow) {
    std::memcpy(spare.get(), top, rowBytes);
    std::memcpy(top, bottom, rowBytes);
    std::memcpy(bottom, spare.get(), rowBytes);
  }
  return Status{};
}

void clearImage(ImageView image) {
  if (image.data == nullptr || image.height <= 0 || image.width <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(std::min(image.width * 4, image.bytesPerRow));
  if (image.bytesPerRow == image.width * 4) {
    std::memset(image.data, 0, rowBytes * static_cast<std::size_t>(image.height));
    return;
  }
  for (int row = 0; row < image.height; ++row) {
    std::memset(image.data + static_cast<std::ptrdiff_t>(row) * image.bytesPerRow, 0, rowBytes);
  }
}

}  // namespace zorvane
