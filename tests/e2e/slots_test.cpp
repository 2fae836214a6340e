// Each encoder has its own slot: what a slow take gives up is counted as the
// take's alone, and every frame read is encoded by the stream or counted as
// dropped, with a take running beside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"
#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/fault_injection.h"
#include "support/stream_fixtures.h"
#include "support/temp_dir.h"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kId = "7c1e2f3a-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

json startCommand(const std::string& path, const char* resolution, int fps) {
  return {{"type", "record_start"}, {"id", kId}, {"path", path}, {"resolution", resolution}, {"target_fps", fps}};
}

std::optional<json> finalStatus(EncoderProcess& encoder) {
  while (auto event = encoder.nextEvent(kLongWait)) {
    if (event->type() != "recording" || event->json.value("id", "") != kId) continue;
    const std::string state = event->json.value("state", "");
    if (state == "saved" || state == "failed") return event->json;
  }
  return std::nullopt;
}

// The id of the newest frame the viewer got, once it has checked that ids
// never went back on the stream.
std::uint64_t lastFrameIdInOrder(const AcknowledgingClient& viewer) {
  std::uint64_t last = 0;
  for (const auto& packet : viewer.packets()) {
    if (packet.type != client::kFramePacket) continue;
    EXPECT_GT(packet.frameID, last);
    last = packet.frameID;
  }
  return last;
}

std::set<std::uint64_t> frameIDs(const AcknowledgingClient& viewer) {
  std::set<std::uint64_t> ids;
  for (const auto& packet : viewer.packets()) {
    if (packet.type == client::kFramePacket) ids.insert(packet.frameID);
  }
  return ids;
}

TEST(Slots, EveryFrameReadIsEncodedByTheStreamOrCountedWithATakeBesideIt) {
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port);
  ASSERT_TRUE(viewer.ready());
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(dir.file("take.mp4"), "1920x1080", 60).dump())));

  // As fast as the pipe goes: both encoders are busy most of the time.
  constexpr int kWidth = 1280, kHeight = 720, kFrames = 150;
  client::TestPattern pattern(kWidth, kHeight);
  for (std::uint64_t id = 1; id <= kFrames; ++id) ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, id, pattern.frame(id)));

  auto stats = waitForDiagnostics(encoder, [](const json& report) {
    return integerOf(report, "encoded_frames") + integerOf(report, "dropped_raw") == kFrames &&
           integerOf(report, "encode_inflight") == 0;
  });
  ASSERT_TRUE(stats) << "frames went missing: neither encoded nor counted as dropped";
  EXPECT_LE(integerOf(*stats, "preview_replaced"), integerOf(*stats, "dropped_raw")) << stats->dump();
  // Ids never go back on the stream.
  const std::uint64_t last = lastFrameIdInOrder(viewer);
  EXPECT_EQ(last, static_cast<std::uint64_t>(kFrames)) << "the newest frame always gets through";

  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())));
  auto saved = finalStatus(encoder);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value("state", ""), "saved") << saved->dump();
}

// A take's session opens after record_start and its first pictures are
// slow; frames paced into it meanwhile wait, in order, instead of giving
// way to each other in the one-deep mailbox. Four frames a 60th of a second
// apart, written right behind the start, all reach the file (or are
// throttled, if the machine's load bunched them up), none replaced.
TEST(Slots, FramesThatComeWhileATakeStartsAreAllKept) {
  // On one CPU the session's start is slow enough on any machine.
  TempDir dir;
  EncoderProcess encoder(onOneCpu());
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port);
  ASSERT_TRUE(viewer.ready());
  const std::string movie = dir.file("take.mp4");
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(movie, "1920x1080", 60).dump())));

  constexpr int kWidth = 1920, kHeight = 1080, kFrames = 4;
  client::TestPattern pattern(kWidth, kHeight);
  const auto origin = Clock::now();
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    std::this_thread::sleep_until(origin + std::chrono::microseconds(1'000'000LL * static_cast<long long>(id - 1) / 60));
    ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, id, pattern.frame(id)));
  }
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())));
  auto saved = finalStatus(encoder);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->value("state", ""), "saved") << saved->dump();
  EXPECT_EQ(saved->value("replaced", -1), 0) << saved->dump();
  EXPECT_EQ(saved->value("frames", 0) + saved->value("throttled", 0), kFrames) << saved->dump();
  // What the status counts is what the file holds.
  const ProbeResult probed = probeMovie(movie);
  ASSERT_TRUE(probed.ok && !probed.streams.empty()) << probed.error;
  EXPECT_EQ(probed.streams[0].readFrameCount, saved->value("frames", 0));
}

