// MovieRecorder with real H.264 samples from a recording compression session,
// writing real files in a temp dir; ffprobe judges the results.
#include "recording/movie_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "codec/compression_session.h"
#include "codec/image.h"
#include "recording/recording_keyframe.h"
#include "support/demux.h"
#include "support/ffprobe.h"
#include "support/manual_clock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using test::filesIn;
using test::readFile;
using test::writeFile;

constexpr char kId[] = "0b7c2a4e-5d1f-4c3a-9e8b-7f6a5d4c3b2a";
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr auto kWait = std::chrono::seconds(60);  // a loaded 2-core machine

struct Sample {
  std::shared_ptr<const EncodedSample> sample;
  bool keyframe = false;
};

// A take's session at 30 fps, an IDR every 30 pictures, held at the
// analysis `level`: from the second up it holds pictures back for B-frames.
std::shared_ptr<CompressionSession> takeSession(int level) {
  auto made = CompressionSession::create(kWidth, kHeight);
  if (!made.ok()) return nullptr;
  auto session = made.value();
  SessionProperties properties;
  properties.profile = EncoderProfile::kHigh;
  properties.expectedFrameRate = 30;
  properties.maxKeyFrameInterval = 30;
  properties.averageBitRate = 12000000;
  properties.analysisLevel = level;
  if (!session->setProperties(properties).ok() || !session->prepareToEncodeFrames().ok()) return nullptr;
  return session;
}

// Encodes `count` distinct pictures at 30 fps, the first one an IDR; the
// session's own cadence adds an IDR every 30 pictures.
std::vector<Sample> encodeSamples(int count) {
  // Each picture out of its own call: these tests time samples one by one.
  auto session = takeSession(0);
  if (!session) return {};

  std::mutex mutex;
  std::vector<std::shared_ptr<const EncodedSample>> out(count);
  for (int i = 0; i < count; ++i) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = pixels->data() + y * kWidth * 4;
      for (int x = 0; x < kWidth; ++x) {
        row[4 * x + 0] = static_cast<std::uint8_t>(x + i * 7);
        row[4 * x + 1] = static_cast<std::uint8_t>(y * 2 + i * 3);
        row[4 * x + 2] = static_cast<std::uint8_t>(x ^ y);
        row[4 * x + 3] = 0xFF;
      }
    }
    Status submitted = session->encode(
        i + 1, 30, i == 0,
        [&mutex, &out, i](Status status, std::uint32_t, std::shared_ptr<const EncodedSample> sample) {
          std::lock_guard guard(mutex);
          if (status.ok()) out[i] = std::move(sample);
        },
        [pixels](const PlanarView& picture) {
          return rgbaToI420({pixels->data(), kWidth, kHeight, kWidth * 4}, picture, /*rowsReversed=*/false);
        });
    if (!submitted.ok()) return {};
    session->completeFrames();  // at most three pictures are in flight at once
  }
  session->invalidate();
  std::vector<Sample> samples;
  for (auto& sample : out) {
    if (!sample) return {};
    auto keyframe = recordingKeyframe(*sample);
    if (!keyframe.ok()) return {};
    samples.push_back({sample, keyframe.value()});
  }
  return samples;
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> encoded = encodeSamples(40);
  return encoded;
}

// Collects what the take reports, from its queue, for the test thread.
class Reports {
 public:
  MovieRecorder::Report callback() {
    return [this](nlohmann::json status) {
      std::lock_guard guard(mutex_);
      statuses_.push_back(std::move(status));
      changed_.notify_all();
    };
  }
  std::function<void()> completion() {
    return [this] {
      std::lock_guard guard(mutex_);
      completed_ = true;
      changed_.notify_all();
    };
  }
  bool waitForCompletion() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return completed_; });
  }
  bool waitForStatuses(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return statuses_.size() >= count; });
  }
  std::vector<nlohmann::json> statuses() {
    std::lock_guard guard(mutex_);
    return statuses_;
  }
  std::vector<std::string> states() {
    std::vector<std::string> states;
    for (const auto& status : statuses()) states.push_back(status.value("state", ""));
    return states;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> statuses_;
  bool completed_ = false;
};


