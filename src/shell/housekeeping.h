// When the statistics report and the housekeeping tick last ran. Loop-only.
#pragma once

#include <limits>
#include <optional>

namespace zorvane {

struct Housekeeping {
  double lastStats = 0;
  double lastDiagnostics = -std::numeric_limits<double>::infinity();
  // To tell a late tick from a slow client.
  std::optional<double> lastTick;
};

}  // namespace zorvane
