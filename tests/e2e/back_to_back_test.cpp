// Takes back to back: a stop at T and a start at T written together split
// the frames there, each take gets every frame of its own time (or counts
// it), both files play and meet at T, and a shutdown in the middle of it
// saves both.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"
#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/stream_fixtures.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kFirstId[] = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr char kSecondId[] = "9e8d7c6b-5a49-4837-a261-504f3e2d1c0b";
constexpr Milliseconds kStatusWait(30000);
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr auto kFrameSpacing = 33ms;  // a 30 fps camera, into 30 fps takes

// The encoder's clock: CLOCK_MONOTONIC in seconds.
double uptimeNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

json startCommand(const std::string& id, const std::string& path) {
  return {{"type", "record_start"}, {"id", id}, {"path", path}, {"resolution", "640x360"}, {"target_fps", 30}};
}

// The stop of `stopping` and the start of `starting` at `at`, in one write,
// as a parent splitting a recording sends them.
std::vector<std::uint8_t> split(const std::string& stopping, const std::string& starting, const std::string& path,
                                double at) {
  json start = startCommand(starting, path);
  start["started_at"] = at;
  std::vector<std::uint8_t> bytes =
      client::commandRecord(json{{"type", "record_stop"}, {"id", stopping}, {"stopped_at", at}}.dump());
  const std::vector<std::uint8_t> second = client::commandRecord(start.dump());
  bytes.insert(bytes.end(), second.begin(), second.end());
  return bytes;
}

class FrameWriter {
 public:
  explicit FrameWriter(EncoderProcess& encoder) : encoder_(encoder), pattern_(kWidth, kHeight) {}
  // `count` frames a frame interval apart.
  void write(int count) {
    for (int i = 0; i < count; ++i) {
      ++written_;
      writeTimes_.push_back(uptimeNow());
      ASSERT_TRUE(encoder_.writeAll(client::frameRecord(kWidth, kHeight, written_, pattern_.frame(written_))));
      std::this_thread::sleep_for(kFrameSpacing);
    }
  }
  std::uint64_t written() const { return written_; }
  // When the write of frame `id` (from 1) began.
  double writtenAt(std::uint64_t id) const { return writeTimes_.at(id - 1); }

 private:
  EncoderProcess& encoder_;
  client::TestPattern pattern_;
  std::uint64_t written_ = 0;
  std::vector<double> writeTimes_;
};

// The take's final status, among those read already (while waiting for the
// other take's, say) or still to come.
std::optional<json> finalOf(TakeStatuses& statuses, const std::string& id) {
  for (const json& status : statuses.of(id)) {
    if (isFinal(status)) return status;
  }
  return statuses.final(id, kStatusWait);
}

std::int64_t accounted(const json& status) {
  return status["frames"].get<std::int64_t>() + status["throttled"].get<std::int64_t>() +
         status["replaced"].get<std::int64_t>() + status["dropped"].get<std::int64_t>();
}

void expectPlays(const json& saved) {
  const std::string path = saved["path"];
  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].readFrameCount, saved["frames"].get<std::int64_t>()) << path;
  // The movie ends where the take said: A at the split, B at its stop.
  EXPECT_EQ(probe.streams[0].durationTs, std::llround(saved["duration"].get<double>() * 60000)) << path;
  EXPECT_EQ(ffmpegDecodeErrors(path), "") << path;
  EXPECT_EQ(gstreamerPlayErrors(path), "") << path;
}

// An encoder with take A started into a.mp4, before any frame.
class BackToBack : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(encoder.readyPort(), 0);
    ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(kFirstId, dir.file("a.mp4")).dump())));
    ASSERT_TRUE(statuses.waitFor(kFirstId, {"starting"}, kStatusWait));
  }

  TempDir dir;
  EncoderProcess encoder{EncoderProcess::withToken()};
  TakeStatuses statuses{encoder};
  FrameWriter frames{encoder};
};

