// A take's final status against the real binary, when things crowd in on
// it: a take fails in the encode path and, right behind it, a new start, the
// end of the input or SIGTERM arrives; a parent repeats the start of the
// running take. Every take gets exactly one final status, and never one
// that belongs to another take.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/fault_injection.h"
#include "support/ffprobe.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"
#include "zorvane-client/records.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kFirstId[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr char kSecondId[] = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
constexpr Milliseconds kStatusWait(30000);
constexpr int kWidth = 640;
constexpr int kHeight = 360;

std::vector<std::uint8_t> startRecord(const std::string& id, const std::string& path) {
  return client::commandRecord(
      json{{"type", "record_start"}, {"id", id}, {"path", path}, {"resolution", "640x360"}, {"target_fps", 30}}.dump());
}
std::vector<std::uint8_t> stopRecord(const std::string& id) {
  return client::commandRecord(json{{"type", "record_stop"}, {"id", id}}.dump());
}

// One final status: the first "saved" or "failed", and after it only that
// same object again (the encoder repeats the last status after each report).
void expectOneFinal(const std::vector<json>& statuses, const std::string& state) {
  auto first = std::find_if(statuses.begin(), statuses.end(), isFinal);
  ASSERT_NE(first, statuses.end()) << "no final status";
  EXPECT_EQ(stateOf(*first), state) << first->dump();
  for (auto later = first; later != statuses.end(); ++later) EXPECT_EQ(*later, *first) << "after the final status";
}

void writeFrames(EncoderProcess& encoder, std::uint64_t& id, int count, int width = kWidth, int height = kHeight) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int i = 0; i < count; ++i) {
    std::fill(pixels.begin(), pixels.end(), static_cast<std::uint8_t>(id * 7));
    ASSERT_TRUE(encoder.writeAll(client::frameRecord(width, height, ++id, pixels)));
    std::this_thread::sleep_for(30ms);
  }
}

// --- a take fails, and something arrives right behind the failure ----------

enum class Behind { kStartOfAnotherTake, kStartReusingTheId, kEndOfInput, kSigterm };

struct FailureBehindCase {
  const char* name;
  Behind behind;
};

const FailureBehindCase kFailureBehindCases[] = {
    {"start_of_another_take", Behind::kStartOfAnotherTake},
    {"start_reusing_the_id", Behind::kStartReusingTheId},
    {"end_of_input", Behind::kEndOfInput},
    {"sigterm", Behind::kSigterm},
};

class FailureBehindTest : public testing::TestWithParam<FailureBehindCase> {};

