// What a stream client receives from the real binary: the packets in front of
// the first picture, frame ids and keyframe flags, the stream size for each
// raw size and preview bound, the picture's orientation and colours as
// libavcodec decodes them, a restart after a raw size change, the frames
// dropped while one is in flight, and what a raw H.264 player makes of the
// stream's timing.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/stream_fixtures.h"
#include "zorvane-client/annex_b.h"
#include "zorvane-client/packet.h"
#include "zorvane-client/stream_client.h"
#include "zorvane-client/test_pattern.h"
#include "support/temp_dir.h"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using client::Rgb;

// Writes one frame, reads what it brings, acknowledges it and lets the
// server finish with it, so that the next frame finds the encoder idle and
// the client within its credit.
std::optional<StreamUnit> exchange(EncoderProcess& encoder, client::StreamClient& stream, std::uint16_t port,
                                   int width, int height, std::uint64_t id, std::span<const std::uint8_t> rgba) {
  if (!writeFrame(encoder, width, height, id, rgba)) return std::nullopt;
  auto unit = readUnit(stream);
  if (!unit) {
    ADD_FAILURE() << "no packet for frame " << id << ": " << stream.error();
    return std::nullopt;
  }
  if (!stream.ack(unit->frame.frameID)) ADD_FAILURE() << "ack " << unit->frame.frameID << ": " << stream.error();
  if (!serverBarrier(port)) return std::nullopt;
  return unit;
}

std::optional<StreamUnit> exchangePattern(EncoderProcess& encoder, client::StreamClient& stream, std::uint16_t port,
                                          int width, int height, std::uint64_t id) {
  return exchange(encoder, stream, port, width, height, id, client::TestPattern(width, height).frame(id));
}

// Each colour within `tolerance` per channel: lossy coding and the 4:2:0
// chroma of the stream move them a little, a swapped or missing channel a lot.
void expectColour(const DecodedFrame& frame, int x, int y, int w, int h, Rgb expected, const char* where) {
  constexpr double kTolerance = 48;
  auto mean = frame.meanRgb(x, y, w, h);
  EXPECT_NEAR(mean[0], expected.r, kTolerance) << where << " red";
  EXPECT_NEAR(mean[1], expected.g, kTolerance) << where << " green";
  EXPECT_NEAR(mean[2], expected.b, kTolerance) << where << " blue";
}

class StreamTest : public testing::Test {
 protected:
  void start(EncoderOptions options = EncoderProcess::withToken()) {
    encoder_.emplace(std::move(options));
    port_ = encoder_->readyPort();
    ASSERT_NE(port_, 0);
  }
  void startWithClient(EncoderOptions options = EncoderProcess::withToken()) {
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    stream_ = connectClient(port_);
    ASSERT_TRUE(authenticate(*encoder_, stream_, 1));
  }

  std::optional<EncoderProcess> encoder_;
  std::uint16_t port_ = 0;
  client::StreamClient stream_;
};

// --- packets ---------------------------------------------------------------

TEST_F(StreamTest, FirstPacketsAreTheConfigurationAndAKeyframeOfTheInputFrame) {
  ASSERT_NO_FATAL_FAILURE(startWithClient());
  ASSERT_TRUE(writeFrame(*encoder_, 320, 180, 1000, client::TestPattern(320, 180).frame(1000)));

  auto configuration = stream_.readPacket(kWait);
  ASSERT_TRUE(configuration) << stream_.error();
  EXPECT_EQ(configuration->type, client::kConfigurationPacket);
  EXPECT_EQ(configuration->frameID, 0u);
  EXPECT_FALSE(configuration->keyframe);
  auto parsed = client::parseConfiguration(configuration->payload);
  ASSERT_TRUE(parsed) << "malformed configuration payload";
  EXPECT_EQ(parsed->width, 320);
  EXPECT_EQ(parsed->height, 180);
  EXPECT_EQ(client::nalType(parsed->sps[0]), client::kNalSps);
  EXPECT_EQ(client::nalType(parsed->pps[0]), client::kNalPps);

  auto frame = stream_.readPacket(kWait);
  ASSERT_TRUE(frame) << stream_.error();
  EXPECT_EQ(frame->type, client::kFramePacket);
  EXPECT_EQ(frame->frameID, 1000u);
  EXPECT_TRUE(frame->keyframe);
  EXPECT_TRUE(client::containsIdr(frame->payload));
}