TEST_F(BackToBack, ASplitGivesEachTakeTheFramesOfItsOwnTimeAndBothPlay) {
  const double firstWrite = uptimeNow();
  frames.write(kFramesUntilATakeWrites);
  // A little ahead, as the clients split: every frame written so far is
  // captured before it.
  const double at = uptimeNow() + 0.02;
  ASSERT_TRUE(encoder.writeAll(split(kFirstId, kSecondId, dir.file("b.mp4"), at)));
  auto started = statuses.waitFor(kSecondId, {"starting", "failed"}, kStatusWait);
  ASSERT_TRUE(started);
  ASSERT_EQ(stateOf(*started), "starting") << started->dump();
  frames.write(kFramesUntilATakeWrites);
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kSecondId}}.dump())));

  auto first = finalOf(statuses, kFirstId);
  auto second = finalOf(statuses, kSecondId);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(stateOf(*first), "saved") << first->dump();
  ASSERT_EQ(stateOf(*second), "saved") << second->dump();
  // The next statistics report counts every frame nobody wanted.
  auto stats = waitForStats(encoder, [](const json&) { return true; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(accounted(*first) + accounted(*second) + (*stats)["dropped_raw"].get<std::int64_t>(),
            static_cast<std::int64_t>(frames.written()))
      << first->dump() << "\n" << second->dump() << "\n" << stats->dump();
  // A began with the first frame it kept and ends at the split; B begins
  // there. On a loaded machine A's x264 may open after more frames came than
  // its backlog holds, and the oldest gave way (counted): A then began with
  // the first frame it kept, at the latest the one after all it lost.
  const double firstOrigin = at - (*first)["duration"].get<double>();
  const auto lostByFirst = static_cast<std::uint64_t>(accounted(*first) - (*first)["frames"].get<std::int64_t>());
  EXPECT_GE(firstOrigin, firstWrite - 0.001);
  EXPECT_LT(firstOrigin, frames.writtenAt(lostByFirst + 1) + 0.5) << first->dump();
  EXPECT_GT((*second)["duration"].get<double>(), (kFramesUntilATakeWrites - 2) * 0.033);
  expectPlays(*first);
  expectPlays(*second);
  // Each take's statuses in their own order, though they came interleaved.
  for (const char* id : {kFirstId, kSecondId}) {
    std::vector<std::string> states;
    for (const auto& status : statuses.of(id)) {
      if (states.empty() || states.back() != stateOf(status)) states.push_back(stateOf(status));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"starting", "recording", "finishing", "saved"})) << id;
  }
}

// One take recording and not stopped, or one finishing beside one stopped:
// the start is refused, and the takes go on.
TEST_F(BackToBack, AThirdTakeOrOneBesideARecordingTakeIsRefused) {
  frames.write(5);
  constexpr char kThirdId[] = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(kThirdId, dir.file("c.mp4")).dump())));
  auto refused = statuses.waitFor(kThirdId, {}, kStatusWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "recording destination or state is invalid");
  frames.write(kFramesUntilATakeWrites);
  ASSERT_TRUE(encoder.writeAll(split(kFirstId, kSecondId, dir.file("b.mp4"), uptimeNow() + 0.02)));
  auto started = statuses.waitFor(kSecondId, {}, kStatusWait);
  ASSERT_TRUE(started);
  ASSERT_EQ(stateOf(*started), "starting") << started->dump();
  // B stops at once: A may still be finishing, and then a third waits.
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kSecondId}}.dump())));
  auto first = finalOf(statuses, kFirstId);
  ASSERT_TRUE(first);
  EXPECT_EQ(stateOf(*first), "saved") << first->dump();
  auto second = finalOf(statuses, kSecondId);
  ASSERT_TRUE(second);
  EXPECT_EQ(stateOf(*second), "failed") << "B never had a frame: " << second->dump();
}

// A shutdown while one take finishes and the next records saves both.
TEST_F(BackToBack, AShutdownDuringASplitSavesBoth) {
  frames.write(kFramesUntilATakeWrites * 2);
  ASSERT_TRUE(encoder.writeAll(split(kFirstId, kSecondId, dir.file("b.mp4"), uptimeNow() + 0.02)));
  ASSERT_TRUE(statuses.waitFor(kSecondId, {"starting"}, kStatusWait));
  // B's frames are still held in its encoder when the signal comes; the
  // shutdown lets them out.
  frames.write(10);
  ASSERT_TRUE(encoder.sendSignal(SIGTERM));
  auto first = finalOf(statuses, kFirstId);
  auto second = finalOf(statuses, kSecondId);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(stateOf(*first), "saved") << first->dump();
  EXPECT_EQ(stateOf(*second), "saved") << second->dump();
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
  expectPlays(*first);
  expectPlays(*second);
}

}  // namespace
}  // namespace zorvane::test
