// Misbehaving stream clients against the real binary, while a well-behaved
// client streams: one that stops reading, ones that say nothing, a thousand
// connections at once, ten thousand bad hellos. Whatever they do, the process
// keeps its limits, gets its descriptors back, and the good client keeps
// receiving a stream that decodes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "support/encoder_process.h"
#include "support/fault_injection.h"
#include "support/frame_feeder.h"
#include "support/stream_fixtures.h"
#include "zorvane-client/packet.h"
#include "zorvane-client/stream_client.h"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr auto kFrameInterval = 25ms;
constexpr auto kHelloDeadline = 1000ms;
constexpr auto kAcknowledgementTimeout = 500ms;
// Room for a loaded two-core machine under AddressSanitizer; a server that
// forgot a timeout would still miss it by far more.
constexpr auto kSlack = 2500ms;
constexpr int kMaximumClients = 2;
constexpr int kMaximumPending = 4;
// Descriptors the process may hold beyond its level before a storm, for
// things that come and go on their own.
constexpr int kDescriptorMargin = 2;

// What the good client got decodes: every frame packet from its first
// configuration on gives one picture. A resynchronisation starts again at a
// configuration and a keyframe, so a gap does not break decoding.
void expectDecodes(const std::vector<client::Packet>& packets) {
  auto received = decodeReceived(packets);
  ASSERT_TRUE(received.decoded.ok) << received.decoded.error;
  EXPECT_GT(received.samples, 10u);
  EXPECT_EQ(received.decoded.frames.size(), received.samples);
}

class StreamingFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = encoder_.readyPort();
    ASSERT_NE(port_, 0);
    viewer_.emplace(encoder_, port_, 1);
    ASSERT_TRUE(viewer_->ready());
    feeder_.emplace(encoder_, kWidth, kHeight, kFrameInterval);
    ASSERT_TRUE(viewer_->waitForFrame(1, kLongWait)) << "the good client gets no frames";
  }

  void TearDown() override {
    if (feeder_) feeder_->stop();
    if (viewer_) viewer_->stop();
  }

  // The good client is still connected and gets frames written from now on.
  void expectViewerStreams() {
    ASSERT_FALSE(feeder_->failed()) << "the encoder stopped taking frames: " << encoder_.error();
    std::uint64_t next = feeder_->lastId() + 1;
    EXPECT_TRUE(viewer_->waitForFrame(next + 10, kLongWait)) << "the good client stopped getting frames";
    EXPECT_FALSE(viewer_->closedByServer());
  }

  // Every report so far stayed within the limits.
  void expectReportsWithinLimits() {
    for (const auto& event : allEvents(encoder_)) {
      if (event.type() != "stats") continue;
      EXPECT_LE(integerOf(event.json, "clients"), kMaximumClients) << event.raw;
      EXPECT_LE(integerOf(event.json, "pending_hello"), kMaximumPending) << event.raw;
    }
  }

  // Polls until the process holds at most `level` + the margin descriptors.
  void expectDescriptorsBackTo(int level) {
    auto deadline = Clock::now() + kHelloDeadline + kSlack;
    std::optional<int> count;
    while (Clock::now() < deadline) {
      count = openDescriptorCount(encoder_.pid());
      ASSERT_TRUE(count) << "the process is gone";
      if (*count <= level + kDescriptorMargin) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the process holds " << *count << " descriptors, " << level << " before";
  }

  // A second client still gets in, and a third one is turned away.
  void expectLimitOfTwoClients() {
    auto second = connectClient(port_);
    ASSERT_TRUE(authenticate(encoder_, second, kMaximumClients));
    auto third = connectClient(port_);
    ASSERT_TRUE(third.isConnected());
    third.hello(kTestToken);  // may fail once the server has closed
    EXPECT_TRUE(third.waitClosed(kWait)) << "a third client was let in";
  }

  EncoderProcess encoder_{EncoderProcess::withToken()};
  std::uint16_t port_ = 0;
  std::optional<AcknowledgingClient> viewer_;
  std::optional<FrameFeeder> feeder_;
};

