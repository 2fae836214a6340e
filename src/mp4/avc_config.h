// The AVCDecoderConfigurationRecord (avcC) that tells a reader of the movie
// how to decode its samples.
#pragma once

#include <cstdint>
#include <vector>

#include "media/encoded_sample.h"
#include "platform/status.h"

namespace zorvane {

// From the format's SPS and PPS; -EINVAL when they cannot describe a stream
// (missing, misplaced or unreadable sets, an unusable length-prefix size).
Result<std::vector<std::uint8_t>> buildAvcConfig(const FormatDescription& format);

}  // namespace zorvane