// Until at most `count` samples wait on the take's queue; false when the
// queue does not get there within kWait.
bool waitForPending(MovieRecorder& recorder, int count) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (recorder.pending() > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class MovieRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(samples().size(), 40u) << "the recording session produced no samples";
    ASSERT_TRUE(samples()[0].keyframe);
    ASSERT_FALSE(samples()[1].keyframe);
  }

  std::shared_ptr<MovieRecorder> makeRecorder(std::optional<double> startedAt = std::nullopt, int fps = 30) {
    return std::make_shared<MovieRecorder>(kId, destination_, startedAt, RecordingProfile{"640x360", 640, 360, fps},
                                           reports_.callback(), 0, clock_);
  }
  // Appends samples [first, first + count) captured 1/30 s apart from `start`.
  void appendFrames(MovieRecorder& recorder, int first, int count, double start) {
    for (int i = 0; i < count; ++i) appendAt(recorder, first + i, start + i / 30.0);
  }
  void appendAt(MovieRecorder& recorder, int index, double capturedAt) {
    // The queue keeps at most two samples waiting; give it time rather than
    // have a refusal change what the test is about.
    ASSERT_TRUE(waitForPending(recorder, 1)) << "sample " << index;
    const Sample& sample = samples()[index];
    ASSERT_TRUE(recorder.append(sample.sample, capturedAt, sample.keyframe)) << "sample " << index;
  }
  nlohmann::json finishAt(MovieRecorder& recorder, double at) {
    recorder.finish(at, reports_.completion());
    EXPECT_TRUE(reports_.waitForCompletion());
    auto statuses = reports_.statuses();
    return statuses.empty() ? nlohmann::json() : statuses.back();
  }
  void expectMovie(const std::string& path, double duration, int frames) {
    auto probe = test::probeMovie(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_EQ(probe.streams.size(), 1u);
    const test::ProbedStream& video = probe.streams[0];
    EXPECT_EQ(video.codecName, "h264");
    EXPECT_EQ(video.profile, "High");
    EXPECT_EQ(video.width, kWidth);
    EXPECT_EQ(video.height, kHeight);
    EXPECT_EQ(video.readFrameCount, frames);
    EXPECT_EQ(video.durationTs, std::llround(duration * 60000)) << video.timeBase;
    EXPECT_EQ(test::ffmpegDecodeErrors(path), "");
  }

  zorvane::test::TempDir dir_;
  std::string destination_ = dir_.file("take.mp4");
  std::string staging_ = stagingPath(destination_, kId);
  Reports reports_;
  test::ManualClock clock_;
};

TEST_F(MovieRecorderTest, SavesAtTheDestinationUntilTheStop) {
  auto recorder = makeRecorder();
  const double start = 1000.0;
  appendFrames(*recorder, 0, 10, start);
  // Half a second after the last picture began: the movie lasts to the stop.
  const double stop = start + 9 / 30.0 + 0.5;
  auto saved = finishAt(*recorder, stop);

  EXPECT_EQ(reports_.states(), (std::vector<std::string>{"recording", "finishing", "saved"}));
  EXPECT_EQ(saved["path"], destination_);
  EXPECT_EQ(saved["error"], "");
  EXPECT_EQ(saved["frames"], 10);
  EXPECT_EQ(saved["dropped"], 0);
  EXPECT_EQ(saved["width"], kWidth);
  EXPECT_EQ(saved["height"], kHeight);
  EXPECT_EQ(saved["target_fps"], 30);
  EXPECT_NEAR(saved["duration"].get<double>(), stop - start, 1e-9);
  EXPECT_EQ(saved.size(), 14u);
  auto first = reports_.statuses().front();
  EXPECT_EQ(first["duration"], 0.0);
  EXPECT_EQ(first["frames"], 0);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"take.mp4"});
  expectMovie(destination_, stop - start, 10);
}

