/*
 * Checks how recording commands are decoded from JSON bytes, how their time stamps, destination
 * paths and take ids are judged, and what status objects are built in answer. Tables of named
 * cases feed parameterised tests, so a new input needs only a new row. Plain tests cover a deeply
 * nested command, a zero time stamp and the contents of the status objects. The decoder is given
 * raw bytes, while the time stamp and path checks are given JSON values, so that values of the
 * wrong type reach them too. The tests share only constants and can run in any order.
 */
#include "recording/recording_command.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// Written in upper case on purpose of the comparison: the status tests expect this exact spelling
// back, so folding the id to lower case would fail them.
constexpr char kId[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Copies by length, so NUL bytes and invalid UTF-8 in the text reach the decoder unchanged.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// --- decoding ---

struct DecodeCase {
  const char* name;
  // A std::string rather than a C string, because some cases hold a NUL that would otherwise end
  // the text early.
  std::string text;
  bool accepted;
};

// A row passes when the command is an object with a string type and a hyphenated hexadecimal id in
// either letter case; the type's value is not judged. Rows with an embedded NUL need an explicit
// length: in nul_inside, 22 characters run up to the closing quote, then come the NUL and the
// brace, which makes 24.
const DecodeCase kDecodeCases[] = {
    {"start", R"({"type":"record_start","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", true},
    {"upper_case_id", R"({"type":"record_stop","id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", true},
    {"unknown_type_is_left_to_the_caller", R"({"type":"record_pause","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})",
     true},
    {"duplicate_keys_keep_one", R"({"type":"x","type":"record_start","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})",
     true},
    {"not_json", "record_start", false},
    {"empty", "", false},
    {"empty_object", "{}", false},
    {"array", R"(["record_start"])", false},
    {"bare_string", R"("record_start")", false},
    {"missing_id", R"({"type":"record_start"})", false},
    {"missing_type", R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", false},
    {"numeric_type", R"({"type":1,"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", false},
    {"numeric_id", R"({"type":"record_start","id":7})", false},
    {"id_without_hyphens", R"({"type":"record_start","id":"6f9619ff8b86d011b42d00c04fc964ff"})", false},
    {"id_in_braces", R"({"type":"record_start","id":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}"})", false},
    {"id_not_hex", R"({"type":"record_start","id":"6f9619ff-8b86-d011-b42d-00c04fc964fg"})", false},
    {"trailing_garbage", R"({"type":"record_start","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"} x)", false},
    {"invalid_utf8", "{\"type\":\"record_start\",\"id\":\"6f9619ff-8b86-d011-b42d-00c04fc964ff\",\"p\":\"\xff\xfe\"}",
     false},
    {"nul_inside", std::string("{\"type\":\"record_start\"\0}", 24), false},
    // The JSON reader stops at a NUL as at the end of its input.
    {"nul_then_garbage",
     std::string(R"({"type":"record_start","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})") + std::string(1, '\0') +
         "garbage",
     false},
    {"nul_at_the_end",
     std::string(R"({"type":"record_start","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})") + std::string(1, '\0'),
     false},
};

class DecodeRecordingCommandTest : public testing::TestWithParam<DecodeCase> {};

// Refusal is an empty optional, not an exception; one thrown by malformed input would fail the
// case.
TEST_P(DecodeRecordingCommandTest, AcceptsOnlyObjectsWithTypeAndUuid) {
  EXPECT_EQ(decodeRecordingCommand(bytes(GetParam().text)).has_value(), GetParam().accepted);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, DecodeRecordingCommandTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeRecordingCommand, SurvivesDeepNesting) {
  // Whether such a command is taken matters less than that reading it cannot
  // overflow the stack, unclosed or closed.
  std::string open = R"({"type":"record_start","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","x":)";
  // With 100000 arrays left open the text is not complete JSON, so refusal is the only right
  // answer here.
  open += std::string(100000, '[');
  EXPECT_FALSE(decodeRecordingCommand(bytes(open)).has_value());
  // The same prefix, now balanced by as many closing brackets and the final brace, is valid JSON,
  // so either answer is allowed. If it is taken, the type must still be readable.
  auto closed = decodeRecordingCommand(bytes(open + std::string(100000, ']') + "}"));
  if (closed) {
    EXPECT_EQ((*closed)["type"], "record_start");
  }
}

