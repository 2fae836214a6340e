// The event lines of the real binary as its parent sees them: the "ready"
// line and the report that follows it before any input is read, the form of
// every line, and what happens when the parent stops reading or closes its
// end of standard output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane-client/packet.h"
#include "zorvane-client/records.h"
#include "zorvane-client/stream_client.h"
#include "zorvane-client/test_pattern.h"
#include "support/deadline.h"
#include "support/encoder_process.h"
#include "support/stream_fixtures.h"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 180;

std::vector<std::string> sortedStatsKeys() {
  std::vector<std::string> keys = kBaseStatsKeys;
  keys.insert(keys.end(), kDiagnosticStatsKeys.begin(), kDiagnosticStatsKeys.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> lines(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(output.substr(start, end - start));
  }
  if (start < output.size()) out.push_back(output.substr(start));  // cut off: caught by the caller
  return out;
}

TEST(ReadyEvent, CarriesTheBoundPortAndIsFollowedByAFullReportBeforeInputIsRead) {
  EncoderProcess encoder(EncoderProcess::withToken());
  // Waiting in the pipe before the process is ready: a frame nobody needs,
  // counted in "dropped_raw" as soon as it is read.
  const auto rgba = client::TestPattern(kWidth, kHeight).frame(1);
  ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, 1, rgba));

  std::vector<EncoderEvent> beforeReady;
  std::optional<EncoderEvent> ready;
  Deadline readyDeadline(kLongWait);
  while (!ready) {
    auto event = encoder.nextEvent(readyDeadline.left());
    ASSERT_TRUE(event) << "no \"ready\" event";
    if (event->type() == "ready") {
      ready = event;
    } else {
      beforeReady.push_back(*event);
    }
  }
  auto afterReady = encoder.nextEvent(kWait);
  ASSERT_TRUE(afterReady);
  ASSERT_EQ(afterReady->type(), "stats") << "the line after \"ready\" was " << afterReady->raw;

  // Only the housekeeping tick may report before "ready"; nothing was read yet.
  for (const auto& event : beforeReady) {
    EXPECT_EQ(event.type(), "stats") << event.raw;
    EXPECT_EQ(integerOf(event.json, "dropped_raw"), 0) << event.raw;
  }
  EXPECT_EQ(integerOf(afterReady->json, "dropped_raw"), 0) << "input was read before the report";
  EXPECT_EQ(integerOf(afterReady->json, "encode_inflight"), 0);
  EXPECT_EQ(integerOf(afterReady->json, "clients"), 0);

  // The first report of the process, wherever it came, has every key.
  const auto& first = beforeReady.empty() ? *afterReady : beforeReady.front();
  EXPECT_EQ(keysInWrittenOrder(first.raw), sortedStatsKeys()) << first.raw;

  const auto& json = ready->json;
  ASSERT_TRUE(json["port"].is_number_unsigned()) << ready->raw;
  const auto port = json["port"].get<std::uint64_t>();
  EXPECT_GT(port, 0u);
  EXPECT_LE(port, 65535u);
  EXPECT_EQ(listeningPort(encoder.pid()), port) << "not the port the process listens on";
  EXPECT_EQ(json["recording_hd"], true);
  EXPECT_EQ(json["recording_mirror"], true);
  EXPECT_EQ(json["recording_width"], 1080);
  EXPECT_EQ(json["recording_height"], 720);
  EXPECT_EQ(json["recording_profiles"], true);
  EXPECT_EQ(json["recording_timebase"], true);
  EXPECT_EQ(json.size(), 8u) << ready->raw;
  auto stream = connectClient(static_cast<std::uint16_t>(port));
  EXPECT_TRUE(stream.isConnected());

  EXPECT_TRUE(waitForStats(encoder, [](const auto& candidate) { return integerOf(candidate, "dropped_raw") == 1; }))
      << "the frame written before \"ready\" was never read";
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(), 0);
}

