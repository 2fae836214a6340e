#include "platform/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvane {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// An image in its own bytes; bytesPerRow may exceed 4 x width, as in the
// encoders' pixel buffers.
struct Picture {
  int width;
  int height;
  int bytesPerRow;
  std::vector<std::uint8_t> bytes;

  Picture(int w, int h, int padding = 0, std::uint8_t fill = 0)
      : width(w), height(h), bytesPerRow(w * 4 + padding), bytes(static_cast<std::size_t>(bytesPerRow) * h, fill) {}
  ImageView view() { return {bytes.data(), width, height, bytesPerRow}; }
  ConstImageView constView() const { return {bytes.data(), width, height, bytesPerRow}; }
  std::uint8_t* at(int x, int y) { return &bytes[static_cast<std::size_t>(y) * bytesPerRow + x * 4]; }
  Pixel pixel(int x, int y) {
    const std::uint8_t* p = at(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
  void set(int x, int y, Pixel value) { std::copy(value.begin(), value.end(), at(x, y)); }
};

// Quadrants in R,G,B,A: top-left red, top-right green, bottom-left blue,
// bottom-right white.
constexpr Pixel kRed{200, 0, 0, 255};
constexpr Pixel kGreen{0, 200, 0, 255};
constexpr Pixel kBlue{0, 0, 200, 255};
constexpr Pixel kWhite{250, 250, 250, 255};

Picture quadrants(int width, int height) {
  Picture picture(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      picture.set(x, y, bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed));
    }
  }
  return picture;
}

TEST(PermuteRgbaToBgra, SwapsRedAndBlue) {
  Picture source(3, 2);
  source.set(1, 1, {10, 20, 30, 255});
  Picture destination(3, 2, 8);
  ASSERT_TRUE(permuteRgbaToBgra(source.constView(), destination.view(), false).ok());
  EXPECT_EQ(destination.pixel(1, 1), (Pixel{30, 20, 10, 255}));
}

TEST(PermuteRgbaToBgra, WorksInPlace) {
  Picture image(17, 3);
  image.set(16, 2, {10, 20, 30, 255});
  ASSERT_TRUE(permuteRgbaToBgra(image.constView(), image.view(), false).ok());
  EXPECT_EQ(image.pixel(16, 2), (Pixel{30, 20, 10, 255}));
}

TEST(PermuteRgbaToBgra, ReversesRowsOnRequest) {
  Picture source(2, 3);
  for (int y = 0; y < 3; ++y) source.set(0, y, {static_cast<std::uint8_t>(y), 0, 100, 255});
  Picture destination(2, 3, 4);
  ASSERT_TRUE(permuteRgbaToBgra(source.constView(), destination.view(), true).ok());
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(destination.pixel(0, y), (Pixel{100, 0, static_cast<std::uint8_t>(2 - y), 255})) << "row " << y;
  }
}

TEST(PermuteRgbaToBgra, RefusesMismatchedOrOverlappingImages) {
  Picture small(2, 2);
  Picture large(3, 2);
  EXPECT_EQ(permuteRgbaToBgra(small.constView(), large.view(), false).code, status_code::kConversionFailed);
  // Reversing rows in place would overwrite rows not yet read.
  EXPECT_EQ(permuteRgbaToBgra(small.constView(), small.view(), true).code, status_code::kConversionFailed);
  EXPECT_EQ(permuteRgbaToBgra({nullptr, 2, 2, 8}, small.view(), false).code, status_code::kConversionFailed);
}

struct ReflectCase {
  const char* name;
  int height;
  int padding;
};
const ReflectCase kReflectCases[] = {{"EvenRows", 4, 0}, {"OddRows", 5, 12}, {"OneRow", 1, 0}};

class ReflectVerticallyTest : public testing::TestWithParam<ReflectCase> {};

