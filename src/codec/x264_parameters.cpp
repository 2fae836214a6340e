#include "codec/x264_parameters.h"

#include <algorithm>
#include <cmath>

namespace zorvane {

namespace {

// ---------------------------------------------------------------------------
// The x264 settings of the two kinds of session. Rate, key-frame interval and
// bit rate come from SessionProperties; what is x264's own is here, chosen by
// measurement with a noisy 1080p camera-like source (x264 0.164, 2.0 GHz
// Xeon, one CPU, median per picture):
//
//   ultrafast, CAVLC, no 8x8 (Constrained Baseline)   1080x720 7.8 ms  1920x1080 20.0 ms
//   ultrafast, CAVLC, 8x8, deblocking (High)           1080x720 7.3 ms  1920x1080 20.2 ms
//   ultrafast, CABAC, 8x8, deblocking (High)          1080x720 10.9 ms  1920x1080 26.2 ms
//   superfast (High)                                   1080x720 19.8 ms  1920x1080 39.1 ms
//   ultrafast, 640x360 stream                           2.1 ms
//
// With the stream beside a take on 2 CPUs, only the CAVLC variants leave
// room for a 1080 x 720 take at 60 or a 1920 x 1080 take at 30 beside the
// conversions of the frame.
//
// ultrafast turns CABAC, the 8x8 transform and deblocking off. Without the
// 8x8 transform (or CABAC) x264 signals Constrained Baseline whatever profile
// it is asked for; the 8x8 transform alone makes the stream High at no
// measurable cost, where CABAC would add a third.

// The stream: Baseline, as cheap as x264 goes.
constexpr EncoderKindSettings kStreamSettings{
    .preset = "ultrafast",
    .profile = "baseline",
    .cabac = false,
    .transform8x8 = false,
    .deblock = false,
    .vbvSeconds = 1.0,
    .vbvInitialFill = 0.9,
};

// A take: High profile, with the in-loop filter back on for a file people
// keep (half a millisecond at 720p).
constexpr EncoderKindSettings kRecordingSettings{
    .preset = "ultrafast",
    .profile = "high",
    .cabac = false,
    .transform8x8 = true,
    .deblock = true,
    .vbvSeconds = 1.0,
    .vbvInitialFill = 0.5,
};

constexpr int kMaximumFrameRate = 240;

// Sliced threads: x264 cuts each picture into one slice per thread and
// returns it whole from the same call. Left automatic it makes one slice per
// CPU (16 at 1080p on 16 CPUs), which was slower and far less steady than a
// few. Each thread sleeps and wakes every picture, so the 640 x 360 stream is
// fastest on the calling thread alone (2.1 ms against 2.4 ms with two); on 2
// CPUs three slices beat two for a take (1920 x 1080: 15.9 ms against 18.2 ms
// a picture, 1080 x 720: 8.2 against 8.4), as they share out better beside
// the stream's worker.
int threadsFor(int width, int height, int cores) {
  const long pixels = static_cast<long>(width) * height;
  if (cores <= 1 || pixels <= 640L * 360) return 1;
  if (pixels <= 1280L * 720) return std::min(cores + 1, 3);
  return std::min(cores + 1, 4);
}

// What x264's preset of a take level's name sets, on the same tune as the
// kinds' own preset.
bool levelPreset(x264_param_t& preset, int level) {
  return x264_param_default_preset(&preset, kTakeLevelPresets[std::clamp(level, 0, kTakeLevelCount - 1)],
                                   "zerolatency") >= 0;
}

// A file needs no picture at once: from superfast's analysis up a take
// holds pictures back for the tools that make a kept file good at its bit
// rate: the level's B-frames (adaptive, as a pyramid), its lookahead and
// macroblock tree, weighted prediction, and frame threads in place of
// slices. Measured with x264 alone on the bench's clips at the same rate,
// pinned: without B-frames the best level stays 0.0016 SSIM and 0.7 dB short
// of a file encoder's veryfast, with them it reaches it (0.9526 / 35.19 dB at
// 1920 x 1080, 72 pictures a second on 2 CPUs, 24 ms of CPU a picture; 205
// at 1080 x 720), at the cost of about 16 pictures of delay and 100 ms to
// flush at the stop. Lookahead and the tree without B-frames add nothing.
// The structure is the start level's for the whole take (x264 cannot change
// it once open); the governor then steps only the analysis.
constexpr int kFirstHoldingLevel = 1;
// Each frame thread holds a picture; past a few they add delay and memory,
// not speed, beside a stream that needs its own CPU.
constexpr int kMaximumFrameThreads = 6;
constexpr double kHoldingVbvInitialFill = 0.8;

void applyHolding(x264_param_t& params, int level, int cores) {
  x264_param_t preset;
  if (x264_param_default_preset(&preset, kTakeLevelPresets[std::clamp(level, 0, kTakeLevelCount - 1)], nullptr) < 0)
    return;
  params.i_bframe = preset.i_bframe;
  params.i_bframe_adaptive = preset.i_bframe_adaptive;
  params.i_bframe_pyramid = preset.i_bframe_pyramid;
  params.b_open_gop = 0;  // every fragment's keyframe decodes alone
  params.rc.i_lookahead = preset.rc.i_lookahead;
  params.rc.b_mb_tree = preset.rc.b_mb_tree;
  params.analyse.i_weighted_pred = preset.analyse.i_weighted_pred;
  params.b_sliced_threads = 0;
  params.i_threads = std::clamp(cores + cores / 2, 1, kMaximumFrameThreads);
  params.i_sync_lookahead = X264_SYNC_LOOKAHEAD_AUTO;
}

}  // namespace

const EncoderKindSettings& encoderKindSettings(bool recording) {
  return recording ? kRecordingSettings : kStreamSettings;
}

void applyTakeLevel(x264_param_t& params, int level, int openedReferences) {
  x264_param_t preset;
  if (!levelPreset(preset, level)) return;
  params.analyse.intra = preset.analyse.intra;
  params.analyse.inter = preset.analyse.inter;
  params.analyse.i_me_method = preset.analyse.i_me_method;
  params.analyse.i_me_range = preset.analyse.i_me_range;
  params.analyse.i_subpel_refine = preset.analyse.i_subpel_refine;
  params.analyse.i_trellis = preset.analyse.i_trellis;
  params.analyse.b_psy = preset.analyse.b_psy;
  params.analyse.f_psy_rd = preset.analyse.f_psy_rd;
  params.analyse.f_psy_trellis = preset.analyse.f_psy_trellis;
  params.analyse.b_mixed_references = preset.analyse.b_mixed_references;
  params.analyse.b_fast_pskip = preset.analyse.b_fast_pskip;
  params.analyse.b_dct_decimate = preset.analyse.b_dct_decimate;
  params.i_frame_reference = std::min(preset.i_frame_reference, openedReferences);
  // ultrafast's preset turns the 8x8 transform off; the take's High
  // profile keeps it from the first picture.
  params.analyse.b_transform_8x8 = 1;
}

int takeLevelReferences(int level) {
  x264_param_t preset;
  if (!levelPreset(preset, level)) return 1;
  return preset.i_frame_reference;
}

Result<X264Parameters> x264Parameters(const SessionProperties& properties, int width, int height, int cores) {
  const int rate = properties.expectedFrameRate;
  if (rate <= 0 || rate > kMaximumFrameRate || properties.averageBitRate < 1000 ||
      properties.maxKeyFrameInterval <= 0) {
    return Status{status_code::kEncoderParameters};
  }
  int keyInterval = properties.maxKeyFrameInterval;
  if (properties.maxKeyFrameIntervalDuration > 0) {
    const double framesInDuration = std::floor(properties.maxKeyFrameIntervalDuration * rate);
    keyInterval = static_cast<int>(std::clamp(framesInDuration, 1.0, static_cast<double>(keyInterval)));
  }
  const bool recording = properties.profile == EncoderProfile::kHigh;
  const EncoderKindSettings& kind = encoderKindSettings(recording);

  X264Parameters result{};
  x264_param_t& params = result.params;
  // zerolatency: no B-frames, no lookahead, sliced threads, so each encode
  // call returns its own picture.
  if (x264_param_default_preset(&params, kind.preset, "zerolatency") < 0) {
    return Status{status_code::kEncoderParameters};
  }
  // The process reports only through its event lines; x264's failures come
  // back as statuses.
  params.i_log_level = X264_LOG_NONE;
  params.i_csp = X264_CSP_I420;
  params.i_width = evenUp(width);
  params.i_height = evenUp(height);
  params.i_threads = threadsFor(width, height, cores);
  params.b_sliced_threads = 1;  // frame threads would hold threads - 1 pictures back
  params.i_sync_lookahead = 0;
  params.i_bframe = 0;
  params.rc.i_lookahead = 0;
  params.rc.b_mb_tree = 0;
  params.b_vfr_input = 0;  // rate control counts pictures at i_fps, not time stamps
  params.i_fps_num = static_cast<std::uint32_t>(rate);
  params.i_fps_den = 1;
  params.i_timebase_num = 1;
  params.i_timebase_den = static_cast<std::uint32_t>(rate);
  params.i_keyint_max = keyInterval;
  // Only scene cuts obey the minimum, and they are off; forced IDRs ignore it.
  params.i_keyint_min = keyInterval / 2 + 1;
  // Slower presets insert scene-cut IDRs; the cadence is the caller's.
  params.i_scenecut_threshold = 0;
  params.b_repeat_headers = 0;  // SPS and PPS travel in the format description
  params.b_annexb = 0;          // 4-byte big-endian lengths, as samples carry them
  params.b_cabac = kind.cabac ? 1 : 0;
  params.analyse.b_transform_8x8 = kind.transform8x8 ? 1 : 0;
  params.b_deblocking_filter = kind.deblock ? 1 : 0;
  TakeLevelPlan& levels = result.levels;
  if (recording) {
    levels = planTakeLevels(cores, width, height, rate, properties.lastLevel);
    if (properties.analysisLevel >= 0) {
      if (properties.analysisLevel >= kTakeLevelCount) return Status{status_code::kEncoderParameters};
      levels.adaptive = true;
      levels.start = levels.highest = levels.structure = properties.analysisLevel;
      levels.cabac = properties.analysisLevel > 0;
      levels.budgetMs = 1e9;  // never steps
    }
  }
  bool holdsPictures = false;
  if (levels.adaptive) {
    // Opened with the references of the highest level it may reach and the
    // start level's analysis; CABAC and adaptive quantisation as the start
    // level has them, for the whole take.
    x264_param_t start;
    if (!levelPreset(start, levels.start)) return Status{status_code::kEncoderParameters};
    params.b_cabac = levels.cabac ? 1 : 0;
    params.rc.i_aq_mode = start.rc.i_aq_mode;
    params.rc.f_aq_strength = start.rc.f_aq_strength;
    const int opened = takeLevelReferences(levels.highest);
    applyTakeLevel(params, levels.start, opened);
    params.i_frame_reference = opened;
    // A take whose analysis starts low, where the last one ended, still
    // gets the table's structure: B-frames cost little, and the analysis
    // can climb back.
    holdsPictures = levels.structure >= kFirstHoldingLevel;
    if (holdsPictures) applyHolding(params, levels.structure, cores);
  }
  const int kilobits = properties.averageBitRate / 1000;
  params.rc.i_rc_method = X264_RC_ABR;
  params.rc.i_bitrate = kilobits;
  params.rc.i_vbv_max_bitrate = kilobits;
  params.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(kilobits * kind.vbvSeconds));
  // x264 starts with the buffer 90 % full and, with no lookahead to plan
  // by, spends it in the first second: a 3-second 1920 x 1080 take wrote
  // 13.6 Mb/s where 12 were asked. Half full it writes 12.1.
  params.rc.f_vbv_buffer_init = kind.vbvInitialFill;
  if (holdsPictures) {
    // With its lookahead to plan by, a take that holds pictures spends the
    // buffer evenly: half full it wrote 10.5-11.5 Mb/s of the 12 asked on
    // the bench's 3-second clips, where a file encoder starting 90 % full
    // wrote 12.2-12.8.
    params.rc.f_vbv_buffer_init = kHoldingVbvInitialFill;
  }
  // libyuv's ARGBToI420 is BT.601 (SMPTE 170M) with limited range.
  params.vui.b_fullrange = 0;
  params.vui.i_colorprim = 6;
  params.vui.i_transfer = 6;
  params.vui.i_colmatrix = 6;
  if (x264_param_apply_profile(&params, kind.profile) < 0) return Status{status_code::kEncoderParameters};
  return result;
}

}  // namespace zorvane