TEST_P(FailureBehindTest, TheFailedTakeGetsItsOneFinalStatus) {
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  TakeStatuses statuses(encoder);
  const std::string path = dir.file("first.mp4");
  ASSERT_TRUE(encoder.writeAll(startRecord(kFirstId, path)));
  ASSERT_TRUE(statuses.waitFor(kFirstId, {"starting"}, kStatusWait));
  std::uint64_t id = 0;
  writeFrames(encoder, id, kFramesUntilATakeWrites);
  ASSERT_TRUE(statuses.waitFor(kFirstId, {"recording"}, kStatusWait)) << "the take never wrote";
  // The frame before is done, so the odd one is admitted, and fails the take.
  std::this_thread::sleep_for(300ms);

  std::vector<std::uint8_t> burst = client::frameRecord(
      kWidth / 2, kHeight / 2, ++id, std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth / 2) * kHeight / 2 * 4, 9));
  const Behind behind = GetParam().behind;
  const std::string secondPath = dir.file("second.mp4");
  if (behind == Behind::kStartOfAnotherTake) {
    auto start = startRecord(kSecondId, secondPath);
    burst.insert(burst.end(), start.begin(), start.end());
  } else if (behind == Behind::kStartReusingTheId) {
    auto start = startRecord(kFirstId, secondPath);
    burst.insert(burst.end(), start.begin(), start.end());
  }
  ASSERT_TRUE(encoder.writeAll(burst));
  if (behind == Behind::kEndOfInput) encoder.closeInput();
  if (behind == Behind::kSigterm) {
    // Right behind the odd frame, but not ahead of it: a frame still in the
    // pipe is not in flight, and a shutdown may finish the take without it.
    ASSERT_TRUE(encoder.waitInputDrained());
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(encoder.sendSignal(SIGTERM));
  }

  auto failed = statuses.waitFor(kFirstId, {"saved", "failed"}, kStatusWait);
  ASSERT_TRUE(failed) << "the failed take never got its final status";
  EXPECT_EQ(stateOf(*failed), "failed") << failed->dump();
  EXPECT_EQ((*failed)["error"], "camera recording dimensions changed during this take");
  EXPECT_EQ((*failed)["path"], path);

  if (behind == Behind::kEndOfInput || behind == Behind::kSigterm) {
    EXPECT_EQ(encoder.waitExit(10000ms), 0);
  } else {
    std::this_thread::sleep_for(1500ms);  // a report or two: the last status is repeated
    encoder.closeInput();
    EXPECT_EQ(encoder.waitExit(10000ms), 0);
  }
  auto mine = statuses.of(kFirstId);
  expectOneFinal(mine, "failed");
  // No second take was made: the start behind the failure was refused (or,
  // with the same id, answered with the take's own status).
  EXPECT_FALSE(fs::exists(secondPath));
  if (behind == Behind::kStartOfAnotherTake) {
    auto second = statuses.of(kSecondId);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(stateOf(second[0]), "failed");
    EXPECT_EQ(second[0]["error"], "recording destination or state is invalid");
  }
  // What reached the disk before the failure is kept, and plays.
  ASSERT_TRUE(failed->contains("preserved_path")) << failed->dump();
  auto probe = probeMovie((*failed)["preserved_path"].get<std::string>());
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_GT(probe.streams.at(0).readFrameCount, 0);
}