// The process itself stops (SIGSTOP, or a host that does not run it for a
// while): on resume the clients' acknowledgements wait unread in the
// sockets, and the delay was the process's own, not theirs. The client
// acknowledges a little late, as over a slower path, so that frames always
// await acknowledgement when the stop comes.
TEST(ProcessStall, DropsNoClientForTheProcesssOwnDelay) {
  EncoderProcess encoder(EncoderProcess::withToken());
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port, 1, 100ms);
  ASSERT_TRUE(viewer.ready());
  FrameFeeder feeder(encoder, kWidth, kHeight, kFrameInterval);
  ASSERT_TRUE(viewer.waitForFrame(10, kLongWait));
  for (int stall = 0; stall < 3; ++stall) {
    ASSERT_TRUE(encoder.sendSignal(SIGSTOP));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(encoder.sendSignal(SIGCONT));
    std::this_thread::sleep_for(400ms);
    ASSERT_FALSE(viewer.closedByServer()) << "dropped after stall " << stall + 1;
  }
  ASSERT_FALSE(feeder.failed());
  EXPECT_TRUE(viewer.waitForFrame(feeder.lastId() + 10, kLongWait)) << "the client stopped getting frames";
  EXPECT_FALSE(viewer.closedByServer());
  feeder.stop();
  auto report = waitForStats(encoder, [](const auto& candidate) { return integerOf(candidate, "clients") >= 0; });
  ASSERT_TRUE(report);
  EXPECT_EQ(integerOf(*report, "clients"), 1) << report->dump();
  EXPECT_EQ(integerOf(*report, "dropped_peers"), 0) << report->dump();
  viewer.stop();
}

TEST_F(StreamingFaultTest, ClientThatStopsReadingIsDroppedAndTheOtherKeepsDecoding) {
  // A receive buffer far smaller than a keyframe, so that the socket fills
  // as soon as the client stops reading.
  client::StreamClient stalled;
  ASSERT_TRUE(stalled.connect("127.0.0.1", port_, kWait, 2048)) << stalled.error();
  ASSERT_TRUE(authenticate(encoder_, stalled, 2));
  int received = 0;
  auto until = Clock::now() + kLongWait;
  while (received < 10 && Clock::now() < until) {
    auto packet = stalled.readPacket(kWait);
    ASSERT_TRUE(packet) << "the second client got nothing: " << stalled.error();
    if (packet->type != client::kFramePacket) continue;
    ASSERT_TRUE(stalled.ack(packet->frameID));
    ++received;
  }
  ASSERT_EQ(received, 10);

  auto stoppedAt = Clock::now();
  auto report = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 1; });
  ASSERT_TRUE(report) << "the client that stopped reading was never dropped";
  EXPECT_LT(Clock::now() - stoppedAt, kAcknowledgementTimeout + kSlack);
  EXPECT_EQ(integerOf(*report, "dropped_peers"), 1) << report->dump();
  EXPECT_TRUE(stalled.waitClosed(kWait)) << "dropped, but its connection stayed open";

  expectViewerStreams();
  feeder_->stop();
  viewer_->stop();
  expectDecodes(viewer_->packets());
}

// --- storms of bad connections ---------------------------------------------

std::vector<std::string> badFirstLines() {
  const std::string token = kTestToken;
  return {
      "{\"token\":\"fedcba9876543210\",\"type\":\"hello\"}\n",
      "{\"token\":\"" + token.substr(1) + "\",\"type\":\"hello\"}\n",
      "{\"token\":\"" + token + std::string(120, 'a') + "\",\"type\":\"hello\"}\n",
      "{\"frame_id\":1,\"type\":\"ack\"}\n",
      "{\"type\":\"hello\"}\n",
      "hello\n",
      "\n",
      "[1,2,3]\n",
      std::string(4097, 'x'),
      "{\"token\":\"" + token + "\",\"type\":\"hello\"",  // the end of the stream cuts it short
  };
}

// One bad hello on a fresh connection, and the server closes it. False when
// the connection stayed open.
bool badHello(std::uint16_t port, const std::string& bytes, std::string& why) {
  client::StreamClient stream;
  if (!stream.connect("127.0.0.1", port, kWait)) {
    why = "connect: " + stream.error();
    return false;
  }
  // A refused connection may be closed before the bytes go out.
  stream.sendRaw(bytes);
  if (bytes.back() != '\n') stream.shutdownWrite();
  if (!stream.waitClosed(kHelloDeadline + kSlack)) {
    why = "a connection that sent " + std::to_string(bytes.size()) + " bad bytes stayed open";
    return false;
  }
  return true;
}

