// Takes recorded by the real encoder: commands and frames into its standard
// input, "recording" events out of its standard output, and the MP4 files it
// leaves behind, judged by ffprobe and ffmpeg.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/records.h"
#include "lib/test_pattern.h"
#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/temp_dir.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kId[] = "3f2b8c1d-9a4e-4b6f-8d2c-1e5a7b9c0d3f";
constexpr char kOtherId[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// Generous: encoders on a loaded 2-core machine.
constexpr Milliseconds kStatusWait(20000);
constexpr auto kFrameSpacing = std::chrono::milliseconds(16);

// The encoder's clock: CLOCK_MONOTONIC in seconds.
double uptimeNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool isRecordingEvent(const EncoderEvent& event, const std::string& id) {
  return event.type() == "recording" && event.json.value("id", "") == id;
}

std::string stateOf(const json& status) { return status.value("state", ""); }

// Consecutive repeats collapsed: the encoder repeats a take's last status
// after every statistics report, and progress comes once a second.
std::vector<std::string> distinctStates(const std::vector<json>& statuses) {
  std::vector<std::string> states;
  for (const auto& status : statuses) {
    if (states.empty() || states.back() != stateOf(status)) states.push_back(stateOf(status));
  }
  return states;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  return names;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(encoder_.started());
    ASSERT_NE(encoder_.readyPort(), 0);
  }

  json startCommand(const std::string& id = kId) {
    return {{"type", "record_start"}, {"id", id}, {"path", destination_}};
  }
  void send(const json& command) { ASSERT_TRUE(encoder_.writeAll(client::commandRecord(command.dump()))); }
  void sendFrames(int count, int width = 320, int height = 240) {
    client::TestPattern pattern(width, height);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(encoder_.writeAll(client::frameRecord(static_cast<std::uint16_t>(width),
                                                        static_cast<std::uint16_t>(height), nextFrameId_,
                                                        pattern.frame(nextFrameId_))));
      ++nextFrameId_;
      std::this_thread::sleep_for(kFrameSpacing);
    }
  }
  // The take's statuses, in order, up to its final "saved" or "failed".
  std::vector<json> statusesUntilFinal(const std::string& id = kId) {
    std::vector<json> statuses;
    while (auto event = encoder_.nextEvent(kStatusWait)) {
      if (!isRecordingEvent(*event, id)) continue;
      statuses.push_back(event->json);
      std::string state = stateOf(event->json);
      if (state == "saved" || state == "failed") return statuses;
    }
    ADD_FAILURE() << "no final status for take " << id;
    return statuses;
  }
  json nextStatus(const std::string& id = kId) {
    auto event = encoder_.waitForEvent([&](const EncoderEvent& e) { return isRecordingEvent(e, id); }, kStatusWait);
    EXPECT_TRUE(event) << "no recording status";
    return event ? event->json : json();
  }
  void expectMovie(const std::string& path, std::int64_t frames) {
    auto probe = probeMovie(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].codecName, "h264");
    EXPECT_EQ(probe.streams[0].profile, "High");
    // Counting decodes every picture, so a picture that does not decode
    // shows here too.
    EXPECT_EQ(probe.streams[0].readFrameCount, frames);
  }

  zorvane::test::TempDir dir_;
  std::string destination_ = dir_.file("take.mp4");
  EncoderProcess encoder_{EncoderProcess::withToken()};
  std::uint64_t nextFrameId_ = 1;
};