TEST_F(StreamTest, FrameIdsAreTheInputIdsAndKeyframesAreExactlyTheIdrFrames) {
  ASSERT_NO_FATAL_FAILURE(startWithClient());
  constexpr int kWidth = 320;
  constexpr int kHeight = 180;
  // Sparse, growing ids, as a parent that dropped some frames would send.
  const std::vector<std::uint64_t> ids = {3, 4, 9, 10, 11, 40, 41, 300, 301, 302};
  std::vector<StreamUnit> units;
  client::StreamClient second;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i == 5) {
      // A new client's hello asks for a keyframe: an IDR in mid-stream for
      // the first client, with the configuration in front of it.
      second = connectClient(port_);
      ASSERT_TRUE(authenticate(*encoder_, second, 2));
    }
    auto unit = exchangePattern(*encoder_, stream_, port_, kWidth, kHeight, ids[i]);
    ASSERT_TRUE(unit);
    units.push_back(std::move(*unit));
    if (second.isConnected()) {
      auto other = readUnit(second);
      ASSERT_TRUE(other) << second.error();
      second.ack(other->frame.frameID);
    }
  }

  int keyframes = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(ids[i]));
    const auto& frame = units[i].frame;
    EXPECT_EQ(frame.frameID, ids[i]);
    auto types = client::nalTypes(frame.payload);
    ASSERT_TRUE(types) << "payload is not length-prefixed NAL units";
    EXPECT_EQ(frame.keyframe, client::containsIdr(frame.payload));
    EXPECT_EQ(units[i].configuration.has_value(), frame.keyframe) << "configuration exactly before keyframes";
    keyframes += frame.keyframe ? 1 : 0;
  }
  EXPECT_TRUE(units[0].frame.keyframe);
  EXPECT_TRUE(units[5].frame.keyframe);
  EXPECT_FALSE(units[1].frame.keyframe);
  EXPECT_GE(keyframes, 2);

  // Every picture decodes, and each shows the counter of the frame its id names.
  auto decoded = decodeUnits(units);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& picture = decoded.frames[i];
    auto counter = client::readCounter(picture.y, picture.width, {0, 0, picture.width, picture.height});
    ASSERT_TRUE(counter) << "no counter in picture " << i;
    EXPECT_EQ(*counter, static_cast<std::uint16_t>(ids[i]));
  }
}

// --- stream size -----------------------------------------------------------

struct SizeCase {
  const char* name;
  int rawWidth;
  int rawHeight;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;  // besides the token
  int streamWidth;
  int streamHeight;
};
void PrintTo(const SizeCase& size, std::ostream* out) { *out << size.name; }

const SizeCase kSizeCases[] = {
    {"landscape_1920x1080", 1920, 1080, {}, {}, 640, 360},
    {"four_by_three_640x480", 640, 480, {}, {}, 480, 360},
    {"portrait_1080x1920", 1080, 1920, {}, {}, 202, 360},
    {"small_320x180_is_not_enlarged", 320, 180, {}, {}, 320, 180},
    // 638 x 358 as a bound alone gives 636 x 358; an explicit preview size
    // within 2 pixels is taken exactly, odd or not a multiple of 4.
    {"exact_638x358_from_environment",
     1920,
     1080,
     {},
     {{"ZORV_PREVIEW_WIDTH", "638"}, {"ZORV_PREVIEW_HEIGHT", "358"}},
     638,
     358},
    {"exact_638x358_from_options", 1920, 1080, {"--preview-width", "638", "--preview-height", "358"}, {}, 638, 358},
    {"exact_from_one_option_keeps_default_height", 1920, 1080, {"--preview-width", "638"}, {}, 638, 360},
    {"exact_size_not_snapped_when_far", 1920, 1080, {"--preview-width", "320", "--preview-height", "240"}, {}, 320,
     180},
};

class StreamSizeTest : public StreamTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(StreamSizeTest, DecodesAtTheStreamSize) {
  const auto& size = GetParam();
  auto options = EncoderProcess::withToken(size.arguments);
  options.environment.insert(options.environment.end(), size.environment.begin(), size.environment.end());
  ASSERT_NO_FATAL_FAILURE(startWithClient(std::move(options)));

  std::vector<StreamUnit> units;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto unit = exchangePattern(*encoder_, stream_, port_, size.rawWidth, size.rawHeight, id);
    ASSERT_TRUE(unit);
    units.push_back(std::move(*unit));
  }
  ASSERT_TRUE(units[0].configuration);
  EXPECT_EQ(units[0].configuration->width, size.streamWidth);
  EXPECT_EQ(units[0].configuration->height, size.streamHeight);

  auto decoded = decodeUnits(units);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), 3u);
  for (const auto& picture : decoded.frames) {
    EXPECT_EQ(picture.width, size.streamWidth);
    EXPECT_EQ(picture.height, size.streamHeight);
  }

  auto stats = waitForDiagnostics(*encoder_, [](const auto& candidate) { return integerOf(candidate, "encoded_frames") == 3; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "preview_width"), size.streamWidth);
  EXPECT_EQ(integerOf(*stats, "preview_height"), size.streamHeight);
}