// On one CPU a 1920x1080 take at 60 usually runs behind a 60 fps source, but
// a fast machine keeps up and a busy one makes the stream late too, so what
// is judged is the accounting, not who kept up: every frame read is encoded
// by the stream or counted, every frame that reached the take is in its file
// or in one of its counts, and what the take's mailbox gave up is counted as
// the take's alone. Whether the stream misses a frame beside a slow take is
// measured by the bench (--keep-up), where the machine is known.
TEST(Slots, ASlowTakeAndTheStreamEachAccountForEveryFrame) {
  TempDir dir;
  EncoderProcess encoder(onOneCpu());
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port);
  ASSERT_TRUE(viewer.ready());
  const std::string movie = dir.file("take.mp4");
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(movie, "1920x1080", 60).dump())));

  constexpr int kWidth = 960, kHeight = 540, kFrames = 240;
  client::TestPattern pattern(kWidth, kHeight);
  const auto origin = Clock::now() + std::chrono::milliseconds(200);
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    std::this_thread::sleep_until(origin + std::chrono::microseconds(1'000'000LL * static_cast<long long>(id) / 60));
    ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, id, pattern.frame(id)));
  }
  auto stats = waitForDiagnostics(encoder, [](const json& report) {
    return integerOf(report, "encoded_frames") + integerOf(report, "dropped_raw") == kFrames &&
           integerOf(report, "encode_inflight") == 0;
  });
  ASSERT_TRUE(stats) << "frames went missing: neither encoded by the stream nor counted as dropped";
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())));
  auto saved = finalStatus(encoder);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->value("state", ""), "saved") << saved->dump();
  auto after = waitForDiagnostics(encoder, [](const json&) { return true; });
  ASSERT_TRUE(after);

  // Frames a newer one replaced before the loop got to them reached neither
  // encoder; every other frame was offered to the take.
  const std::int64_t droppedRaw = integerOf(*stats, "dropped_raw");
  const std::int64_t previewReplaced = integerOf(*stats, "preview_replaced");
  ASSERT_LE(previewReplaced, droppedRaw) << stats->dump();
  const std::int64_t offeredToTake = kFrames - (droppedRaw - previewReplaced);
  const auto count = [&](const char* key) { return saved->value(key, std::int64_t{-1}); };
  EXPECT_EQ(count("frames") + count("throttled") + count("replaced") + count("dropped"), offeredToTake)
      << saved->dump() << stats->dump();
  // The take's mailbox gives up frames only in the take's own counts.
  EXPECT_EQ(integerOf(*after, "record_replaced"), count("replaced")) << after->dump() << saved->dump();
  EXPECT_EQ(integerOf(*after, "dropped_raw"), droppedRaw) << "the take's losses leaked into the stream's";

  // The stream: ids never go back, and the newest frame always gets through.
  const std::uint64_t last = lastFrameIdInOrder(viewer);
  EXPECT_EQ(last, static_cast<std::uint64_t>(kFrames));
  EXPECT_LE(static_cast<std::int64_t>(frameIDs(viewer).size()), integerOf(*stats, "encoded_frames"));

  const ProbeResult probed = probeMovie(movie);
  ASSERT_TRUE(probed.ok && !probed.streams.empty()) << probed.error;
  EXPECT_EQ(probed.streams[0].readFrameCount, count("frames"));
}

// Each thread is named after its job, so top -H and a debugger line up with
// the thread table in the architecture notes.
TEST(Threads, AreNamedAfterTheirJobs) {
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port);
  ASSERT_TRUE(viewer.ready());
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(dir.file("take.mp4"), "1920x1080", 30).dump())));
  constexpr int kWidth = 1920, kHeight = 1080;
  client::TestPattern pattern(kWidth, kHeight);
  std::uint64_t id = 0;
  auto recording = [&] {
    while (auto event = encoder.nextEvent(std::chrono::milliseconds(50))) {
      if (event->type() == "recording" && event->json.value("state", "") == "recording") return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + kLongWait;
  bool started = false;
  while (!started && Clock::now() < deadline) {
    ++id;
    ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, id, pattern.frame(id)));
    started = recording();
  }
  ASSERT_TRUE(started) << "the take never said it was recording";

  std::multiset<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(encoder.pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  std::string all;
  for (const auto& name : names) all += name + " ";
  for (const char* job : {"zorvane-encoder", "zorvane-reader", "stream-encoder", "take-encoder", "take-queue",
                          "take-syncer"}) {
    EXPECT_TRUE(names.count(job)) << job << " is missing among: " << all;
  }
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kId}}.dump())));
  auto saved = finalStatus(encoder);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value("state", ""), "saved") << saved->dump();
}

}  // namespace
}  // namespace zorvane::test