TEST_F(RecordingTest, SavesATakeAtTheDestination) {
  json start = startCommand();
  start["resolution"] = "640x360";
  start["target_fps"] = 30;
  send(start);
  json starting = nextStatus();
  EXPECT_EQ(stateOf(starting), "starting");
  EXPECT_EQ(starting["path"], destination_);
  EXPECT_EQ(starting["target_fps"], 30);
  EXPECT_EQ(starting.size(), 13u);
  sendFrames(60);
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();

  ASSERT_FALSE(statuses.empty());
  auto states = distinctStates(statuses);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "recording");
  EXPECT_EQ(std::vector<std::string>(states.end() - 2, states.end()),
            (std::vector<std::string>{"finishing", "saved"}));
  const json& saved = statuses.back();
  EXPECT_EQ(saved["path"], destination_);
  EXPECT_EQ(saved["error"], "");
  EXPECT_EQ(saved["width"], 640);
  EXPECT_EQ(saved["height"], 360);
  EXPECT_GT(saved["frames"].get<int>(), 0);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"take.mp4"});
  expectMovie(destination_, saved["frames"].get<std::int64_t>());
}

TEST_F(RecordingTest, TimeStampsGiveTheExactSpan) {
  const double startedAt = uptimeNow();
  json start = startCommand();
  start["started_at"] = startedAt;
  send(start);
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(40);  // about 0.7 s
  // Every frame lies before the stop, which is one second after the start.
  while (uptimeNow() < startedAt + 1.0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  send({{"type", "record_stop"}, {"id", kId}, {"stopped_at", startedAt + 1.0}});
  auto statuses = statusesUntilFinal();

  ASSERT_GE(statuses.size(), 2u);
  const json& saved = statuses.back();
  ASSERT_EQ(stateOf(saved), "saved") << saved.dump();
  EXPECT_NEAR(saved["duration"].get<double>(), 1.0, 1e-9);
  auto probe = probeMovie(destination_);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].durationTs, 60000) << probe.streams[0].timeBase;
  // The default profile.
  EXPECT_EQ(saved["width"], 1080);
  EXPECT_EQ(saved["height"], 720);
  EXPECT_EQ(saved["target_fps"], 60);
}

struct RejectionCase {
  const char* name;
  json extra;  // merged into a valid start
  const char* error;
};

TEST_F(RecordingTest, RefusesBadStartsAndKeepsTheActiveTake) {
  const double now = uptimeNow();
  const RejectionCase cases[] = {
      {"resolution_alone", {{"resolution", "640x360"}}, "recording resolution or target frame rate is invalid"},
      {"rate_24", {{"resolution", "640x360"}, {"target_fps", 24}}, "recording resolution or target frame rate is invalid"},
      {"rate_true", {{"resolution", "640x360"}, {"target_fps", true}}, "recording resolution or target frame rate is invalid"},
      {"resolution_1280x720", {{"resolution", "1280x720"}, {"target_fps", 30}}, "recording resolution or target frame rate is invalid"},
      {"started_31_s_ago", {{"started_at", now - 31}}, "recording start time is invalid"},
      {"started_in_the_future", {{"started_at", now + 5}}, "recording start time is invalid"},
      {"relative_path", {{"path", "take.mp4"}}, "recording destination or state is invalid"},
      {"upper_case_extension", {{"path", dir_.file("take.MP4")}}, "recording destination or state is invalid"},
      {"path_3001_bytes", {{"path", "/" + std::string(2994, 'a') + "/x.mp4"}}, "recording destination or state is invalid"},
      {"path_with_nul", {{"path", std::string("/tmp/a\0b.mp4", 12)}}, "recording destination or state is invalid"},
  };
  for (const auto& c : cases) {
    json start = startCommand();
    start.update(c.extra);
    send(start);
    json refused = nextStatus();
    EXPECT_EQ(stateOf(refused), "failed") << c.name;
    EXPECT_EQ(refused["error"], c.error) << c.name;
    EXPECT_EQ(refused.size(), 10u) << c.name;
  }
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(10);
  // A second start, even for another id, leaves the first take alone.
  json second = startCommand(kOtherId);
  second["path"] = dir_.file("second.mp4");
  send(second);
  json refused = nextStatus(kOtherId);
  EXPECT_EQ(refused["error"], "recording destination or state is invalid");
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(stateOf(statuses.back()), "saved");
  EXPECT_FALSE(fs::exists(dir_.file("second.mp4")));
}

