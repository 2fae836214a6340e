#include "codec/compression_session.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/image.h"
#include "codec/sps_timing.h"
#include "codec/take_levels.h"
#include "support/ffprobe.h"
#include "support/h264_decoder.h"
#include "support/temp_dir.h"
#include "support/session_properties.h"

namespace zorvane {
namespace {

constexpr int kThreshold = 3;
constexpr int kNalIdr = 5;

std::shared_ptr<CompressionSession> makeSession(int width, int height, const SessionProperties& properties) {
  auto session = CompressionSession::create(width, height);
  if (!session.ok()) {
    ADD_FAILURE() << "create failed: " << session.status().code;
    return nullptr;
  }
  if (auto status = session.value()->setProperties(properties); !status.ok()) {
    ADD_FAILURE() << "setProperties failed: " << status.code;
    return nullptr;
  }
  if (auto status = session.value()->prepareToEncodeFrames(); !status.ok()) {
    ADD_FAILURE() << "prepareToEncodeFrames failed: " << status.code;
    return nullptr;
  }
  return session.value();
}

// R,G,B quadrants (top-left red, top-right green, bottom-left blue,
// bottom-right grey) and a small square that moves with `frame`, so that
// pictures after the first differ.
constexpr std::array<std::uint8_t, 3> kRgbQuadrants[] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {128, 128, 128}};

// Draws the painted picture into the worker's planes, as the encoders' own
// fills draw a converted camera frame.
CompressionSession::Fill paintFill(int frame) {
  return [frame](const PlanarView& picture) {
    const int width = picture.width;
    const int height = picture.height;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int quadrant = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
        auto rgb = kRgbQuadrants[quadrant];
        const int square = std::max(4, width / 20);
        if (x >= frame * 4 && x < frame * 4 + square && y < square) rgb = {255, 255, 255};
        std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        pixel[0] = rgb[0];
        pixel[1] = rgb[1];
        pixel[2] = rgb[2];
        pixel[3] = 255;
      }
    }
    return rgbaToI420({rgba.data(), width, height, width * 4}, picture, /*rowsReversed=*/false);
  };
}

struct Output {
  Status status;
  std::uint32_t infoFlags = 0;
  std::shared_ptr<const EncodedSample> sample;
  std::thread::id thread;
};

// Collects handler calls from the worker thread.
class Collector {
 public:
  CompressionSession::OutputHandler handler() {
    return [this](Status status, std::uint32_t flags, std::shared_ptr<const EncodedSample> sample) {
      std::lock_guard lock(mutex_);
      outputs_.push_back({status, flags, std::move(sample), std::this_thread::get_id()});
    };
  }
  std::vector<Output> outputs() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }

 private:
  std::mutex mutex_;
  std::vector<Output> outputs_;
};

// Lets out what the session held back and waits until it has.
void drainSession(CompressionSession& session, Collector& collector) {
  std::promise<void> drained;
  session.drain(collector.handler(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
}

// Encodes `frames` painted pictures one after another, forcing IDRs at the
// given indices; presentation values are the frame index times 10 at
// timescale 600. The outputs with a sample or a failure, in decode order,
// the held pictures let out at the end; `all` gets every handler call.
std::vector<Output> encodeFrames(CompressionSession& session, int frames, std::vector<int> forced = {},
                                 std::vector<Output>* all = nullptr) {
  Collector collector;
  for (int i = 0; i < frames; ++i) {
    // Three in flight: let the worker catch up.
    if (session.inFlight() == CompressionSession::kMaximumInFlight) session.completeFrames();
    const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
    EXPECT_TRUE(session.encode(i * 10, 600, force, collector.handler(), paintFill(i)).ok());
  }
  session.completeFrames();
  drainSession(session, collector);
  std::vector<Output> outputs = collector.outputs();
  if (all) *all = outputs;
  std::erase_if(outputs, [](const Output& output) {
    return output.status.ok() && !output.sample && output.infoFlags == kEncodeInfoFrameHeld;
  });
  return outputs;
}

// In presentation order.
std::vector<Output> shown(std::vector<Output> outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
    return a.sample && b.sample && a.sample->presentationValue < b.sample->presentationValue;
  });
  return outputs;
}

