// What recovery takes for a picture as the encoder stores it: NAL units
// behind 4-byte lengths, each one as emulation prevention leaves it.
#include "media/h264.h"

#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PictureCase {
  const char* name;
  Bytes units;
  bool wellFormed;
};

// The lengths must lead exactly to the end. In LengthShortOfTheEnd, a length of 2 leaves one byte
// over, too few for another length; in PageOfZerosAfterAUnit the zeros read as a length of 0,
// refused as in ZeroLength. Inside a unit, two zeros may be followed by 3 but not by 0, 1 or 2.
// ForbiddenBitSet is 0x41 with its top bit set.
const PictureCase kPictureCases[] = {
    {"OneSlice", {0, 0, 0, 3, 0x65, 0x88, 0x84}, true},
    {"TwoUnits", {0, 0, 0, 2, 0x06, 0x80, 0, 0, 0, 2, 0x41, 0x9a}, true},
    {"EmulationPreventionKept", {0, 0, 0, 5, 0x41, 0, 0, 3, 0x01}, true},
    {"Empty", {}, false},
    {"ZeroLength", {0, 0, 0, 0}, false},
    {"LengthPastTheEnd", {0, 0, 0, 4, 0x65, 0x88, 0x84}, false},
    {"LengthShortOfTheEnd", {0, 0, 0, 2, 0x65, 0x88, 0x84}, false},
    {"TruncatedLength", {0, 0, 0, 2, 0x65, 0x88, 0, 0}, false},
    {"ThreeZerosInside", {0, 0, 0, 5, 0x41, 0, 0, 0, 0x01}, false},
    {"StartCodeInside", {0, 0, 0, 5, 0x41, 0, 0, 1, 0x01}, false},
    {"ZeroTwoInside", {0, 0, 0, 5, 0x41, 0, 0, 2, 0x01}, false},
    {"EndsInZero", {0, 0, 0, 3, 0x41, 0x9a, 0}, false},
    {"ForbiddenBitSet", {0, 0, 0, 2, 0xc1, 0x9a}, false},
    {"TypeZero", {0, 0, 0, 2, 0x00, 0x9a}, false},
    {"PageOfZerosAfterAUnit", {0, 0, 0, 2, 0x41, 0x9a, 0, 0, 0, 0, 0, 0, 0, 0}, false},
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const PictureCase& test, std::ostream* out) { *out << test.name; }

class WellFormedPictureTest : public testing::TestWithParam<PictureCase> {};

TEST_P(WellFormedPictureTest, TakesOnlyWhatAnEncoderCouldHaveStored) {
  EXPECT_EQ(isWellFormedPicture(GetParam().units), GetParam().wellFormed);
}

INSTANTIATE_TEST_SUITE_P(All, WellFormedPictureTest, testing::ValuesIn(kPictureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane::h264
