/*
 * Checks the reading of lines a client sends, from raw text to the hello and acknowledgement they
 * carry. parseClientLine comes first and yields a JSON object with a string "type" or nothing;
 * isValidHello and acknowledgedFrameID then work on such an object. The token comparison
 * underneath is tested by itself. Each stage has its own table, so a failing row points to the
 * stage that changed.
 */
#include "stream/client_line.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

const std::string kToken = "0123456789abcdef";

// Covers a difference in the last byte, a shorter and a longer text, and empty input. Lengths have
// to count, or a prefix of the token would pass for the whole.
TEST(ConstantTimeEqual, ComparesWholeBytes) {
  EXPECT_TRUE(constantTimeEqual(kToken, kToken));
  EXPECT_FALSE(constantTimeEqual(kToken, "0123456789abcdeg"));
  EXPECT_FALSE(constantTimeEqual(kToken, "0123456789abcde"));
  EXPECT_FALSE(constantTimeEqual(kToken, kToken + "0"));
  EXPECT_FALSE(constantTimeEqual("", kToken));
  EXPECT_TRUE(constantTimeEqual("", ""));
  // A trailing NUL is a byte like any other.
  EXPECT_FALSE(constantTimeEqual(kToken, std::string(kToken) + std::string(1, '\0')));
}

struct LineCase {
  const char* name;
  std::string line;
  bool isObjectWithType;
};

// Members besides "type" are allowed, but anything after the object other than whitespace is not.
// The last row is joined from pieces because a plain literal converted to std::string would end at
// the NUL and lose the garbage behind it.
const LineCase kLineCases[] = {
    {"hello", R"({"type":"hello","token":"x"})", true},
    {"extra_members", R"({"type":"ack","frame_id":1,"other":[1,2]})", true},
    {"not_json", "hello", false},
    {"array", R"(["type"])", false},
    {"string_fragment", R"("type")", false},
    {"type_not_string", R"({"type":1})", false},
    {"no_type", R"({"token":"x"})", false},
    {"trailing_garbage", R"({"type":"hello"} x)", false},
    {"carriage_return_is_whitespace", "{\"type\":\"hello\"}\r", true},
    {"invalid_utf8", "{\"type\":\"\xff\"}", false},
    {"nul_then_garbage", std::string(R"({"type":"hello"})") + std::string(1, '\0') + "garbage", false},
};

class ClientLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ClientLineTest, AcceptsOnlyObjectsWithAStringType) {
  EXPECT_EQ(parseClientLine(GetParam().line).has_value(), GetParam().isObjectWithType);
}

INSTANTIATE_TEST_SUITE_P(All, ClientLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HelloCase {
  const char* name;
  nlohmann::json line;
  bool valid;
};

// The rejected tokens differ from the right one by case, by one byte missing or by one byte extra.
// A token that is absent or not a string is a plain refusal, as is a first message of another
// type.
const HelloCase kHelloCases[] = {
    {"right_token", {{"type", "hello"}, {"token", kToken}}, true},
    {"last_byte_differs", {{"type", "hello"}, {"token", "0123456789abcdeF"}}, false},
    {"prefix", {{"type", "hello"}, {"token", "0123456789abcde"}}, false},
    {"longer", {{"type", "hello"}, {"token", kToken + "x"}}, false},
    {"token_129_bytes", {{"type", "hello"}, {"token", std::string(129, 'a')}}, false},
    {"token_not_string", {{"type", "hello"}, {"token", 5}}, false},
    {"no_token", {{"type", "hello"}}, false},
    {"ack_first", {{"type", "ack"}, {"frame_id", 1}}, false},
};

class HelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloTest, ChecksTheSharedToken) {
  EXPECT_EQ(isValidHello(GetParam().line, kToken), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(All, HelloTest, ::testing::ValuesIn(kHelloCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The acknowledgement tests have a different struct of this name; the unnamed namespaces keep the
// two apart when both are linked into one program.
struct AckCase {
  const char* name;
  std::string line;
  std::optional<std::uint64_t> frameID;
};

// Zero is read as a number here; refusing it as a frame id is left to acknowledge.
// 18446744073709551615 is the largest 64-bit value. One more no longer fits an integer and is held
// by the JSON library as a double, which must not be converted back. A double with a whole value
// in range, such as 5.0, is accepted.
const AckCase kAckCases[] = {
    {"integer", R"({"type":"ack","frame_id":5})", 5},
    {"zero_is_a_number", R"({"type":"ack","frame_id":0})", 0},
    {"largest", R"({"type":"ack","frame_id":18446744073709551615})", 18446744073709551615u},
    {"integral_fraction", R"({"type":"ack","frame_id":5.0})", 5},
    {"true", R"({"type":"ack","frame_id":true})", std::nullopt},
    {"string", R"({"type":"ack","frame_id":"5"})", std::nullopt},
    {"fraction", R"({"type":"ack","frame_id":2.5})", std::nullopt},
    {"negative", R"({"type":"ack","frame_id":-3})", std::nullopt},
    {"beyond_64_bits", R"({"type":"ack","frame_id":18446744073709551616})", std::nullopt},
    {"missing", R"({"type":"ack"})", std::nullopt},
    {"null", R"({"type":"ack","frame_id":null})", std::nullopt},
};

class AckTest : public ::testing::TestWithParam<AckCase> {};

TEST_P(AckTest, ReadsUnsignedFrameIDs) {
  auto line = parseClientLine(GetParam().line);
  // Every row is an object with a string type, so a missing id in the result comes from
  // acknowledgedFrameID and not from the line parser.
  ASSERT_TRUE(line);
  EXPECT_EQ(acknowledgedFrameID(*line), GetParam().frameID);
}

INSTANTIATE_TEST_SUITE_P(All, AckTest, ::testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
