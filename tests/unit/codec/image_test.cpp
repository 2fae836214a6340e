#include "codec/image.h"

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
  int worst;   // the largest distance from grey an averaging filter leaves
};

// The preview's exact 3x (box) and the 1080x720 take's 1.78x (bicubic),
// aligned and not, and a 2x box, whose 2 x 2 blocks hold two pixels of each.
// A 3 x 3 block holds five of one and four of the other, so even an exact
// average stays 12 from grey; a point sample or two taps stay about 110.
const PlanarShrinkCase kPlanarShrinkCases[] = {
    {"preview_by_3", 640, 360, 0, 14},
    {"preview_by_3_unaligned", 640, 360, 2, 14},
    {"half", 960, 540, 0, 2},
    {"take_by_1_78", 1080, 608, 0, 10},
    {"take_by_1_78_unaligned", 1080, 608, 2, 10},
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
  EXPECT_LE(worst, c.worst) << "the checker survives the shrink";
}

INSTANTIATE_TEST_SUITE_P(All, PlanarShrinkTest, testing::ValuesIn(kPlanarShrinkCases),
                         [](const auto& test) { return std::string(test.param.name); });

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

// The stream's own path from the raw pixels: averaged, not sampled (a
// one-pixel checker comes out grey), the parent's bottom row on top, the
// quadrants' colours where they belong, and nothing less than a halving.
TEST(RgbaToI420Shrunk, AveragesFlipsAndKeepsTheColours) {
  Picture checker(1920, 1080);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      const std::uint8_t v = (x + y) % 2 ? 255 : 0;
      checker.set(x, y, {v, v, v, 255});
    }
  }
  Planar shrunk(640, 360, 2);
  ASSERT_TRUE(rgbaToI420Shrunk(checker.constView(), shrunk.view, true).ok());
  int worst = 0;
  for (int y = 2; y < 358; ++y) {
    for (int x = 2; x < 638; ++x) worst = std::max(worst, std::abs(shrunk.y(x, y) - 126));
  }
  EXPECT_LE(worst, 10) << "the checker survives the shrink";

  const Picture source = quadrants(128, 64);
  Planar small(32, 16);
  ASSERT_TRUE(rgbaToI420Shrunk(source.constView(), small.view, true).ok());
  // As the full-size conversion has them: white top right, red bottom left.
  EXPECT_NEAR(small.y(24, 4), 231, 2);
  EXPECT_NEAR(small.y(4, 12), 67, 2);
  Planar wider(72, 16);
  EXPECT_FALSE(rgbaToI420Shrunk(source.constView(), wider.view, true).ok()) << "less than half as wide";
}

// Shrunk in two halves on two threads, a frame comes out in the very pixels
// of the shrink on one thread, the rows at the cut included; sizes whose
// halves would not agree are shrunk whole.
TEST(RgbaToI420Shrunk, InHalvesGivesThePixelsOfTheWhole) {
  struct Size {
    int width, height, toWidth, toHeight;
  };
  for (const Size size : {Size{1920, 1080, 640, 360}, Size{1280, 720, 640, 360}, Size{1920, 1080, 960, 540},
                          Size{1920, 1080, 636, 356}}) {
    Picture source(size.width, size.height, /*padding=*/64);
    std::uint32_t noise = 12345;
    for (std::uint8_t& byte : source.bytes) {
      noise = noise * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(noise >> 24);
    }
    Planar whole(size.toWidth, size.toHeight);
    Planar halves(size.toWidth, size.toHeight);
    for (const bool reversed : {true, false}) {
      ASSERT_TRUE(rgbaToI420Shrunk(source.constView(), whole.view, reversed, ShrinkSplit::kNever).ok());
      ASSERT_TRUE(rgbaToI420Shrunk(source.constView(), halves.view, reversed).ok());
      const std::string name = std::to_string(size.toWidth) + "x" + std::to_string(size.toHeight) +
                               (reversed ? " reversed" : "");
      for (int y = 0; y < size.toHeight; ++y) {
        for (int x = 0; x < size.toWidth; ++x) {
          ASSERT_EQ(halves.y(x, y), whole.y(x, y)) << name << " at " << x << "," << y;
        }
      }
      for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < size.toHeight / 2; ++y) {
          const std::uint8_t* a = halves.view.planes[plane] + y * halves.view.strides[plane];
          const std::uint8_t* b = whole.view.planes[plane] + y * whole.view.strides[plane];
          ASSERT_TRUE(std::equal(a, a + size.toWidth / 2, b)) << name << " chroma plane " << plane << " row " << y;
        }
      }
    }
  }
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