// A take holds pictures back for B-frames from its second level up, on two
// CPUs or more (the stream never does).
bool takesHoldPictures() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) >= 2;
}

test::DecodeOutput decode(const std::vector<Output>& outputs) {
  std::vector<std::vector<std::uint8_t>> samples;
  for (const auto& output : outputs) {
    if (output.sample) samples.push_back(*output.sample->data);
  }
  if (samples.empty()) return {};
  const auto& sets = outputs.front().sample->format->parameterSets;
  return test::decodeLengthPrefixed(samples, sets.at(0), sets.at(1));
}

bool hasNalType(const EncodedSample& sample, int type) {
  const auto types = test::nalTypesOfLengthPrefixed(*sample.data);
  return std::find(types.begin(), types.end(), type) != types.end();
}

struct KindCase {
  const char* name;
  EncoderProfile profile;
  int width;
  int height;
  int rate;
  int codedWidth;  // 4:2:0 has no odd sides: odd sizes come out one larger
  int codedHeight;
  int profileIdc;
  bool constrained;  // constraint_set1: a Baseline stream any Main decoder takes
};

const KindCase kKindCases[] = {
    {"Stream640x360", EncoderProfile::kBaseline, 640, 360, 60, 640, 360, 66, true},
    {"StreamOfOddSize", EncoderProfile::kBaseline, 641, 361, 60, 642, 362, 66, true},
    {"Recording1080x720", EncoderProfile::kHigh, 1080, 720, 60, 1080, 720, 100, false},
    {"Recording1920x1080At30", EncoderProfile::kHigh, 1920, 1080, 30, 1920, 1080, 100, false},
};

class SessionKindTest : public testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    session_ = makeSession(GetParam().width, GetParam().height, propertiesFor(GetParam().profile, GetParam().rate));
    ASSERT_NE(session_, nullptr);
  }
  std::shared_ptr<CompressionSession> session_;
};

TEST_P(SessionKindTest, EncodesH264ThatLibavcodecDecodesAtTheSessionSize) {
  const auto outputs = encodeFrames(*session_, 6);
  ASSERT_EQ(outputs.size(), 6u);
  for (const auto& output : outputs) {
    EXPECT_TRUE(output.status.ok());
    EXPECT_EQ(output.infoFlags, 0u);
    ASSERT_NE(output.sample, nullptr);
    EXPECT_TRUE(output.sample->dataReady());
    EXPECT_NE(output.thread, std::this_thread::get_id());
  }
  const auto decoded = decode(outputs);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), 6u);
  const auto& last = decoded.frames.back();
  EXPECT_EQ(last.width, GetParam().codedWidth);
  EXPECT_EQ(last.height, GetParam().codedHeight);
  // What the VUI says must be how the colours were converted.
  EXPECT_EQ(last.matrixCoefficients, 6);
  EXPECT_FALSE(last.fullRange);
  const int w = GetParam().width;
  const int h = GetParam().height;
  const std::array<std::array<int, 2>, 4> centres = {
      {{w / 4, h / 4}, {w * 3 / 4, h / 4}, {w / 4, h * 3 / 4}, {w * 3 / 4, h * 3 / 4}}};
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    const auto mean = last.meanRgb(centres[quadrant][0] - 8, centres[quadrant][1] - 8, 16, 16);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(mean[channel], kRgbQuadrants[quadrant][channel], 12.0)
          << "quadrant " << quadrant << " channel " << channel;
    }
  }
}