TEST_F(MovieRecorderTest, StopJustAfterTheLastFrameStillShowsItForOneInterval) {
  auto recorder = makeRecorder();
  const double start = 500.0;
  appendFrames(*recorder, 0, 10, start);
  auto saved = finishAt(*recorder, start + 9 / 30.0 + 0.01);
  ASSERT_EQ(saved["state"], "saved");
  EXPECT_NEAR(saved["duration"].get<double>(), 10 / 30.0, 1e-9);
  expectMovie(destination_, 10 / 30.0, 10);
}

TEST_F(MovieRecorderTest, RequestedSpanIsExactWithStartedAt) {
  const double startedAt = 2000.0;
  const double stop = startedAt + 1.0;
  auto recorder = makeRecorder(startedAt);
  // A frame from before the start is refused and counted.
  EXPECT_FALSE(recorder->append(samples()[0].sample, startedAt - 0.1, true));
  // 20 frames from 0.2 s after the start; the first is shown from the start.
  appendFrames(*recorder, 0, 20, startedAt + 0.2);
  // The last frame, still held when the stop is acted on, lies after it:
  // it stays out of the file and, having reached the take, is counted.
  appendAt(*recorder, 20, stop + 0.1);
  auto saved = finishAt(*recorder, stop);

  EXPECT_EQ(reports_.states(), (std::vector<std::string>{"recording", "finishing", "saved"}));
  EXPECT_NEAR(saved["duration"].get<double>(), 1.0, 1e-12);
  EXPECT_NEAR(reports_.statuses()[1]["duration"].get<double>(), 1.0, 1e-12);
  EXPECT_EQ(saved["dropped"], 2);
  EXPECT_EQ(reports_.statuses()[1]["dropped"], 2) << "finishing already says so";
  EXPECT_EQ(saved["frames"], 20);
  expectMovie(destination_, 1.0, 20);
}

TEST_F(MovieRecorderTest, FirstPictureIsShownFromStartedAt) {
  const double startedAt = 3000.0;
  auto recorder = makeRecorder(startedAt);
  appendFrames(*recorder, 0, 2, startedAt + 0.2);
  // Without the stop the movie would end with the second frame: the first
  // lasts from 0 to its successor's capture time minus started_at.
  auto saved = finishAt(*recorder, startedAt + 0.2 + 1 / 30.0 + 0.1);
  ASSERT_EQ(saved["state"], "saved");
  EXPECT_EQ(saved["frames"], 2);
  expectMovie(destination_, 0.2 + 1 / 30.0 + 0.1, 2);
}

TEST_F(MovieRecorderTest, ExistingDestinationFailsAndStaysUntouched) {
  writeFile(destination_, "someone else's movie");
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 1, 10.0);
  ASSERT_TRUE(reports_.waitForStatuses(1));
  // The failed take takes nothing more.
  EXPECT_FALSE(recorder->append(samples()[1].sample, 10.1, false));
  finishAt(*recorder, 11.0);

  auto statuses = reports_.statuses();
  ASSERT_EQ(reports_.states(), std::vector<std::string>{"failed"});
  EXPECT_EQ(statuses[0]["error"], "invalid or existing recording destination");
  EXPECT_EQ(statuses[0]["duration"], 0.0);
  EXPECT_EQ(statuses[0]["path"], destination_);
  EXPECT_EQ(readFile(destination_), "someone else's movie");
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"take.mp4"});
}

