// Acknowledgement flow control of the real binary: the timeout on frames
// nobody acknowledges, the credit of unacknowledged frames and the restart at
// the next keyframe, which acknowledgements close a connection, and the
// round-trip figures of the "stats" event.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/encoder_process.h"
#include "support/stream_fixtures.h"
#include "zorvane-client/annex_b.h"
#include "zorvane-client/packet.h"
#include "zorvane-client/stream_client.h"
#include "zorvane-client/test_pattern.h"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kCredit = 6;

std::string ackLine(const std::string& frameID) { return "{\"frame_id\":" + frameID + ",\"type\":\"ack\"}\n"; }

class FlowControlTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = encoder_.readyPort();
    ASSERT_NE(port_, 0);
    stream_ = connectClient(port_);
    ASSERT_TRUE(authenticate(encoder_, stream_, 1));
  }

  bool write(std::uint64_t id) { return writeFrame(encoder_, kWidth, kHeight, id, pattern_.frame(id)); }

  // Writes frame `id` and reads what it brings, without acknowledging it,
  // then lets the server finish with the frame so that the next one is not
  // dropped at admission.
  std::optional<StreamUnit> receive(std::uint64_t id, client::StreamClient& stream) {
    if (!write(id)) return std::nullopt;
    auto unit = readUnit(stream);
    if (!unit) ADD_FAILURE() << "no packet for frame " << id << ": " << stream.error();
    ++barriers_;
    if (!serverBarrier(port_)) return std::nullopt;
    return unit;
  }

  // Peers dropped besides the barrier connections.
  std::int64_t droppedClients(const nlohmann::json& stats) const {
    return integerOf(stats, "dropped_peers") - barriers_;
  }

  EncoderProcess encoder_{EncoderProcess::withToken()};
  client::TestPattern pattern_{kWidth, kHeight};
  std::uint16_t port_ = 0;
  client::StreamClient stream_;
  std::int64_t barriers_ = 0;
};

TEST_F(FlowControlTest, ClientThatNeverAcknowledgesIsDropped) {
  auto start = Clock::now();
  auto unit = receive(1, stream_);
  ASSERT_TRUE(unit);
  ASSERT_TRUE(stream_.waitClosed(kWait)) << "a client that never acknowledged stayed connected";
  // The frame was sent after it was written, and the timeout runs from the send.
  EXPECT_GE(Clock::now() - start, 450ms);
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 0; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(droppedClients(*stats), 1);
}

TEST_F(FlowControlTest, AcknowledgingClientStaysWhileIdleAndWhileStreaming) {
  // Nothing sent, nothing to acknowledge: no timeout applies, nor the hello
  // deadline once authenticated.
  EXPECT_FALSE(stream_.waitClosed(1500ms));
  for (std::uint64_t id = 1; id <= 8; ++id) {
    auto unit = receive(id, stream_);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->frame.frameID, id);
    ASSERT_TRUE(stream_.ack(id));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(stream_.waitClosed(700ms));
  auto stats = waitForDiagnostics(encoder_, [](const auto& candidate) { return integerOf(candidate, "encoded_frames") == 8; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "clients"), 1);
  EXPECT_EQ(droppedClients(*stats), 0);
  EXPECT_EQ(integerOf(*stats, "credit_drops"), 0);
  EXPECT_EQ(integerOf(*stats, "max_pending_acks"), 0);
  EXPECT_EQ(integerOf(*stats, "max_unacked_observed"), 1);
}

// A second client that acknowledges everything is the witness: when it has
// frame N, the server has decided about frame N for every client.
class CreditTest : public FlowControlTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FlowControlTest::SetUp());
    witness_.emplace(encoder_, port_, 2);
    ASSERT_TRUE(witness_->ready());
  }

  // Frames 1 to 6 reach the lagging client, which acknowledges none; frame 7
  // finds it at its credit and is skipped. Then it acknowledges frame 6.
  void exhaustCredit() {
    for (std::uint64_t id = 1; id <= kCredit; ++id) {
      auto unit = receive(id, stream_);
      ASSERT_TRUE(unit);
      ASSERT_EQ(unit->frame.frameID, id);
      ASSERT_TRUE(witness_->waitForFrame(id));
    }
    ASSERT_NO_FATAL_FAILURE(skip(7));
    ASSERT_TRUE(stream_.ack(kCredit));
  }

  // Writes frame `id` while the lagging client is at its credit and returns
  // once the server is done with it, for both clients.
  void skip(std::uint64_t id) {
    ASSERT_TRUE(write(id));
    ASSERT_TRUE(witness_->waitForFrame(id)) << "the witness did not get frame " << id;
    ++barriers_;
    ASSERT_TRUE(serverBarrier(port_));
  }

  std::optional<AcknowledgingClient> witness_;
};

