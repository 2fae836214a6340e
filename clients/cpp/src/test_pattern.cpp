/*
 * Draws RGBA test pictures and reads a frame number back from a luma plane. render paints moving
 * bars, a strip of black and white cells across the top eighth that holds the counter's low 16
 * bits and four check bits, and the full counter as digits. readCounter samples the same cells, so
 * the strip height, cellEdge and checkBits must stay the same for both.
 */
#include "zorvane-client/test_pattern.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zorvane::client {
namespace {

// 3 x 5 digits, one row per entry, bit 2 is the left column.
constexpr std::uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Eight saturated bars, a classic layout that stresses chroma.
constexpr Rgb kBars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

std::uint16_t checkBits(std::uint16_t value) {
  // The nibbles summed, offset so that neither an all-black nor an all-white
  // strip passes as a counter.
  int sum = (value >> 12) + ((value >> 8) & 0xF) + ((value >> 4) & 0xF) + (value & 0xF) + 5;
  // An all-black strip reads as value 0, whose check is 5, not 0; an all-white one reads as
  // 0xFFFF, whose check is 65 & 15 = 1, not 15.
  return static_cast<std::uint16_t>(sum & 0xF);
}

class Canvas {
 public:
  Canvas(std::span<std::uint8_t> rgba, int width, int height) : rgba_(rgba), width_(width), height_(height) {}

  // Picture row y lives in memory row height - 1 - y.
  std::uint8_t* pixel(int x, int y) {
    // No bounds check here: fill clamps its corners first, and render passes only rows inside the
    // picture.
    return rgba_.data() + (static_cast<std::size_t>(height_ - 1 - y) * width_ + x) * 4;
  }

  void fill(int x0, int y0, int x1, int y1, Rgb colour) {
    // Parts outside the picture are cut off, and a rectangle left empty by clamping draws nothing.
    x0 = std::clamp(x0, 0, width_);
    x1 = std::clamp(x1, 0, width_);
    y0 = std::clamp(y0, 0, height_);
    y1 = std::clamp(y1, 0, height_);
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* p = pixel(x0, y);
      for (int x = x0; x < x1; ++x, p += 4) {
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
        p[3] = 255;
      }
    }
  }

 private:
  std::span<std::uint8_t> rgba_;
  int width_;
  int height_;
};

// Each edge comes from the cell index, not from adding up a rounded cell width, so neighbours
// share an edge and the last one lands exactly on width.
int cellEdge(int cell, int width) { return static_cast<int>(static_cast<long long>(cell) * width / kCounterCells); }

}  // namespace

TestPattern::TestPattern(int width, int height) : width_(width), height_(height) {}

std::vector<std::uint8_t> TestPattern::frame(std::uint64_t counter) const {
  std::vector<std::uint8_t> rgba(frameBytes());
  render(counter, rgba);
  return rgba;
}

