// PreviewEncoder on the test's own loop, with a manual clock and sessions
// that answer when the test says: which frames reach the session, which of
// them are keyframes, what the stream is told, and what a failure becomes.
#include "encoding/preview_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_session.h"
#include "support/manual_clock.h"
#include "support/test_loop.h"

namespace zorvane {
namespace {

using test::FakeSession;

// What the preview told the stream, one line each, in order.
class OutputLog : public PreviewOutput {
 public:
  // The " key" suffix is added for keyframes alone, so one comparison of the lines checks the
  // order, the frame ids and the keyframes together.
  void onPreviewSample(const EncodedSample& sample, std::uint64_t frameID) override {
    lines.push_back("sample " + std::to_string(frameID) + (sample.keyframe ? " key" : ""));
  }
  void onPreviewFailure(const EncoderFailure& failure) override {
    lines.push_back("failure " + failure.description());
  }
  void onPreviewResized(int width, int height) override {
    lines.push_back("resized " + std::to_string(width) + "x" + std::to_string(height));
  }
  // Carries no frame id: the expected lines count the replaced frames, and which ones they were
  // shows only in the samples that never come.
  void onPreviewReplaced() override { lines.push_back("replaced"); }

  std::vector<std::string> lines;
};

// Four bytes for each pixel, so 128 x 72 takes 36864; the cast to size_t comes first so that the
// whole product is computed in that type. The fill value is cut to a byte: ids 1 to 4 give 30 to
// 120, while an id of 9 would wrap to 14.
SharedFrame frameOf(std::uint64_t id, int width, int height) {
  auto bytes = std::make_shared<PixelBytes>(static_cast<std::size_t>(width) * height * 4);
  std::fill(bytes->data(), bytes->data() + bytes->size(), static_cast<std::uint8_t>(id * 30));
  return std::make_shared<OfferedFrame>(frameOfBytes(width, height, id, std::move(bytes)));
}

// The stream's bound here is 64 x 36, so a 128 x 72 frame is shrunk by two.
constexpr PreviewLimits kLimits{64, 36, false};

class PreviewFixture {
 public:
  PreviewFixture()
      : preview_(std::make_shared<PreviewEncoder>(loop_.loop(), clock_, kLimits, converter_, output_,
                                                  sessions_.maker())) {}
  // Stops the preview on its loop while the members it was built from still exist. A test that has
  // already called stop() gets here with a second one, so stopping twice has to be harmless.
  ~PreviewFixture() {
    loop_.call([this] { preview_->stop(); });
  }

  // The lambdas in these helpers capture locals by reference, which relies on the loop's call
  // having run them by the time it returns; stats() likewise reads its result straight afterwards.
  void offer(const SharedFrame& frame) {
    loop_.call([&] { preview_->offer(frame); });
  }
  void offer(std::uint64_t id, int width = 128, int height = 72) { offer(frameOf(id, width, height)); }
  void requestKeyframe() {
    loop_.call([&] { preview_->requestKeyframe(); });
  }
  // The session answers its oldest picture, and the loop hears of it.
  void answer(Status status = {}, bool dropped = false) {
    // Takes the newest session only, so a test has to answer an older session's pictures before it
    // offers a size that opens another. The assertions below leave just this helper, and the test
    // itself runs on.
    auto session = sessions_.latest();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->answer(status, dropped)) << "no picture waits in the session";
    loop_.runReady();
  }
  nlohmann::json stats() {
    nlohmann::json stats;
    loop_.call([&] { preview_->addStats(stats, /*diagnostics=*/true); });
    return stats;
  }
  void stop() {
    loop_.call([&] { preview_->stop(); });
  }

