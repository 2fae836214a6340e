#include "encoding/frame_converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/image.h"

namespace zorvane {
namespace {

constexpr std::size_t kRowAlignment = 64;  // what the resampler needs of its source
constexpr std::size_t kKeptConversions = 4;

int alignedStride(int width) {
  return static_cast<int>((static_cast<std::size_t>(width) + kRowAlignment - 1) / kRowAlignment * kRowAlignment);
}

}  // namespace

Encoded<std::shared_ptr<const ConvertedFrame>> FrameConverter::convert(const RawFrame& frame) {
  const int width = evenUp(frame.width);
  const int height = evenUp(frame.height);
  std::shared_ptr<ConvertedFrame> converted;
  // Only this thread hands conversions out, so one no worker holds stays free.
  for (auto& kept : spare_) {
    if (kept.use_count() == 1 && kept->width == width && kept->height == height) {
      converted = kept;
      break;
    }
  }
  if (!converted) {
    converted = std::make_shared<ConvertedFrame>();
    converted->width = width;
    converted->height = height;
    converted->strides[0] = alignedStride(width);
    converted->strides[1] = converted->strides[2] = alignedStride(width / 2);
    void* storage = nullptr;
    const std::size_t bytes = static_cast<std::size_t>(converted->strides[0]) * height +
                              static_cast<std::size_t>(converted->strides[1]) * height;
    if (posix_memalign(&storage, kRowAlignment, bytes) != 0) return EncoderFailure::message("RGBA conversion failed");
    converted->storage.reset(static_cast<std::uint8_t*>(storage));
    std::erase_if(spare_, [&](const auto& kept) {
      return kept.use_count() == 1 && (kept->width != width || kept->height != height);
    });
    if (spare_.size() < kKeptConversions) spare_.push_back(converted);
  }
  PlanarView picture = converted->view();
  picture.width = frame.width;
  picture.height = frame.height;
  const ConstImageView source{frame.pixels, frame.width, frame.height, frame.width * 4};
  // The parent's first row is the bottom of the picture.
  if (!rgbaToI420(source, picture, /*rowsReversed=*/true).ok()) return EncoderFailure::message("RGBA conversion failed");
  // An odd side repeats its last luma column or row; the chroma already covers it.
  std::uint8_t* luma = converted->plane(0);
  const int stride = converted->strides[0];
  if (width != frame.width) {
    for (int row = 0; row < frame.height; ++row) luma[row * stride + frame.width] = luma[row * stride + frame.width - 1];
  }
  if (height != frame.height) std::memcpy(luma + frame.height * stride, luma + (frame.height - 1) * stride, width);
  return std::shared_ptr<const ConvertedFrame>(std::move(converted));
}

Encoded<std::shared_ptr<const ConvertedFrame>> FrameConverter::conversionOf(OfferedFrame& frame) {
  if (!frame.conversion) {
    auto converted = convert(frame.raw);
    if (!converted.ok()) return converted;
    frame.conversion = std::move(converted.value());
    // The pixels were read in place; the slot or buffer they lie in goes
    // back now, not when the last encoder is done with the frame.
    frame.raw.releasePixels();
  }
  return frame.conversion;
}

}  // namespace zorvane
