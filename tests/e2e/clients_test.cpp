// The listener and its peers, against the real binary: how many clients it
// takes, how long a client may stay silent, which first lines authenticate,
// and what the "stats" event says when clients come and go.
//
// A refused connection or line must close at once. The hello deadline also
// closes a silent connection, but never before 1 s after it was accepted, so
// a close seen within 1 s of connecting proves the server acted on what it
// got, not on the clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/encoder_process.h"
#include "support/stream_fixtures.h"
#include "zorvane-client/stream_client.h"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHelloDeadline = 1000ms;

std::string helloLine(const std::string& token) { return "{\"token\":\"" + token + "\",\"type\":\"hello\"}"; }

// A hello with an extra member that makes the line exactly `bytes` long
// before its line feed.
std::string paddedHello(std::size_t bytes) {
  const std::string tail = "\",\"token\":\"" + std::string(kTestToken) + "\",\"type\":\"hello\"}";
  const std::string head = "{\"pad\":\"";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

class ClientsTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = encoder_.readyPort();
    ASSERT_NE(port_, 0);
  }

  // Connects, sends `bytes` and expects the server to close the connection
  // before the hello deadline could have done it.
  void expectClosedAtOnce(const std::string& bytes) {
    auto start = Clock::now();
    auto stream = connectClient(port_);
    ASSERT_TRUE(stream.isConnected());
    if (!bytes.empty()) stream.sendRaw(bytes);  // may fail once the server has closed
    ASSERT_TRUE(stream.waitClosed(kWait)) << "the connection stayed open";
    EXPECT_LT(Clock::now() - start, kHelloDeadline) << "closed by the hello deadline, not by what was sent";
  }

  EncoderProcess encoder_{EncoderProcess::withToken()};
  std::uint16_t port_ = 0;
};

// --- first lines -----------------------------------------------------------

struct FirstLineCase {
  const char* name;
  std::string bytes;  // what the client sends after connecting, line feeds included
  bool accepted;
};
void PrintTo(const FirstLineCase& line, std::ostream* out) { *out << line.name; }

std::vector<FirstLineCase> firstLineCases() {
  const std::string token = kTestToken;
  return {
      {"hello", helloLine(token) + "\n", true},
      {"hello_with_members_in_another_order", "{\"type\":\"hello\",\"token\":\"" + token + "\"}\n", true},
      {"hello_padded_to_4096_bytes", paddedHello(4096) + "\n", true},
      {"hello_ending_in_carriage_return", helloLine(token) + "\r\n", true},

      {"hello_padded_to_4097_bytes", paddedHello(4097) + "\n", false},
      {"4097_bytes_without_line_feed", std::string(4097, 'x'), false},
      {"empty_line", "\n", false},
      {"wrong_token", helloLine("fedcba9876543210") + "\n", false},
      {"token_differing_in_last_byte", helloLine(token.substr(0, token.size() - 1) + "X") + "\n", false},
      {"token_that_is_a_prefix", helloLine(token.substr(0, token.size() - 1)) + "\n", false},
      {"token_with_one_byte_more", helloLine(token + "0") + "\n", false},
      {"token_of_129_bytes", helloLine(token + std::string(129 - token.size(), 'a')) + "\n", false},
      {"empty_token", helloLine("") + "\n", false},
      {"token_not_a_string", "{\"token\":1234567890123456,\"type\":\"hello\"}\n", false},
      {"token_missing", "{\"type\":\"hello\"}\n", false},
      {"type_missing", "{\"token\":\"" + token + "\"}\n", false},
      {"type_not_hello", "{\"token\":\"" + token + "\",\"type\":\"Hello\"}\n", false},
      {"ack_before_hello", "{\"frame_id\":1,\"type\":\"ack\"}\n", false},
      {"not_json", "hello " + token + "\n", false},
      {"json_array", "[\"hello\",\"" + token + "\"]\n", false},
      {"two_objects_on_one_line", helloLine(token) + helloLine(token) + "\n", false},
  };
}

class FirstLineTest : public ClientsTest, public testing::WithParamInterface<FirstLineCase> {};