TEST_F(MovieRecorderTest, ExistingStagingFileFailsAndStaysUntouched) {
  writeFile(staging_, "left over");
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 1, 10.0);
  finishAt(*recorder, 11.0);

  ASSERT_EQ(reports_.states(), std::vector<std::string>{"failed"});
  EXPECT_EQ(reports_.statuses()[0]["error"], "invalid or existing recording destination");
  EXPECT_EQ(readFile(staging_), "left over");
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(MovieRecorderTest, DestinationThatAppearsDuringTheTakeGivesTheRecoveryName) {
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 5, 10.0);
  ASSERT_TRUE(reports_.waitForStatuses(1));
  writeFile(destination_, "arrived meanwhile");
  auto saved = finishAt(*recorder, 10.5);

  const std::string recovery = dir_.file(std::string("take.recovered-") + kId + ".mp4");
  EXPECT_EQ(recoveryPath(destination_, kId), recovery);
  EXPECT_EQ(reports_.states(), (std::vector<std::string>{"recording", "finishing", "saved"}));
  EXPECT_EQ(saved["path"], recovery);
  EXPECT_EQ(saved["error"], "Final filename was unavailable. Completed video saved at the recovery path shown.");
  EXPECT_EQ(readFile(destination_), "arrived meanwhile");
  EXPECT_FALSE(fs::exists(staging_));
  expectMovie(recovery, 0.5, 5);
}

TEST_F(MovieRecorderTest, BothNamesTakenKeepsTheCompleteFileAtTheStagingName) {
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 5, 10.0);
  ASSERT_TRUE(reports_.waitForStatuses(1));
  writeFile(destination_, "one");
  writeFile(recoveryPath(destination_, kId), "two");
  auto saved = finishAt(*recorder, 10.5);

  EXPECT_EQ(saved["state"], "saved");
  EXPECT_EQ(saved["path"], staging_);
  EXPECT_EQ(saved["error"],
            "Final filename was unavailable. Completed video preserved at the staging path shown; rename it to .mp4.");
  EXPECT_EQ(readFile(destination_), "one");
  EXPECT_EQ(readFile(recoveryPath(destination_, kId)), "two");
  expectMovie(staging_, 0.5, 5);
}

TEST_F(MovieRecorderTest, StopBeforeAnyFrameFailsWithoutAFile) {
  auto recorder = makeRecorder();
  finishAt(*recorder, 10.0);
  ASSERT_EQ(reports_.states(), std::vector<std::string>{"failed"});
  EXPECT_EQ(reports_.statuses()[0]["error"], "no camera frames were received for recording");
  EXPECT_TRUE(filesIn(dir_.path()).empty());
  // Closed for good: a late sample is refused.
  EXPECT_FALSE(recorder->append(samples()[0].sample, 10.1, true));
}

TEST_F(MovieRecorderTest, RepeatedFailuresReportOnceAndKeepWhatReachedTheDisk) {
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 5, 10.0);
  ASSERT_TRUE(reports_.waitForStatuses(1));
  EXPECT_TRUE(fs::exists(staging_));
  recorder->abort("first failure");
  recorder->abort("second failure");
  finishAt(*recorder, 11.0);

  EXPECT_EQ(reports_.states(), (std::vector<std::string>{"recording", "failed"}));
  const nlohmann::json failed = reports_.statuses()[1];
  EXPECT_EQ(failed["error"], "first failure");
  EXPECT_EQ(failed["duration"], 0);
  // Every picture the take was given, the held one lasting a frame interval.
  EXPECT_EQ(failed["preserved_path"], staging_);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{fs::path(staging_).filename().string()});
  expectMovie(staging_, 5 / 30.0, 5);
}

