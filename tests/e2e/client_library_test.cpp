// The pure pieces of the client library that every end-to-end test and both
// tools rely on: if these misread the wire, every test above them lies. Its
// stream client against a server that only trickles bytes. And the road of
// a parent's frames: the shared frame pool by default, the pipe when asked
// or when no pool can be made.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/encoder_process.h"
#include "zorvane-client/annex_b.h"
#include "zorvane-client/child_process.h"
#include "zorvane-client/frame_pool.h"
#include "zorvane-client/frame_writer.h"
#include "zorvane-client/packet.h"
#include "zorvane-client/records.h"
#include "zorvane-client/stream_client.h"
#include "zorvane-client/test_pattern.h"

// POSIX leaves it to the program to declare environ; the spawn test near the end walks it to build
// the child's environment.
extern char** environ;

namespace zorvane::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte strings in order. An empty part adds nothing, so an empty running stream can be
// passed as the first part.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The parentheses matter: Bytes(3, 7) is three bytes of 7, while Bytes{3, 7} would be the two
// bytes 3 and 7.
Bytes repeated(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// --- packet headers -------------------------------------------------------

struct HeaderCase {
  const char* name;
  Bytes bytes;
  // nullopt means the header must be refused.
  std::optional<PacketHeader> expected;
};

// The length field counts what follows its own four bytes: type (1), frame id (8) and keyframe
// byte (1), then the payload. So 10 is the smallest possible length and a whole header is 14
// bytes. A packet of 51 bytes carries 51 - 4 = 47 = 0x2F. Both limits are tried from each side: 9
// and 10, then 0x200000 and 0x200001.
const HeaderCase kHeaderCases[] = {
    {"empty_payload", {0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 7, 1}, PacketHeader{10, 2, 7, 1}},
    {"configuration_of_51_bytes", {0, 0, 0, 0x2F, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, PacketHeader{47, 1, 0, 0}},
    {"frame_id_258", {0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 1, 2, 0}, PacketHeader{10, 2, 258, 0}},
    {"largest_frame_id", {0, 0, 0, 10, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1},
     PacketHeader{10, 2, UINT64_MAX, 1}},
    {"length_at_two_mebibytes", {0, 0x20, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0}, PacketHeader{2097152, 2, 1, 0}},
    {"length_below_ten", {0, 0, 0, 9, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::nullopt},
    {"length_above_two_mebibytes", {0, 0x20, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::nullopt},
    {"thirteen_bytes", {0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
};

class PacketHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(PacketHeaderTest, ReadsBigEndianFieldsAndRejectsImpossibleLengths) {
  auto header = parsePacketHeader(GetParam().bytes);
  // Stops here on a mismatch, so the comparisons below never look into an empty optional on either
  // side.
  ASSERT_EQ(header.has_value(), GetParam().expected.has_value());
  if (!header) return;
  EXPECT_EQ(header->length, GetParam().expected->length);
  EXPECT_EQ(header->type, GetParam().expected->type);
  EXPECT_EQ(header->frameID, GetParam().expected->frameID);
  EXPECT_EQ(header->keyframeByte, GetParam().expected->keyframeByte);
}

// The case name becomes part of the test name, so names must be unique within a table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, PacketHeaderTest, testing::ValuesIn(kHeaderCases),
                         [](const auto& test) { return std::string(test.param.name); });

// 14 bytes of header, 8 of width, height and the two set lengths, then 25 + 4 bytes of sets make
// 51. The length field holds 47, the same header as in the table above.
TEST(PacketBytes, ConfigurationWithSetsOf25And4BytesIs51Bytes) {
  StreamConfiguration configuration{640, 360, repeated(25, 0x67), repeated(4, 0x68)};
  Packet packet{kConfigurationPacket, 0, false, configurationPayload(configuration)};
  Bytes bytes = packetBytes(packet);
  ASSERT_EQ(bytes.size(), 51u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 14), (Bytes{0, 0, 0, 0x2F, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // width 640, height 360, then the two lengths.
  EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 22), (Bytes{0x02, 0x80, 0x01, 0x68, 0, 25, 0, 4}));
}

// --- the packet stream -----------------------------------------------------

std::vector<Packet> samplePackets() {
  // Other tests pick these packets by index: 0 is the configuration, 1 the keyframe, 2 a frame
  // that is not one. Keep the order when adding to them. The last frame has no payload, so the
  // stream ends in a bare header, which the parser must give without waiting for more bytes.
  StreamConfiguration configuration{320, 180, repeated(25, 0x67), repeated(4, 0x68)};
  return {
      {kConfigurationPacket, 0, false, configurationPayload(configuration)},
      {kFramePacket, 258, true, concat({{0, 0, 0, 3, 0x65, 1, 2}})},
      {kFramePacket, 259, false, concat({{0, 0, 0, 1, 0x41}})},
      {kFramePacket, 260, false, {}},
  };
}

TEST(PacketParser, GivesTheSamePacketsWhereverTheReadsSplitTheBytes) {
  auto packets = samplePackets();
  Bytes stream;
  for (const auto& packet : packets) stream = concat({stream, packetBytes(packet)});
  // The sizes sit around the boundaries: 13, 14 and 15 cut just before, at and just after the end
  // of a header, 51 is exactly the first packet, and the last size hands over the whole stream of
  // 51 + 21 + 19 + 14 = 105 bytes at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{13}, std::size_t{14}, std::size_t{15},
                            std::size_t{51}, stream.size()}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
    PacketParser parser;
    std::vector<Packet> out;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
      // The last read may be short: 105 bytes in reads of 13 are eight full reads and one of a
      // single byte.
      std::size_t size = std::min(chunk, stream.size() - offset);
      parser.append(std::span(stream).subspan(offset, size));
      while (auto packet = parser.next()) out.push_back(std::move(*packet));
    }
    // Checked first because the loop below indexes both lists up to packets.size().
    ASSERT_EQ(out.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(out[i].type, packets[i].type);
      EXPECT_EQ(out[i].frameID, packets[i].frameID);
      EXPECT_EQ(out[i].keyframe, packets[i].keyframe);
      EXPECT_EQ(out[i].payload, packets[i].payload);
    }
    // Every byte belongs to some packet, so a leftover would mean that a length was misjudged.
    EXPECT_EQ(parser.bufferedBytes(), 0u);
    EXPECT_FALSE(parser.failed());
  }
}

// A bad length leaves no way to tell where the next packet starts. The parser must therefore
// refuse for good, even when the bytes appended afterwards form a valid packet.
TEST(PacketParser, StaysFailedAfterAnImpossibleLength) {
  PacketParser parser;
  parser.append(Bytes{0, 0, 0, 9, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  EXPECT_FALSE(parser.next());
  EXPECT_TRUE(parser.failed());
  parser.append(packetBytes(samplePackets()[2]));
  EXPECT_FALSE(parser.next());
}

// --- the stream client against a server that trickles ------------------------

// Serves one connection on a loopback port: `bytes` one at a time, 300 ms
// apart, until hurried, then the rest at once.
class TricklingServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // the kernel queues it until serve() accepts. If the setup fails, no thread is started and
  // port() stays 0.
  explicit TricklingServer(Bytes bytes) : bytes_(std::move(bytes)), hurried_(hurry_.get_future().share()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one. getsockname then writes the
    // chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. hurry() ends a wait between two bytes, shutdown ends a blocked accept, and
  // only after the join is the listener closed, so serve() never uses a descriptor number that is
  // closed or taken by something else.
  ~TricklingServer() {
    hurry();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that got no client
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Counts only the bytes sent one at a time; the rest sent after hurry() is not added.
  std::size_t trickled() const { return trickled_; }
  void hurry() {
    // Both the test and the destructor call this, and a second set_value on a promise throws. The
    // exchange lets only the first call through.
    if (!hurriedOnce_.exchange(true)) hurry_.set_value();
  }

 private:
  void serve() {
    int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    for (std::size_t at = 0; at < bytes_.size(); ++at) {
      // The future serves as a sleep that can be interrupted. The first byte goes out at once,
      // each later one after 300 ms. Once hurried, the wait returns ready and everything from `at`
      // onwards is sent in one call.
      if (hurried_.wait_for(std::chrono::milliseconds(at == 0 ? 0 : 300)) == std::future_status::ready) {
        ::send(connection, bytes_.data() + at, bytes_.size() - at, MSG_NOSIGNAL);
        break;
      }
      // MSG_NOSIGNAL turns a client that has gone into a failed send; without it SIGPIPE would
      // kill the whole test program.
      if (::send(connection, bytes_.data() + at, 1, MSG_NOSIGNAL) != 1) break;
      ++trickled_;
    }
    // Open until the client has gone (or a bound test's own end).
    ::shutdown(connection, SHUT_WR);
    // Waits for the client to close, which makes the socket readable, or for 60 s at most, so that
    // the destructor's join cannot hang on it forever.
    pollfd entry{connection, POLLIN, 0};
    ::poll(&entry, 1, 60000);
    ::close(connection);
  }

  Bytes bytes_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Written by the serving thread and read by the test while that thread runs, hence atomic.
  std::atomic<std::size_t> trickled_{0};
  std::atomic<bool> hurriedOnce_{false};
  // Must be declared before hurried_, which is initialised from it: members are made in the order
  // of declaration, whatever the order in the constructor's list.
  std::promise<void> hurry_;
  std::shared_future<void> hurried_;
  // Started only in the constructor's body, when every other member already exists.
  std::thread thread_;
};

// A byte every 300 ms against a timeout of 1 s: readPacket ends when its
// time is up, not when the trickle of 48 bytes would (14 s), and keeps what
// came for the next call. Judged by the bytes the server had sent by then.
TEST(StreamClient, ReadPacketGivesUpAtItsDeadlineHoweverTheBytesTrickle) {
  // 14 bytes of header and 34 of payload make the 48 bytes of the trickle.
  const Packet sent{kFramePacket, 7, false, repeated(34, 0x41)};
  const Bytes bytes = packetBytes(sent);
  TricklingServer server(bytes);
  StreamClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", server.port(), Milliseconds(10000))) << client.error();
  // About four bytes arrive in this second, at 0, 300, 600 and 900 ms. A client that restarted its
  // timeout on every byte would never run out of time here, since each gap is shorter than 1 s.
  EXPECT_FALSE(client.readPacket(Milliseconds(1000)));
  const std::size_t sentByThen = server.trickled();
  server.hurry();
  // Running out of time must leave the connection usable: it is neither an end of stream nor a
  // protocol error.
  EXPECT_FALSE(client.closedByPeer() || client.protocolError()) << client.error();
  // Half of the 48 bytes leaves room for a slow machine: 24 bytes take about 7 s, far beyond the
  // timeout and still well short of the whole trickle.
  EXPECT_LT(sentByThen, bytes.size() / 2) << "the read waited for the trickle, not for its timeout";
  // The server does not send the first bytes again, so this packet is whole only if the client
  // kept the part it had read before the timeout.
  auto whole = client.readPacket(Milliseconds(30000));
  ASSERT_TRUE(whole) << client.error();
  EXPECT_EQ(whole->frameID, 7u);
  EXPECT_EQ(whole->payload, sent.payload);
}

// --- configuration payloads ------------------------------------------------

struct ConfigurationCase {
  const char* name;
  Bytes payload;
  bool valid;
};

// A payload is width, height, SPS length and PPS length, two bytes each, then the two sets with
// nothing after them. 0x1000 is 4096, the largest set allowed, so the largest pair fills 8192
// bytes. In the case of 4097 the lengths do agree with the 4097 + 1 = 4098 bytes present, so only
// the limit can refuse it.
const ConfigurationCase kConfigurationCases[] = {
    {"one_byte_sets", {0, 2, 0, 2, 0, 1, 0, 1, 0x67, 0x68}, true},
    {"largest_sets", concat({{0, 2, 0, 2, 0x10, 0, 0x10, 0}, repeated(8192, 0x67)}), true},
    {"empty_sps", {0, 2, 0, 2, 0, 0, 0, 1, 0x68}, false},
    {"sps_of_4097_bytes", concat({{0, 2, 0, 2, 0x10, 1, 0, 1}, repeated(4098, 0x67)}), false},
    {"byte_after_pps", {0, 2, 0, 2, 0, 1, 0, 1, 0x67, 0x68, 0}, false},
    {"pps_cut_short", {0, 2, 0, 2, 0, 1, 0, 2, 0x67, 0x68}, false},
    {"header_cut_short", {0, 2, 0, 2, 0, 1, 0}, false},
};

class ConfigurationTest : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(ConfigurationTest, AcceptsExactlyTheHeaderAndTwoSets) {
  auto configuration = parseConfiguration(GetParam().payload);
  ASSERT_EQ(configuration.has_value(), GetParam().valid);
  if (configuration) {
    // Writing the parsed value again must give the same bytes, which checks all four fields and
    // both sets at once.
    EXPECT_EQ(configurationPayload(*configuration), GetParam().payload);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConfigurationTest, testing::ValuesIn(kConfigurationCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- NAL units and Annex B ---------------------------------------------------

struct NalCase {
  const char* name;
  Bytes payload;
  // nullopt stands for a payload whose lengths do not add up: no partial list is expected, even
  // when the first units were sound.
  std::optional<std::vector<int>> types;
  bool idr;
};

// The type is the low five bits of a unit's first byte: 0x65 gives 5 (an IDR slice), 0x41 gives 1,
// 0x09 gives 9 and 0x06 gives 6. Each unit has a length of four bytes in front, so one or three
// bytes left at the end cannot start another unit.
const NalCase kNalCases[] = {
    {"idr_alone", {0, 0, 0, 1, 0x65}, std::vector<int>{5}, true},
    {"non_idr_slice", {0, 0, 0, 1, 0x41}, std::vector<int>{1}, false},
    {"idr_after_delimiter_and_sei", {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x06, 5, 0, 0, 0, 2, 0x65, 0x88},
     std::vector<int>{9, 6, 5}, true},
    {"one_byte_left_over", {0, 0, 0, 1, 0x41, 0}, std::nullopt, false},
    {"three_bytes_left_over", {0, 0, 0, 1, 0x41, 0, 0, 0}, std::nullopt, false},
    {"zero_length", {0, 0, 0, 0, 0x65}, std::nullopt, false},
    {"length_one_past_the_end", {0, 0, 0, 2, 0x65}, std::nullopt, false},
};

class NalTest : public testing::TestWithParam<NalCase> {};

// The three functions must agree on what is malformed: where nalTypes gives nothing, containsIdr
// is false and annexBFromFrame gives nothing either.
TEST_P(NalTest, WalksLengthPrefixesLikeTheServer) {
  EXPECT_EQ(nalTypes(GetParam().payload), GetParam().types);
  EXPECT_EQ(containsIdr(GetParam().payload), GetParam().idr);
  EXPECT_EQ(annexBFromFrame(GetParam().payload).has_value(), GetParam().types.has_value());
}

INSTANTIATE_TEST_SUITE_P(All, NalTest, testing::ValuesIn(kNalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A length and a start code are both four bytes, so the size stays the same. The lengths 2 and 3
// both become 0, 0, 0, 1.
TEST(AnnexB, PutsStartCodesInPlaceOfLengths) {
  EXPECT_EQ(annexBFromFrame(Bytes{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x65, 0x88, 0x84}),
            (Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84}));
}

// The output is one growing buffer: each accepted packet adds to its end, and a frame refused for
// want of a configuration leaves it empty.
TEST(AnnexBWriter, WritesParameterSetsThenFramesAndRefusesAFrameBeforeThem) {
  auto packets = samplePackets();
  AnnexBWriter writer;
  Bytes out;
  EXPECT_FALSE(writer.append(packets[1], out)) << "a frame before any configuration cannot be decoded";
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(writer.append(packets[0], out));
  ASSERT_TRUE(writer.append(packets[1], out));
  ASSERT_TRUE(writer.append(packets[2], out));
  // The configuration's width, height and lengths do not reach the output; only the two sets do,
  // each behind its own start code. The frames follow with their lengths replaced.
  Bytes expected = concat({{0, 0, 0, 1}, repeated(25, 0x67), {0, 0, 0, 1}, repeated(4, 0x68),
                           {0, 0, 0, 1, 0x65, 1, 2}, {0, 0, 0, 1, 0x41}});
  EXPECT_EQ(out, expected);
  ASSERT_TRUE(writer.configuration());
  EXPECT_EQ(writer.configuration()->width, 320);
  EXPECT_FALSE(writer.append(Packet{3, 0, false, {}}, out)) << "unknown packet type";
}

// --- records ------------------------------------------------------------------

struct RecordCase {
  const char* name;
  Bytes record;
  Bytes header;
  std::size_t payloadBytes;
};

// A header is payload length (4 bytes), width (2), height (2) and id (8), most significant byte
// first. A frame of 1920x1080 at four bytes a pixel is 8294400 = 0x7E9000 bytes, with 0x0780 and
// 0x0438 for the sides. A command has zero sides and a zero id. The last case is a header alone,
// so its payload is 0 bytes although its length field says 0x01020304; its bytes 1 to 16 show any
// field out of place.
const RecordCase kRecordCases[] = {
    {"frame_2x2_id_258", frameRecord(2, 2, 258, repeated(16, 7)), {0, 0, 0, 16, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 1, 2}, 16},
    {"frame_1920x1080", frameRecord(1920, 1080, 1, repeated(8294400, 0)),
     {0, 0x7E, 0x90, 0, 0x07, 0x80, 0x04, 0x38, 0, 0, 0, 0, 0, 0, 0, 1}, 8294400},
    {"command", commandRecord("{\"type\":\"record_stop\"}"), {0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 22},
    {"any_header", recordHeader(0x01020304, 0x0506, 0x0708, 0x090A0B0C0D0E0F10ull),
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0},
};

class RecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, WritesTheBigEndianHeaderThenThePayload) {
  const Bytes& record = GetParam().record;
  // The size comes first, since the slice below needs at least 16 bytes.
  ASSERT_EQ(record.size(), kRecordHeaderBytes + GetParam().payloadBytes);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 16), GetParam().header);
}

INSTANTIATE_TEST_SUITE_P(All, RecordTest, testing::ValuesIn(kRecordCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- frame writer ----------------------------------------------------------------

struct WriterCase {
  const char* name;
  std::size_t payloadBytes;
  int pipeBytes;
  int records;
  bool readLate;  // nothing is read until the last record is in the pipe
};

// The first case totals about 20 KB and fits a pipe of 64 KiB. Records of 2 MiB exceed either
// pipe, so their writes need a reader running alongside. In the last case five records of 131072 +
// 16 bytes and one command of 38 come to 655478 bytes, under the 1048576 of the pipe, so nobody
// has to read meanwhile.
const WriterCase kWriterCases[] = {
    {"small_records_go_in_one_write", 1000, 1 << 16, 20, false},
    {"records_larger_than_the_pipe", 1 << 21, 1 << 16, 6, false},
    {"records_larger_than_a_wide_pipe", 1 << 21, 1 << 20, 6, false},
    // All of it fits before anything is read: a header page still in the
    // pipe must not be written again.
    {"records_that_all_wait_in_the_pipe", 1 << 17, 1 << 20, 5, true},
};

class FrameWriterTest : public testing::TestWithParam<WriterCase> {};

TEST_P(FrameWriterTest, RecordsArriveAsOneWriteWouldSendThem) {
  const WriterCase& c = GetParam();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The kernel may round the capacity up and returns what it set, so at least the size asked for
  // is enough.
  ASSERT_GE(::fcntl(ends[0], F_SETPIPE_SZ, c.pipeBytes), c.pipeBytes);
  Bytes expected;
  // Filled by the reader thread without a lock; the test looks at it only after the join.
  Bytes received;
  std::thread reader;
  auto startReading = [&] {
    reader = std::thread([&] {
      std::uint8_t chunk[1 << 16];
      for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) received.insert(received.end(), chunk, chunk + got);
    });
  };
  if (!c.readLate) startReading();
  {
    FrameWriter writer(ends[1]);
    for (int index = 0; index < c.records; ++index) {
      const Bytes header = recordHeader(static_cast<std::uint32_t>(c.payloadBytes), 2, 2, index + 1);
      // Each record is filled with its own number. A page that was reused while still waiting in
      // the pipe would therefore show up as the bytes of another record.
      const Bytes payload = repeated(c.payloadBytes, static_cast<std::uint8_t>(index + 1));
      ASSERT_TRUE(writer.write(header, payload));
      expected.insert(expected.end(), header.begin(), header.end());
      expected.insert(expected.end(), payload.begin(), payload.end());
      // One command between the first two records checks that writeBytes and write keep their
      // order on the same pipe.
      if (index == 0) {
        const Bytes command = commandRecord(R"({"type":"record_stop"})");
        ASSERT_TRUE(writer.writeBytes(command));
        expected.insert(expected.end(), command.begin(), command.end());
      }
    }
  }
  ::close(ends[1]);
  // The write end is already closed, yet what was written stays in the pipe. The reader gets it
  // all, then a read of 0 ends its loop.
  if (c.readLate) startReading();
  reader.join();
  ::close(ends[0]);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the records arrived changed";
}

INSTANTIATE_TEST_SUITE_P(All, FrameWriterTest, testing::ValuesIn(kWriterCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- the road of a parent's frames ------------------------------------------

// Counted without a sanitizer only: its shadow of a slot is made on its
// first use, a fault per page of the shadow.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZORVANE_COUNTS_FAULTS 1
// This thread's minor page faults so far.
long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  // Minor faults are those served without reading from disk, such as the first touch of a fresh
  // page. RUSAGE_THREAD keeps other threads out of the count.
  return usage.ru_minflt;
}
#endif

// How many pages of [data, data + bytes) this process has mapped now.
std::size_t presentPages(const std::uint8_t* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  const std::size_t count = bytes / kPage;
  // The kernel keeps one entry of 64 bits in pagemap for each virtual page.
  std::vector<std::uint64_t> entries(count);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The entry's place is the page number times 8: address 0x5000 is page 5, so its entry starts at
  // byte 40.
  const auto offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(data) / kPage * sizeof(std::uint64_t));
  const ssize_t got = ::pread(fd, entries.data(), count * sizeof(std::uint64_t), offset);
  ::close(fd);
  // A short read counts as no pages at all, so the caller's comparison fails instead of passing on
  // entries that were never read.
  if (got != static_cast<ssize_t>(count * sizeof(std::uint64_t))) return 0;
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](std::uint64_t entry) { return (entry >> 63) & 1; }));
}

// A slot is 2025 pages; left to the first write, each was a fault, and the
// first frame into every slot cost about ten copies' worth of the writer's
// CPU. Every page is there before the first frame, and a whole frame into
// each slot faults on none.
TEST(FramePool, EverySlotTakesAWholeFrameWithoutAPageFault) {
  std::string error;
  auto pool = FramePool::create(FramePool::kDefaultSlots, error);
  ASSERT_TRUE(pool) << error;
  // This must run before the copies below, because writing to a slot would itself bring in its
  // pages and hide that they had been absent.
  for (std::uint32_t slot = 0; slot < pool->slots(); ++slot) {
    EXPECT_EQ(presentPages(pool->slot(slot).data(), FramePool::kSlotBytes), FramePool::kSlotBytes / 4096)
        << "slot " << slot;
  }
#ifdef ZORVANE_COUNTS_FAULTS
  const Bytes frame(FramePool::kSlotBytes, 0x5A);  // its own pages made before the count
  for (std::uint32_t slot = 0; slot < pool->slots(); ++slot) {
    const long before = minorFaults();
    std::memcpy(pool->slot(slot).data(), frame.data(), frame.size());
    // A few stray faults are tolerated. Pages made on first use would cost up to 2025 here, far
    // above the limit of 8.
    EXPECT_LT(minorFaults() - before, 8) << "slot " << slot;
  }
#endif
}

struct RoadCase {
  const char* name;
  bool sharedMemory;
  bool poolCanBeMade;
  bool pool;            // what the choice gives
  const char* failure;  // and says, on the notices once
};

constexpr char kNoMemfd[] = "memfd_create: Function not implemented";

// All four combinations of what is asked for and what is possible. Only one of them has a failure
// to report: the pool was wanted and could not be made.
const RoadCase kRoadCases[] = {
    {"pool_when_asked", true, true, true, ""},
    {"pipe_when_asked", false, true, false, ""},
    {"pipe_when_no_pool_can_be_made", true, false, false, kNoMemfd},
    {"pipe_when_asked_without_trying_the_pool", false, false, false, ""},
};

class FramePoolChoiceTest : public testing::TestWithParam<RoadCase> {};

TEST_P(FramePoolChoiceTest, GivesThePoolOrThePipeAndSaysWhyOnce) {
  const RoadCase& c = GetParam();
  int attempts = 0;
  // Stands in for the real factory: it counts its calls and, when told to, fails with a fixed
  // message, so the fallback can be tried on a system that does have memfd_create.
  const FramePoolFactory create = [&](std::size_t slots, std::string& error) -> std::unique_ptr<FramePool> {
    ++attempts;
    if (c.poolCanBeMade) return FramePool::create(slots, error);
    error = kNoMemfd;  // as on a system without it
    return nullptr;
  };
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* notices = ::open_memstream(&text, &size);
  ASSERT_NE(notices, nullptr);
  FramePoolChoice choice = chooseFramePool(c.sharedMemory, FramePool::kDefaultSlots, notices, create);
  // open_memstream settles text and size only on a flush or close, so they are read after this.
  // The buffer then belongs to the test, which frees it.
  std::fclose(notices);
  const std::string said(text, size);
  std::free(text);

  EXPECT_EQ(choice.pool != nullptr, c.pool);
  EXPECT_EQ(choice.failure, c.failure);
  // When the pipe is asked for, the factory must not be called at all, not merely have its result
  // ignored.
  EXPECT_EQ(attempts, c.sharedMemory ? 1 : 0);
  if (*c.failure) {
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(c.failure), std::string::npos) << said;
    EXPECT_NE(said.find("frames go through the pipe"), std::string::npos) << said;
  } else {
    EXPECT_EQ(said, "");
  }
}

INSTANTIATE_TEST_SUITE_P(All, FramePoolChoiceTest, testing::ValuesIn(kRoadCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(SpawnEncoder, RefusesASlotCountThePoolCannotHave) {
  // The nearest values outside the allowed range on either side: none, and one more than the
  // maximum.
  for (std::size_t slots : {std::size_t{0}, FramePool::kMaximumSlots + 1}) {
    EncoderSpawnRequest request;
    request.process.path = ZORVANE_ENCODER_PATH;
    request.poolSlots = slots;
    std::string error;
    EXPECT_FALSE(spawnEncoder(request, error)) << slots;
    EXPECT_NE(error.find("slots"), std::string::npos) << error;
  }
}

// What the encoder would refuse and shows from here is refused before any
// child starts, in words that name the variable or option and never repeat
// the token.
TEST(SpawnEncoder, RefusesAConfigurationTheEncoderWouldRefuseBeforeStartingIt) {
  struct Case {
    std::optional<std::string> token;  // absent: not set at all
    std::vector<std::string> arguments;
    std::string said;
  };
  // The positions in the messages count from 1: "secret" fills bytes 1 to 6 of its token, so the
  // first space is byte 7 of 24. The token of 129 is one byte over the limit. Both port cases
  // carry a valid token, so the port alone can be the reason.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "ZORV_VIDEO_TOKEN is not set: it must be 16 to 128 of A-Z a-z 0-9 _ -"},
      {"short-secret", {}, "ZORV_VIDEO_TOKEN must be 16 to 128 of A-Z a-z 0-9 _ -, not 12 bytes long"},
      {"secret token with spaces", {}, "its byte 7 of 24 is outside that set"},
      {std::string(129, 'a'), {}, "not 129 bytes long"},
      {"a-good-token-0123456789", {"--port", "70000"}, "--port must be a whole number from 0 to 65535, not '70000'"},
      {"a-good-token-0123456789", {"--port", "-1"}, "--port must be"},
  };
  for (const Case& test : cases) {
    EncoderSpawnRequest request;
    request.process.path = ZORVANE_ENCODER_PATH;
    request.process.arguments = test.arguments;
    // An explicit environment with nothing but PATH, so a token set where the tests run cannot
    // turn the unset case into a valid one.
    request.process.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (test.token) request.process.environment->push_back("ZORV_VIDEO_TOKEN=" + *test.token);
    std::string error;
    EXPECT_FALSE(spawnEncoder(request, error)) << test.said;
    EXPECT_NE(error.find(test.said), std::string::npos) << error;
    // With no token set there is nothing that could leak, so only the other cases are searched for
    // it.
    if (test.token) {
      EXPECT_EQ(error.find(*test.token), std::string::npos) << error;
    }
  }
}

// The real encoder started by spawnEncoder, as a parent would: its frames
// by the road asked for, each seen back on the stream.
class SpawnEncoderTest : public testing::TestWithParam<bool> {};

std::vector<std::string> commandLineOf(pid_t pid) {
  // The kernel separates the arguments in cmdline by NUL bytes, hence the unusual delimiter. If
  // the file cannot be opened the list is empty.
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

TEST_P(SpawnEncoderTest, FramesTakeTheRoadAskedForAndReachTheStream) {
  const bool sharedMemory = GetParam();
  constexpr char kToken[] = "spawn-encoder-test-token";
  EncoderSpawnRequest request;
  request.process.path = ZORVANE_ENCODER_PATH;
  request.process.environment.emplace();
  for (char** entry = environ; *entry; ++entry) {
    // Settings with this prefix are left out, so that those of the surrounding shell do not change
    // the encoder under test; the one needed is added below.
    if (std::string_view(*entry).substr(0, 5) != "ZORV_") request.process.environment->emplace_back(*entry);
  }
  request.process.environment->push_back(std::string("ZORV_VIDEO_TOKEN=") + kToken);
  request.sharedMemory = sharedMemory;
  std::string error;
  auto spawned = spawnEncoder(request, error);
  ASSERT_TRUE(spawned) << error;
  const SpawnedChild child = spawned->child;
  // Only borrowed: `spawned` owns the pool and lives until the end of the test, after the last
  // frame is written.
  FramePool* pool = spawned->pool.get();
  EXPECT_EQ(pool != nullptr, sharedMemory);
  EXPECT_EQ(spawned->poolFailure, "");
  // Events: the port from "ready", then whether a client is in.
  std::promise<int> ready;
  // Set by the events thread and polled by the test, hence atomic.
  std::atomic<bool> watched{false};
  std::thread events([&] {
    std::string line;
    bool told = false;
    // Reads single bytes to find the ends of lines, and goes on until the encoder closes its
    // output. Reading to the end also keeps that pipe from filling up and blocking the encoder.
    for (char c = 0; readFully(child.output, &c, 1);) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!told && line.find("\"type\":\"ready\"") != std::string::npos) {
        // The 7 skips `"port":` itself, and atoi stops at the first character after the digits.
        ready.set_value(std::atoi(line.c_str() + line.find("\"port\":") + 7));
        // A promise takes one value only, so a second "ready" line must not set it again.
        told = true;
      }
      if (line.find("\"clients\":1") != std::string::npos) watched = true;
      line.clear();
    }
    // If the encoder ends without ever being ready, port 0 releases the waiting test at once
    // instead of letting it run into its 20 s limit.
    if (!told) ready.set_value(0);
  });
  auto port = ready.get_future();
  ASSERT_EQ(port.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const int readyPort = port.get();
  // Read once it is running: the new program's arguments are in place only
  // some time after the spawn has returned.
  const auto arguments = commandLineOf(child.pid);
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--frame-pool-fd"), sharedMemory ? 1 : 0)
      << testing::PrintToString(arguments);
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--release-fd"), sharedMemory ? 1 : 0);
  StreamClient stream;
  bool connected = readyPort > 0 && stream.connect("127.0.0.1", static_cast<std::uint16_t>(readyPort)) &&
                   stream.hello(kToken);
  EXPECT_TRUE(connected) << stream.error();
  // No frame is written until the encoder reports one client, so that the first frame already has
  // someone to receive it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (connected && !watched && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watched);

  // More frames than the pool has slots, one at a time: each comes back.
  constexpr std::uint64_t kFrames = 3 * FramePool::kDefaultSlots;
  TestPattern pattern(320, 180);
  FrameWriter writer(child.input);
  std::vector<std::uint64_t> back;
  for (std::uint64_t id = 1; connected && watched && id <= kFrames; ++id) {
    // The pool pointer is null on the pipe road; the same call serves both.
    ASSERT_TRUE(writer.writeFrame(pool, 320, 180, id, pattern.frame(id))) << std::strerror(errno);
    while (auto packet = stream.readPacket(Milliseconds(20000))) {
      // The configuration arrives on the same stream and is skipped. The next frame is written
      // only after this one has been read and acknowledged, or the read has given up.
      if (packet->type != kFramePacket) continue;
      back.push_back(packet->frameID);
      stream.ack(packet->frameID);
      break;
    }
  }
  EXPECT_EQ(back.size(), kFrames);
  if (pool) {
    // Each frame must have been announced in some slot exactly once. The sum of 3 * kDefaultSlots
    // shows that slots were used again and that no frame quietly went by the pipe.
    std::uint64_t announced = 0;
    for (std::uint32_t slot = 0; slot < pool->slots(); ++slot) announced += pool->announced(slot);
    EXPECT_EQ(announced, kFrames);
  }
  ::close(child.input);
  // The close just above ends the encoder's input, and that alone must make it exit with status 0;
  // no signal is sent.
  int status = -1;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The thread ends when the exited encoder's output does. Its descriptor is closed only after
  // this, so the thread never reads from a closed one.
  events.join();
  ::close(child.output);
}

INSTANTIATE_TEST_SUITE_P(Roads, SpawnEncoderTest, testing::Bool(),
                         [](const auto& test) { return test.param ? "shared_memory" : "pipe"; });

// --- test pattern ---------------------------------------------------------------

const Rgb kRed{255, 0, 0};
const Rgb kGreen{0, 255, 0};
const Rgb kBlue{0, 0, 255};
const Rgb kWhite{255, 255, 255};

// Rows count from the start of the buffer, not from the top of the picture. With a width of 8, row
// 3 and x 7 start at byte (3 * 8 + 7) * 4 = 124.
Rgb pixelInMemory(const Bytes& rgba, int width, int memoryRow, int x) {
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(memoryRow) * width + x) * 4];
  EXPECT_EQ(p[3], 255);
  return {p[0], p[1], p[2]};
}


TEST(QuadrantFrame, StoresTheBottomOfThePictureFirst) {
  Bytes rgba = quadrantFrame(8, 4, kRed, kGreen, kBlue, kWhite);
  ASSERT_EQ(rgba.size(), 8u * 4 * 4);
  EXPECT_EQ(pixelInMemory(rgba, 8, 0, 0), kBlue);   // first row in memory: bottom left
  EXPECT_EQ(pixelInMemory(rgba, 8, 0, 7), kWhite);  // bottom right
  EXPECT_EQ(pixelInMemory(rgba, 8, 3, 0), kRed);    // last row: top left
  EXPECT_EQ(pixelInMemory(rgba, 8, 3, 7), kGreen);  // top right
}

TEST(TestPattern, MovesFromFrameToFrame) {
  TestPattern pattern(64, 36);
  EXPECT_NE(pattern.frame(1), pattern.frame(2));
  // The same number must give the same picture, since a frame is identified by its content alone.
  EXPECT_EQ(pattern.frame(7), pattern.frame(7));
}

// What a decoder shows of a frame as the encoder gets it: rows reversed,
// scaled and turned into luma, here by ffmpeg rather than by our own code.
Bytes lumaThroughFfmpeg(const Bytes& rgba, int width, int height, int outWidth, int outHeight) {
  test::EncoderOptions options;
  options.path = "ffmpeg";
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The flip is needed because the buffer holds the bottom row first, while ffmpeg takes the first
  // row as the top.
  std::string filter = "vflip,scale=" + std::to_string(outWidth) + ":" + std::to_string(outHeight);
  // Raw video has no header, so format and size must be given for the input. The gray output is
  // one byte a pixel, row by row, outWidth * outHeight bytes in all.
  options.arguments = {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", size,
                       "-i", "-", "-vf", filter, "-pix_fmt", "gray", "-f", "rawvideo", "-"};
  test::EncoderProcess ffmpeg(options);
  // ASSERT_ macros return without a value and do not compile in a function that returns one; a
  // failure is recorded here and the run goes on.
  if (!ffmpeg.writeAll(rgba)) ADD_FAILURE() << ffmpeg.error();
  // ffmpeg reads until its input ends, so waiting for its exit before this would only run into the
  // timeout.
  ffmpeg.closeInput();
  EXPECT_EQ(ffmpeg.waitExit(std::chrono::seconds(30)), 0);
  std::string raw = ffmpeg.rawOutput();
  return Bytes(raw.begin(), raw.end());
}

TEST(TestPattern, CounterReadsBackAfterFlippingAndScaling) {
  TestPattern pattern(1280, 720);
  // The strip holds 16 bits: 65535 is the largest value that reads back unchanged, and 65536 + 9
  // must read as 9.
  for (std::uint64_t counter : {std::uint64_t{1}, std::uint64_t{44}, std::uint64_t{4660}, std::uint64_t{65535},
                                std::uint64_t{65536 + 9}}) {
    SCOPED_TRACE(counter);
    Bytes luma = lumaThroughFfmpeg(pattern.frame(counter), 1280, 720, 640, 360);
    ASSERT_EQ(luma.size(), 640u * 360);
    EXPECT_EQ(readCounter(luma, 640, PictureRect{0, 0, 640, 360}), counter & 0xFFFF);
  }
}

TEST(TestPattern, CounterDoesNotReadFromAnUpsideDownOrBlankPicture) {
  TestPattern pattern(640, 360);
  Bytes rgba = pattern.frame(44);
  // Without the flip the strip lands at the bottom of the picture.
  Bytes luma(640 * 360);
  for (int row = 0; row < 360; ++row) {
    // Takes the green byte of each pixel as its brightness and copies the rows in memory order, so
    // the picture stays upside down.
    for (int x = 0; x < 640; ++x) luma[row * 640 + x] = rgba[(row * 640 + x) * 4 + 1];
  }
  EXPECT_EQ(readCounter(luma, 640, PictureRect{0, 0, 640, 360}), std::nullopt);
  // All black and then all white: a blank picture must give no reading rather than a counter of 0
  // or 65535.
  EXPECT_EQ(readCounter(Bytes(640 * 360, 0), 640, PictureRect{0, 0, 640, 360}), std::nullopt);
  EXPECT_EQ(readCounter(Bytes(640 * 360, 255), 640, PictureRect{0, 0, 640, 360}), std::nullopt);
}

}  // namespace
}  // namespace zorvane::client
