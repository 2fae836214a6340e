/*
 * Checks the bytes of the packets sent to clients and the refusal of samples that cannot be
 * framed. Two helpers build input: units puts a length before each NAL unit, and sampleOf wraps
 * the bytes together with a format description. Configuration packets are then checked for size
 * fields and parameter sets, frame packets for the walk over the units that finds keyframes and
 * broken lengths. Failures are compared by their text, so changing a message means changing these
 * tables.
 */
#include "stream/packet.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

Bytes units(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& nal : nals) {
    const auto n = nal.size();
    // Four length bytes, highest first, to match the default nalLengthSize of 4 in sampleOf.
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

EncodedSample sampleOf(Bytes data, std::vector<Bytes> sets = {}, int lengthSize = 4) {
  EncodedSample sample;
  sample.data = std::make_shared<const Bytes>(std::move(data));
  auto format = std::make_shared<FormatDescription>();
  format->parameterSets = std::move(sets);
  format->nalLengthSize = lengthSize;
  sample.format = format;
  return sample;
}

TEST(Packet, FramesHeaderInBigEndian) {
  const Bytes empty = packet(kFramePacket, 258, true, {});
  // The length 10 counts what follows it: one type byte, eight id bytes and one keyframe flag. 258
  // is 0x0102, hence the 1, 2 at the end of the id.
  EXPECT_EQ(empty, (Bytes{0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 1, 2, 1}));
}

TEST(Packet, ConfigurationCarriesSizeAndBothSets) {
  const Bytes sps(25, 0x67);
  const Bytes pps(4, 0x68);
  // The third parameter set is there to be left out: the packet must end with the second.
  auto made = configurationPacket(sampleOf(units({{0x65, 1}}), {sps, pps, Bytes(3, 0x68)}), 640, 360);
  ASSERT_TRUE(made.ok());
  const Bytes& bytes = *made.value();
  // 14 header bytes, 8 for the sizes, then 25 and 4 for the sets make 51. The length field leaves
  // out its own four bytes: 47, or 0x2F.
  ASSERT_EQ(bytes.size(), 51u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 14), (Bytes{0, 0, 0, 0x2F, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Four 16-bit values: 0x0280 is 640, 0x0168 is 360, then the set lengths 25 and 4.
  EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 22), (Bytes{0x02, 0x80, 0x01, 0x68, 0, 25, 0, 4}));
  EXPECT_EQ(Bytes(bytes.begin() + 22, bytes.begin() + 47), sps);
  EXPECT_EQ(Bytes(bytes.begin() + 47, bytes.end()), pps);
}

struct ConfigurationCase {
  const char* name;
  std::vector<Bytes> sets;
  int lengthSize;
  std::string error;
};

// Each row breaks one condition and keeps the rest valid: the length size, the upper limit on a
// set, and a set without bytes.
const ConfigurationCase kConfigurationCases[] = {
    {"two_byte_lengths", {Bytes(25, 0x67), Bytes(4, 0x68)}, 2, "H264 parameter set failed (0)"},
    {"set_of_4097_bytes", {Bytes(4097, 0x67), Bytes(4, 0x68)}, 4, "H264 parameter set failed (0)"},
    {"empty_set", {Bytes(25, 0x67), Bytes()}, 4, "H264 parameter set failed (0)"},
};

class ConfigurationTest : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(ConfigurationTest, RefusesUnusableParameterSets) {
  auto made = configurationPacket(sampleOf(units({{0x65, 1}}), GetParam().sets, GetParam().lengthSize), 640, 360);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.failure().description(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(All, ConfigurationTest, ::testing::ValuesIn(kConfigurationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Packet, ConfigurationNeedsADescription) {
  EncodedSample sample = sampleOf(units({{0x65, 1}}));
  sample.format.reset();
  auto made = configurationPacket(sample, 640, 360);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.failure().description(), "missing H264 description");
  // A description is present here, but with one parameter set where two are needed.
  EXPECT_FALSE(configurationPacket(sampleOf(units({{0x65}}), {Bytes(4, 0x67)}), 2, 2).ok());
}

struct PayloadCase {
  const char* name;
  Bytes data;
  bool ok;
  bool keyframe;
  std::string error;
};

// Appends raw bytes with no length of their own, to leave a broken unit after a good one.
Bytes withTail(Bytes data, Bytes tail) {
  data.insert(data.end(), tail.begin(), tail.end());
  return data;
}

// The largest payload is 2097142 bytes; with the 10 header bytes that makes a length field of
// 2097152, or 2 MiB. The 4 taken off in those rows is the prefix that units adds. The "too large"
// message also covers samples under five bytes. The low five bits of a unit's first byte give its
// type: 0x65 is 5, an IDR, and 0x41 is 1, so not a keyframe.
const PayloadCase kPayloadCases[] = {
    {"five_byte_idr", {0, 0, 0, 1, 0x65}, true, true, ""},
    {"five_byte_non_idr", {0, 0, 0, 1, 0x41}, true, false, ""},
    {"idr_after_sei_and_delimiter", units({{0x09, 0xF0}, {0x06, 5, 1, 0}, {0x65, 0x88, 0x84}}), true, true, ""},
    {"largest", units({Bytes(2097142 - 4, 0x41)}), true, false, ""},
    {"one_too_large", units({Bytes(2097143 - 4, 0x41)}), false, false, "encoded sample too large"},
    {"four_bytes", {0, 0, 0, 0}, false, false, "encoded sample too large"},
    {"tail_of_one", withTail(units({{0x41, 1}}), {0}), false, false, "invalid encoded NAL header"},
    {"tail_of_three", withTail(units({{0x41, 1}}), {0, 0, 0}), false, false, "invalid encoded NAL header"},
    {"zero_length", withTail(units({{0x41, 1}}), {0, 0, 0, 0, 0x41}), false, false, "invalid encoded NAL size"},
    {"length_one_past_end", {0, 0, 0, 3, 0x41, 1}, false, false, "invalid encoded NAL size"},
    {"huge_length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, false, false, "invalid encoded NAL size"},
};

class PayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, WalksTheUnitsBeforeFraming) {
  const PayloadCase& c = GetParam();
  auto made = framePacket(sampleOf(c.data), 7);
  // failure() is called only when there is one, as the message is also built for rows that
  // succeed.
  ASSERT_EQ(made.ok(), c.ok) << (made.ok() ? "" : made.failure().description());
  if (!c.ok) {
    EXPECT_EQ(made.failure().description(), c.error);
    return;
  }
  EXPECT_EQ(made.value().keyframe, c.keyframe);
  const Bytes& bytes = *made.value().bytes;
  // The payload must come through unchanged, length prefixes included.
  const Bytes expected = packet(kFramePacket, 7, c.keyframe, c.data);
  EXPECT_EQ(bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(All, PayloadTest, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Packet, SampleWithoutBytesIsRefused) {
  // No data is attached, unlike in sampleOf, so this must be caught before the bytes are read.
  EncodedSample sample;
  auto made = framePacket(sample, 1);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.failure().description(), "encoded sample has no bytes");
}

}  // namespace
}  // namespace zorvane