  test::TestLoop loop_;
  test::ManualClock clock_;
  FrameConverter converter_;
  OutputLog output_;
  test::FakeSessions sessions_;
  // Declared last because its constructor takes the loop, clock, converter, output and session
  // maker above: members are built in declaration order, and this reference is released before
  // they are destroyed.
  std::shared_ptr<PreviewEncoder> preview_;
};

// One step: a frame offered (its id, and size unless 128 x 72), the session
// answering its oldest picture, or the stream asking for a keyframe.
struct Step {
  enum Kind { kOffer, kAnswer, kKeyframe } kind;
  std::uint64_t id = 0;
  int width = 128;
  int height = 72;
};

// Builds a table entry and offers nothing yet. The flow test passes the step's width and height on
// explicitly, so these defaults decide the size, not the fixture's.
constexpr Step offer(std::uint64_t id, int width = 128, int height = 72) { return {Step::kOffer, id, width, height}; }
constexpr Step kAnswer{Step::kAnswer};
constexpr Step kKeyframe{Step::kKeyframe};

struct FlowCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> told;  // what the stream heard, in order
  // One entry for each picture submitted, in order and across sessions; a replaced frame has none.
  std::vector<bool> keyframes;    // of each picture the sessions were given
  int sessions;
};

// In the busy case frame 1 goes in at once and 2 waits; 3 replaces 2 and 4 replaces 3, which gives
// two "replaced" lines before any sample. The first answer delivers 1 and lets 4 in, the second
// delivers 4, so the session saw two pictures. For the sizes, 256 x 144 shrinks by four to the
// same 64 x 36 and keeps the session, while 40 x 30 already fits the bound, stays as it is and
// needs a new one.
const FlowCase kFlowCases[] = {
    {"IdleEncoderStartsAtOnceOnAKeyframe",
     {offer(1), kAnswer, offer(2), kAnswer},
     {"resized 64x36", "sample 1 key", "sample 2"},
     {true, false},
     1},
    {"BusyEncoderKeepsTheNewestFrameAndCountsTheOneItReplaces",
     {offer(1), offer(2), offer(3), offer(4), kAnswer, kAnswer},
     {"resized 64x36", "replaced", "replaced", "sample 1 key", "sample 4"},
     {true, false},
     1},
    {"KeyframeRequestGoesToTheNextPictureNotTheOneInFlight",
     {offer(1), kAnswer, offer(2), kKeyframe, offer(3), kAnswer, kAnswer, offer(4), kAnswer},
     {"resized 64x36", "sample 1 key", "sample 2", "sample 3 key", "sample 4"},
     {true, false, true, false},
     1},
    {"RequestsBeforeOnePictureMakeOneKeyframe",
     {offer(1), kAnswer, kKeyframe, kKeyframe, kKeyframe, offer(2), kAnswer, offer(3), kAnswer},
     {"resized 64x36", "sample 1 key", "sample 2 key", "sample 3"},
     {true, true, false},
     1},
    {"ARequestWhileAFrameWaitsMakesThatFrameTheKeyframe",
     {offer(1), offer(2), kKeyframe, offer(3), kAnswer, kAnswer},
     {"resized 64x36", "replaced", "sample 1 key", "sample 3 key"},
     {true, true},
     1},
    {"ANewSizeGetsANewSessionThatStartsOnAKeyframe",
     {offer(1), kAnswer, offer(2), kAnswer, offer(3, 40, 30), kAnswer, offer(4, 40, 30), kAnswer},
     {"resized 64x36", "sample 1 key", "sample 2", "resized 40x30", "sample 3 key", "sample 4"},
     {true, false, true, false},
     2},
    {"ASizeOfTheSameStreamSizeKeepsTheSession",
     {offer(1), kAnswer, offer(2, 256, 144), kAnswer},
     {"resized 64x36", "sample 1 key", "sample 2"},
     {true, false},
     1},
};

class PreviewFlowTest : public testing::TestWithParam<FlowCase> {};