// The parameter sets and the pictures as an Annex B file, for ffmpeg.
void writeAnnexB(const std::string& path, const std::vector<std::vector<std::uint8_t>>& parameterSets,
                 const std::vector<Output>& outputs) {
  std::ofstream file(path, std::ios::binary);
  const std::uint8_t startCode[4] = {0, 0, 0, 1};
  for (const auto& set : parameterSets) {
    file.write(reinterpret_cast<const char*>(startCode), 4);
    file.write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
  }
  for (const auto& output : outputs) {
    const auto& data = *output.sample->data;
    for (std::size_t at = 0; at + 4 <= data.size();) {
      const std::size_t length = (std::size_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
      file.write(reinterpret_cast<const char*>(startCode), 4);
      file.write(reinterpret_cast<const char*>(data.data() + at + 4), static_cast<std::streamsize>(length));
      at += 4 + length;
    }
  }
}

// Read back by ffmpeg's own parser: a take's pictures follow capture times,
// so its SPS must not promise the opening rate as fixed (players show a
// 30 fps take as 60 from it), and the stream's pictures carry no time at all,
// so its SPS promises no rate (a raw player would otherwise play a 30 fps
// source at 60). The colour description is the conversion's: BT.601, limited
// range.
TEST_P(SessionKindTest, SequenceHeaderTellsTheTimingAndColoursAsTheyAre) {
  const auto outputs = encodeFrames(*session_, 2);
  ASSERT_EQ(outputs.size(), 2u);
  ASSERT_NE(outputs[0].sample, nullptr);
  test::TempDir dir;
  const std::string path = dir.file("picture.h264");
  writeAnnexB(path, outputs[0].sample->format->parameterSets, outputs);
  auto fields = test::sequenceHeaderFields(path);
  ASSERT_FALSE(fields.empty()) << "ffmpeg could not trace the SPS";
  if (GetParam().profile == EncoderProfile::kHigh) {
    EXPECT_EQ(fields["timing_info_present_flag"], 1);
    EXPECT_EQ(fields["time_scale"], 2 * GetParam().rate);
    EXPECT_EQ(fields["fixed_frame_rate_flag"], 0);
  } else {
    EXPECT_EQ(fields["timing_info_present_flag"], 0);
    EXPECT_EQ(fields.count("time_scale"), 0u);
    EXPECT_EQ(fields.count("fixed_frame_rate_flag"), 0u);
  }
  // A decoder learns how many pictures it must hold back: none for the
  // stream, the B-frames' for a take that has them.
  EXPECT_EQ(fields["bitstream_restriction_flag"], 1);
  if (GetParam().profile == EncoderProfile::kHigh && takesHoldPictures()) {
    EXPECT_GT(fields["max_num_reorder_frames"], 0);
  } else {
    EXPECT_EQ(fields["max_num_reorder_frames"], 0);
  }
  EXPECT_EQ(fields["colour_primaries"], 6);
  EXPECT_EQ(fields["transfer_characteristics"], 6);
  EXPECT_EQ(fields["matrix_coefficients"], 6);
  EXPECT_EQ(fields["video_full_range_flag"], 0);
  EXPECT_EQ(fields["profile_idc"], GetParam().profileIdc);
}

TEST_P(SessionKindTest, SignalsTheProfileOfItsKind) {
  const auto outputs = encodeFrames(*session_, 1);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_NE(outputs[0].sample, nullptr);
  const auto& format = *outputs[0].sample->format;
  ASSERT_EQ(format.parameterSets.size(), 2u);
  const auto& sps = format.parameterSets[0];
  const auto& pps = format.parameterSets[1];
  // Raw NAL units: a header byte first, no start code, no length.
  ASSERT_GE(sps.size(), 4u);
  ASSERT_GE(pps.size(), 2u);
  EXPECT_EQ(sps[0] & 0x1f, 7);
  EXPECT_EQ(pps[0] & 0x1f, 8);
  EXPECT_EQ(sps[1], GetParam().profileIdc);
  EXPECT_EQ((sps[2] & 0x40) != 0, GetParam().constrained) << "constraint flags " << int{sps[2]};
  EXPECT_EQ(format.width, GetParam().width);
  EXPECT_EQ(format.height, GetParam().height);
  EXPECT_EQ(format.nalLengthSize, 4);
}

TEST_P(SessionKindTest, FirstAndForcedPicturesAreIdr) {
  const auto outputs = shown(encodeFrames(*session_, 5, {3}));
  ASSERT_EQ(outputs.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(outputs[i].sample, nullptr);
    const auto& sample = *outputs[i].sample;
    const bool idr = i == 0 || i == 3;
    EXPECT_EQ(sample.keyframe, idr) << "picture " << i;
    EXPECT_EQ(hasNalType(sample, kNalIdr), idr) << "picture " << i;
    EXPECT_EQ(sample.presentationValue, i * 10);
    EXPECT_EQ(sample.timescale, 600);
    // One description for the whole session.
    EXPECT_EQ(sample.format, outputs[0].sample->format);
  }
}

// A take that holds pictures back gives each one out exactly once: from
// later encode calls and, at the end, from the drain, in decode order, each
// with its own presentation value and a decode value no later, so a file
// can time them; and libavcodec decodes them all.
TEST(CompressionSession, AHoldingTakeGivesEveryPictureOutOnceInDecodeOrder) {
  if (!takesHoldPictures()) GTEST_SKIP() << "a take holds no picture back on one CPU";
  auto session = makeSession(320, 180, propertiesFor(EncoderProfile::kHigh, 30));
  ASSERT_NE(session, nullptr);
  constexpr int kPictures = 40;
  std::vector<Output> calls;
  const auto outputs = encodeFrames(*session, kPictures, {20}, &calls);
  const auto held = std::count_if(calls.begin(), calls.end(), [](const Output& call) {
    return call.status.ok() && !call.sample && call.infoFlags == kEncodeInfoFrameHeld;
  });
  EXPECT_GT(held, 0) << "nothing was held back";
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kPictures));
  std::vector<std::int64_t> presented;
  bool reordered = false;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_TRUE(outputs[i].status.ok());
    ASSERT_NE(outputs[i].sample, nullptr);
    const EncodedSample& sample = *outputs[i].sample;
    presented.push_back(sample.presentationValue);
    EXPECT_LE(sample.decodeValue, sample.presentationValue) << "sample " << i;
    if (i > 0) {
      EXPECT_GT(sample.decodeValue, outputs[i - 1].sample->decodeValue) << "sample " << i;
      if (sample.presentationValue < outputs[i - 1].sample->presentationValue) reordered = true;
    }
    EXPECT_EQ(sample.keyframe, sample.presentationValue == 0 || sample.presentationValue == 200) << "sample " << i;
  }
  EXPECT_TRUE(reordered) << "no B-frame";
  std::sort(presented.begin(), presented.end());
  for (int i = 0; i < kPictures; ++i) EXPECT_EQ(presented[static_cast<std::size_t>(i)], i * 10);
  const auto decoded = decode(outputs);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.frames.size(), static_cast<std::size_t>(kPictures));
  // A second drain finds nothing more.
  Collector again;
  drainSession(*session, again);
  EXPECT_TRUE(again.outputs().empty());
}

