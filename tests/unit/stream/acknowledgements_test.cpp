/*
 * Checks how an acknowledgement retires frames from the window of those in flight and feeds the
 * timing statistics. Each test starts from the same three frames and passes an explicit time to
 * acknowledge, so the expected milliseconds can be worked out by hand. One acknowledgement covers
 * the frame it names and those sent before it, while refused and ignored ones must leave window
 * and statistics as they were.
 */
#include "stream/acknowledgements.h"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// Frames 1, 2 and 3 sent at 10.000, 10.010 and 10.020 s.
AckWindow threeInFlight() {
  AckWindow window;
  window.unacknowledged = {{1, 10.000}, {2, 10.010}, {3, 10.020}};
  // Has to match the last entry above: it marks where the ids sent so far end, so 4 was never
  // sent.
  window.lastSent = 3;
  return window;
}

struct AckCase {
  const char* name;
  std::uint64_t lastAcknowledged;  // before the ack
  std::uint64_t frameID;
  AckOutcome expected;
  std::vector<std::uint64_t> left;  // still in flight after it
};

// Zero is refused even though lastAcknowledged is 0 as well, so it must not be taken for a repeat,
// which would be ignored.
const AckCase kAckCases[] = {
    {"OldestRetiresOne", 0, 1, AckOutcome::kAccepted, {2, 3}},
    {"ALaterOneRetiresThoseBefore", 0, 2, AckOutcome::kAccepted, {3}},
    {"NewestRetiresAll", 0, 3, AckOutcome::kAccepted, {}},
    {"ZeroIsRefused", 0, 0, AckOutcome::kRefused, {1, 2, 3}},
    {"NeverSentIsRefused", 0, 4, AckOutcome::kRefused, {1, 2, 3}},
    {"RepeatIsIgnored", 2, 2, AckOutcome::kIgnored, {1, 2, 3}},
    {"GoingBackIsIgnored", 2, 1, AckOutcome::kIgnored, {1, 2, 3}},
};

// googletest finds this by the argument's type, so it must stay in the same namespace as AckCase.
void PrintTo(const AckCase& test, std::ostream* out) { *out << test.name; }

class AcknowledgeTest : public ::testing::TestWithParam<AckCase> {};

TEST_P(AcknowledgeTest, RetiresFramesUpToTheOneAcknowledged) {
  const AckCase& test = GetParam();
  AckWindow window = threeInFlight();
  window.lastAcknowledged = test.lastAcknowledged;
  AcknowledgementStatistics statistics;
  EXPECT_EQ(acknowledge(window, test.frameID, 10.030, statistics), test.expected);
  std::vector<std::uint64_t> left;
  for (const auto& frame : window.unacknowledged) left.push_back(frame.id);
  EXPECT_EQ(left, test.left);
  const bool accepted = test.expected == AckOutcome::kAccepted;
  // One acknowledgement gives one sample, however many frames it retires.
  EXPECT_EQ(statistics.samples(), accepted ? 1u : 0u);
  EXPECT_EQ(window.lastAcknowledged, accepted ? test.frameID : test.lastAcknowledged);
}

INSTANTIATE_TEST_SUITE_P(All, AcknowledgeTest, ::testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Acknowledge, AFrameNoLongerInFlightIsRefused) {
  AckWindow window = threeInFlight();
  // Id 2 lies within the range sent, so its absence from the window is what must cause the
  // refusal.
  window.unacknowledged.erase(window.unacknowledged.begin() + 1);  // 2 was retired some other way
  AcknowledgementStatistics statistics;
  EXPECT_EQ(acknowledge(window, 2, 10.030, statistics), AckOutcome::kRefused);
}

TEST(AcknowledgementStatistics, FirstSampleIsTakenWholeThenEachCountsAnEighth) {
  AcknowledgementStatistics statistics;
  AckWindow window = threeInFlight();
  // Frame 2 acknowledged at 10.030: 20 ms round trip, the oldest 30 ms old.
  ASSERT_EQ(acknowledge(window, 2, 10.030, statistics), AckOutcome::kAccepted);
  EXPECT_NEAR(statistics.roundTripMs(), 20.0, 1e-9);
  EXPECT_NEAR(statistics.oldestMs(), 30.0, 1e-9);
  // Frame 3 at 10.100: 80 ms, and it was the oldest.
  ASSERT_EQ(acknowledge(window, 3, 10.100, statistics), AckOutcome::kAccepted);
  // The new value moves the average by an eighth of the difference: 20 + 60 / 8 = 27.5 ms. The
  // oldest age goes the same way, 30 + 50 / 8 = 36.25 ms.
  EXPECT_NEAR(statistics.roundTripMs(), 20.0 + (80.0 - 20.0) / 8, 1e-9);
  EXPECT_NEAR(statistics.oldestMs(), 30.0 + (80.0 - 30.0) / 8, 1e-9);
  // The maximum is the raw sample, not the smoothed value.
  EXPECT_NEAR(statistics.maximumRoundTripMs(), 80.0, 1e-9);
  EXPECT_EQ(statistics.samples(), 2u);
}

TEST(AcknowledgementStatistics, AClockGoingBackCountsAsNoTime) {
  AcknowledgementStatistics statistics;
  AckWindow window = threeInFlight();
  // Frame 1 was sent at 10.000, so the plain difference would be -1000 ms. The frame is still
  // retired, with a time of zero.
  ASSERT_EQ(acknowledge(window, 1, 9.0, statistics), AckOutcome::kAccepted);
  EXPECT_EQ(statistics.roundTripMs(), 0.0);
  EXPECT_EQ(statistics.oldestMs(), 0.0);
}

}  // namespace
}  // namespace zorvane
