// The record stream on the real binary's standard input: which records it
// takes, the error each malformed one gets, the id order across frames the
// busy encoder dropped, and how the input's end and the termination signals
// end the process.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvane-client/records.h"
#include "zorvane-client/stream_client.h"
#include "support/deadline.h"
#include "support/encoder_process.h"
#include "support/stream_fixtures.h"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using client::commandRecord;
using client::frameRecord;
using client::recordHeader;

const std::string kTakeId = "6f1c2a4e-9b7d-4c3e-8a21-5d0f7e9b3c11";

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes frame(int width, int height, std::uint64_t id) {
  return frameRecord(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), id,
                     Bytes(static_cast<std::size_t>(width) * height * 4, 0x80));
}

// A stop for a take that does not exist: framed correctly, and ignored.
Bytes ignoredCommand() { return commandRecord(R"({"id":")" + kTakeId + R"(","type":"record_stop"})"); }

// A start with a profile outside the table: refused with a "recording" event
// and nothing else, so its event proves every record before it was framed
// right.
Bytes markerCommand() {
  return commandRecord(R"({"id":")" + kTakeId +
                       R"(","path":"/nonexistent/x.mp4","resolution":"1280x720","target_fps":30,"type":"record_start"})");
}

Bytes head(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

std::string errorLine(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"type\":\"error\"}\n";
}

const char* const kBadHeader = "invalid raw frame header";
const char* const kTruncated = "truncated raw frame";
const char* const kBadFraming = "invalid recording command framing";

// --- malformed records ----------------------------------------------------

struct RejectCase {
  const char* name;
  Bytes input;
  bool endInput;  // false: the error must come while the input is still open
  const char* message;
};

std::vector<RejectCase> rejectCases() {
  return {
      {"command_of_0_bytes", recordHeader(0, 0, 0, 0), false, kBadFraming},
      {"command_of_4097_bytes_is_not_read", recordHeader(4097, 0, 0, 0), false, kBadFraming},
      {"command_cut_short", head(ignoredCommand(), 30), true, kBadFraming},
      {"zero_size_with_an_id_is_a_frame", recordHeader(0, 0, 0, 5), false, kBadHeader},
      {"frame_1920x1088", recordHeader(1920 * 1088 * 4, 1920, 1088, 1), false, kBadHeader},
      {"frame_1440x1440", recordHeader(1440 * 1440 * 4, 1440, 1440, 1), false, kBadHeader},
      {"frame_1919x1080", recordHeader(1919 * 1080 * 4, 1919, 1080, 1), false, kBadHeader},
      {"frame_1922x1080", recordHeader(1922 * 1080 * 4, 1922, 1080, 1), false, kBadHeader},
      {"frame_1x2", recordHeader(8, 1, 2, 1), false, kBadHeader},
      {"frame_2x0", recordHeader(0, 2, 0, 1), false, kBadHeader},
      {"frame_3x2", recordHeader(24, 3, 2, 1), false, kBadHeader},
      {"length_one_short", recordHeader(8294399, 1920, 1080, 1), false, kBadHeader},
      {"length_one_long", recordHeader(17, 2, 2, 1), false, kBadHeader},
      {"first_id_0", recordHeader(16, 2, 2, 0), false, kBadHeader},
      {"ids_1_2_2", concat({frame(2, 2, 1), frame(2, 2, 2), recordHeader(16, 2, 2, 2)}), false, kBadHeader},
      {"ids_5_3", concat({frame(2, 2, 5), recordHeader(16, 2, 2, 3)}), false, kBadHeader},
      {"id_rule_ignores_commands", concat({frame(2, 2, 5), ignoredCommand(), recordHeader(16, 2, 2, 5)}), false,
       kBadHeader},
      {"frame_cut_short", head(frame(2, 2, 1), 16 + 10), true, kTruncated},
      {"large_frame_cut_short", head(frame(1920, 1080, 1), 16 + 4000000), true, kTruncated},
  };
}

void PrintTo(const RejectCase& rejectCase, std::ostream* out) { *out << rejectCase.name; }

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, ReportsTheErrorAndExitsWithOne) {
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  ASSERT_TRUE(encoder.writeAll(GetParam().input)) << encoder.error();
  if (GetParam().endInput) encoder.closeInput();

  auto error = encoder.waitForEvent("error", 10s);
  ASSERT_TRUE(error) << "no error event; output so far:\n" << encoder.rawOutput();
  EXPECT_EQ(error->raw, errorLine(GetParam().message));
  // The end of the input after the error does not change the status.
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(), 1);
  for (const auto& event : encoder.skipped()) EXPECT_NE(event.type(), "recording") << event.raw;
}

