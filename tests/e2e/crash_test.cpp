// Takes whose process dies: killed at any moment (SIGKILL: an out-of-memory
// kill, a crash, a power cut as far as the process can tell), the staging
// file plays up to within a second of the kill, and the recovery tool
// turns it into a plain MP4 that says what it holds, while it refuses the
// file of a take still recording. A closed terminal (SIGHUP) finishes the
// take like SIGTERM.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/frame_feeder.h"
#include "support/mp4_boxes.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"
#include "zorvane-client/records.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kId[] = "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kTakeFps = 30;
// Generous for a loaded two-core machine under the sanitizers.
constexpr Milliseconds kStatusWait(30000);

std::optional<json> statusOf(EncoderProcess& encoder, const std::string& state, Milliseconds wait = kStatusWait) {
  auto event = encoder.waitForEvent(
      [&](const EncoderEvent& e) {
        return isStatusOf(e, kId) && stateOf(e.json) == state;
      },
      wait);
  if (!event) return std::nullopt;
  return event->json;
}

bool startTake(FrameFeeder& feeder, const std::string& path) {
  json command = {{"type", "record_start"}, {"id", kId},  {"path", path},
                  {"resolution", "640x360"}, {"target_fps", kTakeFps}};
  std::string text = command.dump();
  return feeder.write(client::commandRecord(text));
}

// An encoder fed at the take's rate with a take under way: what each test
// here starts from.
struct RunningTake {
  TempDir dir;
  std::string path = dir.file("take.mp4");
  std::string staging = path + "." + kId + ".partial";
  EncoderProcess encoder{EncoderProcess::withToken()};
  std::optional<FrameFeeder> feeder;

  // False, with the test's failure said, when the take did not get going.
  bool start() {
    if (encoder.readyPort() == 0) return false;
    feeder.emplace(encoder, kWidth, kHeight, Milliseconds(1000 / kTakeFps));
    if (!startTake(*feeder, path)) return false;
    return statusOf(encoder, "recording").has_value();
  }
  bool stop() { return feeder->write(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())); }
};

struct Played {
  std::int64_t frames = -1;
  double seconds = -1;
};

// What ffprobe reads to the end, after a strict decode and GStreamer passed.
Played playedOf(const std::string& path) {
  EXPECT_EQ(ffmpegDecodeErrors(path), "") << path;
  EXPECT_EQ(gstreamerPlayErrors(path), "") << path;
  auto probe = probeMovie(path);
  EXPECT_TRUE(probe.ok) << probe.error;
  if (!probe.ok || probe.streams.size() != 1) return {};
  return {probe.streams[0].readFrameCount, std::atof(probe.formatDuration.c_str())};
}

struct RecoverOutcome {
  int exitCode = -1;
  json line;
  std::string err;
};

RecoverOutcome recover(const std::string& staging, const std::string& destination) {
  ToolOutput tool = runTool({ZORVANE_RECOVER_PATH, staging, destination});
  RecoverOutcome outcome{tool.exitCode, json::parse(tool.out, nullptr, false), tool.err};
  return outcome;
}

// --- SIGKILL at several moments of a take ---

struct KillCase {
  const char* name;
  Milliseconds recordFor;  // from the first "recording" status to the kill
  bool duringFinish;       // the kill comes right after the stop
};

const KillCase kKillCases[] = {
    {"in_the_first_second", 700ms, false},
    {"mid_take", 3500ms, false},
    {"during_the_finish", 2500ms, true},
};

class KilledTakeTest : public testing::TestWithParam<KillCase> {};

