// Decodes H.264 with FFmpeg's libavcodec, so tests judge our encoder output
// with a decoder nobody here wrote.
//
//   auto decoded = decodeLengthPrefixed(samples, sps, pps);
//   ASSERT_TRUE(decoded.ok) << decoded.error;
//   EXPECT_EQ(decoded.frames[0].width, 640);
//   auto [r, g, b] = decoded.frames[0].rgbAt(10, 10);
//
// Frames come out in presentation order (there are no B-frames in our
// streams, so that is also decode order), one per picture that decoded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::test {

struct DecodedFrame {
  int width = 0;
  int height = 0;
  bool keyframe = false;  // libavcodec flagged the picture as a key frame
  // From the stream's VUI, as H.264 codes them (6 = SMPTE 170M, 1 = BT.709,
  // 2 = unspecified).
  int matrixCoefficients = 2;
  bool fullRange = false;
  // I420 planes, tightly packed: y is width x height, u and v are
  // (width + 1) / 2 x (height + 1) / 2.
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  // R, G, B bytes, width * 3 per row, converted from the planes as BT.601
  // limited range (what our encoder's conversion produces).
  std::vector<std::uint8_t> rgb;

  std::uint8_t lumaAt(int x, int y) const;
  std::array<std::uint8_t, 3> rgbAt(int x, int y) const;
  // Mean of each of R, G, B over the rectangle [x, x + w) x [y, y + h).
  std::array<double, 3> meanRgb(int x, int y, int w, int h) const;
};

struct DecodeOutput {
  bool ok = false;
  std::string error;  // why decoding failed, when !ok
  std::vector<DecodedFrame> frames;
};

// Samples as our encoder writes them: NAL units each after a 4-byte
// big-endian length; sps and pps are raw NAL units (no start code, no length).
// Every sample is one access unit and is sent to the decoder as one packet.
DecodeOutput decodeLengthPrefixed(const std::vector<std::vector<std::uint8_t>>& samples,
                                  const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps);

// A whole Annex B byte stream (start codes), for instance what a stream
// client wrote out; libavcodec's parser splits it into access units.
DecodeOutput decodeAnnexB(const std::vector<std::uint8_t>& stream);

// One length-prefixed sample as Annex B: each NAL after a 4-byte start code.
// Returns an empty vector when a length runs past the end.
std::vector<std::uint8_t> annexBFromLengthPrefixed(const std::vector<std::uint8_t>& sample);

// The nal_unit_type (low 5 bits of the header byte) of each NAL unit of a
// length-prefixed sample; empty when a length runs past the end.
std::vector<int> nalTypesOfLengthPrefixed(const std::vector<std::uint8_t>& sample);

}  // namespace zorvane::test
