#include "codec/take_levels.h"

#include <algorithm>
#include <iterator>

namespace zorvane {

namespace {

// Starting and highest level by usable CPUs and the take's picture size
// and rate (the stream beside it is the same everywhere). Calibrated with
// `zorvane-frame-bench --levels` (fit and x264 ms a picture of each level,
// camera-like clip, four slice threads; the same pinned to 4 CPUs as on 15)
// against the budget planTakeLevels gives (12.2 ms at 60, 24.4 at 30):
//
//               ultrafast  superfast  veryfast  faster
//   1080 x 720     10.3       14.6      19.7     29.1
//   1920 x 1080    12.4       18.1      26.3     46.1
//
// and `scripts/bench --keep-up` (the take beside the 60 fps stream, writer
// included, on pinned CPUs). At 60 only ultrafast fits the interval: a
// 1920 x 1080 take starting at superfast on 15 CPUs lost 12-19 frames in its
// mailbox before the governor stepped down. More CPUs than 4 do not make a
// picture faster (its slices are few), so the rows hold from 4 CPUs up.
// Below 4 the same picture costs, on 2 pinned CPUs with nothing beside it:
//
//               ultrafast  superfast  veryfast  faster
//   1080 x 720      9.1       10.3      17.5     36.8
//   1920 x 1080     9.5       16.5      22.7     32.1
//
// Those are pictures returned by their own call. From superfast's
// analysis up a take holds pictures back instead (B-frames, lookahead,
// frame threads: see x264_parameters.cpp), and what must fit is the rate,
// not each picture: veryfast's whole tool set ran 72 pictures a second at
// 1920 x 1080 and 205 at 1080 x 720 with x264 alone on 2 pinned CPUs (24 and
// 9.1 ms of CPU a picture), and faster's 82 at 1920 x 1080 on 4. So from 2
// CPUs up a take at 30, or at 60 up to 1280 x 720, starts at veryfast; its
// encoder yields to the stream's (a slot each, a lower priority), and the
// governor steps the analysis down on the take's encode times and on the
// stream's misses. One CPU is no place for analysis: the stream's picture
// alone takes a third of a 30 fps interval there.
// Rows are tried in order; the first that serves the take wins.
struct LevelRow {
  double maxPixels;  // the row serves pictures up to this size
  int maxRate;       // and rates up to this
  int start;
  int highest;
};

constexpr double k720 = 1280.0 * 720;
constexpr double k1080 = 1920.0 * 1080;

constexpr LevelRow kLevelTable[] = {
    {k720, 60, 2, 3},
    {k1080, 30, 2, 3},
};
constexpr LevelRow kFewCoresTable[] = {
    {k720, 60, 2, 2},
    {k1080, 30, 2, 2},
};

// Faster or larger than any row: the cheapest analysis, still adapting
// upwards where the machine has room.
constexpr LevelRow kBeyondTheTable{0, 0, 0, 1};

// From this many CPUs up the full table holds; below, the few-cores one.
constexpr int kCoresForTheFullTable = 4;

// What stays for the take of each frame interval: the stream's picture (its
// share of the conversion, its shrink and x264, about 4.5 ms a frame on one
// CPU) for every stream frame in the take's interval, and a fifth of the
// interval as margin for the reader, the writer and jitter.
constexpr double kStreamShareMs = 4.5;
constexpr double kStreamRate = 60;
constexpr double kMargin = 0.2;

}  // namespace

TakeLevelPlan planTakeLevels(int cores, int width, int height, int rate, int lastLevel) {
  TakeLevelPlan plan;
  if (cores < 2 || width <= 0 || height <= 0 || rate <= 0) return plan;
  const double pixels = static_cast<double>(width) * height;
  const auto serves = [&](const LevelRow& candidate) { return pixels <= candidate.maxPixels && rate <= candidate.maxRate; };
  const LevelRow* chosen = &kBeyondTheTable;
  if (cores >= kCoresForTheFullTable) {
    if (auto row = std::find_if(std::begin(kLevelTable), std::end(kLevelTable), serves); row != std::end(kLevelTable)) {
      chosen = row;
    }
  } else {
    if (auto row = std::find_if(std::begin(kFewCoresTable), std::end(kFewCoresTable), serves);
        row != std::end(kFewCoresTable)) {
      chosen = row;
    }
  }
  plan.adaptive = true;
  plan.highest = chosen->highest;
  // A take that starts where the last one stepped up to, beside the last
  // one finishing (a split), lost 24-26 frames before its governor came
  // down: a level above the table's is earned in each take again.
  plan.start = lastLevel >= 0 ? std::min(lastLevel, chosen->start) : chosen->start;
  plan.structure = chosen->start;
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
  // A level just stepped up to is judged on its own pictures at once: the
  // step is a guess, and a wrong one costs frames while it settles.
  const int settleDown = steppedUp_ ? kStaysOver : kSettleDown;
  if ((overFor_ >= kStaysOver || streamMisses > 0) && sinceChange_ >= settleDown && level_ > 0) {
    // A level the take could not hold is not tried again in this take.
    if (steppedUp_) ceiling_ = level_ - 1;
    next = level_ - 1;
  } else if (smoothed_ < plan_.budgetMs * kRoomForUp && sinceChange_ >= kSettleUp && sinceMiss_ >= kSettleUp &&
             level_ < std::min(plan_.highest, ceiling_)) {
    next = level_ + 1;
  }
  if (next != level_) {
    steppedUp_ = next > level_;
    // The new level's first picture starts the smoothing afresh.
    primed_ = !steppedUp_;
    level_ = next;
    ++changes_;
    sinceChange_ = 0;
    overFor_ = 0;
  }
  return level_;
}

}  // namespace zorvane