TEST_F(RecordingTest, StopBeforeAnyFrameFailsWithoutAFile) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(stateOf(statuses.back()), "failed");
  EXPECT_EQ(statuses.back()["error"], "no camera frames were received for recording");
  EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(RecordingTest, StopTimeBeforeTheStartFailsTheTakeOnce) {
  const double startedAt = uptimeNow();
  json start = startCommand();
  start["started_at"] = startedAt;
  send(start);
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(10);
  send({{"type", "record_stop"}, {"id", kId}, {"stopped_at", startedAt - 0.5}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["error"], "recording stop time is invalid");
  // A stop for the failed take changes nothing, and the next take may start.
  send({{"type", "record_stop"}, {"id", kId}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send(startCommand(kOtherId));
  EXPECT_EQ(stateOf(nextStatus(kOtherId)), "starting");
  for (const auto& event : encoder_.takeSkipped()) {
    if (isRecordingEvent(event, kId)) {
      EXPECT_EQ(stateOf(event.json), "failed");
    }
  }
  EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(RecordingTest, StopForAnotherTakeIsIgnored) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(10);
  send({{"type", "record_stop"}, {"id", kOtherId}});
  sendFrames(10);
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(stateOf(statuses.back()), "saved");
  for (const auto& event : encoder_.skipped()) EXPECT_FALSE(isRecordingEvent(event, kOtherId));
}

TEST_F(RecordingTest, ExistingDestinationFailsAndStaysUntouched) {
  std::ofstream(destination_) << "keep me";
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(5);
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["error"], "invalid or existing recording destination");
  EXPECT_EQ(readFile(destination_), "keep me");
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"take.mp4"});
}

TEST_F(RecordingTest, SizeChangeFailsTheTakeAndTheNextOneRecords) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(10, 320, 240);
  sendFrames(3, 480, 270);
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["error"], "camera recording dimensions changed during this take");
  EXPECT_FALSE(fs::exists(destination_));

  json next = startCommand(kOtherId);
  next["path"] = dir_.file("next.mp4");
  send(next);
  EXPECT_EQ(stateOf(nextStatus(kOtherId)), "starting");
  sendFrames(20, 480, 270);
  send({{"type", "record_stop"}, {"id", kOtherId}});
  auto nextStatuses = statusesUntilFinal(kOtherId);
  ASSERT_FALSE(nextStatuses.empty());
  ASSERT_EQ(stateOf(nextStatuses.back()), "saved") << nextStatuses.back().dump();
  expectMovie(dir_.file("next.mp4"), nextStatuses.back()["frames"].get<std::int64_t>());
}

TEST_F(RecordingTest, SigtermFinishesTheTakeBeforeExiting) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(20);
  ASSERT_TRUE(encoder_.sendSignal(SIGTERM));
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  auto states = distinctStates(statuses);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], "finishing");
  EXPECT_EQ(states.back(), "saved");
  EXPECT_EQ(encoder_.waitExit(), 0);
  expectMovie(destination_, statuses.back()["frames"].get<std::int64_t>());
}

struct FatalCase {
  const char* name;
  std::string command;
  const char* message;
};

const FatalCase kFatalCases[] = {
    {"not_json", "record_start", "invalid recording command"},
    {"empty_object", "{}", "invalid recording command"},
    {"id_not_a_uuid", R"({"type":"record_start","id":"take-1","path":"/tmp/x.mp4"})", "invalid recording command"},
    {"unknown_type", R"({"type":"record_pause","id":"3f2b8c1d-9a4e-4b6f-8d2c-1e5a7b9c0d3f"})",
     "unknown recording command"},
};

class FatalRecordingCommandTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalRecordingCommandTest, EndsTheProcessWithAnError) {
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(GetParam().command)));
  auto error = encoder.waitForEvent("error", kStatusWait);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->json, json({{"type", "error"}, {"message", GetParam().message}}));
  EXPECT_EQ(encoder.waitExit(), 1);
}

INSTANTIATE_TEST_SUITE_P(All, FatalRecordingCommandTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane::test