TEST_P(PreviewFlowTest, TellsTheStreamWhatItsSessionsMade) {
  PreviewFixture preview;
  for (const Step& step : GetParam().steps) {
    if (step.kind == Step::kOffer) preview.offer(step.id, step.width, step.height);
    if (step.kind == Step::kAnswer) preview.answer();
    if (step.kind == Step::kKeyframe) preview.requestKeyframe();
  }
  EXPECT_EQ(preview.output_.lines, GetParam().told);
  const auto sessions = preview.sessions_.sessions();
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(GetParam().sessions));
  std::vector<bool> keyframes;
  // Starts at 0 and is compared strictly, so the first ordinal must be at least 1. It is declared
  // outside the loop over sessions so that a new session starting its count again would fail.
  std::int64_t lastOrdinal = 0;
  for (std::size_t index = 0; index < sessions.size(); ++index) {
    for (const auto& picture : sessions[index]->pictures()) {
      keyframes.push_back(picture.keyframe);
      EXPECT_GT(picture.pts, lastOrdinal) << "the pictures' ordinals go on across sessions";
      lastOrdinal = picture.pts;
      EXPECT_EQ(picture.timescale, 60);
    }
    // Holds for each session but the last, which must still be open here because the fixture's
    // stop comes later. With a single session, 0 + 1 < 1 is false, so it must not be invalidated.
    EXPECT_EQ(sessions[index]->isInvalidated(), index + 1 < sessions.size())
        << "a session is ended when the next size needs its own";
    EXPECT_EQ(sessions[index]->inFlight(), 0);
  }
  EXPECT_EQ(keyframes, GetParam().keyframes);
  for (const auto& request : preview.sessions_.requests()) {
    EXPECT_FALSE(request.recording) << "the stream's sessions are Baseline";
    EXPECT_EQ(request.targetFPS, 60);
  }
  const auto stats = preview.stats();
  // The counter must agree with the lines told: 2 in the busy case, 0 where no frame was replaced.
  EXPECT_EQ(stats["preview_replaced"], std::count(GetParam().told.begin(), GetParam().told.end(), "replaced"));
  EXPECT_EQ(stats["encode_inflight"], 0);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds the name field of each table.
