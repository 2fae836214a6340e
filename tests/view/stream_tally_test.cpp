#include "zorvane-view/stream_tally.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::client {
namespace {

// A received sequence written as text: "C" a configuration packet, "K7" the
// keyframe frame packet of id 7, "7" a frame packet of id 7.
std::vector<Packet> packets(const std::vector<std::string>& script) {
  std::vector<Packet> out;
  for (const auto& item : script) {
    Packet packet;
    if (item == "C") {
      packet.type = kConfigurationPacket;
    } else {
      packet.type = kFramePacket;
      packet.keyframe = item[0] == 'K';
      packet.frameID = std::stoull(packet.keyframe ? item.substr(1) : item);
    }
    packet.payload = {0, 0, 0, 1, 0x41};
    out.push_back(packet);
  }
  return out;
}

struct TallyCase {
  const char* name;
  std::vector<std::string> script;
  std::uint64_t resyncs;
  std::uint64_t gaps;
};

const TallyCase kTallyCases[] = {
    // Parameter sets come before every keyframe; periodic ones are no resync.
    {"periodic_keyframes", {"C", "K1", "2", "3", "C", "K4", "5", "C", "K6"}, 0, 0},
    // The server skipped 4 to 6 for us and resumed on a keyframe.
    {"skip_then_keyframe", {"C", "K1", "2", "3", "C", "K7", "8"}, 1, 1},
    // Ids the encoder never encoded (input dropped while busy) go on with a
    // frame that depends on the one before: not a resync.
    {"input_dropped", {"C", "K1", "2", "4", "5", "7"}, 0, 2},
    {"two_resyncs", {"C", "K1", "C", "K5", "6", "C", "K9"}, 2, 2},
    {"first_keyframe_is_the_start", {"C", "K40", "41"}, 0, 0},
};

class StreamTallyTest : public testing::TestWithParam<TallyCase> {};

TEST_P(StreamTallyTest, CountsOnlyKeyframesAfterSkippedFramesAsResyncs) {
  StreamTally tally;
  for (const auto& packet : packets(GetParam().script)) tally.count(packet);
  EXPECT_EQ(tally.resyncs, GetParam().resyncs);
  EXPECT_EQ(tally.gaps, GetParam().gaps);
}

INSTANTIATE_TEST_SUITE_P(All, StreamTallyTest, testing::ValuesIn(kTallyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane::client