TEST_F(CreditTest, ClientAtItsCreditSkipsFramesAndResumesAtTheNextKeyframe) {
  ASSERT_NO_FATAL_FAILURE(exhaustCredit());
  ASSERT_TRUE(write(8));
  ASSERT_TRUE(witness_->waitForFrame(8));

  // Frame 7 never came; frame 8 is the keyframe the skip asked for, with the
  // configuration packet right in front of it.
  auto configuration = stream_.readPacket(kWait);
  ASSERT_TRUE(configuration) << stream_.error();
  EXPECT_EQ(configuration->type, client::kConfigurationPacket) << client::describePacket(*configuration);
  auto frame = stream_.readPacket(kWait);
  ASSERT_TRUE(frame) << stream_.error();
  EXPECT_EQ(frame->type, client::kFramePacket);
  EXPECT_EQ(frame->frameID, 8u);
  EXPECT_TRUE(frame->keyframe);
  EXPECT_TRUE(client::containsIdr(frame->payload));
  ASSERT_TRUE(stream_.ack(8));

  auto stats = waitForDiagnostics(encoder_, [](const auto& candidate) { return integerOf(candidate, "credit_drops") > 0; });
  ASSERT_TRUE(stats) << "no credit drop reported";
  EXPECT_GE(integerOf(*stats, "idr_resyncs"), 1);
  EXPECT_EQ(integerOf(*stats, "max_unacked_observed"), kCredit);
  EXPECT_EQ(integerOf(*stats, "clients"), 2);
}