INSTANTIATE_TEST_SUITE_P(All, PreviewFlowTest, testing::ValuesIn(kFlowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a failure anywhere on a picture's way becomes: one line to the
// stream, which ends it, in the words of the event texts.
struct FailureCase {
  const char* name;
  // Empty when the session is made as usual.
  std::optional<EncoderFailure> sessionFailure;  // the maker's answer
  Status refusal;                                // the session's to the submission
  Status answer;                                 // the session's to the picture
  // The encoder reports success but gives no picture, so the status stays ok and the failure text
  // carries the code 0.
  bool dropped;
  std::string told;
};

const FailureCase kFailureCases[] = {
    {"SessionNotMade", EncoderFailure::status("hardware encoder creation", -30002), {}, {}, false,
     "failure hardware encoder creation failed (-30002)"},
    {"SubmissionRefused", std::nullopt, {status_code::kPoolExhausted}, {}, false,
     "failure frame submission failed (-30010)"},
    {"PictureNotDrawn", std::nullopt, {}, {status_code::kConversionFailed}, false,
     "failure RGBA conversion failed"},
    {"EncodeFailed", std::nullopt, {}, {status_code::kEncodeFailed}, false, "failure frame encoding failed (-30006)"},
    // The stream has no way on without the picture.
    {"PictureDroppedByTheEncoder", std::nullopt, {}, {}, true, "failure frame encoding failed (0)"},
};

class PreviewFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PreviewFailureTest, ReachesTheStreamInTheWordsOfTheEventTexts) {
  PreviewFixture preview;
  const FailureCase& failure = GetParam();
  // Both faults are set before the offer, since that one call makes the session and submits the
  // picture.
  if (failure.sessionFailure) preview.sessions_.failNext(*failure.sessionFailure);
  if (!failure.refusal.ok()) preview.sessions_.refuseFirstEncode(failure.refusal);
  preview.offer(1);
  // With no session or a refused submission no picture waits, and answer() would fail on its own
  // assertions.
  const bool submitted = !failure.sessionFailure && failure.refusal.ok();
  if (submitted) preview.answer(failure.answer, failure.dropped);
  // The size is told even when the session cannot be made, so it comes ahead of the failure.
  // Comparing the whole list also rules out a second failure line or a sample.
  EXPECT_EQ(preview.output_.lines, (std::vector<std::string>{"resized 64x36", failure.told}));
}

INSTANTIATE_TEST_SUITE_P(All, PreviewFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreviewEncoder, TimesEachPictureOnItsClockFromSubmissionToResult) {
  PreviewFixture preview;
  preview.offer(1);
  EXPECT_EQ(preview.stats()["encode_inflight"], 1);
  // The manual clock moves only here, between submission and answer: 0.0125 s must come out as
  // 12.5 ms, with a tolerance for floating point.
  preview.clock_.advance(0.0125);
  preview.answer();
  const auto stats = preview.stats();
  EXPECT_NEAR(stats["encode_ms"].get<double>(), 12.5, 1e-6);
  EXPECT_EQ(stats["encode_inflight"], 0);
  EXPECT_EQ(stats["preview_width"], 64);
  EXPECT_EQ(stats["preview_height"], 36);
}

// Frame 1 is in flight and frame 2 waits when the stop comes; frame 3 arrives after it and must be
// ignored.
TEST(PreviewEncoder, StopDropsTheWaitingFrameAndTheResultsStillToCome) {
  PreviewFixture preview;
  preview.offer(1);
  preview.offer(2);
  preview.stop();
  preview.offer(3);
  const auto session = preview.sessions_.latest();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->pictures().size(), 1u) << "the waiting frame never starts";
  EXPECT_TRUE(session->isInvalidated());
  EXPECT_EQ(session->inFlight(), 0) << "the picture in flight came out before the session ended";
  // Neither a sample for frame 1 nor a "replaced" for frame 2 is told: after the stop the stream
  // hears nothing more.
  EXPECT_EQ(preview.output_.lines, (std::vector<std::string>{"resized 64x36"}));
}

struct DrawingCase {
  const char* name;
  int width;
  int height;
  bool converted;  // drawn from the frame's shared conversion, else from its raw pixels
};

// The ratio to the 64 x 36 bound decides: 128 / 64 = 2 and 256 / 64 = 4 draw from the raw pixels,
// while 96 / 64 = 1.5 and 64 / 64 = 1 go through the conversion.
const DrawingCase kDrawingCases[] = {
    // Only the stream wants the frame: it is never converted at full size.
    {"ShrunkByTwoFromTheRawPixels", 128, 72, false},
    {"ShrunkByMoreFromTheRawPixels", 256, 144, false},
    {"ShrunkByLessFromTheConversion", 96, 54, true},
    {"AtItsOwnSizeFromTheConversion", 64, 36, true},
};

class PreviewDrawingTest : public testing::TestWithParam<DrawingCase> {};

TEST_P(PreviewDrawingTest, DrawsEachPictureFromWhatCostsLeast) {
  PreviewFixture preview;
  // The test keeps its own reference to the frame so that it can look at what the offer did to it.
  const auto frame = frameOf(1, GetParam().width, GetParam().height);
  preview.offer(frame);
  // Checked before the session answers, so the choice is made during the offer. Afterwards the
  // frame holds either its conversion or its raw pixels, not both.
  EXPECT_EQ(frame->conversion != nullptr, GetParam().converted);
  EXPECT_EQ(frame->raw.pixels == nullptr, GetParam().converted) << "a converted frame's pixels go back";
  preview.answer();
  EXPECT_EQ(preview.output_.lines, (std::vector<std::string>{"resized 64x36", "sample 1 key"}))
      << "the picture was drawn";
}

INSTANTIATE_TEST_SUITE_P(All, PreviewDrawingTest, testing::ValuesIn(kDrawingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