TEST_P(ReflectVerticallyTest, ExchangesRowKWithItsMirror) {
  const int height = GetParam().height;
  Picture image(3, height, GetParam().padding, 0xee);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < 3; ++x) image.set(x, y, {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x), 7, 9});
  }
  ASSERT_TRUE(reflectVertically(image.view()).ok());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(image.pixel(x, y), (Pixel{static_cast<std::uint8_t>(height - 1 - y), static_cast<std::uint8_t>(x), 7, 9}));
    }
    // The padding past each row is not the image's.
    if (GetParam().padding > 0) {
      EXPECT_EQ(image.bytes[static_cast<std::size_t>(y) * image.bytesPerRow + 12], 0xee);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, ReflectVerticallyTest, testing::ValuesIn(kReflectCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ScaleCase {
  const char* name;
  int sourceWidth;
  int sourceHeight;
  int width;
  int height;
};
const ScaleCase kScaleCases[] = {
    {"HalveEachSide", 64, 48, 32, 24},
    {"ShrinkToOddSize", 192, 108, 65, 37},
    {"Enlarge", 40, 30, 130, 70},
    {"StretchAcrossOnly", 64, 64, 128, 64},
};

class ScaleImageTest : public testing::TestWithParam<ScaleCase> {
 protected:
  // The colour well inside each destination quadrant, away from the edges
  // where the filter blends neighbours. libyuv's fixed-point filters lose up
  // to 2 levels of a flat area at fractional ratios (255 becomes 253).
  static void expectQuadrants(Picture& picture, const Pixel& topLeft, const Pixel& topRight,
                              const Pixel& bottomLeft, const Pixel& bottomRight) {
    const int left = picture.width / 4;
    const int right = picture.width * 3 / 4;
    const int top = picture.height / 4;
    const int bottom = picture.height * 3 / 4;
    expectNear(picture.pixel(left, top), topLeft, "top left");
    expectNear(picture.pixel(right, top), topRight, "top right");
    expectNear(picture.pixel(left, bottom), bottomLeft, "bottom left");
    expectNear(picture.pixel(right, bottom), bottomRight, "bottom right");
  }
  static void expectNear(const Pixel& actual, const Pixel& expected, const char* where) {
    for (int channel = 0; channel < 4; ++channel) {
      EXPECT_NEAR(actual[channel], expected[channel], 3) << where << ", channel " << channel;
    }
  }
};

TEST_P(ScaleImageTest, KeepsQuadrantsInPlace) {
  const auto& c = GetParam();
  const Picture source = quadrants(c.sourceWidth, c.sourceHeight);
  Picture destination(c.width, c.height, 20);
  ASSERT_TRUE(scaleImage(source.constView(), destination.view(), false).ok());
  expectQuadrants(destination, kRed, kGreen, kBlue, kWhite);
}

TEST_P(ScaleImageTest, ReversedRowsPutTheTopAtTheBottom) {
  const auto& c = GetParam();
  const Picture source = quadrants(c.sourceWidth, c.sourceHeight);
  Picture destination(c.width, c.height);
  ASSERT_TRUE(scaleImage(source.constView(), destination.view(), true).ok());
  expectQuadrants(destination, kBlue, kWhite, kRed, kGreen);
}

INSTANTIATE_TEST_SUITE_P(All, ScaleImageTest, testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShrinkCase {
  const char* name;
  int sourceWidth;
  int sourceHeight;
  int width;
  int height;
};

// The preview's exact 3x, the default take's 1.78x (1920 to 1080 wide, where
// a bilinear filter reads only two of every source pixel's neighbours) and
// the fitted take's 1.5x.
const ShrinkCase kShrinkCases[] = {
    {"preview_by_3", 1920, 1080, 640, 360},
    {"take_1080x720_by_1_78", 1920, 1080, 1080, 608},
    {"take_by_1_5", 1920, 1080, 1280, 720},
};

class ShrinkTest : public testing::TestWithParam<ShrinkCase> {};

// A one-pixel checker of black and white has no picture in it at these
// sizes, only detail finer than a destination pixel: averaged it is grey
// everywhere. A filter that keeps one source pixel of each block, or reads
// only a few, shows the checker, or bands, instead.
TEST_P(ShrinkTest, OnePixelCheckerAveragesToGrey) {
  const auto& c = GetParam();
  Picture source(c.sourceWidth, c.sourceHeight);
  for (int y = 0; y < c.sourceHeight; ++y) {
    for (int x = 0; x < c.sourceWidth; ++x) {
      const std::uint8_t v = (x + y) % 2 ? 255 : 0;
      source.set(x, y, {v, v, v, 255});
    }
  }
  Picture destination(c.width, c.height);
  ASSERT_TRUE(scaleRgbaToBgra(source.constView(), destination.view(), true).ok());
  int worst = 0;
  // The outermost pixels see the edge of the picture.
  for (int y = 2; y < c.height - 2; ++y) {
    for (int x = 2; x < c.width - 2; ++x) {
      const Pixel p = destination.pixel(x, y);
      for (int channel = 0; channel < 3; ++channel) worst = std::max(worst, std::abs(p[channel] - 128));
      ASSERT_EQ(p[3], 255);
    }
  }
  EXPECT_LE(worst, 12) << "the checker survives the shrink";
}

INSTANTIATE_TEST_SUITE_P(All, ShrinkTest, testing::ValuesIn(kShrinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleRgbaToBgra, SwapsRedAndBlueAndReversesRows) {
  Picture source(8, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) source.set(x, y, y < 3 ? Pixel{200, 100, 10, 255} : Pixel{20, 40, 60, 255});
  }
  Picture destination(4, 4, 12);
  ASSERT_TRUE(scaleRgbaToBgra(source.constView(), destination.view(), true).ok());
  // The source's top half is the bottom of the picture, now B,G,R,A.
  const Pixel top = destination.pixel(1, 0);
  const Pixel bottom = destination.pixel(1, 3);
  const Pixel expectedTop{60, 40, 20, 255};
  const Pixel expectedBottom{10, 100, 200, 255};
  for (int channel = 0; channel < 4; ++channel) {
    EXPECT_NEAR(top[channel], expectedTop[channel], 3) << channel;
    EXPECT_NEAR(bottom[channel], expectedBottom[channel], 3) << channel;
  }
}

TEST(ScaleImage, RefusesEmptyImages) {
  Picture picture(4, 4);
  EXPECT_EQ(scaleImage({picture.bytes.data(), 0, 4, 16}, picture.view(), false).code,
            status_code::kConversionFailed);
  EXPECT_EQ(scaleImage(picture.constView(), {nullptr, 4, 4, 16}, false).code, status_code::kConversionFailed);
}

TEST(ClearImage, ZeroesOnlyTheViewedRectangle) {
  Picture picture(6, 5, 0, 0x55);
  // The 2 x 3 rectangle at (1, 1), as a fitted picture inside a buffer.
  clearImage({picture.at(1, 1), 2, 3, picture.bytesPerRow});
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x < 3 && y >= 1 && y < 4;
      const std::uint8_t expected = inside ? 0 : 0x55;
      EXPECT_EQ(picture.pixel(x, y), (Pixel{expected, expected, expected, expected})) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

// A 4:2:0 picture in 64-byte aligned storage, as the sessions' workers keep
// theirs; `offset` shifts every plane off the alignment.
struct Planar {
  int width;
  int height;
  std::vector<std::uint8_t> storage;
  PlanarView view;

  Planar(int w, int h, int offset = 0) : width(w), height(h) {
    const int stride = (w + 63) / 64 * 64 + 64;
    const int chromaStride = (w / 2 + 63) / 64 * 64 + 64;
    storage.assign(static_cast<std::size_t>(stride) * h + static_cast<std::size_t>(chromaStride) * h + 256, 0);
    auto* base = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + 63) / 64 * 64 + static_cast<std::uintptr_t>(offset));
    view = {{base, base + stride * h, base + stride * h + chromaStride * (h / 2)}, {stride, chromaStride, chromaStride},
            w, h};
  }
  ConstPlanarView constView() const {
    return {{view.planes[0], view.planes[1], view.planes[2]}, {view.strides[0], view.strides[1], view.strides[2]},
            width, height};
  }
  int y(int x, int row) const { return view.planes[0][row * view.strides[0] + x]; }
};

struct PlanarShrinkCase {
  const char* name;
  int width;
  int height;
  int offset;  // 0: the destination is aligned; else zimg writes aside and copies
};

// The preview's exact 3x and the 1080x720 take's 1.78x, aligned and not.
const PlanarShrinkCase kPlanarShrinkCases[] = {
    {"preview_by_3", 640, 360, 0},
    {"take_by_1_78", 1080, 608, 0},
    {"take_by_1_78_unaligned", 1080, 608, 2},
};

class PlanarShrinkTest : public testing::TestWithParam<PlanarShrinkCase> {};

// The 4:2:0 path the sessions use: one conversion at the source's size, then
// each session's shrink. A one-pixel checker averages to grey (Y 126 in
// limited range); a filter that keeps one pixel of a block, or reads a few,
// shows the checker or bands.
TEST_P(PlanarShrinkTest, OnePixelCheckerAveragesToGrey) {
  const auto& c = GetParam();
  Picture source(1920, 1080);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      const std::uint8_t v = (x + y) % 2 ? 255 : 0;
      source.set(x, y, {v, v, v, 255});
    }
  }
  Planar full(1920, 1080);
  ASSERT_TRUE(rgbaToI420(source.constView(), full.view, true).ok());
  Planar shrunk(c.width, c.height, c.offset);
  ASSERT_TRUE(scaleI420(full.constView(), shrunk.view).ok());
  int worst = 0;
  for (int y = 2; y < c.height - 2; ++y) {
    for (int x = 2; x < c.width - 2; ++x) worst = std::max(worst, std::abs(shrunk.y(x, y) - 126));
  }
  EXPECT_LE(worst, 10) << "the checker survives the shrink";
}

