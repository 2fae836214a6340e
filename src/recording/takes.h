// The current take as the state loop sees it, from its "record_start" to
// its final status. Loop-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

namespace zorvane {

class MovieRecorder;

struct Takes {
  std::shared_ptr<MovieRecorder> movie;
  bool finishing = false;
  std::optional<double> pendingStop;  // uptime seconds
  // The last status that passed the gate, repeated after each report, and
  // the take it belongs to, by serial; serials only grow.
  std::optional<nlohmann::json> status;
  std::uint64_t statusTake = 0;
  std::uint64_t lastSerial = 0;
};

}  // namespace zorvane
