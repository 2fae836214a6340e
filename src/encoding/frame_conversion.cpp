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
    const auto left = static_cast<std::size_t>(picture.x) * 4;
    const auto right = static_cast<std::size_t>(picture.x + picture.width) * 4;
    if (left > 0) std::memset(line, 0, left);
    if (right < rowBytes) std::memset(line + right, 0, rowBytes - right);
  }
}

}  // namespace

Encoded<std::shared_ptr<PixelBuffer>> VideoEncoder::emptyPixelBuffer(CompressionSession& session) {
  auto pool = session.pixelBufferPool();
  if (!pool) return EncoderFailure::message("no pixel buffer pool");
  auto allocated = pool->createPixelBuffer(kPoolAllocationThreshold);
  if (!allocated.ok()) return EncoderFailure::status("pixel buffer allocation", allocated.status());
  auto buffer = allocated.value();
  if (!buffer || buffer->baseAddress() == nullptr) return EncoderFailure::message("pixel buffer has no memory");
  return buffer;
}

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
