/*
 * Runs a table of JSON commands through RecordingProfile::parse and compares the outcome with an
 * expected profile or with none. Every row becomes a named test: its text is first read as JSON,
 * and what comes out goes to the profile parser. Acceptance is compared before the four fields, so
 * the fields are read only when a profile exists.
 */
#include "recording/recording_profile.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

struct ProfileCase {
  const char* name;
  const char* command;
  // nullopt means the command must be refused.
  std::optional<RecordingProfile> expected;
};

RecordingProfile profile(const char* resolution, int width, int height, int fps) {
  return RecordingProfile{resolution, width, height, fps};
}

// With neither key the result is 1080x720 at 60, but one key without the other is refused and not
// completed from that default. Rates count by numeric value: 30.0 and 3e1 both give 30, while
// 30.5, true and "30" are refused.
const ProfileCase kProfileCases[] = {
    {"neither_key_gives_the_default", R"({"type":"record_start"})", profile("1080x720", 1080, 720, 60)},
    {"small_at_15", R"({"resolution":"640x360","target_fps":15})", profile("640x360", 640, 360, 15)},
    {"mirrored_at_45", R"({"resolution":"1080x720","target_fps":45})", profile("1080x720", 1080, 720, 45)},
    {"hd_at_60", R"({"resolution":"1920x1080","target_fps":60})", profile("1920x1080", 1920, 1080, 60)},
    {"rate_written_as_a_float", R"({"resolution":"1920x1080","target_fps":30.0})",
     profile("1920x1080", 1920, 1080, 30)},
    {"rate_in_exponent_form", R"({"resolution":"640x360","target_fps":3e1})", profile("640x360", 640, 360, 30)},
    {"resolution_alone", R"({"resolution":"640x360"})", std::nullopt},
    {"rate_alone", R"({"target_fps":30})", std::nullopt},
    {"rate_not_in_the_list", R"({"resolution":"640x360","target_fps":24})", std::nullopt},
    {"rate_fractional", R"({"resolution":"640x360","target_fps":30.5})", std::nullopt},
    {"rate_boolean", R"({"resolution":"640x360","target_fps":true})", std::nullopt},
    {"rate_string", R"({"resolution":"640x360","target_fps":"30"})", std::nullopt},
    {"rate_null", R"({"resolution":"640x360","target_fps":null})", std::nullopt},
    {"rate_negative", R"({"resolution":"640x360","target_fps":-30})", std::nullopt},
    {"rate_overflowing_to_infinity", R"({"resolution":"640x360","target_fps":1e400})", std::nullopt},
    {"resolution_outside_the_table", R"({"resolution":"1280x720","target_fps":30})", std::nullopt},
    {"resolution_in_another_case", R"({"resolution":"1920X1080","target_fps":30})", std::nullopt},
    {"resolution_not_a_string", R"({"resolution":640,"target_fps":30})", std::nullopt},
    {"resolution_null", R"({"resolution":null,"target_fps":30})", std::nullopt},
};

class RecordingProfileTest : public testing::TestWithParam<ProfileCase> {};

TEST_P(RecordingProfileTest, ParsesOnlyTheListedProfiles) {
  // Exponents beyond the double range parse to infinity or are refused by
  // the parser; either way no profile may come out.
  auto command = nlohmann::json::parse(GetParam().command, nullptr, false);
  // The false passed to the JSON parser turns a syntax error into a discarded value in place of an
  // exception; such a text counts as no profile.
  auto parsed = command.is_discarded() ? std::nullopt : RecordingProfile::parse(command);
  const auto& expected = GetParam().expected;
  ASSERT_EQ(parsed.has_value(), expected.has_value());
  // Past the assertion both optionals agree, so an empty expectation means there is nothing in
  // parsed to dereference.
  if (!expected) return;
  EXPECT_EQ(parsed->resolution, expected->resolution);
  EXPECT_EQ(parsed->width, expected->width);
  EXPECT_EQ(parsed->height, expected->height);
  EXPECT_EQ(parsed->targetFPS, expected->targetFPS);
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, RecordingProfileTest, testing::ValuesIn(kProfileCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
