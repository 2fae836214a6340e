#include "recording/cadence.h"

#include <algorithm>
#include <cmath>
#include <random>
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
  RecordingCadence cadence{c.targetFPS};
  auto taken = feed(cadence, evenlySpaced(123456.789, c.sourceRate, c.frames));
  EXPECT_EQ(countTaken(taken), c.expectedTaken);
}

INSTANTIATE_TEST_SUITE_P(All, CadenceRateTest, testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cadence, SixtyIntoThirtyAlternates) {
  RecordingCadence cadence{30};
  auto taken = feed(cadence, evenlySpaced(5000.0, 60, 10));
  EXPECT_EQ(taken, (std::vector<bool>{true, false, true, false, true, false, true, false, true, false}));
}

TEST(Cadence, FirstFrameAnchorsTheGrid) {
  RecordingCadence cadence{30};
  EXPECT_EQ(pace(cadence, 10.0), PaceDecision::kTake);
  ASSERT_TRUE(cadence.nextDeadline);
  EXPECT_DOUBLE_EQ(*cadence.nextDeadline, 10.0 + 1.0 / 30);
}

TEST(Cadence, GapTakesOneFrameThenJumpsPastIt) {
  RecordingCadence cadence{30};
  auto before = evenlySpaced(100.0, 30, 10);
  EXPECT_EQ(countTaken(feed(cadence, before)), 10);
  const double afterGap = before.back() + 1.0;
  EXPECT_EQ(pace(cadence, afterGap), PaceDecision::kTake);
  // The grid stays anchored at the first frame and lands just past the one
  // taken, so nothing right behind it is taken to catch up.
  ASSERT_TRUE(cadence.nextDeadline);
  EXPECT_GT(*cadence.nextDeadline, afterGap);
  EXPECT_LE(*cadence.nextDeadline, afterGap + 1.0 / 30 + 1e-9);
  double steps = (*cadence.nextDeadline - cadence.phase - 100.0) * 30;
  EXPECT_NEAR(steps, std::round(steps), 1e-6);
  EXPECT_EQ(feed(cadence, {afterGap + 0.001, afterGap + 0.01, afterGap + 0.02}),
            (std::vector<bool>{false, false, false}));
  // And the source's own 30 fps after the gap is taken frame for frame.
  EXPECT_EQ(countTaken(feed(cadence, evenlySpaced(afterGap + 1.0 / 30, 30, 30))), 30);
}

TEST(Cadence, FrameUpToAQuarterIntervalEarlyIsTakenForItsDeadline) {
  const double interval = 1.0 / 30;
  RecordingCadence cadence{30};
  ASSERT_EQ(pace(cadence, 50.0), PaceDecision::kTake);
  EXPECT_EQ(pace(cadence, 50.0 + interval - interval * 0.26), PaceDecision::kThrottle);
  EXPECT_EQ(pace(cadence, 50.0 + interval - interval * 0.24), PaceDecision::kTake);
  // Taken for that deadline: the next one is a whole interval on, not two.
  EXPECT_NEAR(*cadence.nextDeadline, 50.0 + 2 * interval, interval * 0.25);
  EXPECT_GT(*cadence.nextDeadline, 50.0 + 1.5 * interval);
}

// Capture times at `sourceRate` with each frame's write moved by up to
// ±jitter, uniformly, as a real-time feeder's writes are.
std::vector<double> jittered(double start, double sourceRate, int count, double jitter, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> offset(-jitter, jitter);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(start + i / sourceRate + offset(random));
  std::sort(times.begin(), times.end());  // frames are admitted in order
  return times;
}

// As frames came on 2 busy CPUs: the first on time, the next second of them
// late while the take's encoder warms up, then earlier and earlier as the
// reads speed up, until they sit `settled` before the first frame's phase.
std::vector<double> drifting(double start, int rate, int count, double late, double settled, double jitter,
                             unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> offset(-jitter, jitter);
  std::vector<double> times{start};
  for (int i = 1; i < count; ++i) {
    const double drift = i < rate ? late : i < 3 * rate ? late + (settled - late) * (i - rate) / (2.0 * rate) : settled;
    times.push_back(start + static_cast<double>(i) / rate + drift + offset(random));
  }
  std::sort(times.begin(), times.end());
  return times;
}

struct SameRateCase {
  const char* name;
  int targetFPS;
  double minimumKept;  // of all frames
  std::vector<double> (*arrivals)(unsigned seed);
};