TEST_P(KilledTakeTest, StagingFilePlaysAndRecovers) {
  const KillCase& test = GetParam();
  RunningTake take;
  ASSERT_TRUE(take.start()) << "the take never wrote";
  auto& [dir, path, staging, encoder, feeder] = take;
  // What the take said it had written by the kill, from its repeated
  // "recording" status: a loaded machine writes less than the wall time.
  double reported = 0;
  const auto killAt = std::chrono::steady_clock::now() + test.recordFor;
  for (auto now = std::chrono::steady_clock::now(); now < killAt; now = std::chrono::steady_clock::now()) {
    auto event = encoder.nextEvent(std::chrono::duration_cast<Milliseconds>(killAt - now) + Milliseconds(1));
    if (event && isStatusOf(*event, kId) && stateOf(event->json) == "recording") {
      reported = event->json.value("duration", 0.0);
    }
  }
  if (test.duringFinish) {
    ASSERT_TRUE(take.stop());
    // Kill as soon as the finish has begun, or right away if it is not seen
    // in time: the file is recoverable at every point either way.
    (void)statusOf(encoder, "finishing", 3000ms);
  }
  ASSERT_TRUE(encoder.sendSignal(SIGKILL));
  EXPECT_EQ(encoder.waitExit(), -SIGKILL);
  feeder->stop();

  if (test.duringFinish && !fs::exists(staging) && fs::exists(path)) {
    // The finish was quicker than the kill: the take is whole at its name.
    EXPECT_EQ(topLevelBoxes(path), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    EXPECT_GT(playedOf(path).frames, 0);
    return;
  }
  ASSERT_TRUE(fs::exists(staging)) << "the kill left no staging file";
  EXPECT_FALSE(fs::exists(path));
  // As the kill left it: it plays, up to within 1.2 s of what the take had
  // written (the fragment being gathered and the one held picture are lost).
  Played staged = playedOf(staging);
  if (!test.duringFinish) {
    EXPECT_GE(staged.seconds, reported - 1.2) << "lost more than the newest fragment";
    EXPECT_GT(staged.frames, 0);
  }

  const std::string recovered = dir.file("recovered.mp4");
  RecoverOutcome outcome = recover(staging, recovered);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_TRUE(outcome.line.is_object()) << outcome.line.dump();
  EXPECT_EQ(outcome.line["path"], recovered);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(topLevelBoxes(recovered), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  Played plain = playedOf(recovered);
  auto probe = probeMovie(recovered);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.streams[0].frameCount, outcome.line["frames"].get<std::int64_t>());
  EXPECT_EQ(plain.frames, outcome.line["frames"].get<std::int64_t>());
  EXPECT_NEAR(plain.seconds, outcome.line["duration"].get<double>(), 1e-6);
  EXPECT_GE(plain.frames, staged.frames);

  // Once is enough: the staging file is gone, and the movie stays put.
  RecoverOutcome again = recover(staging, dir.file("again.mp4"));
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_FALSE(again.err.empty());
  EXPECT_EQ(again.err.find('\n'), again.err.size() - 1) << "one line";
}

INSTANTIATE_TEST_SUITE_P(All, KilledTakeTest, testing::ValuesIn(kKillCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Recovery run by mistake on a take still recording ---

// The type of the box after ftyp: "free" while the file is the encoder's
// fragments, "mdat" once an index has been committed over them.
std::string secondBoxType(const std::string& path) {
  std::vector<std::uint8_t> bytes = readBytes(path);
  if (bytes.size() < 8) return "";
  std::size_t ftyp = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3];
  if (bytes.size() < ftyp + 8) return "";
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(ftyp + 4), bytes.begin() + static_cast<std::ptrdiff_t>(ftyp + 8));
}

TEST(LiveTake, RecoveryRefusesItAndTheTakeStillSaves) {
  RunningTake take;
  ASSERT_TRUE(take.start()) << "the take never wrote";
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(fs::exists(take.staging));
  const std::string stolen = take.dir.file("stolen.mp4");
  RecoverOutcome outcome = recover(take.staging, stolen);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.err.find("still recording"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
  EXPECT_FALSE(outcome.line.is_object());
  EXPECT_FALSE(fs::exists(stolen));
  EXPECT_TRUE(fs::exists(take.staging));
  EXPECT_EQ(secondBoxType(take.staging), "free") << "an index was written into the live take";

  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(take.stop());
  auto saved = statusOf(take.encoder, "saved");
  ASSERT_TRUE(saved) << "no saved status";
  take.feeder->stop();
  EXPECT_EQ((*saved)["path"], take.path);
  EXPECT_FALSE(fs::exists(take.staging));
  EXPECT_EQ(topLevelBoxes(take.path), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  const auto frames = (*saved)["frames"].get<std::int64_t>();
  // How many frames a loaded machine gets through in 2.5 s is its own
  // business; that the take kept them and plays them all is the point.
  EXPECT_GT(frames, 0);
  EXPECT_EQ(playedOf(take.path).frames, frames);
  take.encoder.closeInput();
  EXPECT_EQ(take.encoder.waitExit(), 0);
}

// --- A normal take, read by every reader we have ---

TEST(FinishedTake, IsAPlainMovieThatEveryReaderTakes) {
  RunningTake take;
  ASSERT_TRUE(take.start()) << "the take never wrote";
  const std::string& path = take.path;
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(take.stop());
  auto saved = statusOf(take.encoder, "saved");
  ASSERT_TRUE(saved) << "no saved status";
  take.feeder->stop();

  // No fragment box is reachable: the first moov and every moof lie inside
  // the one mdat.
  EXPECT_EQ(topLevelBoxes(path), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  for (const auto& type : movieChildren(path)) EXPECT_NE(type, "mvex");
  Played played = playedOf(path);
  EXPECT_EQ(played.frames, (*saved)["frames"].get<std::int64_t>());
  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.formatDuration, ffprobeSeconds(std::llround((*saved)["duration"].get<double>() * 60000), 60000));
  MediaInfo info = mediainfo(path);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.format, "MPEG-4");
  EXPECT_EQ(info.frameCount, (*saved)["frames"].get<std::int64_t>());
  EXPECT_EQ(info.writingApplication.rfind("zorvane-encoder ", 0), 0u) << info.writingApplication;
  take.encoder.closeInput();
  EXPECT_EQ(take.encoder.waitExit(), 0);
}

// --- A closed terminal ---

TEST(HangUp, FinishesAndSavesTheRunningTake) {
  RunningTake take;
  ASSERT_TRUE(take.start()) << "the take never wrote";
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(take.encoder.sendSignal(SIGHUP));
  auto saved = statusOf(take.encoder, "saved");
  ASSERT_TRUE(saved) << "no saved status after SIGHUP";
  EXPECT_EQ((*saved)["path"], take.path);
  EXPECT_EQ(take.encoder.waitExit(), 0);
  take.feeder->stop();
  EXPECT_EQ(playedOf(take.path).frames, (*saved)["frames"].get<std::int64_t>());
}

}  // namespace
}  // namespace zorvane::test
