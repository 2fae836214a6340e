// TakeController on a real loop with a real take encoder and recorder: what a
// parent may do the moment a take's final status line is out.
#include "recording/take_controller.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "support/loop_thread.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace zorvane {
namespace {

using nlohmann::json;
constexpr auto kWait = std::chrono::seconds(60);  // a loaded 2-core machine

std::vector<std::uint8_t> bytesOf(const json& command) {
  const std::string text = command.dump();
  return {text.begin(), text.end()};
}

std::string idOf(int take) {
  char id[37];
  std::snprintf(id, sizeof id, "5e1d2c3b-4a59-4687-9a0b-%012d", take);
  return id;
}

// Plays the parent: on a take's final status it starts the next take at
// once, before the loop does anything else, which is the earliest a real
// parent's start could come.
class NextTakeParent : public TakeEvents {
 public:
  explicit NextTakeParent(test::TempDir& dir) : dir_(dir) {}

  void attach(TakeController& takes) { takes_ = &takes; }
  void onTakeStatus(const json& status) override {
    bool startNext = false;
    {
      std::lock_guard guard(mutex_);
      statuses_.push_back(status);
      const std::string state = status.value("state", "");
      startNext = (state == "saved" || state == "failed") && answered_.insert(status.value("id", "")).second &&
                  started_ == 0;
      if (startNext) ++started_;
    }
    changed_.notify_all();
    if (startNext) takes_->command(bytesOf(startOf(started_)));
  }
  void onCommandFailure(const std::string& message) override { ADD_FAILURE() << message; }
  void onTakeEnded() override {}

  json startOf(int take) const {
    return {{"type", "record_start"},
            {"id", idOf(take)},
            {"path", dir_.file("take-" + std::to_string(take) + ".mp4")},
            {"resolution", "640x360"},
            {"target_fps", 30}};
  }
  // The first status of `id` in `state` or the first final one.
  std::optional<json> waitFor(const std::string& id, const std::string& state) {
    std::unique_lock guard(mutex_);
    std::optional<json> found;
    changed_.wait_for(guard, kWait, [&] {
      for (const auto& status : statuses_) {
        if (status.value("id", "") != id) continue;
        const std::string seen = status.value("state", "");
        if (seen == state || seen == "saved" || seen == "failed") {
          found = status;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  test::TempDir& dir_;
  TakeController* takes_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> statuses_;
  std::set<std::string> answered_;
  int started_ = 0;
};

RawFrame grey(std::uint64_t id, double capturedAt) {
  auto bytes = std::make_shared<PixelBytes>(640 * 360 * 4);
  std::fill(bytes->data(), bytes->data() + bytes->size(), static_cast<std::uint8_t>(id * 40));
  return frameOfBytes(640, 360, id, std::move(bytes), capturedAt);
}

// A session maker that answers as the test says: a real take session, or
// the failure of one.
SessionMaker sessions(bool fail) {
  return [fail](const SessionRequest& request) -> Encoded<std::shared_ptr<EncoderSession>> {
    if (fail) return EncoderFailure::message("camera encoder unavailable");
    return x264Sessions()(request);
  };
}

struct EndingCase {
  const char* name;
  int frames;  // none: the take fails for want of them
  bool sessionFails;
  const char* final;
  const char* error;
};

class StartBehindFinalStatus : public testing::TestWithParam<EndingCase> {};

// The final line is the parent's word that the take is over; a start handled
// right after it must not be refused as if the take were still finishing.
TEST_P(StartBehindFinalStatus, IsAccepted) {
  test::TempDir dir;
  test::LoopThread loop;
  test::ManualClock clock;
  FrameConverter converter;
  NextTakeParent parent(dir);
  auto takes = std::make_shared<TakeController>(loop.loop(), clock, converter, parent, sessions(GetParam().sessionFails));
  parent.attach(*takes);

  loop.call([&] { takes->command(bytesOf(parent.startOf(0))); });
  ASSERT_TRUE(parent.waitFor(idOf(0), "starting"));
  for (std::uint64_t frame = 1; frame <= static_cast<std::uint64_t>(GetParam().frames); ++frame) {
    loop.call([&] {
      const RawFrame raw = grey(frame, clock.now());
      if (takes->wants(raw)) takes->offer(std::make_shared<OfferedFrame>(raw));
    });
    clock.advance(1.0 / 30);
  }
  loop.call([&] { takes->command(bytesOf({{"type", "record_stop"}, {"id", idOf(0)}})); });

  auto final = parent.waitFor(idOf(0), GetParam().final);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->value("state", ""), GetParam().final) << final->dump();
  EXPECT_EQ(final->value("error", ""), GetParam().error) << final->dump();
  auto next = parent.waitFor(idOf(1), "starting");
  ASSERT_TRUE(next) << "the next take got no answer";
  EXPECT_EQ(next->value("state", ""), "starting") << next->dump();

  loop.call([&] {
    takes->command(bytesOf({{"type", "record_stop"}, {"id", idOf(1)}}));
  });
  ASSERT_TRUE(parent.waitFor(idOf(1), "failed"));
  loop.call([&] { takes->stop(); });
}

const EndingCase kEndings[] = {
    {"saved", 3, false, "saved", ""},
    {"failed_for_want_of_frames", 0, false, "failed", "no camera frames were received for recording"},
    // The session never came: the take fails at once, and its gate lets
    // the next start through as after any other failure.
    {"failed_without_a_session", 3, true, "failed", "camera encoder unavailable"},
};
INSTANTIATE_TEST_SUITE_P(All, StartBehindFinalStatus, testing::ValuesIn(kEndings),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane
