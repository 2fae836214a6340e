// zorvane-recover as a parent runs it: its exit statuses, a destination
// whose name is not UTF-8, a staging file another process holds locked,
// names that would break its one line, and a movie that is no staging file.
// Staging files come from the movie writer itself, as a killed take leaves
// them; saved takes from the encoder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mp4/movie_writer.h"
#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/h264_clip.h"
#include "support/reordered_clip.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"
#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// At 1000 units per 1/60 s, a second is 60000 units, so sample 24, the last one appended, starts
// at 24000.
constexpr std::int64_t kStep = 1000;  // 1/60 s

// 25 samples appended, so the first 20 (two fragments) are on disk.
std::string stagingFile(const TempDir& dir) {
  const auto& clip = clipOf(ClipKind::kHigh);
  std::string path = dir.file("take.mp4.6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b.partial");
  auto writer = MovieWriter::create(path, *clip.format);
  EXPECT_TRUE(writer.ok());
  // EXPECT_TRUE only records the failure and goes on, so this return keeps value() from being used
  // on a failed result. The caller still gets a path, but no usable staging file behind it.
  if (!writer.ok()) return path;
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(writer.value()->append(clip.samples[i], i * kStep, kStep).ok());
  // Ends the writer without finishing the movie. The tests need the staging file to stay at this
  // path afterwards, without the last five samples.
  writer.value()->cancel();
  return path;
}

ToolOutput recoverTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{ZORVANE_RECOVER_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runTool(command);
}

// Splits at line feeds without counting a final one as another line: "a\n" and "a" both give one
// line, "a\n\n" gives two, and empty text gives none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without this, the npos of an unterminated last line would wrap to 0 at end + 1 and the loop
    // would start over forever.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// --- The command line ---

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* said;  // in the one line on stderr; nullptr: help or version on stdout
};

// Status 2 marks a wrong command line; the tests further down expect 1 when the arguments are fine
// but the recovery fails.
const UsageCase kUsageCases[] = {
    {"Help", {"--help"}, 0, nullptr},
    {"Version", {"--version"}, 0, nullptr},
    {"Nothing", {}, 2, "STAGING_FILE"},
    {"OnlyTheStagingFile", {"a.partial"}, 2, "DESTINATION"},
    {"AThirdArgument", {"a.partial", "b.mp4", "c"}, 2, "c"},
    {"AnUnknownOption", {"--force", "a.partial", "b.mp4"}, 2, "--force"},
};

class RecoverUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(RecoverUsageTest, ExitsWithItsStatusAndOneLine) {
  const UsageCase& test = GetParam();
  ToolOutput tool = recoverTool(test.arguments);
  ASSERT_TRUE(tool.ran) << tool.failure;
  EXPECT_EQ(tool.exitCode, test.status) << tool.err;
  // Help and version stop here, since the search for test.said below must not be given a null
  // pointer.
  if (!test.said) {
    EXPECT_FALSE(tool.out.empty());
    EXPECT_EQ(tool.err, "");
    return;
  }
  EXPECT_EQ(tool.out, "");
  ASSERT_EQ(linesOf(tool.err).size(), 1u) << tool.err;
  // rfind from position 0 can match only at the very start, so this checks the prefix.
  EXPECT_EQ(tool.err.rfind("zorvane-recover: ", 0), 0u) << tool.err;
  EXPECT_NE(tool.err.find(test.said), std::string::npos) << tool.err;
}

// The case name becomes part of the test name, so it must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(All, RecoverUsageTest, testing::ValuesIn(kUsageCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- Names ---