void TestPattern::render(std::uint64_t counter, std::span<std::uint8_t> rgba) const {
  // A buffer that is too small is left untouched. The size test also protects the divisions by
  // width_ below.
  if (rgba.size() < frameBytes() || width_ <= 0 || height_ <= 0) return;
  Canvas canvas(rgba, width_, height_);
  int stripHeight = std::max(1, height_ / 8);

  // Bars moving right by width/240 pixels a frame (a full turn every 4 s at
  // 60 fps), darkening towards the bottom so rows differ as well as columns.
  int barWidth = std::max(1, width_ / 8);
  // At width 1920 the step is 8 pixels, so counter 240 brings the shift back to 0.
  int shift = static_cast<int>((counter * std::max(1, width_ / 240)) % static_cast<std::uint64_t>(width_));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width_) * 4);
  for (int y = stripHeight; y < height_; ++y) {
    // Falls from 256, full brightness, to just above half: at height 1080 the strip is 135 rows
    // and the last row gets 256 - 127 = 129.
    int shade = 256 - (y - stripHeight) * 128 / std::max(1, height_ - stripHeight);
    for (int x = 0; x < width_; ++x) {
      // Adding width_ keeps the left side of % from going negative. The final % 8 handles widths
      // that 8 does not divide: at width 20 a bar is 2 wide, and column 16 with no shift gives 8,
      // which wraps to bar 0.
      const Rgb& bar = kBars[((x + width_ - shift) % width_) / barWidth % 8];
      std::uint8_t* p = &row[static_cast<std::size_t>(x) * 4];
      p[0] = static_cast<std::uint8_t>(bar.r * shade >> 8);
      p[1] = static_cast<std::uint8_t>(bar.g * shade >> 8);
      p[2] = static_cast<std::uint8_t>(bar.b * shade >> 8);
      p[3] = 255;
    }
    std::memcpy(canvas.pixel(0, y), row.data(), row.size());
  }

  auto value = static_cast<std::uint16_t>(counter & 0xFFFF);
  // Counter 1 has check 1 + 5 = 6, giving the bits 0x16.
  std::uint32_t bits = (static_cast<std::uint32_t>(value) << 4) | checkBits(value);
  for (int cell = 0; cell < kCounterCells; ++cell) {
    // The highest bit goes in the leftmost cell, the order in which readCounter shifts them in.
    bool one = (bits >> (kCounterCells - 1 - cell)) & 1;
    canvas.fill(cellEdge(cell, width_), 0, cellEdge(cell + 1, width_), stripHeight,
                one ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
  }

  // Digits in the middle, on a black plate, each font pixel a square of
  // `scale` pixels.
  std::string digits = std::to_string(counter);
  int scale = std::max(1, height_ / 40);
  // Four font columns per digit: three drawn and one blank as a gap.
  int digitsWidth = static_cast<int>(digits.size()) * 4 * scale;
  // Negative when the number is wider than the picture; fill then clips both ends.
  int left = (width_ - digitsWidth) / 2;
  int top = (height_ - 5 * scale) / 2;
  canvas.fill(left - scale, top - scale, left + digitsWidth + scale, top + 6 * scale, Rgb{0, 0, 0});
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int x0 = left + static_cast<int>(i) * 4 * scale;
    const auto& glyph = kDigits[digits[i] - '0'];
    for (int gy = 0; gy < 5; ++gy) {
      for (int gx = 0; gx < 3; ++gx) {
        if ((glyph[gy] >> (2 - gx)) & 1) {
          canvas.fill(x0 + gx * scale, top + gy * scale, x0 + (gx + 1) * scale, top + (gy + 1) * scale,
                      Rgb{255, 255, 255});
        }
      }
    }
  }
}

std::vector<std::uint8_t> solidFrame(int width, int height, Rgb colour) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  Canvas(rgba, width, height).fill(0, 0, width, height, colour);
  return rgba;
}

std::vector<std::uint8_t> quadrantFrame(int width, int height, Rgb topLeft, Rgb topRight, Rgb bottomLeft,
                                        Rgb bottomRight) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  Canvas canvas(rgba, width, height);
  // Odd sizes give the extra column or row to the right and bottom: width 5 splits into 2 and 3.
  int midX = width / 2;
  int midY = height / 2;
  canvas.fill(0, 0, midX, midY, topLeft);
  canvas.fill(midX, 0, width, midY, topRight);
  canvas.fill(0, midY, midX, height, bottomLeft);
  canvas.fill(midX, midY, width, height, bottomRight);
  return rgba;
}

// Rows here run downwards from the start of the plane, unlike the bottom-up memory of the drawn
// frames.
std::optional<std::uint16_t> readCounter(std::span<const std::uint8_t> luma, int stride, PictureRect rect) {
  int stripHeight = std::max(1, rect.height / 8);
  if (rect.width < kCounterCells || stripHeight < 1) return std::nullopt;
  std::uint32_t bits = 0;
  for (int cell = 0; cell < kCounterCells; ++cell) {
    // The middle half of each cell, away from the edges that scaling and
    // coding blur.
    int x0 = cellEdge(cell, rect.width);
    int x1 = cellEdge(cell + 1, rect.width);
    // A cell 96 pixels wide is sampled from 24 to 72. Under 4 pixels the margin rounds to zero and
    // the whole cell counts.
    int quarterX = (x1 - x0) / 4;
    int quarterY = stripHeight / 4;
    int sum = 0;
    int count = 0;
    for (int y = quarterY; y < stripHeight - quarterY; ++y) {
      for (int x = x0 + quarterX; x < x1 - quarterX; ++x) {
        std::size_t at = static_cast<std::size_t>(rect.y + y) * stride + rect.x + x;
        if (at >= luma.size()) return std::nullopt;
        sum += luma[at];
        ++count;
      }
    }
    if (count == 0) return std::nullopt;
    // The mean decides the bit, so a few stray pixels do not flip it.
    bits = (bits << 1) | (sum / count >= 128 ? 1 : 0);
  }
  auto value = static_cast<std::uint16_t>(bits >> 4);
  // A mismatch means the strip was damaged or absent. Only 16 bits come back, so counter 65536
  // reads as 0.
  if ((bits & 0xF) != checkBits(value)) return std::nullopt;
  return value;
}

}  // namespace zorvane::client
