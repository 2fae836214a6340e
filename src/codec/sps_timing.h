// Rewrites an H.264 sequence parameter set's timing: x264 always claims a
// fixed frame rate at the rate it was opened with, and a take's pictures
// follow their capture times instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvane {

// The SPS NAL unit (header byte included, no length or start code) with
// fixed_frame_rate_flag cleared, or nullopt when it cannot be read. An SPS
// without timing information, or already without the claim, comes back as it
// was.
std::optional<std::vector<std::uint8_t>> withoutFixedFrameRate(const std::vector<std::uint8_t>& sps);

}  // namespace zorvane