TEST_F(MovieRecorderTest, AFailureBeforeTheFirstSampleLeavesNothing) {
  auto recorder = makeRecorder();
  recorder->abort("too early");
  finishAt(*recorder, 11.0);
  EXPECT_EQ(reports_.states(), (std::vector<std::string>{"failed"}));
  EXPECT_FALSE(reports_.statuses()[0].contains("preserved_path"));
  EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(MovieRecorderTest, AbortAfterSavingKeepsTheFile) {
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 3, 10.0);
  finishAt(*recorder, 10.5);
  recorder->abort("late");
  // Both run on the take's queue; the second finish's completion shows the
  // abort has run too.
  std::promise<void> drained;
  recorder->finish(10.6, [&drained] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reports_.states(), (std::vector<std::string>{"recording", "finishing", "saved"}));
  expectMovie(destination_, 0.5, 3);
}

TEST_F(MovieRecorderTest, WaitsForAnIdrAfterEveryRefusal) {
  auto recorder = makeRecorder();
  // The take starts at an IDR.
  EXPECT_FALSE(recorder->append(samples()[1].sample, 10.0, false));
  ASSERT_TRUE(recorder->append(samples()[0].sample, 10.0, true));
  ASSERT_TRUE(waitForPending(*recorder, 0));
  EXPECT_TRUE(recorder->append(samples()[1].sample, 10.0 + 1 / 30.0, false));
  // A frame lost on the way makes the take wait for the next IDR.
  recorder->countDropped();
  ASSERT_TRUE(waitForPending(*recorder, 0));
  EXPECT_FALSE(recorder->append(samples()[3].sample, 10.0 + 3 / 30.0, false));
  ASSERT_TRUE(samples()[30].keyframe) << "the session's one-second IDR";
  EXPECT_TRUE(recorder->append(samples()[30].sample, 10.0 + 4 / 30.0, true));
  recorder->countThrottled();
  auto saved = finishAt(*recorder, 10.0 + 5 / 30.0);

  ASSERT_EQ(saved["state"], "saved");
  EXPECT_EQ(saved["frames"], 3);
  EXPECT_EQ(saved["dropped"], 3);  // two refusals and the lost frame
  EXPECT_EQ(saved["throttled"], 1);
  expectMovie(destination_, 5 / 30.0, 3);
}

TEST_F(MovieRecorderTest, ProgressCarriesTheWrittenDurationAtMostOnceASecond) {
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 10, 10.0);
  ASSERT_TRUE(reports_.waitForStatuses(1));
  ASSERT_TRUE(waitForPending(*recorder, 0));
  clock_.advance(1.1);
  recorder->reportProgress();
  recorder->reportProgress();
  ASSERT_TRUE(reports_.waitForStatuses(2));
  auto statuses = reports_.statuses();
  EXPECT_EQ(statuses[1]["state"], "recording");
  // Nine samples written, the tenth held until its successor or the stop.
  EXPECT_EQ(statuses[1]["frames"], 9);
  EXPECT_NEAR(statuses[1]["duration"].get<double>(), 9 / 30.0, 1e-9);
  EXPECT_EQ(statuses[1]["recent_fps"], 0);  // written more than a second ago
  // The second request came within the second; once the take is stopping,
  // progress goes quiet as well.
  recorder->finish(11.0, reports_.completion());
  recorder->reportProgress();
  ASSERT_TRUE(reports_.waitForCompletion());
  EXPECT_EQ(reports_.states(), (std::vector<std::string>{"recording", "recording", "finishing", "saved"}));
}

TEST_F(MovieRecorderTest, FinalRateCountsNoMoreThanTheMoviesLastSecond) {
  // Forty samples at 30 fps handed over at once, as a disk that caught up
  // would write them: the last second of the movie holds thirty.
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 40, 10.0);
  auto saved = finishAt(*recorder, 10.0 + 39 / 30.0 + 0.01);
  ASSERT_EQ(saved["state"], "saved") << saved.dump();
  for (const auto& status : reports_.statuses()) {
    if (status["state"] == "recording") continue;
    EXPECT_LE(status["recent_fps"].get<int>(), 30) << status.dump();
    EXPECT_GT(status["recent_fps"].get<int>(), 0) << status.dump();
  }
}