INSTANTIATE_TEST_SUITE_P(All, FailureBehindTest, testing::ValuesIn(kFailureBehindCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A new take after the failed one has ended may reuse its id: the old
// take's statuses must not end it.
TEST(FailedTake, LeavesANewTakeWithTheSameIdAlone) {
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  TakeStatuses statuses(encoder);
  ASSERT_TRUE(encoder.writeAll(startRecord(kFirstId, dir.file("first.mp4"))));
  ASSERT_TRUE(statuses.waitFor(kFirstId, {"starting"}, kStatusWait));
  std::uint64_t id = 0;
  writeFrames(encoder, id, 10);
  std::this_thread::sleep_for(300ms);
  writeFrames(encoder, id, 1, kWidth / 2, kHeight / 2);
  auto failed = statuses.waitFor(kFirstId, {"failed"}, kStatusWait);
  ASSERT_TRUE(failed);

  const std::string path = dir.file("again.mp4");
  ASSERT_TRUE(encoder.writeAll(startRecord(kFirstId, path)));
  ASSERT_TRUE(statuses.waitFor(kFirstId, {"starting"}, kStatusWait));
  writeFrames(encoder, id, 20);
  ASSERT_TRUE(encoder.writeAll(stopRecord(kFirstId)));
  auto saved = statuses.waitFor(kFirstId, {"saved", "failed"}, kStatusWait);
  ASSERT_TRUE(saved);
  EXPECT_EQ(stateOf(*saved), "saved") << saved->dump();
  EXPECT_EQ((*saved)["path"], path);
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
}


// --- a start written right behind the previous take's final status -------

// A parent that starts the next take as soon as it reads the last one's
// "saved" or "failed" must not be refused: the line is the promise that the
// take is over. Many short takes in a row, since the window was narrow.
struct BackToBackCase {
  const char* name;
  int frames;  // 0: the take fails for want of frames; else it is saved
  int takes;
};

const BackToBackCase kBackToBackCases[] = {
    {"after_saved", 3, 15},
    {"after_failed", 0, 40},
};

class StartBehindFinalTest : public testing::TestWithParam<BackToBackCase> {};

TEST_P(StartBehindFinalTest, IsAccepted) {
  TempDir dir;
  // On one CPU the take's queue, the loop and the reader take turns, which
  // is when a start can overtake what the queue does after its last line.
  EncoderProcess encoder(onOneCpu());
  ASSERT_NE(encoder.readyPort(), 0);
  TakeStatuses statuses(encoder);
  const auto idOf = [](int take) {
    char id[37];
    std::snprintf(id, sizeof id, "7d0c2a4e-1b3f-4c5d-9e6f-%012d", take);
    return std::string(id);
  };
  std::uint64_t frame = 0;
  ASSERT_TRUE(encoder.writeAll(startRecord(idOf(0), dir.file("take-0.mp4"))));
  for (int take = 0; take < GetParam().takes; ++take) {
    const std::string id = idOf(take);
    auto starting = statuses.waitFor(id, {"starting", "failed"}, kStatusWait);
    ASSERT_TRUE(starting) << "take " << take;
    ASSERT_EQ(stateOf(*starting), "starting") << "take " << take << " was refused: " << starting->dump();
    writeFrames(encoder, frame, GetParam().frames);
    ASSERT_TRUE(encoder.writeAll(stopRecord(id)));
    auto final = statuses.final(id, kStatusWait);
    ASSERT_TRUE(final) << "take " << take;
    EXPECT_EQ(stateOf(*final), GetParam().frames > 0 ? "saved" : "failed") << final->dump();
    ASSERT_TRUE(encoder.writeAll(startRecord(idOf(take + 1), dir.file("take-" + std::to_string(take + 1) + ".mp4"))));
  }
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
}

INSTANTIATE_TEST_SUITE_P(All, StartBehindFinalTest, testing::ValuesIn(kBackToBackCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- a start repeated for the running take ----------------------------------

struct RepeatedStartCase {
  const char* name;
  int framesBefore;  // 0: while the take is still "starting"
};

const RepeatedStartCase kRepeatedStartCases[] = {
    {"before_the_first_frame", 0},
    {"while_recording", test::kFramesUntilATakeWrites},
};

class RepeatedStartTest : public testing::TestWithParam<RepeatedStartCase> {};

TEST_P(RepeatedStartTest, IsAnsweredWithTheTakesStatusAndChangesNothing) {
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  TakeStatuses statuses(encoder);
  const std::string path = dir.file("take.mp4");
  ASSERT_TRUE(encoder.writeAll(startRecord(kFirstId, path)));
  ASSERT_TRUE(statuses.waitFor(kFirstId, {"starting"}, kStatusWait));
  std::uint64_t id = 0;
  writeFrames(encoder, id, GetParam().framesBefore);
  if (GetParam().framesBefore > 0) {
    ASSERT_TRUE(statuses.waitFor(kFirstId, {"recording"}, kStatusWait));
  }

  // The same start again, as a parent that missed "starting" would send it.
  ASSERT_TRUE(encoder.writeAll(startRecord(kFirstId, path)));
  auto answer = statuses.waitFor(kFirstId, {"starting", "recording", "failed", "saved"}, 5000ms);
  ASSERT_TRUE(answer) << "the repeated start got no answer";
  EXPECT_NE(stateOf(*answer), "failed") << answer->dump();
  EXPECT_EQ((*answer)["path"], path);

  writeFrames(encoder, id, 20);
  ASSERT_TRUE(encoder.writeAll(stopRecord(kFirstId)));
  auto saved = statuses.waitFor(kFirstId, {"saved", "failed"}, kStatusWait);
  ASSERT_TRUE(saved);
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
  expectOneFinal(statuses.of(kFirstId), "saved");
  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.streams.at(0).readFrameCount, (*saved)["frames"].get<std::int64_t>());
}

INSTANTIATE_TEST_SUITE_P(All, RepeatedStartTest, testing::ValuesIn(kRepeatedStartCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane::test
