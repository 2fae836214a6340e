// How much analysis a take's x264 does: a level chosen at the start, from
// where the last take of the same size and rate ended on this machine or,
// for the first, by the CPUs this process may use and the take's size and
// rate; then stepped down when the take's encodes take longer than its
// budget or the stream beside it loses frames, and back up when there is
// room. Pure: no x264 here, so the choice is table-tested on its own.
#pragma once

#include <cstdint>

namespace zorvane {

// Levels from cheapest up; each is named for the x264 preset whose analysis
// it takes (subme, motion search, partitions, trellis, references).
constexpr const char* kTakeLevelPresets[] = {"ultrafast", "superfast", "veryfast", "faster"};
constexpr int kTakeLevelCount = 4;

struct TakeLevelPlan {
  bool adaptive = false;  // false: the fixed settings, no levels (the stream)
  int start = 0;          // the level of the first picture
  // The level whose structure the session opens with (B-frames, lookahead,
  // threads: x264 keeps them for the whole take): the table's, whatever
  // level the analysis starts at.
  int structure = 0;
  int highest = 0;        // never stepped above (its references are opened)
  bool cabac = false;     // fixed from the first picture, as the avcC is
  double budgetMs = 0;    // smoothed encode time per picture allowed
};

// The one table of starting levels; see the .cpp for how it was measured.
// `lastLevel` is the level the last take of this size and rate ended at in
// this process (-1: none): measured on this machine, a lower one beats the
// table; a higher one is judged anew by each take's governor.
TakeLevelPlan planTakeLevels(int cores, int width, int height, int rate, int lastLevel = -1);

// Follows each picture's encode time; says when to change level.
class LevelGovernor {
 public:
  explicit LevelGovernor(const TakeLevelPlan& plan);

  // The picture's x264 time in ms, and the frames the stream beside the take
  // lost since the last picture (its encoder was busy: the take's threads
  // took its CPU); returns the level to use from the next picture on (the
  // same when nothing changes). A stream that loses frames is judged first:
  // the person watching it comes before the take's analysis.
  int observe(double encodeMs, int streamMisses = 0);

  int level() const { return level_; }
  int changes() const { return changes_; }

  // Pictures to wait after a change before judging again, and the smoothing.
  static constexpr int kSettleDown = 15;
  static constexpr int kSettleUp = 120;
  static constexpr double kWeight = 0.1;
  // Down only when the smoothed time has stayed over the budget this many
  // pictures: one slow picture (a key frame, a busy moment) is not a trend.
  static constexpr int kStaysOver = 5;
  // Up only when the smoothed time sits this far under the budget: a level
  // costs about 1.5x the one below.
  static constexpr double kRoomForUp = 0.55;

 private:
  TakeLevelPlan plan_;
  int level_ = 0;
  int changes_ = 0;
  int sinceChange_ = 0;
  int overFor_ = 0;
  int sinceMiss_ = kSettleUp;
  double smoothed_ = 0;
  bool primed_ = false;
  bool steppedUp_ = false;  // the last change was a step up
  int ceiling_ = kTakeLevelCount;  // no step up past it: a level given up

};

}  // namespace zorvane
