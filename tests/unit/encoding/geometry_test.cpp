/*
 * Checks two functions against tables of worked sizes: streamSize, which fits a frame within a
 * preview, and destinationRectangle, which places a picture in a buffer. Both keep the frame's
 * proportions up to rounding, save where a stream size snaps to the preview or no aspect fit is
 * asked for. In these cases a stream side that isn't snapped comes out even and at least two,
 * while a rectangle may have odd sides.
 */
#include "encoding/geometry.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

struct SizeCase {
  const char* name;
  int frameWidth, frameHeight, previewWidth, previewHeight;
  bool exact;
  StreamSize expected;
};

// In portrait, 360 / 1920 scales 1080 to 202.5, which goes down to the even 202. Full HD in 638 x
// 358 computes to 636 x 358, and takes the preview's 638 only when exact is set. 320 x 180 is as
// near to 322 x 182 but stays, since snapping would enlarge the frame.
const SizeCase kSizeCases[] = {
    {"full_hd", 1920, 1080, 640, 360, false, {640, 360}},
    {"hd", 1280, 720, 640, 360, false, {640, 360}},
    {"four_by_three", 640, 480, 640, 360, false, {480, 360}},
    {"portrait", 1080, 1920, 640, 360, false, {202, 360}},
    {"never_enlarged", 320, 180, 640, 360, false, {320, 180}},
    {"tiny_frame_keeps_two", 2, 2, 640, 360, false, {2, 2}},
    {"thin_frame_at_least_two", 1920, 2, 640, 360, false, {640, 2}},
    {"exact_snaps_within_two", 1920, 1080, 638, 358, true, {638, 358}},
    {"not_exact_keeps_computed", 1920, 1080, 638, 358, false, {636, 358}},
    {"odd_exact_preview", 1920, 1080, 641, 361, true, {641, 361}},
    {"odd_preview_not_exact", 1920, 1080, 641, 361, false, {640, 360}},
    {"exact_larger_than_frame_not_snapped", 320, 180, 322, 182, true, {320, 180}},
    {"exact_far_off_not_snapped", 640, 480, 640, 360, true, {480, 360}},
};

class StreamSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StreamSizeTest, FitsThePreviewBound) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(streamSize(c.frameWidth, c.frameHeight, c.previewWidth, c.previewHeight, c.exact), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, StreamSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FitCase {
  const char* name;
  int frameWidth, frameHeight, bufferWidth, bufferHeight;
  bool aspectFit;
  Rectangle expected;
};

// Rectangles read left, top, width, height. 1920 x 800 in 640 x 360 gets a height of 266.7,
// rounded to 267; the 93 rows left split into 46 above and 47 below.
const FitCase kFitCases[] = {
    {"pillarbox", 640, 480, 1920, 1080, true, {240, 0, 1440, 1080}},
    {"half_rounds_away_from_zero", 1920, 1080, 1080, 720, true, {0, 56, 1080, 608}},
    {"odd_bar_goes_below", 1920, 800, 640, 360, true, {0, 46, 640, 267}},
    {"scaled_up_no_bars", 1280, 720, 1920, 1080, true, {0, 0, 1920, 1080}},
    {"stretch_without_fit", 1920, 1080, 641, 361, false, {0, 0, 641, 361}},
    {"extreme_ratio_keeps_one_row", 1920, 2, 640, 360, true, {0, 179, 640, 1}},
};

class FitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTest, PlacesThePicture) {
  const FitCase& c = GetParam();
  EXPECT_EQ(destinationRectangle(c.frameWidth, c.frameHeight, c.bufferWidth, c.bufferHeight, c.aspectFit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, FitTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