TEST(EventLines, AreCompactJsonObjectsWithSortedKeys) {
  EncoderProcess encoder(EncoderProcess::withToken());
  auto port = encoder.readyPort();
  ASSERT_NE(port, 0);
  {
    // A client brings forced reports, with and without the diagnostic keys.
    auto stream = connectClient(port);
    ASSERT_TRUE(authenticate(encoder, stream, 1));
    const client::TestPattern pattern(kWidth, kHeight);
    for (std::uint64_t id = 1; id <= 3; ++id) {
      ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, id, pattern.frame(id)));
      auto unit = readUnit(stream);
      ASSERT_TRUE(unit);
      stream.ack(id);
      ASSERT_TRUE(serverBarrier(port));
    }
    ASSERT_TRUE(waitForDiagnostics(encoder, [](const auto& candidate) { return integerOf(candidate, "encoded_frames") == 3; }));
  }
  ASSERT_TRUE(waitForStats(encoder, [](const auto& candidate) { return integerOf(candidate, "clients") == 0; }));
  // Ends with an error event: a frame id that does not grow.
  ASSERT_TRUE(encoder.writeAll(client::recordHeader(kWidth * kHeight * 4, kWidth, kHeight, 3)));
  EXPECT_EQ(encoder.waitExit(), 1);

  const std::string output = encoder.rawOutput();
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n') << "the last line is cut off";
  std::vector<std::string> types;
  for (const auto& line : lines(output)) {
    SCOPED_TRACE(line);
    auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(json.is_object());
    EXPECT_TRUE(isCompactJson(line));
    auto keys = keysInWrittenOrder(line);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_LT(line.size() + 1, 4097u);
    types.push_back(json.value("type", ""));
    if (json.value("type", "") == "error") {
      EXPECT_EQ(json, (nlohmann::json{{"type", "error"}, {"message", "invalid raw frame header"}}));
    }
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "ready"), types.end());
  EXPECT_EQ(types.back(), "error");
}

// --- a parent that does not read ---------------------------------------------

TEST(StalledOutput, FullPipeLosesLinesButNotFramesNorInput) {
  auto options = EncoderProcess::withToken();
  options.fillOutputPipe = true;  // full before the first line, "ready" included
  options.readOutput = false;     // and it stays full until resumeReading()
  EncoderProcess encoder(std::move(options));
  auto port = listeningPort(encoder.pid());
  ASSERT_TRUE(port) << "the process does not listen";

  client::StreamClient stream = connectClient(*port);
  ASSERT_TRUE(stream.hello(kTestToken));
  const client::TestPattern pattern(kWidth, kHeight);
  // The report that would confirm the hello is lost in the full pipe; the
  // first frame that reaches us does. Frames before it count as dropped.
  std::uint64_t id = 0;
  std::optional<StreamUnit> unit;
  while (!unit && id < 10) {
    ++id;
    ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, id, pattern.frame(id)));
    unit = readUnit(stream, 1000ms);
  }
  ASSERT_TRUE(unit) << "no frame reached the client";
  ASSERT_EQ(unit->frame.frameID, id);
  ASSERT_TRUE(stream.ack(id));

  // Two and a half seconds of frames: the reports of that time are written
  // into the full pipe, and the frames must keep coming all the same.
  constexpr std::uint64_t kMore = 25;
  for (std::uint64_t i = 0; i < kMore; ++i) {
    ++id;
    ASSERT_TRUE(writeFrame(encoder, kWidth, kHeight, id, pattern.frame(id)));
    auto next = readUnit(stream);
    ASSERT_TRUE(next) << "frame " << id << " did not stream while standard output was full";
    EXPECT_EQ(next->frame.frameID, id);
    ASSERT_TRUE(stream.ack(id));
    ASSERT_TRUE(serverBarrier(*port));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(encoder.hasExited());

  // Emptying the pipe lets later lines through; the earlier ones are gone.
  encoder.resumeReading();
  auto stats = waitForStats(encoder, [](const auto&) { return true; });
  ASSERT_TRUE(stats) << "no line came through once the pipe was read again";
  // Every frame written was read: encoded, or dropped before the hello counted.
  EXPECT_EQ(integerOf(*stats, "encoded_frames"), static_cast<std::int64_t>(kMore + 1));
  EXPECT_EQ(integerOf(*stats, "encoded_frames") + integerOf(*stats, "dropped_raw"), static_cast<std::int64_t>(id));
  EXPECT_EQ(integerOf(*stats, "clients"), 1);
  EXPECT_EQ(encoder.rawOutput().find("\"ready\""), std::string::npos) << "the \"ready\" line was not lost";

  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(kLongWait), 0);
}

// --- a parent that closes its end ------------------------------------------

TEST(ClosedOutput, NextWriteEndsTheProcessWithStatusZero) {
  EncoderProcess encoder(EncoderProcess::withToken());
  auto port = encoder.readyPort();
  ASSERT_NE(port, 0);
  auto stream = connectClient(port);
  ASSERT_TRUE(authenticate(encoder, stream, 1));
  encoder.closeOutput();
  // The next report (within a second) fails to write, and that ends the
  // process, its input still open.
  EXPECT_EQ(encoder.waitExit(kLongWait), 0);
  EXPECT_TRUE(stream.waitClosed(kWait)) << "the client's connection outlived the process";
}

TEST(ClosedOutput, ClosedBeforeStartEndsTheProcessAtItsFirstLine) {
  auto options = EncoderProcess::withToken();
  options.closeOutput = true;
  EncoderProcess encoder(std::move(options));
  EXPECT_EQ(encoder.waitExit(kLongWait), 0);
}

}  // namespace
}  // namespace zorvane::test
