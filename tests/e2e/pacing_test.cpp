// Same-rate takes keep their frames through real write jitter: frames
// written into the real encoder in real time, each write moved by up to
// ±4 ms, and the saved take's own counts and file judged.
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/ffprobe.h"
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

struct PacingCase {
  const char* name;
  int sourceRate;
  int targetFPS;
  int frames;
  double minimumKept;  // of the frames written
  double maximumKept;
};

const PacingCase kPacingCases[] = {
    // The cadence tables hold the rule to 99 % at exactly ±4 ms; through the
    // real process the machine adds its own scheduling jitter on top.
    {"60_into_60", 60, 60, 600, 0.97, 1.0},
    {"30_into_30", 30, 30, 300, 0.97, 1.0},
    {"60_into_30", 60, 30, 600, 0.49, 0.51},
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
  const auto origin = Clock::now() + std::chrono::milliseconds(20);
  for (int i = 0; i < c.frames; ++i) {
    const auto due = origin + std::chrono::microseconds(1'000'000LL * i / c.sourceRate + jitter(random));
    std::this_thread::sleep_until(due);
    const auto id = static_cast<std::uint64_t>(i + 1);
    ASSERT_TRUE(encoder.writeAll(client::frameRecord(kWidth, kHeight, id, pattern.frame(id))));
  }
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())));

  std::optional<json> saved;
  while (auto event = encoder.nextEvent(kStatusWait)) {
    if (event->type() != "recording" || event->json.value("id", "") != kId) continue;
    const std::string state = event->json.value("state", "");
    if (state == "saved" || state == "failed") {
      saved = event->json;
      break;
    }
  }
  ASSERT_TRUE(saved) << "no final status";
  ASSERT_EQ(saved->value("state", ""), "saved") << saved->dump();
  const auto frames = (*saved)["frames"].get<std::int64_t>();
  const auto throttled = (*saved)["throttled"].get<std::int64_t>();
  const auto dropped = (*saved)["dropped"].get<std::int64_t>();
  // A frame that arrives while the one before is still in the encoders is
  // dropped at admission and never reaches the take: that is the machine's
  // load, not the pacing. The pacing is judged on the frames it was offered.
  const std::int64_t offered = frames + throttled + dropped;
  EXPECT_LE(offered, c.frames) << saved->dump();
  // Enough of them to judge by, even on a loaded machine.
  EXPECT_GE(offered, c.frames * 80 / 100) << "too many frames dropped at admission: " << saved->dump();
  EXPECT_GE(frames, static_cast<std::int64_t>(std::ceil(c.minimumKept * offered))) << saved->dump();
  EXPECT_LE(frames, static_cast<std::int64_t>(c.maximumKept * offered) + 1) << saved->dump();

  auto probe = probeMovie(destination);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].readFrameCount, frames);
}

INSTANTIATE_TEST_SUITE_P(All, PacingTest, testing::ValuesIn(kPacingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane::test
