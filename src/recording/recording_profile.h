#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorvane {

// A take's output size and rate; an immutable value.
struct RecordingProfile {
  std::string resolution;  // "640x360", "1080x720" or "1920x1080"
  int width = 0;
  int height = 0;
  int targetFPS = 0;

  // Absent when the command's "resolution"/"target_fps" are invalid; neither
  // key gives the default 1080x720 at 60.
  static std::optional<RecordingProfile> parse(const nlohmann::json& command);
};

// A take's pacing state, on the state loop only.
struct RecordingCadence {
  explicit RecordingCadence(int fps = 0) : targetFPS(fps) {}

  int targetFPS = 0;
  std::optional<double> nextDeadline;
  // How far the grid has settled from its anchor towards where frames really
  // arrive, in seconds (see cadence.cpp for its bounds).
  double phase = 0;
  // The source's frame spacing, smoothed, from every frame paced.
  std::optional<double> lastCapture;
  double spacing = 0;
};

}  // namespace zorvane
