/*
 * Exercises the single place where a frame waits between the thread that reads and the loop that
 * takes. A put into the empty place returns true, so the loop gets one wake; a put onto a waiting
 * frame replaces it, counts it as dropped and returns false. Taking a frame ahead of a command
 * holds later frames back from take until that command is reported handed over.
 */
#include "intake/admission.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// 2 x 2 pixels at 4 bytes each make the 16 bytes.
RawFrame frame(std::uint64_t id) { return frameOfBytes(2, 2, id, std::make_shared<const PixelBytes>(16)); }

TEST(Admission, TheNewestFrameWaitsAndTheOneItReplacesIsCounted) {
  Admission admission;
  EXPECT_FALSE(admission.take());
  EXPECT_TRUE(admission.put(frame(1))) << "the loop must be told of the first";
  EXPECT_FALSE(admission.put(frame(2))) << "one wake covers whatever waits";
  EXPECT_FALSE(admission.put(frame(3)));
  auto taken = admission.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, 3u);
  EXPECT_FALSE(admission.take());
  EXPECT_EQ(admission.dropped(), 2u);
  admission.countDropped();  // taken, but nobody needed it
  EXPECT_EQ(admission.dropped(), 3u);
  EXPECT_TRUE(admission.put(frame(4)));
}

TEST(Admission, AFrameReadAfterACommandWaitsUntilTheLoopHasTheCommand) {
  Admission admission;
  EXPECT_TRUE(admission.put(frame(1)));
  auto ahead = admission.takeBeforeCommand();
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->id, 1u) << "the waiting frame goes ahead of the command";
  EXPECT_TRUE(admission.put(frame(2))) << "the loop must be told, behind the command";
  EXPECT_FALSE(admission.take()) << "a wake from before the command takes nothing";
  admission.commandHandedOver();
  auto after = admission.take();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, 2u);
  // Two commands with nothing waiting: a frame after them waits for both.
  EXPECT_FALSE(admission.takeBeforeCommand());
  EXPECT_FALSE(admission.takeBeforeCommand());
  EXPECT_TRUE(admission.put(frame(3)));
  // Two commands were outstanding and this settles one, so frame 3 stays held until the second
  // call.
  admission.commandHandedOver();
  EXPECT_FALSE(admission.take());
  admission.commandHandedOver();
  EXPECT_TRUE(admission.take());
  EXPECT_EQ(admission.dropped(), 0u);
}

TEST(Admission, EveryFrameIsTakenOrCountedAndIdsNeverGoBack) {
  // A reader putting as fast as it can, a loop taking: each frame comes out
  // once or is counted, in the order it went in.
  Admission admission;
  constexpr std::uint64_t kFrames = 100000;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    for (std::uint64_t id = 1; id <= kFrames; ++id) admission.put(frame(id));
    done = true;
  });
  std::uint64_t taken = 0;
  std::uint64_t last = 0;
  bool backwards = false;
  for (;;) {
    // Read before draining: if it is already true, every put came before this drain. Read
    // afterwards, a late frame could slip to the last loop, which counts but checks no order.
    const bool finished = done.load();
    while (auto next = admission.take()) {
      backwards = backwards || next->id <= last;
      last = next->id;
      ++taken;
    }
    if (finished) break;
  }
  reader.join();
  while (admission.take()) ++taken;
  EXPECT_FALSE(backwards);
  EXPECT_EQ(taken + admission.dropped(), kFrames);
}

}  // namespace
}  // namespace zorvane
