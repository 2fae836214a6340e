// Turns the staging file of a take whose process died into a plain movie at
// a destination of the caller's choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane {

struct RecoveredMovie {
  std::string path;
  std::uint64_t frames = 0;
  double duration = 0;  // seconds
};

struct RecoveryResult {
  std::optional<RecoveredMovie> movie;
  std::string error;  // one line, naming what was wrong
};

// Keeps every whole fragment, writes the index over them in place and moves
// the file to `destination`, which must not exist: nothing is ever replaced.
// A staging file that was finished but not moved is only moved; a finished
// movie under a name that is not a staging name (one ending ".partial") is
// a saved one, and refused. The staging file is changed only when it can be
// recovered and the move can be made (same file system, a writable folder):
// never one still locked by the take that writes it. The lock is held until
// the file has moved.
RecoveryResult recoverMovie(const std::string& staging, const std::string& destination);

}  // namespace zorvane