TEST_P(FirstLineTest, OnlyAValidHelloAuthenticates) {
  const auto& line = GetParam();
  if (!line.accepted) {
    expectClosedAtOnce(line.bytes);
    auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "dropped_peers") == 1; });
    ASSERT_TRUE(stats) << "the refused client was not counted in dropped_peers";
    EXPECT_EQ(integerOf(*stats, "clients"), 0);
    EXPECT_EQ(integerOf(*stats, "pending_hello"), 0);
    return;
  }
  auto stream = connectClient(port_);
  ASSERT_TRUE(stream.sendRaw(line.bytes));
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 1; });
  ASSERT_TRUE(stats) << "the hello did not authenticate";
  EXPECT_EQ(integerOf(*stats, "pending_hello"), 0);
  EXPECT_EQ(integerOf(*stats, "dropped_peers"), 0);
  // Authenticated clients are not subject to the hello deadline.
  EXPECT_FALSE(stream.waitClosed(kHelloDeadline + 500ms));
}

INSTANTIATE_TEST_SUITE_P(All, FirstLineTest, testing::ValuesIn(firstLineCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClientsTest, HelloSentByteByByteIsAccepted) {
  auto stream = connectClient(port_);
  const std::string line = helloLine(kTestToken) + "\n";
  for (char byte : line) {
    ASSERT_TRUE(stream.sendRaw(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(2ms);  // with no-delay on, each byte is a segment of its own
  }
  EXPECT_TRUE(waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 1; }));
}

// --- lines after the hello -------------------------------------------------

struct LaterLineCase {
  const char* name;
  std::string bytes;  // sent after the hello was accepted
};
void PrintTo(const LaterLineCase& line, std::ostream* out) { *out << line.name; }

std::vector<LaterLineCase> laterLineCases() {
  return {
      {"ack_before_anything_was_sent", "{\"frame_id\":1,\"type\":\"ack\"}\n"},
      {"second_hello", helloLine(kTestToken) + "\n"},
      {"empty_line", "\n"},
      {"unknown_type", "{\"type\":\"bye\"}\n"},
      {"4097_bytes_without_line_feed", std::string(4097, ' ')},
  };
}

class LaterLineTest : public ClientsTest, public testing::WithParamInterface<LaterLineCase> {};

TEST_P(LaterLineTest, ClosesTheAuthenticatedConnection) {
  auto stream = connectClient(port_);
  ASSERT_TRUE(authenticate(encoder_, stream, 1));
  stream.sendRaw(GetParam().bytes);
  EXPECT_TRUE(stream.waitClosed(kWait));
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 0; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "dropped_peers"), 1);
}

INSTANTIATE_TEST_SUITE_P(All, LaterLineTest, testing::ValuesIn(laterLineCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClientsTest, AckInTheSameWriteAsTheHelloIsRefused) {
  auto stream = connectClient(port_);
  // One write, so both lines arrive in one read: the hello succeeds, and the
  // ack refers to a frame that was never sent.
  stream.sendRaw(helloLine(kTestToken) + "\n{\"frame_id\":1,\"type\":\"ack\"}\n");
  EXPECT_TRUE(stream.waitClosed(kWait));
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "dropped_peers") == 1; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "clients"), 0);
  EXPECT_EQ(integerOf(*stats, "pending_hello"), 0);
  // The hello itself was accepted: its forced report came first.
  bool sawAuthenticated = false;
  for (const auto& event : encoder_.skipped()) {
    sawAuthenticated |= event.type() == "stats" && integerOf(event.json, "clients") == 1;
  }
  EXPECT_TRUE(sawAuthenticated);
}

// --- leaving ---------------------------------------------------------------

TEST_F(ClientsTest, HalfClosingAfterTheHelloRemovesThePeer) {
  auto stream = connectClient(port_);
  ASSERT_TRUE(authenticate(encoder_, stream, 1));
  stream.shutdownWrite();
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 0; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "dropped_peers"), 1);
  EXPECT_TRUE(stream.waitClosed(kWait));
}

TEST_F(ClientsTest, LeavingClientIsReportedAtOnceWithOneClientLessAndOneDropMore) {
  auto first = connectClient(port_);
  ASSERT_TRUE(authenticate(encoder_, first, 1));
  auto second = connectClient(port_);
  ASSERT_TRUE(authenticate(encoder_, second, 2));
  // Right after a periodic report: the next periodic one is a second away and
  // carries the diagnostic keys, while a forced one this soon comes without.
  ASSERT_TRUE(waitForDiagnostics(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 2; }));
  second.close();
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") != 2; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "clients"), 1);
  EXPECT_EQ(integerOf(*stats, "dropped_peers"), 1);
  EXPECT_EQ(integerOf(*stats, "pending_hello"), 0);
  EXPECT_FALSE(hasDiagnostics(*stats)) << "the periodic report, not one forced by the leave: " << stats->dump();
}

