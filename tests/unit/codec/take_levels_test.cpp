#include "codec/take_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane {
namespace {

struct PlanCase {
  const char* name;
  int cores;
  int width;
  int height;
  int rate;
  int lastLevel;  // where the last take of this kind ended; -1: none
  bool adaptive;
  int start;
  int highest;
  bool cabac;
};

// One CPU keeps the fixed settings; from two up a take adapts, starting at
// the table's level for its CPUs, size and rate, or lower where the last
// take of its kind ended lower: veryfast at 30, and at 60 up
// to 1280 x 720, reaching faster from 4 CPUs; beyond the table, at the
// cheapest analysis.
const PlanCase kPlanCases[] = {
    {"one_cpu_1080x720_at_30", 1, 1080, 720, 30, -1, false, 0, 0, false},
    {"one_cpu_with_a_last_level", 1, 1080, 720, 30, 2, false, 0, 0, false},
    {"two_cpus_1080x720_at_60", 2, 1080, 720, 60, -1, true, 2, 2, true},
    {"two_cpus_1080x720_at_30", 2, 1080, 720, 30, -1, true, 2, 2, true},
    {"two_cpus_1920x1080_at_30", 2, 1920, 1080, 30, -1, true, 2, 2, true},
    {"two_cpus_1920x1080_at_60", 2, 1920, 1080, 60, -1, true, 0, 1, false},
    {"four_cpus_1080x720_at_30", 4, 1080, 720, 30, -1, true, 2, 3, true},
    {"four_cpus_1080x720_at_60", 4, 1080, 720, 60, -1, true, 2, 3, true},
    {"four_cpus_1920x1080_at_30", 4, 1920, 1080, 30, -1, true, 2, 3, true},
    {"four_cpus_1920x1080_at_60", 4, 1920, 1080, 60, -1, true, 0, 1, false},
    {"sixteen_cpus_1920x1080_at_30", 16, 1920, 1080, 30, -1, true, 2, 3, true},
    {"sixteen_cpus_1920x1080_at_60", 16, 1920, 1080, 60, -1, true, 0, 1, false},
    {"four_cpus_beyond_the_table", 4, 3840, 2160, 30, -1, true, 0, 1, false},
    {"last_take_stepped_up_starts_at_the_table", 4, 1920, 1080, 30, 3, true, 2, 3, true},
    {"last_take_stepped_down_to_the_cheapest", 2, 1920, 1080, 30, 0, true, 0, 2, false},
    {"last_level_above_the_highest", 2, 1080, 720, 60, 3, true, 2, 2, true},
};

class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, StartsAtTheTablesLevel) {
  const auto& c = GetParam();
  const TakeLevelPlan plan = planTakeLevels(c.cores, c.width, c.height, c.rate, c.lastLevel);
  EXPECT_EQ(plan.adaptive, c.adaptive);
  EXPECT_EQ(plan.start, c.start);
  EXPECT_EQ(plan.highest, c.highest);
  EXPECT_EQ(plan.cabac, c.cabac);
  if (plan.adaptive) {
    // Within the take's interval, leaving room for the stream.
    EXPECT_GT(plan.budgetMs, 0.0);
    EXPECT_LT(plan.budgetMs, 1000.0 / c.rate);
    EXPECT_LE(plan.start, plan.highest);
    EXPECT_LT(plan.highest, kTakeLevelCount);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PlanTest, testing::ValuesIn(kPlanCases),
                         [](const auto& test) { return std::string(test.param.name); });

TakeLevelPlan planAt(int start, int highest, double budget) {
  TakeLevelPlan plan;
  plan.adaptive = true;
  plan.start = start;
  plan.highest = highest;
  plan.budgetMs = budget;
  return plan;
}

// Feeds `count` pictures of one encode time and returns the level after.
int feed(LevelGovernor& governor, double ms, int count) {
  for (int i = 0; i < count; ++i) governor.observe(ms);
  return governor.level();
}

TEST(LevelGovernor, StepsDownWhenOverBudgetAndNotBelowTheCheapest) {
  LevelGovernor governor(planAt(2, 3, 10));
  EXPECT_EQ(feed(governor, 9, 200), 2) << "under budget, without room to go up";
  EXPECT_EQ(feed(governor, 14, LevelGovernor::kSettleDown), 1);
  EXPECT_EQ(feed(governor, 14, LevelGovernor::kSettleDown), 0);
  EXPECT_EQ(feed(governor, 14, 200), 0);
  EXPECT_EQ(governor.changes(), 2);
}

TEST(LevelGovernor, OneSlowPictureDoesNotStepDown) {
  LevelGovernor governor(planAt(1, 2, 10));
  feed(governor, 8, 50);
  governor.observe(30);
  EXPECT_EQ(feed(governor, 8, 50), 1);
  EXPECT_EQ(governor.changes(), 0);
}

TEST(LevelGovernor, StepsUpWithRoomOnlyAfterSettlingAndNotPastTheHighest) {
  LevelGovernor governor(planAt(0, 1, 10));
  EXPECT_EQ(feed(governor, 3, LevelGovernor::kSettleUp - 1), 0);
  EXPECT_EQ(feed(governor, 3, 1), 1);
  EXPECT_EQ(feed(governor, 3, 500), 1);
  EXPECT_EQ(governor.changes(), 1);
}

// The take's own pictures are quick, but the stream beside it loses frames:
// the take yields a level, and stays down while the stream goes on losing.
TEST(LevelGovernor, StepsDownWhenTheStreamLosesFramesAndWaitsBeforeGoingUp) {
  LevelGovernor governor(planAt(2, 3, 10));
  feed(governor, 4, LevelGovernor::kSettleDown);
  EXPECT_EQ(governor.observe(4, /*streamMisses=*/1), 1);
  EXPECT_EQ(governor.observe(4, 1), 1) << "a change settles before the next";
  for (int i = 0; i < LevelGovernor::kSettleUp - 2; ++i) governor.observe(4);
  EXPECT_EQ(governor.level(), 1) << "no step up soon after the stream lost a frame";
  EXPECT_EQ(feed(governor, 4, 2), 2) << "room again once the stream keeps up";
}

// A step up is a guess: a level whose pictures do not fit is left within a
// few pictures, not after the usual settling, and not tried again.
TEST(LevelGovernor, LeavesALevelThatDoesNotFitAtOnceAndForGood) {
  LevelGovernor governor(planAt(0, 1, 10));
  EXPECT_EQ(feed(governor, 3, LevelGovernor::kSettleUp), 1);
  EXPECT_EQ(feed(governor, 14, LevelGovernor::kStaysOver), 0) << "the new level's own pictures told";
  EXPECT_EQ(feed(governor, 3, 10 * LevelGovernor::kSettleUp), 0) << "the level given up is not tried again";
  EXPECT_EQ(governor.changes(), 2);
}

TEST(LevelGovernor, HoldsWithoutAPlan) {
  LevelGovernor governor(TakeLevelPlan{});
  EXPECT_EQ(feed(governor, 1000, 100), 0);
  EXPECT_EQ(governor.changes(), 0);
}

}  // namespace
}  // namespace zorvane
