// TakeFeeder on the test's own loop with sessions that answer when the test
// says: what a frame lost to the take's own busy encoder tells its analysis.
#include "recording/take_feeder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "recording/movie_recorder.h"
#include "support/fake_session.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_loop.h"

namespace zorvane {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;

SharedFrame frameOf(std::uint64_t id) {
  auto bytes = std::make_shared<PixelBytes>(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::fill(bytes->data(), bytes->data() + bytes->size(), static_cast<std::uint8_t>(id * 30));
  return std::make_shared<OfferedFrame>(frameOfBytes(kWidth, kHeight, id, std::move(bytes)));
}

class TakeFeederTest : public testing::Test {
 protected:
  void SetUp() override {
    feeder_ = std::make_shared<TakeFeeder>(
        loop_.loop(), clock_, converter_, sessions_.maker(),
        TakeFeeder::Events{[](const std::string&, const std::shared_ptr<MovieRecorder>&, bool) { return true; },
                           [] {}},
        shared_);
    const RecordingProfile profile{"640x360", 640, 360, 30};
    movie_ = std::make_shared<MovieRecorder>("0b7c2a4e-5d1f-4c3a-9e8b-7f6a5d4c3b2a", dir_.file("take.mp4"),
                                             std::nullopt, profile, [](nlohmann::json) {}, 1, clock_);
    loop_.call([&] { feeder_->start(movie_, profile); });
    // The session is made on a thread of its own.
    ASSERT_TRUE(loop_.runUntil([&] { return sessions_.latest() != nullptr && !feeder_->isBusy(); }));
  }
  void TearDown() override {
    loop_.call([&] { feeder_->end(); });
  }
  void offer(std::uint64_t id) {
    loop_.call([&] { feeder_->offer(frameOf(id)); });
  }
  void answer() {
    ASSERT_TRUE(sessions_.latest()->answer());
    loop_.runReady();
  }

  test::TestLoop loop_;
  test::ManualClock clock_;
  test::TempDir dir_;
  FrameConverter converter_;
  test::FakeSessions sessions_;
  TakeFeeder::Shared shared_;
  std::shared_ptr<TakeFeeder> feeder_;
  std::shared_ptr<MovieRecorder> movie_;
};

// With frame threads an encode call returns when a thread is free, so its
// time alone may not show that the analysis asks more than the CPUs give;
// a frame the take's encoder was too busy to take does.
TEST_F(TakeFeederTest, AFrameLostToTheTakesOwnBusyEncoderStepsItsAnalysisDown) {
  std::uint64_t id = 0;
  // Past the start, where frames wait in order and none is lost.
  for (int picture = 0; picture < TakeFeed::kWarmPictures; ++picture) {
    offer(++id);
    answer();
  }
  EXPECT_EQ(sessions_.latest()->streamMisses(), 0);
  offer(++id);  // into the encoder
  offer(++id);  // into the mailbox
  offer(++id);  // in place of the one in the mailbox
  EXPECT_EQ(shared_.counters.replaced, 1u);
  EXPECT_EQ(sessions_.latest()->streamMisses(), 1);
}

}  // namespace
}  // namespace zorvane
