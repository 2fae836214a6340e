// Paths in event lines: valid UTF-8 goes as it is, anything else is
// percent-encoded so that a parent gets back the very bytes, and the line
// stays valid JSON.
#include "protocol/event_line.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorvane {
namespace {

struct PathTextCase {
  const char* name;
  std::string path;
  std::string text;
};

const PathTextCase kPathTextCases[] = {
    {"ascii", "/tmp/take.mp4", "/tmp/take.mp4"},
    {"valid_utf8_with_percent_and_space", "/tmp/\xc3\xa9t\xc3\xa9 100%.mp4", "/tmp/\xc3\xa9t\xc3\xa9 100%.mp4"},
    {"four_byte_character", "/tmp/\xf0\x9f\x8e\xac.mp4", "/tmp/\xf0\x9f\x8e\xac.mp4"},
    {"latin1_folder", "/tmp/caf\xe9/take.mp4", "%2Ftmp/caf%E9/take.mp4"},
    // Once encoded, every byte outside visible ASCII is, valid or not.
    {"mixed", "/a\xff/\xc3\xa9 %.mp4", "%2Fa%FF/%C3%A9%20%25.mp4"},
    {"overlong_slash", "/a\xc0\xaf.mp4", "%2Fa%C0%AF.mp4"},
    {"surrogate", "/a\xed\xa0\x80.mp4", "%2Fa%ED%A0%80.mp4"},
    {"past_u10ffff", "/a\xf4\x90\x80\x80.mp4", "%2Fa%F4%90%80%80.mp4"},
    {"cut_sequence", "/a\xe2\x82", "%2Fa%E2%82"},
    {"control_byte", "/a\x01\xff", "%2Fa%01%FF"},
};

class PathTextTest : public testing::TestWithParam<PathTextCase> {};

TEST_P(PathTextTest, KeepsUtf8AndEncodesTheRest) {
  const PathTextCase& test = GetParam();
  const std::string text = pathText(test.path);
  EXPECT_EQ(text, test.text);
  // Whatever the path, the event line is valid JSON and reads back as the text.
  auto line = eventLine({{"type", "recording"}, {"path", text}});
  ASSERT_TRUE(line);
  auto parsed = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["path"], text);
  EXPECT_EQ(text.starts_with('/'), isValidUtf8(test.path));
}

INSTANTIATE_TEST_SUITE_P(All, PathTextTest, testing::ValuesIn(kPathTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rule the protocol document gives parents: a path that does not begin
// with "/" is undone by any percent-decoding into bytes, here Python's.
TEST(PathText, IsUndoneByAStandardPercentDecoder) {
  const std::string path = "/tmp/caf\xe9 \xc3\xa9%41/\x7f\xfe.mp4";
  const std::string text = pathText(path);
  ASSERT_FALSE(text.starts_with('/'));
  const std::string command =
      "python3 -c 'import sys, urllib.parse; "
      "sys.stdout.buffer.write(urllib.parse.unquote_to_bytes(sys.argv[1]))' '" + text + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char buffer[256];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(decoded, path);
}

}  // namespace
}  // namespace zorvane
