// The saver round trip: real packets from the encoder into a file, read back
// by FFmpeg's own tools.
#include "zorvane-view/stream_saver.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/stream_fixtures.h"
#include "support/temp_dir.h"
#include "zorvane-client/test_pattern.h"

namespace zorvane::test {
namespace {

constexpr int kFrames = 20;
constexpr double kSpacing = 0.04;  // received at 25 fps, though the SPS says otherwise

// kFrames packets as a client receives them: configuration, keyframe, frames.
std::vector<client::Packet> receivedPackets() {
  EncoderProcess encoder(EncoderProcess::withToken());
  std::uint16_t port = encoder.readyPort();
  auto stream = connectClient(port);
  std::vector<client::Packet> packets;
  // A refused login gives back an empty vector instead of failing here; the size check in the test
  // then reports it. A failed write, read or acknowledgement in the loop ends the sequence early
  // in the same way.
  if (!authenticate(encoder, stream, 1)) return packets;
  client::TestPattern pattern(320, 180);
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    if (!writeFrame(encoder, 320, 180, id, pattern.frame(id))) break;
    auto unit = readUnit(stream);
    if (!unit) break;
    // A unit holds a frame and perhaps the configuration that goes with it, while the saver takes
    // one packet at a time. The configuration is therefore pushed first, as a packet of its own
    // with frame id 0.
    if (unit->configuration) {
      packets.push_back({client::kConfigurationPacket, 0, false, client::configurationPayload(*unit->configuration)});
    }
    packets.push_back(unit->frame);
    // The frame is acknowledged and the barrier passed before the loop writes the next one, so
    // frames go through one at a time.
    if (!stream.ack(unit->frame.frameID) || !serverBarrier(port)) break;
  }
  encoder.closeInput();
  encoder.waitExit();
  return packets;
}

struct SaverCase {
  const char* name;
  const char* file;
  const char* formatName;  // as ffprobe names it
};

const SaverCase kSaverCases[] = {
    {"matroska", "stream.mkv", "matroska,webm"},
    {"mp4", "stream.mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
};

class StreamSaverTest : public testing::TestWithParam<SaverCase> {};

TEST_P(StreamSaverTest, SavesEveryFrameAtTheTimesItArrived) {
  auto packets = receivedPackets();
  // Twenty frames and at least one configuration packet make 21 or more.
  ASSERT_GE(packets.size(), static_cast<std::size_t>(kFrames + 1));
  TempDir dir;
  std::string path = dir.file(GetParam().file);
  std::string error;
  auto saver = client::openStreamSaver(path, error);
  ASSERT_TRUE(saver) << error;
  double at = 100.0;
  int frames = 0;
  for (const auto& packet : packets) {
    // Only frames move the clock on: the first frame is written at 100.04 and the twentieth at
    // 100.80. A configuration packet keeps the time of the frame before it, or 100.0 at the very
    // start.
    if (packet.type == client::kFramePacket) at += kSpacing, ++frames;
    ASSERT_TRUE(saver->write(packet, at, error)) << error;
  }
  ASSERT_TRUE(saver->finish(error)) << error;

  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.formatName, GetParam().formatName);
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codecName, "h264");
  EXPECT_EQ(probe.streams[0].width, 320);
  EXPECT_EQ(probe.streams[0].readFrameCount, frames);
  // The last frame starts (frames - 1) spacings after the first; containers
  // add at most one frame's length for it.
  double duration = std::atof(probe.formatDuration.c_str());
  // With 20 frames the duration must lie between 19 * 0.04 - 0.002 = 0.758 and 20 * 0.04 + 0.002 =
  // 0.802 seconds. A file that kept the absolute times from 100 on, or a frame rate other than 25,
  // would fall outside.
  EXPECT_GE(duration, (frames - 1) * kSpacing - 0.002);
  EXPECT_LE(duration, frames * kSpacing + 0.002);
  EXPECT_EQ(ffmpegDecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(All, StreamSaverTest, testing::ValuesIn(kSaverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The extension is matched without regard to case, and a name with neither movie extension, even
// one that is no regular file, means the raw Annex B stream.
TEST(StreamSaver, ChoosesTheFormatByTheName) {
  EXPECT_EQ(client::saveFormatForPath("a.mkv"), client::SaveFormat::kMatroska);
  EXPECT_EQ(client::saveFormatForPath("A.MP4"), client::SaveFormat::kMp4);
  EXPECT_EQ(client::saveFormatForPath("a.h264"), client::SaveFormat::kAnnexB);
  EXPECT_EQ(client::saveFormatForPath("-"), client::SaveFormat::kAnnexB);
  EXPECT_EQ(client::saveFormatForPath("/dev/null"), client::SaveFormat::kAnnexB);
}

TEST(StreamSaver, RefusesAFrameBeforeAnyParameterSets) {
  TempDir dir;
  std::string error;
  auto saver = client::openStreamSaver(dir.file("early.mkv"), error);
  ASSERT_TRUE(saver) << error;
  client::Packet frame{client::kFramePacket, 1, false, {0, 0, 0, 1, 0x41}};
  // Opening the file succeeds; it is the first write that refuses, because no configuration packet
  // came before this frame.
  EXPECT_FALSE(saver->write(frame, 1.0, error));
  EXPECT_NE(error.find("configuration"), std::string::npos) << error;
}

}  // namespace
}  // namespace zorvane::test