INSTANTIATE_TEST_SUITE_P(All, SessionKindTest, testing::ValuesIn(kKindCases),
                         [](const auto& test) { return std::string(test.param.name); });

struct KeyIntervalCase {
  const char* name;
  int rate;
  int maxKeyFrameInterval;
  double maxKeyFrameIntervalDuration;
  std::vector<int> keyframes;  // of the first 32 pictures
};

const KeyIntervalCase kKeyIntervalCases[] = {
    {"EveryRatePictures", 10, 10, 1.0, {0, 10, 20, 30}},
    {"DurationShorterThanCount", 30, 30, 0.5, {0, 15, 30}},
    {"CountShorterThanDuration", 60, 8, 1.0, {0, 8, 16, 24}},
};

class KeyIntervalTest : public testing::TestWithParam<KeyIntervalCase> {};

TEST_P(KeyIntervalTest, KeyframesComeAtTheRequestedCadenceOnly) {
  auto properties = propertiesFor(EncoderProfile::kHigh, GetParam().rate);
  properties.maxKeyFrameInterval = GetParam().maxKeyFrameInterval;
  properties.maxKeyFrameIntervalDuration = GetParam().maxKeyFrameIntervalDuration;
  auto session = makeSession(160, 90, properties);
  ASSERT_NE(session, nullptr);
  const auto outputs = shown(encodeFrames(*session, 32));
  std::vector<int> keyframes;
  for (int i = 0; i < static_cast<int>(outputs.size()); ++i) {
    ASSERT_NE(outputs[i].sample, nullptr);
    if (outputs[i].sample->keyframe) keyframes.push_back(i);
  }
  EXPECT_EQ(keyframes, GetParam().keyframes);
}

