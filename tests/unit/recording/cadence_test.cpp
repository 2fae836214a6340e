#include "recording/cadence.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// Feeds capture times in order and returns which were taken.
std::vector<bool> feed(RecordingCadence& cadence, const std::vector<double>& times) {
  std::vector<bool> taken;
  for (double t : times) taken.push_back(pace(cadence, t) == PaceDecision::kTake);
  return taken;
}

std::vector<double> evenlySpaced(double start, double rate, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(start + i / rate);
  return times;
}

int countTaken(const std::vector<bool>& taken) {
  int count = 0;
  for (bool t : taken) count += t;
  return count;
}

struct RateCase {
  const char* name;
  double sourceRate;
  int targetFPS;
  int frames;
  int expectedTaken;
};

// Starts far from zero so that the times carry the rounding of a real
// uptime.
const RateCase kRateCases[] = {
    {"60_into_30_takes_every_second", 60, 30, 120, 60},
    {"30_into_30_takes_all", 30, 30, 300, 300},
    {"60_into_60_takes_all", 60, 60, 600, 600},
    {"15_into_30_takes_all", 15, 30, 60, 60},
    {"60_into_15_takes_every_fourth", 60, 15, 120, 30},
    {"60_into_45_takes_three_of_four", 60, 45, 120, 90},
};

class CadenceRateTest : public testing::TestWithParam<RateCase> {};

TEST_P(CadenceRateTest, TakesTheTargetRate) {
  const RateCase& c = GetParam();
  RecordingCadence cadence{c.targetFPS, std::nullopt};
  auto taken = feed(cadence, evenlySpaced(123456.789, c.sourceRate, c.frames));
  EXPECT_EQ(countTaken(taken), c.expectedTaken);
}

INSTANTIATE_TEST_SUITE_P(All, CadenceRateTest, testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cadence, SixtyIntoThirtyAlternates) {
  RecordingCadence cadence{30, std::nullopt};
  auto taken = feed(cadence, evenlySpaced(5000.0, 60, 10));
  EXPECT_EQ(taken, (std::vector<bool>{true, false, true, false, true, false, true, false, true, false}));
}

TEST(Cadence, FirstFrameAnchorsTheGrid) {
  RecordingCadence cadence{30, std::nullopt};
  EXPECT_EQ(pace(cadence, 10.0), PaceDecision::kTake);
  ASSERT_TRUE(cadence.nextDeadline);
  EXPECT_DOUBLE_EQ(*cadence.nextDeadline, 10.0 + 1.0 / 30);
}

TEST(Cadence, GapTakesOneFrameThenJumpsPastIt) {
  RecordingCadence cadence{30, std::nullopt};
  auto before = evenlySpaced(100.0, 30, 10);
  EXPECT_EQ(countTaken(feed(cadence, before)), 10);
  const double afterGap = before.back() + 1.0;
  EXPECT_EQ(pace(cadence, afterGap), PaceDecision::kTake);
  // The grid stays anchored at the first frame and lands just past the one
  // taken, so nothing right behind it is taken to catch up.
  ASSERT_TRUE(cadence.nextDeadline);
  EXPECT_GT(*cadence.nextDeadline, afterGap);
  EXPECT_LE(*cadence.nextDeadline, afterGap + 1.0 / 30 + 1e-9);
  double steps = (*cadence.nextDeadline - 100.0) * 30;
  EXPECT_NEAR(steps, std::round(steps), 1e-6);
  EXPECT_EQ(feed(cadence, {afterGap + 0.001, afterGap + 0.01, afterGap + 0.02}),
            (std::vector<bool>{false, false, false}));
  // And the source's own 30 fps after the gap is taken frame for frame.
  EXPECT_EQ(countTaken(feed(cadence, evenlySpaced(afterGap + 1.0 / 30, 30, 30))), 30);
}

TEST(Cadence, FrameJustBeforeTheDeadlineWaits) {
  RecordingCadence cadence{30, std::nullopt};
  ASSERT_EQ(pace(cadence, 50.0), PaceDecision::kTake);
  EXPECT_EQ(pace(cadence, 50.0 + 1.0 / 30 - 0.0001), PaceDecision::kThrottle);
  EXPECT_EQ(pace(cadence, 50.0 + 1.0 / 30 - 0.0000005), PaceDecision::kTake);
}

struct BadTimeCase {
  const char* name;
  double capturedAt;
};

const BadTimeCase kBadTimes[] = {
    {"nan", std::numeric_limits<double>::quiet_NaN()},
    {"infinity", std::numeric_limits<double>::infinity()},
    {"minus_infinity", -std::numeric_limits<double>::infinity()},
    {"negative", -0.5},
};

class CadenceBadTimeTest : public testing::TestWithParam<BadTimeCase> {};

TEST_P(CadenceBadTimeTest, ThrottlesAndLeavesTheGridAlone) {
  RecordingCadence fresh{30, std::nullopt};
  EXPECT_EQ(pace(fresh, GetParam().capturedAt), PaceDecision::kThrottle);
  EXPECT_FALSE(fresh.nextDeadline);

  RecordingCadence running{30, std::nullopt};
  ASSERT_EQ(pace(running, 20.0), PaceDecision::kTake);
  const double deadline = *running.nextDeadline;
  EXPECT_EQ(pace(running, GetParam().capturedAt), PaceDecision::kThrottle);
  EXPECT_EQ(*running.nextDeadline, deadline);
  EXPECT_EQ(pace(running, 20.0 + 1.0 / 30), PaceDecision::kTake);
}

INSTANTIATE_TEST_SUITE_P(All, CadenceBadTimeTest, testing::ValuesIn(kBadTimes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
