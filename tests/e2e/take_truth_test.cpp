// What a take's statuses say against what is on disk, with the real binary,
// when the parent or a tool around it is careless: a destination that is
// only an extension, a path spelt the long way round, a file renamed over
// the staging name or the staging file renamed away, a folder renamed to
// bytes that are not UTF-8, a file-size limit in the middle of a take, and
// the rate of the take's last second.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvane-client/records.h"
#include "support/encoder_process.h"
#include "support/fault_injection.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/frame_feeder.h"
#include "support/temp_dir.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kId[] = "3c2b1a0f-9e8d-4c7b-a6f5-e4d3c2b1a0f9";
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 360;
// Generous: encoders on a loaded two-core machine under AddressSanitizer.
constexpr Milliseconds kStatusWait(30000);
constexpr Milliseconds kExitWait(10000);

std::string stateOf(const json& status) { return status.value("state", ""); }
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}
std::string stagingOf(const std::string& path) { return path + "." + kId + ".partial"; }

json startCommand(const std::string& id, const std::string& path) {
  return {{"type", "record_start"}, {"id", id}, {"path", path}, {"resolution", "640x360"}, {"target_fps", 30}};
}

// One running encoder fed by a steady camera, and every status it reports.
class Take {
 public:
  Take() : encoder_(EncoderProcess::withToken()) {}
  ~Take() { feeder_.reset(); }

  EncoderProcess& encoder() { return encoder_; }
  bool ready() { return encoder_.readyPort() != 0; }

  // Frames every 20 ms: more than the take's 30 a second, so it paces.
  void feed(FrameFeeder::Content content = FrameFeeder::Content::kTestPattern) {
    feeder_.emplace(encoder_, kFrameWidth, kFrameHeight, 20ms, content);
  }
  void stopFeeding() { feeder_.reset(); }

  bool send(const json& command) {
    auto record = client::commandRecord(command.dump());
    return feeder_ ? feeder_->write(record) : encoder_.writeAll(record);
  }

  // The next status of `id` (in either letter case) in one of `states`;
  // absent on timeout.
  std::optional<json> waitFor(const std::vector<std::string>& states, const std::string& id = kId) {
    auto deadline = std::chrono::steady_clock::now() + kStatusWait;
    while (true) {
      auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = encoder_.nextEvent(left);
      if (!event) return std::nullopt;
      if (event->type() != "recording") continue;
      statuses_.push_back(event->json);
      if (lowerCase(event->json.value("id", "")) == lowerCase(id) &&
          std::find(states.begin(), states.end(), stateOf(event->json)) != states.end()) {
        return event->json;
      }
    }
  }
  std::optional<json> final() { return waitFor({"saved", "failed"}); }
  const std::vector<json>& statuses() const { return statuses_; }

  // Starts a take at `path`, waits for its first written frame.
  bool record(const std::string& path) {
    if (!send(startCommand(kId, path)) || !waitFor({"starting"})) return false;
    feed();
    return waitFor({"recording"}).has_value();
  }

  // Stops the take and waits for its final status.
  std::optional<json> stop() {
    if (!send({{"type", "record_stop"}, {"id", kId}})) return std::nullopt;
    auto status = final();
    stopFeeding();
    return status;
  }

  std::optional<int> end() {
    stopFeeding();
    encoder_.closeInput();
    return encoder_.waitExit(kExitWait);
  }

 private:
  EncoderProcess encoder_;
  std::optional<FrameFeeder> feeder_;
  std::vector<json> statuses_;
};

// The file holds as many pictures as the status says, and they decode.
void expectMovieOf(const std::string& path, const json& status) {
  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << path << ": " << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codecName, "h264");
  EXPECT_EQ(probe.streams[0].readFrameCount, status["frames"].get<std::int64_t>()) << status.dump();
  EXPECT_EQ(ffmpegDecodeErrors(path), "");
}

