// Raw frames converted once for both sessions. Loop-only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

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

struct FrameConversions {
  // Converted frames the workers have let go of, reused: a fresh 3 MB a
  // frame costs its page faults.
  std::vector<std::shared_ptr<ConvertedFrame>> spare;
  // The frame on the state loop now, converted when the first session wants it.
  std::shared_ptr<const ConvertedFrame> current;
};

}  // namespace zorvane
