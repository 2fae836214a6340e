/*
 * Drives an EncoderSlot by hand, with no encoder behind it, to check that one frame is in the
 * encoder while at most one other, the newest, waits. The table test replays offers and finishes:
 * an offer to an idle slot hands the frame back to be started, one to a busy slot is kept, and
 * finish hands back what was kept. The last test covers a slot occupied before it has a frame, and
 * emptying the waiting place.
 */
#include "encoding/encoder_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane {
namespace {

SharedFrame frame(std::uint64_t id) { return std::make_shared<OfferedFrame>(RawFrame{2, 2, id, nullptr, nullptr, 0}); }

// One step of a slot's life: a frame offered (id > 0) or the encoder done
// (id 0), and what the encoder is told to start, if anything.
struct Step {
  std::uint64_t offer;  // 0: finish
  std::uint64_t starts;  // 0: nothing starts
  bool replaced = false;
};

struct SlotCase {
  const char* name;
  std::vector<Step> steps;
  // Frames replaced over the whole case; a step's own flag speaks for that one offer.
  std::uint64_t replaced;
};

const SlotCase kSlotCases[] = {
    {"IdleEncoderStartsAtOnce", {{1, 1}, {0, 0}, {2, 2}}, 0},
    {"BusyEncoderKeepsTheFrameUntilItIsDone", {{1, 1}, {2, 0}, {0, 2}, {0, 0}}, 0},
    {"NewestWinsAndTheReplacedIsCounted", {{1, 1}, {2, 0}, {3, 0, true}, {4, 0, true}, {0, 4}, {0, 0}}, 2},
    {"IdsNeverGoBack", {{1, 1}, {2, 0}, {0, 2}, {3, 0}, {4, 0, true}, {0, 4}, {5, 0}, {0, 5}}, 1},
    {"FinishWithNothingWaitingLeavesItIdle", {{1, 1}, {0, 0}, {0, 0}, {2, 2}}, 0},
};

class EncoderSlotTest : public testing::TestWithParam<SlotCase> {};

TEST_P(EncoderSlotTest, OneInTheEncoderOneWaiting) {
  EncoderSlot slot;
  std::uint64_t lastStarted = 0;
  for (const Step& step : GetParam().steps) {
    SharedFrame started;
    if (step.offer != 0) {
      auto offered = slot.offer(frame(step.offer));
      EXPECT_EQ(offered.replaced, step.replaced) << "offer " << step.offer;
      started = offered.start;
    } else {
      started = slot.finish();
    }
    EXPECT_EQ(started ? started->raw.id : 0, step.starts) << "offer " << step.offer;
    if (started) {
      EXPECT_GT(started->raw.id, lastStarted);
      lastStarted = started->raw.id;
    }
    // After an offer the slot is busy either way, as the frame starts or waits behind another;
    // after a finish, only if a waiting frame started.
    EXPECT_EQ(slot.isBusy(), started != nullptr || (step.offer != 0 && step.starts == 0))
        << "the encoder is busy exactly while a frame is in it";
  }
  EXPECT_EQ(slot.replaced(), GetParam().replaced);
}

INSTANTIATE_TEST_SUITE_P(All, EncoderSlotTest, testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderSlot, AnOccupiedSlotStartsWhatWaitedOnceFreed) {
  EncoderSlot slot;
  slot.occupy();  // the session is being made
  EXPECT_FALSE(slot.offer(frame(1)).start);
  EXPECT_TRUE(slot.offer(frame(2)).replaced);
  auto started = slot.finish();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->raw.id, 2u);
  // Frame 2 has moved into the encoder, so nothing waits, but the slot is busy again and frame 3
  // has to wait.
  EXPECT_TRUE(slot.clearMailbox() == false);
  EXPECT_FALSE(slot.offer(frame(3)).start);
  EXPECT_TRUE(slot.clearMailbox());
  EXPECT_FALSE(slot.finish());
  EXPECT_FALSE(slot.isBusy());
}

}  // namespace
}  // namespace zorvane