INSTANTIATE_TEST_SUITE_P(All, StreamSizeTest, testing::ValuesIn(kSizeCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- orientation and colours -----------------------------------------------

// Built by hand in the parent's memory order, not with the test pattern's
// helpers: the first half of the rows in memory is red on the left and green
// on the right, the second half blue on the left and yellow on the right.
// The first row in memory is the bottom of the picture, so the viewer must
// see blue | yellow on top and red | green below.
std::vector<std::uint8_t> memoryOrderQuadrants(int width, int height) {
  constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const bool firstRows = row < height / 2;
      const bool left = x < width / 2;
      const Rgb colour = firstRows ? (left ? kRed : kGreen) : (left ? kBlue : kYellow);
      std::uint8_t* pixel = rgba.data() + (static_cast<std::size_t>(row) * width + x) * 4;
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = 255;
    }
  }
  return rgba;
}

struct OrientationCase {
  const char* name;
  int rawWidth;
  int rawHeight;
};
void PrintTo(const OrientationCase& raw, std::ostream* out) { *out << raw.name; }

// Copied straight at the stream size, and scaled on the way.
const OrientationCase kOrientationCases[] = {
    {"unscaled_640x360", 640, 360},
    {"scaled_1280x720", 1280, 720},
    {"scaled_portrait_720x1280", 720, 1280},
};

class OrientationTest : public StreamTest, public testing::WithParamInterface<OrientationCase> {};

TEST_P(OrientationTest, FirstRowsInMemoryAreTheBottomAndChannelsStayInPlace) {
  const auto& raw = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWithClient());
  auto unit = exchange(*encoder_, stream_, port_, raw.rawWidth, raw.rawHeight, 1,
                       memoryOrderQuadrants(raw.rawWidth, raw.rawHeight));
  ASSERT_TRUE(unit);
  auto decoded = decodeUnits({*unit});
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), 1u);
  const auto& picture = decoded.frames[0];

  // The middle of each quadrant, away from the edges that chroma blurs.
  const int w = picture.width / 2;
  const int h = picture.height / 2;
  const int insetX = w / 4;
  const int insetY = h / 4;
  const int innerW = w / 2;
  const int innerH = h / 2;
  expectColour(picture, insetX, insetY, innerW, innerH, {0, 0, 255}, "top left");
  expectColour(picture, w + insetX, insetY, innerW, innerH, {255, 255, 0}, "top right");
  expectColour(picture, insetX, h + insetY, innerW, innerH, {255, 0, 0}, "bottom left");
  expectColour(picture, w + insetX, h + insetY, innerW, innerH, {0, 255, 0}, "bottom right");
}

INSTANTIATE_TEST_SUITE_P(All, OrientationTest, testing::ValuesIn(kOrientationCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- size changes ----------------------------------------------------------

TEST_F(StreamTest, RawSizeChangeRestartsWithANewConfigurationAndAKeyframe) {
  ASSERT_NO_FATAL_FAILURE(startWithClient());
  struct Step {
    int width;
    int height;
    int streamWidth;
    int streamHeight;
  };
  const Step steps[] = {{640, 360, 640, 360}, {320, 180, 320, 180}, {1280, 720, 640, 360}};
  std::uint64_t id = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height));
    std::vector<StreamUnit> units;
    for (int i = 0; i < 3; ++i) {
      auto unit = exchangePattern(*encoder_, stream_, port_, step.width, step.height, ++id);
      ASSERT_TRUE(unit);
      EXPECT_EQ(unit->frame.frameID, id);
      units.push_back(std::move(*unit));
    }
    ASSERT_TRUE(units[0].configuration) << "no configuration packet after the size change";
    EXPECT_TRUE(units[0].frame.keyframe);
    EXPECT_EQ(units[0].configuration->width, step.streamWidth);
    EXPECT_EQ(units[0].configuration->height, step.streamHeight);
    EXPECT_FALSE(units[1].frame.keyframe);

    auto decoded = decodeUnits(units);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(decoded.frames.size(), 3u);
    EXPECT_EQ(decoded.frames[2].width, step.streamWidth);
    EXPECT_EQ(decoded.frames[2].height, step.streamHeight);
  }
}

// --- timing ----------------------------------------------------------------

