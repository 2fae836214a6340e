#include "recording/take_feed.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

SharedFrame frameWithId(std::uint64_t id) {
  RawFrame raw;
  raw.id = id;
  return std::make_shared<OfferedFrame>(raw);
}

// One step of a take's start, as the controller drives its feed.
enum class Step {
  kFrame,       // a frame the pacing kept: queued while warming up, else offered
  kSessionUp,   // the session is made: the encoder takes its first frame
  kPictureOut,  // a picture came out: the encoder takes the next frame
  kHeld,        // the encode call returned, its picture held back: the same
};

struct FeedCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::uint64_t> started;  // frame ids, in the order the encoder took them
  int pushedOut;                       // of the backlog, oldest first
  int replaced;                        // in the mailbox
};

constexpr Step F = Step::kFrame;
constexpr Step S = Step::kSessionUp;
constexpr Step P = Step::kPictureOut;
constexpr Step H = Step::kHeld;

const FeedCase kFeedCases[] = {
    // While the session is made, frames wait in order; none is lost to a
    // newer one.
    {"eight_frames_before_the_session_all_start_in_order", {F, F, F, F, F, F, F, F, S, P, P, P, P, P, P, P, P}, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0},
    // The backlog holds eight: a ninth pushes out the oldest.
    {"a_ninth_frame_pushes_out_the_oldest", {F, F, F, F, F, F, F, F, F, S, P, P, P, P, P, P, P, P}, {2, 3, 4, 5, 6, 7, 8, 9}, 1, 0},
    {"ten_frames_push_out_two", {F, F, F, F, F, F, F, F, F, F, S, P, P, P, P, P, P, P, P}, {3, 4, 5, 6, 7, 8, 9, 10}, 2, 0},
    // Until twelve pictures are out, a busy encoder still means the backlog.
    {"warming_up_frames_keep_their_order", {S, F, F, P, F, P, F, P, P}, {1, 2, 3, 4}, 0, 0},
    // Then the one-deep mailbox, where the newest frame wins.
    {"warm_takes_the_newest_frame_only", {S, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, F, F, P, P}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}, 0, 1},
    // An idle encoder starts at once, warm or not.
    {"an_idle_encoder_starts_at_once", {S, F, P, F, P}, {1, 2}, 0, 0},
    // An encoder that holds pictures back keeps the backlog once warm: the
    // frames behind a stalled call wait in order (the mailbox would lose
    // the second of three).
    {"a_warm_encoder_that_holds_pictures_keeps_the_order", {S, F, H, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, F, F, P, P, P}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, 0},
    // A stall longer than the backlog still loses the oldest frames, counted.
    {"a_holding_encoder_behind_by_more_than_eight_pushes_out_the_oldest", {S, F, H, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, P, F, F, F, F, F, F, F, F, F, F, F, P, P, P, P, P, P, P, P, P}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24}, 2, 0},
};

class TakeFeedTest : public testing::TestWithParam<FeedCase> {};

TEST_P(TakeFeedTest, StartsFramesInOrderAndCountsWhatGaveWay) {
  const FeedCase& c = GetParam();
  TakeFeed feed;
  feed.startTake();
  std::uint64_t nextId = 1;
  std::vector<std::uint64_t> started;
  int pushedOut = 0;
  int replaced = 0;
  bool inEncoder = false;  // a frame, not the session being made
  auto startNext = [&] {
    SharedFrame frame = feed.next();
    inEncoder = frame != nullptr;
    if (frame) started.push_back(frame->raw.id);
  };
  for (const Step step : c.steps) {
    switch (step) {
      case Step::kFrame:
        if (feed.backlogs()) {
          pushedOut += feed.queue(frameWithId(nextId++)) ? 1 : 0;
        } else {
          auto offered = feed.offer(frameWithId(nextId++));
          replaced += offered.replaced ? 1 : 0;
          if (offered.start) {
            inEncoder = true;
            started.push_back(offered.start->raw.id);
          }
        }
        break;
      case Step::kSessionUp:
        startNext();
        break;
      case Step::kPictureOut:
      case Step::kHeld:
        ASSERT_TRUE(inEncoder) << "a picture came out of an idle encoder";
        feed.pictureOut(step == Step::kHeld);
        startNext();
        break;
    }
  }
  EXPECT_EQ(started, c.started);
  EXPECT_EQ(pushedOut, c.pushedOut);
  EXPECT_EQ(replaced, c.replaced);
  EXPECT_FALSE(feed.isBusy()) << "every frame started came out";
}

INSTANTIATE_TEST_SUITE_P(All, TakeFeedTest, testing::ValuesIn(kFeedCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A failed take drops what waits; the frame in the encoder is still its own
// and frees the encoder when its picture is back.
TEST(TakeFeed, ClearDropsWhatWaitsButNotWhatIsEncoding) {
  TakeFeed feed;
  feed.startTake();
  for (std::uint64_t id = 1; id <= 3; ++id) (void)feed.queue(frameWithId(id));
  ASSERT_EQ(feed.next()->raw.id, 1u);
  feed.clear();
  EXPECT_TRUE(feed.isBusy());
  EXPECT_EQ(feed.next(), nullptr);
  EXPECT_FALSE(feed.isBusy());
}

}  // namespace
}  // namespace zorvane
