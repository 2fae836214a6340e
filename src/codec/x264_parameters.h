// The x264 parameters a session opens its encoder with, worked out apart from
// the worker that opens it: a pure function of what the session is asked for,
// its size and the CPUs it may use. No threads, no system calls, so every
// switch is table-tested without encoding a picture, and the bench prints
// what the encoder itself would open with.
#pragma once

#include <stdint.h>  // x264.h uses the fixed-width types without including it

#include <x264.h>

#include "codec/compression_session.h"
#include "platform/status.h"
#include "codec/take_levels.h"

namespace zorvane {

// What each kind of session asks of x264, as the bench's ffmpeg peer must ask
// it too: the preset and the few switches set on top of it.
struct EncoderKindSettings {
  const char* preset;
  const char* profile;  // for x264_param_apply_profile
  bool cabac;
  bool transform8x8;
  bool deblock;
  double vbvSeconds;      // the VBV buffer in seconds of the bit rate
  double vbvInitialFill;  // how full that buffer starts (x264's default: 0.9)
};
const EncoderKindSettings& encoderKindSettings(bool recording);

struct X264Parameters {
  x264_param_t params;
  TakeLevelPlan levels;  // a take's analysis levels; never adaptive for the stream
};

// The profile names the kind: Baseline is the stream, High a take. `width`
// and `height` are the session's (odd sides are coded one larger), `cores`
// the CPUs this process may run on. kEncoderParameters for properties the
// session cannot honour.
Result<X264Parameters> x264Parameters(const SessionProperties& properties, int width, int height, int cores);

// A take level's analysis on parameters of an open take, as
// x264_encoder_reconfig may change them mid-take: references stay within the
// `openedReferences` the encoder was opened with, and what the movie's avcC
// fixes (CABAC, the 8x8 transform, the profile) and the rate control stay.
void applyTakeLevel(x264_param_t& params, int level, int openedReferences);

// The reference frames of a take level's preset.
int takeLevelReferences(int level);

}  // namespace zorvane
