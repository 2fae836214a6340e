// A raw frame converted once for both sessions; each session's worker then
// shrinks or fits it into its own picture.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codec/image.h"

namespace zorvane {

// A raw frame in 4:2:0 at its own size, even on both sides, with rows
// aligned for the resampler.
struct ConvertedFrame {
  int width = 0;  // even
  int height = 0;
  int strides[3] = {};
  std::unique_ptr<std::uint8_t[], void (*)(void*)> storage{nullptr, std::free};

  std::uint8_t* plane(int k) const {
    std::uint8_t* base = storage.get();
    if (k == 0) return base;
    base += static_cast<std::size_t>(strides[0]) * height;
    return k == 1 ? base : base + static_cast<std::size_t>(strides[1]) * (height / 2);
  }
  PlanarView view() const { return {{plane(0), plane(1), plane(2)}, {strides[0], strides[1], strides[2]}, width, height}; }
};

}  // namespace zorvane
