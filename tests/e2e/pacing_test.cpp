// Same-rate takes keep their frames through real write jitter: frames
// written into the real encoder in real time, each write moved by up to
// ±4 ms, and the saved take's own counts and file judged.
//
// The test judges what the process was offered, not what the machine
// managed: every frame written is accounted for in what the encoder reports
// (kept, throttled, replaced, dropped by the take or at admission), and the share kept
// is held to the pacing rule only over the frames that reached the take, and
// only when the writes themselves were on time. On a machine too loaded for
// that, the writer's own lateness is what the take saw, so the share says
// nothing about the pacing: it is then recorded, not judged.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"
#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"

namespace zorvane::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kId[] = "5d0c9e2a-7b41-4c3e-9f6a-2b8d1e4c7a90";
constexpr Milliseconds kStatusWait(30000);
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// A write this much later than it was due (beyond its planned jitter) moved
// the frame by more than the designed jitter: the rule is not judged on it.
constexpr auto kLateWrite = std::chrono::milliseconds(3);
// The share of writes that must be on time for the run to judge the pacing.
constexpr double kOnTimeShare = 0.97;

struct PacingCase {
  const char* name;
  int sourceRate;
  int targetFPS;
  int frames;
  double minimumKept;  // of the frames the take was offered
};

const PacingCase kPacingCases[] = {
    // The cadence tables hold the rule to 99 % at exactly ±4 ms; through the
    // real process the machine adds its own scheduling jitter on top.
    {"60_into_60", 60, 60, 600, 0.97},
    {"30_into_30", 30, 30, 300, 0.97},
    {"60_into_30", 60, 30, 600, 0.49},
};

class PacingTest : public testing::TestWithParam<PacingCase> {};

TEST_P(PacingTest, JitteredWritesKeepTheTakesShare) {
  const PacingCase& c = GetParam();
  TempDir dir;
  const std::string destination = dir.file("take.mp4");
  EncoderProcess encoder{EncoderProcess::withToken()};
  ASSERT_TRUE(encoder.started());
  ASSERT_NE(encoder.readyPort(), 0);

  json start{{"type", "record_start"}, {"id", kId}, {"path", destination}, {"resolution", "640x360"},
             {"target_fps", c.targetFPS}};
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(start.dump())));

  std::mt19937 random(20240613);
  std::uniform_int_distribution<int> jitter(-4000, 4000);  // microseconds
  client::TestPattern pattern(kWidth, kHeight);
  int lateWrites = 0;
  Clock::time_point firstWrite;
  Clock::time_point lastWrite;
  const auto origin = Clock::now() + std::chrono::milliseconds(20);
  for (int i = 0; i < c.frames; ++i) {
    const auto due = origin + std::chrono::microseconds(1'000'000LL * i / c.sourceRate + jitter(random));
    std::this_thread::sleep_until(due);
    if (Clock::now() - due > kLateWrite) ++lateWrites;
    const auto id = static_cast<std::uint64_t>(i + 1);
    if (i == 0) firstWrite = Clock::now();
    ASSERT_TRUE(encoder.writeAll(client::frameRecord(kWidth, kHeight, id, pattern.frame(id))));
    lastWrite = Clock::now();
  }
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())));

  TakeStatuses statuses(encoder);
  auto saved = statuses.final(kId, kStatusWait);
  ASSERT_TRUE(saved) << "no final status";
  ASSERT_EQ(stateOf(*saved), "saved") << saved->dump();
  // Every frame was read before the stop was, so the next report counts all
  // the frames dropped at admission.
  auto stats = encoder.waitForEvent("stats", kStatusWait);
  ASSERT_TRUE(stats) << "no report after the take";
  const auto frames = (*saved)["frames"].get<std::int64_t>();
  const auto throttled = (*saved)["throttled"].get<std::int64_t>();
  const auto dropped = (*saved)["dropped"].get<std::int64_t>();
  const auto replaced = (*saved)["replaced"].get<std::int64_t>();
  const auto droppedAtAdmission = stats->json["dropped_raw"].get<std::int64_t>();
  const std::string counts = saved->dump() + " " + stats->raw;

  // What it was fed, all accounted for: a frame the loop had no time for is
  // dropped at admission and never reaches the take; one the pacing kept
  // while the take's encoder was busy may give way to the next (replaced).
  EXPECT_EQ(frames + throttled + dropped + replaced + droppedAtAdmission, c.frames) << counts;

  // The pacing is judged on the frames it was offered.
  const std::int64_t offered = frames + throttled + dropped + replaced;
  const double onTime = 1.0 - static_cast<double>(lateWrites) / c.frames;
  const double admitted = static_cast<double>(offered) / c.frames;
  RecordProperty("writes_on_time", std::to_string(onTime));
  RecordProperty("admitted", std::to_string(admitted));
  RecordProperty("kept_of_offered", std::to_string(offered ? static_cast<double>(frames) / offered : 0.0));
  // Frames dropped at admission leave gaps the pacing sees as late frames;
  // with as many late writes they mean the machine, not the rule.
  if (onTime >= kOnTimeShare && admitted >= kOnTimeShare) {
    EXPECT_GE(frames, static_cast<std::int64_t>(std::ceil(c.minimumKept * offered))) << counts;
  } else {
    std::printf("writes on time %.3f, admitted %.3f: too loaded to judge the kept share (%lld of %lld)\n", onTime,
                admitted, static_cast<long long>(frames), static_cast<long long>(offered));
  }
  // Never more than the rate allows over the time the frames really took to
  // write, however they came: the grid takes one frame an interval, the
  // first up to a quarter interval early; one more for the reads' own delay.
  const double span = std::chrono::duration<double>(lastWrite - firstWrite).count();
  const auto mostKept = static_cast<std::int64_t>(std::floor(span * c.targetFPS + 0.25)) + 2;
  EXPECT_LE(frames, mostKept) << "over " << span << " s: " << counts;

  auto probe = probeMovie(destination);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].readFrameCount, frames);
}