// Another tool at the staging name during the take.
enum class StagingChange { kReplaced, kRenamedAway, kRemoved };

struct StagingCase {
  const char* name;
  StagingChange change;
};

const StagingCase kStagingCases[] = {
    {"replaced_by_a_foreign_file", StagingChange::kReplaced},
    {"renamed_away", StagingChange::kRenamedAway},
    {"removed", StagingChange::kRemoved},
};

void PrintTo(const StagingCase& test, std::ostream* out) { *out << test.name; }

class MovieRecorderStagingTest : public MovieRecorderTest, public ::testing::WithParamInterface<StagingCase> {
 protected:
  void change() {
    const std::string elsewhere = dir_.file("elsewhere");
    switch (GetParam().change) {
      case StagingChange::kReplaced:
        writeFile(elsewhere, "not the take");
        fs::rename(elsewhere, staging_);
        break;
      case StagingChange::kRenamedAway:
        fs::rename(staging_, elsewhere);
        break;
      case StagingChange::kRemoved:
        fs::remove(staging_);
        break;
    }
  }
  void expectOthersLeftAlone() {
    if (GetParam().change == StagingChange::kReplaced) {
      EXPECT_EQ(readFile(staging_), "not the take");
    }
    if (GetParam().change == StagingChange::kRenamedAway) {
      EXPECT_TRUE(fs::exists(dir_.file("elsewhere")));
    }
  }
};

TEST_P(MovieRecorderStagingTest, SavesTheTakesOwnFile) {
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 5, 10.0);
  ASSERT_TRUE(reports_.waitForStatuses(1));
  change();
  appendFrames(*recorder, 5, 5, 10.0 + 5 / 30.0);
  auto saved = finishAt(*recorder, 10.0 + 10 / 30.0);
  ASSERT_EQ(saved["state"], "saved") << saved.dump();
  EXPECT_EQ(saved["path"], destination_);
  EXPECT_EQ(saved["error"], "");
  EXPECT_EQ(saved["frames"], 10);
  expectMovie(destination_, 10 / 30.0, 10);
  expectOthersLeftAlone();
}

TEST_P(MovieRecorderStagingTest, AFailedTakeKeepsItsOwnFile) {
  auto recorder = makeRecorder();
  appendFrames(*recorder, 0, 5, 10.0);
  ASSERT_TRUE(reports_.waitForStatuses(1));
  change();
  recorder->abort("broken");
  finishAt(*recorder, 11.0);
  auto failed = reports_.statuses().back();
  ASSERT_EQ(failed["state"], "failed") << failed.dump();
  // The staging name no longer leads to the take's file: it is kept at the
  // recovery name instead, whether it still had a name elsewhere or not.
  ASSERT_EQ(failed["preserved_path"], recoveryPath(destination_, kId)) << failed.dump();
  EXPECT_EQ(failed["frames"], 5);
  expectMovie(recoveryPath(destination_, kId), 5 / 30.0, 5);
  expectOthersLeftAlone();
}

INSTANTIATE_TEST_SUITE_P(All, MovieRecorderStagingTest, ::testing::ValuesIn(kStagingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MovieRecorderSpelling, NamesTheRecoveryFileInTheCommandsSpelling) {
  zorvane::test::TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.file("sub")));
  const std::string destination = dir.path() + "/sub/..//take.mp4";
  Reports reports;
  auto recorder = std::make_shared<MovieRecorder>(kId, destination, std::nullopt,
                                                  RecordingProfile{"640x360", 640, 360, 30}, reports.callback());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitForPending(*recorder, 1));
    ASSERT_TRUE(recorder->append(samples()[i].sample, 10.0 + i / 30.0, samples()[i].keyframe));
  }
  ASSERT_TRUE(reports.waitForStatuses(1));
  writeFile(dir.file("take.mp4"), "taken");  // the destination appears during the take
  recorder->finish(10.0 + 3 / 30.0, reports.completion());
  ASSERT_TRUE(reports.waitForCompletion());
  auto saved = reports.statuses().back();
  ASSERT_EQ(saved["state"], "saved") << saved.dump();
  EXPECT_EQ(saved["path"], dir.path() + "/sub/..//take.recovered-" + kId + ".mp4");
  EXPECT_EQ(readFile(dir.file("take.mp4")), "taken");
}

