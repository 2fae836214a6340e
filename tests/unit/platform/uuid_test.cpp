/*
 * Checks UUID parsing and generation with a formatter written here, so results are compared as
 * text as well as bytes. A table pins which spellings parse, and accepted ones must format back to
 * their lower-case form. One fixed value pins the bytes without the formatter, and random values
 * are checked for their version and variant bits, round trip and uniqueness.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace zorvane {
namespace {

// The lower-case text form, to hold parsed and random ones against.
std::string uuidString(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t index = 0; index < uuid.size(); ++index) {
    // Hyphens go in before bytes 4, 6, 8 and 10, which splits the 32 digits into groups of 8, 4,
    // 4, 4 and 12.
    if (index == 4 || index == 6 || index == 8 || index == 10) text.push_back('-');
    text.push_back(kDigits[uuid[index] >> 4]);
    text.push_back(kDigits[uuid[index] & 0x0F]);
  }
  return text;
}


struct ParseCase {
  const char* name;
  const char* text;
  bool accepted;
};

const ParseCase kParseCases[] = {
    {"lower", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
    {"upper", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", true},
    {"mixed", "0f1E2d3C-4b5A-4978-8695-a4B3c2D1e0F9", true},
    {"nil", "00000000-0000-0000-0000-000000000000", true},
    {"empty", "", false},
    {"oneShort", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},
    {"oneLong", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f90", false},
    {"noHyphens", "0f1e2d3c4b5a49788695a4b3c2d1e0f9", false},
    {"hyphenMovedLeft", "0f1e2d3-c4b5a-4978-8695-a4b3c2d1e0f9", false},
    {"hyphenMovedRight", "0f1e2d3c-4b5a4-978-8695-a4b3c2d1e0f9", false},
    {"hyphenForDigit", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0-9", false},
    {"nonHexLetter", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0g9", false},
    {"space", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0 9", false},
    {"plusSign", "+f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
    {"braces", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", false},
    {"bracesInPlace", "{f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f}", false},
    {"urnPrefix", "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
};

class UuidParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(UuidParseTest, AcceptsOnlyTheHyphenatedHexForm) {
  const auto parsed = parseUuid(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().accepted);
  // Refused texts end here, as there is no value to dereference below.
  if (!parsed) return;
  std::string lower = GetParam().text;
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF; hyphens pass through unchanged.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(uuidString(*parsed), lower);
}

// The case names become test names, so they must be unique and hold no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(All, UuidParseTest, testing::ValuesIn(kParseCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Uuid, ParsesBytesInTextOrder) {
  const auto parsed = parseUuid("00112233-4455-6677-8899-aAbBcCdDeEfF");
  ASSERT_TRUE(parsed.has_value());
  const Uuid expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(*parsed, expected);
}

TEST(Uuid, RandomOnesAreVersionFourDistinctAndRoundTrip) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid uuid = randomUuid();
    EXPECT_EQ(uuid[6] >> 4, 4);
    // The variant is the top two bits of byte 8, so its first hex digit is 8, 9, a or b: 0x86 >> 6
    // gives 0b10.
    EXPECT_EQ(uuid[8] >> 6, 0b10);
    EXPECT_EQ(parseUuid(uuidString(uuid)), uuid);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace zorvane