// --- time stamps ---

struct TimestampCase {
  const char* name;
  nlohmann::json value;
  // Empty when the time stamp must be refused.
  std::optional<double> expected;
};

constexpr double kNow = 1000.0;

// With now at 1000, the window reaches back to 970 inclusive: 970 passes and 969.999 does not.
// Ahead of now, 1000.05 passes and 1000.1 is refused. NaN needs its own row because every ordered
// comparison with it is false, so a check that only asks whether a value lies outside the limits
// would let it through.
const TimestampCase kTimestampCases[] = {
    {"now", kNow, kNow},
    {"integer", 990, 990.0},
    {"exactly_30_s_past", kNow - 30.0, kNow - 30.0},
    {"31_s_past", kNow - 31.0, std::nullopt},
    {"just_over_30_s_past", kNow - 30.001, std::nullopt},
    {"50_ms_future", kNow + 0.05, kNow + 0.05},
    {"100_ms_future", kNow + 0.1, std::nullopt},
    {"negative", -1.0, std::nullopt},
    {"nan", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
    {"boolean_true", true, std::nullopt},
    {"boolean_false", false, std::nullopt},
    {"string", "1000", std::nullopt},
    {"null", nullptr, std::nullopt},
    {"array", nlohmann::json::array({kNow}), std::nullopt},
};

class RecordingTimestampTest : public testing::TestWithParam<TimestampCase> {};

TEST_P(RecordingTimestampTest, AcceptsNumbersInTheWindow) {
  auto result = recordingTimestamp(GetParam().value, kNow);
  // Stops the case on a mismatch, so the expected value is never dereferenced while empty below.
  ASSERT_EQ(result.has_value(), GetParam().expected.has_value());
  if (result) {
    // Exact equality is intended: an accepted time stamp comes back unrounded and not clamped to
    // now.
    EXPECT_EQ(*result, *GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(All, RecordingTimestampTest, testing::ValuesIn(kTimestampCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Zero is a real time here, 10 seconds before now and so inside the window, and must not be taken
// for a missing value.
TEST(RecordingTimestamp, AcceptsZeroJustAfterBoot) { EXPECT_EQ(recordingTimestamp(0, 10.0), 0.0); }

// --- destinations ---

struct PathCase {
  const char* name;
  // Held as JSON so that numbers and null can be tried as well as strings.
  nlohmann::json path;
  bool accepted;
};

// Builds a valid path of exactly the given size: one slash, size - 5 letters and the 4-byte
// extension, so 3000 gives 2995 letters. The size must be at least 5, or the unsigned subtraction
// wraps round.
std::string pathOfBytes(std::size_t size) {
  std::string path = "/";
  path += std::string(size - 1 - 4, 'a');
  return path + ".mp4";
}

// The limit is 3000 bytes inclusive, and the extension must be lower case with at least one
// character before it in the last component. That is why "..mp4" passes, its stem being a single
// dot, while ".mp4" fails. Folders are not normalised before judging.
const PathCase kPathCases[] = {
    {"absolute", "/tmp/take.mp4", true},
    {"root", "/take.mp4", true},
    {"3000_bytes", pathOfBytes(3000), true},
    {"multibyte_name", "/tmp/\xc3\xa9t\xc3\xa9.mp4", true},
    {"relative", "take.mp4", false},
    {"dot_relative", "./take.mp4", false},
    {"upper_case_extension", "/tmp/take.MP4", false},
    {"other_extension", "/tmp/take.mov", false},
    {"no_extension", "/tmp/take", false},
    // A name that is only the extension is a hidden file with none.
    {"extension_alone", "/tmp/.mp4", false},
    {"extension_alone_at_the_root", "/.mp4", false},
    {"extension_alone_after_a_double_slash", "/tmp//.mp4", false},
    {"hidden_name", "/tmp/.take.mp4", true},
    {"dot_before_the_extension", "/tmp/..mp4", true},
    {"folder_named_like_a_movie", "/tmp/x.mp4/", false},
    {"unnormalised_folder", "/tmp/sub/..//take.mp4", true},
    {"3001_bytes", pathOfBytes(3001), false},
    {"nul_inside", std::string("/tmp/a\0b.mp4", 12), false},
    {"not_a_string", 42, false},
    {"null", nullptr, false},
    {"empty", "", false},
};

class RecordingPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(RecordingPathTest, AcceptsOnlyAbsoluteMp4Paths) {
  EXPECT_EQ(isRecordingPath(GetParam().path), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(All, RecordingPathTest, testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- take ids ---

struct TakeIdCase {
  const char* name;
  const char* first;
  const char* second;
  bool same;
};

// Equal text is not enough: two identical strings that are not hyphenated UUIDs, even two empty
// ones, count as different.
const TakeIdCase kTakeIdCases[] = {
    {"identical", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964ff", true},
    {"other_letter_case", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
    {"mixed_letter_case", "6f9619FF-8b86-D011-b42d-00C04fc964ff", "6F9619ff-8B86-d011-B42D-00c04FC964FF", true},
    {"one_digit_differs", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964fe", false},
    {"not_a_uuid", "take", "take", false},
    {"braced", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "6f9619ff-8b86-d011-b42d-00c04fc964ff", false},
    {"without_hyphens", "6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964ff", false},
    {"empty", "", "", false},
};

class SameTakeIdTest : public testing::TestWithParam<TakeIdCase> {};

TEST_P(SameTakeIdTest, ComparesAsUuids) {
  const TakeIdCase& test = GetParam();
  EXPECT_EQ(sameTakeId(test.first, test.second), test.same);
  // Swapping the arguments must not change the answer, which also puts the malformed id of a mixed
  // pair on either side.
  EXPECT_EQ(sameTakeId(test.second, test.first), test.same);
}

INSTANTIATE_TEST_SUITE_P(All, SameTakeIdTest, testing::ValuesIn(kTakeIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- status objects ---

TEST(StartingStatus, HasEveryStatusKeyWithZeroCounts) {
  RecordingProfile profile{"1920x1080", 1920, 1080, 30};
  // Only the frame rate is expected from the profile; width and height stay 0 although it says
  // 1920 by 1080.
  auto status = startingStatus(kId, "/tmp/take.mp4", profile);
  // Comparing the dumped text works because the JSON object keeps its keys sorted, whatever order
  // they were set in. It also catches added or missing keys.
  EXPECT_EQ(status.dump(),
            R"({"dropped":0,"duration":0,"error":"","frames":0,"height":0,"id":")" + std::string(kId) +
                R"(","path":"/tmp/take.mp4","recent_fps":0,"replaced":0,"state":"starting","target_fps":30,)"
                R"("throttled":0,"type":"recording","width":0})");
}

TEST(RejectionStatus, EchoesAStringPath) {
  // The upper-case extension makes this a path that isRecordingPath refuses, yet the rejection
  // must repeat it unchanged.
  auto command = nlohmann::json::parse(R"({"path":"/x/y.MP4"})");
  auto status = rejectionStatus(kId, command, "recording destination or state is invalid");
  EXPECT_EQ(status.dump(),
            R"({"dropped":0,"duration":0,"error":"recording destination or state is invalid","frames":0,)"
            R"("height":0,"id":")" + std::string(kId) +
                R"(","path":"/x/y.MP4","state":"failed","type":"recording","width":0})");
}

// A number, a null and a missing key all have to give an empty string, so the path in a rejection
// keeps one type.
TEST(RejectionStatus, GivesAnEmptyPathForOtherTypes) {
  for (const char* text : {R"({"path":7})", R"({"path":null})", R"({})"}) {
    auto status = rejectionStatus(kId, nlohmann::json::parse(text), "x");
    EXPECT_EQ(status["path"], "") << text;
    // Ten keys, against fourteen in a starting status: recent_fps, replaced, target_fps and
    // throttled are left out.
    EXPECT_EQ(status.size(), 10u) << text;
  }
}

}  // namespace
}  // namespace zorvane