TEST(RecoverNames, ADestinationThatIsNotUtf8ComesBackAsTheHexOfItsBytes) {
  TempDir dir;
  std::string staging = stagingFile(dir);
  // 0xC3 opens a two-byte sequence, but the "(" after it is 0x28, outside the 0x80 to 0xBF a
  // second byte needs.
  const std::string name = "take-\xff\xfe-\xc3(.mp4";  // two bytes that never start UTF-8, a broken pair
  const std::string destination = dir.file(name);
  ToolOutput tool = recoverTool({staging, destination});
  ASSERT_TRUE(tool.ran) << tool.failure;
  ASSERT_EQ(tool.exitCode, 0) << tool.err;
  EXPECT_EQ(tool.err, "");
  ASSERT_EQ(linesOf(tool.out).size(), 1u) << tool.out;
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object check then
  // reports together with the output.
  json line = json::parse(tool.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << tool.out;
  EXPECT_FALSE(line.contains("path"));
  ASSERT_TRUE(line["path_hex"].is_string());
  std::string bytes;
  const std::string hex = line["path_hex"];
  // Two digits make one byte, so "74" becomes 0x74, "t". The result is compared with the whole
  // destination path, not just the file name.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(bytes, destination);
  // The five samples after the second fragment never reached the disk, so 20 of the 25 come back.
  EXPECT_EQ(line["frames"], 20);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(ffmpegDecodeErrors(destination), "");
}

TEST(RecoverNames, AUtf8DestinationComesBackAsGiven) {
  TempDir dir;
  std::string staging = stagingFile(dir);
  // The quotes and the backslash must be escaped in JSON, so the path matches only if the tool's
  // escaping survives parsing.
  const std::string destination = dir.file("prise \xc3\xa9t\xc3\xa9 \"1\"\\.mp4");
  ToolOutput tool = recoverTool({staging, destination});
  ASSERT_EQ(tool.exitCode, 0) << tool.err;
  json line = json::parse(tool.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << tool.out;
  EXPECT_EQ(line["path"], destination);
  EXPECT_FALSE(line.contains("path_hex"));
  EXPECT_TRUE(fs::exists(destination));
}

TEST(RecoverNames, ANameWithALineBreakStaysOnOneLineOfError) {
  TempDir dir;
  // This file is never created, so the tool fails and has to name it in its error.
  const std::string staging = dir.file("gone\nrm -rf.partial");
  ToolOutput tool = recoverTool({staging, dir.file("take.mp4")});
  EXPECT_EQ(tool.exitCode, 1);
  EXPECT_EQ(tool.out, "");
  ASSERT_EQ(linesOf(tool.err).size(), 1u) << tool.err;
  // The line feed, byte 0x0A, is expected as the four characters \x0a; printed raw, it would split
  // the error into two lines.
  EXPECT_NE(tool.err.find("gone\\x0arm -rf.partial"), std::string::npos) << tool.err;
}

// --- A file another process holds ---

TEST(RecoverLock, RefusesALockedStagingFileAndLeavesItAsItWas) {
  TempDir dir;
  std::string staging = stagingFile(dir);
  const std::vector<std::uint8_t> before = readBytes(staging);
  // As the encoder holds the file of a take it is recording.
  int held = ::open(staging.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file, so a separate open of the same path in the tool conflicts with
  // it, even though this descriptor is read-only. LOCK_NB makes a failure show at once instead of
  // blocking the test.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string destination = dir.file("take.mp4");
  ToolOutput tool = recoverTool({staging, destination});
  EXPECT_EQ(tool.exitCode, 1);
  EXPECT_EQ(tool.out, "");
  EXPECT_EQ(linesOf(tool.err).size(), 1u) << tool.err;
  EXPECT_NE(tool.err.find("still recording"), std::string::npos) << tool.err;
  EXPECT_EQ(readBytes(staging), before);
  EXPECT_FALSE(fs::exists(destination));

  // Once the holder is gone, the same file recovers.
  ::close(held);
  // Closing the only descriptor dropped the lock, so the same arguments now succeed.
  tool = recoverTool({staging, destination});
  EXPECT_EQ(tool.exitCode, 0) << tool.err;
  EXPECT_TRUE(fs::exists(destination));
}

// --- A movie that is no staging file ---

constexpr char kTakeId[] = "0b5e7c2a-8d41-4f3e-9a6b-2c7d1e4f5a80";

struct SavedTake {
  TempDir dir;
  std::string path = dir.file("saved.mp4");
  std::int64_t frames = -1;
};

// A take saved by the encoder: a plain movie at its destination, as a
// parent finds it after a "saved" status.
bool recordTake(SavedTake& take) {
  EncoderProcess encoder(EncoderProcess::withToken());
  if (encoder.readyPort() == 0) return false;
  json start = {{"type", "record_start"}, {"id", kTakeId}, {"path", take.path}, {"resolution", "640x360"},
                {"target_fps", 30}};
  if (!encoder.writeAll(client::commandRecord(start.dump()))) return false;
  client::TestPattern pattern(320, 240);
  for (std::uint64_t id = 1; id <= 45; ++id) {
    if (!encoder.writeAll(client::frameRecord(320, 240, id, pattern.frame(id)))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  if (!encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kTakeId}}.dump()))) return false;
  TakeStatuses statuses(encoder);
  // Generous for a loaded two-core machine under the sanitizers.
  auto final = statuses.final(kTakeId, Milliseconds(30000));
  if (!final || stateOf(*final) != "saved" || (*final)["path"] != take.path) return false;
  take.frames = (*final)["frames"];
  return true;
}

// One for every test that needs it.
const SavedTake& savedTake() {
  static SavedTake take;
  static const bool recorded = recordTake(take);
  (void)recorded;
  return take;
}

struct PlainMovieCase {
  const char* name;
  // Where the saved take is put before the tool is given it.
  std::string (*place)(const TempDir& dir);
  bool recovered;  // else refused, and the file stays as it was
};

void PrintTo(const PlainMovieCase& test, std::ostream* out) { *out << test.name; }

const PlainMovieCase kPlainMovieCases[] = {
    // Nothing to recover: a move would only take the parent's movie away.
    {"ASavedTake", [](const TempDir& dir) { return dir.file("saved.mp4"); }, false},
    {"ASavedTakeUnderTheRecoveryName",
     [](const TempDir& dir) { return dir.file(std::string("saved.recovered-") + kTakeId + ".mp4"); }, false},
    // A take killed after its finish and before its move leaves this: only
    // the move is missing.
    {"AFinishedStagingFile",
     [](const TempDir& dir) { return dir.file(std::string("saved.mp4.") + kTakeId + ".partial"); }, true},
};

class RecoverPlainMovieTest : public testing::TestWithParam<PlainMovieCase> {};

TEST_P(RecoverPlainMovieTest, TakesOnlyAStagingFile) {
  const PlainMovieCase& test = GetParam();
  const SavedTake& saved = savedTake();
  ASSERT_GT(saved.frames, 0) << "the encoder saved no take";
  TempDir dir;
  const std::string given = test.place(dir);
  fs::copy_file(saved.path, given);
  const std::vector<std::uint8_t> before = readBytes(given);
  const std::string destination = dir.file("recovered.mp4");

  ToolOutput tool = recoverTool({given, destination});
  ASSERT_TRUE(tool.ran) << tool.failure;
  if (test.recovered) {
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    json line = json::parse(tool.out, nullptr, false);
    ASSERT_TRUE(line.is_object()) << tool.out;
    EXPECT_EQ(line["path"], destination);
    EXPECT_EQ(line["frames"], saved.frames);
    EXPECT_FALSE(fs::exists(given));
    EXPECT_EQ(readBytes(destination), before);
    return;
  }
  EXPECT_EQ(tool.exitCode, 1);
  EXPECT_EQ(tool.out, "");
  ASSERT_EQ(linesOf(tool.err).size(), 1u) << tool.err;
  EXPECT_EQ(tool.err.rfind("zorvane-recover: ", 0), 0u) << tool.err;
  EXPECT_NE(tool.err.find("not a staging file"), std::string::npos) << tool.err;
  EXPECT_EQ(readBytes(given), before);
  EXPECT_FALSE(fs::exists(destination));
}

INSTANTIATE_TEST_SUITE_P(All, RecoverPlainMovieTest, testing::ValuesIn(kPlainMovieCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A take that failed may leave its fragments under the recovery name: they
// are a staging file whatever the name, and recover.
TEST(RecoverPlainMovie, FragmentsUnderAnyNameRecover) {
  TempDir dir;
  const std::string fragments = dir.file(std::string("take.recovered-") + kTakeId + ".mp4");
  fs::rename(stagingFile(dir), fragments);
  const std::string destination = dir.file("take.mp4");
  ToolOutput tool = recoverTool({fragments, destination});
  ASSERT_EQ(tool.exitCode, 0) << tool.err;
  json line = json::parse(tool.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << tool.out;
  EXPECT_EQ(line["frames"], 20);
  EXPECT_FALSE(fs::exists(fragments));
  EXPECT_EQ(ffmpegDecodeErrors(destination), "");
}

// A take with B-frames killed after 45 of its pictures: the recovered movie
// shows every picture of its whole fragments at its capture time.
TEST(RecoverReordered, TheRecoveredMovieShowsEachPictureWhenItWasCaptured) {
  const ReorderedClip& clip = reorderedClip();
  ASSERT_EQ(clip.samples.size(), 60u);
  TempDir dir;
  const std::string staging = dir.file(std::string("take.mp4.") + kTakeId + ".partial");
  std::int64_t onDisk = 0;
  {
    auto writer = MovieWriter::create(staging, *clip.format, clip.presentationDelay);
    ASSERT_TRUE(writer.ok());
    for (std::size_t i = 0; i < 45; ++i) {
      const ReorderedSample& sample = clip.samples[i];
      ASSERT_TRUE(writer.value()
                      ->append(sample.sample, sample.decodeTime, clip.samples[i + 1].decodeTime - sample.decodeTime,
                               sample.compositionOffset)
                      .ok());
    }
    writer.value()->cancel();
    onDisk = writer.value()->sampleCount();
  }
  ASSERT_GE(onDisk, 20);
  ASSERT_LT(onDisk, 45);
  // Fragments end before a keyframe here, so every picture on disk comes
  // before the next one's decode time.
  const std::int64_t end = clip.samples[static_cast<std::size_t>(onDisk)].decodeTime;
  std::vector<std::int64_t> shown;
  for (std::int64_t i = 0; i < onDisk; ++i) shown.push_back(clip.samples[static_cast<std::size_t>(i)].presentation);
  std::sort(shown.begin(), shown.end());
  ASSERT_LT(shown.back(), end);

  const std::string destination = dir.file("take.mp4");
  ToolOutput tool = recoverTool({staging, destination});
  ASSERT_EQ(tool.exitCode, 0) << tool.err;
  json line = json::parse(tool.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << tool.out;
  EXPECT_EQ(line["frames"], onDisk);
  EXPECT_DOUBLE_EQ(line["duration"].get<double>(), static_cast<double>(end) / 60000);

  PlayedMovie played = playMovie(destination);
  ASSERT_EQ(played.error, "");
  EXPECT_EQ(played.startTime, "0.000000");
  EXPECT_EQ(played.durationTs, end);
  EXPECT_EQ(played.listedFrames, onDisk);
  EXPECT_EQ(played.readFrames, onDisk);
  std::vector<std::int64_t> decoded;
  for (const auto& picture : played.decoded) decoded.push_back(picture.pts);
  EXPECT_EQ(decoded, shown);
  EXPECT_EQ(played.gstreamerPictures, shown);
  EXPECT_EQ(played.gstreamerSegment, end);
  EXPECT_EQ(played.mediainfoFrames, onDisk);
}

}  // namespace
}  // namespace zorvane::test