// The packets carry no time, and the pictures come at whatever rate the
// parent feeds: the stream's SPS must promise no frame rate, or a raw H.264
// player believes it (the session is opened at 60, so a 30 fps source played
// twice as fast) and ignores the rate it is given. Saved as a raw consumer
// saves it, ffprobe must read no timing from the stream and take the rate
// the consumer names.
TEST_F(StreamTest, RawH264PromisesNoFrameRateSoAPlayerTakesTheOneItIsGiven) {
  ASSERT_NO_FATAL_FAILURE(startWithClient());
  constexpr int kFrames = 12;
  std::vector<std::uint8_t> annexB;
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    auto unit = exchangePattern(*encoder_, stream_, port_, 320, 180, id);
    ASSERT_TRUE(unit);
    if (unit->configuration) {
      const auto sets = client::annexBFromConfiguration(*unit->configuration);
      annexB.insert(annexB.end(), sets.begin(), sets.end());
    }
    auto frame = client::annexBFromFrame(unit->frame.payload);
    ASSERT_TRUE(frame);
    annexB.insert(annexB.end(), frame->begin(), frame->end());
  }
  TempDir dir;
  const std::string path = dir.file("stream.h264");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(annexB.data()), static_cast<std::streamsize>(annexB.size()));

  auto fields = sequenceHeaderFields(path);
  ASSERT_FALSE(fields.empty()) << "ffmpeg could not trace the SPS";
  EXPECT_EQ(fields["timing_info_present_flag"], 0);
  EXPECT_EQ(fields.count("time_scale"), 0u);

  for (const char* rate : {"30", "24"}) {
    const ToolOutput probe = runTool({"ffprobe", "-v", "error", "-f", "h264", "-framerate", rate, "-count_frames",
                                      "-show_entries", "stream=r_frame_rate,nb_read_frames", "-of",
                                      "default=noprint_wrappers=1", "file:" + path});
    ASSERT_TRUE(probe.ran && probe.exitCode == 0) << probe.err << probe.failure;
    EXPECT_NE(probe.out.find("r_frame_rate=" + std::string(rate) + "/1"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("nb_read_frames=" + std::to_string(kFrames)), std::string::npos) << probe.out;
  }
}

// --- admission -------------------------------------------------------------

TEST_F(StreamTest, EveryFrameReadIsEncodedOrCountedInDroppedRaw) {
  ASSERT_NO_FATAL_FAILURE(start());
  AcknowledgingClient viewer(*encoder_, port_);
  ASSERT_TRUE(viewer.ready());
  constexpr int kFrames = 40;
  // One buffer, written as fast as the pipe takes it: frames read while the
  // encoder is busy wait in its mailbox, where the next replaces them. How
  // many that is depends on the machine; that each one is counted does not.
  const auto rgba = client::TestPattern(1920, 1080).frame(0);
  for (std::uint64_t id = 1; id <= kFrames; ++id) ASSERT_TRUE(writeFrame(*encoder_, 1920, 1080, id, rgba));

  // Every frame is either encoded or dropped, whatever the client does.
  auto stats = waitForStats(*encoder_, [](const auto& candidate) {
    return integerOf(candidate, "encoded_frames") + integerOf(candidate, "dropped_raw") == kFrames &&
           integerOf(candidate, "encode_inflight") == 0;
  });
  ASSERT_TRUE(stats) << "frames went missing: neither encoded nor counted as dropped";
  EXPECT_GT(integerOf(*stats, "encoded_frames"), 0) << stats->dump();
  // Only a newer frame replaces one in the mailbox: the last always shows.
  EXPECT_TRUE(viewer.waitForFrame(kFrames)) << stats->dump();
  EXPECT_FALSE(viewer.closedByServer());
}

TEST_F(StreamTest, WithoutClientsEveryFrameIsDroppedAndNoStreamSessionIsMade) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kFrames = 5;
  const auto rgba = client::TestPattern(320, 180).frame(0);
  for (std::uint64_t id = 1; id <= kFrames; ++id) ASSERT_TRUE(writeFrame(*encoder_, 320, 180, id, rgba));
  auto stats = waitForDiagnostics(*encoder_, [](const auto& candidate) {
    return integerOf(candidate, "dropped_raw") == kFrames && integerOf(candidate, "encode_inflight") == 0;
  });
  ASSERT_TRUE(stats);
  EXPECT_EQ(integerOf(*stats, "encoded_frames"), 0);
  EXPECT_EQ(integerOf(*stats, "preview_width"), 0);
  EXPECT_EQ(integerOf(*stats, "preview_height"), 0);
}

}  // namespace
}  // namespace zorvane::test
