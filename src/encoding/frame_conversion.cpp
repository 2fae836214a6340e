/*
 * Turns raw RGBA frames into encoder pictures along two paths. On the first, currentConversion()
 * makes one 4:2:0 copy per frame through convertFrame(), and drawConverted() scales that shared
 * copy into a session's own picture. On the second, pixelBuffer() takes a buffer from a session's
 * pool and drawFrame() writes BGRA straight into it. Both flip the rows, since raw frames arrive
 * bottom first. Conversions are kept in a small spare list and reused once their reference counts
 * show that no worker still reads them.
 */
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "encoding/geometry.h"
#include "platform/image.h"
#include "shell/video_encoder.h"

namespace zorvane {
namespace {

constexpr int kPoolAllocationThreshold = 3;

// Zeroes everything outside the picture's rectangle. The picture itself is
// overwritten right after, so only the bars need clearing.
void clearBars(PixelBuffer& buffer, const Rectangle& picture) {
  std::uint8_t* base = buffer.baseAddress();
  const auto rowBytes = static_cast<std::size_t>(buffer.bytesPerRow());
  const int bottom = picture.y + picture.height;
  for (int row = 0; row < buffer.height(); ++row) {
    std::uint8_t* line = base + static_cast<std::size_t>(row) * rowBytes;
    if (row < picture.y || row >= bottom) {
      std::memset(line, 0, rowBytes);
      continue;
    }
    // Four bytes a pixel: a picture at x 10 and 620 wide clears bytes 0 to 39 and everything from
    // byte 2520, row padding included.
    const auto left = static_cast<std::size_t>(picture.x) * 4;
    const auto right = static_cast<std::size_t>(picture.x + picture.width) * 4;
    if (left > 0) std::memset(line, 0, left);
    if (right < rowBytes) std::memset(line + right, 0, rowBytes - right);
  }
}

// Adding one and dropping the lowest bit leaves even values alone: 721 becomes 722, 720 stays.
int evenUp(int value) { return (value + 1) & ~1; }

constexpr std::size_t kRowAlignment = 64;  // what the resampler needs of its source
constexpr std::size_t kKeptConversions = 4;

// Rounds up to a whole number of alignment units: 1082 gives 1088, and 541 gives 576.
int alignedStride(int width) {
  return static_cast<int>((static_cast<std::size_t>(width) + kRowAlignment - 1) / kRowAlignment * kRowAlignment);
}

}  // namespace

// One 4:2:0 picture in a single block, with the two chroma planes following the luma. Size and
// strides must match the allocation, because plane offsets are worked out from them.
struct ConvertedFrame {
  int width = 0;  // even
  int height = 0;
  int strides[3] = {};
  // The block comes from posix_memalign, so it has to be released with free, not delete[].
  std::unique_ptr<std::uint8_t[], void (*)(void*)> storage{nullptr, std::free};