INSTANTIATE_TEST_SUITE_P(All, RejectTest, testing::ValuesIn(rejectCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// --- well-formed input ------------------------------------------------------

struct AcceptCase {
  const char* name;
  Bytes records;         // before the marker
  std::size_t frames;    // frame records among them
  Bytes tail;            // after the marker, right before the end of the input
  std::size_t chunkBytes = 0;  // write `records` in pieces of this size; 0: at once
};

std::vector<AcceptCase> acceptCases() {
  std::string padded = R"({"id":")" + kTakeId + R"(","type":"record_stop"})";
  padded.resize(4096, ' ');  // trailing white space is still one JSON text
  return {
      {"nothing", {}, 0, {}},
      {"frame_and_command", concat({frame(2, 2, 1), ignoredCommand()}), 1, {}},
      {"then_10_bytes_of_a_header", frame(2, 2, 1), 1, head(frame(2, 2, 2), 10)},
      {"command_of_4096_bytes", commandRecord(padded), 0, {}},
      {"largest_frames_both_ways", concat({frame(1920, 1080, 1), frame(1080, 1920, 2)}), 2, {}},
      {"commands_between_frames", concat({frame(2, 2, 1), ignoredCommand(), frame(64, 36, 2), ignoredCommand(),
                                          frame(2, 2, 9)}),
       3, {}},
      {"records_one_byte_at_a_time", concat({frame(2, 2, 7), ignoredCommand(), frame(4, 2, 8)}), 2, {}, 1},
      {"frame_in_uneven_pieces", frame(640, 360, 3), 1, {}, 4093},
  };
}

void PrintTo(const AcceptCase& acceptCase, std::ostream* out) { *out << acceptCase.name; }

class AcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptTest, ReadsEveryRecordAndExitsWithZeroAtTheEnd) {
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  const Bytes& records = GetParam().records;
  std::size_t chunk = GetParam().chunkBytes ? GetParam().chunkBytes : std::max<std::size_t>(records.size(), 1);
  for (std::size_t offset = 0; offset < records.size(); offset += chunk) {
    std::size_t size = std::min(chunk, records.size() - offset);
    ASSERT_TRUE(encoder.writeAll(std::span(records).subspan(offset, size))) << encoder.error();
    if (GetParam().chunkBytes) std::this_thread::sleep_for(1ms);  // separate reads on the other side
  }
  ASSERT_TRUE(encoder.writeAll(markerCommand())) << encoder.error();

  auto marker = encoder.waitForEvent("recording", 10s);
  ASSERT_TRUE(marker) << "the marker command was not read; output so far:\n" << encoder.rawOutput();
  EXPECT_EQ(marker->json.value("state", ""), "failed");
  EXPECT_EQ(marker->json.value("error", ""), "recording resolution or target frame rate is invalid");
  // Nobody watches and nothing records, so every frame read is counted as
  // dropped, whether at admission or by the encoder.
  auto counted = encoder.waitForEvent(
      [&](const EncoderEvent& event) {
        return event.type() == "stats" && event.json.value("dropped_raw", -1) == static_cast<int>(GetParam().frames);
      },
      5s);
  EXPECT_TRUE(counted) << "no stats with dropped_raw " << GetParam().frames << "; output:\n" << encoder.rawOutput();

  ASSERT_TRUE(encoder.writeAll(GetParam().tail)) << encoder.error();
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(), 0);
  EXPECT_EQ(encoder.rawOutput().find("\"type\":\"error\""), std::string::npos) << encoder.rawOutput();
}

