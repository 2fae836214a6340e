// StreamServer on the test's own loop with a manual clock, and clients on
// loopback sockets: which clients its deadlines end, and which pictures each
// client gets for its credit.
#include "stream/stream_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/big_endian.h"
#include "protocol/limits.h"
#include "support/fake_session.h"
#include "support/manual_clock.h"
#include "support/test_loop.h"

namespace zorvane {
namespace {

using nlohmann::json;

constexpr const char* kToken = "a-token";
constexpr int kWaitMs = 30000;  // a loaded two-core machine

// Keeps what the server reports so that tests can wait on it or compare counts. There is no lock,
// so the callbacks and the reads must not run at the same time.
class EventsLog : public StreamEvents {
 public:
  void onListening(std::uint16_t listeningPort) override { port = listeningPort; }
  void onStreamFailure(const std::string& message) override { failures.push_back(message); }
  void onViewersChanged() override { ++viewersChanged; }
  void onKeyframeWanted() override { ++keyframesWanted; }

  // Empty until the server listens; the fixture asks for port 0, so the real port is known only
  // from here.
  std::optional<std::uint16_t> port;
  std::vector<std::string> failures;
  int viewersChanged = 0;
  int keyframesWanted = 0;
};

// A stream client on a plain socket: it says lines and reads what came.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // On loopback the kernel completes the connection before the server accepts it, so this can
    // succeed without the loop running. StreamFixture::connect therefore also waits for the
    // server's own count.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool say(const std::string& line) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE
    // that would end the test process. A partial send counts as failure too.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything the server sends until it closes the connection, one line a
  // packet ("config WxH", "frame ID" with " key" for a keyframe); absent if
  // it does not close in time.
  std::optional<std::vector<std::string>> packetsUntilClosed() {
    std::vector<std::uint8_t> bytes;
    for (;;) {
      pollfd readable{fd_, POLLIN, 0};
      // The limit applies to each wait for more bytes, not to the whole read.
      if (::poll(&readable, 1, kWaitMs) <= 0) return std::nullopt;
      std::uint8_t chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      // Zero bytes is an orderly close, the only way to a result; a reset comes as an error and
      // gives nothing.
      if (got == 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::vector<std::string> packets;
    std::size_t at = 0;
    // A packet starts with 14 bytes: length (4), type (1), id (8) and keyframe flag (1), all big
    // endian. The payload follows, and for a config it begins with width and height, two bytes
    // each.
    while (at + 14 <= bytes.size()) {
      const std::uint32_t length = loadBigEndian<std::uint32_t>(bytes.data() + at);
      const std::uint8_t type = bytes[at + 4];
      const std::uint64_t id = loadBigEndian<std::uint64_t>(bytes.data() + at + 5);
      const bool keyframe = bytes[at + 13] != 0;
      if (type == 1) {
        packets.push_back("config " + std::to_string(loadBigEndian<std::uint16_t>(bytes.data() + at + 14)) + "x" +
                          std::to_string(loadBigEndian<std::uint16_t>(bytes.data() + at + 16)));
      } else {
        packets.push_back("frame " + std::to_string(id) + (keyframe ? " key" : ""));
      }
      // The length does not count its own four bytes: a frame with 100 bytes of payload says 110
      // and takes up 114.
      at += 4 + length;
    }
    // A last packet that is shorter than its header, or whose length runs past the end, leaves
    // `at` off the end of the bytes. The extra entry then makes a comparison with the expected
    // packets fail.
    if (at != bytes.size()) packets.push_back("a cut packet");
    return packets;
  }
 private:
  int fd_;
  bool connected_ = false;
};

class StreamFixture {
 public:
  StreamFixture()
      : server_(std::make_shared<StreamServer>(loop_.loop(), clock_, StreamSettings{"127.0.0.1", 0, kToken}, events_)) {
    Status started;
    loop_.call([&] { started = server_->start(); });
    EXPECT_TRUE(started.ok()) << started.code;
    EXPECT_TRUE(loop_.runUntil([&] { return events_.port.has_value(); })) << "the listener never came up";
    // The preview's first session, as the owner passes it on.
    loop_.call([&] { server_->restartAtKeyframe(64, 36); });
  }
  // Tests may have called stop() themselves, as the credit test does, so the server is then
  // stopped a second time here.
  ~StreamFixture() { stop(); }

  json stats() {
    json stats;
    loop_.call([&] { server_->addStats(stats, /*diagnostics=*/true); });
    return stats;
  }
  std::int64_t stat(const char* key) { return stats()[key].get<std::int64_t>(); }

  // A client the server has accepted, and authenticated when `hello`.
  std::unique_ptr<Client> connect(bool hello) {
    // A new client counts as pending until its hello and as a client afterwards, so the sum rises
    // by one on accept whichever it is.
    const auto peers = stat("clients") + stat("pending_hello");
    auto client = std::make_unique<Client>(events_.port.value_or(0));
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(loop_.runUntil([&] { return stat("clients") + stat("pending_hello") == peers + 1; }))
        << "the server never accepted the client";
    if (!hello) return client;
    // Read before the hello is sent. The hello only moves the client from one count to the other,
    // which leaves the sum above unchanged, so this event is what shows it was heard.
    const int changed = events_.viewersChanged;
    EXPECT_TRUE(client->say(json{{"type", "hello"}, {"token", kToken}}.dump()));
    EXPECT_TRUE(loop_.runUntil([&] { return events_.viewersChanged == changed + 1; })) << "the hello was not heard";
    return client;
  }
  void deliver(std::uint64_t id, bool keyframe) {
    loop_.call([&] { deliverNow(id, keyframe); });
  }
  // Must already be on the loop. Several calls within one turn leave the first send unfinished,
  // while deliver() gives each picture a turn of its own.
  void deliverNow(std::uint64_t id, bool keyframe) {
    auto failure = server_->deliver(*test::fakeSample(static_cast<std::int64_t>(id), 60, keyframe, 64, 36), id);
    EXPECT_FALSE(failure) << failure->description();
  }
  // The client acknowledges `id`; returns once the server has heard it.
  void acknowledge(Client& client, std::uint64_t id) {
    // The wait is for this number to fall, so `id` has to retire at least one frame in flight.
    // With six waiting, acknowledging the third brings it to 3.
    const auto pending = stat("max_pending_acks");
    ASSERT_TRUE(client.say(json{{"type", "ack"}, {"frame_id", id}}.dump()));
    ASSERT_TRUE(loop_.runUntil([&] { return stat("max_pending_acks") < pending || stat("clients") == 0; }))
        << "the acknowledgement was not heard";
  }
  void checkDeadlines(bool ownDelay) {
    loop_.call([&] { server_->checkDeadlines(ownDelay); });
  }
  void stop() {
    loop_.call([&] { server_->stop(); });
  }

  // server_ comes last so that it is built after the loop, clock and events it is given, and its
  // pointer is released before they are destroyed.
  test::TestLoop loop_;
  test::ManualClock clock_;
  EventsLog events_;
  std::shared_ptr<StreamServer> server_;
};

// ---------------------------------------------------------------------------
// Deadlines

struct DeadlineCase {
  const char* name;
  bool hello;
  bool frameSent;     // one keyframe sent before the time passes
  bool acknowledged;  // and acknowledged at once
  double later;       // seconds on the server's clock
  bool ownDelay;      // the process itself did not run meanwhile
  bool dropped;
};

// A deadline is missed only once it has passed: 1.0 s without a hello is in time, 1.01 s is not.
// The 10 s in the own-delay rows must exceed both deadlines, because the test judges those rows
// again and then expects the client to be dropped.
const DeadlineCase kDeadlineCases[] = {
    {"HelloAtTheDeadlineIsInTime", false, false, false, 1.0, false, false},
    {"NoHelloPastTheDeadlineEndsTheClient", false, false, false, 1.01, false, true},
    {"AClientWithNothingInFlightIsNeverLate", true, false, false, 3600, false, false},
    {"AFrameAtTheTimeoutIsInTime", true, true, false, kAcknowledgementTimeout, false, false},
    {"AFrameUnacknowledgedPastTheTimeoutEndsTheClient", true, true, false, kAcknowledgementTimeout + 0.01, false,
     true},
    {"AnAcknowledgedFrameIsNotWaitedFor", true, true, true, 3600, false, false},
    // Its own stall says nothing of the clients: what they sent meanwhile
    // waits in the sockets.
    {"NoHelloIsNotJudgedAfterADelayOfItsOwn", false, false, false, 10, true, false},
    {"AFrameIsNotJudgedAfterADelayOfItsOwn", true, true, false, 10, true, false},
};

class StreamDeadlineTest : public testing::TestWithParam<DeadlineCase> {};

TEST_P(StreamDeadlineTest, EndsOnlyTheClientsThatMissedOne) {
  const DeadlineCase& test = GetParam();
  StreamFixture stream;
  auto client = stream.connect(test.hello);
  if (test.frameSent) stream.deliver(1, true);
  if (test.acknowledged) stream.acknowledge(*client, 1);
  // Taken after the hello, so that only a departure can change the count from here on.
  const int changed = stream.events_.viewersChanged;

  stream.clock_.advance(test.later);
  stream.checkDeadlines(test.ownDelay);

  EXPECT_EQ(stream.stat("dropped_peers"), test.dropped ? 1 : 0);
  EXPECT_EQ(stream.stat("clients"), test.hello && !test.dropped ? 1 : 0);
  EXPECT_EQ(stream.stat("pending_hello"), !test.hello && !test.dropped ? 1 : 0);
  // Only a client that has said hello is a viewer, so dropping a pending one raises dropped_peers
  // but reports no change.
  EXPECT_EQ(stream.events_.viewersChanged, changed + (test.hello && test.dropped ? 1 : 0))
      << "a viewer that leaves is reported at once";
  if (test.dropped) {
    EXPECT_TRUE(client->packetsUntilClosed()) << "the server keeps the connection open";
  }
  // The same deadline once the process runs again judges as usual.
  if (test.ownDelay) {
    stream.checkDeadlines(false);
    EXPECT_EQ(stream.stat("dropped_peers"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(All, StreamDeadlineTest, testing::ValuesIn(kDeadlineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One acknowledgement feeds two measures: the round trip is that of the frame it names, the oldest
// wait that of the earliest frame it retires. Time moves only through advance(), so the tolerance
// covers nothing but rounding.
TEST(StreamServer, MeasuresTheAcknowledgementsOnItsClock) {
  StreamFixture stream;
  auto client = stream.connect(true);
  stream.deliver(1, true);
  stream.clock_.advance(0.010);
  stream.deliver(2, false);
  stream.clock_.advance(0.030);
  stream.acknowledge(*client, 2);
  const json stats = stream.stats();
  EXPECT_NEAR(stats["ack_rtt_ms"].get<double>(), 30.0, 1e-6) << "sent at +10 ms, acknowledged at +40 ms";
  EXPECT_NEAR(stats["ack_oldest_ms"].get<double>(), 40.0, 1e-6) << "frame 1 waited since +0 ms";
  EXPECT_EQ(stats["max_pending_acks"], 0) << "frame 2's acknowledgement retires frame 1 too";
}

// ---------------------------------------------------------------------------
// Credit

// One step of the stream: pictures delivered in one turn of the loop (so
// the first one's send has not completed when the next is decided), an
// acknowledgement from the client, or a new preview size.
struct Delivery {
  std::uint64_t id;
  bool keyframe;
};
// Within a step the turn goes first, then the acknowledgement, then the new size. Zero means
// absent, so frame id 0 cannot be acknowledged from a table.
struct Step {
  std::vector<Delivery> turn;
  std::uint64_t ack = 0;
  int width = 0;  // restart at a keyframe of this size
  int height = 0;
};

Step frame(std::uint64_t id) { return {{{id, false}}}; }
Step key(std::uint64_t id) { return {{{id, true}}}; }
Step together(std::vector<Delivery> turn) { return {std::move(turn)}; }
Step ack(std::uint64_t id) { return {{}, id}; }
Step resize(int width, int height) { return {{}, 0, width, height}; }

struct CreditCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> received;
  // Every dropped picture counts under one reason: six frames unacknowledged, the send before it
  // still going, or waiting for a keyframe. idrResyncs counts the skips as they begin, not the
  // recoveries: the third row has one although no keyframe follows. Waiting at the start or after
  // a new size is no skip.
  std::int64_t creditDrops;
  std::int64_t sendDrops;
  std::int64_t resyncWaitDrops;
  std::int64_t idrResyncs;
  int keyframesWanted;  // after the hello's own
};

// In the second row frames 1 to 6 use up the credit. 7 and 8 are both credit drops, as credit is
// looked at before the wait for a keyframe; after ack(6), frame 9 is a wait drop and key 10 goes
// out behind a fresh config. That makes three drops and three keyframe requests, and in every row
// the requests equal the drops. In the last row the config says 40x30 although deliverNow still
// passes 64 and 36, so that size comes from restartAtKeyframe.
const CreditCase kCreditCases[] = {
    {"AClientStartsAtAKeyframe",
     {frame(1), key(2), frame(3)},
     {"config 64x36", "frame 2 key", "frame 3"},
     0, 0, 1, 0, 1},
    {"SixFramesInFlightAtMostThenItSkipsToAKeyframe",
     {key(1), frame(2), frame(3), frame(4), frame(5), frame(6), frame(7), frame(8), ack(6), frame(9), key(10)},
     {"config 64x36", "frame 1 key", "frame 2", "frame 3", "frame 4", "frame 5", "frame 6", "config 64x36",
      "frame 10 key"},
     2, 0, 1, 1, 3},
    {"AnAcknowledgementGivesBackTheCreditUpToIt",
     {key(1), frame(2), frame(3), frame(4), frame(5), frame(6), ack(3), frame(7), frame(8), frame(9), frame(10)},
     {"config 64x36", "frame 1 key", "frame 2", "frame 3", "frame 4", "frame 5", "frame 6", "frame 7", "frame 8",
      "frame 9"},
     1, 0, 0, 1, 1},
    {"ASendStillGoingSkipsToAKeyframe",
     {together({{1, true}, {2, false}}), frame(3), key(4)},
     {"config 64x36", "frame 1 key", "config 64x36", "frame 4 key"},
     0, 1, 1, 1, 2},
    {"EvenAKeyframeWaitsForTheSendBeforeIt",
     {together({{1, true}, {2, true}}), key(3)},
     {"config 64x36", "frame 1 key", "config 64x36", "frame 3 key"},
     0, 1, 0, 1, 1},
    {"ANewSizeRestartsTheClientAtAKeyframeOfIt",
     {key(1), frame(2), resize(40, 30), frame(3), key(4), frame(5)},
     {"config 64x36", "frame 1 key", "frame 2", "config 40x30", "frame 4 key", "frame 5"},
     0, 0, 1, 0, 1},
};

class StreamCreditTest : public testing::TestWithParam<CreditCase> {};

TEST_P(StreamCreditTest, SendsEachClientWhatItHasCreditFor) {
  const CreditCase& test = GetParam();
  StreamFixture stream;
  auto client = stream.connect(true);
  // The hello has already asked for one keyframe; the rows count only what comes on top of it.
  const int wanted = stream.events_.keyframesWanted;
  EXPECT_EQ(wanted, 1) << "a new viewer asks for a keyframe";
  for (const Step& step : test.steps) {
    if (!step.turn.empty()) {
      // The whole turn runs in one call, so no send can complete between its pictures.
      stream.loop_.call([&] {
        for (const Delivery& delivery : step.turn) stream.deliverNow(delivery.id, delivery.keyframe);
      });
    }
    if (step.ack != 0) stream.acknowledge(*client, step.ack);
    if (step.width != 0) stream.loop_.call([&] { stream.server_->restartAtKeyframe(step.width, step.height); });
  }
  // Read before stop(), while the client is still connected and can be counted.
  const json stats = stream.stats();
  EXPECT_EQ(stats["credit_drops"], test.creditDrops);
  EXPECT_EQ(stats["send_drops"], test.sendDrops);
  EXPECT_EQ(stats["resync_wait_drops"], test.resyncWaitDrops);
  EXPECT_EQ(stats["idr_resyncs"], test.idrResyncs);
  EXPECT_EQ(stream.events_.keyframesWanted - wanted, test.keyframesWanted) << "each skip asks for a keyframe";
  EXPECT_EQ(stats["clients"], 1) << "a skip does not end the client";
  // Closing is what ends the client's read. Whatever was sent during the steps is still waiting in
  // its socket, so reading only now loses nothing.
  stream.stop();
  const auto received = client->packetsUntilClosed();
  ASSERT_TRUE(received) << "the server did not close the connection";
  EXPECT_EQ(*received, test.received);
}

INSTANTIATE_TEST_SUITE_P(All, StreamCreditTest, testing::ValuesIn(kCreditCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