  // Luma takes strides[0] * height bytes and each chroma plane strides[1] * height / 2, so the
  // even height keeps the offsets exact.
  std::uint8_t* plane(int k) const {
    std::uint8_t* base = storage.get();
    if (k == 0) return base;
    base += static_cast<std::size_t>(strides[0]) * height;
    return k == 1 ? base : base + static_cast<std::size_t>(strides[1]) * (height / 2);
  }
  PlanarView view() const { return {{plane(0), plane(1), plane(2)}, {strides[0], strides[1], strides[2]}, width, height}; }
};

Encoded<std::shared_ptr<const ConvertedFrame>> VideoEncoder::convertFrame(const RawFrame& frame) {
  const int width = evenUp(frame.width);
  const int height = evenUp(frame.height);
  std::shared_ptr<ConvertedFrame> converted;
  // Only this thread hands conversions out, so one no worker holds stays free.
  for (auto& kept : conversion_.spare) {
    // A count of one means only the spare list holds it. The size must match too, as the strides
    // and plane offsets depend on it.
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
    // Two chroma planes of half the height add up to one full height of chroma stride. For 1082 x
    // 722 that is (1088 + 576) * 722 = 1201408 bytes.
    const std::size_t bytes = static_cast<std::size_t>(converted->strides[0]) * height +
                              static_cast<std::size_t>(converted->strides[1]) * height;
    if (posix_memalign(&storage, kRowAlignment, bytes) != 0) return EncoderFailure::message("RGBA conversion failed");
    converted->storage.reset(static_cast<std::uint8_t*>(storage));
    // After a size change the idle buffers of the old size go; those a worker still holds stay
    // until a later allocation finds them free.
    std::erase_if(conversion_.spare, [&](const auto& kept) {
      return kept.use_count() == 1 && (kept->width != width || kept->height != height);
    });
    // With the list full the conversion still serves this frame, but is freed when its last holder
    // lets go.
    if (conversion_.spare.size() < kKeptConversions) conversion_.spare.push_back(converted);
  }
  PlanarView picture = converted->view();
  // The conversion is told the true, possibly odd, size, so it never reads past the source; the
  // strides and planes stay those of the even one.
  picture.width = frame.width;
  picture.height = frame.height;
  const ConstImageView source{frame.rgba->data(), frame.width, frame.height, frame.width * 4};
  // The parent's first row is the bottom of the picture.
  if (!rgbaToI420(source, picture, /*rowsReversed=*/true).ok()) return EncoderFailure::message("RGBA conversion failed");
  // An odd side repeats its last luma column or row; the chroma already covers it.
  std::uint8_t* luma = converted->plane(0);
  const int stride = converted->strides[0];
  if (width != frame.width) {
    for (int row = 0; row < frame.height; ++row) luma[row * stride + frame.width] = luma[row * stride + frame.width - 1];
  }
  // Follows the column step, so the copied row already carries its extra pixel.
  if (height != frame.height) std::memcpy(luma + frame.height * stride, luma + (frame.height - 1) * stride, width);
  return std::shared_ptr<const ConvertedFrame>(std::move(converted));
}

// The first caller converts and later ones share the result. A kept conversion is returned without
// checking the frame, so encode() must reset it before the next one. A failure is not kept.
Encoded<std::shared_ptr<const ConvertedFrame>> VideoEncoder::currentConversion(const RawFrame& frame) {
  if (!conversion_.current) {
    auto converted = convertFrame(frame);
    if (!converted.ok()) return converted;
    conversion_.current = std::move(converted.value());
  }
  return conversion_.current;
}

// Runs on a session's worker and only reads the shared conversion, so several workers can draw
// from it at once.
Status VideoEncoder::drawConverted(const ConvertedFrame& frame, const PlanarView& picture, bool aspectFit) {
  const Rectangle fitted = destinationRectangle(frame.width, frame.height, picture.width, picture.height, aspectFit);
  // 4:2:0 places the picture on even columns and rows, at even sizes.
  const int x = fitted.x & ~1;
  // Rounding the origin down and the size up may overshoot the edge, hence the cap: y 5 and height
  // 351 in a 360-high picture become 4 and 352.
  const int y = fitted.y & ~1;
  const int width = std::min(evenUp(fitted.width), picture.width - x);
  const int height = std::min(evenUp(fitted.height), picture.height - y);
  // Must come before the scaling, which overwrites only the fitted part; a picture filled
  // completely skips the clearing.
  if (width != picture.width || height != picture.height) clearI420(picture);
  const PlanarView source = frame.view();
  PlanarView target = picture;
  target.planes[0] += static_cast<std::ptrdiff_t>(y) * picture.strides[0] + x;
  // Chroma has half the resolution both ways, so the even x and y halve exactly and stay aligned
  // with the luma.
  for (int k = 1; k < 3; ++k) target.planes[k] += static_cast<std::ptrdiff_t>(y / 2) * picture.strides[k] + x / 2;
  target.width = width;
  target.height = height;
  return scaleI420(ConstPlanarView{{source.planes[0], source.planes[1], source.planes[2]},
                                   {source.strides[0], source.strides[1], source.strides[2]}, source.width,
                                   source.height},
                   target);
}

Encoded<std::shared_ptr<PixelBuffer>> VideoEncoder::emptyPixelBuffer(CompressionSession& session) {
  auto pool = session.pixelBufferPool();
  if (!pool) return EncoderFailure::message("no pixel buffer pool");
  auto allocated = pool->createPixelBuffer(kPoolAllocationThreshold);
  if (!allocated.ok()) return EncoderFailure::status("pixel buffer allocation", allocated.status());
  auto buffer = allocated.value();
  if (!buffer || buffer->baseAddress() == nullptr) return EncoderFailure::message("pixel buffer has no memory");
  return buffer;
}

// Writes into the buffer in place: bars first, then the picture at its offset. Equal sizes need
// only a channel reorder, others a scale as well.
Status VideoEncoder::drawFrame(const RawFrame& frame, PixelBuffer& buffer, bool aspectFit) {
  const Rectangle target = destinationRectangle(frame.width, frame.height, buffer.width(), buffer.height(), aspectFit);
  if (aspectFit) clearBars(buffer, target);

  const int rowBytes = buffer.bytesPerRow();
  ImageView destination{buffer.baseAddress() + static_cast<std::size_t>(target.y) * rowBytes + target.x * 4,
                        target.width, target.height, rowBytes};
  const ConstImageView source{frame.rgba->data(), frame.width, frame.height, frame.width * 4};
  // The parent's first row is the bottom of the picture. Reversing the rows
  // inside the scale or the permutation saves a pass over the pixels.
  if (frame.width != target.width || frame.height != target.height) {
    return scaleRgbaToBgra(source, destination, /*rowsReversed=*/true);
  }
  return permuteRgbaToBgra(source, destination, /*rowsReversed=*/true);
}

Encoded<std::shared_ptr<PixelBuffer>> VideoEncoder::pixelBuffer(const RawFrame& frame, CompressionSession& session,
                                                                bool aspectFit) {
  auto buffer = emptyPixelBuffer(session);
  if (!buffer.ok()) return buffer;
  if (!drawFrame(frame, *buffer.value(), aspectFit).ok()) return EncoderFailure::message("RGBA conversion failed");
  return buffer;
}

}  // namespace zorvane