INSTANTIATE_TEST_SUITE_P(All, KeyIntervalTest, testing::ValuesIn(kKeyIntervalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// What a stream client writes out: parameter sets, then each picture, all
// with start codes.
TEST(CompressionSession, OutputAsAnnexBDecodesToTheSamePictures) {
  auto session = makeSession(320, 180, propertiesFor(EncoderProfile::kBaseline, 60));
  ASSERT_NE(session, nullptr);
  const auto outputs = encodeFrames(*session, 4, {2});
  ASSERT_EQ(outputs.size(), 4u);
  const auto& sets = outputs[0].sample->format->parameterSets;
  std::vector<std::uint8_t> stream;
  for (const auto& set : sets) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), set.begin(), set.end());
  }
  for (const auto& output : outputs) {
    const auto unit = test::annexBFromLengthPrefixed(*output.sample->data);
    ASSERT_FALSE(unit.empty());
    stream.insert(stream.end(), unit.begin(), unit.end());
  }
  const auto decoded = test::decodeAnnexB(stream);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), 4u);
  EXPECT_EQ(decoded.frames[0].width, 320);
  EXPECT_EQ(decoded.frames[0].height, 180);
  EXPECT_TRUE(decoded.frames[0].keyframe);
  EXPECT_TRUE(decoded.frames[2].keyframe);
  EXPECT_FALSE(decoded.frames[1].keyframe);
}

// x264's threads inherit the scheduling of the thread that opens the
// encoder; a take's worker opens its own, behind the stream's.
TEST(CompressionSession, TakeWorkerRunsBehindTheStreamsAndTheCallerIsUntouched) {
  const int callerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  for (const auto profile : {EncoderProfile::kBaseline, EncoderProfile::kHigh}) {
    auto session = makeSession(640, 360, propertiesFor(profile, 60));
    ASSERT_NE(session, nullptr);
    std::promise<std::pair<int, int>> seen;
    ASSERT_TRUE(session->encode(0, 60, false, [&seen](Status, std::uint32_t, auto) {
      seen.set_value({sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)))});
    }, paintFill(0)).ok());
    auto seenFuture = seen.get_future();
    ASSERT_EQ(seenFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no picture came out";
    const auto [policy, nice] = seenFuture.get();
    if (profile == EncoderProfile::kHigh) {
      EXPECT_EQ(policy, SCHED_BATCH);
      EXPECT_EQ(nice, std::min(19, callerNice + 5));
    } else {
      EXPECT_EQ(policy, SCHED_OTHER);
      EXPECT_EQ(nice, callerNice);
    }
  }
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), callerNice);
}

// The caller queues a fill and the picture is drawn on the worker,
// straight into the planes x264 reads: what comes out is what the fill drew, and a failed fill reaches the handler
// with its own status and no sample, the session going on after it.
TEST(CompressionSession, FillDrawsOnTheWorkerAndItsFailureReachesTheHandler) {
  auto session = makeSession(320, 180, propertiesFor(EncoderProfile::kHigh, 30));
  ASSERT_NE(session, nullptr);
  Collector collector;
  std::vector<std::thread::id> fillThreads;
  for (int i = 0; i < 3; ++i) {
    const bool fail = i == 1;
    ASSERT_TRUE(session
                    ->encode(i, 30, false, collector.handler(),
                             [&fillThreads, fail](const PlanarView& picture) {
                               fillThreads.push_back(std::this_thread::get_id());
                               if (fail) return Status{status_code::kConversionFailed};
                               // Limited-range Y 126 with neutral chroma: mid grey.
                               for (int row = 0; row < picture.height; ++row) {
                                 std::fill_n(picture.planes[0] + row * picture.strides[0], picture.width, 126);
                               }
                               for (int k = 1; k < 3; ++k) {
                                 for (int row = 0; row < picture.height / 2; ++row) {
                                   std::fill_n(picture.planes[k] + row * picture.strides[k], picture.width / 2, 128);
                                 }
                               }
                               return Status{};
                             })
                    .ok());
    session->completeFrames();
  }
  // The failed picture's own call says so; the others come out, held back
  // or not, each with a sample.
  const auto calls = collector.outputs();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].status.code, status_code::kConversionFailed);
  EXPECT_EQ(calls[1].sample, nullptr);
  drainSession(*session, collector);
  std::vector<Output> pictures;
  for (const auto& output : collector.outputs()) {
    if (output.sample) pictures.push_back(output);
  }
  ASSERT_EQ(pictures.size(), 2u);
  for (const auto& thread : fillThreads) EXPECT_NE(thread, std::this_thread::get_id());
  const auto decoded = decode(pictures);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), 2u);
  for (const auto& frame : decoded.frames) {
    const auto mean = frame.meanRgb(100, 60, 16, 16);
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(mean[channel], 128.0, 4.0);
  }
}