TEST_F(CreditTest, EachStayAtTheCreditIsOneResyncAndEverySkipAsksForTheKeyframeThatEndsIt) {
  struct Stay {
    int skipped;             // frames written while the client holds its 6
    int leftUnacknowledged;  // of those 6 after its acknowledgement: below the credit either way
  };
  const Stay stays[] = {{3, 0}, {2, 3}};
  constexpr int kAcknowledgedAfter = 5;  // frames taken one by one after each resumption, the keyframe first

  std::vector<StreamUnit> received;
  std::vector<std::uint64_t> skipped;
  std::uint64_t next = 1;
  for (const Stay& stay : stays) {
    SCOPED_TRACE("stay from frame " + std::to_string(next));
    const std::uint64_t first = next;
    for (int i = 0; i < kCredit; ++i, ++next) {
      auto unit = receive(next, stream_);
      ASSERT_TRUE(unit);
      ASSERT_EQ(unit->frame.frameID, next);
      received.push_back(std::move(*unit));
    }
    for (int i = 0; i < stay.skipped; ++i, ++next) {
      ASSERT_NO_FATAL_FAILURE(skip(next));
      skipped.push_back(next);
    }
    ASSERT_TRUE(stream_.ack(first + kCredit - 1 - stay.leftUnacknowledged));

    // The frame right after the last skip was requested as a keyframe, so the
    // client resumes with it, parameter sets in front, and then takes every
    // frame again: nothing is held back waiting for a keyframe.
    for (int i = 0; i < kAcknowledgedAfter; ++i, ++next) {
      auto unit = receive(next, stream_);
      ASSERT_TRUE(unit);
      ASSERT_EQ(unit->frame.frameID, next) << "the client did not resume at the first frame after its skips";
      EXPECT_EQ(unit->frame.keyframe, i == 0) << "frame " << next;
      EXPECT_EQ(unit->configuration.has_value(), i == 0) << "frame " << next;
      EXPECT_EQ(client::containsIdr(unit->frame.payload), i == 0) << "frame " << next;
      ASSERT_TRUE(stream_.ack(next));
      received.push_back(std::move(*unit));
    }
  }
  const std::uint64_t last = next - 1;

  // Each skipped frame asked for a keyframe, also the ones skipped while the
  // client was already waiting; nothing else did after the first frame.
  ASSERT_TRUE(witness_->waitForFrame(last)) << "the witness did not get frame " << last;
  std::vector<std::uint64_t> witnessFrames;
  std::vector<std::uint64_t> witnessKeyframes;
  std::uint8_t previousType = 0;
  for (const auto& packet : witness_->packets()) {
    if (packet.type == client::kFramePacket) {
      witnessFrames.push_back(packet.frameID);
      if (packet.keyframe) witnessKeyframes.push_back(packet.frameID);
      EXPECT_EQ(previousType == client::kConfigurationPacket, packet.keyframe) << "frame " << packet.frameID;
    }
    previousType = packet.type;
  }
  std::vector<std::uint64_t> allFrames;
  for (std::uint64_t id = 1; id <= last; ++id) allFrames.push_back(id);
  EXPECT_EQ(witnessFrames, allFrames);
  std::vector<std::uint64_t> expectedKeyframes = {1};
  for (std::uint64_t id : skipped) expectedKeyframes.push_back(id + 1);
  EXPECT_EQ(witnessKeyframes, expectedKeyframes);

  const auto frames = static_cast<std::int64_t>(last);
  auto stats =
      waitForDiagnostics(encoder_, [frames](const auto& candidate) { return integerOf(candidate, "encoded_frames") == frames; });
  ASSERT_TRUE(stats) << "no report after frame " << last;
  // One resynchronisation per stay, one credit drop per frame skipped in it.
  EXPECT_EQ(integerOf(*stats, "credit_drops"), static_cast<std::int64_t>(skipped.size()));
  EXPECT_EQ(integerOf(*stats, "idr_resyncs"), static_cast<std::int64_t>(std::size(stays)));
  EXPECT_EQ(integerOf(*stats, "resync_wait_drops"), 0);
  EXPECT_EQ(integerOf(*stats, "send_drops"), 0);
  EXPECT_EQ(integerOf(*stats, "max_unacked_observed"), kCredit);
  EXPECT_EQ(integerOf(*stats, "clients"), 2);
  EXPECT_EQ(droppedClients(*stats), 0);

  // All the client got decodes as one stream across the gaps, and every
  // picture is the frame its packet names, none built on a skipped one.
  auto decoded = decodeUnits(received);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), received.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto& picture = decoded.frames[i];
    const std::uint64_t id = received[i].frame.frameID;
    EXPECT_EQ(picture.keyframe, received[i].frame.keyframe) << "frame " << id;
    auto counter = client::readCounter(picture.y, picture.width, {0, 0, picture.width, picture.height});
    ASSERT_TRUE(counter) << "no counter in the picture of frame " << id;
    EXPECT_EQ(*counter, static_cast<std::uint16_t>(id));
  }
}

TEST_F(CreditTest, AcknowledgingASkippedFrameClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(exhaustCredit());
  auto unit = receive(8, stream_);
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->frame.frameID, 8u);
  // Frame 7 lies between the last acknowledged and the last sent frame but
  // was never sent to this client. The valid ack after it in the same write
  // would keep a wrongly tolerant server's connection open.
  stream_.sendRaw(ackLine("7") + ackLine("8"));
  EXPECT_TRUE(stream_.waitClosed(kWait));
}

// --- acknowledgement lines -------------------------------------------------

struct AckCase {
  const char* name;
  std::string line;  // sent after frames 1 to 3 arrived, followed by a valid ack of 3
  bool closes;
};
void PrintTo(const AckCase& ack, std::ostream* out) { *out << ack.name; }

