// The properties the encoder gives each kind of session at a rate: one key
// frame a second, and the kind's bit rate.
#pragma once

#include "codec/compression_session.h"

namespace zorvane {

inline SessionProperties propertiesFor(EncoderProfile profile, int rate) {
  SessionProperties properties;
  properties.profile = profile;
  properties.expectedFrameRate = rate;
  properties.maxKeyFrameInterval = rate;
  properties.averageBitRate = profile == EncoderProfile::kHigh ? 12000000 : 4000000;
  return properties;
}

}  // namespace zorvane
