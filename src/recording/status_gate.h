// The gate every status of the current take passes on its way to the
// parent, and the last one that passed, which is written again after each
// statistics report (unless it is progress) and answers a repeated start.
// Loop-only; keyed on the take's serial, so a status of an earlier take
// with the same id is dropped.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "recording/take_state.h"

namespace zorvane {

class StatusGate {
 public:
  // A new take's first status, already written: from now on only that
  // take's statuses pass.
  void start(std::uint64_t take, nlohmann::json starting);
  // Whether take `take`'s status, in the take's `state`, reaches the
  // parent; if it does it is now the last. Its kind, when it passes.
  std::optional<TakeStatusKind> admit(std::uint64_t take, TakeState state, const nlohmann::json& status);
  // The last status that passed, if it is `take`'s.
  const nlohmann::json* lastOf(std::uint64_t take) const { return last_ && take_ == take ? &*last_ : nullptr; }
  // What to write again after a statistics report: the last status that
  // passed, unless it is progress, which comes fresh.
  const nlohmann::json* repeat() const;

 private:
  std::optional<nlohmann::json> last_;
  TakeStatusKind lastKind_ = TakeStatusKind::kOther;
  std::uint64_t take_ = 0;
};

}  // namespace zorvane