// A picture whose successor comes less than 1/600 s after it, or at the same
// instant.
struct CloseSuccessorCase {
  const char* name;
  double gap;                         // seconds from the first capture to the second
  std::vector<std::int64_t> stored;   // the three pictures' times in the file, 1/60000 s
};

const CloseSuccessorCase kCloseSuccessorCases[] = {
    // Same capture time: the successor starts where the first was asked to
    // end, 1/600 s on.
    {"EqualCaptureTimes", 0.0, {0, 100, 2000}},
    // A successor with a later time keeps it; the file holds no overlapping
    // pictures, so the first lasts until the successor, 0.0005 s.
    {"SuccessorWithinTheMinimum", 0.0005, {0, 30, 2000}},
};

void PrintTo(const CloseSuccessorCase& test, std::ostream* out) { *out << test.name; }

class MovieRecorderCloseSuccessorTest : public MovieRecorderTest,
                                        public ::testing::WithParamInterface<CloseSuccessorCase> {};

TEST_P(MovieRecorderCloseSuccessorTest, GivesTheFirstPictureAtLeastASixHundredthOfASecond) {
  const CloseSuccessorCase& test = GetParam();
  auto recorder = makeRecorder();
  const double start = 700.0;
  appendAt(*recorder, 0, start);
  appendAt(*recorder, 1, start + test.gap);
  // The second sample's arrival writes the first; the progress report that
  // follows on the take's queue, a second later, tells the duration it was
  // written with.
  ASSERT_TRUE(reports_.waitForStatuses(1));
  ASSERT_TRUE(waitForPending(*recorder, 0));
  clock_.advance(1.1);
  recorder->reportProgress();
  ASSERT_TRUE(reports_.waitForStatuses(2));
  auto statuses = reports_.statuses();
  ASSERT_GE(statuses.size(), 2u);
  ASSERT_EQ(statuses[1]["state"], "recording") << statuses[1].dump();
  EXPECT_EQ(statuses[1]["frames"], 1);
  EXPECT_NEAR(statuses[1]["duration"].get<double>(), 1.0 / 600, 1e-12);

  appendAt(*recorder, 2, start + 1 / 30.0);
  auto saved = finishAt(*recorder, start + 2 / 30.0);
  ASSERT_EQ(saved["state"], "saved") << saved.dump();
  EXPECT_EQ(saved["frames"], 3);

  std::vector<std::int64_t> times;
  for (const test::DemuxedPacket& packet : test::demux(destination_)) times.push_back(packet.pts);
  EXPECT_EQ(times, test.stored);
  EXPECT_EQ(std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()), times.end())
      << "times must increase strictly";
  expectMovie(destination_, 2 / 30.0, 3);
}