// What the rewrites leave alone or refuse: an SPS without a VUI has no
// timing to change, and bytes that are no SPS, or an SPS cut short inside its
// fields, are no SPS to rewrite.
TEST(SpsTiming, LeavesWhatHasNoClaimAndRefusesWhatIsNoSps) {
  // Constrained Baseline 3.0, 640x360 (cropped from 368), no VUI, as ffmpeg's
  // trace_headers reads it.
  const std::vector<std::uint8_t> noVui = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0xe5, 0x40};
  auto take = makeSession(640, 360, propertiesFor(EncoderProfile::kHigh, 60));
  ASSERT_NE(take, nullptr);
  const auto outputs = encodeFrames(*take, 1);
  ASSERT_EQ(outputs.size(), 1u);
  const auto& sps = outputs[0].sample->format->parameterSets.at(0);  // with a tick, without the claim
  const auto& pps = outputs[0].sample->format->parameterSets.at(1);
  for (const auto rewrite : {&withoutFixedFrameRate, &withoutTiming}) {
    EXPECT_EQ(rewrite(noVui), noVui);
    const auto once = rewrite(sps);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(rewrite(*once), once) << "a second rewrite changes nothing";
    EXPECT_FALSE(rewrite(std::vector<std::uint8_t>(sps.begin(), sps.begin() + 8)).has_value());
    EXPECT_FALSE(rewrite(pps).has_value());
    EXPECT_FALSE(rewrite({}).has_value());
  }
  EXPECT_EQ(withoutFixedFrameRate(sps), sps) << "no fixed rate claimed, nothing to clear";
}

// Taking the timing out moves every later VUI field by 65 bits: ffmpeg must
// read the rewritten SPS as the same SPS without timing, field for field,
// and decode the pictures with it.
TEST(SpsTiming, WithoutTimingKeepsEveryOtherField) {
  auto take = makeSession(640, 360, propertiesFor(EncoderProfile::kHigh, 30));
  ASSERT_NE(take, nullptr);
  const auto outputs = encodeFrames(*take, 2);
  ASSERT_EQ(outputs.size(), 2u);
  const auto& sets = outputs[0].sample->format->parameterSets;
  const auto rewritten = withoutTiming(sets.at(0));
  ASSERT_TRUE(rewritten.has_value());
  test::TempDir dir;
  writeAnnexB(dir.file("before.h264"), sets, outputs);
  writeAnnexB(dir.file("after.h264"), {*rewritten, sets.at(1)}, outputs);
  auto before = test::sequenceHeaderFields(dir.file("before.h264"));
  auto after = test::sequenceHeaderFields(dir.file("after.h264"));
  ASSERT_EQ(before["timing_info_present_flag"], 1);
  ASSERT_TRUE(before.contains("max_dec_frame_buffering")) << "nothing after the timing to compare";
  EXPECT_EQ(after["timing_info_present_flag"], 0);
  for (const char* gone : {"timing_info_present_flag", "num_units_in_tick", "time_scale", "fixed_frame_rate_flag"}) {
    before.erase(gone);
    after.erase(gone);
  }
  EXPECT_EQ(after, before);
  const auto decoded = test::probeMovie(dir.file("after.h264"));
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.streams.size(), 1u);
  EXPECT_EQ(decoded.streams[0].readFrameCount, 2);
}

// entropy_coding_mode_flag: the PPS opens with two ue(v) zeros (one bit each
// for x264's ids 0) and then the flag.
bool ppsSaysCabac(const std::vector<std::uint8_t>& pps) {
  EXPECT_EQ(pps.at(1) >> 6, 3) << "pps and sps ids other than 0";
  return ((pps.at(1) >> 5) & 1) != 0;
}

