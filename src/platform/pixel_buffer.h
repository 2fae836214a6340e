// BGRA encoder input buffers and the pool that recycles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/status.h"

namespace zorvane {

// 32-bit BGRA (bytes B, G, R, A), rows bytesPerRow apart (at least 4 x width,
// padded for SIMD). Returned to its pool when the last shared_ptr goes.
class PixelBuffer {
 public:
  PixelBuffer(int width, int height, int bytesPerRow);
  std::uint8_t* baseAddress() { return data_.get(); }
  const std::uint8_t* baseAddress() const { return data_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }

 private:
  int width_;
  int height_;
  int bytesPerRow_;
  std::unique_ptr<std::uint8_t[]> data_;
};

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> create(int width, int height);
  // Fails with status_code::kPoolExhausted once `threshold` buffers are out.
  Result<std::shared_ptr<PixelBuffer>> createPixelBuffer(int threshold);
  int width() const;
  int height() const;
  int outstandingForTesting() const;

  struct State;
  explicit PixelBufferPool(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane
