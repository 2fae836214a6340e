#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zorvane {

// One admitted input frame. The pixels are shared, never copied.
struct RawFrame {
  int width = 0;
  int height = 0;
  std::uint64_t id = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;  // R,G,B,A, width x 4 bytes a row
  double capturedAt = 0;                                  // uptime at admission
};

}  // namespace zorvane
