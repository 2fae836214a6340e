#include "codec/take_levels.h"

#include <algorithm>

namespace zorvane {

namespace {

// Starting and highest level by usable CPUs and the take's pixels per second
// (the stream beside it is the same everywhere). Calibrated with
// `zorvane-frame-bench --levels` (x264 ms a picture of each level, camera-like
// clip) and `scripts/bench --keep-up` (the take beside the 60 fps stream,
// writer included, on pinned CPUs). On 2 CPUs even superfast with CABAC left
// the stream short of CPU (1920x1080 at 30: the stream got 374 of 600 frames;
// 1080x720 at 60 stepped down to ultrafast within 15 pictures), so below 4
// CPUs a take keeps the fixed settings. Rows are tried in order; the first
// that serves the take wins.
struct LevelRow {
  int minCores;
  double maxPixelsPerSecond;  // the row serves takes up to this rate
  int start;
  int highest;
};

constexpr double k1080At30 = 1920.0 * 1080 * 30;
constexpr double k1080At60 = 1920.0 * 1080 * 60;

constexpr LevelRow kLevelTable[] = {
    {8, k1080At30, 2, 3},
    {8, k1080At60, 1, 2},
    {4, k1080At30, 1, 2},
    {4, k1080At60, 0, 1},
};

// Below this many CPUs a take keeps the fixed settings it always had.
constexpr int kMinimumCoresForLevels = 4;

// What stays for the take of each frame interval: the stream's picture (its
// share of the conversion, its shrink and x264, about 4.5 ms a frame on one
// CPU) for every stream frame in the take's interval, and a fifth of the
// interval as margin for the reader, the writer and jitter.
constexpr double kStreamShareMs = 4.5;
constexpr double kStreamRate = 60;
constexpr double kMargin = 0.2;

}  // namespace

TakeLevelPlan planTakeLevels(int cores, int width, int height, int rate) {
  TakeLevelPlan plan;
  if (cores < kMinimumCoresForLevels || width <= 0 || height <= 0 || rate <= 0) return plan;
  const double pixelsPerSecond = static_cast<double>(width) * height * rate;
  for (const LevelRow& row : kLevelTable) {
    if (cores >= row.minCores && pixelsPerSecond <= row.maxPixelsPerSecond) {
      plan.adaptive = true;
      plan.start = row.start;
      plan.highest = row.highest;
      break;
    }
  }
  if (!plan.adaptive) {
    // Larger than any row: the cheapest analysis, still adapting upwards.
    plan.adaptive = true;
    plan.start = 0;
    plan.highest = 1;
  }
  plan.cabac = plan.start > 0;
  const double interval = 1000.0 / rate;
  const double streamFrames = std::max(1.0, kStreamRate / rate);
  // x264's slice threads spread a picture over the CPUs, the stream's work
  // over one.
  const double streamShare = kStreamShareMs * streamFrames / std::min(cores, 4);
  plan.budgetMs = std::max(interval * 0.25, interval * (1 - kMargin) - streamShare);
  return plan;
}

LevelGovernor::LevelGovernor(const TakeLevelPlan& plan) : plan_(plan), level_(plan.start) {}

int LevelGovernor::observe(double encodeMs, int streamMisses) {
  if (!plan_.adaptive) return level_;
  smoothed_ = primed_ ? smoothed_ + kWeight * (encodeMs - smoothed_) : encodeMs;
  primed_ = true;
  ++sinceChange_;
  overFor_ = smoothed_ > plan_.budgetMs ? overFor_ + 1 : 0;
  // No step up for a while after the stream lost a frame, however fast the
  // take's own pictures were.
  if (streamMisses > 0) sinceMiss_ = 0;
  else ++sinceMiss_;
  int next = level_;
  if ((overFor_ >= kStaysOver || streamMisses > 0) && sinceChange_ >= kSettleDown && level_ > 0) {
    next = level_ - 1;
  } else if (smoothed_ < plan_.budgetMs * kRoomForUp && sinceChange_ >= kSettleUp && sinceMiss_ >= kSettleUp &&
             level_ < plan_.highest) {
    next = level_ + 1;
  }
  if (next != level_) {
    level_ = next;
    ++changes_;
    sinceChange_ = 0;
    overFor_ = 0;
  }
  return level_;
}

}  // namespace zorvane