INSTANTIATE_TEST_SUITE_P(All, PlanarShrinkTest, testing::ValuesIn(kPlanarShrinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The conversion is BT.601 with limited range, as the sessions' VUI says,
// and reversed rows put the source's first row at the bottom.
TEST(RgbaToI420, Bt601LimitedRangeWithRowsReversed) {
  const Picture source = quadrants(64, 32);
  Planar planar(64, 32);
  ASSERT_TRUE(rgbaToI420(source.constView(), planar.view, true).ok());
  // White (250) at the source's bottom right lands top right: Y = 16 + 219 * 250 / 255.
  EXPECT_NEAR(planar.y(48, 8), 231, 2);
  // Red (200, 0, 0) at the source's top left lands bottom left: Y = 16 + 0.257 * 200.
  EXPECT_NEAR(planar.y(8, 24), 67, 2);
}

TEST(ScaleI420, RefusesOddSidesAndCopiesAtTheSameSize) {
  Planar a(64, 32);
  Planar b(64, 32, 2);
  clearI420(a.view);
  a.view.planes[0][5 * a.view.strides[0] + 7] = 200;
  ASSERT_TRUE(scaleI420(a.constView(), b.view).ok());
  EXPECT_EQ(b.y(7, 5), 200);
  EXPECT_EQ(b.y(8, 5), 16);
  PlanarView odd = b.view;
  odd.width = 63;
  EXPECT_FALSE(scaleI420(a.constView(), odd).ok());
}

}  // namespace
}  // namespace zorvane
