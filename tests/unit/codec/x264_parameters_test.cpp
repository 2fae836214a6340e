#include "codec/x264_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/session_properties.h"

namespace zorvane {
namespace {

constexpr int kCoreCounts[] = {1, 2, 4, 8, 16};

const char* kindName(EncoderProfile profile) { return profile == EncoderProfile::kHigh ? "take" : "stream"; }

// What every session needs whatever its kind, size or CPUs: each encode call
// gives back its own picture, in length-prefixed NAL units without in-band
// headers, at the caller's key-frame cadence, with the colours the BT.601
// limited-range conversion produces.
void expectEverySession(const x264_param_t& params) {
  EXPECT_EQ(params.i_scenecut_threshold, 0);
  EXPECT_EQ(params.b_repeat_headers, 0);
  EXPECT_EQ(params.b_annexb, 0);
  EXPECT_EQ(params.i_csp, X264_CSP_I420);
  EXPECT_EQ(params.i_log_level, X264_LOG_NONE);
  EXPECT_EQ(params.b_interlaced, 0);
  EXPECT_EQ(params.i_cqm_preset, X264_CQM_FLAT);
  EXPECT_EQ(params.vui.b_fullrange, 0);
  EXPECT_EQ(params.vui.i_colorprim, 6);   // SMPTE 170M
  EXPECT_EQ(params.vui.i_transfer, 6);
  EXPECT_EQ(params.vui.i_colmatrix, 6);
}

void expectOnePictureInOnePictureOut(const x264_param_t& params) {
  EXPECT_EQ(params.b_sliced_threads, 1);
  EXPECT_EQ(params.i_bframe, 0);
  EXPECT_EQ(params.rc.i_lookahead, 0);
  EXPECT_EQ(params.i_sync_lookahead, 0);
  EXPECT_EQ(params.rc.b_mb_tree, 0);
  expectEverySession(params);
}

// A take from superfast's analysis up holds pictures back for a file's
// tools: B-frames in closed GOPs (each fragment's keyframe decodes alone),
// frame threads, half as many again as CPUs and at most six.
void expectHoldingPictures(const x264_param_t& params, int cores) {
  EXPECT_EQ(params.b_sliced_threads, 0);
  EXPECT_GT(params.i_bframe, 0);
  EXPECT_EQ(params.b_open_gop, 0);
  EXPECT_EQ(params.i_threads, std::clamp(cores + cores / 2, 1, 6));
  EXPECT_EQ(params.b_vfr_input, 0);
  expectEverySession(params);
}

// ---------------------------------------------------------------------------
// Sliced threads by size and CPUs, for both kinds and on every CPU count the
// take levels switch on: one thread up to the stream's size and on one CPU,
// at most three up to 1280 x 720, four above. Odd sides are coded one larger
// and count as given.

struct SizeCase {
  int width;
  int height;
  int codedWidth;
  int codedHeight;
  std::array<int, 5> threads;  // on 1, 2, 4, 8, 16 CPUs
};

const SizeCase kSizeCases[] = {
    {640, 360, 640, 360, {1, 1, 1, 1, 1}},
    {641, 361, 642, 362, {1, 3, 3, 3, 3}},
    {1080, 720, 1080, 720, {1, 3, 3, 3, 3}},
    {1280, 720, 1280, 720, {1, 3, 3, 3, 3}},
    {1281, 721, 1282, 722, {1, 3, 4, 4, 4}},
    {1920, 1080, 1920, 1080, {1, 3, 4, 4, 4}},
    {1919, 1079, 1920, 1080, {1, 3, 4, 4, 4}},
    {1, 1, 2, 2, {1, 1, 1, 1, 1}},
};

TEST(X264Parameters, ThreadsAndCodedSizeBySizeAndCores) {
  for (const auto profile : {EncoderProfile::kBaseline, EncoderProfile::kHigh}) {
    for (const int rate : {30, 60}) {
      for (const SizeCase& size : kSizeCases) {
        for (std::size_t at = 0; at < std::size(kCoreCounts); ++at) {
          SCOPED_TRACE(std::string(kindName(profile)) + " " + std::to_string(size.width) + "x" +
                       std::to_string(size.height) + " at " + std::to_string(rate) + " on " +
                       std::to_string(kCoreCounts[at]) + " CPUs");
          auto made = x264Parameters(propertiesFor(profile, rate), size.width, size.height, kCoreCounts[at]);
          ASSERT_TRUE(made.ok()) << made.status().code;
          const x264_param_t& params = made.value().params;
          EXPECT_EQ(params.i_width, size.codedWidth);
          EXPECT_EQ(params.i_height, size.codedHeight);
          if (made.value().levels.adaptive && made.value().levels.start > 0) {
            expectHoldingPictures(params, kCoreCounts[at]);
          } else {
            EXPECT_EQ(params.i_threads, size.threads[at]);
            expectOnePictureInOnePictureOut(params);
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The switches of each kind, and a take's analysis level as it opens. The
// analysis values are x264's own presets': ultrafast subme 0, diamond search,
// 1 reference, no adaptive quantisation; superfast subme 1, diamond, 1
// reference; veryfast subme 2, hexagon, 1 reference; faster subme 4,
// hexagon, trellis, 2 references.

struct SwitchCase {
  const char* name;
  EncoderProfile profile;
  int width;
  int height;
  int rate;
  int cores;
  int analysisLevel;
  bool adaptive;
  int start;
  int highest;
  bool cabac;
  bool transform8x8;
  bool deblock;
  int subme;
  int meMethod;
  int trellis;
  int references;  // those of the highest level the take may reach
  int aqMode;
};

constexpr auto kStream = EncoderProfile::kBaseline;
constexpr auto kTake = EncoderProfile::kHigh;

const SwitchCase kSwitchCases[] = {
    // The stream: Constrained Baseline on any CPUs, and no levels even when asked.
    {"StreamOnOneCpu", kStream, 640, 360, 60, 1, -1, false, 0, 0, false, false, false, 0, X264_ME_DIA, 0, 1, 0},
    {"StreamOnSixteenCpus", kStream, 640, 360, 60, 16, -1, false, 0, 0, false, false, false, 0, X264_ME_DIA, 0, 1, 0},
    {"StreamIgnoresAnAnalysisLevel", kStream, 640, 360, 60, 16, 3, false, 0, 0, false, false, false, 0, X264_ME_DIA,
     0, 1, 0},
    // A take on one CPU: ultrafast with the 8x8 transform and deblocking,
    // CAVLC, at every size.
    {"TakeOnOneCpu", kTake, 1920, 1080, 30, 1, -1, false, 0, 0, false, true, true, 0, X264_ME_DIA, 0, 1, 0},
    {"TakeOnOneCpu1080x720", kTake, 1080, 720, 60, 1, -1, false, 0, 0, false, true, true, 0, X264_ME_DIA, 0, 1, 0},
    // On 2 CPUs the plan's levels too: veryfast, and the cheapest beyond
    // the table.
    {"TakeOnTwoCpus", kTake, 1080, 720, 60, 2, -1, true, 2, 2, true, true, true, 2, X264_ME_HEX, 0, 1, 1},
    {"TakeOnTwoCpus1920x1080At30", kTake, 1920, 1080, 30, 2, -1, true, 2, 2, true, true, true, 2, X264_ME_HEX, 0, 1,
     1},
    {"TakeOnTwoCpus1920x1080At60", kTake, 1920, 1080, 60, 2, -1, true, 0, 1, false, true, true, 0, X264_ME_DIA, 0, 1,
     0},
    // From 4 CPUs the plan's start level, opened with its highest's references.
    {"TakeOnFourCpus1920x1080At30", kTake, 1920, 1080, 30, 4, -1, true, 2, 3, true, true, true, 2, X264_ME_HEX, 0, 2,
     1},
    {"TakeOnFourCpus1920x1080At60", kTake, 1920, 1080, 60, 4, -1, true, 0, 1, false, true, true, 0, X264_ME_DIA, 0, 1,
     0},
    {"TakeOnEightCpus1080x720At30", kTake, 1080, 720, 30, 8, -1, true, 2, 3, true, true, true, 2, X264_ME_HEX, 0, 2,
     1},
    {"TakeOnSixteenCpus1080x720At60", kTake, 1080, 720, 60, 16, -1, true, 2, 3, true, true, true, 2, X264_ME_HEX, 0,
     2, 1},
    {"TakeOnSixteenCpus1920x1080At60", kTake, 1920, 1080, 60, 16, -1, true, 0, 1, false, true, true, 0, X264_ME_DIA, 0,
     1, 0},
    // A level held for the whole take, whatever the CPUs.
    {"TakeHeldAtFasterOnOneCpu", kTake, 1920, 1080, 30, 1, 3, true, 3, 3, true, true, true, 4, X264_ME_HEX, 1, 2, 1},
    {"TakeHeldAtUltrafastOnSixteenCpus", kTake, 1920, 1080, 30, 16, 0, true, 0, 0, false, true, true, 0, X264_ME_DIA,
     0, 1, 0},
};

class SwitchTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, KindAndTakeLevelSetTheSwitches) {
  const SwitchCase& c = GetParam();
  auto properties = propertiesFor(c.profile, c.rate);
  properties.analysisLevel = c.analysisLevel;
  auto made = x264Parameters(properties, c.width, c.height, c.cores);
  ASSERT_TRUE(made.ok()) << made.status().code;
  const x264_param_t& params = made.value().params;
  const TakeLevelPlan& levels = made.value().levels;
  EXPECT_EQ(levels.adaptive, c.adaptive);
  if (c.adaptive) {
    EXPECT_EQ(levels.start, c.start);
    EXPECT_EQ(levels.highest, c.highest);
    EXPECT_EQ(levels.cabac, c.cabac);
  }
  EXPECT_EQ(params.b_cabac != 0, c.cabac);
  EXPECT_EQ(params.analyse.b_transform_8x8 != 0, c.transform8x8);
  EXPECT_EQ(params.b_deblocking_filter != 0, c.deblock);
  EXPECT_EQ(params.analyse.i_subpel_refine, c.subme);
  EXPECT_EQ(params.analyse.i_me_method, c.meMethod);
  EXPECT_EQ(params.analyse.i_trellis, c.trellis);
  EXPECT_EQ(params.i_frame_reference, c.references);
  EXPECT_EQ(params.rc.i_aq_mode, c.aqMode);
  if (c.profile == kStream) {
    // What Baseline allows a decoder to expect.
    EXPECT_EQ(params.analyse.i_weighted_pred, X264_WEIGHTP_NONE);
  }
  if (c.profile == kTake && c.start > 0) {
    expectHoldingPictures(params, c.cores);
  } else {
    expectOnePictureInOnePictureOut(params);
  }
}

// Where the last take ended at the cheapest analysis, the next starts there
// but keeps the table's structure: it holds pictures for B-frames and may
// climb back.
TEST(X264Parameters, ATakeStartingAtTheCheapestAnalysisKeepsTheTablesStructure) {
  auto properties = propertiesFor(EncoderProfile::kHigh, 30);
  properties.lastLevel = 0;
  auto made = x264Parameters(properties, 1920, 1080, 2);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().levels.start, 0);
  EXPECT_EQ(made.value().levels.structure, 2);
  EXPECT_EQ(made.value().params.analyse.i_subpel_refine, 0);
  expectHoldingPictures(made.value().params, 2);
}

INSTANTIATE_TEST_SUITE_P(All, SwitchTest, testing::ValuesIn(kSwitchCases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Rate, key-frame interval and bit rate, the same for both kinds: the rate is
// x264's clock, the interval the shorter of the count and the duration (at
// least one picture), and the VBV buffer holds one second of the bit rate in
// whole kilobits.

struct RateCase {
  const char* name;
  int rate;
  int maxKeyFrameInterval;
  double maxKeyFrameIntervalDuration;
  int averageBitRate;
  int keyintMax;
  int keyintMin;
  int kilobits;
};

const RateCase kRateCases[] = {
    {"OneSecondAt60", 60, 60, 1.0, 4000000, 60, 31, 4000},
    {"DurationShorterThanCount", 30, 30, 0.5, 12000000, 15, 8, 12000},
    {"CountShorterThanDuration", 60, 8, 1.0, 4000000, 8, 5, 4000},
    {"DurationLongerThanCount", 30, 30, 10.0, 4000000, 30, 16, 4000},
    {"FractionOfAPictureInDuration", 24, 48, 1.5, 4000000, 36, 19, 4000},
    {"NoDurationTakesTheCount", 30, 90, 0.0, 4000000, 90, 46, 4000},
    {"NegativeDurationTakesTheCount", 30, 45, -1.0, 4000000, 45, 23, 4000},
    {"DurationUnderOnePicture", 30, 30, 0.01, 4000000, 1, 1, 4000},
    {"LowestRateAndBitRate", 1, 1, 1.0, 1000, 1, 1, 1},
    {"HighestRate", 240, 240, 1.0, 12000000, 240, 121, 12000},
    {"BitRateInWholeKilobits", 25, 50, 1.0, 2500999, 25, 13, 2500},
};

class RateTest : public testing::TestWithParam<RateCase> {};

TEST_P(RateTest, ClockKeyIntervalAndBitRate) {
  const RateCase& c = GetParam();
  for (const auto profile : {kStream, kTake}) {
    SCOPED_TRACE(kindName(profile));
    SessionProperties properties = propertiesFor(profile, c.rate);
    properties.maxKeyFrameInterval = c.maxKeyFrameInterval;
    properties.maxKeyFrameIntervalDuration = c.maxKeyFrameIntervalDuration;
    properties.averageBitRate = c.averageBitRate;
    auto made = x264Parameters(properties, 1280, 720, 2);
    ASSERT_TRUE(made.ok()) << made.status().code;
    const x264_param_t& params = made.value().params;
    EXPECT_EQ(params.i_fps_num, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(params.i_fps_den, 1u);
    EXPECT_EQ(params.i_timebase_num, 1u);
    EXPECT_EQ(params.i_timebase_den, static_cast<std::uint32_t>(c.rate));
    // Rate control counts pictures at the rate, whatever their time stamps.
    EXPECT_EQ(params.b_vfr_input, 0);
    EXPECT_EQ(params.i_keyint_max, c.keyintMax);
    EXPECT_EQ(params.i_keyint_min, c.keyintMin);
    EXPECT_EQ(params.rc.i_rc_method, X264_RC_ABR);
    EXPECT_EQ(params.rc.i_bitrate, c.kilobits);
    EXPECT_EQ(params.rc.i_vbv_max_bitrate, c.kilobits);
    EXPECT_EQ(params.rc.i_vbv_buffer_size, c.kilobits);
  }
}

INSTANTIATE_TEST_SUITE_P(All, RateTest, testing::ValuesIn(kRateCases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// What a session cannot honour, beside the edges it still takes.

struct RefusalCase {
  const char* name;
  void (*change)(SessionProperties&);
  bool takeOnly;  // the stream has no analysis levels to refuse
  bool accepted;
};

const RefusalCase kRefusalCases[] = {
    {"RateZero", [](SessionProperties& p) { p.expectedFrameRate = 0; }, false, false},
    {"RateNegative", [](SessionProperties& p) { p.expectedFrameRate = -30; }, false, false},
    {"RateAbove240", [](SessionProperties& p) { p.expectedFrameRate = 241; }, false, false},
    {"Rate240", [](SessionProperties& p) { p.expectedFrameRate = 240; }, false, true},
    {"Rate1", [](SessionProperties& p) { p.expectedFrameRate = 1; }, false, true},
    {"BitRateUnder1000", [](SessionProperties& p) { p.averageBitRate = 999; }, false, false},
    {"BitRateZero", [](SessionProperties& p) { p.averageBitRate = 0; }, false, false},
    {"BitRate1000", [](SessionProperties& p) { p.averageBitRate = 1000; }, false, true},
    {"KeyIntervalZero", [](SessionProperties& p) { p.maxKeyFrameInterval = 0; }, false, false},
    {"KeyIntervalNegative", [](SessionProperties& p) { p.maxKeyFrameInterval = -1; }, false, false},
    {"KeyIntervalOne", [](SessionProperties& p) { p.maxKeyFrameInterval = 1; }, false, true},
    {"AnalysisLevelPastTheLast", [](SessionProperties& p) { p.analysisLevel = kTakeLevelCount; }, true, false},
    {"AnalysisLevelFarOut", [](SessionProperties& p) { p.analysisLevel = 100; }, true, false},
    {"AnalysisLevelTheLast", [](SessionProperties& p) { p.analysisLevel = kTakeLevelCount - 1; }, true, true},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesWhatTheSessionCannotHonour) {
  for (const auto profile : {kStream, kTake}) {
    if (GetParam().takeOnly && profile == kStream) continue;
    SCOPED_TRACE(kindName(profile));
    SessionProperties properties = propertiesFor(profile, 60);
    GetParam().change(properties);
    for (const int cores : kCoreCounts) {
      auto made = x264Parameters(properties, 1920, 1080, cores);
      if (GetParam().accepted) {
        EXPECT_TRUE(made.ok()) << "on " << cores << " CPUs: " << made.status().code;
      } else {
        EXPECT_EQ(made.status().code, status_code::kEncoderParameters) << "on " << cores << " CPUs";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, RefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Mid-take, a level changes the analysis and the references within those
// opened, and nothing else: CABAC, the 8x8 transform, the profile, the rate
// control and the threads stay as the movie's one avcC and the open encoder
// have them.

TEST(X264Parameters, TakeLevelChangesOnlyTheAnalysis) {
  // Opened at veryfast with faster's two references.
  auto made = x264Parameters(propertiesFor(kTake, 30), 1080, 720, 8);
  ASSERT_TRUE(made.ok());
  x264_param_t opened;
  std::memcpy(&opened, &made.value().params, sizeof opened);
  ASSERT_EQ(opened.i_frame_reference, 2);
  ASSERT_EQ(opened.b_cabac, 1);

  struct LevelCase {
    int level;
    int openedReferences;
    int subme;
    int meMethod;
    int trellis;
    int references;
  };
  const LevelCase cases[] = {
      {0, 2, 0, X264_ME_DIA, 0, 1}, {1, 2, 1, X264_ME_DIA, 0, 1}, {2, 2, 2, X264_ME_HEX, 0, 1},
      {3, 2, 4, X264_ME_HEX, 1, 2}, {3, 1, 4, X264_ME_HEX, 1, 1},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(std::string(kTakeLevelPresets[c.level]) + " opened with " + std::to_string(c.openedReferences) +
                 " references");
    x264_param_t changed;
    std::memcpy(&changed, &opened, sizeof changed);
    applyTakeLevel(changed, c.level, c.openedReferences);
    EXPECT_EQ(changed.analyse.i_subpel_refine, c.subme);
    EXPECT_EQ(changed.analyse.i_me_method, c.meMethod);
    EXPECT_EQ(changed.analyse.i_trellis, c.trellis);
    EXPECT_EQ(changed.i_frame_reference, c.references);
    EXPECT_EQ(changed.analyse.b_transform_8x8, 1) << "High keeps the 8x8 transform at every level";
    EXPECT_EQ(takeLevelReferences(c.level), c.level == 3 ? 2 : 1);

    // Everything outside the analysis and the references is byte for byte as opened.
    x264_param_t rest;
    std::memcpy(&rest, &changed, sizeof rest);
    std::memcpy(&rest.analyse, &opened.analyse, sizeof rest.analyse);
    rest.i_frame_reference = opened.i_frame_reference;
    EXPECT_EQ(std::memcmp(&rest, &opened, sizeof rest), 0);
  }
}

}  // namespace
}  // namespace zorvane
