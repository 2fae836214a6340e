/*
 * Checks how arguments and environment entries become a Configuration or a refusal. Each table row
 * goes through readOptions for its refusal text and then through parseOptions for the values, with
 * a valid token added unless the row deals with the token itself. Two smaller tests cover the
 * arguments that ask for text instead of a configuration, and the number parser at the limits of
 * its range.
 */
#include "shell/options.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// Sixteen characters, the shortest length accepted: the row with 15 is refused. It must stay above
// kCases, whose rows copy it through config() while the file's globals are initialised in order.
const std::string kToken = "0123456789abcdef";

struct OptionsCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // ZORV_VIDEO_TOKEN=kToken is added unless "no_token"
  bool valid;
  // Left empty in refused rows, and in accepted rows where only the acceptance matters, such as
  // token_128; the empty token in it tells the test to skip the field checks.
  Configuration expected{};
};

// Leaves both descriptors at their defaults, so every row built with it also checks that no frame
// pool was set.
Configuration config(std::string host, std::uint16_t port, int width, int height, bool exact) {
  return Configuration{std::move(host), port, kToken, width, height, exact};
}

Configuration pooled(int poolFd, int releaseFd) {
  Configuration configuration = config("127.0.0.1", 0, 640, 360, false);
  configuration.framePoolFd = poolFd;
  configuration.releaseFd = releaseFd;
  return configuration;
}

// Limits come in pairs, one row on each side: a host of 253 bytes passes and 254 does not, port
// 65535 passes and 65536 does not. Preview sizes are even, from 2 up to 640x360. An argument may
// set the width alone, but the environment must give both sizes or neither, even when arguments
// give both. With --preview-width 100 over an environment of 320x180 the result is 100x180. The
// non-ASCII token is 14 letters and digits plus two bytes, so its length is fine and its
// characters are what is refused.
const OptionsCase kCases[] = {
    {"defaults", {}, {}, true, config("127.0.0.1", 0, 640, 360, false)},
    {"preview_width_only_marks_exact", {"--preview-width", "640"}, {}, true, config("127.0.0.1", 0, 640, 360, true)},
    {"port_plus_sign", {"--port", "+80"}, {}, true, config("127.0.0.1", 80, 640, 360, false)},
    {"port_minus_zero", {"--port", "-0"}, {}, true, config("127.0.0.1", 0, 640, 360, false)},
    {"port_max", {"--port", "65535"}, {}, true, config("127.0.0.1", 65535, 640, 360, false)},
    {"second_host_wins", {"--host", "a", "--host", "b"}, {}, true, config("b", 0, 640, 360, false)},
    {"host_253_bytes", {"--host", std::string(253, 'h')}, {}, true, config(std::string(253, 'h'), 0, 640, 360, false)},
    {"smallest_preview", {"--preview-width", "2", "--preview-height", "2"}, {}, true, config("127.0.0.1", 0, 2, 2, true)},
    {"environment_preview", {}, {"ZORV_PREVIEW_WIDTH=320", "ZORV_PREVIEW_HEIGHT=180"}, true,
     config("127.0.0.1", 0, 320, 180, true)},
    {"options_override_environment", {"--preview-width", "100"}, {"ZORV_PREVIEW_WIDTH=320", "ZORV_PREVIEW_HEIGHT=180"},
     true, config("127.0.0.1", 0, 100, 180, true)},
    {"token_128", {}, {"ZORV_VIDEO_TOKEN=" + std::string(128, 'A')}, true, {}},
    {"token_all_classes", {}, {"ZORV_VIDEO_TOKEN=azAZ09_-azAZ09_-"}, true, {}},
    {"frame_pool", {"--frame-pool-fd", "3", "--release-fd", "4"}, {}, true, pooled(3, 4)},
    {"frame_pool_either_order", {"--release-fd", "+7", "--frame-pool-fd", "2147483647"}, {}, true,
     pooled(2147483647, 7)},

    {"name_without_value", {"--host"}, {}, false},
    {"unknown_name", {"--verbose", "1"}, {}, false},
    {"empty_port", {"--port", ""}, {}, false},
    {"empty_preview_width", {"--preview-width", ""}, {}, false},
    {"port_65536", {"--port", "65536"}, {}, false},
    {"port_minus_one", {"--port", "-1"}, {}, false},
    {"port_with_space", {"--port", " 80"}, {}, false},
    {"port_sign_only", {"--port", "+"}, {}, false},
    {"empty_host", {"--host", ""}, {}, false},
    {"host_254_bytes", {"--host", std::string(254, 'h')}, {}, false},
    {"preview_width_641", {"--preview-width", "641"}, {}, false},
    {"preview_width_1", {"--preview-width", "1"}, {}, false},
    {"preview_width_odd", {"--preview-width", "639"}, {}, false},
    {"preview_height_362", {"--preview-height", "362"}, {}, false},
    {"preview_height_0", {"--preview-height", "0"}, {}, false},
    {"preview_overflow", {"--preview-width", "99999999999999999999"}, {}, false},
    {"only_environment_height", {"--preview-width", "640", "--preview-height", "360"}, {"ZORV_PREVIEW_HEIGHT=360"},
     false},
    {"environment_width_not_a_number", {}, {"ZORV_PREVIEW_WIDTH=abc", "ZORV_PREVIEW_HEIGHT=180"}, false},
    {"token_15", {}, {"ZORV_VIDEO_TOKEN=" + std::string(15, 'A')}, false},
    {"token_129", {}, {"ZORV_VIDEO_TOKEN=" + std::string(129, 'A')}, false},
    {"token_with_dot", {}, {"ZORV_VIDEO_TOKEN=0123456789abcde."}, false},
    {"token_with_space", {}, {"ZORV_VIDEO_TOKEN=0123456789 abcdef"}, false},
    {"token_non_ascii", {}, {"ZORV_VIDEO_TOKEN=0123456789abcd\xc3\xa9"}, false},
    {"no_token", {}, {"no_token"}, false},
    {"frame_pool_without_release", {"--frame-pool-fd", "3"}, {}, false},
    {"release_without_frame_pool", {"--release-fd", "4"}, {}, false},
    {"frame_pool_is_release", {"--frame-pool-fd", "5", "--release-fd", "5"}, {}, false},
    {"frame_pool_on_stdin", {"--frame-pool-fd", "0", "--release-fd", "4"}, {}, false},
    {"release_on_stderr", {"--frame-pool-fd", "3", "--release-fd", "2"}, {}, false},
    {"frame_pool_negative", {"--frame-pool-fd", "-3", "--release-fd", "4"}, {}, false},
    {"frame_pool_past_int", {"--frame-pool-fd", "2147483648", "--release-fd", "4"}, {}, false},
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, AcceptsExactlyTheValidConfigurations) {
  const OptionsCase& c = GetParam();
  // An entry that is no option is there in every run, so reading must pass over it.
  std::vector<std::string> environment = {"PATH=/usr/bin"};
  bool tokenGiven = false;
  for (const auto& entry : c.environment) {
    // The marker only holds back the default token; it is not handed on as an entry.
    if (entry == "no_token") {
      tokenGiven = true;
      continue;
    }
    // rfind from position 0 matches only at the start, so this asks whether the entry begins with
    // the token's name. Once true it stays true for later entries.
    tokenGiven = tokenGiven || entry.rfind("ZORV_VIDEO_TOKEN=", 0) == 0;
    environment.push_back(entry);
  }
  if (!tokenGiven) environment.push_back("ZORV_VIDEO_TOKEN=" + kToken);

  const OptionsResult result = readOptions(c.arguments, environment);
  // A refusal always says why, and never quotes the token, whole or in part.
  EXPECT_EQ(result.refusal.empty(), c.valid) << result.refusal;
  // The name with its equals sign is 17 characters, so substr(17, 6) is the first six of the
  // token. Finding those is enough to catch the whole token as well; values shorter than six are
  // passed over.
  for (const auto& entry : environment) {
    if (entry.rfind("ZORV_VIDEO_TOKEN=", 0) != 0 || entry.size() < 17 + 6) continue;
    EXPECT_EQ(result.refusal.find(entry.substr(17, 6)), std::string::npos) << result.refusal;
  }
  auto parsed = parseOptions(c.arguments, environment);
  // Stops the test on a mismatch, so the field checks below run only on a configuration that is
  // there.
  ASSERT_EQ(parsed.has_value(), c.valid);
  if (!parsed || c.expected.token.empty()) return;
  EXPECT_EQ(parsed->host, c.expected.host);
  EXPECT_EQ(parsed->port, c.expected.port);
  EXPECT_EQ(parsed->token, c.expected.token);
  EXPECT_EQ(parsed->previewWidth, c.expected.previewWidth);
  EXPECT_EQ(parsed->previewHeight, c.expected.previewHeight);
  EXPECT_EQ(parsed->exactPreviewDimensions, c.expected.exactPreviewDimensions);
  EXPECT_EQ(parsed->framePoolFd, c.expected.framePoolFd);
  EXPECT_EQ(parsed->releaseFd, c.expected.releaseFd);
}

