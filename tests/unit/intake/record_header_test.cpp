/*
 * Pins down the 16-byte header in front of each record and the rules that sort commands, frames
 * and slot announcements apart. Parsing is checked on raw bytes; the validity rules are checked on
 * headers built directly, so a parsing fault cannot hide a rule's fault. Frame and announcement
 * checks also take the last id accepted, since ids must grow from one record to the next.
 */
#include "intake/record_header.h"

#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

RecordHeader frame(std::uint16_t width, std::uint16_t height, std::uint64_t id, std::int64_t lengthDelta = 0) {
  // Computed in 64 bits so that a negative delta can be added before narrowing: 1920 x 1080 x 4 is
  // 8294400, and a delta of -1 gives 8294399.
  return RecordHeader{static_cast<std::uint32_t>(std::int64_t{width} * height * 4 + lengthDelta), width, height, id};
}

TEST(RecordHeader, ReadsBigEndianFields) {
  // Length 0x007E9000 is 8294400, width 0x0780 is 1920 and height 0x0438 is 1080; the id takes the
  // last eight bytes, all different so that a swapped order shows.
  const std::array<std::uint8_t, 16> bytes = {0x00, 0x7E, 0x90, 0x00, 0x07, 0x80, 0x04, 0x38,
                                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const RecordHeader header = parseRecordHeader(bytes);
  EXPECT_EQ(header.length, 8294400u);
  EXPECT_EQ(header.width, 1920);
  EXPECT_EQ(header.height, 1080);
  EXPECT_EQ(header.id, 0x0102030405060708u);
  EXPECT_FALSE(header.isCommand());
  // A command has zero width, height and id; a nonzero id alone is enough to make it something
  // else.
  EXPECT_TRUE((RecordHeader{5, 0, 0, 0}).isCommand());
  EXPECT_FALSE((RecordHeader{5, 0, 0, 5}).isCommand());
}

TEST(RecordHeader, CommandLengthIsOneTo4096) {
  EXPECT_FALSE(isValidCommandLength(0));
  EXPECT_TRUE(isValidCommandLength(1));
  EXPECT_TRUE(isValidCommandLength(4096));
  EXPECT_FALSE(isValidCommandLength(4097));
}

struct FrameCase {
  const char* name;
  RecordHeader header;
  // The header's id must be greater than this; 0 stands before the first frame, which is why a
  // first id of 0 is refused.
  std::uint64_t lastID;
  bool valid;
};

// The limits hold per side, in either orientation, not by area: 1440 x 1440 has exactly the
// 2073600 pixels of 1920 x 1080 and is still refused.
const FrameCase kFrameCases[] = {
    {"full_hd", frame(1920, 1080, 1), 0, true},
    {"portrait_full_hd", frame(1080, 1920, 1), 0, true},
    {"smallest", frame(2, 2, 1), 0, true},
    {"tall_1920_rows", frame(2, 1920, 1), 0, true},
    {"rows_1088", frame(1920, 1088, 1), 0, false},
    {"square_1440", frame(1440, 1440, 1), 0, false},
    {"odd_width", frame(1919, 1080, 1), 0, false},
    {"width_1", frame(1, 2, 1), 0, false},
    {"height_0", frame(2, 0, 1), 0, false},
    {"width_2048", frame(2048, 2, 1), 0, false},
    {"one_byte_short", frame(1920, 1080, 1, -1), 0, false},
    {"one_byte_long", frame(640, 360, 1, 1), 0, false},
    {"command_shaped_with_id", RecordHeader{0, 0, 0, 5}, 0, false},
    {"first_id_zero", frame(640, 360, 0), 0, false},
    {"repeated_id", frame(640, 360, 2), 2, false},
    {"smaller_id", frame(640, 360, 3), 5, false},
    {"next_id", frame(640, 360, 6), 5, true},
};

class FrameHeaderTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameHeaderTest, AcceptsOnlyWellFormedFrames) {
  EXPECT_EQ(isValidFrameHeader(GetParam().header, GetParam().lastID), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(All, FrameHeaderTest, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The announcement follows the frame's size and id rules, with its own length
// in place of the pixels' (which is never a multiple of 4).
TEST(AnnouncementHeader, TakesTheFrameRulesWithItsOwnLength) {
  EXPECT_TRUE(isValidAnnouncementHeader(RecordHeader{10, 1920, 1080, 1}, 0));
  EXPECT_TRUE(isValidAnnouncementHeader(RecordHeader{10, 2, 2, 6}, 5));
  EXPECT_FALSE(isValidAnnouncementHeader(frame(1920, 1080, 1), 0));   // the pixels' length
  // A length of 12 shows that the announcement's length is exact, not a minimum.
  EXPECT_FALSE(isValidAnnouncementHeader(RecordHeader{12, 2, 2, 1}, 0));
  EXPECT_FALSE(isValidAnnouncementHeader(RecordHeader{10, 1920, 1088, 1}, 0));
  EXPECT_FALSE(isValidAnnouncementHeader(RecordHeader{10, 3, 2, 1}, 0));
  EXPECT_FALSE(isValidAnnouncementHeader(RecordHeader{10, 640, 360, 5}, 5));
  // And no frame's pixels are ever as long as an announcement.
  EXPECT_FALSE(isValidFrameHeader(RecordHeader{10, 2, 2, 1}, 0));
}

TEST(Announcement, NamesASlotOnlyWithTheMagicAndZeroReservedBytes) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::optional<std::uint32_t> slot;
  };
  // Ten bytes: four of magic, a big-endian slot, two zeros. The largest slot, 0xFFFFFFFF, is a
  // real value, so absence needs the optional.
  const Case cases[] = {
      {{'Z', 'S', 'L', 'T', 0, 0, 0, 0, 0, 0}, 0u},
      {{'Z', 'S', 'L', 'T', 0x01, 0x02, 0x03, 0x04, 0, 0}, 0x01020304u},
      {{'Z', 'S', 'L', 'T', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 0xFFFFFFFFu},
      {{'z', 'S', 'L', 'T', 0, 0, 0, 1, 0, 0}, std::nullopt},
      {{'Z', 'S', 'L', 'T', 0, 0, 0, 1, 0, 1}, std::nullopt},
      {{'Z', 'S', 'L', 'T', 0, 0, 0, 1, 1, 0}, std::nullopt},
      {{'Z', 'S', 'L', 'T', 0, 0, 0, 1, 0}, std::nullopt},
      {{'Z', 'S', 'L', 'T', 0, 0, 0, 1, 0, 0, 0}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAnnouncement(c.payload), c.slot) << ::testing::PrintToString(c.payload);
}

}  // namespace
}  // namespace zorvane