const SameRateCase kSameRateCases[] = {
    {"60_into_60_with_4ms", 60, 0.99, [](unsigned seed) { return jittered(8000.0, 60, 600, 0.004, seed); }},
    {"30_into_30_with_4ms", 30, 0.99, [](unsigned seed) { return jittered(8000.0, 30, 600, 0.004, seed); }},
    {"60_into_60_with_2ms", 60, 1.0, [](unsigned seed) { return jittered(8000.0, 60, 600, 0.002, seed); }},
    {"45_into_45_with_4ms", 45, 0.99, [](unsigned seed) { return jittered(8000.0, 45, 600, 0.004, seed); }},
    // The grid follows arrivals that drift earlier than its first frame.
    {"60_from_6ms_late_to_8ms_early", 60, 0.99,
     [](unsigned seed) { return drifting(9000.0, 60, 600, 0.006, -0.008, 0.002, seed); }},
    {"60_from_4ms_late_to_11ms_early", 60, 0.99,
     [](unsigned seed) { return drifting(9000.0, 60, 600, 0.004, -0.011, 0.002, seed); }},
    {"30_from_8ms_late_to_16ms_early", 30, 0.99,
     [](unsigned seed) { return drifting(9000.0, 30, 600, 0.008, -0.016, 0.002, seed); }},
};

class CadenceSameRateTest : public testing::TestWithParam<SameRateCase> {};

// Every seed counts: the first frame, which anchors the grid, may be any of
// early, on time or late.
TEST_P(CadenceSameRateTest, KeepsNearlyEveryFrame) {
  const SameRateCase& c = GetParam();
  for (unsigned seed = 0; seed < 200; ++seed) {
    const std::vector<double> times = c.arrivals(seed);
    RecordingCadence cadence{c.targetFPS};
    const int kept = countTaken(feed(cadence, times));
    ASSERT_GE(kept, static_cast<int>(std::ceil(c.minimumKept * static_cast<double>(times.size())))) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(All, CadenceSameRateTest, testing::ValuesIn(kSameRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DivisorCase {
  const char* name;
  int targetFPS;
  std::size_t every;
};

const DivisorCase kDivisorCases[] = {
    {"60_into_30", 30, 2},
    {"60_into_15", 15, 4},
};

class CadenceDivisorTest : public testing::TestWithParam<DivisorCase> {};

// Never two frames closer than the take's share of the source, and, once
// the grid has settled, exactly the frames of the first one's phase.
TEST_P(CadenceDivisorTest, JitteredSixtyKeepsEveryNthFrame) {
  const std::size_t every = GetParam().every;
  constexpr std::size_t kFrames = 600;
  for (unsigned seed = 0; seed < 200; ++seed) {
    RecordingCadence cadence{GetParam().targetFPS};
    auto taken = feed(cadence, jittered(9000.0, 60, kFrames, 0.004, seed));
    EXPECT_NEAR(countTaken(taken), static_cast<int>(kFrames / every), 1) << "seed " << seed;
    std::size_t previous = 0;
    for (std::size_t i = 1; i < taken.size(); ++i) {
      if (!taken[i]) continue;
      ASSERT_GE(i - previous, every) << "seed " << seed << " frame " << i;
      if (i >= 60) {
        ASSERT_EQ(i - previous, every) << "seed " << seed << " frame " << i;
      }
      previous = i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, CadenceDivisorTest, testing::ValuesIn(kDivisorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cadence, SlightlyFasterSourceIsNotFollowed) {
  // 60.5 fps into a 60 fps take for a minute: the grid may settle by a
  // quarter interval, no more, so at most one extra frame is taken.
  RecordingCadence cadence{60};
  const int kept = countTaken(feed(cadence, evenlySpaced(700.0, 60.5, 3630)));
  const double span = 3629 / 60.5;
  EXPECT_LE(kept, static_cast<int>(std::floor(span * 60)) + 2);
  EXPECT_GE(kept, static_cast<int>(std::floor(span * 60)) - 2);
}

TEST(Cadence, GridStaysWithinAQuarterIntervalLaterThanItsAnchor) {
  const double interval = 1.0 / 60;
  RecordingCadence cadence{60};
  // Frames that always come 6 ms after their times would pull the grid past
  // the anchor's bound if it followed them.
  std::vector<double> times{300.0};
  for (int i = 1; i < 600; ++i) times.push_back(300.0 + i * interval + (i % 2 ? 0.006 : -0.004));
  feed(cadence, times);
  EXPECT_LE(std::abs(cadence.phase), interval * 0.25 + 1e-12);
  const double steps = (*cadence.nextDeadline - cadence.phase - 300.0) / interval;
  EXPECT_NEAR(steps, std::round(steps), 1e-6);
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
  RecordingCadence fresh{30};
  EXPECT_EQ(pace(fresh, GetParam().capturedAt), PaceDecision::kThrottle);
  EXPECT_FALSE(fresh.nextDeadline);

  RecordingCadence running{30};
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