INSTANTIATE_TEST_SUITE_P(All, AcceptTest, testing::ValuesIn(acceptCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// --- ids of frames dropped at admission -------------------------------------

// With a client watching, a frame read while the stream's encoder is busy
// waits in its mailbox, where the next one replaces it; the id order is
// still judged against every frame read, dropped or not.
class DroppedFrameIds {
 public:
  DroppedFrameIds(EncoderProcess& encoder, AcknowledgingClient& viewer) : encoder_(encoder), viewer_(viewer) {}

  // Bursts of large frames, each closed by a small one in the same write, so
  // that frames are read while the one before is still in the encoder.
  // Returns the id of the closing frame of the first round in which frames
  // were known to be dropped at admission, or 0 with a test failure.
  std::uint64_t dropClosingFrame() {
    const Bytes large(kLargeWidth * kLargeHeight * 4, 0x80);
    const Bytes small(kSmallWidth * kSmallHeight * 4, 0x40);
    for (int round = 0; round < kRounds; ++round) {
      const std::uint64_t first = nextID_;
      const std::int64_t droppedBefore = droppedRaw_;
      for (int i = 1; i < kLargeFrames; ++i) {
        if (!writeFrame(encoder_, kLargeWidth, kLargeHeight, nextID_++, large)) return 0;
      }
      const std::uint64_t closingLarge = nextID_++;
      const std::uint64_t closing = nextID_++;
      Bytes tail = frameRecord(kLargeWidth, kLargeHeight, closingLarge, large);
      Bytes closingRecord = frameRecord(kSmallWidth, kSmallHeight, closing, small);
      tail.insert(tail.end(), closingRecord.begin(), closingRecord.end());
      if (!encoder_.writeAll(tail, kLongWait)) {
        ADD_FAILURE() << "frames " << closingLarge << " and " << closing << ": " << encoder_.error();
        return 0;
      }
      written_ += kLargeFrames + 1;

      // Settled: every frame written was either encoded or dropped, and the
      // slot is free again.
      auto stats = waitForStats(encoder_, [this](const auto& candidate) {
        return integerOf(candidate, "encoded_frames") + integerOf(candidate, "dropped_raw") == written_ &&
               integerOf(candidate, "encode_inflight") == 0;
      });
      if (!stats) {
        ADD_FAILURE() << "frames went missing in round " << round << "; output:\n" << encoder_.rawOutput();
        return 0;
      }
      droppedRaw_ = integerOf(*stats, "dropped_raw");
      const std::int64_t encoded = integerOf(*stats, "encoded_frames") - encoded_;
      encoded_ += encoded;

      // Every encoded frame of the round has reached the client, and some
      // frame of it was dropped at admission: ids are judged against the
      // last frame read all the same. The newest frame always wins a
      // mailbox, so the closing one itself is the one that got through.
      auto received = receivedIDs(first, closing, encoded);
      if (static_cast<std::int64_t>(received.size()) == encoded && droppedRaw_ > droppedBefore) return closing;
    }
    ADD_FAILURE() << "in " << kRounds << " rounds no frame was known to be dropped at admission";
    return 0;
  }

  std::int64_t droppedRaw() const { return droppedRaw_; }

 private:
  static constexpr int kLargeWidth = 1920;
  static constexpr int kLargeHeight = 1080;
  static constexpr int kSmallWidth = 64;
  static constexpr int kSmallHeight = 36;
  static constexpr int kLargeFrames = 4;
  static constexpr int kRounds = 10;

  // The ids of frame packets from `first` to `last` the client has, once it
  // has `expected` of them or the wait ends.
  std::set<std::uint64_t> receivedIDs(std::uint64_t first, std::uint64_t last, std::int64_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::set<std::uint64_t> ids;
      for (const auto& packet : viewer_.packets()) {
        if (packet.type == client::kFramePacket && packet.frameID >= first && packet.frameID <= last) {
          ids.insert(packet.frameID);
        }
      }
      if (static_cast<std::int64_t>(ids.size()) >= expected || std::chrono::steady_clock::now() >= deadline) {
        return ids;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  EncoderProcess& encoder_;
  AcknowledgingClient& viewer_;
  std::uint64_t nextID_ = 1;
  std::int64_t written_ = 0;
  std::int64_t encoded_ = 0;
  std::int64_t droppedRaw_ = 0;
};

struct DroppedIdCase {
  const char* name;
  std::uint64_t aboveDropped;  // the next frame's id minus the dropped frame's
  bool refused;
};

const DroppedIdCase kDroppedIdCases[] = {
    {"same_id_as_the_dropped_frame", 0, true},
    {"one_above_the_dropped_frame", 1, false},
};

void PrintTo(const DroppedIdCase& droppedIdCase, std::ostream* out) { *out << droppedIdCase.name; }

class DroppedIdTest : public testing::TestWithParam<DroppedIdCase> {};

TEST_P(DroppedIdTest, NextFrameIdIsJudgedAgainstTheDroppedFrame) {
  EncoderProcess encoder(EncoderProcess::withToken());
  std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port);
  ASSERT_TRUE(viewer.ready());

  DroppedFrameIds bursts(encoder, viewer);
  const std::uint64_t dropped = bursts.dropClosingFrame();
  ASSERT_NE(dropped, 0u);
  EXPECT_GT(bursts.droppedRaw(), 0);
  ASSERT_EQ(encoder.rawOutput().find("\"type\":\"error\""), std::string::npos)
      << "increasing ids were refused:\n" << encoder.rawOutput();

  // Small enough to fit the pipe whole, whether or not it is read.
  const std::uint64_t next = dropped + GetParam().aboveDropped;
  ASSERT_TRUE(encoder.writeAll(concat({frame(64, 36, next), markerCommand()}))) << encoder.error();
  auto outcome = encoder.waitForEvent(
      [](const EncoderEvent& event) { return event.type() == "error" || event.type() == "recording"; }, 10s);
  ASSERT_TRUE(outcome) << "neither an error nor the marker; output so far:\n" << encoder.rawOutput();

  if (GetParam().refused) {
    EXPECT_EQ(outcome->raw, errorLine(kBadHeader)) << "id " << next << " after the dropped frame " << dropped;
    encoder.closeInput();
    EXPECT_EQ(encoder.waitExit(), 1);
    return;
  }
  EXPECT_EQ(outcome->type(), "recording") << outcome->raw;
  // The slot was free, so the frame was admitted and streamed.
  EXPECT_TRUE(viewer.waitForFrame(next)) << "frame " << next << " never reached the client";
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(), 0);
  EXPECT_EQ(encoder.rawOutput().find("\"type\":\"error\""), std::string::npos) << encoder.rawOutput();
}

INSTANTIATE_TEST_SUITE_P(All, DroppedIdTest, testing::ValuesIn(kDroppedIdCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- signals -------------------------------------------------------------------

struct SignalCase {
  const char* name;
  std::vector<int> signals;
};

const SignalCase kSignalCases[] = {
    {"sigterm", {SIGTERM}},
    {"sigint", {SIGINT}},
    {"sigint_then_sigterm", {SIGINT, SIGTERM}},
    {"sigint_twice", {SIGINT, SIGINT}},
};

void PrintTo(const SignalCase& signalCase, std::ostream* out) { *out << signalCase.name; }

class SignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, EndsTheProcessWithZeroWithoutAnEvent) {
  EncoderProcess encoder(EncoderProcess::withToken());
  std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  client::StreamClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port)) << client.error();
  ASSERT_TRUE(client.hello(kTestToken));
  ASSERT_TRUE(encoder.waitForEvent(
      [](const EncoderEvent& event) { return event.type() == "stats" && event.json.value("clients", 0) == 1; }, 5s));
  std::size_t before = encoder.rawOutput().size();

  for (int signal : GetParam().signals) {
    encoder.sendSignal(signal);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(encoder.waitExit(), 0);
  // Nothing is reported on the way out; a stats line already due may slip in.
  std::string after = encoder.rawOutput().substr(before);
  EXPECT_EQ(after.find("\"type\":\"error\""), std::string::npos) << after;
  EXPECT_TRUE(client.waitClosed(5s)) << "the client's connection stayed open";
}

INSTANTIATE_TEST_SUITE_P(All, SignalTest, testing::ValuesIn(kSignalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- ready, and the first reports ------------------------------------------------

std::vector<std::string> keysInOrder(const std::string& line) {
  std::vector<std::string> keys;
  auto object = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!object.is_object()) return keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(Ready, AnnouncesTheBoundPortAndAStatsReportBeforeAnyInputIsRead) {
  EncoderProcess encoder(EncoderProcess::withToken());
  // Written before the encoder is ready: it must not be read until "ready"
  // and the report after it are out.
  ASSERT_TRUE(encoder.writeAll(recordHeader(16, 2, 2, 0)));

  std::vector<EncoderEvent> events;
  // Until the output ends at the exit; a line a second would keep a wait for
  // the next line alive forever, so the whole read is bounded.
  Deadline untilExit(30s);
  while (auto event = encoder.nextEvent(untilExit.left())) events.push_back(std::move(*event));
  EXPECT_EQ(encoder.waitExit(), 1);

  std::size_t ready = 0;
  while (ready < events.size() && events[ready].type() != "ready") ++ready;
  ASSERT_LT(ready, events.size()) << encoder.rawOutput();
  std::uint16_t port = events[ready].json.value("port", 0);
  EXPECT_GT(port, 0);
  EXPECT_EQ(events[ready].raw,
            "{\"port\":" + std::to_string(port) +
                ",\"recording_hd\":true,\"recording_height\":720,\"recording_mirror\":true,"
                "\"recording_profiles\":true,\"recording_timebase\":true,\"recording_width\":1080,\"type\":\"ready\"}\n");
  ASSERT_LT(ready + 2, events.size()) << encoder.rawOutput();
  EXPECT_EQ(events[ready + 1].type(), "stats") << "the forced report must follow \"ready\" at once";
  EXPECT_EQ(events.back().raw, errorLine(kBadHeader)) << "the input was read before the report";
  for (std::size_t i = 0; i < ready; ++i) EXPECT_EQ(events[i].type(), "stats") << events[i].raw;

  // The first report of the process, whichever path wrote it (the first
  // tick may come before "ready"), has every key, in byte order.
  const EncoderEvent& first = ready == 0 ? events[1] : events[0];
  std::vector<std::string> keys = keysInOrder(first.raw);
  EXPECT_EQ(keys.size(), 27u) << first.raw;
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << first.raw;
  for (const char* key : {"clients", "pending_hello", "encoded_frames", "dropped_raw", "dropped_peers",
                          "encode_ms", "encode_inflight", "credit_drops", "send_drops", "resync_wait_drops",
                          "idr_resyncs", "ack_rtt_ms", "ack_oldest_ms", "ack_rtt_max_ms", "max_pending_acks",
                          "max_unacked_observed", "preview_width", "preview_height", "record_width",
                          "record_height", "record_encoded_frames", "record_encode_ms", "record_encoder_failures",
                          "max_movie_work_observed"}) {
    EXPECT_TRUE(first.json.contains(key)) << key;
  }
  EXPECT_EQ(first.json.value("clients", -1), 0);
  EXPECT_EQ(first.json.value("max_pending_acks", -1), 0);
}

TEST(Ready, PortIsTheStreamListener) {
  EncoderProcess encoder(EncoderProcess::withToken());
  std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  client::StreamClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port)) << client.error();
  // A client that never says hello is dropped by the listener after its
  // deadline, and counted.
  EXPECT_TRUE(client.waitClosed(5s));
  auto counted = encoder.waitForEvent(
      [](const EncoderEvent& event) { return event.type() == "stats" && event.json.value("dropped_peers", 0) == 1; },
      5s);
  EXPECT_TRUE(counted) << encoder.rawOutput();
}

}  // namespace
}  // namespace zorvane::test