// --- limits ----------------------------------------------------------------

TEST_F(ClientsTest, ThirdAuthenticatedClientIsClosedAtOnceAndCounted) {
  auto first = connectClient(port_);
  ASSERT_TRUE(authenticate(encoder_, first, 1));
  auto second = connectClient(port_);
  ASSERT_TRUE(authenticate(encoder_, second, 2));
  expectClosedAtOnce("");
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "dropped_peers") == 1; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "clients"), 2);
  EXPECT_EQ(integerOf(*stats, "pending_hello"), 0);
}

// Pending connections are few; when they are all taken, the one that has
// waited longest for its hello makes room, so idle connections cannot keep a
// client with the token out.
TEST_F(ClientsTest, FifthPendingClientTakesTheOldestOnesPlace) {
  std::vector<client::StreamClient> pending;
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    pending.push_back(connectClient(port_));
    ASSERT_TRUE(pending.back().isConnected());
  }
  // Connections are accepted in the order they were made, so the fifth finds
  // four pending and the first makes room, well before its hello deadline.
  ASSERT_TRUE(pending[0].waitClosed(kWait)) << "the oldest pending connection stayed open";
  EXPECT_LT(Clock::now() - start, kHelloDeadline) << "closed by the hello deadline, not to make room";
  ASSERT_TRUE(pending[4].hello(kTestToken));
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "clients") == 1; });
  ASSERT_TRUE(stats) << "the newest connection was not served";
  EXPECT_EQ(integerOf(*stats, "pending_hello"), 3);
  EXPECT_EQ(integerOf(*stats, "dropped_peers"), 1);
}

TEST_F(ClientsTest, IdleConnectionsReconnectingAtOnceCannotShutAViewerOut) {
  std::atomic<bool> done = false;
  std::vector<std::thread> idlers;
  for (int i = 0; i < 4; ++i) {
    idlers.emplace_back([this, &done] {
      // Reconnects as soon as it is closed, never saying hello; bounded.
      for (int round = 0; round < 200 && !done; ++round) {
        auto idle = connectClient(port_);
        idle.waitClosed(std::chrono::milliseconds(1500));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int admitted = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto viewer = connectClient(port_);
    if (viewer.hello(kTestToken) &&
        waitForStats(encoder_, [](const auto& stats) { return integerOf(stats, "clients") == 1; })) {
      ++admitted;
    }
    viewer.close();
    waitForStats(encoder_, [](const auto& stats) { return integerOf(stats, "clients") == 0; });
  }
  done = true;
  for (auto& idler : idlers) idler.join();
  EXPECT_EQ(admitted, 5) << "a viewer with the token was shut out by idle connections";
}

TEST_F(ClientsTest, OfThreeSimultaneousHellosTwoAreAccepted) {
  std::vector<client::StreamClient> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(connectClient(port_));
  for (auto& stream : streams) ASSERT_TRUE(stream.hello(kTestToken));
  auto stats = waitForStats(encoder_, [](const auto& candidate) {
    return integerOf(candidate, "clients") == 2 && integerOf(candidate, "dropped_peers") == 1;
  });
  ASSERT_TRUE(stats) << "expected two clients accepted and one dropped";
  EXPECT_EQ(integerOf(*stats, "pending_hello"), 0);
  int closed = 0;
  for (auto& stream : streams) closed += stream.waitClosed(300ms) ? 1 : 0;
  EXPECT_EQ(closed, 1);
}

TEST_F(ClientsTest, SilentPendingClientIsDroppedAfterTheHelloDeadline) {
  auto start = Clock::now();
  auto stream = connectClient(port_);
  ASSERT_TRUE(stream.waitClosed(kWait)) << "a silent client was never dropped";
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 900ms) << "dropped before the hello deadline";
  EXPECT_LE(elapsed, 3000ms) << "dropped long after the hello deadline";
  auto stats = waitForStats(encoder_, [](const auto& candidate) { return integerOf(candidate, "dropped_peers") == 1; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "pending_hello"), 0);
}

}  // namespace
}  // namespace zorvane::test
