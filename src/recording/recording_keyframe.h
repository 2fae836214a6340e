// Checks the NAL framing of an encoded recording sample before the take
// stores it unchanged.
#pragma once

#include "protocol/encoder_failure.h"
#include "media/encoded_sample.h"

namespace zorvane {

// Walks the 4-byte big-endian length prefixes over the whole sample and
// answers whether any NAL unit is an IDR slice (type 5). A sample that is
// empty, too large or does not divide exactly into NAL units is a failure.
Encoded<bool> recordingKeyframe(const EncodedSample& sample);

}  // namespace zorvane