// The bytes a path the encoder reported stands for: as it is when it begins
// with "/", else percent-decoded.
std::string reportedPath(const std::string& text) {
  if (text.starts_with('/')) return text;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

// --- the destination's name -------------------------------------------------

TEST(TakeDestination, ThatIsOnlyAnExtensionIsRefusedAtTheCommand) {
  TempDir dir;
  Take take;
  ASSERT_TRUE(take.ready());
  ASSERT_TRUE(take.send(startCommand(kId, dir.file(".mp4"))));
  auto answer = take.waitFor({"starting", "failed"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(stateOf(*answer), "failed") << answer->dump();
  EXPECT_EQ((*answer)["error"], "recording destination or state is invalid");
  EXPECT_EQ(answer->size(), 10u) << "a refusal, not a take that failed";
  // No take: frames make no file, and the next start is accepted.
  take.feed();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(filesIn(dir.path()).empty());
  const std::string path = dir.file("take.mp4");
  ASSERT_TRUE(take.send(startCommand(kId, path)));
  ASSERT_TRUE(take.waitFor({"recording"}));
  auto saved = take.stop();
  ASSERT_TRUE(saved);
  EXPECT_EQ(stateOf(*saved), "saved") << saved->dump();
  EXPECT_EQ(take.end(), 0);
}

struct SpellingCase {
  const char* name;
  const char* folder;  // between the temp dir and the file name
};

const SpellingCase kSpellingCases[] = {
    {"dot_dot", "/sub/../"},
    {"double_slash", "//"},
    {"dot", "/./"},
};

class TakePathSpellingTest : public testing::TestWithParam<SpellingCase> {};

TEST_P(TakePathSpellingTest, IsEchoedAsGivenWhenNothingMoved) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.file("sub")));
  const std::string path = dir.path() + GetParam().folder + "take.mp4";
  Take take;
  ASSERT_TRUE(take.ready());
  ASSERT_TRUE(take.record(path));
  auto saved = take.stop();
  ASSERT_TRUE(saved);
  ASSERT_EQ(stateOf(*saved), "saved") << saved->dump();
  EXPECT_EQ((*saved)["path"], path);
  EXPECT_EQ((*saved)["error"], "");
  for (const json& status : take.statuses()) EXPECT_EQ(status["path"], path) << status.dump();
  expectMovieOf(path, *saved);
  EXPECT_EQ(take.end(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, TakePathSpellingTest, testing::ValuesIn(kSpellingCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- the staging file meets another tool --------------------------------------

enum class StagingChange { kForeignFileRenamedOver, kRenamedAway };

struct StagingCase {
  const char* name;
  StagingChange change;
};

const StagingCase kStagingCases[] = {
    {"foreign_file_renamed_over_it", StagingChange::kForeignFileRenamedOver},
    {"renamed_away", StagingChange::kRenamedAway},
};

class TakeStagingTest : public testing::TestWithParam<StagingCase> {};

TEST_P(TakeStagingTest, TheTakesOwnFileIsSavedAndNoOtherIsTouched) {
  TempDir dir;
  const std::string path = dir.file("take.mp4");
  const std::string staging = stagingOf(path);
  Take take;
  ASSERT_TRUE(take.ready());
  ASSERT_TRUE(take.record(path));
  std::this_thread::sleep_for(400ms);
  const std::string elsewhere = dir.file("elsewhere.bin");
  if (GetParam().change == StagingChange::kForeignFileRenamedOver) {
    writeFile(elsewhere, "another tool's file");
    fs::rename(elsewhere, staging);
  } else {
    fs::rename(staging, elsewhere);
  }
  std::this_thread::sleep_for(400ms);
  auto saved = take.stop();
  ASSERT_TRUE(saved);
  ASSERT_EQ(stateOf(*saved), "saved") << saved->dump();
  EXPECT_EQ((*saved)["path"], path);
  EXPECT_EQ((*saved)["error"], "");
  expectMovieOf(path, *saved);
  if (GetParam().change == StagingChange::kForeignFileRenamedOver) {
    EXPECT_EQ(readFile(staging), "another tool's file");
  } else {
    // The name the tool gave it stays; the take is at its destination too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_TRUE(fs::exists(elsewhere));
  }
  EXPECT_EQ(take.end(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, TakeStagingTest, testing::ValuesIn(kStagingCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- a folder renamed to bytes that are not UTF-8 --------------------------------

TEST(TakeFolder, RenamedToANameThatIsNotUtf8IsReportedLosslessly) {
  TempDir dir;
  const std::string folder = dir.file("takes");
  const std::string moved = dir.file("caf\xe9 100%");  // Latin-1, with a "%" of its own
  ASSERT_TRUE(fs::create_directory(folder));
  Take take;
  ASSERT_TRUE(take.ready());
  ASSERT_TRUE(take.record(folder + "/take.mp4"));
  std::this_thread::sleep_for(300ms);
  fs::rename(folder, moved);
  std::this_thread::sleep_for(300ms);
  auto saved = take.stop();
  ASSERT_TRUE(saved);
  ASSERT_EQ(stateOf(*saved), "saved") << saved->dump();
  const std::string text = (*saved)["path"].get<std::string>();
  EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD in " << text;
  EXPECT_FALSE(text.starts_with('/')) << text;
  EXPECT_EQ(reportedPath(text), moved + "/take.mp4");
  expectMovieOf(moved + "/take.mp4", *saved);
  EXPECT_EQ(take.end(), 0);
}

// --- a failed take's count ---------------------------------------------------------

TEST(FailedTakeFile, CountsThePicturesInTheFileItKept) {
  TempDir dir;
  Take take;
  ASSERT_TRUE(take.ready());
  std::string why;
  // A few fragments' room: the limit is met in the middle of the take, with
  // pictures handed to the writer that never reach the file.
  if (!setFileSizeLimit(take.encoder().pid(), 4 * 1024 * 1024, why)) GTEST_SKIP() << why;
  const std::string path = dir.file("take.mp4");
  ASSERT_TRUE(take.send(startCommand(kId, path)));
  ASSERT_TRUE(take.waitFor({"starting"}));
  take.feed(FrameFeeder::Content::kNoise);
  auto failed = take.final();
  take.stopFeeding();
  ASSERT_TRUE(failed);
  ASSERT_EQ(stateOf(*failed), "failed") << failed->dump();
  ASSERT_TRUE(failed->contains("preserved_path")) << failed->dump();
  ASSERT_TRUE(setFileSizeLimit(take.encoder().pid(), RLIM_INFINITY, why)) << why;
  expectMovieOf((*failed)["preserved_path"].get<std::string>(), *failed);
  EXPECT_EQ(take.end(), 0);
}

// --- the rate of the last second ------------------------------------------------------

TEST(FinishedTake, RecentRateIsNoMoreThanItsLastSecondHolds) {
  TempDir dir;
  const std::string path = dir.file("take.mp4");
  Take take;
  ASSERT_TRUE(take.ready());
  ASSERT_TRUE(take.record(path));
  std::this_thread::sleep_for(2500ms);
  auto saved = take.stop();
  ASSERT_TRUE(saved);
  ASSERT_EQ(stateOf(*saved), "saved") << saved->dump();
  for (const json& status : take.statuses()) {
    if (stateOf(status) != "finishing" && stateOf(status) != "saved") continue;
    EXPECT_LE(status["recent_fps"].get<double>(), 30) << status.dump();
    EXPECT_GT(status["recent_fps"].get<double>(), 0) << status.dump();
  }
  EXPECT_EQ(take.end(), 0);
}

// --- ids in the other letter case ---------------------------------------------------------

TEST(TakeId, InTheOtherLetterCaseNamesTheSameTake) {
  TempDir dir;
  const std::string path = dir.file("take.mp4");
  Take take;
  ASSERT_TRUE(take.ready());
  ASSERT_TRUE(take.record(path));
  // A repeated start is answered with the take's own status, not refused.
  ASSERT_TRUE(take.send(startCommand(upperCase(kId), path)));
  auto answer = take.waitFor({"starting", "recording", "failed"});
  ASSERT_TRUE(answer);
  EXPECT_NE(stateOf(*answer), "failed") << answer->dump();
  ASSERT_TRUE(take.send({{"type", "record_stop"}, {"id", upperCase(kId)}}));
  auto saved = take.final();
  take.stopFeeding();
  ASSERT_TRUE(saved) << "the stop was ignored";
  EXPECT_EQ(stateOf(*saved), "saved") << saved->dump();
  EXPECT_EQ((*saved)["id"], kId);
  for (const json& status : take.statuses()) EXPECT_NE(stateOf(status), "failed") << status.dump();
  EXPECT_EQ(take.end(), 0);
}

}  // namespace
}  // namespace zorvane::test
