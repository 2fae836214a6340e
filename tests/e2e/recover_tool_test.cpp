// zorvane-recover as a parent runs it: its exit statuses, a destination
// whose name is not UTF-8, a staging file another process holds locked, and
// names that would break its one line. Staging files come from the movie
// writer itself, as a killed take leaves them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mp4/movie_writer.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/h264_clip.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace zorvane::test
