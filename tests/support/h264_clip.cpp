#include "support/h264_clip.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>
#include <stdint.h>  // x264.h needs it first
#include <x264.h>

namespace zorvane::test {

std::shared_ptr<const FormatDescription> clipFormat(x264_t* encoder) {
  auto format = std::make_shared<FormatDescription>();
  format->width = kClipWidth;
  format->height = kClipHeight;
  x264_nal_t* nals = nullptr;
  int count = 0;
  EXPECT_GT(x264_encoder_headers(encoder, &nals, &count), 0);
  for (int type : {NAL_SPS, NAL_PPS}) {
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != type) continue;
      // Without Annex B, x264 puts the 4-byte length where the start code was.
      format->parameterSets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
  }
  return format;
}

Clip encodeClip(ClipKind kind, int frames) {
  x264_param_t param;
  // ultrafast signals Constrained Baseline whatever profile is applied (no
  // CABAC, no 8x8 transform); superfast and the presets after it make High.
  const char* preset = kind == ClipKind::kHigh ? "superfast" : "ultrafast";
  EXPECT_EQ(x264_param_default_preset(&param, preset, "zerolatency"), 0);
  param.i_log_level = X264_LOG_NONE;
  param.i_threads = 1;
  param.i_width = kClipWidth;
  param.i_height = kClipHeight;
  param.i_csp = X264_CSP_I420;
  // The SPS says 60 frames a second, as a 60 fps take's session does.
  param.i_fps_num = 60;
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = 60;
  param.i_keyint_max = 10;
  param.i_scenecut_threshold = 0;
  param.b_repeat_headers = 0;
  param.b_annexb = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = 800;
  EXPECT_EQ(x264_param_apply_profile(&param, kind == ClipKind::kHigh ? "high" : "baseline"), 0);
  x264_t* encoder = x264_encoder_open(&param);
  EXPECT_NE(encoder, nullptr);
  Clip clip;
  if (!encoder) return clip;

  std::shared_ptr<const FormatDescription> format = clipFormat(encoder);
  clip.format = format;
  x264_nal_t* nals = nullptr;
  int count = 0;

  x264_picture_t picture, output;
  x264_picture_alloc(&picture, X264_CSP_I420, kClipWidth, kClipHeight);
  std::uint32_t noise = 12345;
  for (int frame = 0; frame < frames; ++frame) {
    // A moving gradient with noise, so pictures differ and cost real bits.
    for (int y = 0; y < kClipHeight; ++y) {
      for (int x = 0; x < kClipWidth; ++x) {
        noise = noise * 1103515245u + 12345u;
        picture.img.plane[0][y * picture.img.i_stride[0] + x] =
            static_cast<std::uint8_t>((x + y + frame * 4) + (noise >> 28));
      }
    }
    for (int plane = 1; plane < 3; ++plane)
      for (int y = 0; y < kClipHeight / 2; ++y)
        std::memset(picture.img.plane[plane] + y * picture.img.i_stride[plane], 96 + plane * 32 + frame, kClipWidth / 2);
    picture.i_pts = frame;
    picture.i_type = X264_TYPE_AUTO;
    int size = x264_encoder_encode(encoder, &nals, &count, &picture, &output);
    EXPECT_GT(size, 0) << "zerolatency returns each picture at once";
    if (size <= 0) continue;
    EncodedSample sample;
    // The payloads of one picture are contiguous and live until the next call.
    sample.data = std::make_shared<const std::vector<std::uint8_t>>(nals[0].p_payload, nals[0].p_payload + size);
    sample.format = format;
    sample.timescale = 60000;
    sample.keyframe = output.b_keyframe != 0;
    clip.samples.push_back(std::move(sample));
  }
  x264_picture_clean(&picture);
  x264_encoder_close(encoder);
  return clip;
}

const Clip& clipOf(ClipKind kind) {
  static std::map<ClipKind, Clip> clips;
  auto it = clips.find(kind);
  if (it == clips.end()) it = clips.emplace(kind, encodeClip(kind, 60)).first;
  return it->second;
}


}  // namespace zorvane::test
