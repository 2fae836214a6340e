/*
 * Checks that a camera sample, a run of NAL units with 4-byte lengths, is walked to its end and
 * reported as a keyframe when it holds an IDR unit. Small builders assemble the samples for a
 * table of valid and malformed cases. Two further tests cover a sample without a buffer and the
 * exact upper size limit.
 */
#include "recording/recording_keyframe.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/limits.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One NAL unit after its 4-byte big-endian length.
Bytes nal(std::uint8_t header, std::size_t payload) {
  // The length counts the header byte but not itself: a payload of 20 is written as 21 and takes
  // 25 bytes in all.
  std::size_t length = payload + 1;
  Bytes bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), header};
  // Fills only the added bytes, leaving the length and header as written.
  bytes.resize(bytes.size() + payload, 0xAB);
  return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct KeyframeCase {
  const char* name;
  Bytes data;
  // Ignored when an error is expected.
  bool keyframe;
  const char* error;  // nullptr when the sample is valid
};

// The type is the low five bits, so 0x65 and 0x25 are both type 5 and differ only in the reference
// bits above.
const std::uint8_t kIdr = 0x65;     // nal_ref_idc 3, type 5
const std::uint8_t kSlice = 0x41;   // type 1
const std::uint8_t kSei = 0x06;     // type 6

// Five bytes, a length and a bare header, is the smallest valid sample; shorter ones share the
// message of oversized ones. The malformed rows mostly begin with a valid unit, so finding an IDR
// first must not end the walk: one row claims 9 bytes where 3 remain, another leaves 2 bytes where
// a length needs 4.
const KeyframeCase kCases[] = {
    {"idr_alone", nal(kIdr, 20), true, nullptr},
    {"slice_alone", nal(kSlice, 20), false, nullptr},
    {"sei_then_idr", join({nal(kSei, 3), nal(kIdr, 40)}), true, nullptr},
    {"two_slices", join({nal(kSlice, 10), nal(kSlice, 10)}), false, nullptr},
    {"idr_type_with_other_ref_bits", nal(0x25, 4), true, nullptr},
    {"smallest_sample", nal(kSlice, 0), false, nullptr},
    {"empty", {}, false, "camera sample too large"},
    {"four_bytes", {0, 0, 0, 0}, false, "camera sample too large"},
    {"zero_length_nal", join({nal(kSlice, 4), Bytes{0, 0, 0, 0, 0x41}}), false, "invalid camera NAL size"},
    {"last_length_runs_past_the_end", join({nal(kIdr, 10), Bytes{0, 0, 0, 9, 0x41, 1, 2}}), false,
     "invalid camera NAL size"},
    {"length_of_everything", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x65, 1}, false, "invalid camera NAL size"},
    {"trailing_partial_header", join({nal(kIdr, 10), Bytes{0, 0}}), false, "invalid camera NAL header"},
};

class RecordingKeyframeTest : public testing::TestWithParam<KeyframeCase> {};

TEST_P(RecordingKeyframeTest, WalksEveryNalUnit) {
  EncodedSample sample;
  sample.data = std::make_shared<const Bytes>(GetParam().data);
  auto result = recordingKeyframe(sample);
  if (GetParam().error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().description(), GetParam().error);
  } else {
    // The streamed description is evaluated only when the assertion fails, so failure() is not
    // called on a good result.
    ASSERT_TRUE(result.ok()) << result.failure().description();
    EXPECT_EQ(result.value(), GetParam().keyframe);
  }
}

INSTANTIATE_TEST_SUITE_P(All, RecordingKeyframeTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingKeyframe, RefusesASampleWithoutBytes) {
  EncodedSample sample;
  // No buffer is assigned, which has its own message, unlike the assigned but empty one in the
  // table.
  auto result = recordingKeyframe(sample);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().description(), "camera sample has no bytes");
}

TEST(RecordingKeyframe, RefusesASampleLargerThanARawFrame) {
  EncodedSample sample;
  // Length and header add 5 bytes to the payload, hence the limit minus 4 to end up one above it.
  Bytes data = nal(kIdr, static_cast<std::size_t>(kMaximumRawBytes) - 4);  // one byte over
  ASSERT_EQ(data.size(), static_cast<std::size_t>(kMaximumRawBytes) + 1);
  sample.data = std::make_shared<const Bytes>(data);
  auto result = recordingKeyframe(sample);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().description(), "camera sample too large");

  // Now exactly at the limit. The length must drop too, or it would run one byte past the end and
  // the sample would be refused for that instead.
  data.pop_back();
  data[3] -= 1;  // the NAL shrinks with the sample (no borrow: 8294397 = 0x7E8FFD)
  // The sample holds its own copy, so the edits to data reach it only through a new buffer.
  sample.data = std::make_shared<const Bytes>(data);
  auto fits = recordingKeyframe(sample);
  ASSERT_TRUE(fits.ok()) << fits.failure().description();
  EXPECT_TRUE(fits.value());
}

}  // namespace
}  // namespace zorvane