// On one CPU a take keeps the fixed settings it always had (CAVLC); with
// more its plan says whether CABAC comes with the start level; every level, held for a whole take,
// encodes pictures libavcodec decodes. CABAC and the rest of the avcC stay as
// opened whatever level the take later runs at.
TEST(CompressionSession, TakeLevelsByCoresAndEveryLevelDecodes) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two CPUs";
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  auto single = makeSession(1080, 720, propertiesFor(EncoderProfile::kHigh, 60));
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  ASSERT_NE(single, nullptr);
  const auto singleOut = encodeFrames(*single, 2);
  ASSERT_FALSE(singleOut.empty());
  EXPECT_FALSE(ppsSaysCabac(singleOut[0].sample->format->parameterSets.at(1)));

  auto automatic = makeSession(1080, 720, propertiesFor(EncoderProfile::kHigh, 60));
  ASSERT_NE(automatic, nullptr);
  const auto automaticOut = encodeFrames(*automatic, 2);
  ASSERT_FALSE(automaticOut.empty());
  EXPECT_EQ(ppsSaysCabac(automaticOut[0].sample->format->parameterSets.at(1)),
            planTakeLevels(CPU_COUNT(&saved), 1080, 720, 60).cabac);

  for (int level = 0; level < kTakeLevelCount; ++level) {
    auto properties = propertiesFor(EncoderProfile::kHigh, 30);
    properties.analysisLevel = level;
    auto session = makeSession(320, 180, properties);
    ASSERT_NE(session, nullptr) << kTakeLevelPresets[level];
    const auto outputs = encodeFrames(*session, 8, {4});
    const auto decoded = decode(outputs);
    ASSERT_TRUE(decoded.ok) << kTakeLevelPresets[level] << ": " << decoded.error;
    EXPECT_EQ(decoded.frames.size(), 8u);
    EXPECT_EQ(ppsSaysCabac(outputs[0].sample->format->parameterSets.at(1)), level > 0);
  }
}

TEST(CompressionSession, RefusesWhatItCannotDo) {
  EXPECT_EQ(CompressionSession::create(0, 360).status().code, status_code::kEncoderParameters);
  EXPECT_EQ(CompressionSession::create(640, -2).status().code, status_code::kEncoderParameters);

  auto created = CompressionSession::create(320, 180);
  ASSERT_TRUE(created.ok());
  auto& session = *created.value();
  EXPECT_EQ(session.setProperties(propertiesFor(EncoderProfile::kBaseline, 0)).code,
            status_code::kEncoderParameters);

  EXPECT_EQ(session.encode(0, 60, false, {}, paintFill(0)).code, status_code::kEncoderNotPrepared);

  ASSERT_TRUE(session.setProperties(propertiesFor(EncoderProfile::kBaseline, 60)).ok());
  ASSERT_TRUE(session.prepareToEncodeFrames().ok());
  EXPECT_EQ(session.encode(0, 60, false, {}, nullptr).code, status_code::kBadBuffer);
  // An open x264 encoder keeps its settings.
  EXPECT_EQ(session.setProperties(propertiesFor(EncoderProfile::kHigh, 30)).code, status_code::kEncoderParameters);

  session.invalidate();
  EXPECT_EQ(session.encode(0, 60, false, {}, paintFill(0)).code, status_code::kEncoderInvalidated);
  EXPECT_EQ(session.prepareToEncodeFrames().code, status_code::kEncoderInvalidated);
}

// Holds the worker inside the first handler until released, or at most
// kGateLimit: a test that fails before opening it must not hang the worker
// (and the session's destructor, which joins it) for good.
class Gate {
 public:
  static constexpr std::chrono::seconds kGateLimit{30};