std::vector<AckCase> ackCases() {
  return {
      {"zero", ackLine("0"), true},
      {"true", ackLine("true"), true},
      {"false", ackLine("false"), true},
      {"string_of_an_unsent_frame", ackLine("\"5\""), true},
      {"string_of_a_sent_frame", ackLine("\"2\""), true},
      {"fraction", ackLine("2.5"), true},
      {"negative", ackLine("-1"), true},
      {"null", ackLine("null"), true},
      {"object", ackLine("{\"id\":2}"), true},
      {"beyond_the_last_sent_frame", ackLine("4"), true},
      {"frame_id_missing", "{\"type\":\"ack\"}\n", true},
      {"type_not_ack", "{\"frame_id\":2,\"type\":\"Ack\"}\n", true},

      {"an_older_frame_first", ackLine("1"), false},
      {"the_same_frame_twice", ackLine("3"), false},
      {"with_extra_members", "{\"frame_id\":2,\"note\":[1,2],\"type\":\"ack\"}\n", false},
      {"an_older_frame_twice", ackLine("2") + ackLine("2"), false},
      {"integral_number_with_fraction_digits", ackLine("2.0"), false},
  };
}

class AckLineTest : public FlowControlTest, public testing::WithParamInterface<AckCase> {};

TEST_P(AckLineTest, OnlyValidAcknowledgementsKeepTheConnection) {
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(receive(id, stream_));
  // One write: a line wrongly let through is followed by the ack that keeps
  // the client within its timeout, so it would stay connected.
  stream_.sendRaw(GetParam().line + ackLine("3"));
  if (GetParam().closes) {
    EXPECT_TRUE(stream_.waitClosed(kWait)) << "the acknowledgement was not refused";
    return;
  }
  auto next = receive(4, stream_);
  ASSERT_TRUE(next) << "the connection did not survive the acknowledgement";
  EXPECT_EQ(next->frame.frameID, 4u);
  ASSERT_TRUE(stream_.ack(4));
  EXPECT_FALSE(stream_.waitClosed(700ms));
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "encoded_frames") == 4; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(droppedClients(*stats), 0);
}

INSTANTIATE_TEST_SUITE_P(All, AckLineTest, testing::ValuesIn(ackCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// --- round trips -----------------------------------------------------------

double numberOf(const nlohmann::json& stats, const char* key) {
  auto found = stats.find(key);
  return found != stats.end() && found->is_number() ? found->get<double>() : NAN;
}

TEST_F(FlowControlTest, FirstAcknowledgementSetsTheRoundTripAndTheNextMovesItByAnEighth) {
  ASSERT_TRUE(receive(1, stream_));
  ASSERT_TRUE(stream_.ack(1));
  auto first = waitForDiagnostics(encoder_, [](const auto& candidate) { return numberOf(candidate, "ack_rtt_max_ms") > 0; });
  ASSERT_TRUE(first) << "the first acknowledgement did not show";
  const double rtt1 = numberOf(*first, "ack_rtt_ms");
  // One sample: the average is that sample, and so is the maximum.
  EXPECT_DOUBLE_EQ(numberOf(*first, "ack_rtt_max_ms"), rtt1);

  const auto start = Clock::now();
  ASSERT_TRUE(receive(2, stream_));
  ASSERT_TRUE(stream_.ack(2));
  auto second = waitForDiagnostics(encoder_, [rtt1](const auto& candidate) { return numberOf(candidate, "ack_rtt_ms") != rtt1; });
  ASSERT_TRUE(second) << "the second acknowledgement did not show";
  // The second sample lies between the frame's write and the report.
  const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double rtt2 = numberOf(*second, "ack_rtt_ms");
  const double sample2 = (rtt2 - 0.875 * rtt1) / 0.125;
  const double slack = 1e-6 * (1 + std::abs(rtt1) + std::abs(rtt2)) / 0.125;
  EXPECT_GE(sample2, -slack) << "rtt1 " << rtt1 << " rtt2 " << rtt2;
  EXPECT_LE(sample2, elapsedMs + slack) << "rtt1 " << rtt1 << " rtt2 " << rtt2;
  const double maximum = numberOf(*second, "ack_rtt_max_ms");
  EXPECT_NEAR(maximum, std::max(rtt1, sample2), slack);
  EXPECT_GE(maximum, rtt2);
  // The age of the oldest frame was the acknowledged frame's each time.
  EXPECT_NEAR(numberOf(*second, "ack_oldest_ms"), rtt2, slack);
}

}  // namespace
}  // namespace zorvane::test