// When the server closed each connection, measured from `since`; absent for
// one still open at the timeout. All are watched at once, so that a slow one
// does not hide when the others went.
std::vector<std::optional<Clock::duration>> closeTimes(std::vector<client::StreamClient>& streams,
                                                       Clock::time_point since, Milliseconds timeout) {
  std::vector<std::optional<Clock::duration>> closed(streams.size());
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::vector<pollfd> entries;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (closed[i]) continue;
      entries.push_back({streams[i].fd(), POLLIN | POLLRDHUP, 0});
      which.push_back(i);
    }
    if (entries.empty()) break;
    if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
    auto now = Clock::now();
    for (std::size_t k = 0; k < entries.size(); ++k) {
      // Pending clients are sent nothing: anything to read is the end.
      if (entries[k].revents != 0 && streams[which[k]].waitClosed(Milliseconds(1))) closed[which[k]] = now - since;
    }
  }
  return closed;
}

void silentConnections(std::uint16_t port) {
  // Enough silent clients to hold every pending slot, and as many again.
  std::vector<client::StreamClient> silent;
  auto start = Clock::now();
  for (int i = 0; i < 2 * kMaximumPending; ++i) {
    silent.push_back(connectClient(port));
    ASSERT_TRUE(silent.back().isConnected());
  }
  auto closed = closeTimes(silent, start, kHelloDeadline + kSlack);
  int heldUntilTheDeadline = 0;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    ASSERT_TRUE(closed[i]) << "silent client " << i << " was never dropped";
    if (*closed[i] >= kHelloDeadline) ++heldUntilTheDeadline;
  }
  // The ones that got a slot were dropped by the deadline, not before it;
  // the rest were turned away at once.
  EXPECT_EQ(heldUntilTheDeadline, kMaximumPending);
}

void thousandConnections(std::uint16_t port) {
  std::vector<client::StreamClient> flood(1000);
  auto start = Clock::now();
  // The listen queue overflows at this pace, and a dropped SYN costs the
  // client a retransmission a second or more later: a slow connect here is
  // the kernel shedding load, not the process.
  for (auto& stream : flood) ASSERT_TRUE(stream.connect("127.0.0.1", port, kLongWait)) << stream.error();
  // A few hold a slot until the deadline; the server turns the rest away.
  auto closed = closeTimes(flood, start, kHelloDeadline + kSlack);
  int heldUntilTheDeadline = 0;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    ASSERT_TRUE(closed[i]) << "connection " << i << " of the flood stayed open";
    if (*closed[i] >= kHelloDeadline) ++heldUntilTheDeadline;
  }
  EXPECT_GE(heldUntilTheDeadline, 1) << "nobody got a pending slot";
}

void badHellosInSequence(std::uint16_t port) {
  const auto lines = badFirstLines();
  std::string why;
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(badHello(port, lines[i % lines.size()], why)) << i << ": " << why;
}

void badHellosInParallel(std::uint16_t port) {
  const auto lines = badFirstLines();
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::atomic<int> failures{0};
  std::vector<std::string> reasons(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach && failures == 0; ++i) {
        if (!badHello(port, lines[(i + t) % lines.size()], reasons[t])) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& reason : reasons) EXPECT_TRUE(reason.empty()) << reason;
  EXPECT_EQ(failures, 0);
}

struct StormCase {
  const char* name;
  void (*storm)(std::uint16_t port);
};

const StormCase kStorms[] = {
    {"silent_connections", silentConnections},
    {"thousand_connections_at_once", thousandConnections},
    {"six_thousand_bad_hellos_in_sequence", badHellosInSequence},
    {"four_thousand_bad_hellos_on_four_threads", badHellosInParallel},
};

class StormTest : public StreamingFaultTest, public testing::WithParamInterface<StormCase> {};

TEST_P(StormTest, KeepsLimitsDescriptorsAndTheGoodClient) {
  auto level = openDescriptorCount(encoder_.pid());
  ASSERT_TRUE(level);
  GetParam().storm(port_);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(encoder_.hasExited()) << "the storm ended the process";
  expectDescriptorsBackTo(*level);
  expectViewerStreams();
  expectLimitOfTwoClients();
  expectReportsWithinLimits();
  feeder_->stop();
  viewer_->stop();
  expectDecodes(viewer_->packets());
  encoder_.closeInput();
  EXPECT_EQ(encoder_.waitExit(kLongWait), 0);
}

INSTANTIATE_TEST_SUITE_P(All, StormTest, testing::ValuesIn(kStorms),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane::test
