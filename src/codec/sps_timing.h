// Rewrites an H.264 sequence parameter set's timing: x264 always claims a
// fixed frame rate at the rate it was opened with, and neither a take's
// pictures (spaced by their capture times) nor the stream's (sent as they
// come) keep it.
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

// The SPS NAL unit without timing information at all (timing_info_present_flag
// cleared, the tick and the time scale gone, the rest of the VUI kept), or
// nullopt when it cannot be read. A raw H.264 consumer then has no rate to
// believe and times the pictures itself (by arrival, or a rate it is given).
// An SPS without a VUI or without timing comes back as it was.
std::optional<std::vector<std::uint8_t>> withoutTiming(const std::vector<std::uint8_t>& sps);

}  // namespace zorvane