INSTANTIATE_TEST_SUITE_P(All, PacingTest, testing::ValuesIn(kPacingCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A frame is captured when its record begins to arrive, not when its last
// byte does: the pixels of a large frame take milliseconds through the pipe,
// more when the reader's buffer is fresh. Here the first frame, which
// anchors the take's grid, and every fifth after it come slowly (half the
// pixels, a pause of 12 ms, the rest), which pacing on the end of the read
// took for a late first frame and then throttled the next as early. A take
// at the source's rate keeps them all, each at its own time in the file.
TEST(Pacing, FramesWhosePixelsComeSlowlyKeepTheirPlace) {
  constexpr int kFrames = 60, kRate = 60, kSlowWidth = 640, kSlowHeight = 360;
  constexpr auto kPause = std::chrono::milliseconds(12);
  TempDir dir;
  const std::string destination = dir.file("take.mp4");
  EncoderProcess encoder{EncoderProcess::withToken()};
  ASSERT_NE(encoder.readyPort(), 0);
  json start{{"type", "record_start"}, {"id", kId}, {"path", destination}, {"resolution", "640x360"},
             {"target_fps", kRate}};
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(start.dump())));

  client::TestPattern pattern(kSlowWidth, kSlowHeight);
  int lateWrites = 0;
  const auto origin = Clock::now() + std::chrono::milliseconds(50);
  for (int i = 0; i < kFrames; ++i) {
    const auto due = origin + std::chrono::microseconds(1'000'000LL * i / kRate);
    std::this_thread::sleep_until(due);
    if (Clock::now() - due > kLateWrite) ++lateWrites;
    const auto id = static_cast<std::uint64_t>(i + 1);
    const std::vector<std::uint8_t> record = client::frameRecord(kSlowWidth, kSlowHeight, id, pattern.frame(id));
    if (i % 5 != 0) {
      ASSERT_TRUE(encoder.writeAll(record));
      continue;
    }
    const std::span<const std::uint8_t> bytes(record);
    ASSERT_TRUE(encoder.writeAll(bytes.first(bytes.size() / 2)));
    std::this_thread::sleep_for(kPause);
    ASSERT_TRUE(encoder.writeAll(bytes.subspan(bytes.size() / 2)));
  }
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())));
  TakeStatuses statuses(encoder);
  auto saved = statuses.final(kId, kStatusWait);
  ASSERT_TRUE(saved) << "no final status";
  ASSERT_EQ(stateOf(*saved), "saved") << saved->dump();
  auto probe = probeMovie(destination);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.streams.at(0).readFrameCount, (*saved)["frames"].get<std::int64_t>());
  if (lateWrites > 0) {
    // The writes themselves came late: the grid saw the machine, not the rule.
    std::printf("%d writes late: too loaded to judge the pacing (%s)\n", lateWrites, saved->dump().c_str());
    return;
  }
  // Frames the loop had no time for are counted elsewhere; none of those the
  // take was offered is throttled.
  EXPECT_EQ((*saved)["throttled"].get<std::int64_t>(), 0) << saved->dump();
}

}  // namespace
}  // namespace zorvane::test
