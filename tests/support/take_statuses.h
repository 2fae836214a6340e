// A take's "recording" statuses as the end-to-end tests read them from the
// real encoder: which take a line is about, its state, and a log of every
// status seen so far, so a test can wait for one state and later judge the
// whole sequence.
//
//   TakeStatuses statuses(encoder);
//   auto saved = statuses.final(kId, 20000ms);
//   ASSERT_TRUE(saved);
//   EXPECT_EQ(stateOf(*saved), "saved");
//   for (const auto& status : statuses.of(kId)) ...
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/encoder_process.h"

namespace zorvane::test {

// Frames that bring a take's first picture out: its encoder holds pictures
// back for B-frames (lookahead, frame threads; about 20-30 of them), and the
// take opens its file, and says "recording", with the first that comes out.
constexpr int kFramesUntilATakeWrites = 48;

// "state" of a status, "" when it has none.
std::string stateOf(const nlohmann::json& status);
// "saved" or "failed": the encoder says nothing new about the take after it.
bool isFinal(const nlohmann::json& status);
// A "recording" line about the take `id`.
bool isStatusOf(const EncoderEvent& event, const std::string& id);

class TakeStatuses {
 public:
  explicit TakeStatuses(EncoderProcess& encoder) : encoder_(encoder) {}

  // The next status of `id` in one of `states` (any state when empty);
  // absent once `timeout` passes. Lines of other types stay in the encoder's
  // skipped(); every status read on the way is kept for of().
  std::optional<nlohmann::json> waitFor(const std::string& id, const std::vector<std::string>& states,
                                        Milliseconds timeout);
  // The take's first "saved" or "failed".
  std::optional<nlohmann::json> final(const std::string& id, Milliseconds timeout) {
    return waitFor(id, {"saved", "failed"}, timeout);
  }
  // Every status of `id` read so far, in order, the ones already written but
  // not yet waited for included.
  std::vector<nlohmann::json> of(const std::string& id);
  // Every status read so far, of any take.
  const std::vector<nlohmann::json>& all() const { return seen_; }

 private:
  EncoderProcess& encoder_;
  std::vector<nlohmann::json> seen_;
};

}  // namespace zorvane::test