  void wait() {
    std::unique_lock lock(mutex_);
    if (!opened_.wait_for(lock, kGateLimit, [this] { return open_; })) ADD_FAILURE() << "the gate was never opened";
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(CompressionSession, RefusesAFourthPictureInFlightAndCountsThemBack) {
  auto session = makeSession(320, 180, propertiesFor(EncoderProfile::kBaseline, 60));
  ASSERT_NE(session, nullptr);
  Gate gate;
  Collector collector;
  // The first handler holds the worker, so the next two stay queued.
  ASSERT_TRUE(session->encode(0, 60, false, [&gate](Status, std::uint32_t, auto) { gate.wait(); }, paintFill(0)).ok());
  for (int i = 1; i < CompressionSession::kMaximumInFlight; ++i) {
    ASSERT_TRUE(session->encode(i, 60, false, collector.handler(), paintFill(i)).ok());
  }
  EXPECT_EQ(session->inFlight(), CompressionSession::kMaximumInFlight);
  EXPECT_EQ(session->encode(9, 60, false, collector.handler(), paintFill(9)).code, status_code::kPoolExhausted);
  gate.open();
  session->completeFrames();
  EXPECT_EQ(collector.outputs().size(), 2u);
  EXPECT_EQ(session->inFlight(), 0);
  EXPECT_TRUE(session->encode(3, 60, false, collector.handler(), paintFill(3)).ok());
  session->completeFrames();
}

TEST(CompressionSession, InvalidateDiscardsQueuedPicturesWithoutTheirHandlers) {
  auto session = makeSession(320, 180, propertiesFor(EncoderProfile::kBaseline, 60));
  ASSERT_NE(session, nullptr);
  Gate gate;
  std::promise<void> firstStarted;
  int handled = 0;  // written on the worker, read after invalidate() joined it
  ASSERT_TRUE(session
                  ->encode(0, 60, false,
                           [&](Status, std::uint32_t, std::shared_ptr<const EncodedSample>) {
                             ++handled;
                             firstStarted.set_value();
                             gate.wait();
                           },
                           paintFill(0))
                  .ok());
  if (firstStarted.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The handler and the gate live on this frame: end the worker before
    // they go.
    gate.open();
    session->invalidate();
    FAIL() << "the first picture never reached its handler";
  }
  for (int i = 1; i < kThreshold; ++i) {
    ASSERT_TRUE(session
                    ->encode(i, 60, false,
                             [&](Status, std::uint32_t, std::shared_ptr<const EncodedSample>) { ++handled; },
                             paintFill(i))
                    .ok());
  }
  // invalidate() empties the queue at once and then waits for the running
  // handler; the gate opens only after that: completeFrames() on another
  // thread returns once the session is stopping, which invalidate() says
  // in the same step that empties the queue.
  std::thread opener([&gate, &session] {
    session->completeFrames();
    gate.open();
  });
  session->invalidate();
  opener.join();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(session->inFlight(), 0);
  EXPECT_EQ(session->encode(9, 60, false, {}, paintFill(9)).code, status_code::kEncoderInvalidated);
  session->completeFrames();  // returns at once once invalidated
}

TEST(CompressionSession, CompleteFramesWaitsForEveryQueuedHandler) {
  auto session = makeSession(640, 360, propertiesFor(EncoderProfile::kBaseline, 60));
  ASSERT_NE(session, nullptr);
  session->completeFrames();  // nothing queued: returns at once
  Collector collector;
  for (int i = 0; i < kThreshold; ++i) {
    ASSERT_TRUE(session->encode(i, 60, false, collector.handler(), paintFill(i)).ok());
  }
  session->completeFrames();
  const auto outputs = collector.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outputs[i].sample->presentationValue, i) << "in submission order";
}

TEST(CompressionSession, MayBeReleasedFromItsOwnHandler) {
  auto session = makeSession(320, 180, propertiesFor(EncoderProfile::kBaseline, 60));
  ASSERT_NE(session, nullptr);
  Gate gate;
  // Shared with the handler, which may still be inside set_value() when the
  // test ends.
  auto released = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(session
                  ->encode(0, 60, false,
                           [&gate](Status, std::uint32_t, std::shared_ptr<const EncodedSample>) { gate.wait(); },
                           paintFill(0))
                  .ok());
  ASSERT_TRUE(session
                  ->encode(1, 60, false,
                           [keep = session, released](Status, std::uint32_t,
                                                       std::shared_ptr<const EncodedSample>) mutable {
                             keep.reset();  // the last reference: the session ends on its own worker
                             released->set_value();
                           },
                           paintFill(1))
                  .ok());
  session.reset();
  gate.open();
  EXPECT_EQ(released->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace zorvane