INSTANTIATE_TEST_SUITE_P(All, MovieRecorderCloseSuccessorTest, ::testing::ValuesIn(kCloseSuccessorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A take's pictures as a session that holds them back for B-frames gives
// them: in decode order, each with its own ordinal (presentationValue) and
// the one whose time it is decoded at (decodeValue); the held ones come out
// of the drain.
std::vector<Sample> encodeReordered(int count) {
  auto session = takeSession(2);
  if (!session) return {};
  std::mutex mutex;
  std::vector<std::shared_ptr<const EncodedSample>> out;
  auto handler = [&mutex, &out](Status status, std::uint32_t, std::shared_ptr<const EncodedSample> sample) {
    std::lock_guard guard(mutex);
    if (status.ok() && sample) out.push_back(std::move(sample));
  };
  for (int i = 0; i < count; ++i) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t at = 0; at < pixels->size(); ++at) pixels->at(at) = static_cast<std::uint8_t>(at % 251 + i * 5);
    Status submitted = session->encode(i + 1, 30, i == 0, handler, [pixels](const PlanarView& picture) {
      return rgbaToI420({pixels->data(), kWidth, kHeight, kWidth * 4}, picture, /*rowsReversed=*/false);
    });
    if (!submitted.ok()) return {};
    session->completeFrames();
  }
  std::promise<void> drained;
  session->drain(handler, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  session->invalidate();
  std::vector<Sample> samples;
  for (auto& sample : out) {
    auto keyframe = recordingKeyframe(*sample);
    if (!keyframe.ok()) return {};
    samples.push_back({sample, keyframe.value()});
  }
  return samples;
}

// Pictures decoded before they are shown keep their capture times in the
// file, irregular ones included: the first is shown from the take's start,
// every one decodes, and the movie lasts until the stop.
TEST_F(MovieRecorderTest, PicturesDecodedBeforeTheyAreShownKeepTheirCaptureTimes) {
  constexpr int kCount = 40;
  const auto reordered = encodeReordered(kCount);
  ASSERT_EQ(reordered.size(), static_cast<std::size_t>(kCount));
  const double start = 300.0;
  // Ordinal k (from 1) is captured at about (k - 1) / 30 s, some late.
  auto captured = [start](std::int64_t ordinal) {
    return start + static_cast<double>(ordinal - 1) / 30 + (ordinal % 7 == 3 ? 0.011 : 0.0);
  };
  bool reorderedAny = false;
  auto recorder = makeRecorder();
  for (std::size_t i = 0; i < reordered.size(); ++i) {
    const EncodedSample& sample = *reordered[i].sample;
    reorderedAny = reorderedAny || sample.decodeValue < sample.presentationValue;
    ASSERT_TRUE(waitForPending(*recorder, 1));
    ASSERT_TRUE(recorder->append(reordered[i].sample, captured(sample.presentationValue),
                                 std::min(captured(sample.decodeValue), captured(sample.presentationValue)),
                                 reordered[i].keyframe))
        << "sample " << i;
  }
  ASSERT_TRUE(reorderedAny);
  const double stop = captured(kCount) + 0.25;
  auto saved = finishAt(*recorder, stop);
  ASSERT_EQ(saved["state"], "saved") << saved.dump();
  EXPECT_EQ(saved["frames"], kCount);
  EXPECT_NEAR(saved["duration"].get<double>(), stop - start, 1e-9);

  std::vector<std::int64_t> shown;
  for (const test::DemuxedPacket& packet : test::demux(destination_)) shown.push_back(packet.pts);
  std::sort(shown.begin(), shown.end());
  std::vector<std::int64_t> expected;
  for (int ordinal = 1; ordinal <= kCount; ++ordinal) expected.push_back(movieUnits(captured(ordinal) - start));
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_NEAR(shown[i], expected[i], 1) << "picture " << i;
  expectMovie(destination_, stop - start, kCount);
  EXPECT_EQ(test::gstreamerPlayErrors(destination_), "");
}

TEST(RecordingNames, SitNextToTheDestination) {
  EXPECT_EQ(stagingPath("/a/b/take.mp4", kId), std::string("/a/b/take.mp4.") + kId + ".partial");
  EXPECT_EQ(recoveryPath("/a/b/take.mp4", kId), std::string("/a/b/take.recovered-") + kId + ".mp4");
  EXPECT_EQ(recoveryPath("/take.mp4", kId), std::string("/take.recovered-") + kId + ".mp4");
  EXPECT_EQ(recoveryPath("/a/my.take.mp4", kId), std::string("/a/my.take.recovered-") + kId + ".mp4");
}

}  // namespace
}  // namespace zorvane
