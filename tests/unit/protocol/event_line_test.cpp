/*
 * Pins the text that events become: compact JSON with sorted keys, ended by a newline and refused
 * once too long. Error events are built first and then written by the same eventLine, so their
 * message limit is checked separately, on the JSON value.
 */
#include "protocol/event_line.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// An event whose JSON text has exactly `bytes` bytes.
nlohmann::json eventOfTextLength(std::size_t bytes) {
  // The frame is 21 bytes and each 'p' adds one unescaped byte, so 4095 needs 4074 of them. Below
  // 21 the unsigned subtraction would wrap.
  const std::string frame = R"({"pad":"","type":"x"})";
  return {{"type", "x"}, {"pad", std::string(bytes - frame.size(), 'p')}};
}

TEST(EventLine, WritesCompactTextWithKeysInByteOrder) {
  nlohmann::json event = {{"type", "stats"}, {"pending_hello", 0}, {"clients", 1}, {"encode_ms", 2.5},
                          {"_first", true}, {"Zed", false}};
  EXPECT_EQ(eventLine(event), R"({"Zed":false,"_first":true,"clients":1,"encode_ms":2.5,"pending_hello":0,"type":"stats"})"
                              "\n");
}

TEST(EventLine, KeepsTextsShorterThanTheLineLimit) {
  auto written = eventLine(eventOfTextLength(4095));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 4096u);
  EXPECT_EQ(written->back(), '\n');
  EXPECT_FALSE(eventLine(eventOfTextLength(4096)));
}

TEST(EventLine, NumbersReadBackAsTheSameDouble) {
  // The sum is 0.30000000000000004, not 0.3, so writing too few digits would read back as another
  // double.
  const double value = 0.1 + 0.2;
  auto written = eventLine({{"type", "x"}, {"v", value}});
  ASSERT_TRUE(written);
  EXPECT_EQ(nlohmann::json::parse(*written)["v"].get<double>(), value);
}

TEST(ErrorEvent, PutsMessageBeforeTypeAndCutsTo240Characters) {
  EXPECT_EQ(eventLine(errorEvent("truncated raw frame")), "{\"message\":\"truncated raw frame\",\"type\":\"error\"}\n");
  EXPECT_EQ(errorEvent(std::string(300, 'm'))["message"].get<std::string>().size(), 240u);
  // Characters, not bytes: a two-byte letter is never split.
  std::string accented;
  // This makes 500 bytes; 240 characters keep 480 of them, where a byte limit would keep 240.
  for (int i = 0; i < 250; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(errorEvent(accented)["message"].get<std::string>().size(), 480u);
}

}  // namespace
}  // namespace zorvane