INSTANTIATE_TEST_SUITE_P(All, OptionsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A parent's command line never turns into a request for text: only the lone
// argument does, and the configuration then still refuses the rest.
TEST(InformationRequest, OnlyTheLoneArgumentAsksForText) {
  struct Case {
    std::vector<std::string> arguments;
    InformationRequest expected;
  };
  const Case cases[] = {
      {{"--help"}, InformationRequest::kHelp},
      {{"--version"}, InformationRequest::kVersion},
      {{}, InformationRequest::kNone},
      {{"-h"}, InformationRequest::kNone},
      {{"--HELP"}, InformationRequest::kNone},
      {{"--version", "--help"}, InformationRequest::kNone},
      {{"--port", "--help"}, InformationRequest::kNone},
      {{"--help", "--port", "0"}, InformationRequest::kNone},
  };
  // Where no text is asked for, the same arguments must also be refused as a configuration. The
  // empty list is left out because the defaults alone are valid.
  for (const auto& testCase : cases) {
    EXPECT_EQ(informationRequest(testCase.arguments), testCase.expected) << ::testing::PrintToString(testCase.arguments);
    if (testCase.expected == InformationRequest::kNone && !testCase.arguments.empty()) {
      EXPECT_FALSE(parseOptions(testCase.arguments, {"ZORV_VIDEO_TOKEN=" + kToken}));
    }
  }
}

// The lowest value is the hard one: its magnitude, 9223372036854775808, does not fit in a positive
// int64, so it cannot be read first and negated after. 2147483648 fits in 64 bits and is refused
// only because of the bounds passed in.
TEST(SignedDecimal, HoldsTheWholeRangeOfItsType) {
  EXPECT_EQ(parseSignedDecimal("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
  EXPECT_EQ(parseSignedDecimal("9223372036854775807", INT64_MIN, INT64_MAX), INT64_MAX);
  EXPECT_FALSE(parseSignedDecimal("9223372036854775808", INT64_MIN, INT64_MAX));
  EXPECT_FALSE(parseSignedDecimal("2147483648", INT32_MIN, INT32_MAX));
  EXPECT_EQ(parseSignedDecimal("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
}

}  // namespace
}  // namespace zorvane
