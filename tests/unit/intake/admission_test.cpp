#include "intake/admission.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(Admission, OneFrameAtATimeAndEveryOtherCounted) {
  Admission admission;
  EXPECT_FALSE(admission.isBusy());
  EXPECT_TRUE(admission.tryAdmit());
  EXPECT_TRUE(admission.isBusy());
  EXPECT_FALSE(admission.tryAdmit());
  EXPECT_FALSE(admission.tryAdmit());
  admission.countDropped();  // admitted, but nobody needed it
  EXPECT_EQ(admission.snapshot().dropped, 3u);
  EXPECT_TRUE(admission.snapshot().busy);
  admission.release();
  EXPECT_FALSE(admission.isBusy());
  EXPECT_TRUE(admission.tryAdmit());
  EXPECT_EQ(admission.snapshot().dropped, 3u);
}

TEST(Admission, ReaderAndLoopNeverHoldTwoFramesAtOnce) {
  // A reader thread admitting as fast as it can, a loop releasing: at no
  // moment are two frames in, and every frame is either in or counted.
  Admission admission;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<long> admitted{0};
  constexpr long kTries = 200000;
  std::thread reader([&] {
    for (long i = 0; i < kTries; ++i) {
      if (!admission.tryAdmit()) continue;
      if (inside.fetch_add(1) != 0) overlap = true;
      ++admitted;
    }
  });
  std::thread loop([&] {
    while (admitted.load() + static_cast<long>(admission.snapshot().dropped) < kTries) {
      if (inside.load() == 1) {
        inside.fetch_sub(1);
        admission.release();
      }
    }
  });
  reader.join();
  loop.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(admitted.load() + static_cast<long>(admission.snapshot().dropped), kTries);
}

}  // namespace
}  // namespace zorvane
