// Real H.264 from libx264 for tests of what stores it, set up as the
// recording and stream sessions set it up: parameter sets out of band,
// 4-byte lengths in front of each NAL, an IDR picture every 10.
#pragma once

#include <memory>
#include <vector>

#include "media/encoded_sample.h"

typedef struct x264_t x264_t;  // x264.h's own

namespace zorvane::test {

constexpr int kClipWidth = 320;
constexpr int kClipHeight = 180;

struct Clip {
  std::shared_ptr<const FormatDescription> format;
  std::vector<EncodedSample> samples;
};

// High (superfast) or Constrained Baseline (ultrafast).
enum class ClipKind { kHigh, kBaseline };

Clip encodeClip(ClipKind kind, int frames);
// The SPS and PPS of an open x264 encoder of the clip's size, as a
// FormatDescription holds them.
std::shared_ptr<const FormatDescription> clipFormat(x264_t* encoder);
// 60 pictures of each kind, encoded once per process.
const Clip& clipOf(ClipKind kind);

}  // namespace zorvane::test
