// The record stream on the real binary's standard input: which records it
// takes, the error each malformed one gets, and how the input's end and the
// termination signals end the process.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/records.h"
#include "lib/stream_client.h"
#include "support/encoder_process.h"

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
                         [](const auto& info) { return std::string(info.param.name); });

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
                         [](const auto& info) { return std::string(info.param.name); });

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
                         [](const auto& info) { return std::string(info.param.name); });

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
  while (auto event = encoder.nextEvent(10s)) events.push_back(std::move(*event));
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
  EXPECT_EQ(keys.size(), 25u) << first.raw;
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
